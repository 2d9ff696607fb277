#pragma once
// The upload engine of the log manager: the pending lists, the records in
// flight, the batches posted to the log gateway and their bookkeeping, the
// pauses and back-offs, the triggers and diagnostics of every upload, and the
// delivery ledger behind pendingRecordCount and flushAndWait. Internal to the
// library: ZRLogManager owns one and forwards its upload selectors here.
//
// Where work runs: the walks that build batches, every change of a list, a
// file's counters or flags, uploadingIndex and the ledger run on the
// executor. The HTTP completions run one at a time on uploadQueue() and hand
// their bookkeeping back to the executor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Error.h"
#include "platform/Operation.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"

namespace trelwick::internal {

class ZRLogUploadEngine {
 public:
  /// `manager` gives the upload flags and the switches; it outlives the engine.
  explicit ZRLogUploadEngine(ZRLogManager& manager);

  ZRLogUploadEngine(const ZRLogUploadEngine&) = delete;
  ZRLogUploadEngine& operator=(const ZRLogUploadEngine&) = delete;

  // The selectors of ZRLogManager's upload engine, as documented there.
  void uploadData(platform::Bytes data, const std::string& bizType, const std::string& event, const std::string& url,
                  ZRLogManager::UploadCompletion completion);
  void uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes);
  void uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes, const std::string& bizType,
                        const std::string& event, const std::string& url);
  void uploadUnsyncLogInFile(const std::shared_ptr<ZRLogFile>& file, const std::string& bizType,
                             const ZRLogManager::IndexFilter& filter);
  void uploadCrashLogInFile(const std::shared_ptr<ZRLogFile>& file);
  void flushAllLogForEvent(const std::string& event, const std::string& url);
  void flushLogsWhenEnterBg();
  void triggerUploadForBizType(const std::string& bizType, const std::string& event, const std::string& url);
  void suspendLogUploadingForSeconds(std::int32_t seconds);
  void resumeLogUploading();
  void monitorTriggerUploadWithEvent(const std::string& event, const std::string& bizType, std::uint64_t count,
                                     const std::string& url);
  void monitorUploadWithRetValue(bool success, const std::string& bizType, const std::string& event,
                                 std::uint64_t length, const std::string& url,
                                 const std::optional<platform::URLResponse>& httpResponse,
                                 const platform::Value& vrexResponse, const std::optional<platform::Error>& error);
  std::string logIndexForHeader(std::string_view key);
  double uploadPauseTime() const { return uploadPauseTime_.load(); }
  static const std::shared_ptr<platform::OperationQueue>& uploadQueue();
  void setUploadObserver(std::function<void(const ZRLogUploadOutcome&)> observer);
  void setUploadCompressor(ZRLogManager::Compressor compressor);

  /// Creation step 3 of the manager: the periodic check of the list without
  /// business type on the executor (every 30 s after 60 s, from 101 records).
  void schedulePendingListCheck();

  // --- The write path's hand-over: executor only -----------------------------

  /// A record the write path appended to `file`: it joins the ledger and the
  /// pending list of `bizType` (the list without business type for ""), and
  /// the list's count threshold may start its upload.
  void addWrittenRecord(std::string_view bizType, std::shared_ptr<ZRLogIndex> index, ZRLogFile& file);

  // --- Pending lists and records in flight: executor only --------------------

  const std::shared_ptr<ZRLogIndexArray>& indexArray() const { return indexArray_; }
  ZRLogManager::BizTypeDictionary& bizTypeDictionary() { return bizTypeDictionary_; }
  std::unordered_set<std::string>& uploadingIndex() { return uploadingIndex_; }

  // --- Delivery ledger ---------------------------------------------------------

  /// A record handed to writeLogWithContext and not yet on the executor. Any thread.
  void noteRecordQueued() noexcept { ++queuedRecordCount_; }
  /// The executor task of a queued record has run (or it was never queued). Any thread.
  void noteRecordDequeued() noexcept { --queuedRecordCount_; }
  std::uint64_t pendingRecordCount() const noexcept {
    return queuedRecordCount_.load() + unacceptedRecordCount_.load();
  }
  bool flushAndWait(double timeoutSeconds) noexcept;

 private:
  struct Batch;
  /// How a posted batch ended: accepted, answered but refused by the gateway,
  /// or not delivered (not sent, or a transport error).
  enum class UploadResult { Accepted, Refused, NotDelivered };
  /// uploadData, telling the three ends apart.
  void postBatch(platform::Bytes data, const std::string& bizType, const std::string& event, const std::string& url,
                 std::function<void(UploadResult)> completion);
  /// Sends a batch of `list` (its records leave the list and go in flight).
  void sendBatch(const std::shared_ptr<ZRLogIndexArray>& list, Batch batch, const std::string& bizType,
                 const std::string& event, const std::string& url, bool checkFileExist);
  /// Step 6 of a list upload, on the executor.
  void finishBatch(const std::shared_ptr<ZRLogIndexArray>& list, const Batch& batch, UploadResult result,
                   bool checkFileExist);
  /// True while `list` backs off after a refused batch: automatic uploads
  /// leave it alone. Executor only.
  bool backingOff(const std::shared_ptr<ZRLogIndexArray>& list) const;
  /// The walk of uploadLogInArray (both forms), on the executor.
  void uploadList(const std::shared_ptr<ZRLogIndexArray>& list, const std::string& bizType, const std::string& event,
                  const std::string& url, bool requireUniqueId);
  void notifyUploadObserver(const ZRLogUploadOutcome& outcome);
  /// Delivery ledger (ZRLogDeliveryLedger.cpp): a record the write path
  /// appended, and a record of this process the gateway accepted. Executor only.
  void noteRecordWritten(ZRLogIndex& index);
  void noteRecordAccepted(ZRLogIndex& index);
  struct DeliveryWaiter;
  /// Wakes the flushAndWait callers whose records have all been accepted. Executor only.
  void wakeDeliveryWaiters();

  ZRLogManager& manager_;

  // Executor only.
  std::shared_ptr<ZRLogIndexArray> indexArray_;
  ZRLogManager::BizTypeDictionary bizTypeDictionary_;
  std::unordered_set<std::string> uploadingIndex_;
  // The back-off of each list whose last answered batch was refused.
  struct ListBackOff {
    double until = 0;  // monotonic seconds
    double delay = 0;
  };
  std::map<std::weak_ptr<ZRLogIndexArray>, ListBackOff, std::owner_less<>> listBackOff_;

  // Monotonic seconds; written on the upload queue, read anywhere.
  std::atomic<double> uploadPauseTime_{0};
  // Bumped by every suspend and resume: a pause's end applies only to its own.
  std::atomic<std::uint64_t> suspendGeneration_{0};

  // Delivery ledger. Besides the two counts, executor only: the records from
  // oldestUnacceptedSequence_ to lastWrittenSequence_, one byte each (accepted
  // or not), the front always one not accepted yet.
  std::atomic<std::uint64_t> queuedRecordCount_{0};      // handed over, not yet on the executor
  std::atomic<std::uint64_t> unacceptedRecordCount_{0};  // written, not accepted
  std::uint64_t lastWrittenSequence_ = 0;
  std::uint64_t oldestUnacceptedSequence_ = 1;
  std::deque<bool> acceptedSinceOldest_;
  std::vector<std::shared_ptr<DeliveryWaiter>> deliveryWaiters_;

  mutable std::mutex uploadHooksMutex_;
  std::function<void(const ZRLogUploadOutcome&)> uploadObserver_;  // under uploadHooksMutex_
  ZRLogManager::Compressor compressor_;                            // under uploadHooksMutex_

  std::mutex headerCountersMutex_;
  std::unordered_map<std::string, std::uint64_t, ZRLogStringHash, std::equal_to<>> headerCounters_;
};

}  // namespace trelwick::internal
