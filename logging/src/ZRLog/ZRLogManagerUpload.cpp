// The upload operations of the log manager. The upload engine is not in this
// build yet: each operation records that it was asked, with its arguments and
// the count of the list it was handed, and sends nothing.

#include <utility>

#include "platform/DispatchQueue.h"
#include "trelwick/ZRLog/ZRLogManager.h"

namespace trelwick {

void ZRLogManager::recordUploadRequest(ZRLogUploadRequest request) {
  std::lock_guard lock(uploadRequestsMutex_);
  uploadRequests_.push_back(std::move(request));
}

// Returns a copy made under the mutex, so the caller can go through it while other threads go on
// recording.
std::vector<ZRLogUploadRequest> ZRLogManager::recordedUploadRequests() const {
  std::lock_guard lock(uploadRequestsMutex_);
  return uploadRequests_;
}

void ZRLogManager::clearRecordedUploadRequests() {
  std::lock_guard lock(uploadRequestsMutex_);
  uploadRequests_.clear();
}

// The count is read at the time of the call, so it tells how long the list was then; a null list
// is recorded with count 0.
void ZRLogManager::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes) {
  recordUploadRequest({"uploadLogInArray:", indexes, indexes ? indexes->size() : 0, {},
                       std::string(kLogUploadEventDefault), {}});
}

void ZRLogManager::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes, const std::string& bizType,
                                    const std::string& event, const std::string& url) {
  recordUploadRequest(
      {"uploadLogInArray:bizType:event:url:", indexes, indexes ? indexes->size() : 0, bizType, event, url});
}

// Ends up in the record as "flushAllLogForEvent:url:" with the default event and an empty URL, so
// it cannot be told from a direct call with those arguments.
void ZRLogManager::flushAllLog() { flushAllLogForEvent(std::string(kLogUploadEventDefault), std::string()); }

void ZRLogManager::flushAllLogForEvent(const std::string& event, const std::string& url) {
  recordUploadRequest({"flushAllLogForEvent:url:", nullptr, 0, {}, event, url});
}

void ZRLogManager::suspendLogUploadingForSeconds(std::int32_t seconds) {
  // Values from 1 to 60 are used as given and anything else becomes 10 seconds: 60 stays 60, while
  // 0, -5 and 61 each give 10.
  const double pause = seconds >= 1 && seconds <= 60 ? seconds : 10;
  setUploadableByUser(false);
  // The pause ends through a delayed task on the main queue, which sets the flag back without a
  // call to resumeLogUploading.
  platform::DispatchQueue::main()->after(pause, [this] { setUploadableByUser(true); });
}

void ZRLogManager::resumeLogUploading() { setUploadableByUser(true); }

void ZRLogManager::triggerUploadForBizType(const std::string& bizType) {
  triggerUploadForBizType(bizType, std::string(kLogUploadEventDefault), std::string());
}

// With two strings the second is the URL, not the event; the event can only be chosen through the
// three-string overload, where it comes before the URL. Both shorter forms end there, so one call
// leaves one record.
void ZRLogManager::triggerUploadForBizType(const std::string& bizType, const std::string& url) {
  triggerUploadForBizType(bizType, std::string(kLogUploadEventDefault), url);
}

void ZRLogManager::triggerUploadForBizType(const std::string& bizType, const std::string& event,
                                           const std::string& url) {
  recordUploadRequest({"triggerUploadForBizType:event:url:", nullptr, 0, bizType, event, url});
}

void ZRLogManager::triggerUploadAllForEvent(const std::string& event, const std::string& url) {
  recordUploadRequest({"triggerUploadAllForEvent:url:", nullptr, 0, {}, event, url});
}

}  // namespace trelwick
