/*
 * Forwards the static queue operations to a queue looked up afresh at each call: the one the host
 * offers or, failing that, a shared fallback. Tasks submitted around a change of host services can
 * land on different queues.
 */
#include "host/VeskLogSerialQueue.h"

#include <utility>

#include "HostState.h"
#include "host/RunLoopSerialQueue.h"

namespace host {
namespace {

// The process-wide stand-in, started on first use; lives for the process.
const std::shared_ptr<SerialTaskQueue>& standIn() {
  // The pointer is never deleted, so the fallback outlives the destruction of other statics.
  static auto* queue = new std::shared_ptr<SerialTaskQueue>(std::make_shared<RunLoopSerialQueue>());
  return *queue;
}

}  // namespace

std::shared_ptr<SerialTaskQueue> VeskLogSerialQueue::current() {
  auto queue = internal::servicesInForce()->serialQueue;
  return queue ? queue : standIn();
}

bool VeskLogSerialQueue::isProvidedByHost() { return internal::servicesInForce()->serialQueue != nullptr; }

void VeskLogSerialQueue::enqueueTaskAsync(platform::Task task) { current()->enqueueTaskAsync(std::move(task)); }

void VeskLogSerialQueue::enqueueTaskSync(platform::Task task) { current()->enqueueTaskSync(std::move(task)); }

}  // namespace host
