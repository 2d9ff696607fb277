/*
 * Checks what the program is told about its device: system names, screen, network, accessibility,
 * languages and time zone. An answer set by the host wins; without one, it comes from the system
 * or the environment, and failing that from a fixed default. The tests therefore clear the
 * environment first, check the defaults, then set and reset values. Tables of cases cover the
 * parsing of environment values, where unreadable text falls back instead of failing. The settings
 * are static and shared by the whole process, so a value set in one step stays for the next until
 * it is reset.
 */
#include "platform/Device.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Clears the environment variables the defaults read; each test runs in its
// own process, so nothing needs restoring.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TZ", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "ORSALO_SCREEN"}) ::unsetenv(name);
  }
  static void setEnv(const char* name, const char* value) {
    // A null value removes the variable, so a table of cases can tell an unset variable from an
    // empty one.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST_F(DeviceTest, DefaultsOnLinux) {
  struct utsname info {};
  // Asks the system directly, so the expected names suit whatever machine runs the test instead of
  // being written down here.
  ASSERT_EQ(::uname(&info), 0);
  EXPECT_EQ(Device::systemName(), info.sysname);
  EXPECT_EQ(Device::systemVersion(), info.release);
  EXPECT_EQ(Device::machine(), info.machine);
  EXPECT_FALSE(Device::model().empty());

  EXPECT_EQ(Telephony::currentRadioAccessTechnology(), std::nullopt);
  EXPECT_EQ(Telephony::carrierName(), std::nullopt);
  EXPECT_FALSE(Accessibility::isVoiceOverRunning());
  EXPECT_EQ(Screen::mainScreen(), kDefaultScreenMetrics);
  EXPECT_EQ(Screen::width(), 375);
  EXPECT_EQ(Screen::height(), 812);
  EXPECT_EQ(Screen::scale(), 3);
  // The machine may have some wireless interfaces or none at all; either way, none reports a
  // network until the host sets one.
  for (const auto& name : WiFi::supportedInterfaces()) {
    EXPECT_EQ(WiFi::currentNetwork(name), std::nullopt) << name;
    EXPECT_TRUE(WiFi::currentNetworkInfo(name).isNothing()) << name;
  }
  // The fallback when no locale variable is set, which SetUp() has made sure of.
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"en"});
  EXPECT_FALSE(Locale::timeZoneName().empty());
}

TEST_F(DeviceTest, HostSetValuesReplaceTheDefaultsUntilReset) {
  // These two depend on the machine, so they are noted before anything is set and compared again
  // after the reset.
  const std::string machine = Device::machine();
  const std::string zone = Locale::timeZoneName();

  Telephony::setCurrentRadioAccessTechnology(std::string(kRadioAccessTechnologyLTE));
  Telephony::setCarrierName("Carrier One");
  Accessibility::setVoiceOverRunning(true);
  Screen::setMainScreen(ScreenMetrics{414, 896, 2});
  Locale::setTimeZoneName("Asia/Shanghai");
  Locale::setPreferredLanguages(std::vector<std::string>{"zh-Hans-CN", "en"});
  Device::setSystemName("iOS");
  Device::setSystemVersion("17.2");
  Device::setMachine("iPhone15,2");
  Device::setModel("iPhone");

  EXPECT_EQ(Telephony::currentRadioAccessTechnology(), kRadioAccessTechnologyLTE);
  EXPECT_EQ(Telephony::carrierName(), "Carrier One");
  EXPECT_TRUE(Accessibility::isVoiceOverRunning());
  EXPECT_EQ(Screen::mainScreen(), (ScreenMetrics{414, 896, 2}));
  EXPECT_EQ(Locale::timeZoneName(), "Asia/Shanghai");
  EXPECT_EQ(Locale::preferredLanguages(), (std::vector<std::string>{"zh-Hans-CN", "en"}));
  EXPECT_EQ(Device::systemName(), "iOS");
  EXPECT_EQ(Device::systemVersion(), "17.2");
  EXPECT_EQ(Device::machine(), "iPhone15,2");
  EXPECT_EQ(Device::model(), "iPhone");

  // A device without a screen: no metrics, zero bounds.
  Screen::setMainScreen(std::nullopt);
  EXPECT_EQ(Screen::mainScreen(), std::nullopt);
  EXPECT_EQ(Screen::width(), 0);
  EXPECT_EQ(Screen::height(), 0);
  // An empty language list stays empty (the caller's "unknown" case).
  Locale::setPreferredLanguages(std::vector<std::string>{});
  EXPECT_TRUE(Locale::preferredLanguages().empty());

  Telephony::setCurrentRadioAccessTechnology(std::nullopt);
  Telephony::setCarrierName(std::nullopt);
  // A plain flag has no "not set" value, so going back to the default means setting false.
  Accessibility::setVoiceOverRunning(false);
  // The screen has a reset of its own because an empty optional already means a device without a
  // screen. For the languages it is the other way round: the empty optional resets, and an empty
  // list is a value.
  Screen::resetMainScreen();
  Locale::setTimeZoneName(std::nullopt);
  Locale::setPreferredLanguages(std::nullopt);
  Device::setMachine(std::nullopt);

  EXPECT_EQ(Telephony::currentRadioAccessTechnology(), std::nullopt);
  EXPECT_EQ(Telephony::carrierName(), std::nullopt);
  EXPECT_FALSE(Accessibility::isVoiceOverRunning());
  EXPECT_EQ(Screen::mainScreen(), kDefaultScreenMetrics);
  EXPECT_EQ(Locale::timeZoneName(), zone);
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"en"});
  EXPECT_EQ(Device::machine(), machine);
}

TEST_F(DeviceTest, WiFiNetworksSetByTheHostAppearOnTheirInterfaces) {
  // Kept so that the reset at the end can be checked against the machine's own list, whatever it
  // holds.
  const auto systemInterfaces = WiFi::supportedInterfaces();

  WiFi::setCurrentNetwork(WiFiNetwork{"a4:5e:60:c1:02:9f", "Office"});
  auto interfaces = WiFi::supportedInterfaces();
  // Setting a network without naming an interface puts it on the default one, which is then listed
  // even if the machine has no such interface.
  EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), kDefaultWiFiInterface), interfaces.end());

  Value info = WiFi::currentNetworkInfo(kDefaultWiFiInterface);
  ASSERT_TRUE(info.isDictionary());
  EXPECT_EQ(info.asDictionary()->get(kWiFiNetworkInfoBSSIDKey), Value("a4:5e:60:c1:02:9f"));
  EXPECT_EQ(info.asDictionary()->get(kWiFiNetworkInfoSSIDKey), Value("Office"));
  // The network name is given twice, as text and as its raw bytes.
  EXPECT_EQ(info.asDictionary()->get(kWiFiNetworkInfoSSIDDataKey), Value::data(Bytes{'O', 'f', 'f', 'i', 'c', 'e'}));
  // Each call hands out a dictionary of its own.
  info.asDictionary()->set("SSID", Value("changed"));
  EXPECT_EQ(WiFi::currentNetwork(kDefaultWiFiInterface)->ssid, "Office");

  WiFi::setSupportedInterfaces(std::vector<std::string>{"en0", "en1"});
  WiFi::setCurrentNetwork("en1", WiFiNetwork{"00:11:22:33:44:55", "Home"});
  EXPECT_EQ(WiFi::supportedInterfaces(), (std::vector<std::string>{"en0", "en1"}));
  EXPECT_EQ(WiFi::currentNetwork("en0"), std::nullopt);
  EXPECT_EQ(WiFi::currentNetwork("en1"), (WiFiNetwork{"00:11:22:33:44:55", "Home"}));

  // An empty optional takes the network off this one interface; the reset that follows also drops
  // the list of interfaces set by the host.
  WiFi::setCurrentNetwork("en1", std::nullopt);
  EXPECT_TRUE(WiFi::currentNetworkInfo("en1").isNothing());
  WiFi::reset();
  EXPECT_EQ(WiFi::supportedInterfaces(), systemInterfaces);
  EXPECT_EQ(WiFi::currentNetwork(kDefaultWiFiInterface), std::nullopt);
}

TEST_F(DeviceTest, ScreenFromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<ScreenMetrics> expected;
  };
  // The form is width x height with an optional @scale, and the scale is 1 when left out, as for
  // "1024x768". Sizes may have fractions. "none" is a valid value meaning no screen, which is not
  // the same as an unreadable one.
  const Case cases[] = {
      {"390x844@3", ScreenMetrics{390, 844, 3}},
      {"1024x768", ScreenMetrics{1024, 768, 1}},
      {"320.5x568@2", ScreenMetrics{320.5, 568, 2}},
      {"none", std::nullopt},
      // Unreadable values keep the default.
      {"", kDefaultScreenMetrics},
      {"wide", kDefaultScreenMetrics},
      {"0x812", kDefaultScreenMetrics},
      {"375x-812", kDefaultScreenMetrics},
      {"375x812@0", kDefaultScreenMetrics},
      {"375x812@", kDefaultScreenMetrics},
      {"375x812junk", kDefaultScreenMetrics},
      {"nanxnan", kDefaultScreenMetrics},
  };
  for (const auto& c : cases) {
    setEnv("ORSALO_SCREEN", c.value);
    // Nothing is reset between the cases, so this also shows that the variable is read afresh on
    // each call and not remembered from the first.
    EXPECT_EQ(Screen::mainScreen(), c.expected) << "ORSALO_SCREEN=" << c.value;
  }
  // A host-set screen wins over the environment.
  setEnv("ORSALO_SCREEN", "none");
  Screen::setMainScreen(ScreenMetrics{100, 200, 1});
  EXPECT_EQ(Screen::width(), 100);
}

TEST_F(DeviceTest, LocaleNamesMapToLanguageTags) {
  struct Case {
    const char* locale;
    std::optional<std::string> tag;
  };
  // The language is put in lower case, the region in upper case, and the character set after the
  // dot is dropped. Chinese gains a script from its region: Hant for TW, HK and MO, Hans for CN,
  // SG or no region. A modifier that names a script goes in the middle, so "sr_RS@latin" gives
  // "sr-Latn-RS", while one such as "valencia" is dropped. A region is two letters or three
  // digits: "419" passes and "USA" does not.
  const Case cases[] = {
      {"en_US.UTF-8", "en-US"},
      {"en_GB", "en-GB"},
      {"de", "de"},
      {"DE_at", "de-AT"},
      {"es_419.UTF-8", "es-419"},
      {"pt-BR", "pt-BR"},
      {"fil_PH", "fil-PH"},
      {"zh_CN.GB18030", "zh-Hans-CN"},
      {"zh_SG", "zh-Hans-SG"},
      {"zh", "zh-Hans"},
      {"zh_TW.UTF-8", "zh-Hant-TW"},
      {"zh_HK", "zh-Hant-HK"},
      {"zh_MO", "zh-Hant-MO"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES@valencia", "ca-ES"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"e", std::nullopt},
      {"engl_US", std::nullopt},
      {"en_USA", std::nullopt},
      {"en_", std::nullopt},
      {"../../etc", std::nullopt},
      {"en_U$", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Locale::languageTagForLocaleName(c.locale), c.tag) << "locale " << c.locale;
  }
}

TEST_F(DeviceTest, PreferredLanguagesFromTheEnvironment) {
  struct Case {
    // In these four fields null stands for a variable that is not set.
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> expected;
  };
  // LC_ALL goes before LC_MESSAGES, and that before LANG; the first one that is not empty is the
  // message locale. LANGUAGE is a list placed ahead of it. With "fr::de:xx_INVALID" and LANG
  // en_US, the empty and unreadable parts are skipped and the message locale is added last: fr,
  // de, en-US. It is not added twice: in the Chinese case the list already holds zh-Hans-CN.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {"en"}},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
      {nullptr, nullptr, "fr_FR", "de_DE", {"fr-FR"}},
      {nullptr, "ja_JP.UTF-8", "fr_FR", "de_DE", {"ja-JP"}},
      {nullptr, "", "", "it_IT", {"it-IT"}},  // empty counts as unset
      {"zh_CN:en_US:en", nullptr, nullptr, "zh_CN.UTF-8", {"zh-Hans-CN", "en-US", "en"}},
      {"fr::de:xx_INVALID", nullptr, nullptr, "en_US", {"fr", "de", "en-US"}},
      // LANGUAGE is passed over when the message locale is C or missing.
      {"fr", nullptr, nullptr, nullptr, {"en"}},
      {"fr", "C", nullptr, "de_DE", {"en"}},
      {nullptr, nullptr, nullptr, "POSIX", {"en"}},
      {nullptr, nullptr, nullptr, "garbage-value", {"en"}},
  };
  for (const auto& c : cases) {
    // All four are written for each case, so that a null also clears what the case before left
    // behind.
    setEnv("LANGUAGE", c.language);
    setEnv("LC_ALL", c.lcAll);
    setEnv("LC_MESSAGES", c.lcMessages);
    setEnv("LANG", c.lang);
    // The message replaces null pointers with "(unset)", since writing a null character pointer to
    // a stream is undefined.
    EXPECT_EQ(Locale::preferredLanguages(), c.expected)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)") << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)") << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

TEST_F(DeviceTest, TimeZoneFromTZ) {
  // Read before the loop below starts setting TZ, because the cases with values that name no zone
  // expect this very answer.
  const std::string system = Locale::timeZoneName();  // TZ unset: the system files
  EXPECT_FALSE(system.empty());
  EXPECT_EQ(system.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_+-"),
            std::string::npos)
      << system;
  struct Case {
    const char* tz;
    std::string expected;
  };
  // A leading colon is dropped, as is the path of the zone directory, with or without its "posix"
  // part, so ":/usr/share/zoneinfo/posix/Australia/Sydney" becomes "Australia/Sydney". A value
  // with nothing left in it means UTC.
  const Case cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"UTC", "UTC"},
      {"Etc/GMT+5", "Etc/GMT+5"},
      {"", "UTC"},
      {":", "UTC"},
      {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {":/usr/share/zoneinfo/posix/Australia/Sydney", "Australia/Sydney"},
      // Not zone names: the system's zone.
      {"CET-1CEST,M3.5.0,M10.5.0/3", system},
      {"../../etc/passwd", system},
      {"/etc/localtime", system},
      {"Europe//Berlin", system},
  };
  for (const auto& c : cases) {
    setEnv("TZ", c.tz);
    EXPECT_EQ(Locale::timeZoneName(), c.expected) << "TZ=" << c.tz;
  }
  Locale::setTimeZoneName("Asia/Tokyo");
  EXPECT_EQ(Locale::timeZoneName(), "Asia/Tokyo");
}

TEST_F(DeviceTest, OffsetsOfNamedZonesFromTheZoneFiles) {
  struct Case {
    const char* zone;
    // Seconds since the start of 1970 in UTC; the offset below is in seconds east of UTC, so New
    // York's is negative.
    double time;
    std::optional<std::int64_t> offset;
  };
  // The two New York times in March are 900 seconds apart, yet their offsets differ by 3600: the
  // moment of the change already belongs to summer time. 19800 is five and a half hours, so
  // offsets need not be whole hours. A zone that is not found gives an empty optional and not 0,
  // which would look like UTC.
  const Case cases[] = {
      {"Asia/Shanghai", 1767225600.0, 8 * 3600},
      {"UTC", 1767225600.0, 0},
      {"America/New_York", 1767225600.0, -5 * 3600},  // winter
      {"America/New_York", 1782864000.0, -4 * 3600},  // summer
      {"America/New_York", 1772952300.0, -5 * 3600},  // 2026-03-08 01:45 local, before the change
      {"America/New_York", 1772953200.0, -4 * 3600},  // 03:00 local, the change
      {"Asia/Kolkata", 0.0, 19800},
      {"Europe/Berlin", 4102444800.0, 3600},  // 2100: the last offset of the file holds
      {"Nowhere/Atlantis", 0.0, std::nullopt},
      {"../etc/passwd", 0.0, std::nullopt},
      {"", 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Locale::secondsFromGMT(c.zone, c.time), c.offset) << c.zone << " at " << c.time;
  }
}

TEST(RadioTechnologyTest, Generations) {
  struct Case {
    std::string_view technology;
    int generation;
  };
  // Matching is on the full constant, so the bare "LTE" counts as unknown. Unknown technologies
  // give 0, a number that no known generation uses.
  const Case cases[] = {
      {kRadioAccessTechnologyGPRS, 2},
      {kRadioAccessTechnologyEdge, 2},
      {kRadioAccessTechnologyCDMA1x, 2},
      {kRadioAccessTechnologyWCDMA, 3},
      {kRadioAccessTechnologyHSDPA, 3},
      {kRadioAccessTechnologyHSUPA, 3},
      {kRadioAccessTechnologyCDMAEVDORev0, 3},
      {kRadioAccessTechnologyCDMAEVDORevA, 3},
      {kRadioAccessTechnologyCDMAEVDORevB, 3},
      {kRadioAccessTechnologyeHRPD, 3},
      {kRadioAccessTechnologyLTE, 4},
      {"RadioAccessTechnologyNR", 0},
      {"LTE", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(radioAccessTechnologyGeneration(c.technology), c.generation) << c.technology;
}

TEST_F(DeviceTest, ProvidersAreSafeFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value since the loop changes it. Two threads write and two
    // read, 500 rounds each, with no order between them.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          Telephony::setCarrierName("carrier " + std::to_string(i));
          WiFi::setCurrentNetwork(WiFiNetwork{"bssid", "ssid " + std::to_string(i)});
          // Starts at 1 so that the width is not zero in the first round, and ends at 500 in the
          // last.
          Screen::setMainScreen(ScreenMetrics{double(i + 1), 800, 2});
          Locale::setPreferredLanguages(std::vector<std::string>{"en-US", std::to_string(i)});
        } else {
          (void)Telephony::carrierName();
          (void)WiFi::currentNetworkInfo(kDefaultWiFiInterface);
          (void)WiFi::supportedInterfaces();
          (void)Screen::width();
          (void)Locale::preferredLanguages();
          (void)Locale::timeZoneName();
          (void)Device::machine();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Both writers finish with round 499, so the last value written is the same whichever ends
  // later: "carrier 499" and a width of 499 + 1. The joins above make sure that both are done.
  EXPECT_EQ(Telephony::carrierName(), "carrier 499");
  EXPECT_EQ(Screen::width(), 500);
}

}  // namespace
}  // namespace platform
