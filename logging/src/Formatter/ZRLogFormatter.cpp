#include "trelwick/Formatter/ZRLogFormatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ABTestInfoProvider.h"
#include "host/Answer.h"
#include "host/ZRDynamicRelease.h"
#include "host/ZRLogToFile.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/Format.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "trelwick/Formatter/internal/ZRLogBehaviorCapture.h"
#include "trelwick/ZRLog/VeskLogInterface.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogDigits.h"

namespace trelwick {
namespace {

// --- Line buffer ---------------------------------------------------------------

constexpr std::size_t kLineBufferStep = 4096;
// Room kept free behind a value: its separator and a little slack.
constexpr std::size_t kValueSlack = 10;

// Grows `line` in steps of 4096 bytes until `length` more bytes (plus the
// slack) fit.
void ensureRoom(std::string& line, std::size_t length) {
  const std::size_t needed = line.size() + length + kValueSlack;
  std::size_t capacity = line.capacity();
  if (needed <= capacity) return;
  while (capacity < needed) capacity += kLineBufferStep;
  line.reserve(capacity);
}

constexpr std::string_view kMissingText = "-";

// The text of a value as the fill steps compare it: strings as they are,
// nothing and the null object "", numbers their decimal text, everything
// else its description.
std::string textOf(const platform::Value* value) {
  if (!value || value->isNothing() || value->isNull()) return {};
  if (const std::string* text = value->asString()) return *text;
  if (value->isNumber()) return value->stringValue();
  return value->description(kZRLogMaxValueDepth, kZRLogMaxLineLength);
}

// Nothing, the null object and "" count as empty.
bool isEmptyValue(const platform::Value* value) {
  if (!value || value->isNothing() || value->isNull()) return true;
  const std::string* text = value->asString();
  return text && text->empty();
}

// Numbers written straight from the value: integers in decimal, booleans 1/0,
// doubles in shortest round-trip form.
std::string_view numberText(const platform::Value& value, char (&buffer)[64]) {
  if (auto boolean = value.asBool()) return *boolean ? "1" : "0";
  std::to_chars_result result{};
  if (auto integer = value.asInteger()) {
    result = std::to_chars(std::begin(buffer), std::end(buffer), *integer);
  } else {
    result = std::to_chars(std::begin(buffer), std::end(buffer), value.asDouble().value_or(0.0));
  }
  return std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// --- Header and AB-test action sets -----------------------------------------------

constexpr std::string_view kUserActionHeaderIDs[] = {
    "clicked",      "auto_click",    "submited",      "bizLaunched", "setGesture",  "checkGesture", "slided",
    "none",         "auto_clicked",  "auto_openPage", "openPage",    "monitorPerf", "event",        "auto_event",
    "fingerIdenty", "MonitorReport", "longClicked",   "exposure",    "pageMonitor",
};
constexpr std::string_view kFailureHeaderIDs[] = {"exception", "flashBroken", "netBroken", "error"};
constexpr std::string_view kABTestActionIDs[] = {
    "clicked",      "longClicked",  "openPage", "auto_openPage", "auto_click",
    "auto_clicked", "page_monitor", "exposure", "pageMonitor",   "slided",
};

template <std::size_t N>
bool isOneOf(std::string_view text, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), text) != std::end(set);
}

// --- Timestamp ---------------------------------------------------------------

constexpr double kSecondsPerDay = 86400.0;
// The timestamp's zone: UTC+8, whatever the device's zone.
constexpr double kZoneOffset = 8 * 3600.0;
// Times outside the years 0001 to 9999 (UTC+8) print as the nearest end.
constexpr double kEarliestTime = -62135596800.0 - kZoneOffset;
constexpr double kLatestTime = 253402300800.0 - kZoneOffset - 0.0005;

// The day start (seconds since 1970) and its "yyyy-MM-dd" text in UTC+8.
// `valid` stays false until the first computation, so a time in the first
// day after 1970 (day start 0 would look cached) still gets its date.
struct DayCache {
  platform::Mutex mutex;
  bool valid GUARDED_BY(mutex) = false;
  double dayStart GUARDED_BY(mutex) = 0;
  char date[11] GUARDED_BY(mutex) = {};
};

DayCache& dayCache() {
  static platform::NoDestructor<DayCache> cache;  // lives for the process: the main thread may format while exiting
  return *cache;
}

// Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthPart = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthPart + 2) / 5 + 1;
  month = monthPart < 10 ? monthPart + 3 : monthPart - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Makes `t`'s day the cached one.
void recomputeDay(DayCache& cache, double t) REQUIRES(cache.mutex) {
  auto days = static_cast<std::int64_t>(std::floor((t + kZoneOffset) / kSecondsPerDay));
  // The division may round across midnight: settle on the day that holds t.
  double start = static_cast<double>(days) * kSecondsPerDay - kZoneOffset;
  if (t < start) {
    --days;
  } else if (t - start >= kSecondsPerDay) {
    ++days;
  }
  start = static_cast<double>(days) * kSecondsPerDay - kZoneOffset;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  // "%.4lld-%.2u-%.2u", written with digits.
  char text[internal::kZRLogDateTimeCapacity];
  char* end = internal::ZRLogAppendMinimumDigits(text, year, 4);
  *end++ = '-';
  end = internal::ZRLogAppendMinimumDigits(end, month, 2);
  *end++ = '-';
  end = internal::ZRLogAppendMinimumDigits(end, day, 2);
  const auto length = std::min<std::size_t>(static_cast<std::size_t>(end - text), 10);
  std::copy_n(text, length, cache.date);
  cache.date[length] = '\0';
  cache.dayStart = start;
  cache.valid = true;
}

// The application's source id operation: empty when the application does
// not answer it, or when the host's operation threw (the caller's value stays).
std::optional<std::optional<std::string>> applicationSourceId() {
  try {
    return platform::Application::shared().sourceId();
  } catch (...) {
    internal::ZRLogDiagnosticLine("%@", "sourceId of the application failed");
    return std::nullopt;
  }
}

// A line that passes its limit is not built further: the record is refused.
std::string refuseLongLine(std::size_t maxLength) {
  internal::ZRLogDiagnosticLine("line refused, it is longer than %lu bytes", static_cast<unsigned long>(maxLength));
  return {};
}

// The registered AB-test provider's answer for `spmId` ("" when it answers
// nothing or throws); nothing without a provider.
std::optional<std::string> abTestAnswer(const std::string& spmId) {
  std::shared_ptr<host::ABTestInfoProvider> provider = VeskLogInterfaceGet().getABTestInfoProvider();
  if (!provider) return std::nullopt;
  std::optional<std::string> answer;
  try {
    answer = provider->abTestInfoForSpmId(spmId);
  } catch (...) {
    internal::ZRLogDiagnosticLine("abTestInfoForSpmId failed for %@", spmId);
  }
  return answer.value_or(std::string());
}

// The automatic "FoundationExtended" of a record whose own is the text `extended`.
std::string extensionFieldFor(std::string_view extended) {
  std::string text;
  const std::string voiceOver = ZRLogGetVoiceOver();
  const std::string timeZone = ZRLogGetTimeZone();
  text.reserve(extended.size() + voiceOver.size() + timeZone.size() + 22);
  if (!extended.empty()) {
    text.append(extended);
    text.push_back('^');
  }
  text.append("VoiceOver=").append(voiceOver).append("^TimeZone=").append(timeZone);
  return text;
}

}  // namespace

// --- Conversion ---------------------------------------------------------------

std::string ZRLogFormatter::stringFromLog(platform::Dictionary& logDict) {
  fillABTestInfoIfNeeded(logDict);
  return lineFromLog(fillAddtionField(logDict), classKeyPaths());
}

void ZRLogFormatter::fillABTestInfoIfNeeded(platform::Dictionary& logDict) {
  const platform::Value* logID = logDict.find("logID");
  const std::string* spmId = logID ? logID->asString() : nullptr;
  if (!spmId || spmId->find('.') == std::string::npos) return;
  if (!isOneOf(textOf(logDict.find("actionID")), kABTestActionIDs)) return;
  if (!isEmptyValue(logDict.find("actionStatus"))) return;

  if (std::optional<std::string> answer = abTestAnswer(*spmId))
    logDict.set("actionStatus", platform::Value(std::move(*answer)));
}

void ZRLogFormatter::fillClientIdentity(platform::Dictionary& logDict, unsigned fields) {
  using platform::Value;
  logDict.set("platformID", Value(ZRLogGetPlatformID()));
  logDict.set("clientVersion", Value(ZRLogGetClientVersion()));
  if (fields & kClientIdentityModel) {
    logDict.set("logModelVersion", Value("2"));
    logDict.set("clientId", Value(ZRLogGetClientID().value_or(std::string())));
  }
  if (fields & kClientIdentityUUID) logDict.set("UUID", Value(ZRLogGetUUID()));
  logDict.set("userID", Value(ZRLogGetUserID().value_or(std::string())));
}

platform::Dictionary& ZRLogFormatter::fillAddtionField(platform::Dictionary& logDict) {
  using platform::Value;
  logDict.reserve(keyPaths().size() + logDict.size());
  if (isEmptyValue(logDict.find("header"))) {
    logDict.set("header",
                Value(logHeaderWithActionID(textOf(logDict.find("actionID")), textOf(logDict.find("actionStatus")))));
  }
  logDict.set("timestamp", Value(timestampString()));
  fillClientIdentity(logDict);
  logDict.set("logType", Value("c"));
  if (std::optional<std::optional<std::string>> sourceId = applicationSourceId()) {
    logDict.set("sourceID", Value(sourceId->value_or(std::string())));
  }
  logDict.set("wqdID", Value(ZRLogGetWQDID()));
  logDict.set("kDeviceModel", Value(ZRLogGetDeviceMode()));
  logDict.set("SystemVersion", Value(ZRLogGetSystemVersion()));
  logDict.set("NetworkType", Value(networkAndCarrier()));
  logDict.set("Language", Value(ZRLogGetLanguage()));
  // Nothing removes the field, so it prints "-".
  logDict.set(std::string(kZRLogPatchVersionKey), patchVersion());
  logDict.set("CPUCoreNum", Value(""));
  logDict.set("CPUMaxFreq", Value(""));
  logDict.set("TotalMem", Value(""));
  logDict.set("FoundationExtended", Value(extensionField(logDict)));
  logDict.set("resolution", Value(resolutionString()));
  return logDict;
}

namespace {

// The header rule of the behavior formatter (logHeaderWithActionID).
std::string behaviorHeader(std::string_view actionID, std::string_view actionStatus) {
  if (isOneOf(actionID, kUserActionHeaderIDs)) return "D-VM";
  if (isOneOf(actionID, kFailureHeaderIDs)) return "e";
  if (actionID == "monitor") return actionStatus.empty() ? std::string("D-VM") : std::string(actionStatus);
  if (actionID == "page_monitor") return "D-AM";
  return platform::stringWithFormat("header_%@", actionID);
}

}  // namespace

std::string ZRLogFormatter::logHeaderWithActionID(std::string_view actionID, std::string_view actionStatus) const {
  return behaviorHeader(actionID, actionStatus);
}

// --- Record invariants ----------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text matches \d+\.[\d\.]*\d.
bool isVersionText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == 0 || i >= text.size() || text[i] != '.') return false;
  ++i;
  if (i >= text.size() || !isDigit(text.back())) return false;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i]) && text[i] != '.') return false;
  }
  return true;
}

// The text begins with \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}.
bool beginsWithDateTime(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

// A number value above 0, or text that is wholly a decimal number above 0.
bool isPositiveNumber(const platform::Value* value) {
  if (!value) return false;
  if (value->isNumber()) return value->doubleValue() > 0;
  const std::string* text = value->asString();
  if (!text || text->empty()) return false;
  double number = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, number);
  return ec == std::errc() && ptr == end && std::isfinite(number) && number > 0;
}

// The length of a user id that begins with "2088".
constexpr std::size_t kZRLogUserIDLength = 16;

}  // namespace

std::vector<std::string> ZRLogFormatter::verifyLog(const platform::Dictionary& logDict) const {
  std::vector<std::string> violations;
  if (!isVersionText(textOf(logDict.find("clientVersion")))) {
    violations.emplace_back("clientVersion does not match \\d+\\.[\\d\\.]*\\d");
  }
  if (isEmptyValue(logDict.find("wqdID"))) violations.emplace_back("wqdID is empty");
  const std::string userID = textOf(logDict.find("userID"));
  if (userID.starts_with("2088") && userID.size() != kZRLogUserIDLength) {
    violations.emplace_back("userID beginning with 2088 is not 16 characters long");
  }
  if (textOf(logDict.find("header")) != "DF") {
    if (isEmptyValue(logDict.find("UUID"))) violations.emplace_back("UUID is empty");
    if (isEmptyValue(logDict.find("clientId"))) violations.emplace_back("clientId is empty");
  }
  if (textOf(logDict.find("actionID")) == "auto_openPage") {
    const platform::Value* stay = logDict.find("stayDuration");
    const std::string* stayText = stay ? stay->asString() : nullptr;
    if (!(stayText && beginsWithDateTime(*stayText)) && !isPositiveNumber(stay)) {
      violations.emplace_back("stayDuration of auto_openPage is neither a date nor a positive number");
    }
  }
  return violations;
}

// --- Class-level values ------------------------------------------------------------

const std::vector<std::string>& ZRLogFormatter::keyPaths() {
  // Never destroyed: the executor may format while the process exits.
  static const platform::NoDestructor<std::vector<std::string>> keys(std::vector<std::string>{
      "header",
      "timestamp",
      "platformID",
      "clientVersion",
      "logModelVersion",
      "clientId",
      "UUID",
      "userID",
      "actionID",
      "actionStatus",
      "statusMsg",
      "bizID",
      "bizVersion",
      "currentViewID",
      "lastViewID",
      "logID",
      "wapURL",
      "actionType",
      "logType",
      "stayDuration",
      "arg2",
      "renderConsume",
      "arg4",
      "sourceID",
      "unitID",
      "wqdID",
      "ucID",
      "index",
      "logLastViewID",
      "logCurrentViewID",
      "ActionControlID",
      "ActionToken",
      "ActionDescription",
      "kDeviceModel",
      "SystemVersion",
      "NetworkType",
      "InnerVersion",
      "DistributionChannel",
      "Language",
      std::string(kZRLogPatchVersionKey),
      "CPUCoreNum",
      "CPUMaxFreq",
      "TotalMem",
      "FoundationExtended",
      "session_id",
      "resolution",
  });
  return *keys;
}

std::string ZRLogFormatter::timestampString() { return getDatetimeString(platform::wallTime()); }

std::string ZRLogFormatter::getDatetimeString(double secondsSince1970) {
  double t = std::isnan(secondsSince1970) ? 0.0 : std::clamp(secondsSince1970, kEarliestTime, kLatestTime);
  double dayStart = 0;
  char date[11];
  {
    DayCache& cache = dayCache();
    platform::MutexLock lock(cache.mutex);
    if (!cache.valid || t - cache.dayStart >= kSecondsPerDay || t - cache.dayStart < 0) recomputeDay(cache, t);
    dayStart = cache.dayStart;
    std::copy(std::begin(cache.date), std::end(cache.date), std::begin(date));
  }
  const double d = t - dayStart;
  const auto whole = static_cast<std::int64_t>(d);
  const auto hours = static_cast<int>(d / 3600);
  const auto minutes = static_cast<int>((whole / 60) % 60);
  const auto seconds = static_cast<int>(whole % 60);
  const auto milliseconds = static_cast<int>(static_cast<std::int64_t>(d * 1000) % 1000);
  // "%s %.2d:%.2d:%.2d:%.3d", written with digits (every record has one).
  char text[sizeof date + internal::kZRLogDateTimeCapacity];
  return std::string(text, internal::ZRLogFormatTimeOfDay(text, static_cast<const char*>(date), hours, minutes, seconds,
                                                          milliseconds));
}

const std::string& ZRLogFormatter::resolutionString() {
  // Never destroyed: the executor may format while the process exits.
  static const platform::NoDestructor<std::string> resolution([] {
    const double scale = platform::Screen::scale();
    const auto width = static_cast<long>(platform::Screen::width() * scale);
    const auto height = static_cast<long>(platform::Screen::height() * scale);
    return platform::stringWithFormat("%ld*%ld", width, height);
  }());
  return *resolution;
}

// --- Line building -------------------------------------------------------------

std::string ZRLogFormatter::textForValue(const platform::Value& value, std::size_t maxBytes) {
  if (value.isNothing()) return std::string(kMissingText);
  if (const std::string* text = value.asString()) return text->empty() ? std::string(kMissingText) : *text;
  if (value.isNumber()) {
    char buffer[64];
    return std::string(numberText(value, buffer));
  }
  if (std::shared_ptr<platform::Dictionary> entries = value.asDictionary()) {
    std::string text;
    for (const auto& [key, entry] : *entries) {
      if (text.size() > maxBytes) break;
      if (!text.empty()) text.push_back('^');
      text += key;
      text.push_back('=');
      // The entries sit one level inside the field's dictionary.
      text += entry.description(kZRLogMaxValueDepth - 1, maxBytes - std::min(maxBytes, text.size()));
    }
    return text.empty() ? std::string(kMissingText) : text;
  }
  return value.description(kZRLogMaxValueDepth, maxBytes);
}

void ZRLogFormatter::appendEscaped(std::string& line, std::string_view text) {
  // One pass: the runs between special characters are copied whole.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    special[static_cast<unsigned char>('\n')] = true;
    special[static_cast<unsigned char>(',')] = true;
    special[static_cast<unsigned char>('$')] = true;
    return special;
  }();
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    if (!kSpecial[static_cast<unsigned char>(*p)]) continue;
    line.append(run, static_cast<std::size_t>(p - run));
    if (*p == '\n') {
      line.append("###", 3);
    } else {
      line.push_back(' ');
    }
    run = p + 1;
  }
  line.append(run, static_cast<std::size_t>(end - run));
}

namespace {

// The reused line buffer of this thread, emptied for a new line.
std::string& startLine() {
  // One buffer per thread, reused line after line; the line itself is then
  // copied out at its exact size.
  thread_local std::string lineBuffer;
  std::string& line = lineBuffer;
  line.clear();
  if (line.capacity() > 16 * kLineBufferStep) line.shrink_to_fit();
  if (line.capacity() < kLineBufferStep) line.reserve(kLineBufferStep);
  return line;
}

// Appends one field's text, escaped, and its ","; false when the line would
// pass `maxLength`.
bool appendField(std::string& line, std::string_view text, std::size_t maxLength) {
  if (line.size() + text.size() > maxLength) return false;
  ensureRoom(line, text.size());
  ZRLogFormatter::appendEscaped(line, text);
  // The final "," becomes "$$": one more byte.
  if (line.size() + 1 > maxLength) return false;
  line.push_back(',');
  return true;
}

// The finished line: the last "," becomes "$$".
std::string endLine(std::string& line) {
  if (line.empty()) return "$$";
  line.back() = '$';
  line.push_back('$');
  return std::string(line);
}

// The text of a field value as a line shows it, before escaping: "-" for a
// missing value or ""; `converted` holds what had to be made.
std::string_view fieldText(const platform::Value* value, char (&buffer)[64], std::string& converted,
                           std::size_t maxBytes) {
  if (!value || value->isNothing()) return kMissingText;
  if (const std::string* string = value->asString()) return string->empty() ? kMissingText : std::string_view(*string);
  if (value->isNumber()) return numberText(*value, buffer);
  converted = ZRLogFormatter::textForValue(*value, maxBytes);
  return converted;
}

}  // namespace

std::string ZRLogFormatter::lineFromLog(const platform::Dictionary& logDict, const std::vector<std::string>& keys,
                                        std::size_t maxLength) {
  std::string& line = startLine();
  for (const std::string& key : keys) {
    std::string converted;
    char buffer[64];
    const std::string_view text =
        fieldText(logDict.find(key), buffer, converted, maxLength - std::min(maxLength, line.size()));
    if (!appendField(line, text, maxLength)) return refuseLongLine(maxLength);
  }
  return endLine(line);
}

// --- Shared automatic values ----------------------------------------------------

std::string ZRLogFormatter::networkAndCarrier() {
  std::string network = ZRLogGetNetwork();
  const std::string carrier = ZRLogGetCarrier();
  if (carrier.empty()) return network;
  return platform::stringWithFormat("%@|%@", network, carrier);
}

std::string ZRLogFormatter::extensionField(const platform::Dictionary& logDict) {
  const std::string voiceOver = ZRLogGetVoiceOver();
  const std::string timeZone = ZRLogGetTimeZone();
  const platform::Value* extended = logDict.find("FoundationExtended");
  if (!isEmptyValue(extended)) {
    return platform::stringWithFormat("%@^%@=%@^%@=%@", *extended, "VoiceOver", voiceOver, "TimeZone", timeZone);
  }
  return platform::stringWithFormat("%@=%@^%@=%@", "VoiceOver", voiceOver, "TimeZone", timeZone);
}

platform::Value ZRLogFormatter::patchVersion() {
  return host::ask(host::getDynamicRelease(), &host::ZRDynamicReleaseService::sharedInstance)
      .then(&host::ZRDynamicRelease::getLocalBandages)
      .valueOr(platform::Value());
}

// --- The behavior line from a capture ---------------------------------------------

namespace {

// The shared automatic values, for the line written from a capture.
struct SharedValues : ZRLogFormatter {
  using ZRLogFormatter::networkAndCarrier;
  using ZRLogFormatter::patchVersion;
};

// The automatic values of the behavior line, read once per executor pass:
// the lines of one pass (at most a queued group of records) carry the values
// of the pass's first line. Outside a pass (a synchronous record) they are
// read for every line.
struct PassValues {
  bool valid = false;
  std::string platformID, clientVersion, clientId, uuid, userID, wqdID, deviceModel, systemVersion, network, language;
  std::optional<std::string> sourceID;
  platform::Value patch;
  // "VoiceOver=V^TimeZone=Z".
  std::string extensionTail;
};
thread_local bool tPassValuesGone = false;
struct PassValuesSlot {
  ~PassValuesSlot() { tPassValuesGone = true; }
  PassValues values;
};
thread_local PassValuesSlot tPassValues;

void readPassValues(PassValues& values) {
  values.platformID = ZRLogGetPlatformID();
  values.clientVersion = ZRLogGetClientVersion();
  values.clientId = ZRLogGetClientID().value_or(std::string());
  values.uuid = ZRLogGetUUID();
  values.userID = ZRLogGetUserID().value_or(std::string());
  values.sourceID.reset();
  if (std::optional<std::optional<std::string>> answer = applicationSourceId()) {
    values.sourceID = answer->value_or(std::string());
  }
  values.wqdID = ZRLogGetWQDID();
  values.deviceModel = ZRLogGetDeviceMode();
  values.systemVersion = ZRLogGetSystemVersion();
  values.network = SharedValues::networkAndCarrier();
  values.language = ZRLogGetLanguage();
  values.patch = SharedValues::patchVersion();
  values.extensionTail = extensionFieldFor("");
}

const PassValues& passValues() {
  if (tPassValuesGone) {
    static thread_local PassValues* fresh = nullptr;  // a thread that exits: read afresh every time
    if (!fresh) fresh = new PassValues();
    readPassValues(*fresh);
    return *fresh;
  }
  PassValues& values = tPassValues.values;
  if (!values.valid || !ZRLogSerialExecutor::isInAppendTask()) {
    values.valid = false;
    readPassValues(values);
    values.valid = ZRLogSerialExecutor::isInAppendTask();
  }
  return values;
}

}  // namespace

namespace internal {

void ZRLogBehaviorLinePassEnded() noexcept {
  if (!tPassValuesGone) tPassValues.values.valid = false;
}

std::string ZRLogBehaviorLine(const ZRLogBehaviorCapture& capture) {
  using F = ZRLogBehaviorField;
  auto field = [&capture](F which) { return capture.text(which); };

  // fillABTestInfoIfNeeded: an empty "actionStatus" of a page, click, exposure
  // or slide record with a dotted log id takes the provider's answer.
  std::string_view actionStatus = field(F::kActionStatus);
  std::optional<std::string> answered;
  const std::string_view logID = field(F::kLogID);
  if (actionStatus.empty() && logID.find('.') != std::string_view::npos &&
      isOneOf(field(F::kActionID), kABTestActionIDs)) {
    answered = abTestAnswer(std::string(logID));
    if (answered) actionStatus = *answered;
  }

  // fillAddtionField: the header when the hints gave none, then the automatic fields.
  std::string header;
  std::string_view headerText = field(F::kHeader);
  if (headerText.empty()) {
    header = behaviorHeader(field(F::kActionID), actionStatus);
    headerText = header;
  }
  const std::string timestamp = ZRLogFormatter::timestampString();
  const PassValues& values = passValues();
  const std::string& platformID = values.platformID;
  const std::string& clientVersion = values.clientVersion;
  const std::string& clientId = values.clientId;
  const std::string& uuid = values.uuid;
  const std::string& userID = values.userID;
  const std::optional<std::string>& sourceID = values.sourceID;
  const std::string& wqdID = values.wqdID;
  const std::string& deviceModel = values.deviceModel;
  const std::string& systemVersion = values.systemVersion;
  const std::string& network = values.network;
  const std::string& language = values.language;
  const platform::Value& patch = values.patch;
  std::string extended;
  const std::string_view ownExtended = field(F::kFoundationExtended);
  extended.reserve(ownExtended.size() + values.extensionTail.size() + 1);
  if (!ownExtended.empty()) {
    extended.append(ownExtended);
    extended.push_back('^');
  }
  extended.append(values.extensionTail);

  constexpr std::string_view kMissing = kMissingText;
  std::string& line = startLine();
  const std::size_t maxLength = kZRLogMaxLineLength;
  char buffer[64];
  std::string converted;
  // In the order of keyPaths().
  const std::string_view texts[] = {
      headerText,
      timestamp,
      platformID,
      clientVersion,
      "2",
      clientId,
      uuid,
      userID,
      field(F::kActionID),
      actionStatus,
      field(F::kStatusMsg),
      field(F::kBizID),
      kMissing,  // bizVersion
      kMissing,  // currentViewID
      field(F::kLastViewID),
      logID,
      field(F::kWapURL),
      field(F::kActionType),
      "c",  // logType
      field(F::kStayDuration),
      field(F::kArg2),
      field(F::kRenderConsume),
      field(F::kArg4),
      sourceID ? std::string_view(*sourceID) : kMissing,
      field(F::kUnitID),
      wqdID,
      field(F::kUcID),
      field(F::kIndex),
      field(F::kLogLastViewID),
      field(F::kLogCurrentViewID),
      field(F::kActionControlID),
      field(F::kActionToken),
      kMissing,  // ActionDescription
      deviceModel,
      systemVersion,
      network,
      kMissing,  // InnerVersion
      kMissing,  // DistributionChannel
      language,
      fieldText(&patch, buffer, converted, maxLength),
      kMissing,  // CPUCoreNum
      kMissing,  // CPUMaxFreq
      kMissing,  // TotalMem
      extended,
      kMissing,  // session_id
      ZRLogFormatter::resolutionString(),
  };
  static_assert(std::size(texts) == 46, "one text per field of the behavior line");
  for (std::string_view text : texts) {
    if (!appendField(line, text.empty() ? kMissing : text, maxLength)) return refuseLongLine(maxLength);
  }
  return endLine(line);
}

}  // namespace internal

}  // namespace trelwick
