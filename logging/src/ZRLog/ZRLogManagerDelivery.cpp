// The delivery ledger of the log manager: which records written by this
// process the gateway has not accepted yet, and the callers of flushAndWait
// waiting for them.
//
// Each record appended on the executor gets the next sequence number and
// stays in the ledger until a batch that carried it is accepted. A caller of
// flushAndWait has an executor task note the last sequence number written so
// far (every write queued before the call has run by then) and waits on its
// own thread until no record up to that number is left.

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/Sync.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace trelwick {

struct ZRLogManager::DeliveryWaiter {
  // Set on the executor before the waiter is entered; read there only.
  std::uint64_t upToSequence = 0;
  platform::Event done;
};

std::uint64_t ZRLogManager::pendingRecordCount() const noexcept {
  return queuedRecordCount_.load() + unacceptedRecordCount_.load();
}

void ZRLogManager::noteRecordWritten(const std::shared_ptr<ZRLogIndex>& index) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  const std::uint64_t sequence = ++lastWrittenSequence_;
  if (!unacceptedSequence_.emplace(index.get(), sequence).second) return;
  unacceptedBySequence_.emplace(sequence, index);
  unacceptedRecordCount_.store(unacceptedBySequence_.size());
}

void ZRLogManager::noteRecordAccepted(const ZRLogIndex& index) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  const auto found = unacceptedSequence_.find(&index);
  if (found == unacceptedSequence_.end()) return;  // a record of an earlier run, or accepted before
  unacceptedBySequence_.erase(found->second);
  unacceptedSequence_.erase(found);
  unacceptedRecordCount_.store(unacceptedBySequence_.size());
  wakeDeliveryWaiters();
}

void ZRLogManager::wakeDeliveryWaiters() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (deliveryWaiters_.empty()) return;
  const std::uint64_t oldestUnaccepted =
      unacceptedBySequence_.empty() ? UINT64_MAX : unacceptedBySequence_.begin()->first;
  std::erase_if(deliveryWaiters_, [&](const std::shared_ptr<DeliveryWaiter>& waiter) {
    // A waiter that gave up holds the only other reference no more.
    if (waiter.use_count() == 1) return true;
    if (waiter->upToSequence >= oldestUnaccepted) return false;
    waiter->done.signal();
    return true;
  });
}

bool ZRLogManager::flushAndWait(double timeoutSeconds) noexcept {
  try {
    if (pendingRecordCount() == 0) return true;
    if (ZRLogSerialExecutor::isOnExecutor()) {
      flushAllLog();
      return pendingRecordCount() == 0;
    }
    const double seconds = std::isnan(timeoutSeconds) ? 0 : std::max(0.0, timeoutSeconds);
    auto waiter = std::make_shared<DeliveryWaiter>();
    ZRLogSerialExecutor::executeTaskAsync([this, waiter] {
      waiter->upToSequence = lastWrittenSequence_;
      deliveryWaiters_.push_back(waiter);
      wakeDeliveryWaiters();
    });
    flushAllLog();
    return waiter->done.waitFor(seconds);
  } catch (...) {
    // Out of memory while queueing: nothing could be waited for.
    return false;
  }
}

}  // namespace trelwick
