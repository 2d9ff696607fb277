// The upload engine of the log manager (ZRLogUploadEngine.h): batches out of
// the pending lists and crash files, the request to the log gateway, the
// answer's bookkeeping, the pauses, the triggers and the diagnostics of every
// upload; and the built-in gateway addresses.
//
// Where work runs: the walks that build batches, and every change of a list,
// a file's counters or flags and uploadingIndex_, run on the executor. The
// HTTP completions run one at a time on uploadQueue() and hand their
// bookkeeping back to the executor.

#include "ZRLogUploadEngine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"
#include "platform/Preferences.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "trelwick/ZRLog/ZRLogGZip.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRLogUploadSettings.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"  // the failure record only (monitorUploadWithRetValue)
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick {
namespace {

constexpr std::string_view kTag = internal::kZRLogDiagnosticTag;
constexpr int kLevel = internal::kZRLogDiagnosticLevel;

constexpr std::string_view kCheckFileExistSwitch = "checkFileExist";
constexpr std::string_view kCrashBizType = "crash";
// Used by suspendLogUploadingForSeconds when the caller's number of seconds is out of range.
constexpr double kDefaultSuspendSeconds = 10;
/// The pending-list check: first after the delay, then every interval.
constexpr double kPendingListCheckDelay = 60;
constexpr double kPendingListCheckInterval = 30;
/// The list without business type is uploaded by the check from this many records.
constexpr std::size_t kPendingListCheckCount = 101;
constexpr std::string_view kWalletBundleName = "OrsaloWallet";
constexpr std::string_view kTestProductID = "IPHONE_1ND_DEV";
constexpr std::string_view kNewServiceSelectedKey = "kNewServiceSelected";
constexpr std::string_view kOldServiceSelectedKey = "kOldServiceSelected";
constexpr std::string_view kTovraKey = "Tovra";
// The error's failure reason in its user information.
constexpr std::string_view kLocalizedFailureReasonKey = "LocalizedFailureReason";

template <class... Args>
void diagnostic(std::string_view format, const Args&... args) noexcept {
  host::ZRLogToFile(kTag, kLevel, format, args...);
}

// pauseTime is a moment on the monotonic clock, not a duration: a pause of 30 seconds begun at 100
// is stored as 130 and holds while the clock reads less than 130. Zero or less means that no pause
// is set.
bool uploadPaused(double pauseTime) { return pauseTime > 0 && pauseTime > platform::monotonicTime(); }

// The count is unsigned, so lowering it at zero would wrap round to a huge number. uploadList
// notes whether the count was above zero beforehand, so that it gives back only what was really
// taken.
void decrementUnSyncCount(ZRLogFile& file) {
  const std::uint64_t count = file.unSyncCount();
  if (count > 0) file.setUnSyncCount(count - 1);
}

void incrementUnSyncCount(ZRLogFile& file) { file.setUnSyncCount(file.unSyncCount() + 1); }

// The wallet's settings build: a "Settings.bundle" resource and the bundle name "OrsaloWallet".
bool isWalletSettingsBuild() {
  platform::Bundle& bundle = platform::Bundle::main();
  if (!bundle.pathForResource("Settings", "bundle")) return false;
  return bundle.objectForInfoDictionaryKey("CFBundleName").stringValue() == kWalletBundleName;
}

// A missing key reads as an empty string, which the address functions take as "nothing selected".
std::string preferencesString(std::string_view key) {
  return platform::Preferences::standard().stringForKey(key).value_or(std::string());
}

// One address computed once and kept while non-empty.
class KeptAddress {
 public:
  // compute runs under the lock, so two first callers cannot both work the address out. It must
  // not call get on the same object, because std::mutex is not recursive. An empty result is not
  // kept: the next call computes again.
  template <class Compute>
  std::string get(Compute compute) {
    std::lock_guard lock(mutex_);
    if (value_.empty()) value_ = compute();
    return value_;
  }

 private:
  std::mutex mutex_;
  std::string value_;
};

KeptAddress& newServerURL() {
  static platform::NoDestructor<KeptAddress> kept;
  return *kept;
}

KeptAddress& oldServerURL() {
  static platform::NoDestructor<KeptAddress> kept;
  return *kept;
}

// How the gateway's answer to an upload with business type reads.
struct AnswerVerdict {
  bool accepted = false;
  // Set when the answer had a shape that cannot be examined (a list, a
  // "code" that is not a number): the batch fails and this is reported.
  std::string problem;
};

// {"code": 200} is accepted. {"code": 500} or a dictionary without "code" is turned down with no
// problem text, since the gateway gave a readable answer. {"code": "200"} is turned down with a
// problem text, because a string is not taken for a number here.
AnswerVerdict examineAnswer(const platform::Value& answer) {
  AnswerVerdict verdict;
  const auto dict = answer.asDictionary();
  if (!dict) {
    verdict.problem = platform::stringWithFormat("answer is %@, not a dictionary", kindName(answer.kind()));
    return verdict;
  }
  const platform::Value* code = dict->find("code");
  if (!code) return verdict;
  if (!code->isNumber()) {
    verdict.problem = platform::stringWithFormat("code is %@, not a number", kindName(code->kind()));
    return verdict;
  }
  // The comparison is made on the double, so 200 and 200.0 both pass and 200.5 does not.
  verdict.accepted = code->asDouble() == 200.0;
  return verdict;
}

// The "Tovra" entries of the bundle: both AppId and WorkspaceId, or neither.
std::optional<std::pair<std::string, std::string>> tovraIdentity() {
  const platform::Value tovra = platform::Bundle::main().objectForInfoDictionaryKey(kTovraKey);
  const auto dict = tovra.asDictionary();
  if (!dict || dict->empty()) return std::nullopt;
  std::string appId = dict->get("AppId").stringValue();
  std::string workspaceId = dict->get("WorkspaceId").stringValue();
  if (appId.empty() || workspaceId.empty()) return std::nullopt;
  return std::make_pair(std::move(appId), std::move(workspaceId));
}

// A missing response and one that is not HTTP both count as failure. 204 passes, 304 does not.
// Only uploads without business type are judged this way.
bool isHTTPSuccess(const std::optional<platform::URLResponse>& response) {
  return response && response->isHTTP && response->statusCode >= 200 && response->statusCode <= 299;
}

}  // namespace

// --- Addresses ----------------------------------------------------------------------

std::string ZRLogGetNewLogServerURL() {
  // The choice is made once and then kept for the life of the process, so a preference changed
  // after the first non-empty answer has no effect until the next start. The selected address
  // counts only in the wallet's settings build, and the product ID is looked at only outside it.
  return newServerURL().get([] {
    if (isWalletSettingsBuild()) {
      std::string selected = preferencesString(kNewServiceSelectedKey);
      if (!selected.empty()) return selected;
      return ZRLogGatewayAddressWithPath(ZRLogDefaultLogGateway(), kZRLogUploadPath);
    }
    if (platform::Bundle::main().objectForInfoDictionaryKey("Product ID").stringValue() == kTestProductID) {
      return ZRLogGatewayAddressWithPath(ZRLogTestLogGateway(), kZRLogUploadPath);
    }
    return ZRLogGatewayAddressWithPath(ZRLogDefaultLogGateway(), kZRLogUploadPath);
  });
}

std::string ZRLogGetOldLogServerURL() {
  // Outside the wallet's settings build this passes on the configured address, which can be empty.
  // KeptAddress does not keep an empty one, so an address configured later is still picked up.
  return oldServerURL().get([] {
    if (isWalletSettingsBuild()) {
      std::string selected = preferencesString(kOldServiceSelectedKey);
      if (!selected.empty()) return selected;
      return ZRLogGatewayAddressWithPath(ZRLogDefaultLogGateway(), kZRLogLegacyUploadPath);
    }
    return ZRLogGetLogServerURL();
  });
}

}  // namespace trelwick

namespace trelwick::internal {

ZRLogUploadEngine::ZRLogUploadEngine(ZRLogManager& manager)
    : manager_(manager), indexArray_(std::make_shared<ZRLogIndexArray>()) {}

// --- Posting one batch --------------------------------------------------------------

struct ZRLogUploadEngine::Batch {
  // The uncompressed text of the records, one after another. It is moved out before the batch is
  // shared with a completion, so a batch in flight carries bookkeeping only.
  platform::Bytes data;
  // indexes, ids and counted run in parallel: entry i of each belongs to the same record. Whoever
  // adds a record must push to all three, as finishBatch reads counted by the position in indexes.
  ZRLogIndexArray indexes;
  std::vector<std::string> ids;
  // Whether the record's unSyncCount was decreased when it joined (it is not
  // below 0): only those are given back.
  std::vector<bool> counted;
  // Kept for the upload observer, which is told the type and event once the answer has been
  // booked.
  std::string bizType;
  std::string event;
};

// One queue for the whole process, made at the first call. Function-local statics are initialised
// once even when several threads arrive together.
const std::shared_ptr<platform::OperationQueue>& ZRLogUploadEngine::uploadQueue() {
  static const platform::NoDestructor<std::shared_ptr<platform::OperationQueue>> queue([] {
    auto created = platform::OperationQueue::create("com.orsalo.log.upload");
    created->setMaxConcurrentOperationCount(1);
    return created;
  }());
  return *queue;
}

// Narrows the three-way result to a yes or no, so the caller cannot tell a refusal by the gateway
// from a batch that never got there. sendBatch calls postBatch directly because finishBatch needs
// that difference for its back-off.
void ZRLogUploadEngine::uploadData(platform::Bytes data, const std::string& bizType, const std::string& event,
                                   const std::string& url, ZRLogManager::UploadCompletion completion) {
  postBatch(std::move(data), bizType, event, url, [completion = std::move(completion)](UploadResult result) {
    if (completion) completion(result == UploadResult::Accepted);
  });
}

// The completion runs at most once and in one of two places: on the calling thread before this
// returns, when the batch is refused here, or on uploadQueue() after the request. Callers have to
// cope with both, which is why sendBatch and uploadCrashLogInFile pass their bookkeeping to the
// executor instead of doing it in the completion.
void ZRLogUploadEngine::postBatch(platform::Bytes data, const std::string& bizType, const std::string& event,
                                  const std::string& url, std::function<void(UploadResult)> completion) {
  bool handedOver = false;
  // Does nothing once handedOver is set, so the outer catch can call it without knowing how far
  // the work had come. Every early refusal reports NotDelivered, which returns the records without
  // lengthening the list's back-off.
  auto refuse = [&] {
    if (!handedOver && completion) completion(UploadResult::NotDelivered);
    handedOver = true;
  };
  try {
    // uploadList has already looked at the pause, but a completion on the upload queue can start
    // one while a walk on the executor is still building batches. It is therefore read again for
    // each batch.
    if (data.empty() || uploadPaused(uploadPauseTime_.load()) || !manager_.uploadableByServer() ||
        !manager_.uploadableByUser()) {
      refuse();
      return;
    }

    // The address: the caller's, the configured one, else a built-in one.
    std::string address = url;
    if (address.empty()) address = ZRLogGetLogServerURL();
    if (address.empty()) {
      address = bizType.empty() ? ZRLogGetOldLogServerURL() : ZRLogGetNewLogServerURL();
      // This catches the empty address as well, which ZRLogGetOldLogServerURL can return.
      if (address.size() <= 3) {
        refuse();
        return;
      }
      const std::string marker = ZRLogTestEnvironmentHostMarker();
      // Only a built-in address is swapped for the secure gateway; one given by the caller or
      // configured is used as it is. An address holding the test marker stays too. The test for an
      // empty marker is needed because find("") matches at position 0 of any string, so without it
      // every address would pass for a test address and none would be swapped.
      if (manager_.useSafeURL() && (marker.empty() || address.find(marker) == std::string::npos)) {
        address = ZRLogGatewayAddressWithPath(ZRLogSecureLogGateway(),
                                              bizType.empty() ? kZRLogLegacyUploadPath : kZRLogUploadPath);
      }
    }
    std::optional<platform::URL> target = platform::URL::parse(address);
    if (!target) {
      diagnostic("uploadData,invalid url: %@", address);
      refuse();
      return;
    }

    // The hook is copied under the lock and called after it is released. A slow compressor then
    // does not hold up the setters, and one that calls a setter itself does not deadlock.
    ZRLogManager::Compressor compressor;
    {
      std::lock_guard lock(uploadHooksMutex_);
      compressor = compressor_;
    }
    std::optional<platform::Bytes> zipped = compressor ? compressor(data) : ZRLogGZipCompress(data);
    if (!zipped || zipped->empty()) {
      // Never an empty body: the batch stays with its records.
      diagnostic("uploadData,gzip failed, length=%lu", static_cast<unsigned long>(data.size()));
      refuse();
      return;
    }
    // Taken before the body is moved into the request: the header below and the diagnostics after
    // the answer both need the compressed size.
    const std::uint64_t zipLength = zipped->size();

    platform::URLRequest request(std::move(*target));
    request.httpMethod = "POST";
    request.cachePolicy = platform::URLRequestCachePolicy::UseProtocolCachePolicy;
    request.timeoutInterval = kZRLogUploadTimeout;
    // The empty "Cookie" field stands: no cookies of the store go along.
    request.httpShouldHandleCookies = false;
    request.setValue(std::to_string(zipLength), "Content-Length");
    request.setValue("text/xml", "Content-Type");
    request.setValue("", "User-Agent");
    request.setValue("", "Accept-Language");
    request.setValue("", "Cookie");
    if (auto identity = tovraIdentity()) {
      request.setValue(identity->first, "AppId");
      request.setValue(identity->second, "WorkspaceId");
    }
    if (!bizType.empty()) {
      // Outside values: one holding CR or LF makes the URL layer refuse the request.
      request.setValue(ZRLogGetSignedInUserID().value_or(std::string()), "userId");
      request.setValue(ZRLogGetPlatformID(), "productId");
      request.setValue(bizType, "bizCode");
      request.setValue(event, "event");
    } else {
      diagnostic("uploadData,bizType is empty");
    }
    request.httpBody = std::move(*zipped);

    // Set before the send, because building its arguments moves completion into the lambda. From
    // here on refuse() must not touch the moved-from function.
    handedOver = true;
    platform::URLConnection::sendAsynchronousRequest(
        std::move(request), uploadQueue(),
        [this, bizType, event, address, zipLength, completion = std::move(completion)](
            const std::optional<platform::URLResponse>& response, const platform::Bytes& body,
            const std::optional<platform::Error>& error) {
          bool accepted = false;
          // The starting value also covers an exception thrown before the answer has been judged.
          UploadResult result = UploadResult::NotDelivered;
          platform::Value decoded;
          try {
            // Two different tests of success. With a business type only the JSON body counts and
            // the HTTP status is not looked at: status 500 with {"code": 200} is accepted, status
            // 200 with an empty body is not. Without a business type only the status counts and
            // the body is ignored.
            if (!bizType.empty()) {
              if (!error && !body.empty()) {
                // A body that does not parse leaves accepted false and decoded without a
                // dictionary, so the diagnostics show the gateway's code as "unknown".
                auto json = platform::Value::fromJson(body);
                if (json) {
                  decoded = std::move(json).value();
                  AnswerVerdict verdict = examineAnswer(decoded);
                  if (!verdict.problem.empty()) diagnostic("uploadData,exception: %@", verdict.problem);
                  accepted = verdict.accepted;
                }
              }
            } else {
              accepted = !error && isHTTPSuccess(response);
              if (error) diagnostic("uploadData,connectionError:%@", error->description());
            }
            // A request the URL layer refused to send says nothing about the gateway: no pause.
            if (error && error->code() != platform::kURLErrorBadURL) {
              // The end of the pause is counted from now and replaces the earlier one; pauses do
              // not add up. It is global: every list and the crash batches wait for it, whichever
              // of them met the error.
              uploadPauseTime_.store(platform::monotonicTime() + kZRLogUploadErrorPause);
            }
            // The gateway answered: whatever it said, it was reached.
            if (accepted) {
              // accepted can be true only when there was no error, so an accepted batch never
              // starts the pause above.
              result = UploadResult::Accepted;
            } else if (!error) {
              // Only Refused makes finishBatch put the list into back-off. A batch that failed
              // with an error stays NotDelivered, since the pause already covers a gateway that
              // cannot be reached.
              result = UploadResult::Refused;
            }
            monitorUploadWithRetValue(accepted, bizType, event, zipLength, address, response, decoded, error);
          } catch (...) {
            // No exception may get past this block, because the completion below still has to run:
            // it releases the batch's ids and returns its records. Without it they would stay in
            // flight and never be picked up again.
            if (result == UploadResult::Accepted) result = UploadResult::NotDelivered;
          }
          if (completion) completion(result);
        });
  } catch (...) {
    // Out of memory before the request left: the batch is refused.
    refuse();
  }
}

// --- Pending lists ------------------------------------------------------------------

void ZRLogUploadEngine::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (!manager_.uploadableByServer() || !manager_.uploadableByUser() || !indexes || indexes->empty()) return;
  // The empty business type makes postBatch use the legacy path for a built-in address and judge
  // the answer by its HTTP status. The last argument lets records without a unique id join the
  // batch, which the overload for a business type does not.
  uploadList(indexes, std::string(), std::string(kLogUploadEventDefault), std::string(), false);
}

void ZRLogUploadEngine::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes, const std::string& bizType,
                                         const std::string& event, const std::string& url) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (!manager_.uploadableByServer() || !manager_.uploadableByUser()) return;
  // Reported before the walk, and for a null or empty list too. The count is the length of the
  // list, not the number of records that go out: the walk may still skip some.
  monitorTriggerUploadWithEvent(event, bizType, indexes ? indexes->size() : 0, url);
  if (!indexes) return;
  uploadList(indexes, bizType, event, url, true);
}

void ZRLogUploadEngine::uploadList(const std::shared_ptr<ZRLogIndexArray>& list, const std::string& bizType,
                                   const std::string& event, const std::string& url, bool requireUniqueId) {
  // While uploads are paused every batch would be refused and come straight
  // back: the records stay where they are, unread, in their order.
  if (uploadPaused(uploadPauseTime_.load())) return;
  // Read once, so that all batches of this walk are finished under the same setting.
  const bool checkFileExist = manager_.switchWithKey(kCheckFileExistSwitch);

  // A record can be pending here and delivered already through another index
  // object of it (a crash-file batch): its flag in the file says so, and it
  // leaves the list instead of going out a second time.
  std::erase_if(*list, [&](const std::shared_ptr<ZRLogIndex>& index) {
    // A record in flight is left to the bookkeeping that ends its upload; settling it here as well
    // could count it twice.
    if (!index || !index->file || uploadingIndex_.contains(index->uniqueId())) return false;
    if (index->file->sentFlagForIndex(*index) != '1') return false;
    index->flag = '1';
    decrementUnSyncCount(*index->file);
    noteRecordAccepted(*index);
    return true;
  });

  // sendBatch erases elements from *list while this loop runs, which would invalidate iterators
  // into it. The walk therefore goes over a copy, whose shared pointers also keep the records
  // alive.
  const ZRLogIndexArray snapshot = *list;
  Batch batch;
  for (const std::shared_ptr<ZRLogIndex>& index : snapshot) {
    if (!index || !index->file) continue;
    std::string id = index->uniqueId();
    if (requireUniqueId && id.empty()) continue;
    if (uploadingIndex_.contains(id)) continue;
    std::optional<platform::Bytes> text = index->file->dataForIndex(*index);
    // A record whose text cannot be read is passed over and stays in the list.
    if (!text) continue;

    batch.data.insert(batch.data.end(), text->begin(), text->end());
    // Must be read before the count is lowered. With a count of 0 the decrement does nothing;
    // adding 1 back after a failure would then leave the count at 1, one more than before the
    // upload.
    const bool counted = index->file->unSyncCount() > 0;
    decrementUnSyncCount(*index->file);
    batch.indexes.push_back(index);
    batch.ids.push_back(std::move(id));
    batch.counted.push_back(counted);

    // Compared with the live list, not the snapshot. Sent records leave the list from wherever
    // they stand, so its last element stays the same until the batch holding it goes out.
    const bool isLast = !list->empty() && list->back() == index;
    // The size is tested after the record was added, so a batch may exceed the limit by part of
    // its last record. If the limit were 100 bytes and the records 60 bytes each, the first would
    // leave the batch open and the second would close it at 120. A record is never split.
    if (batch.data.size() > kZRLogUploadBatchBytes || isLast) {
      sendBatch(list, std::move(batch), bizType, event, url, checkFileExist);
      // The old batch was moved from, so it is replaced by a fresh one before the next record is
      // added.
      batch = Batch();
    }
  }
  // The last element was skipped: what was gathered since the last send stays
  // in the list for a later call, and so do its counts.
  for (std::size_t i = 0; i < batch.indexes.size(); ++i) {
    if (batch.counted[i]) incrementUnSyncCount(*batch.indexes[i]->file);
  }
}

void ZRLogUploadEngine::sendBatch(const std::shared_ptr<ZRLogIndexArray>& list, Batch batch, const std::string& bizType,
                                  const std::string& event, const std::string& url, bool checkFileExist) {
  // Matching by address through a set lets a single pass over the list remove the whole batch. The
  // records leave before the request goes out, so the trigger counts see only what is still
  // waiting.
  std::unordered_set<const ZRLogIndex*> leaving;
  for (const auto& index : batch.indexes) leaving.insert(index.get());
  std::erase_if(*list, [&](const std::shared_ptr<ZRLogIndex>& index) { return leaving.contains(index.get()); });
  // The ids go in before postBatch is called, because a refusal can come back from inside that
  // call and finishBatch must find them there to erase. While they are in the set, a crash-file
  // scan skips the same records.
  for (const std::string& id : batch.ids) uploadingIndex_.insert(id);

  batch.bizType = bizType;
  batch.event = event;
  // Moved out so that the uncompressed text lives only until postBatch returns, not until the
  // gateway answers.
  platform::Bytes data = std::move(batch.data);
  auto inFlight = std::make_shared<Batch>(std::move(batch));
  postBatch(std::move(data), bizType, event, url, [this, list, inFlight, checkFileExist](UploadResult result) {
    // The completion may run on the upload queue, where the lists must not be touched. The task
    // holds the list and the batch by shared pointer, so both outlive a change of the table in the
    // meantime.
    ZRLogSerialExecutor::executeTaskAsync(
        [this, list, inFlight, result, checkFileExist] { finishBatch(list, *inFlight, result, checkFileExist); });
  });
}

void ZRLogUploadEngine::finishBatch(const std::shared_ptr<ZRLogIndexArray>& list, const Batch& batch,
                                    UploadResult result, bool checkFileExist) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  const bool success = result == UploadResult::Accepted;
  if (success) {
    // One accepted batch ends the back-off: the next refusal starts again from the first delay.
    listBackOff_.erase(list);
  } else if (result == UploadResult::Refused && !backingOff(list)) {
    // Sending the list again at once would only be refused again: it waits,
    // twice as long as last time, up to the limit. Batches that were in flight
    // together, or a flush during the wait, do not lengthen it again.
    ListBackOff& backOff = listBackOff_[list];
    // A delay of 0 marks a list not refused since its last accepted batch. With a first delay of
    // d, refusals in a row wait d, 2d, 4d and so on until the maximum caps them. Each step needs
    // the previous wait to be over, because backingOff is asked above.
    backOff.delay =
        backOff.delay == 0 ? kZRLogRefusedBackOffFirst : std::min(backOff.delay * 2, kZRLogRefusedBackOffMax);
    backOff.until = platform::monotonicTime() + backOff.delay;
  }
  // Done for success and failure alike. An id left in the set would make uploadList skip its
  // record for as long as the engine lives.
  for (const std::string& id : batch.ids) uploadingIndex_.erase(id);
  for (std::size_t i = 0; i < batch.indexes.size(); ++i) {
    ZRLogIndex& index = *batch.indexes[i];
    if (success) {
      if (checkFileExist || index.file->isExist()) index.file->markIndex(index);
      noteRecordAccepted(index);
    } else if (batch.counted[i]) {
      incrementUnSyncCount(*index.file);
    }
  }
  // The returned records go behind those written in the meantime, so after a failure the list is
  // no longer in the order of writing. No new upload is started here; the next trigger, check or
  // flush takes them along.
  if (!success) list->insert(list->end(), batch.indexes.begin(), batch.indexes.end());
  // Comes last, so the observer finds lists, counts and ids already settled. It runs on the
  // executor, and a slow one holds up all other work there.
  notifyUploadObserver({batch.bizType, batch.event, success, batch.indexes.size()});
}

bool ZRLogUploadEngine::backingOff(const std::shared_ptr<ZRLogIndexArray>& list) const {
  TRELWICK_DCHECK_ON_EXECUTOR();
  auto found = listBackOff_.find(list);
  // An entry whose time has passed stays in the table on purpose: its delay is what the next
  // refusal doubles. Only the automatic triggers ask this, namely a reached count, the periodic
  // check and the scan of earlier files. Flushes and explicit triggers go ahead during the wait.
  return found != listBackOff_.end() && found->second.until > platform::monotonicTime();
}

namespace {

// A long pending list grows by an eighth at a time rather than doubling: a
// list is mostly as long as it has ever been, and its spare room is memory
// every pending record pays for.
void makeRoomForOneMore(ZRLogIndexArray& list) {
  constexpr std::size_t kDoublingUpTo = 1024;
  // Below 1024 records, or while there is room left, the vector grows by its own rule.
  if (list.size() < list.capacity() || list.size() < kDoublingUpTo) return;
  // A full list of 2048 records asks for room for 2304. The step grows with the list, so the cost
  // of copying, spread over all appends, stays constant per record.
  list.reserve(list.size() + list.size() / 8);
}

}  // namespace

void ZRLogUploadEngine::addWrittenRecord(std::string_view bizType, std::shared_ptr<ZRLogIndex> index, ZRLogFile& file) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  // Has to come before the index is moved into a list below.
  noteRecordWritten(*index);
  if (!bizType.empty()) {
    auto found = bizTypeDictionary_.find(bizType);
    // The key string is built only for the first record of a type; later lookups use the view.
    if (found == bizTypeDictionary_.end()) {
      found = bizTypeDictionary_.emplace(std::string(bizType), std::make_shared<ZRLogIndexArray>()).first;
    }
    const std::shared_ptr<ZRLogIndexArray>& list = found->second;
    makeRoomForOneMore(*list);
    list->push_back(std::move(index));
    const std::uint64_t trigger = file.triggerCount();
    const std::size_t count = list->size();
    // A trigger of 0 means that the file sets none, and the default count applies. With a trigger
    // of 5 the upload starts at the fifth waiting record. What counts is the type's list, which
    // files of the same type share, and records in flight are no longer in it.
    const bool reached = (trigger == 0 && count >= kZRLogDefaultTriggerCount) || (trigger != 0 && count >= trigger);
    if (reached && !backingOff(list)) {
      const std::string name = found->first;  // its own: the upload may change the table
      uploadLogInArray(list, name, std::string(kLogUploadEventMaxLogCount), std::string());
    }
  } else {
    makeRoomForOneMore(*indexArray_);
    indexArray_->push_back(std::move(index));
    // A file can ask for a flush on its own account, however short the list is.
    const bool reached = indexArray_->size() >= kZRLogIndexArrayUploadCount || file.shouldFlush();
    if (reached && !backingOff(indexArray_)) uploadLogInArray(indexArray_);
  }
}

void ZRLogUploadEngine::schedulePendingListCheck() {
  ZRLogSerialExecutor::scheduleTask(
      [this] {
        // Picks up what addWrittenRecord leaves behind: records that came back from a failed
        // batch, or were held by a back-off, start no upload until something else is written. Only
        // the list without business type is checked here.
        if (indexArray_->size() >= kPendingListCheckCount && !backingOff(indexArray_)) uploadLogInArray(indexArray_);
      },
      kPendingListCheckInterval, kPendingListCheckDelay, true);
}

// --- Files of earlier runs ----------------------------------------------------------

void ZRLogUploadEngine::uploadUnsyncLogInFile(const std::shared_ptr<ZRLogFile>& file, const std::string& bizType,
                                              const ZRLogManager::IndexFilter& filter) {
  if (!file) return;
  const std::uint64_t triggerCount = ZRLogTriggerCountForType(bizType);
  // A file's state is the executor's: the scan runs there too.
  ZRLogSerialExecutor::executeTaskSync([&] {
    // A marked file was found to have nothing left to send and need not be scanned again.
    if (file->isMarked()) return;
    file->setTriggerCount(triggerCount);
    std::vector<std::shared_ptr<ZRLogIndex>> unsynced = file->makeUnSyncLogIndex();
    // Decided before the filter is applied. A file whose unsent records are merely filtered out
    // must stay unmarked, or a later scan with another filter would never reach them.
    if (unsynced.empty()) file->markFile();
    if (filter) {
      std::erase_if(unsynced, [&](const std::shared_ptr<ZRLogIndex>& index) { return !filter(*index); });
    }
    // Counts only the records that passed the filter, as these are the ones that enter the list
    // and are subtracted one by one in uploadList.
    file->setUnSyncCount(unsynced.size());
    if (unsynced.empty()) return;

    diagnostic("found unsyncLogInFile,file: %@,bizType: %@", file->description(), bizType);
    auto found = bizTypeDictionary_.find(bizType);
    if (found == bizTypeDictionary_.end() || !found->second) {
      found = bizTypeDictionary_.insert_or_assign(bizType, std::make_shared<ZRLogIndexArray>()).first;
    }
    // A copy of the pointer, so the list stays alive whatever the upload does to the table.
    const std::shared_ptr<ZRLogIndexArray> list = found->second;
    list->insert(list->end(), unsynced.begin(), unsynced.end());
    // The same rule as in addWrittenRecord. Records already waiting in the list count too, so a
    // file with few unsent ones can still start an upload; otherwise they wait for later triggers.
    const std::uint64_t trigger = file->triggerCount() == 0 ? kZRLogDefaultTriggerCount : file->triggerCount();
    if (list->size() >= trigger && !backingOff(list)) {
      diagnostic("do start uploadUnsyncLogInFile,file: %@,bizType: %@", file->description(), bizType);
      uploadLogInArray(list, bizType, std::string(kLogUploadEventHistoryCheck), std::string());
    }
  });
}

// Goes past the pending lists: all readable unsent records of the file leave as one batch, with no
// limit on its size. After a failure nothing is put back anywhere; the records simply stay unsent
// in the file, and a later call finds them again.
void ZRLogUploadEngine::uploadCrashLogInFile(const std::shared_ptr<ZRLogFile>& file) {
  if (!file) return;
  // The lambda captures by reference, so it depends on this call waiting until the task has run.
  // The upload itself is not waited for.
  ZRLogSerialExecutor::executeTaskSync([&] {
    std::vector<std::shared_ptr<ZRLogIndex>> unsynced = file->makeUnSyncLogIndex();
    if (unsynced.empty()) return;
    Batch batch;
    for (const std::shared_ptr<ZRLogIndex>& index : unsynced) {
      std::string id = index->uniqueId();
      // Already on its way through another batch.
      if (uploadingIndex_.contains(id)) continue;
      std::optional<platform::Bytes> text = file->dataForIndex(*index);
      if (!text) continue;
      batch.data.insert(batch.data.end(), text->begin(), text->end());
      batch.indexes.push_back(index);
      batch.ids.push_back(std::move(id));
      // This path never lowers unSyncCount, so there is nothing to give back.
      batch.counted.push_back(false);
    }
    if (batch.indexes.empty()) return;
    for (const std::string& id : batch.ids) uploadingIndex_.insert(id);
    batch.bizType = std::string(kCrashBizType);
    batch.event = std::string(kLogUploadEventHistoryCheck);
    platform::Bytes data = std::move(batch.data);
    auto inFlight = std::make_shared<Batch>(std::move(batch));
    uploadData(std::move(data), inFlight->bizType, inFlight->event, std::string(), [this, inFlight](bool accepted) {
      ZRLogSerialExecutor::executeTaskAsync([this, inFlight, accepted] {
        // Released whatever the answer was, so that a later scan can try the records again.
        for (const std::string& id : inFlight->ids) uploadingIndex_.erase(id);
        if (accepted) {
          for (const auto& index : inFlight->indexes) {
            // The same record may also be waiting in a pending list under another index object;
            // the flag set here lets uploadList drop it there.
            index->file->markIndex(*index);
            noteRecordAccepted(*index);
          }
        }
        notifyUploadObserver({inFlight->bizType, inFlight->event, accepted, inFlight->indexes.size()});
      });
    });
  });
}

// --- Flushes and triggers -----------------------------------------------------------

void ZRLogUploadEngine::flushAllLogForEvent(const std::string& event, const std::string& url) {
  ZRLogSerialExecutor::executeTaskAsync([this, event, url] {
    // The list without business type takes neither the event nor the address of the caller: it
    // goes out with the default event and the configured or built-in address.
    uploadLogInArray(indexArray_);
    // A copy of the table: the uploads below must not see it change under them.
    const ZRLogManager::BizTypeDictionary lists = bizTypeDictionary_;
    for (const auto& [bizType, list] : lists) {
      if (list && !list->empty()) uploadLogInArray(list, bizType, event, url);
    }
  });
}

void ZRLogUploadEngine::flushLogsWhenEnterBg() {
  ZRLogSerialExecutor::executeTaskAsync([this] {
    uploadLogInArray(indexArray_);
    const ZRLogManager::BizTypeDictionary lists = bizTypeDictionary_;
    for (const auto& [bizType, list] : lists) {
      if (!list || list->empty()) continue;
      // Only lists with a business type are subject to a policy; the one without was handed on
      // above without asking.
      const bool allowed = ZRLogSwitchPolicyForName(bizType)->uploadOnEnterBackground;
      if (allowed) uploadLogInArray(list, bizType, std::string(kLogUploadEventEnterBg), std::string());
    }
  });
}

void ZRLogUploadEngine::triggerUploadForBizType(const std::string& bizType, const std::string& event,
                                                const std::string& url) {
  diagnostic("VeskLogInterface,apiCall,triggerUploadForBizType:%@", bizType);
  // On the executor's worker, whichever mode it is in: the lists live there.
  ZRLogSerialExecutor::executeTaskAsync([this, bizType, event, url] {
    // A plain lookup, so that asking for a type never written does not leave an empty list in the
    // table.
    auto found = bizTypeDictionary_.find(bizType);
    if (found != bizTypeDictionary_.end() && found->second && !found->second->empty()) {
      uploadLogInArray(found->second, bizType, event, url);
    } else {
      diagnostic("VeskLogInterface,triggerUploadForBizType:%@,count=0,ignored", bizType);
    }
  });
}

// --- Pauses -----------------------------------------------------------------------

void ZRLogUploadEngine::suspendLogUploadingForSeconds(std::int32_t seconds) {
  // 1 and 60 are taken as given; 0, -5 and 61 all become 10 seconds.
  const double pause = seconds >= 1 && seconds <= 60 ? static_cast<double>(seconds) : kDefaultSuspendSeconds;
  // Each call makes the timers of earlier calls void, so the latest one decides, even when it is
  // shorter. Suspending for 60 seconds and 5 seconds later for 10 resumes at second 15; the timer
  // at second 60 finds a newer generation and does nothing.
  const std::uint64_t generation = ++suspendGeneration_;
  manager_.setUploadableByUser(false);
  platform::DispatchQueue::main()->after(pause, [this, generation] {
    if (suspendGeneration_.load() == generation) manager_.setUploadableByUser(true);
  });
}

void ZRLogUploadEngine::resumeLogUploading() {
  // Voids any timer still running. Otherwise it would switch uploads on later, even if they had
  // been switched off through setUploadableByUser in the meantime. Resuming only opens the gate
  // and starts no upload by itself.
  ++suspendGeneration_;
  manager_.setUploadableByUser(true);
}

// --- Diagnostics ------------------------------------------------------------------

void ZRLogUploadEngine::monitorTriggerUploadWithEvent(const std::string& event, const std::string& bizType,
                                                      std::uint64_t count, const std::string& url) {
  diagnostic("Trigger upload, event = %@, bizType = %@, count = %lu, url = %@", event, bizType,
             static_cast<unsigned long>(count), url);
}

void ZRLogUploadEngine::monitorUploadWithRetValue(bool success, const std::string& bizType, const std::string& event,
                                                  std::uint64_t length, const std::string& url,
                                                  const std::optional<platform::URLResponse>& httpResponse,
                                                  const platform::Value& vrexResponse,
                                                  const std::optional<platform::Error>& error) {
  std::string httpCode = "unknown";
  // A status of -1 is treated like a missing one and stays "unknown".
  if (httpResponse && httpResponse->isHTTP && httpResponse->statusCode != -1) {
    httpCode = std::to_string(httpResponse->statusCode);
  }
  std::string vrexCode = "unknown";
  if (const auto body = vrexResponse.asDictionary()) {
    const platform::Value* code = body->find("code");
    // More lenient than examineAnswer: a code that came as a string is reported here although it
    // never makes an upload count as accepted.
    if (code && (code->isNumber() || code->isString())) {
      const std::int64_t value = code->integerValue();
      if (value != -1) vrexCode = std::to_string(value);
    }
  }
  const std::string zipLength = std::to_string(length);
  const std::string errorMsg = error ? error->userInfo().get(kLocalizedFailureReasonKey).stringValue() : std::string();
  const std::string errorText = error ? error->description() : std::string();
  constexpr std::string_view kFields =
      "event=%@,bizType=%@,httpCode=%@,vrexCode=%@,url=%@,zipLength=%@,errorMsg=%@,error=%@";
  if (success) {
    diagnostic(std::string("LogUpload,success,").append(kFields), event, bizType, httpCode, vrexCode, url, zipLength,
               errorMsg, errorText);
    return;
  }
  diagnostic(std::string("LogUpload,failed,").append(kFields), event, bizType, httpCode, vrexCode, url, zipLength,
             errorMsg, errorText);

  // Under "errorMsg" the record carries the localized description, while the diagnostic line above
  // has the failure reason under the same name. The two can differ for one and the same error.
  platform::Dictionary details{
      {"url", url},
      {"zipLength", zipLength},
      {"errorMsg", error ? error->localizedDescription() : std::string()},
      {"originError", errorText},
      {"event", event},
  };
  const platform::Value params =
      platform::Value::array({platform::Value(bizType), platform::Value(httpCode), platform::Value(vrexCode),
                              platform::Value(std::move(details))});
  // Breaks a circle: a failed upload of the monitor's own records must not write another such
  // record, which would have to be uploaded in turn and could fail the same way without end.
  if (bizType == kZRLogMonitorBizType) {
    diagnostic("LogUpload,fail,params=%@", params);
  } else {
    // The one call from the pipeline up to the facade, as the design has it: a
    // failed upload is itself a behavior record of business type "LogMonitor",
    // written like any other (level filter, page context, a file of its own).
    ZRRemoteLogger::writeLogWithActionId("event", params, "", "LogUpload", "", kZRLogMonitorBizType);
  }
}

// Each key has its own counter starting at 1, so "a", "a", "b" give "1", "2", "1". An empty key
// gives an empty string and uses no counter. The counters live in memory with the engine.
std::string ZRLogUploadEngine::logIndexForHeader(std::string_view key) {
  if (key.empty()) return std::string();
  std::lock_guard lock(headerCountersMutex_);
  auto found = headerCounters_.find(key);
  if (found == headerCounters_.end()) found = headerCounters_.emplace(std::string(key), 0).first;
  return std::to_string(++found->second);
}

// --- Hooks ------------------------------------------------------------------------

void ZRLogUploadEngine::setUploadObserver(std::function<void(const ZRLogUploadOutcome&)> observer) {
  std::lock_guard lock(uploadHooksMutex_);
  uploadObserver_ = std::move(observer);
}

// Copied under the lock and called without it, so an observer may replace or remove itself from
// inside the call. An observer that was just replaced can therefore still receive an outcome
// already being delivered.
void ZRLogUploadEngine::notifyUploadObserver(const ZRLogUploadOutcome& outcome) {
  std::function<void(const ZRLogUploadOutcome&)> observer;
  {
    std::lock_guard lock(uploadHooksMutex_);
    observer = uploadObserver_;
  }
  if (observer) observer(outcome);
}

// Takes effect from the next batch that is posted. An empty function brings back the built-in
// gzip.
void ZRLogUploadEngine::setUploadCompressor(ZRLogManager::Compressor compressor) {
  std::lock_guard lock(uploadHooksMutex_);
  compressor_ = std::move(compressor);
}

}  // namespace trelwick::internal

namespace trelwick {

// --- The manager's upload selectors (ZRLogManager.h) -------------------------
//
// Defined beside the engine: the manager's own unit does not include the
// engine's header, so that the two units do not include each other.

void ZRLogManager::UploadEngineDeleter::operator()(internal::ZRLogUploadEngine* engine) const { delete engine; }

// The engine keeps a reference to the manager, which therefore has to outlive it. The deleter is
// defined above, where the engine's type is complete, so other units can destroy the pointer
// knowing only its declaration.
ZRLogManager::UploadEnginePointer ZRLogManager::makeUploadEngine(ZRLogManager& manager) {
  return UploadEnginePointer(new internal::ZRLogUploadEngine(manager));
}

void ZRLogManager::schedulePendingListCheck() { upload_->schedulePendingListCheck(); }

void ZRLogManager::noteRecordQueued() noexcept { upload_->noteRecordQueued(); }

void ZRLogManager::noteRecordDequeued() noexcept { upload_->noteRecordDequeued(); }

void ZRLogManager::addWrittenRecord(std::string_view bizType, std::shared_ptr<ZRLogIndex> index, ZRLogFile& file) {
  upload_->addWrittenRecord(bizType, std::move(index), file);
}

const std::shared_ptr<ZRLogIndexArray>& ZRLogManager::indexArray() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  return upload_->indexArray();
}

// This is the engine's own table, not a copy: a change made through the reference is seen by the
// next write or flush. Don't hold on to it outside the executor task that asked for it.
ZRLogManager::BizTypeDictionary& ZRLogManager::bizTypeDictionary() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  return upload_->bizTypeDictionary();
}

std::unordered_set<std::string>& ZRLogManager::uploadingIndex() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  return upload_->uploadingIndex();
}

void ZRLogManager::uploadData(platform::Bytes data, const std::string& bizType, const std::string& event,
                              const std::string& url, UploadCompletion completion) {
  upload_->uploadData(std::move(data), bizType, event, url, std::move(completion));
}

void ZRLogManager::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes) {
  upload_->uploadLogInArray(indexes);
}

void ZRLogManager::uploadLogInArray(const std::shared_ptr<ZRLogIndexArray>& indexes, const std::string& bizType,
                                    const std::string& event, const std::string& url) {
  upload_->uploadLogInArray(indexes, bizType, event, url);
}

void ZRLogManager::uploadUnsyncLogInFile(const std::shared_ptr<ZRLogFile>& file, const std::string& bizType,
                                         const IndexFilter& filter) {
  upload_->uploadUnsyncLogInFile(file, bizType, filter);
}

void ZRLogManager::uploadCrashLogInFile(const std::shared_ptr<ZRLogFile>& file) { upload_->uploadCrashLogInFile(file); }

// The empty address leaves the choice to postBatch.
void ZRLogManager::flushAllLog() { flushAllLogForEvent(std::string(kLogUploadEventDefault), std::string()); }

void ZRLogManager::flushAllLogForEvent(const std::string& event, const std::string& url) {
  upload_->flushAllLogForEvent(event, url);
}

void ZRLogManager::flushLogsWhenEnterBg() { upload_->flushLogsWhenEnterBg(); }

void ZRLogManager::suspendLogUploadingForSeconds(std::int32_t seconds) {
  upload_->suspendLogUploadingForSeconds(seconds);
}

void ZRLogManager::resumeLogUploading() { upload_->resumeLogUploading(); }

void ZRLogManager::monitorTriggerUploadWithEvent(const std::string& event, const std::string& bizType,
                                                 std::uint64_t count, const std::string& url) {
  upload_->monitorTriggerUploadWithEvent(event, bizType, count, url);
}

void ZRLogManager::monitorUploadWithRetValue(bool success, const std::string& bizType, const std::string& event,
                                             std::uint64_t length, const std::string& url,
                                             const std::optional<platform::URLResponse>& httpResponse,
                                             const platform::Value& vrexResponse,
                                             const std::optional<platform::Error>& error) {
  upload_->monitorUploadWithRetValue(success, bizType, event, length, url, httpResponse, vrexResponse, error);
}

std::string ZRLogManager::logIndexForHeader(std::string_view key) { return upload_->logIndexForHeader(key); }

const std::shared_ptr<platform::OperationQueue>& ZRLogManager::uploadQueue() {
  return internal::ZRLogUploadEngine::uploadQueue();
}

void ZRLogManager::setUploadObserver(std::function<void(const ZRLogUploadOutcome&)> observer) {
  upload_->setUploadObserver(std::move(observer));
}

std::uint64_t ZRLogManager::pendingRecordCount() const noexcept { return upload_->pendingRecordCount(); }

bool ZRLogManager::flushAndWait(double timeoutSeconds) noexcept { return upload_->flushAndWait(timeoutSeconds); }

// The shorter overloads only fill in the default event and an empty address; the lookup of the
// list happens in the engine.
void ZRLogManager::triggerUploadForBizType(const std::string& bizType) {
  triggerUploadForBizType(bizType, std::string(kLogUploadEventDefault), std::string());
}

void ZRLogManager::triggerUploadForBizType(const std::string& bizType, const std::string& url) {
  triggerUploadForBizType(bizType, std::string(kLogUploadEventDefault), url);
}

void ZRLogManager::triggerUploadForBizType(const std::string& bizType, const std::string& event,
                                           const std::string& url) {
  upload_->triggerUploadForBizType(bizType, event, url);
}

// The same as a flush, so the list without business type goes out too.
void ZRLogManager::triggerUploadAllForEvent(const std::string& event, const std::string& url) {
  flushAllLogForEvent(event, url);
}

// For tests.

void ZRLogManager::setUploadCompressorForTesting(Compressor compressor) {
  upload_->setUploadCompressor(std::move(compressor));
}

// The moment on the monotonic clock at which the pause ends, not the seconds left.
double ZRLogManager::uploadPauseTimeForTesting() const { return upload_->uploadPauseTime(); }

}  // namespace trelwick
