// The RPC utilities: base-64 numbers, digests and cache keys, gzip, the cookie switch, the
// address service and the settings and headers taken from KMRpcInterface.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "nembril/testing/FakeNetworkServices.h"
#include "platform/Bundle.h"
#include "platform/ClassRegistry.h"
#include "platform/Object.h"
#include "platform/Preferences.h"
#include "platform/Random.h"
#include "platform/testing/TestClock.h"

namespace {

using nembril::KMRpcUtils;

platform::Bytes bytesOf(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

// Inflates one gzip member; nothing when it is not one.
std::optional<platform::Bytes> gunzip(const platform::Bytes& data) {
  // Value-initialising the stream nulls the allocator fields and the input pointer, which zlib
  // reads during initialisation; null allocators select its own.
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a bare deflate or zlib
  // stream fails at its header.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // The cast is needed because zlib declares its input pointer non-const by default; inflate only
  // reads through it.
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  platform::Bytes out;
  int status = Z_OK;
  // Z_OK means progress was made and the end not yet reached. Input cut short ends the loop too:
  // once nothing is left to read, inflate reports Z_BUF_ERROR, so the loop can't spin.
  while (status == Z_OK) {
    Bytef piece[4096];
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so 4096 minus it is the number of bytes produced in
    // this round; the last piece is usually partial.
    out.insert(out.end(), piece, piece + (sizeof piece - stream.avail_out));
  }
  // Leftover input counts as failure, so a second member or trailing bytes after the first give
  // nothing even though the first inflated well.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

TEST(KMRpcUtils, BaseSixtyFourNumbers) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  // Each digit holds six bits, most significant first, without padding: 64 is 1*64+0, so "10", and
  // 4095 is 63*64+63, so "//". The largest value has 64 bits: ten full digits take 60, and the
  // four left over make 15, "F".
  for (const Case& c : {Case{0, "0"}, Case{9, "9"}, Case{10, "A"}, Case{63, "/"}, Case{64, "10"}, Case{4095, "//"},
                        Case{std::numeric_limits<std::uint64_t>::max(), "F//////////"}}) {
    EXPECT_EQ(KMRpcUtils::c10to64(c.value), c.text) << c.value;
  }
  // The time stamp is the current time in milliseconds on the platform clock.
  platform::testing::TestClock clock(1767225600.5);
  // 1767225600.5 seconds times 1000 is 1767225600500. The half second is exact in binary, so the
  // comparison doesn't hang on rounding.
  EXPECT_EQ(KMRpcUtils::timestampLogger(), KMRpcUtils::c10to64(1767225600500ull));
}

TEST(KMRpcUtils, DigestsAndCacheKeys) {
  // Empty input has no digest here, rather than the well-known MD5 of zero bytes.
  EXPECT_EQ(KMRpcUtils::MD5String(platform::Bytes{}), std::nullopt);
  EXPECT_EQ(KMRpcUtils::MD5String(bytesOf("abc")), "900150983cd24fb0d6963f7d28e17f72");

  nembril::KMRpcMethod method;
  method.operationType = "com.orsalo.user.info";
  // Missing and empty parameters give the same key: "[]" stands for both.
  const auto missing = KMRpcUtils::rpcKeyWithMethod(method, platform::Value());
  EXPECT_EQ(missing, KMRpcUtils::MD5String(std::string_view("com.orsalo.user.info&[]")));
  EXPECT_EQ(KMRpcUtils::rpcKeyWithMethod(method, platform::Value::array()), missing);

  const platform::Value params = platform::Value::array({platform::Value(platform::Dictionary{{"id", 7}})});
  const auto withParams = KMRpcUtils::rpcKeyWithMethod(method, params);
  // The digested text is the operation type, "&" and the parameters as JSON without spaces. Any
  // change in that spacing would change the keys.
  EXPECT_EQ(withParams, KMRpcUtils::MD5String(std::string_view("com.orsalo.user.info&[{\"id\":7}]")));
  // Only the operation type differs now, which shows that two operations with equal parameters
  // don't share a key.
  method.operationType = "com.orsalo.user.other";
  EXPECT_NE(KMRpcUtils::rpcKeyWithMethod(method, params), withParams);
}

TEST(KMRpcUtils, GzipIsOneMemberThatInflatesBack) {
  EXPECT_EQ(KMRpcUtils::compressGZip(platform::Bytes{}), std::nullopt);

  const auto shortText = KMRpcUtils::compressGZip(bytesOf("hello"));
  ASSERT_TRUE(shortText);
  ASSERT_GE(shortText->size(), 2u);
  // 0x1f 0x8b are the two bytes that open every gzip member.
  EXPECT_EQ((*shortText)[0], 0x1f);
  EXPECT_EQ((*shortText)[1], 0x8b);
  EXPECT_EQ(gunzip(*shortText), bytesOf("hello"));

  // Random bytes do not shrink: the output spans many 1024-byte pieces.
  const platform::Bytes large = platform::secureRandomBytes(100'000);
  const auto compressed = KMRpcUtils::compressGZip(large);
  ASSERT_TRUE(compressed);
  // Incompressible data still pays for the gzip header, trailer and block headers, so the result
  // is larger than the input.
  EXPECT_GT(compressed->size(), large.size());
  EXPECT_EQ(gunzip(*compressed), large);
}

TEST(KMRpcUtils, CookieSwitchRateIsReadOnceFromThePreference) {
  struct Case {
    platform::Value stored;
    bool on;
  };
  // The switch is on only for a dictionary whose "cs" is positive enough, as a number or as
  // numeric text; a bare string or a missing entry is off. The last case must be an "on" one,
  // because the check after the loop relies on the answer it leaves behind.
  const Case cases[] = {
      {platform::Value(), false},
      {platform::Value("cs=10001"), false},
      {platform::Value(platform::Dictionary{}), false},
      {platform::Value(platform::Dictionary{{"cs", 0}}), false},
      {platform::Value(platform::Dictionary{{"cs", -5}}), false},
      {platform::Value(platform::Dictionary{{"cs", 10001}}), true},
      {platform::Value(platform::Dictionary{{"cs", "10001"}}), true},
  };
  auto& preferences = platform::Preferences::standard();
  for (const Case& c : cases) {
    preferences.set(std::string(nembril::kKMCookieSwitchPreferenceKey), c.stored);
    // The reset must come between storing the preference and reading the switch; otherwise each
    // case would see the answer decided for the one before.
    KMRpcUtils::resetCookieSwitchForTesting();
    EXPECT_EQ(KMRpcUtils::cookieSwitch(), c.on) << c.stored.description();
  }
  // Decided once: a later change of the preference does not move it.
  preferences.set(std::string(nembril::kKMCookieSwitchPreferenceKey), platform::Dictionary{{"cs", 0}});
  EXPECT_TRUE(KMRpcUtils::cookieSwitch());
}

class HTTPDNSManager final : public platform::Object {
 public:
  std::string className() const override { return "HTTPDNS"; }
};

TEST(KMRpcUtils, HostToIPAsksTheAddressComponent) {
  // With no component to ask, the host name comes back unchanged.
  EXPECT_EQ(KMRpcUtils::hostToIP("mgw.example.test"), "mgw.example.test");

  // The stand-in asks the registered class "HTTPDNS".
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition("HTTPDNS")
          .classOperation("sharedInstanceManage",
                          [](const platform::Array&) { return platform::Value(std::make_shared<HTTPDNSManager>()); })
          .instanceOperation("getOriginByHost", [](platform::Object&, const platform::Array& arguments) {
            // The host is the first argument. An unknown one gets a dictionary without "ip", which
            // makes hostToIP fall back to the name itself.
            if (arguments.at(0).stringValue() != "mgw.example.test") return platform::Value(platform::Dictionary{});
            return platform::Value(platform::Dictionary{{"ip", "127.0.0.9"}});
          }));
  EXPECT_EQ(KMRpcUtils::hostToIP("mgw.example.test"), "127.0.0.9");
  EXPECT_EQ(KMRpcUtils::hostToIP("other.example.test"), "other.example.test");

  // An installed component replaces the stand-in.
  auto dns = std::make_shared<nembril::testing::FakeHTTPDNS>();
  dns->addresses["other.example.test"] = "127.0.0.10";
  nembril::NetworkServices services;
  services.httpDNS = dns;
  nembril::installNetworkServices(services);
  EXPECT_EQ(KMRpcUtils::hostToIP("other.example.test"), "127.0.0.10");
  // The registered class still knows this host, yet the name comes back: the installed component
  // is asked alone, with no fallback to the class.
  EXPECT_EQ(KMRpcUtils::hostToIP("mgw.example.test"), "mgw.example.test");
}

class HostRpcInterface final : public nembril::KMRpcInterface {
 public:
  std::optional<std::string> productVersion() override {
    ++productVersionAsked;
    return version;
  }
  std::optional<std::string> userId() override { return user; }
  double timeoutInterval() override { return 7; }
  bool useAtlasSignMethod() override { return true; }

  std::optional<std::string> version;
  std::optional<std::string> user;
  // Counts the calls, so the test can tell a remembered version from one asked again.
  int productVersionAsked = 0;
};

TEST(KMRpcUtils, SettingsAndHeadersComeFromTheInterfaceInForce) {
  // These are the values in force before the test installs an interface of its own, so they must
  // be checked first.
  EXPECT_EQ(KMRpcUtils::requestTimeout(), 20);
  EXPECT_FALSE(KMRpcUtils::useNewSign());
  EXPECT_TRUE(KMRpcUtils::hxrpcSwitch());
  EXPECT_FALSE(KMRpcUtils::storageCookie());

  auto rpcInterface = std::make_shared<HostRpcInterface>();
  rpcInterface->version = "10.2.0";
  nembril::NetworkServices services;
  // The test keeps its own pointer to the same object, so later edits to version and user are seen
  // through the installed service.
  services.rpcInterface = rpcInterface;
  nembril::installNetworkServices(services);
  EXPECT_EQ(KMRpcUtils::requestTimeout(), 7);
  EXPECT_TRUE(KMRpcUtils::useNewSign());

  platform::URLRequest first;
  KMRpcUtils::addProductVersion(first);
  KMRpcUtils::adduserId(first);
  EXPECT_EQ(first.valueForHTTPHeaderField("clientVersion"), "10.2.0");
  // Without a user id the header is left out, not sent empty.
  EXPECT_FALSE(first.headers.contains("userId"));

  // The version is asked once per process, the user id at every call.
  rpcInterface->version = "11.0.0";
  rpcInterface->user = "u-42";
  platform::URLRequest second;
  KMRpcUtils::addProductVersion(second);
  KMRpcUtils::adduserId(second);
  EXPECT_EQ(second.valueForHTTPHeaderField("clientVersion"), "10.2.0");
  EXPECT_EQ(second.valueForHTTPHeaderField("userId"), "u-42");
  // Two requests, one question. This needs the first request above to be the first in the process
  // to ask for the version.
  EXPECT_EQ(rpcInterface->productVersionAsked, 1);
}

TEST(KMRpcUtils, ProductIdFromTheSettingsServiceElseTheBundleAskedOnce) {
  platform::Bundle::main().setInfoDictionary(platform::Dictionary{{"Product ID", "bundle-product"}});
  EXPECT_EQ(nembril::KMRpcInterface::sharedInstance()->productId(), "bundle-product");

  auto settings = std::make_shared<host::testing::FakeSettingService>();
  settings->rpcProductId = "settings-product";
  host::HostServices hostServices;
  hostServices.settings = settings;
  host::installHostServices(hostServices);
  // An installed settings service wins over the bundle entry, which is still set.
  EXPECT_EQ(nembril::KMRpcInterface::sharedInstance()->productId(), "settings-product");
  // KMRpcUtils is first asked here, after the service is installed, so this is the value it
  // remembers; the earlier checks went to the interface directly.
  EXPECT_EQ(KMRpcUtils::productID(), "settings-product");

  settings->rpcProductId.reset();
  // A service without a product id gives an empty string; the bundle is not consulted again.
  EXPECT_EQ(nembril::KMRpcInterface::sharedInstance()->productId(), "");
  EXPECT_EQ(KMRpcUtils::productID(), "settings-product");
}

TEST(KMRpcUtils, OnlineGatewaysAreTheOnesWithTheConfiguredSuffix) {
  // Until a suffix is configured, this gateway doesn't count as online; the same address does two
  // lines below.
  EXPECT_FALSE(KMRpcUtils::isRpcURLOnline("https://mgw.orsalo.test/mgw.htm"));
  nembril::KMRpcSetOnlineDomainSuffix(".orsalo.test");
  EXPECT_TRUE(KMRpcUtils::isRpcURLOnline("https://mgw.orsalo.test/mgw.htm"));
  EXPECT_FALSE(KMRpcUtils::isRpcURLOnline("http://127.0.0.1:8770/mgw.htm"));
}

}  // namespace
