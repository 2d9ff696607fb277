/*
 * Decides, from one profile of switches, whether and when logs of a business type are written and
 * sent, and fetches newer profiles from the configuration server. The profile is read lazily from
 * the preferences or replaced by a fetch, and each name's entry is parsed into a
 * ZRLogSwitchPolicy. A lookup goes from the calling thread's own copies to the profile's shared
 * cache and then to the parser. A version number raised with every replacement makes the threads'
 * copies stale. The fetch path runs from URL and query through the reply check to storing the
 * flattened config, and then posts the diagnose notifications.
 */
#include "trelwick/ZRLog/ZRLogSwitch.h"

#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/ZRLogToFile.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/URL.h"
#include "platform/URLSession.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRLogUploadSettings.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {

namespace {

using DictionaryPtr = std::shared_ptr<const platform::Dictionary>;

// Handed to percentEscape with every key and value of the query. The '&' and '=' that
// appendQueryPair writes as separators are in the set.
constexpr std::string_view kProfileQueryEscapes = "!*'();:@&=+$,/?%#[]";
// Seconds between 1970 and the absolute time scale's reference date (2001).
constexpr double kAbsoluteTimeOffset = 978307200.0;

// The policies parsed from one stored profile. A new profile gets a new cache.
struct PolicyCache {
  explicit PolicyCache(DictionaryPtr profile) : stored(std::move(profile)) {}
  // Const, so it can be read without the mutex. A thread still parsing under a replaced profile
  // keeps this object alive through its shared_ptr, and its results go into the old cache, never
  // into the new profile's.
  const DictionaryPtr stored;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ZRLogSwitchPolicy>, std::less<>> policies;  // guarded by mutex
};
// Past this many names a profile's policies are parsed on every call, not kept.
constexpr std::size_t kMaxCachedPolicies = 1024;

// Moves on, under the switch lock, whenever the stored profile is replaced: a
// thread's own copy of the policies it asked for stays good while it reads
// the same number (ZRLogSwitchPolicyForName).
std::atomic<std::uint64_t> gSwitchVersion{1};

// The policies this thread asked for under one stored profile. Its
// destructor notes that it is gone, so a record written on this thread while
// it exits (after its thread-local objects went) takes the locked way.
thread_local bool tThreadPoliciesGone = false;
// The limit for one thread's map. A 65th name under the same profile clears the whole map before
// it is entered, and the cleared names come back from the shared cache as they are asked for.
constexpr std::size_t kMaxThreadPolicies = 64;
// Together with std::equal_to<> this lets the map be searched with a string_view, so a hit builds
// no std::string. It relies on the standard's rule that a string and a string_view of the same
// text hash alike.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
struct ThreadPolicies {
  ~ThreadPolicies() { tThreadPoliciesGone = true; }
  // 0 matches no profile, as gSwitchVersion starts at 1 and only grows, so a new thread's first
  // lookup goes to the shared cache.
  std::uint64_t version = 0;
  std::unordered_map<std::string, std::shared_ptr<const ZRLogSwitchPolicy>, StringHash, std::equal_to<>> policies;
};
thread_local ThreadPolicies tThreadPolicies;

// `stored` and `policies` must change together: policies left over from an earlier profile would
// go on answering for the new one. `policies` stays null until the first lookup or the first
// replacement.
struct SwitchState {
  bool loaded = false;
  DictionaryPtr stored;                   // empty until a profile is stored or loaded
  std::shared_ptr<PolicyCache> policies;  // of `stored`, made with it
};

// The log manager's `useSafeURL` and `profileUpdateTime` (its accessors forward
// here). useSafeURL: kSafeURLUnread until first read or set.
constexpr int kSafeURLUnread = -1;
// Three states: kSafeURLUnread, 0 for off and 1 for on.
std::atomic<int> useSafeURL{kSafeURLUnread};
std::atomic<double> profileUpdateTime{0.0};

// Touched only inside synchronized(kZRLogSwitchMutex). Never destroyed.
SwitchState& switchState() {
  static platform::NoDestructor<SwitchState> state;
  return *state;
}

// The caller holds kZRLogSwitchMutex. `loaded` is set before the read, so a missing persisted
// profile is looked up once and the null result stands until ZRLogUpdateStoredSwitch puts a
// profile in.
DictionaryPtr loadedLocked() {
  SwitchState& state = switchState();
  if (!state.loaded) {
    state.loaded = true;
    if (auto persisted = platform::Preferences::standard().dictionaryForKey(kZRLogUploadSwitchConfigKey)) {
      state.stored = std::make_shared<const platform::Dictionary>(std::move(*persisted));
    }
  }
  return state.stored;
}

// The caller holds kZRLogSwitchMutex. With no profile the cache is made over a null dictionary,
// which entryFor accepts, so names still get their default policies and these are cached like
// others.
std::shared_ptr<PolicyCache> policyCacheLocked() {
  SwitchState& state = switchState();
  DictionaryPtr stored = loadedLocked();
  if (!state.policies) state.policies = std::make_shared<PolicyCache>(std::move(stored));
  return state.policies;
}

// The pointer looks into the dictionary, so it is good only while the caller keeps `stored` alive.
// A value that is "nothing" counts as no entry.
const platform::Value* entryFor(const DictionaryPtr& stored, std::string_view name) {
  if (!stored) return nullptr;
  const platform::Value* entry = stored->find(name);
  return entry && !entry->isNothing() ? entry : nullptr;
}

std::string lowerCase(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  // The cast to unsigned char is needed: std::tolower has undefined behaviour for a negative char,
  // as a byte of UTF-8 text can be.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The answer for a name whose entry gives no send list, and the fallback when a policy cannot be
// obtained. A name with no entry at all is sent whatever this says. The match is exact, case
// included.
bool isDefaultSendName(std::string_view name) {
  return name == "behavior" || name == "crash" || name == "automation" || name == "monitor" || name == "keybiztrace";
}

// Both conditions must hold: a Settings bundle among the resources and this exact bundle name.
// ZRLogConfigServerURL then takes the address from the preference kConfigServiceSelected.
bool isWalletSettingsBuild() {
  const platform::Bundle& bundle = platform::Bundle::main();
  if (!bundle.pathForResource("Settings", "bundle")) return false;
  const platform::Value name = bundle.objectForInfoDictionaryKey("CFBundleName");
  const std::string* text = name.asString();
  return text && *text == "OrsaloWallet";
}

// Every pair ends in '&', so the caller has to drop the last one. An empty value leaves out the
// key too.
void appendQueryPair(std::string& query, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  query += platform::percentEscape(key, kProfileQueryEscapes);
  query += '=';
  query += platform::percentEscape(value, kProfileQueryEscapes);
  query += '&';
}

}  // namespace

// --- Stored dictionary -----------------------------------------------------------

std::shared_ptr<const platform::Dictionary> ZRLogStoredSwitch() {
  return platform::synchronized(kZRLogSwitchMutex, [] { return loadedLocked(); });
}

// The copy and its cache are built before the lock, so a failed allocation leaves the old profile
// whole and the lock is held just for the swap. Setting `loaded` keeps a later loadedLocked from
// putting the persisted profile over this one. The version moves under the same lock, so a reader
// holding it sees a matching pair of cache and number.
void ZRLogUpdateStoredSwitch(const platform::Dictionary& switches) {
  auto copy = std::make_shared<const platform::Dictionary>(switches);
  auto cache = std::make_shared<PolicyCache>(copy);
  platform::synchronized(kZRLogSwitchMutex, [&] {
    SwitchState& state = switchState();
    state.loaded = true;
    state.stored = std::move(copy);
    state.policies = std::move(cache);
    gSwitchVersion.fetch_add(1, std::memory_order_release);
  });
}

void ZRLogSetStoredSwitchForTesting(platform::Dictionary switches) { ZRLogUpdateStoredSwitch(switches); }

// --- Policy -------------------------------------------------------------------------

namespace {

// Turns one entry into a policy, with three outcomes. No entry means written, except for
// "automation2". An entry that is not a dictionary means not written, with sending left to
// sendByDefault. A dictionary is read key by key, and a missing key keeps the policy's initial
// value unless the code sets one.
ZRLogSwitchPolicy parsePolicy(const DictionaryPtr& stored, std::string_view name) {
  ZRLogSwitchPolicy policy;
  policy.sendByDefault = isDefaultSendName(name);
  const platform::Value* entry = entryFor(stored, name);
  if (!entry) {
    policy.writeStatus = name != "automation2";
    return policy;
  }
  policy.hasEntry = true;
  const auto dict = entry->asDictionary();
  if (!dict) {
    policy.writeStatus = false;
    return policy;
  }
  policy.hasSettings = true;

  // Three readings of one text. writeStatus accepts just the four spellings below, while
  // writeSwitch and writeYes ignore case. So "Yes" gives writeStatus false, writeSwitch true and
  // writeYes true, and "no" gives false, false, false. With no "write" key, writeStatus and
  // writeSwitch are true and writeYes is false.
  const platform::Value* write = dict->find("write");
  const std::string* writeText = write ? write->asString() : nullptr;
  if (!write || write->isNothing()) {
    policy.writeStatus = true;
  } else {
    policy.writeStatus =
        writeText && (*writeText == "yes" || *writeText == "YES" || *writeText == "true" || *writeText == "True");
  }
  const std::string lowerWrite = writeText ? lowerCase(*writeText) : std::string();
  policy.writeSwitch = !(writeText && lowerWrite == "no");
  policy.writeYes = writeText && lowerWrite == "yes";

  const platform::Value* send = dict->find("send");
  // Elements that are not text are dropped. An empty array still sets sendList, which then refuses
  // every network, whereas a missing list leaves the answer to sendByDefault.
  if (const auto list = send ? send->asArray() : nullptr) {
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const platform::Value& element : *list) {
      if (const std::string* text = element.asString()) texts.push_back(lowerCase(*text));
    }
    policy.sendList = std::move(texts);
  }

  // A negative count, or a text that is not a number, is no count.
  const platform::Value* count = dict->find("maxLogCount");
  if (count && (count->isNumber() || count->isString())) {
    const std::int64_t value = count->integerValue();
    policy.triggerCount = value > 0 ? static_cast<std::uint64_t>(value) : 0;
  }

  const platform::Value* filter = dict->find("timeFilter");
  const auto window = filter ? filter->asArray() : nullptr;
  // Any other number of elements leaves the window as it was. The bounds are divided by 1000, so
  // [5000, 9000] becomes {5, 9}. The start-up checks apply a window only when both ends are
  // non-zero.
  if (window && window->size() == 2) {
    policy.timeFilter = {(*window)[0].doubleValue() / 1000, (*window)[1].doubleValue() / 1000};
  }

  // Only the first element counts: the enter-background event in second place leaves this false.
  const auto events = dict->get("event").asArray();
  const std::string* first = events && !events->empty() ? events->front().asString() : nullptr;
  policy.uploadOnEnterBackground = first && *first == kLogUploadEventEnterBg;

  if (const platform::Value* given = dict->find("level"); given && !given->isNothing()) {
    policy.levelThreshold = given->integerValue();
    // A level outside 1 to 3 becomes 2, so 0 and 7 both give 2. Without a "level" key the policy's
    // initial threshold stays.
    if (policy.levelThreshold < 1 || policy.levelThreshold > 3) policy.levelThreshold = 2;
  }

  const platform::Value* merge = dict->find("merge");
  const std::string* mergeText = merge ? merge->asString() : nullptr;
  policy.merge = mergeText && lowerCase(*mergeText) == "yes";
  return policy;
}

// An empty needle is refused because find would report it at position 0 of any text. Without this
// the empty class of an unreachable network would match every list element.
bool containsText(std::string_view haystack, std::string_view needle) {
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Elements match by substring in lower case. With the list {"wifi", "4g"}, "WIFI" is sent, "3G" is
// not, and "mobile" is, because a mobile network of unknown generation is accepted by an element
// naming 2g, 3g or 4g. The empty class passes only through "any".
bool ZRLogSwitchPolicy::sendStatusForNetworkClass(std::string_view networkClass) const {
  if (!hasEntry) return true;
  if (!sendList) return sendByDefault;
  const std::string lowerClass = lowerCase(networkClass);
  for (const std::string& text : *sendList) {
    if (containsText(text, "any") || containsText(text, lowerClass)) return true;
    if (networkClass == "mobile" &&
        (containsText(text, "2g") || containsText(text, "3g") || containsText(text, "4g"))) {
      return true;
    }
  }
  return false;
}

bool ZRLogSwitchPolicy::sendStatus() const {
  if (!hasEntry) return true;
  if (!sendList) return sendByDefault;
  // Asking for the network class and lowering its case both build strings and may throw. The
  // default for the name is answered then, so the caller sees no exception.
  try {
    return sendStatusForNetworkClass(ZRLogCurrentNetworkClass());
  } catch (...) {
    return sendByDefault;
  }
}

namespace {

// The profile's shared policy of `name`, parsed on its first request.
std::shared_ptr<const ZRLogSwitchPolicy> sharedPolicyForName(const std::shared_ptr<PolicyCache>& cache,
                                                             std::string_view name) {
  {
    std::lock_guard lock(cache->mutex);
    if (auto found = cache->policies.find(name); found != cache->policies.end()) return found->second;
  }
  // Parsed outside the lock; when two threads parse the same name, the first kept wins.
  auto parsed = std::make_shared<const ZRLogSwitchPolicy>(parsePolicy(cache->stored, name));
  std::lock_guard lock(cache->mutex);
  // Checked under the lock that also covers the insertion, so the map never grows past the limit.
  // Names without a profile entry take up room too. A policy not kept here still goes into the
  // calling thread's own copies.
  if (cache->policies.size() >= kMaxCachedPolicies) return parsed;
  // When another thread entered the name first, emplace inserts nothing and returns that thread's
  // entry, so both callers share one policy.
  return cache->policies.emplace(std::string(name), std::move(parsed)).first->second;
}

}  // namespace

namespace {

// This thread's entry for `name` under the stored profile now, or nothing
// when this thread has none (or its copies are gone).
const std::shared_ptr<const ZRLogSwitchPolicy>* threadPolicy(std::string_view name) {
  const std::uint64_t version = gSwitchVersion.load(std::memory_order_acquire);
  if (tThreadPoliciesGone) return nullptr;
  ThreadPolicies& mine = tThreadPolicies;
  if (mine.version != version) return nullptr;
  auto found = mine.policies.find(name);
  return found != mine.policies.end() ? &found->second : nullptr;
}

// Policies answered by reference on a thread whose copies are gone (it is
// exiting): kept for the process.
const ZRLogSwitchPolicy& keptForTheProcess(std::shared_ptr<const ZRLogSwitchPolicy> policy) {
  static platform::NoDestructor<std::pair<std::mutex, std::vector<std::shared_ptr<const ZRLogSwitchPolicy>>>> kept;
  std::lock_guard lock(kept->first);
  // A growing vector moves the pointers, not the policies, so references handed out earlier stay
  // good.
  kept->second.push_back(std::move(policy));
  return *kept->second.back();
}

}  // namespace

// The reference is held up by this thread's copies, which a later lookup on the same thread may
// clear after a new profile or at the size limit. Use it before asking for another policy, or take
// the shared_ptr from ZRLogSwitchPolicyForName to keep one longer.
const ZRLogSwitchPolicy& ZRLogSwitchPolicyOnThisThread(std::string_view name) {
  if (const auto* mine = threadPolicy(name)) return **mine;
  std::shared_ptr<const ZRLogSwitchPolicy> policy = ZRLogSwitchPolicyForName(name);
  // Entered in this thread's copies by the call (whatever profile came meanwhile).
  if (!tThreadPoliciesGone) {
    if (auto found = tThreadPolicies.policies.find(name); found != tThreadPolicies.policies.end()) {
      return *found->second;
    }
  }
  return keptForTheProcess(std::move(policy));
}

std::shared_ptr<const ZRLogSwitchPolicy> ZRLogSwitchPolicyForName(std::string_view name) {
  // The common case takes no lock: this thread's copy under the same profile.
  const std::uint64_t version = gSwitchVersion.load(std::memory_order_acquire);
  ThreadPolicies* mine = tThreadPoliciesGone ? nullptr : &tThreadPolicies;
  if (mine && mine->version == version) {
    if (auto found = mine->policies.find(name); found != mine->policies.end()) return found->second;
  }
  std::uint64_t cacheVersion = 0;
  const std::shared_ptr<PolicyCache> cache = platform::synchronized(kZRLogSwitchMutex, [&cacheVersion] {
    // Read under the lock that guards replacement, so the number belongs to the cache returned
    // with it. Using the number read before the lock could label one profile's policies with
    // another's version. Relaxed order is enough because the mutex already orders the two.
    cacheVersion = gSwitchVersion.load(std::memory_order_relaxed);
    return policyCacheLocked();
  });
  std::shared_ptr<const ZRLogSwitchPolicy> policy = sharedPolicyForName(cache, name);
  if (mine) {
    if (mine->version != cacheVersion || mine->policies.size() >= kMaxThreadPolicies) {
      mine->policies.clear();
      mine->version = cacheVersion;
    }
    mine->policies.emplace(std::string(name), policy);
  }
  return policy;
}

// An unknown or missing radio technology becomes "mobile", which sendStatusForNetworkClass matches
// against any generation in the list. A status other than 1 or 2 gives the empty class.
std::string ZRLogCurrentNetworkClass() {
  switch (ZRLogGetCurrentReachabilityStatus()) {
    case 1: return "WIFI";
    case 2: {
      const auto technology = platform::Telephony::currentRadioAccessTechnology();
      switch (technology ? platform::radioAccessTechnologyGeneration(*technology) : 0) {
        case 2: return "2G";
        case 3: return "3G";
        case 4: return "4G";
        default: return "mobile";
      }
    }
    default: return "";
  }
}

// Never throws: with no policy to be had, the fixed list of default names decides.
bool ZRLogSendStatusForType(std::string_view name) {
  try {
    return ZRLogSwitchPolicyForName(name)->sendStatus();
  } catch (...) {
    return isDefaultSendName(name);
  }
}

std::uint64_t ZRLogTriggerCountForType(std::string_view name) {
  try {
    return ZRLogSwitchPolicyForName(name)->triggerCount;
  } catch (...) {
    return 0;  // out of memory: no count
  }
}

std::pair<double, double> ZRLogTimeFilterForFile(std::string_view name) {
  try {
    return ZRLogSwitchPolicyForName(name)->timeFilter;
  } catch (...) {
    return {0, 0};  // out of memory: no window
  }
}

// --- Configuration server -----------------------------------------------------------

std::string ZRLogConfigServerURL() {
  // Worked out on the first call and kept for the process, so a later ZRLogSetConfigServerURL does
  // not change the answer. Concurrent first calls wait for one initialisation. The string is left
  // on the heap so that it outlives static destruction.
  static const std::string* url = [] {
    std::string address;
    if (isWalletSettingsBuild()) {
      address = platform::Preferences::standard().stringForKey("kConfigServiceSelected").value_or("");
    } else {
      address = ZRLogGetConfigServerURL();
    }
    if (address.empty()) address = ZRLogDefaultConfigServerURL();
    return new std::string(std::move(address));
  }();
  return *url;
}

// Only the text "yes", in any case, turns it on. A missing key or a value without text is off.
bool ZRLogSafeURLWithExternalSwitch(const platform::Dictionary& switches) {
  const platform::Value* value = switches.find(kZRLogSafeProtocolUploadKey);
  const std::string* text = value ? value->asString() : nullptr;
  return text && lowerCase(*text) == "yes";
}

bool ZRLogUseSafeURL() {
  int value = useSafeURL.load();
  if (value == kSafeURLUnread) {
    bool persisted = false;
    try {
      auto switches = platform::Preferences::standard().dictionaryForKey(kZRLogExternalSwitchDictKey);
      persisted = switches && ZRLogSafeURLWithExternalSwitch(*switches);
    } catch (...) {
      // An unreadable store counts as no switch.
    }
    // A set that came first wins.
    useSafeURL.compare_exchange_strong(value, persisted ? 1 : 0);
    // Read again, since a successful exchange leaves `value` at kSafeURLUnread, and a failed one
    // means ZRLogSetUseSafeURL got in between.
    value = useSafeURL.load();
  }
  return value == 1;
}

void ZRLogSetUseSafeURL(bool value) { useSafeURL.store(value ? 1 : 0); }

double ZRLogProfileUpdateTime() { return profileUpdateTime.load(); }

void ZRLogSetProfileUpdateTime(double value) { profileUpdateTime.store(value); }

// With the safe URL on, the default secure address replaces the configured one, unless the
// configured one contains the test host marker. An empty marker exempts nothing. An empty result
// tells ZRLogCheckSwitchProfile to fetch nothing.
std::string ZRLogProfileFetchURL() {
  std::string address = ZRLogConfigServerURL();
  if (address.empty()) return address;
  const std::string marker = ZRLogTestEnvironmentHostMarker();
  if (ZRLogUseSafeURL() && (marker.empty() || address.find(marker) == std::string::npos)) {
    address = ZRLogDefaultSecureConfigServerURL();
  }
  return address;
}

// With no signed-in user, platform "P1" and version "2", the result is
// "productId=P1&productVersion=2". The final '&' is popped only when there is a pair, as pop_back
// on an empty string is undefined.
std::string ZRLogSwitchProfileQuery() {
  std::string query;
  appendQueryPair(query, "userId", ZRLogGetSignedInUserID().value_or(""));
  appendQueryPair(query, "productId", ZRLogGetPlatformID());
  appendQueryPair(query, "productVersion", ZRLogGetClientVersion());
  if (!query.empty()) query.pop_back();
  return query;
}

void ZRLogCheckSwitchProfile(std::string_view /*reason*/,
                             std::function<void(const platform::Value& message)> callback) {
  try {
    std::string address = ZRLogProfileFetchURL();
    if (address.empty()) return;
    const std::string query = ZRLogSwitchProfileQuery();
    if (!query.empty()) address += "?" + query;
    auto url = platform::URL::parse(address);
    if (!url) return;
    platform::URLRequest request(std::move(*url));
    // A locally cached reply would bring back an old profile, so the local cache is passed over.
    request.cachePolicy = platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    request.timeoutInterval = 20;
    // One loader per fetch; the running task keeps what it needs.
    auto session = platform::URLSession::create(platform::URLSessionConfiguration::defaultSessionConfiguration());
    auto task = session->dataTaskWithRequest(
        std::move(request),
        [callback = std::move(callback)](const platform::Bytes& data, const std::optional<platform::URLResponse>&,
                                         const std::optional<platform::Error>& error) {
          // The callback runs only for a non-empty body that parses as JSON and whose "code" is
          // the text "200". Any other outcome ends silently and leaves the current profile in
          // force. The response object is not consulted.
          if (error || data.empty() || !callback) return;
          auto decoded = platform::Value::fromJson(data);
          if (!decoded) return;
          const auto message = decoded.value().asDictionary();
          const platform::Value* code = message ? message->find("code") : nullptr;
          const std::string* text = code ? code->asString() : nullptr;
          if (!text || *text != "200") return;
          callback(decoded.value());
        });
    task->resume();
  } catch (...) {
    internal::reportFailure("ZRLogCheckSwitchProfile");
    // A fetch that cannot be started changes nothing.
  }
}

// No reason means no fetch, while an empty text still starts one. The text is moved into the task
// because the task outlives this call.
void ZRLogUpdateSwitchProfile(std::optional<std::string> reason) {
  if (!reason) return;
  platform::DispatchQueue::global()->async([reason = std::move(*reason)] {
    ZRLogCheckSwitchProfile(reason, [](const platform::Value& message) { ZRLogApplySwitchProfileMessage(message); });
  });
}

void updateSwitchProfile(std::optional<std::string> reason) { ZRLogUpdateSwitchProfile(std::move(reason)); }

// Drops the group level: {"g1": {"a": x}, "g2": {"b": y}} is stored as {"a": x, "b": y}, the form
// entryFor searches by name. A config that is not a dictionary changes nothing, but an empty one
// replaces the profile, and every name then falls back to the no-entry rules.
void ZRLogStoreSwitchProfileConfig(const platform::Value& config) {
  const auto groups = config.asDictionary();
  if (!groups) return;
  platform::Dictionary flat;
  try {
    for (const auto& [groupName, group] : *groups) {
      const auto entries = group.asDictionary();
      if (!entries) continue;
      for (const auto& [key, entry] : *entries) {
        if (!entry.isNothing()) flat.set(key, entry.deepCopy());
      }
    }
  } catch (...) {
    internal::reportFailure("ZRLogStoreSwitchProfileConfig");
    // What was collected so far is stored.
  }
  // Memory and preferences change under one hold of the lock, so two concurrent stores cannot
  // leave one profile in memory and the other persisted. ZRLogUpdateStoredSwitch takes the same
  // mutex again, so the lock has to be re-entrant.
  platform::synchronized(kZRLogSwitchMutex, [&] {
    ZRLogUpdateStoredSwitch(flat);
    auto& preferences = platform::Preferences::standard();
    preferences.set(std::string(kZRLogUploadSwitchConfigKey), platform::Value(flat));
    preferences.synchronize();
  });
  ZRLogSetProfileUpdateTime(platform::wallTime() - kAbsoluteTimeOffset);
}

void ZRLogApplySwitchProfileMessage(const platform::Value& message) {
  try {
    const auto dict = message.asDictionary();
    const platform::Value* content = dict ? dict->find("content") : nullptr;
    // Without content the whole message is ignored, "diagnose" included. Content that is not a
    // dictionary still lets "diagnose" through below.
    if (!content || content->isNothing() || content->isNull()) return;
    const auto contentDict = content->asDictionary();
    if (contentDict) {
      // Stored before the notifications go out, so an observer that asks for a policy gets the new
      // profile.
      if (const platform::Value* config = contentDict->find("config")) ZRLogStoreSwitchProfileConfig(*config);
    }
    platform::Dictionary forward;
    if (const platform::Value* diagnose = dict->find("diagnose"); diagnose && !diagnose->isNothing()) {
      forward.set("diagnose", *diagnose);
    }
    if (contentDict) {
      if (const platform::Value* positive = contentDict->find("positiveDiagnoseLog")) {
        // Wrapped in "config" because ZRLogForwardDiagnoseProfile looks for it there.
        forward.set("config", platform::Dictionary{{"positiveDiagnoseLog", *positive}});
      }
    }
    ZRLogForwardDiagnoseProfile(forward);
  } catch (...) {
    internal::ZRLogDiagnosticLine("switch profile, apply failed");
  }
}

// The first notification is posted on every call, even when `forward` holds no "diagnose". The
// second goes out only when there is a "config".
void ZRLogForwardDiagnoseProfile(const platform::Dictionary& forward) {
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(std::string(kNotifiactionForwardDiagnoseProfile), nullptr, forward.get("diagnose"));
  if (const platform::Value* config = forward.find("config")) {
    const auto configDict = config->asDictionary();
    center.post(std::string(kNotifiactionForwardPositiveDiagnoseProfile), nullptr,
                configDict ? configDict->get("positiveDiagnoseLog") : platform::Value());
  }
}

bool performanceDebugSdkMonitorSwitch() { return platform::Preferences::standard().boolForKey("ZRMonitorSwitch"); }

}  // namespace trelwick
