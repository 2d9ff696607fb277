// The delivery ledger of the upload engine (ZRLogUploadEngine.h): which records written by this
// process the gateway has not accepted yet, and the callers of flushAndWait
// waiting for them.
//
// Each record appended on the executor gets the next sequence number (kept
// in its index); the ledger keeps one byte per record from the oldest one not
// accepted yet on. A caller of flushAndWait has an executor task note the last
// sequence number written so far (every write queued before the call has run
// by then) and waits on its own thread until the oldest unaccepted record is
// a later one.

#include "ZRLogUploadEngine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/Sync.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace trelwick::internal {

struct ZRLogUploadEngine::DeliveryWaiter {
  // Set on the executor before the waiter is entered; read there only.
  std::uint64_t upToSequence = 0;
  platform::Event done;
};

void ZRLogUploadEngine::noteRecordWritten(ZRLogIndex& index) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  index.sequence = ++lastWrittenSequence_;
  acceptedSinceOldest_.push_back(false);
  ++unacceptedRecordCount_;
}

void ZRLogUploadEngine::noteRecordAccepted(ZRLogIndex& index) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  // 0: a record of an earlier run, or one whose acceptance was noted already.
  if (index.sequence < oldestUnacceptedSequence_) return;
  const std::uint64_t offset = index.sequence - oldestUnacceptedSequence_;
  index.sequence = 0;
  if (offset >= acceptedSinceOldest_.size() || acceptedSinceOldest_[offset]) return;
  acceptedSinceOldest_[offset] = true;
  --unacceptedRecordCount_;
  if (offset != 0) return;
  while (!acceptedSinceOldest_.empty() && acceptedSinceOldest_.front()) {
    acceptedSinceOldest_.pop_front();
    ++oldestUnacceptedSequence_;
  }
  wakeDeliveryWaiters();
}

void ZRLogUploadEngine::wakeDeliveryWaiters() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (deliveryWaiters_.empty()) return;
  std::erase_if(deliveryWaiters_, [&](const std::shared_ptr<DeliveryWaiter>& waiter) {
    // A waiter that gave up holds the only other reference no more.
    if (waiter.use_count() == 1) return true;
    if (waiter->upToSequence >= oldestUnacceptedSequence_) return false;
    waiter->done.signal();
    return true;
  });
}

bool ZRLogUploadEngine::flushAndWait(double timeoutSeconds) noexcept {
  try {
    if (pendingRecordCount() == 0) return true;
    if (ZRLogSerialExecutor::isOnExecutor()) {
      flushAllLogForEvent(std::string(kLogUploadEventDefault), std::string());
      return pendingRecordCount() == 0;
    }
    const double seconds = std::isnan(timeoutSeconds) ? 0 : std::max(0.0, timeoutSeconds);
    auto waiter = std::make_shared<DeliveryWaiter>();
    ZRLogSerialExecutor::executeTaskAsync([this, waiter] {
      waiter->upToSequence = lastWrittenSequence_;
      deliveryWaiters_.push_back(waiter);
      wakeDeliveryWaiters();
    });
    flushAllLogForEvent(std::string(kLogUploadEventDefault), std::string());
    return waiter->done.waitFor(seconds);
  } catch (...) {
    // Out of memory while queueing: nothing could be waited for.
    return false;
  }
}

}  // namespace trelwick::internal
