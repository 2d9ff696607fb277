#pragma once
// What the device tells about itself: telephony (radio technology, carrier),
// Wi-Fi (interfaces, current network), the main screen, the screen reader,
// time zone and preferred languages, and the system (name, version, machine,
// model).
//
// Every value has a Linux default and can be set by the host application (or
// a test) through the matching setter; setting std::nullopt (or calling the
// reset function) goes back to the default. All functions are thread-safe
// and never throw.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace platform {

// --- Telephony ------------------------------------------------------------------

// Radio access technologies of the cellular data connection.
inline constexpr std::string_view kRadioAccessTechnologyGPRS = "RadioAccessTechnologyGPRS";
inline constexpr std::string_view kRadioAccessTechnologyEdge = "RadioAccessTechnologyEdge";
inline constexpr std::string_view kRadioAccessTechnologyWCDMA = "RadioAccessTechnologyWCDMA";
inline constexpr std::string_view kRadioAccessTechnologyHSDPA = "RadioAccessTechnologyHSDPA";
inline constexpr std::string_view kRadioAccessTechnologyHSUPA = "RadioAccessTechnologyHSUPA";
inline constexpr std::string_view kRadioAccessTechnologyCDMA1x = "RadioAccessTechnologyCDMA1x";
inline constexpr std::string_view kRadioAccessTechnologyCDMAEVDORev0 = "RadioAccessTechnologyCDMAEVDORev0";
inline constexpr std::string_view kRadioAccessTechnologyCDMAEVDORevA = "RadioAccessTechnologyCDMAEVDORevA";
inline constexpr std::string_view kRadioAccessTechnologyCDMAEVDORevB = "RadioAccessTechnologyCDMAEVDORevB";
inline constexpr std::string_view kRadioAccessTechnologyeHRPD = "RadioAccessTechnologyeHRPD";
inline constexpr std::string_view kRadioAccessTechnologyLTE = "RadioAccessTechnologyLTE";

/// The generation of a radio access technology: 2 for GPRS, Edge and CDMA 1x;
/// 3 for WCDMA, HSDPA, HSUPA, CDMA EV-DO revisions 0, A, B and eHRPD; 4 for
/// LTE; 0 for anything else.
int radioAccessTechnologyGeneration(std::string_view technology);

class Telephony {
 public:
  /// One of the kRadioAccessTechnology constants, or nothing when there is no
  /// cellular data connection or its technology cannot be told (the Linux
  /// default).
  static std::optional<std::string> currentRadioAccessTechnology();
  static void setCurrentRadioAccessTechnology(std::optional<std::string> technology);

  /// The subscriber's cellular provider, or nothing (the Linux default).
  static std::optional<std::string> carrierName();
  static void setCarrierName(std::optional<std::string> name);
};

// --- Wi-Fi ----------------------------------------------------------------------

// Keys of the current-network dictionary.
inline constexpr std::string_view kWiFiNetworkInfoBSSIDKey = "BSSID";
inline constexpr std::string_view kWiFiNetworkInfoSSIDKey = "SSID";
/// The SSID's bytes, as data.
inline constexpr std::string_view kWiFiNetworkInfoSSIDDataKey = "SSIDDATA";

/// The interface WiFi::setCurrentNetwork(network) sets.
inline constexpr std::string_view kDefaultWiFiInterface = "wlan0";

struct WiFiNetwork {
  std::string bssid;  // "aa:bb:cc:dd:ee:ff"
  std::string ssid;
  bool operator==(const WiFiNetwork&) const = default;
};

class WiFi {
 public:
  /// The names of the Wi-Fi interfaces. Linux default: the interfaces under
  /// /sys/class/net that have a "wireless" entry, in name order, followed by
  /// any interface the host gave a current network to.
  static std::vector<std::string> supportedInterfaces();

  /// The network `interfaceName` is associated with, or nothing. Linux
  /// default: nothing (the system's association is not read).
  static std::optional<WiFiNetwork> currentNetwork(std::string_view interfaceName);

  /// The same as a dictionary {"BSSID": ..., "SSID": ..., "SSIDDATA": <bytes>},
  /// or nothing when not associated. A new dictionary at every call.
  static Value currentNetworkInfo(std::string_view interfaceName);

  /// Replaces the interface list (std::nullopt: back to the default list).
  static void setSupportedInterfaces(std::optional<std::vector<std::string>> names);
  /// Sets (or, with std::nullopt, clears) the current network of an interface.
  static void setCurrentNetwork(std::string interfaceName, std::optional<WiFiNetwork> network);
  /// The same for kDefaultWiFiInterface.
  static void setCurrentNetwork(std::optional<WiFiNetwork> network);
  /// Drops every host-set interface list and network.
  static void reset();
};

// --- Screen and screen reader -----------------------------------------------------

struct ScreenMetrics {
  /// Bounds in points.
  double width = 0;
  double height = 0;
  /// Pixels per point.
  double scale = 1;
  bool operator==(const ScreenMetrics&) const = default;
};

inline constexpr ScreenMetrics kDefaultScreenMetrics{375, 812, 3};

class Screen {
 public:
  /// The main screen, or nothing on a device without one. Linux default: the
  /// environment variable ORSALO_SCREEN as "WIDTHxHEIGHT" or
  /// "WIDTHxHEIGHT@SCALE" (points; e.g. "390x844@3"), "none" for no screen;
  /// unset or unreadable: kDefaultScreenMetrics (375 x 812 points at scale 3).
  static std::optional<ScreenMetrics> mainScreen();
  /// Bounds of the main screen in points; 0 without a screen.
  static double width();
  static double height();
  /// 1 without a screen.
  static double scale();

  /// Sets the main screen (std::nullopt: a device without a screen).
  static void setMainScreen(std::optional<ScreenMetrics> metrics);
  /// Back to the default.
  static void resetMainScreen();
};

class Accessibility {
 public:
  /// Whether the screen reader (voice-over) is running. Linux default: false.
  static bool isVoiceOverRunning();
  static void setVoiceOverRunning(bool running);
};

// --- Time zone and languages ------------------------------------------------------

class Locale {
 public:
  /// The system time zone's region identifier, e.g. "Asia/Shanghai", read at
  /// every call. Linux default, first that gives a valid zone name:
  ///  1. TZ (a leading ":" is dropped; an empty value means "UTC"; a path
  ///     ".../zoneinfo/Area/City" gives "Area/City"; a rule string such as
  ///     "CET-1CEST,M3.5.0" is not a name and is passed over);
  ///  2. the first line of /etc/timezone;
  ///  3. the target of the /etc/localtime link after "zoneinfo/";
  ///  4. "UTC".
  /// The system files are read once per process.
  static std::string timeZoneName();
  static void setTimeZoneName(std::optional<std::string> name);

  /// Seconds east of UTC in the zone named `zoneName` (a time-zone database
  /// name such as "Asia/Shanghai", as timeZoneName gives) at `secondsSince1970`,
  /// from the system's compiled zone files (TZDIR, else /usr/share/zoneinfo).
  /// After a file's last transition its last offset holds. Nothing when the
  /// name is not a zone name or no readable zone file has it. Each zone file is
  /// read once per process.
  static std::optional<std::int64_t> secondsFromGMT(std::string_view zoneName, double secondsSince1970);

  /// The user's preferred languages, most preferred first, as language tags
  /// ("en-US", "zh-Hans-CN") — the list the system keeps under
  /// "AppleLanguages". Linux default, read at every call: the message locale
  /// is the first non-empty of LC_ALL, LC_MESSAGES and LANG. When it names a
  /// language, LANGUAGE (a ":"-separated list) comes first, then the message
  /// locale; a "C"/"POSIX" or missing message locale ignores LANGUAGE, as the
  /// system's message catalogues do. Each entry is mapped with
  /// languageTagForLocaleName; entries that give nothing and repeats are
  /// dropped; an empty result gives {"en"}.
  static std::vector<std::string> preferredLanguages();
  static void setPreferredLanguages(std::optional<std::vector<std::string>> languages);

  /// Maps a POSIX locale name "language[_territory][.codeset][@modifier]" to a
  /// language tag "language[-Script][-REGION]":
  ///   "en_US.UTF-8" -> "en-US", "de" -> "de", "es_419" -> "es-419",
  ///   "zh_CN" / "zh_SG" / "zh" -> "zh-Hans-CN" / "zh-Hans-SG" / "zh-Hans",
  ///   "zh_TW" / "zh_HK" / "zh_MO" -> "zh-Hant-TW" / ..., "sr_RS@latin" -> "sr-Latn-RS",
  ///   "uz_UZ@cyrillic" -> "uz-Cyrl-UZ"; other modifiers are dropped.
  /// Tags already written with "-" ("pt-BR") are accepted. "C", "POSIX",
  /// empty and malformed names (language not 2-3 letters, territory not 2
  /// letters or 3 digits) give nothing.
  static std::optional<std::string> languageTagForLocaleName(std::string_view localeName);
};

// --- System -------------------------------------------------------------------------

class Device {
 public:
  /// The operating system's name as the kernel reports it ("Linux").
  static std::string systemName();
  /// The operating system's version: the kernel release, e.g. "6.1.0-18-amd64".
  static std::string systemVersion();
  /// The hardware machine identifier, e.g. "x86_64", "aarch64" (uname -m);
  /// "" when it cannot be read.
  static std::string machine();
  /// The device's model: the firmware's product name
  /// (/sys/class/dmi/id/product_name, else /proc/device-tree/model), or
  /// "Linux" when there is none.
  static std::string model();

  static void setSystemName(std::optional<std::string> name);
  static void setSystemVersion(std::optional<std::string> version);
  static void setMachine(std::optional<std::string> machine);
  static void setModel(std::optional<std::string> model);
};

}  // namespace platform
