// The exposure merge manager.
//
// State: the value store (page id -> the page's codes and, in a map of their
// own, position id -> rid -> merged text) and the item store (page id ->
// position id -> rid -> the exposures merged, for the repeat test). Both are
// touched only by tasks of "spmExposureLogQueue", under the state's lock;
// records are written after the lock is let go, still on the queue, so they
// keep the order of the commits.

#include "trelwick/SPMTracker/Exposure/SPMExposureLogManage.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/PageObject.h"
#include "platform/Format.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/SPMTracker/Exposure/SPMExposureLogItem.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

constexpr std::string_view kExternalSwitchValueChange = "kExternalSwitchValueChange";
constexpr std::string_view kDefaultLevel = "loggerLevelMedium";
constexpr std::string_view kCityIdKey = "cityid";

// The merge switch: plain process-wide integers.
std::atomic<std::int64_t> gMergeMode{0};
std::atomic<std::int64_t> gSizeThreshold{0};
std::atomic<std::int64_t> gCountThreshold{0};

// Any early return keeps the numbers read before: a missing text, bad JSON or an empty object does
// not reset the switch. The three numbers are stored one by one, so a reader may for a moment see
// a new mode with an old threshold.
void readSwitch() {
  try {
    const std::optional<std::string> text =
        ZRLogManager::sharedInstance().externalSwitchValueForKey(kSPMMergeTrackerSwitchKey);
    if (!text) return;
    const auto parsed = platform::Value::fromJson(*text);
    if (!parsed) return;
    const auto object = parsed.value().asDictionary();
    if (!object || object->empty()) return;
    // Only entries that hold non-empty text are taken. For {"switch":"1","count":"5"} mode becomes
    // 1 and count 5, while the size threshold keeps its value.
    const auto take = [&](std::string_view key, std::atomic<std::int64_t>& into) {
      const platform::Value* entry = object->find(key);
      const std::string* entryText = entry ? entry->asString() : nullptr;
      if (!entryText || entryText->empty()) return;
      into.store(entry->integerValue(), std::memory_order_relaxed);
    };
    take("switch", gMergeMode);
    take("size", gSizeThreshold);
    take("count", gCountThreshold);
  } catch (...) {
    internal::reportFailure("SPMExposureLogManage switch");
  }
}

// A small map that keeps the order its keys were added in.
template <class V>
class OrderedMap {
 public:
  // A linear search, meant for the few keys one page or position id has.
  V* find(std::string_view key) {
    for (auto& [k, v] : entries_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Adds an empty value for an unknown key. The entries sit in a vector, so adding a key can move
  // them: a reference from here is good only until the next key is added to the same map.
  V& operator[](std::string_view key) {
    if (V* found = find(key)) return *found;
    entries_.emplace_back(std::string(key), V{});
    return entries_.back().second;
  }
  void erase(std::string_view key) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
};

using Item = SPMExposureLogItem;

// A copy of the caller's dictionary of its own (the queue reads it later).
platform::Dictionary ownCopy(const platform::Dictionary& entries) {
  platform::Dictionary copy;
  copy.reserve(entries.size());
  for (const auto& [key, value] : entries) copy.set(key, value.deepCopy(kZRLogMaxValueDepth));
  return copy;
}
using RidTexts = OrderedMap<std::string>;

// The codes belong to the whole page and not to a position id, so a commit writes the ones set by
// the latest exposure on that page.
struct PageRecord {
  std::string bizCode;
  std::string level;
  std::string entityId;
  std::optional<std::string> cityid;
  // Position id -> rid -> merged text; apart from the codes above, so that no
  // position id can reach them.
  OrderedMap<RidTexts> spms;
};

using RidItems = std::unordered_map<std::string, std::vector<std::shared_ptr<const Item>>>;
using SpmItems = std::unordered_map<std::string, RidItems>;

// The parameter text of an exposure: "key|value" of every entry but "cityid",
// joined by ";"; a piece shorter than two characters is left out.
std::string parameterText(const Item& item) {
  std::string text;
  for (const auto& [key, value] : item.params) {
    if (key == kCityIdKey) continue;
    std::string piece = platform::stringWithFormat("%@|%@", key, value);
    // An empty key with an empty value leaves just "|", one character, and is skipped.
    if (piece.size() < 2) continue;
    if (!text.empty()) text += ';';
    text += piece;
  }
  return text;
}

// Puts "__" between the texts of different rids, in the order the rids first appeared.
std::string joinedText(const RidTexts& texts) {
  std::string joined;
  bool first = true;
  for (const auto& [rid, text] : texts) {
    if (!first) joined += "__";
    joined += text;
    first = false;
  }
  return joined;
}

// Characters counted as UTF-16 units.
std::size_t utf16Length(std::string_view text) {
  // "é" has two bytes and counts 1; an emoji of four bytes counts 2.
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

// Everything one record needs, held by value, so send can work after the lock is released and the
// page record is erased.
struct Upload {
  std::string spmId;
  std::string entityId;
  std::string bizCode;
  platform::Dictionary extParams;
  std::shared_ptr<host::UIObject> view;
  std::string level;
  std::optional<std::string> pageId;
};

}  // namespace

// Kept apart from the manager and shared with the queued tasks, which may still run when the
// manager is gone.
struct SPMExposureLogManage::State {
  explicit State(std::shared_ptr<SPMExposureLogProtocel> writer) : logProtocol(std::move(writer)) {}

  const std::shared_ptr<SPMExposureLogProtocel> logProtocol;
  mutable platform::Mutex mutex;
  std::unordered_map<std::string, PageRecord> values GUARDED_BY(mutex);
  std::unordered_map<std::string, SpmItems> items GUARDED_BY(mutex);

  // `isDuplicate:`
  bool isDuplicate(const Item& item) const REQUIRES(mutex) {
    const auto page = items.find(item.exposureKey);
    if (page == items.end()) return false;
    const auto spm = page->second.find(item.spmID);
    if (spm == page->second.end()) return false;
    const auto rid = spm->second.find(item.rid);
    if (rid == spm->second.end()) return false;
    // Compares the full parameters, "pos" included: the same rid shown again at another position
    // is a new exposure.
    return std::any_of(rid->second.begin(), rid->second.end(),
                       [&](const auto& stored) { return stored->params == item.params; });
  }

  // `updateLog:entityId:bizCode:logLevel:` with its steps `mergerLog:`,
  // `setLogWithItem:...` and `setItemWithItem:`.
  void updateLog(const std::shared_ptr<const Item>& item, const std::string& entityId, const std::string& bizCode,
                 const std::string& level) REQUIRES(mutex) {
    // Worked example: rid "r1" with a = 1 makes "rid|r1:a|1", and a second exposure with a = 3
    // makes it "rid|r1:a|1&a|3". The reference to the text stays valid because no key is added to
    // these two ordered maps while it is in use.
    PageRecord& page = values[item->exposureKey];
    std::string& text = page.spms[item->spmID][item->rid];
    if (!text.empty()) {
      text += '&';
    } else {
      // The head with the rid is written once per text. After a commit has erased the position id,
      // the next exposure starts over with a new head.
      text = platform::stringWithFormat("%@|%@:", "rid", item->rid);
    }
    text += parameterText(*item);
    page.bizCode = bizCode;
    page.level = level;
    page.entityId = entityId;
    // An exposure without a city id, or with an empty one, keeps the city id set by an earlier
    // one.
    if (const platform::Value* city = item->params.find(kCityIdKey)) {
      if (const std::string* cityText = city->asString(); cityText && !cityText->empty()) page.cityid = *cityText;
    }
    // Remembered even though its text is already merged, since isDuplicate compares parameters and
    // not text.
    items[item->exposureKey][item->spmID][item->rid].push_back(item);
  }

  // `isNeedUpload:` — whether the item's position id passed a threshold.
  bool isNeedUpload(const Item& item) REQUIRES(mutex) {
    const std::string text = joinedTextOf(item.exposureKey, item.spmID).value_or(std::string());
    if (text.empty()) return false;
    // The mean of UTF-16 length and byte count, plus 20. 300 ASCII characters give (300 + 300) / 2
    // + 20 = 320; 100 characters of three bytes give (100 + 300) / 2 + 20 = 220.
    const std::uint64_t estimate = (utf16Length(text) + text.size()) / 2 + 20;
    // With the threshold at its initial 0 this is always true, so every new exposure is uploaded
    // at once. A negative threshold becomes a huge unsigned number and is not reached.
    if (estimate >= static_cast<std::uint64_t>(gSizeThreshold.load(std::memory_order_relaxed))) return true;
    // One more than the number of '&': three exposures of one rid, with no '&' in their
    // parameters, give 3.
    const std::uint64_t parts = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '&')) + 1;
    return parts >= static_cast<std::uint64_t>(gCountThreshold.load(std::memory_order_relaxed));
  }

  // `commiteLog:view:cleanItem:` on the page id `key`: the records of every
  // position id containing `spmId`, which the page then forgets.
  std::vector<Upload> commit(const std::string& key, std::string_view spmId,
                             const std::shared_ptr<host::UIObject>& view, bool cleanItem) REQUIRES(mutex) {
    std::vector<Upload> uploads;
    // Without a writer no upload is ever returned and the stores stay as they are; send relies on
    // this and does not test the pointer.
    if (!logProtocol) return uploads;
    const auto found = values.find(key);
    if (found == values.end()) return uploads;
    PageRecord& page = found->second;
    std::vector<std::string> names;
    for (const auto& [name, texts] : page.spms) {
      // A substring test, so committing "a.b" takes "a.b.c" along with "a.b".
      if (name.find(spmId) == std::string::npos) continue;
      names.push_back(name);
      const std::string exposed = joinedText(texts);
      platform::Dictionary extension;
      if (!exposed.empty()) {
        extension.set("exposed", platform::Value(exposed));
        extension.set(std::string(kCityIdKey), platform::Value(page.cityid.value_or(std::string())));
      }
      uploads.push_back(Upload{name, page.entityId, page.bizCode, std::move(extension), view,
                               page.level.empty() ? std::string(kDefaultLevel) : page.level, key});
    }
    // Names are erased after the loop, because removing entries while walking the vector would
    // shift the ones still to be visited.
    for (const std::string& name : names) page.spms.erase(name);
    // A page whose position ids are all committed keeps nothing worth its place.
    if (page.spms.empty()) values.erase(found);
    // A threshold commit passes false: the text is gone, but the exposures stay known, so
    // repeating one is still recognised. With true, the position ids committed here can be exposed
    // afresh.
    if (cleanItem) {
      if (const auto pageItems = items.find(key); pageItems != items.end()) {
        for (const std::string& name : names) pageItems->second.erase(name);
        if (pageItems->second.empty()) items.erase(pageItems);
      }
    }
    return uploads;
  }

  // nullopt means that the page or the position id has nothing waiting.
  std::optional<std::string> joinedTextOf(const std::string& key, std::string_view spmId) REQUIRES(mutex) {
    const auto page = values.find(key);
    if (page == values.end()) return std::nullopt;
    const RidTexts* texts = page->second.spms.find(spmId);
    if (!texts) return std::nullopt;
    return joinedText(*texts);
  }

  void send(std::vector<Upload>& uploads) {
    for (Upload& upload : uploads) {
      logProtocol->uploadMergerExposureLogWithSpmId(upload.spmId, upload.entityId, upload.bizCode, upload.extParams,
                                                    upload.view, upload.level, upload.pageId);
    }
  }
};

SPMExposureLogManage::SPMExposureLogManage(std::shared_ptr<SPMExposureLogProtocel> logProtocol)
    : state_(std::make_shared<State>(std::move(logProtocol))) {
  readSwitch();
  // The callback captures nothing, so it does not depend on this object's lifetime; the numbers it
  // updates are shared by all managers.
  observer_ = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(kExternalSwitchValueChange), [](const platform::Notification&) { readSwitch(); });
}

// Tasks already queued hold the state themselves and still finish after this.
SPMExposureLogManage::~SPMExposureLogManage() = default;

// One serial queue for all managers, created on first use and never destroyed, so tasks can still
// run while the process is ending.
const std::shared_ptr<platform::DispatchQueue>& SPMExposureLogManage::logQueue() {
  static const platform::NoDestructor<std::shared_ptr<platform::DispatchQueue>> queue(
      platform::DispatchQueue::createSerial("spmExposureLogQueue"));
  return *queue;
}

SPMExposureLogManage::Switch SPMExposureLogManage::currentSwitch() {
  return Switch{gMergeMode.load(std::memory_order_relaxed), gSizeThreshold.load(std::memory_order_relaxed),
                gCountThreshold.load(std::memory_order_relaxed)};
}

void SPMExposureLogManage::handleExternalSwitchChangeNotification() { readSwitch(); }

// Finds the page object that owns the view and asks for its current page id. The answer can change
// when the page starts again, so callers fetch it before they queue work.
std::optional<std::string> SPMExposureLogManage::getExposureKey(const std::shared_ptr<host::UIObject>& view) {
  if (!view) return std::nullopt;
  const std::shared_ptr<host::PageObject> page = host::owningPageObject(view);
  if (!page) return std::nullopt;
  return ZRRemoteLogger::pageIdForIndex(page);
}

// The mode decides the path: drop writes nothing, single writes at once on the caller's thread
// with no repeat test, and other modes merge on the queue. An empty spmId is refused only on the
// merge path.
void SPMExposureLogManage::writeMergerExposureLogWithSpmId(std::string_view spmId, std::string_view entityId,
                                                           std::string_view rid, std::string_view position,
                                                           std::string_view bizCode, const platform::Value& extParams,
                                                           const std::shared_ptr<host::UIObject>& view,
                                                           std::string_view logLevel) {
  try {
    const std::int64_t mode = gMergeMode.load(std::memory_order_relaxed);
    if (mode == kSPMExposureModeDrop) return;
    const std::string level(logLevel.empty() ? kDefaultLevel : logLevel);
    // Written at once: the caller's dictionary (or an empty one) with "pos" and "rid".
    const auto single = [&] {
      if (!state_->logProtocol) return;
      platform::Dictionary extension;
      if (const auto given = extParams.asDictionary()) extension = ownCopy(*given);
      // Set after the copy, so the arguments take precedence over entries of the same name from
      // the caller. Here "pos" is added even when empty, whereas a merged item gets it only when
      // there is a position.
      extension.set("pos", platform::Value(position));
      extension.set("rid", platform::Value(rid));
      state_->logProtocol->uploadMergerExposureLogWithSpmId(spmId, entityId, bizCode, extension, view, level,
                                                            std::nullopt);
    };
    if (mode == kSPMExposureModeSingle) return single();
    if (spmId.empty()) return;
    std::optional<std::string> key = getExposureKey(view);
    // Without a page id there is no page to merge on.
    if (!key || key->empty()) return single();

    auto item = std::make_shared<Item>();
    item->spmID = std::string(spmId);
    item->rid = std::string(rid);
    // Held weakly, so a waiting exposure does not keep its view alive; by the time of an upload
    // the view may be null.
    item->vc = view;
    item->exposureKey = std::move(*key);
    if (const auto given = extParams.asDictionary()) item->params = ownCopy(*given);
    if (!position.empty()) item->params.set("pos", platform::Value(position));

    // `addLog:entityId:bizCode:logLevel:` — the codes are fixed now, the merge runs on the queue.
    logQueue()->async([state = state_, item = std::shared_ptr<const Item>(std::move(item)),
                       entity = std::string(entityId), biz = std::string(bizCode), level]() {
      std::vector<Upload> uploads;
      {
        platform::MutexLock lock(state->mutex);
        // Leaves before updateLog, so a repeat neither lengthens the text nor brings a threshold
        // nearer.
        if (state->isDuplicate(*item)) return;
        state->updateLog(item, entity, biz, level);
        // Checked after the merge, so the exposure that passes the threshold is part of the upload
        // it causes.
        if (state->isNeedUpload(*item)) uploads = state->commit(item->exposureKey, item->spmID, item->vc.lock(), false);
      }
      state->send(uploads);
    });
  } catch (...) {
    internal::reportFailure("writeMergerExposureLogWithSpmId");
  }
}

// Writes what is waiting without regard to the thresholds. Running on the same serial queue, it
// also covers exposures queued before it that have not been merged yet.
void SPMExposureLogManage::commiteMergerExposureLogWithSpmId(std::string_view spmId,
                                                             const std::shared_ptr<host::UIObject>& view) {
  try {
    if (spmId.empty() || !view) return;
    // The page id now: the page may start again (with a new page id) before the queue gets here.
    std::optional<std::string> key = getExposureKey(view);
    if (!key || key->empty()) return;
    // The view is captured strongly, unlike in a merged item, so it still exists when the record
    // is written.
    logQueue()->async([state = state_, key = std::move(*key), spm = std::string(spmId), view]() {
      std::vector<Upload> uploads;
      {
        platform::MutexLock lock(state->mutex);
        uploads = state->commit(key, spm, view, true);
      }
      state->send(uploads);
    });
  } catch (...) {
    internal::reportFailure("commiteMergerExposureLogWithSpmId");
  }
}

std::optional<std::string> SPMExposureLogManage::joinedTextForTesting(std::string_view pageId,
                                                                      std::string_view spmId) const {
  std::optional<std::string> text;
  // Waiting on the serial queue lets all earlier tasks finish first, so the result includes them.
  // Calling this from a task of that queue would wait for itself.
  logQueue()->sync([&] {
    platform::MutexLock lock(state_->mutex);
    text = state_->joinedTextOf(std::string(pageId), spmId);
  });
  return text;
}

std::size_t SPMExposureLogManage::valuePageCountForTesting() const {
  std::size_t count = 0;
  logQueue()->sync([&] {
    platform::MutexLock lock(state_->mutex);
    count = state_->values.size();
  });
  return count;
}

std::size_t SPMExposureLogManage::itemPageCountForTesting() const {
  std::size_t count = 0;
  logQueue()->sync([&] {
    platform::MutexLock lock(state_->mutex);
    count = state_->items.size();
  });
  return count;
}

}  // namespace trelwick
