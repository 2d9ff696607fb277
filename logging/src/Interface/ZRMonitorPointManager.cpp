/*
 * Turns loosely shaped input from callers into keyed log records for ZRRemoteLogger, and gives
 * access to the signed-in user and the log server address. Two ways lead to a record:
 * addLogsAndKeys gets its keys from the caller, while addLogDataWithType takes them by position
 * from ZRLogFormatter's key paths. Both build keys and values of equal length and pass them to
 * writeRecord, which translates old key names before writing. The mutex guards the server address
 * and the profile requester; the user id and the authentication state are kept behind the ZRLog
 * functions.
 */
#include "trelwick/Interface/ZRMonitorPointManager.h"

#include <algorithm>
#include <utility>

#include "platform/NoDestructor.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

// The behavior field that the first value of addLogDataWithType fills ("actionID").
constexpr std::size_t kFirstLogDataField = 8;
// The positions where addLogDataWithType puts "" ("bizID", "bizVersion").
constexpr std::size_t kFirstEmptyPosition = 3;
constexpr std::size_t kEmptyPositions = 2;

// A key that is not text is still usable: its description becomes the field name.
std::string keyText(const platform::Value& key) {
  if (const std::string* text = key.asString()) return *text;
  return key.description();
}

// Pairs keys and values by index, stopping at the shorter list. The values are moved out, so the
// caller's array must not be read afterwards.
void writeRecord(const std::vector<std::string>& keys, platform::Array& values) {
  platform::Dictionary record;
  const std::vector<std::string> translated = ZRMonitorPointManager::translateKeysForBefore8_3VersionBug(keys);
  for (std::size_t i = 0; i < translated.size() && i < values.size(); ++i) {
    record.set(translated[i], std::move(values[i]));
  }
  ZRRemoteLogger::writeLogWithLogDictionary(platform::Value(std::move(record)));
}

}  // namespace

ZRMonitorPointManager& ZRMonitorPointManager::sharedInstance() {
  static platform::NoDestructor<ZRMonitorPointManager> instance;
  return *instance;
}

std::optional<std::string> ZRMonitorPointManager::userID() const { return ZRLogGetSignedInUserID(); }

// Only stores the id. setUserId, which differs just in the case of its last letter, also asks for
// a profile update when the id changes.
void ZRMonitorPointManager::setUserID(std::optional<std::string> value) { ZRLogSetSignedInUserID(std::move(value)); }

bool ZRMonitorPointManager::hasAuthenticated() const { return ZRLogGetSignedInUserAuthenticated(); }

void ZRMonitorPointManager::setHasAuthenticated(bool value) { ZRLogSetSignedInUserAuthenticated(value); }

void ZRMonitorPointManager::setUserId(std::optional<std::string> value) {
  // Compared and stored in one step: two callers with the same new id ask once.
  if (!ZRLogExchangeSignedInUserID(std::move(value))) return;
  std::function<void(std::string)> requester;
  {
    // The requester is copied under the lock and called after it is released, so a requester that
    // calls back into setProfileUpdateRequester or logServerURL does not meet a mutex its own
    // thread holds.
    std::lock_guard lock(mutex_);
    requester = profileUpdateRequester_;
  }
  try {
    if (requester) {
      requester("login");
    } else {
      updateSwitchProfile(std::string("login"));
    }
  } catch (...) {
    internal::reportFailure("setUserId");
    // The update is a request; a failure to ask changes nothing else.
  }
}

std::optional<std::string> ZRMonitorPointManager::logServerURL() const {
  std::lock_guard lock(mutex_);
  return logServerURL_;
}

void ZRMonitorPointManager::setLogServerURL(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  logServerURL_ = std::move(value);
}

void ZRMonitorPointManager::setProfileUpdateRequester(std::function<void(std::string reason)> requester) {
  std::lock_guard lock(mutex_);
  profileUpdateRequester_ = std::move(requester);
}

void ZRMonitorPointManager::uploadLogData() { ZRRemoteLogger::upload(); }

// The flat list alternates value first, then key: {v1, k1, v2, k2} gives k1 = v1 and k2 = v2.
void ZRMonitorPointManager::addLogsAndKeys(const platform::Array& valuesAndKeys) {
  try {
    std::vector<std::string> keys;
    platform::Array values;
    std::size_t count = 0;
    for (const platform::Value& entry : valuesAndKeys) {
      // A nothing entry ends the list wherever it stands, so a missing value in the middle also
      // cuts off all the pairs after it.
      if (entry.isNothing()) break;
      if (count % 2 == 0) {
        values.push_back(entry);
      } else {
        keys.push_back(keyText(entry));
      }
      ++count;
    }
    // An odd number of entries leaves a value without a key, as in {v1, k1, v2}; then the whole
    // record is dropped, not just the last value.
    if (keys.size() != values.size()) return;
    writeRecord(keys, values);
  } catch (...) {
    internal::reportFailure("addLogsAndKeys");
  }
}

// The overload called here catches its own exceptions; this handler is for building the Array from
// the list.
void ZRMonitorPointManager::addLogsAndKeys(std::initializer_list<platform::Value> valuesAndKeys) {
  try {
    addLogsAndKeys(platform::Array(valuesAndKeys));
  } catch (...) {
    internal::reportFailure("addLogsAndKeys");
  }
}

// Room left after the action id and the two empty values. With a list of 30 key paths: 30 - 8 - 1
// - 2 = 19 values, which together with the three others fill the 22 fields from index 8 on. The
// subtraction is unsigned, so the list must have at least 11 paths.
std::size_t ZRMonitorPointManager::maxLogDataCount() {
  return ZRLogFormatter::keyPaths().size() - kFirstLogDataField - 1 - kEmptyPositions;
}

void ZRMonitorPointManager::addLogDataWithType(std::string_view actionId, const platform::Array& logData) {
  try {
    // Longer data would make the key range below run past the end of the key paths, so it is
    // refused as a whole.
    if (logData.size() > maxLogDataCount()) return;
    platform::Array values;
    // The largest case is empty data: the action id, two values of padding and two empty values
    // make 5.
    values.reserve(logData.size() + 1 + kEmptyPositions + kEmptyPositions);
    values.emplace_back(actionId);
    values.insert(values.end(), logData.begin(), logData.end());
    // Pad to the positions the empty values go to, so they never land past the end.
    while (values.size() < kFirstEmptyPosition) values.emplace_back(std::string());
    // For action a with data x, y, z the values become a, x, y, "", "", z. What follows the second
    // data value moves up by two, which puts it back in step with the key paths.
    values.insert(values.begin() + kFirstEmptyPosition, kEmptyPositions, platform::Value(std::string()));

    const std::vector<std::string>& fields = ZRLogFormatter::keyPaths();
    std::vector<std::string> keys(fields.begin() + kFirstLogDataField,
                                  fields.begin() + static_cast<std::ptrdiff_t>(kFirstLogDataField + values.size()));
    writeRecord(keys, values);
  } catch (...) {
    internal::reportFailure("addLogDataWithType");
  }
}

// Exact, case-sensitive lookup: "arg1" becomes "stayDuration", and a key not in the table passes
// unchanged. Count and order of the keys are kept, which writeRecord needs to pair them with the
// values.
std::vector<std::string> ZRMonitorPointManager::translateKeysForBefore8_3VersionBug(
    const std::vector<std::string>& keys) {
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"recordTime", "timestamp"}, {"logModleVersion", "logModelVersion"},
      {"actionSeed", "logID"},     {"actionOwnerType", "actionType"},
      {"logOwnerType", "logType"}, {"arg1", "stayDuration"},
      {"arg3", "renderConsume"},   {"arg5", "sourceID"},
      {"requestid", "unitID"},     {"wqdid", "wqdID"},
  };
  std::vector<std::string> translated;
  translated.reserve(keys.size());
  for (const std::string& key : keys) {
    const auto* rename =
        std::find_if(std::begin(kRenames), std::end(kRenames), [&](const auto& entry) { return entry.first == key; });
    translated.emplace_back(rename == std::end(kRenames) ? std::string_view(key) : rename->second);
  }
  return translated;
}

}  // namespace trelwick
