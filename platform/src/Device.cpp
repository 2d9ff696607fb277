/*
 * Answers what the process can learn about its device: radio, Wi-Fi, screen, time zone, languages
 * and system identity. Values set by the host live in one mutex-guarded record and win over the
 * defaults; passing nullopt to a setter of an optional value brings the default back. Defaults
 * come from environment variables, system files and uname. The environment is read afresh on each
 * query, while the uname data, interface list, system zone, model and parsed zone files are read
 * once and kept. System reads happen outside the record's lock.
 */
#include "platform/Device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/Locks.h"
#include "platform/NoDestructor.h"

namespace platform {
namespace {

// Host-set values; std::nullopt means "use the default".
struct HostState {
  Mutex mutex;
  // These three are under `mutex` too, through readHost/writeHost (the analysis
  // does not follow a field passed by reference).
  std::optional<std::string> radioAccessTechnology;
  std::optional<std::string> carrierName;
  std::optional<std::vector<std::string>> wifiInterfaces;
  std::map<std::string, WiFiNetwork, std::less<>> wifiNetworks GUARDED_BY(mutex);
  // Needed besides `screen`, because an empty `screen` is itself a valid setting: the host says
  // there is no screen.
  bool screenSet GUARDED_BY(mutex) = false;
  std::optional<ScreenMetrics> screen GUARDED_BY(mutex);
  bool voiceOver = false;
  std::optional<std::string> timeZone;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::string> systemName;
  std::optional<std::string> systemVersion;
  std::optional<std::string> machine;
  std::optional<std::string> model;
};

HostState& host() {
  static NoDestructor<HostState> state;  // never destroyed: read from other threads during exit
  return *state;
}

// Answers a copy made while the lock is held, so the caller can use it freely. `field` must be a
// member of the record answered by host(), since that record's mutex is the one taken.
template <class T>
T readHost(const T& field) {
  auto& state = host();
  MutexLock lock(state.mutex);
  return field;
}

template <class T>
void writeHost(T& field, T value) {
  auto& state = host();
  [[maybe_unused]] T old;  // released outside the lock
  {
    MutexLock lock(state.mutex);
    old = std::exchange(field, std::move(value));
  }
}

std::string trim(std::string_view text) {
  // The cast matters: isspace is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The first line of a small system file, trimmed, or "" (at most 4 KiB read).
std::string readFirstLine(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail state, but gcount still tells how much
  // was read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);  // device-tree strings
  if (auto newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
  return trim(text);
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? value : nullptr;
}

// Plain ranges instead of isalpha, whose answer depends on the current C locale.
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// --- Uname -------------------------------------------------------------------

struct Uname {
  std::string sysname;
  std::string release;
  std::string machine;
};

const Uname& systemUname() {
  // Never destroyed: read from other threads while the process exits.
  static const NoDestructor<Uname> value([] {
    Uname result;
    struct utsname info {};
    // If uname fails, the strings stay empty. Device::systemName then puts "Linux" in place of the
    // missing name; the other getters answer the empty string.
    if (::uname(&info) == 0) {
      result.sysname = info.sysname;
      result.release = info.release;
      result.machine = info.machine;
    }
    return result;
  }());
  return *value;
}

// --- Wi-Fi -----------------------------------------------------------------------

const std::vector<std::string>& systemWiFiInterfaces() {
  // Never destroyed: read from other threads while the process exits.
  static const NoDestructor<std::vector<std::string>> names([] {
    std::vector<std::string> result;
    std::error_code error;
    // The error_code forms do not throw: a missing directory or a failed step just ends the loop.
    for (std::filesystem::directory_iterator it("/sys/class/net", error), end; !error && it != end;
         it.increment(error)) {
      // Kept apart from `error`, so one interface that cannot be examined does not end the scan.
      std::error_code statError;
      if (std::filesystem::exists(it->path() / "wireless", statError)) result.push_back(it->path().filename());
    }
    // Directory order is unspecified; sorting gives a stable answer.
    std::sort(result.begin(), result.end());
    return result;
  }());
  return *names;
}

// --- Screen ------------------------------------------------------------------------

bool parsePositive(std::string_view text, double& out) {
  if (text.empty() || text.size() > 16) return false;
  // strtod needs a terminated string, which a slice of a larger text is not.
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be a number, so "10px" fails. Writing !(value > 0) also refuses NaN, and
  // the upper limit refuses infinity.
  if (end != copy.c_str() + copy.size() || !(value > 0) || value > 100000) return false;
  out = value;
  return true;
}

std::optional<ScreenMetrics> defaultScreen() {
  const char* text = environment("ORSALO_SCREEN");
  if (!text) return kDefaultScreenMetrics;
  std::string_view spec(text);
  if (spec == "none") return std::nullopt;
  // Scale starts at 1 and stays so when there is no "@". "1280x720@2" gives width 1280, height 720
  // and scale 2; "1280x720" gives the same size at scale 1.
  ScreenMetrics metrics{0, 0, 1};
  const auto at = spec.find('@');
  const std::string_view size = spec.substr(0, at);
  const auto x = size.find('x');
  if (x == std::string_view::npos || !parsePositive(size.substr(0, x), metrics.width) ||
      !parsePositive(size.substr(x + 1), metrics.height) ||
      (at != std::string_view::npos && !parsePositive(spec.substr(at + 1), metrics.scale))) {
    // One bad part discards the whole setting, so partly parsed metrics are not used.
    return kDefaultScreenMetrics;
  }
  return metrics;
}

// --- Time zone ------------------------------------------------------------------------

// A zone identifier as the time-zone database names them: letters, digits
// and "/_+-", no empty, "." or ".." component, no leading "/".
bool isZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    // Dots are not in the accepted set, so "." and ".." cannot occur. loadZone relies on this when
    // it appends the name to a directory.
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '/' && c != '_' && c != '+' && c != '-') return false;
  }
  return name.find("//") == std::string_view::npos;
}

// "…/zoneinfo/Europe/Berlin" -> "Europe/Berlin" (also below zoneinfo/posix or zoneinfo/right).
std::string zoneNameFromPath(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  // The last marker counts, in case a parent directory has the same name.
  const auto pos = path.rfind(kMarker);
  if (pos == std::string_view::npos) return {};
  std::string_view name = path.substr(pos + kMarker.size());
  for (std::string_view prefix : {std::string_view("posix/"), std::string_view("right/")}) {
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  }
  return isZoneName(name) ? std::string(name) : std::string();
}

const std::string& systemTimeZoneName() {
  // Never destroyed: read from other threads while the process exits.
  static const NoDestructor<std::string> name([] {
    std::string fromFile = readFirstLine("/etc/timezone");
    // The text file is tried first, then the link. If neither names a zone, UTC is used.
    if (isZoneName(fromFile)) return fromFile;
    std::error_code error;
    // Reads the link's own text without resolving it, so a relative target such as
    // "../usr/share/zoneinfo/Europe/Berlin" works too.
    const auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
      std::string fromLink = zoneNameFromPath(target.string());
      if (!fromLink.empty()) return fromLink;
    }
    return std::string("UTC");
  }());
  return *name;
}

std::string defaultTimeZoneName() {
  // Read directly and not through environment(), because a TZ that is set but empty means UTC,
  // unlike one that is not set.
  if (const char* tz = std::getenv("TZ")) {
    std::string_view value(tz);
    // POSIX allows a leading colon, so ":Europe/Berlin" is treated as "Europe/Berlin".
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    if (value.empty()) return "UTC";
    if (value.front() == '/') {
      std::string fromPath = zoneNameFromPath(value);
      if (!fromPath.empty()) return fromPath;
    } else if (isZoneName(value)) {
      return std::string(value);
    }
  }
  // Also reached when TZ is set but fits neither form, for instance a rule containing commas.
  return systemTimeZoneName();
}

// Compiled zone files (TZif, versions 1 to 4). Only what the offset needs is
// kept: the transition times and the offset each one starts.
struct ZoneOffsets {
  // Runs parallel to offsetAfter: entry i of one belongs to entry i of the other.
  std::vector<std::int64_t> transitions;  // ascending
  std::vector<std::int32_t> offsetAfter;  // per transition
  std::int32_t offsetBefore = 0;          // before the first transition
};

std::uint64_t readBigEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  // The first byte is the most significant: bytes 1 and 2 give 1 * 256 + 2 = 258. Up to 8 bytes
  // fit.
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The data block of `file` at `offset`, with `timeSize`-byte times (4 in the
// version 1 block, 8 in the later one); `offset` moves past the block.
std::optional<ZoneOffsets> parseZoneBlock(const std::string& file, std::size_t& offset, std::size_t timeSize) {
  constexpr std::size_t kHeaderSize = 44;
  // Also guarantees that the subtraction for the block size below cannot wrap around.
  if (file.size() < offset + kHeaderSize || file.compare(offset, 4, "TZif") != 0) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(file.data() + offset);
  std::uint64_t counts[6];
  // The six counts are 4-byte numbers starting at byte 20 of the header.
  for (std::size_t i = 0; i < 6; ++i) counts[i] = readBigEndian(header + 20 + 4 * i, 4);
  const auto [isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt] =
      std::tuple(counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
  // The limits keep the size calculation far from overflow and bound the memory reserved. At least
  // one type is required because type 0 is read unconditionally below.
  if (typecnt == 0 || typecnt > 256 || timecnt > 100000 || leapcnt > 100000 || charcnt > 100000 || isutcnt > 256 ||
      isstdcnt > 256) {
    return std::nullopt;
  }
  // The parts follow one another without padding. With 4-byte times, 2 transitions, 2 types, 8
  // name characters and nothing else, that is 8 + 2 + 12 + 8 = 30 bytes.
  const std::uint64_t blockSize =
      timecnt * timeSize + timecnt + typecnt * 6 + charcnt + leapcnt * (timeSize + 4) + isstdcnt + isutcnt;
  if (file.size() - offset - kHeaderSize < blockSize) return std::nullopt;
  const auto* times = header + kHeaderSize;
  const auto* indices = times + timecnt * timeSize;
  const auto* types = indices + timecnt;
  auto offsetOfType = [&](std::uint64_t type) {
    // Offsets are signed, so the 32 bits are reinterpreted: 0xFFFFF1F0 becomes -3600, one hour
    // west. Each type entry takes 6 bytes, of which the first 4 are the offset.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(readBigEndian(types + 6 * type, 4)));
  };
  ZoneOffsets zone;
  zone.offsetBefore = offsetOfType(0);
  zone.transitions.reserve(timecnt);
  zone.offsetAfter.reserve(timecnt);
  for (std::uint64_t i = 0; i < timecnt; ++i) {
    std::uint64_t raw = readBigEndian(times + i * timeSize, timeSize);
    // A 4-byte time must be sign-extended from 32 bits, or times before 1970 would turn into large
    // positive ones.
    const std::int64_t time =
        timeSize == 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)) : static_cast<std::int64_t>(raw);
    // An index beyond the types would read outside the table, so the whole block is refused.
    if (indices[i] >= typecnt) return std::nullopt;
    // secondsFromGMT searches this list by halving, which needs ascending order; equal times are
    // refused as well.
    if (!zone.transitions.empty() && time <= zone.transitions.back()) return std::nullopt;
    zone.transitions.push_back(time);
    zone.offsetAfter.push_back(offsetOfType(indices[i]));
  }
  // Moved only on success, so that the next block is looked for right behind this one.
  offset += kHeaderSize + blockSize;
  return zone;
}

std::optional<ZoneOffsets> parseZoneFile(const std::string& file) {
  std::size_t offset = 0;
  // Parsed even when the wider block will be used, since its length tells where that one begins.
  std::optional<ZoneOffsets> zone = parseZoneBlock(file, offset, 4);
  // Version 2 and later repeat the data with 64-bit times, which reach past 2038.
  if (zone && file.size() > 4 && file[4] >= '2') {
    // If the second block cannot be parsed, the first one's result is still answered.
    if (std::optional<ZoneOffsets> wide = parseZoneBlock(file, offset, 8)) return wide;
  }
  return zone;
}

std::shared_ptr<const ZoneOffsets> loadZone(const std::string& name) {
  const char* directory = std::getenv("TZDIR");
  const std::string path = std::string(directory && *directory ? directory : "/usr/share/zoneinfo") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string file;
  constexpr std::size_t kMaxZoneFile = 1 << 20;
  // One byte more than the limit, so that a full buffer shows the file is too large without
  // reading it all.
  file.resize(kMaxZoneFile + 1);
  in.read(file.data(), static_cast<std::streamsize>(file.size()));
  file.resize(static_cast<std::size_t>(in.gcount()));
  // An oversized file is treated like a missing one.
  if (file.size() > kMaxZoneFile) return nullptr;
  std::optional<ZoneOffsets> zone = parseZoneFile(file);
  if (!zone) return nullptr;
  return std::make_shared<const ZoneOffsets>(std::move(*zone));
}

// The zones read so far (unknown names included, as empty pointers).
std::shared_ptr<const ZoneOffsets> zoneNamed(std::string_view name) {
  struct Zones {
    Mutex mutex;
    std::map<std::string, std::shared_ptr<const ZoneOffsets>, std::less<>> byName GUARDED_BY(mutex);
  };
  static auto* zones = new Zones;  // never destroyed
  {
    MutexLock lock(zones->mutex);
    // A stored null pointer is an answer too: an unknown name is not looked for on disk again.
    if (auto found = zones->byName.find(name); found != zones->byName.end()) return found->second;
  }
  // Read without the lock, so a slow disk does not hold up other lookups. Two threads may load the
  // same zone; try_emplace keeps the first result and both get that one.
  std::shared_ptr<const ZoneOffsets> zone = loadZone(std::string(name));
  MutexLock lock(zones->mutex);
  return zones->byName.try_emplace(std::string(name), std::move(zone)).first->second;
}

// --- Languages ---------------------------------------------------------------------------

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isMessageLocale(const char* locale) {
  if (!locale) return false;
  std::string_view name(locale);
  // Drops encoding and modifier before comparing, so "C.UTF-8" counts as "C" and names no
  // language.
  name = name.substr(0, name.find_first_of(".@"));
  return !name.empty() && name != "C" && name != "POSIX";
}

std::vector<std::string> defaultPreferredLanguages() {
  // The first variable with a value wins, in the order POSIX gives for message locales.
  const char* messages = environment("LC_ALL");
  if (!messages) messages = environment("LC_MESSAGES");
  if (!messages) messages = environment("LANG");

  std::vector<std::string> names;
  // As in gettext, LANGUAGE counts only when the message locale is a real one. Its entries come
  // ahead of that locale: LANGUAGE "de:fr" with LANG "en_US.UTF-8" gives de, fr, en-US.
  if (isMessageLocale(messages)) {
    if (const char* list = environment("LANGUAGE")) {
      std::string_view rest(list);
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        // An empty entry, as in "de::fr", is added here and dropped below, because it has no
        // language tag.
        names.emplace_back(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    names.emplace_back(messages);
  }

  std::vector<std::string> tags;
  for (const auto& name : names) {
    auto tag = Locale::languageTagForLocaleName(name);
    // The first occurrence keeps its place, so the order of preference survives the removal of
    // duplicates.
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(std::move(*tag));
  }
  // Callers get at least one language when the environment decides.
  if (tags.empty()) tags.emplace_back("en");
  return tags;
}

// --- Model -----------------------------------------------------------------------------------

const std::string& systemModel() {
  // Never destroyed: read from other threads while the process exits.
  static const NoDestructor<std::string> model([] {
    // The first path is filled from firmware tables, as on PCs; the second comes from the device
    // tree, as on many ARM boards.
    for (const char* path : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model"}) {
      std::string text = readFirstLine(path);
      const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
      });
      // Empty or non-ASCII text is passed over in favour of the next source, and finally of
      // "Linux".
      if (!text.empty() && printable) return text;
    }
    return std::string("Linux");
  }());
  return *model;
}

}  // namespace

// --- Telephony ------------------------------------------------------------------

int radioAccessTechnologyGeneration(std::string_view technology) {
  if (technology == kRadioAccessTechnologyGPRS || technology == kRadioAccessTechnologyEdge ||
      technology == kRadioAccessTechnologyCDMA1x) {
    return 2;
  }
  if (technology == kRadioAccessTechnologyWCDMA || technology == kRadioAccessTechnologyHSDPA ||
      technology == kRadioAccessTechnologyHSUPA || technology == kRadioAccessTechnologyCDMAEVDORev0 ||
      technology == kRadioAccessTechnologyCDMAEVDORevA || technology == kRadioAccessTechnologyCDMAEVDORevB ||
      technology == kRadioAccessTechnologyeHRPD) {
    return 3;
  }
  if (technology == kRadioAccessTechnologyLTE) return 4;
  // An unknown or empty technology has generation 0.
  return 0;
}

std::optional<std::string> Telephony::currentRadioAccessTechnology() { return readHost(host().radioAccessTechnology); }

void Telephony::setCurrentRadioAccessTechnology(std::optional<std::string> technology) {
  writeHost(host().radioAccessTechnology, std::move(technology));
}

std::optional<std::string> Telephony::carrierName() { return readHost(host().carrierName); }

void Telephony::setCarrierName(std::optional<std::string> name) { writeHost(host().carrierName, std::move(name)); }

// --- Wi-Fi ------------------------------------------------------------------------

std::vector<std::string> WiFi::supportedInterfaces() {
  auto& state = host();
  std::vector<std::string> names;
  std::vector<std::string> withNetworks;
  {
    MutexLock lock(state.mutex);
    // A list set by the host replaces everything, including interfaces that have a network set.
    if (state.wifiInterfaces) return *state.wifiInterfaces;
    // Names are collected first because the first call of systemWiFiInterfaces reads directories,
    // which should not happen under the lock.
    for (const auto& entry : state.wifiNetworks) withNetworks.push_back(entry.first);
  }
  names = systemWiFiInterfaces();
  for (auto& name : withNetworks) {
    // An interface with a host-set network is listed even if the system does not have it, behind
    // the system's own and without duplicates.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<WiFiNetwork> WiFi::currentNetwork(std::string_view interfaceName) {
  auto& state = host();
  MutexLock lock(state.mutex);
  auto it = state.wifiNetworks.find(interfaceName);
  if (it == state.wifiNetworks.end()) return std::nullopt;
  return it->second;
}

Value WiFi::currentNetworkInfo(std::string_view interfaceName) {
  auto network = currentNetwork(interfaceName);
  // Without a network the answer is an empty Value, not a dictionary with empty entries.
  if (!network) return {};
  return Value(Dictionary{
      {std::string(kWiFiNetworkInfoBSSIDKey), Value(network->bssid)},
      {std::string(kWiFiNetworkInfoSSIDKey), Value(network->ssid)},
      {std::string(kWiFiNetworkInfoSSIDDataKey), Value::data(Bytes(network->ssid.begin(), network->ssid.end()))},
  });
}

void WiFi::setSupportedInterfaces(std::optional<std::vector<std::string>> names) {
  writeHost(host().wifiInterfaces, std::move(names));
}

void WiFi::setCurrentNetwork(std::string interfaceName, std::optional<WiFiNetwork> network) {
  auto& state = host();
  MutexLock lock(state.mutex);
  if (network) {
    // Setting a network again replaces the former one on that interface; nullopt removes it, and
    // does nothing if there was none.
    state.wifiNetworks.insert_or_assign(std::move(interfaceName), std::move(*network));
  } else if (auto it = state.wifiNetworks.find(interfaceName); it != state.wifiNetworks.end()) {
    state.wifiNetworks.erase(it);
  }
}

void WiFi::setCurrentNetwork(std::optional<WiFiNetwork> network) {
  setCurrentNetwork(std::string(kDefaultWiFiInterface), std::move(network));
}

void WiFi::reset() {
  auto& state = host();
  MutexLock lock(state.mutex);
  state.wifiInterfaces.reset();
  state.wifiNetworks.clear();
}

// --- Screen -------------------------------------------------------------------------

std::optional<ScreenMetrics> Screen::mainScreen() {
  {
    auto& state = host();
    MutexLock lock(state.mutex);
    // May answer nullopt: a screen set to "none" by the host does not fall back to the default.
    if (state.screenSet) return state.screen;
  }
  return defaultScreen();
}

double Screen::width() {
  auto screen = mainScreen();
  // Without a screen the size is 0 and the scale 1. Each of these getters takes its own snapshot,
  // so use mainScreen when the values must belong together.
  return screen ? screen->width : 0;
}

double Screen::height() {
  auto screen = mainScreen();
  return screen ? screen->height : 0;
}

double Screen::scale() {
  auto screen = mainScreen();
  return screen ? screen->scale : 1;
}

void Screen::setMainScreen(std::optional<ScreenMetrics> metrics) {
  auto& state = host();
  MutexLock lock(state.mutex);
  // Set for nullopt as well; resetMainScreen is the way back to the default.
  state.screenSet = true;
  state.screen = metrics;
}

void Screen::resetMainScreen() {
  auto& state = host();
  MutexLock lock(state.mutex);
  state.screenSet = false;
  state.screen.reset();
}

bool Accessibility::isVoiceOverRunning() { return readHost(host().voiceOver); }

void Accessibility::setVoiceOverRunning(bool running) { writeHost(host().voiceOver, running); }

// --- Locale ----------------------------------------------------------------------------

std::string Locale::timeZoneName() {
  if (auto name = readHost(host().timeZone)) return std::move(*name);
  return defaultTimeZoneName();
}

void Locale::setTimeZoneName(std::optional<std::string> name) { writeHost(host().timeZone, std::move(name)); }

std::optional<std::int64_t> Locale::secondsFromGMT(std::string_view zoneName, double secondsSince1970) {
  // The name must be validated before zoneNamed, which turns it into a file path. Infinite and NaN
  // times are refused because they have no place among the transitions.
  if (!isZoneName(zoneName) || !std::isfinite(secondsSince1970)) return std::nullopt;
  std::shared_ptr<const ZoneOffsets> zone;
  try {
    zone = zoneNamed(zoneName);
  } catch (...) {
    return std::nullopt;  // out of memory
  }
  if (!zone) return std::nullopt;
  // Rounds down and not towards zero: -0.5 becomes -1 and so stays before a transition at 0.
  const double time = std::floor(secondsSince1970);
  // Finds the first transition later than `time`; the one before it is in force. With transitions
  // 100 and 200, time 99 gets offsetBefore, 100 gets the first offset, and 250 the last.
  const auto after =
      std::upper_bound(zone->transitions.begin(), zone->transitions.end(), time,
                       [](double t, std::int64_t transition) { return t < static_cast<double>(transition); });
  if (after == zone->transitions.begin()) return zone->offsetBefore;
  return zone->offsetAfter[static_cast<std::size_t>(after - zone->transitions.begin() - 1)];
}

std::vector<std::string> Locale::preferredLanguages() {
  if (auto languages = readHost(host().languages)) return std::move(*languages);
  return defaultPreferredLanguages();
}

void Locale::setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
  writeHost(host().languages, std::move(languages));
}

std::optional<std::string> Locale::languageTagForLocaleName(std::string_view localeName) {
  std::string_view modifier;
  // The modifier is cut off first and the encoding next, so "sr_RS.UTF-8@latin" leaves "sr_RS"
  // with modifier "latin".
  if (auto at = localeName.find('@'); at != std::string_view::npos) {
    modifier = localeName.substr(at + 1);
    localeName = localeName.substr(0, at);
  }
  localeName = localeName.substr(0, localeName.find('.'));
  if (localeName.empty() || localeName == "C" || localeName == "POSIX") return std::nullopt;

  // Accepts both the POSIX "_" and the "-" of language tags, so "en-US" passes as well as "en_US".
  const auto separator = localeName.find_first_of("_-");
  const std::string_view language = localeName.substr(0, separator);
  const std::string_view territory =
      separator == std::string_view::npos ? std::string_view() : localeName.substr(separator + 1);

  // Two or three ASCII letters are required; a longer word such as "english" has no tag.
  if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), isAsciiAlpha)) {
    return std::nullopt;
  }
  const bool alphaRegion = territory.size() == 2 && std::all_of(territory.begin(), territory.end(), isAsciiAlpha);
  // Three digits stand for a wider area, as in "es_419", which becomes "es-419".
  const bool numericRegion = territory.size() == 3 && std::all_of(territory.begin(), territory.end(), isAsciiDigit);
  // After a separator a valid region is required, so "en_" is refused while "en" is accepted.
  if (separator != std::string_view::npos && !alphaRegion && !numericRegion) return std::nullopt;

  std::string tag = lower(language);
  const std::string region = upper(territory);
  std::string script;
  // Chinese always gets a script, chosen by region: "zh_TW" gives "zh-Hant-TW" and plain "zh"
  // gives "zh-Hans". Its modifier is not looked at.
  if (tag == "zh") {
    script = (region == "TW" || region == "HK" || region == "MO") ? "Hant" : "Hans";
  } else if (modifier == "latin") {
    script = "Latn";
  } else if (modifier == "cyrillic") {
    script = "Cyrl";
  }
  // The order is language, script, region: "sr_RS@latin" gives "sr-Latn-RS". Other modifiers are
  // dropped, so "de_DE@euro" gives "de-DE".
  if (!script.empty()) tag += "-" + script;
  if (!region.empty()) tag += "-" + region;
  return tag;
}

// --- System ------------------------------------------------------------------------------

std::string Device::systemName() {
  if (auto name = readHost(host().systemName)) return std::move(*name);
  const auto& sysname = systemUname().sysname;
  return sysname.empty() ? std::string("Linux") : sysname;
}

std::string Device::systemVersion() {
  if (auto version = readHost(host().systemVersion)) return std::move(*version);
  // The kernel release serves as the version when the host has set none.
  return systemUname().release;
}

std::string Device::machine() {
  if (auto machine = readHost(host().machine)) return std::move(*machine);
  return systemUname().machine;
}

std::string Device::model() {
  if (auto model = readHost(host().model)) return std::move(*model);
  return systemModel();
}

void Device::setSystemName(std::optional<std::string> name) { writeHost(host().systemName, std::move(name)); }

void Device::setSystemVersion(std::optional<std::string> version) {
  writeHost(host().systemVersion, std::move(version));
}

void Device::setMachine(std::optional<std::string> machine) { writeHost(host().machine, std::move(machine)); }

void Device::setModel(std::optional<std::string> model) { writeHost(host().model, std::move(model)); }

}  // namespace platform
