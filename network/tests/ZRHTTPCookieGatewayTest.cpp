// The own cookie store over the wire: the reference gateway, reached under several host names
// (and over https), sets cookies with real "Set-Cookie" fields, and each following call shows
// the "Cookie" field the gateway received. The exchange does what a form request does: the
// store's text for the URL on the way out, the response's cookies into the store on the way back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "gateway/Gateway.h"
#include "nembril/HTTPCookie/ZRHTTPCookie.h"
#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/URLConnection.h"

namespace {

using nembril::ZRHTTPCookie;
using nembril::ZRHTTPCookieStorage;

constexpr double kWait = 30;

std::optional<std::string> findHeader(const gateway::HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

gateway::ScriptedAnswer settingCookies(const std::string& operationType, std::vector<std::string> setCookies) {
  gateway::ScriptedAnswer answer = gateway::ScriptedAnswer::rpcResult(1000, "{}");
  answer.operationType = operationType;
  for (auto& text : setCookies) answer.headers.emplace_back("Set-Cookie", std::move(text));
  return answer;
}

class ZRHTTPCookieGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_.start());
    ASSERT_TRUE(https_.start());
    platform::URLLoading::setLoopbackHostNames({"gw.example.test", "sub.gw.example.test", "other.example.test"});
    platform::URLLoading::setCABundlePath(https_.caCertificatePath());
  }
  void TearDown() override {
    platform::URLLoading::setLoopbackHostNames({});
    platform::URLLoading::setCABundlePath(std::nullopt);
  }

  static gateway::GatewayOptions tlsOptions() {
    gateway::GatewayOptions options;
    options.tls = true;
    options.tlsHostNames = {"gw.example.test", "sub.gw.example.test", "other.example.test"};
    options.databasePath = platform::homeDirectory() + "/gateway-tls.db";
    return options;
  }

  std::string url(const char* host, bool secure = false) const {
    const gateway::Gateway& gateway = secure ? https_ : http_;
    return std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(gateway.port()) + "/mgw.htm";
  }

  // One form call to `address`: returns the "Cookie" field the gateway received.
  std::optional<std::string> exchange(const std::string& address, const std::string& operationType) {
    const auto target = platform::URL::parse(address);
    platform::URLRequest request(*target);
    request.httpMethod = "POST";
    request.httpShouldHandleCookies = false;  // only the library's own store speaks
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    const std::string body = "operationType=" + operationType + "&requestData=%5B%5D";
    request.httpBody = platform::Bytes(body.begin(), body.end());
    std::string cookie = storage_.httpCookieHeaderStrForUrl(target, operationType).value_or("");
    if (!cookie.empty() && cookie.back() == ',') cookie.pop_back();
    request.headers.set("Cookie", cookie);

    const bool secure = target->scheme() == "https";
    gateway::Gateway& gateway = secure ? https_ : http_;
    const std::size_t before = gateway.rpcCalls().size();
    platform::Event done;
    std::optional<platform::URLResponse> response;
    std::optional<platform::Error> error;
    platform::URLConnection::sendAsynchronousRequest(
        request, nullptr,
        [&](const std::optional<platform::URLResponse>& r, const platform::Bytes&,
            const std::optional<platform::Error>& e) {
          response = r;
          error = e;
          done.signal();
        });
    EXPECT_TRUE(done.waitFor(kWait));
    EXPECT_FALSE(error) << error->description();
    if (response) {
      storage_.setCookies(ZRHTTPCookie::cookiesWithResponseHeaderFields(response->headers, target), std::nullopt,
                          std::nullopt);
    }
    const auto calls = gateway.rpcCalls();
    if (calls.size() != before + 1) {
      ADD_FAILURE() << "no call stored for " << address;
      return std::nullopt;
    }
    return findHeader(calls.back().headers, "Cookie");
  }

  gateway::Gateway http_;
  gateway::Gateway https_{tlsOptions()};
  ZRHTTPCookieStorage storage_;
};

TEST_F(ZRHTTPCookieGatewayTest, CookiesGoBackOnlyToTheHostsTheirDomainCovers) {
  http_.script(gateway::Endpoint::Rpc,
               settingCookies("op.login", {"host=1", "dom=2; Domain=gw.example.test", "site=3; domain=example.test",
                                           "evil=4; Domain=other.example.test", "SID=outer; Domain=example.test",
                                           "SID=inner; Domain=gw.example.test; Path=/; HttpOnly"}));
  EXPECT_EQ(exchange(url("gw.example.test"), "op.login"), "");

  // Host-only "host" stays with gw.example.test; the most specific SID wins where both match;
  // the cookie for another site was refused.
  EXPECT_EQ(exchange(url("gw.example.test"), "op.call"), "host=1;dom=2;site=3;SID=inner;");
  EXPECT_EQ(exchange(url("sub.gw.example.test"), "op.call"), "dom=2;site=3;SID=inner;");
  EXPECT_EQ(exchange(url("other.example.test"), "op.call"), "site=3;SID=outer;");

  // A later answer replaces in place and deletes; the outer SID then serves gw.example.test too.
  http_.script(gateway::Endpoint::Rpc,
               settingCookies("op.logout", {"dom=22; Domain=gw.example.test", "SID=; Max-Age=0; Domain=gw.example.test",
                                            "host=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
  EXPECT_EQ(exchange(url("gw.example.test"), "op.logout"), "host=1;dom=2;site=3;SID=inner;");
  EXPECT_EQ(exchange(url("gw.example.test"), "op.call"), "dom=22;site=3;SID=outer;");

  // The operation type's own list serves its next call only.
  storage_.setCookiesForOperationType({ZRHTTPCookie(platform::Dictionary{{"Name", "once"}, {"Value", "1"}})},
                                      "op.once");
  EXPECT_EQ(exchange(url("gw.example.test"), "op.once"), "once=1;");
  EXPECT_EQ(exchange(url("gw.example.test"), "op.once"), "dom=22;site=3;SID=outer;");
}

TEST_F(ZRHTTPCookieGatewayTest, SecureCookiesTravelOverHttpsOnly) {
  https_.script(gateway::Endpoint::Rpc,
                settingCookies("op.login", {"s=1; Domain=example.test; Secure", "p=2; Domain=example.test"}));
  EXPECT_EQ(exchange(url("gw.example.test", true), "op.login"), "");
  EXPECT_EQ(exchange(url("other.example.test", true), "op.call"), "s=1;p=2;");
  EXPECT_EQ(exchange(url("other.example.test"), "op.call"), "p=2;");
}

}  // namespace
