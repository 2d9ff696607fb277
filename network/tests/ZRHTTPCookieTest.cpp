// The library's own cookies: the parser, the host a response may set a cookie for, expiry, and
// the store's choice of cookies for a request (domain match, most specific domain, replacement in
// place, per-operation lists used once, Secure, deletions).

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nembril/HTTPCookie/ZRHTTPCookie.h"
#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"
#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"
#include "platform/Clock.h"
#include "platform/HTTPCookie.h"
#include "platform/testing/TestClock.h"

namespace {

using nembril::ZRHTTPCookie;
using nembril::ZRHTTPCookieStorage;
using nembril::ZRHTTPCookieUtils;

// Flattens a parse result into strings that compare with a plain list. An absent result and an
// empty list both come out as an empty vector, so a test that cares about the difference has to
// look at the optional itself.
std::vector<std::string> descriptions(const std::optional<std::vector<ZRHTTPCookie>>& cookies) {
  std::vector<std::string> out;
  if (cookies) {
    for (const ZRHTTPCookie& cookie : *cookies) out.push_back(cookie.description());
  }
  return out;
}

// The cookies a response for `url` sets with the "Set-Cookie" text.
std::vector<ZRHTTPCookie> setBy(const std::string& url, const std::string& setCookie) {
  // Goes through the response path instead of the bare parser, so the host check runs and the
  // domain is filled in from the URL. A refused cookie shows as an empty vector; callers that take
  // element 0 must therefore pass a cookie the URL's host may set.
  platform::HTTPHeaderFields fields;
  fields.set("Set-Cookie", setCookie);
  auto cookies = ZRHTTPCookie::cookiesWithResponseHeaderFields(fields, platform::URL::parse(url));
  return cookies.value_or(std::vector<ZRHTTPCookie>{});
}

// The "<nothing>" fallback keeps an absent header text apart from an empty one, so an expected ""
// means the store did answer. With an operation type this is not a mere look: it uses up the list
// stored for that type.
std::string headerFor(ZRHTTPCookieStorage& storage, const std::string& url,
                      std::optional<std::string_view> operationType = std::nullopt) {
  return storage.httpCookieHeaderStrForUrl(platform::URL::parse(url), operationType).value_or("<nothing>");
}

TEST(ZRHTTPCookieTest, ParserTable) {
  struct Case {
    const char* text;
    std::vector<std::string> cookies;  // descriptions: every property in order
  };
  // A description lists the name, the value, the cookie's own name=value entry and then the
  // attributes in the order written. "a=1" thus reads Name=a;Value=1;a=1;. The own entry is
  // missing when the value is empty, as for "SID=", or when the cookie's name is itself an
  // attribute name, as for "Domain=x".
  const Case cases[] = {
      {"a=1, b=2", {"Name=a;Value=1;a=1;", "Name=b;Value=2;b=2;"}},
      // The comma after the week day of a date does not cut the cookie.
      {"SID=abc; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/",
       {"Name=SID;Value=abc;SID=abc;Expires=Wed, 21 Oct 2037 07:28:00 GMT;Path=/;"}},
      {"a=1; expires=Wednesday, 21-Oct-37 07:28:00 GMT, b=2",
       {"Name=a;Value=1;a=1;Expires=Wednesday, 21-Oct-37 07:28:00 GMT;", "Name=b;Value=2;b=2;"}},
      {"a=1; Expires=Wed Oct 21 07:28:00 2037, b=2",
       {"Name=a;Value=1;a=1;Expires=Wed Oct 21 07:28:00 2037;", "Name=b;Value=2;b=2;"}},
      // Attributes in any order and case, flags, unknown attributes as written.
      {"SID=abc; secure; path=/x; DOMAIN=.Gw.example.test; HTTPONLY; max-age=60; Priority=High",
       {"Name=SID;Value=abc;SID=abc;Secure=TRUE;Path=/x;Domain=.Gw.example.test;HttpOnly=TRUE;Max-Age=60;"
        "Priority=High;"}},
      // A deletion: the value may be empty.
      {"SID=; Max-Age=0", {"Name=SID;Value=;Max-Age=0;"}},
      // Blanks go from names and values.
      {"  a = x y ;  Path = / ", {"Name=a;Value=xy;a=xy;Path=/;"}},
      // No name, no cookie: "=x", a stray comma's remainder, a piece without a pair.
      {"=x; Path=/", {}},
      {"a=1, 21 Oct 2015 07:28:00 GMT; Path=/", {"Name=a;Value=1;a=1;"}},
      {"a=1,, ,b=2", {"Name=a;Value=1;a=1;", "Name=b;Value=2;b=2;"}},
      // No attribute renames the cookie; an attribute named like one is not the cookie's own entry.
      {"a=1; Name=evil; value=x", {"Name=a;Value=1;a=1;"}},
      {"Domain=x", {"Name=Domain;Value=x;"}},
      // Empty attribute values are left out.
      {"a=1; Domain=; Path=", {"Name=a;Value=1;a=1;"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(descriptions(ZRHTTPCookieUtils::cookiesFromString(c.text)), c.cookies) << c.text;
  }
  // Checked on the optional directly, because descriptions() would turn an absent result into the
  // same empty vector as an empty list.
  EXPECT_FALSE(ZRHTTPCookieUtils::cookiesFromString(""));

  const auto sid = ZRHTTPCookieUtils::cookieFromString("SID=abc; Path=/p; Secure");
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->name(), "SID");
  EXPECT_EQ(sid->value(), "abc");
  EXPECT_EQ(sid->path(), "/p");
  // The parser knows no URL, so a text without a Domain leaves the domain absent. The host is
  // filled in later, when the cookie comes through cookiesWithResponseHeaderFields.
  EXPECT_EQ(sid->domain(), std::nullopt);
  EXPECT_TRUE(sid->isSecure());
  // The pair comes without a trailing semicolon here; the store's header text has one after each
  // pair, as in "h=1;app=3;".
  EXPECT_EQ(sid->requestHeaderField(), "SID=abc");
}

TEST(ZRHTTPCookieTest, AResponseSetsCookiesForItsOwnHostAndTheDomainsAboveIt) {
  struct Case {
    const char* url;
    const char* setCookie;
    std::optional<std::string> domain;  // nothing: refused
  };
  const Case cases[] = {
      {"http://gw.example.test/mgw.htm", "a=1", "gw.example.test"},  // host-only
      {"http://GW.Example.test/mgw.htm", "a=1", "gw.example.test"},
      {"http://gw.example.test/mgw.htm", "a=1; Domain=gw.example.test", ".gw.example.test"},
      {"http://gw.example.test/mgw.htm", "a=1; Domain=.EXAMPLE.test", ".example.test"},
      {"http://sub.gw.example.test/mgw.htm", "a=1; domain=gw.example.test", ".gw.example.test"},
      // Another site, a host below this one, a mere suffix of the text, a single label.
      {"http://gw.example.test/mgw.htm", "a=1; Domain=other.example.test", std::nullopt},
      {"http://gw.example.test/mgw.htm", "a=1; Domain=sub.gw.example.test", std::nullopt},
      {"http://gw.example.test/mgw.htm", "a=1; Domain=ample.test", std::nullopt},
      {"http://gw.example.test/mgw.htm", "a=1; Domain=test", std::nullopt},
      {"http://localhost/mgw.htm", "a=1; Domain=localhost", "localhost"},
      // An address takes no domain but itself.
      {"http://127.0.0.1:80/mgw.htm", "a=1; Domain=127.0.0.1", "127.0.0.1"},
      {"http://127.0.0.1/mgw.htm", "a=1; Domain=0.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto cookies = setBy(c.url, c.setCookie);
    if (!c.domain) {
      EXPECT_TRUE(cookies.empty()) << c.url << " " << c.setCookie;
      continue;
    }
    // Must be an ASSERT: the next line reads element 0, which does not exist if the cookie was
    // refused.
    ASSERT_EQ(cookies.size(), 1u) << c.url << " " << c.setCookie;
    EXPECT_EQ(cookies[0].domain(), c.domain) << c.url << " " << c.setCookie;
  }

  platform::HTTPHeaderFields fields;
  // Without a Set-Cookie field the result is absent, not an empty list; the same holds below when
  // there is a field but no URL to judge it by.
  EXPECT_FALSE(ZRHTTPCookie::cookiesWithResponseHeaderFields(fields, platform::URL::parse("http://gw.example.test/")));
  fields.set("Set-Cookie", "a=1");
  EXPECT_FALSE(ZRHTTPCookie::cookiesWithResponseHeaderFields(fields, std::nullopt));
  // Repeated fields arrive joined; a refused cookie leaves the others.
  fields.add("Set-Cookie", "b=2; Domain=elsewhere.test");
  // The lower-case name lands in the same field as the two before it, so the text parsed holds
  // three cookies. The middle one names a foreign domain and drops out, and the other two take the
  // response's host as their domain.
  fields.add("set-cookie", "c=3");
  EXPECT_EQ(descriptions(ZRHTTPCookie::cookiesWithResponseHeaderFields(fields, platform::URL::parse("http://h.test/"))),
            (std::vector<std::string>{"Name=a;Value=1;a=1;Domain=h.test;", "Name=c;Value=3;c=3;Domain=h.test;"}));
}

TEST(ZRHTTPCookieTest, ExpiryFromMaxAgeOrExpires) {
  platform::testing::TestClock clock;  // 2026-01-01 00:00:00 UTC
  // Read after the test clock is in place, so that the fixed dates in the table lie at known
  // distances: 00:01:00 on 1 January 2026 is 60 seconds ahead, 23:59:00 the evening before is 60
  // seconds back.
  const double now = platform::wallTime();
  struct Case {
    const char* text;
    std::optional<double> expiresIn;  // nothing: a session cookie
  };
  // A Max-Age or Expires that can't be read counts as not given: "soon" and "someday" leave a
  // session cookie, not an expired one.
  const Case cases[] = {
      {"a=1", std::nullopt},
      {"a=1; Max-Age=60", 60},
      {"a=1; max-age=0", 0},
      {"a=1; Max-Age=-5", -5},
      {"a=1; Max-Age=soon", std::nullopt},
      {"a=1; Expires=Thu, 01 Jan 2026 00:01:00 GMT", 60},
      {"a=1; Expires=Wed, 31 Dec 2025 23:59:00 GMT", -60},
      {"a=1; Expires=Wed, 31 Dec 2025 23:59:00 GMT; Max-Age=30", 30},  // Max-Age wins
      {"a=1; Expires=someday", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto cookie = ZRHTTPCookieUtils::cookieFromString(c.text);
    ASSERT_TRUE(cookie) << c.text;
    if (!c.expiresIn) {
      EXPECT_EQ(cookie->expiresDate(), std::nullopt) << c.text;
      EXPECT_FALSE(cookie->isExpired(now)) << c.text;
      continue;
    }
    ASSERT_TRUE(cookie->expiresDate()) << c.text;
    EXPECT_DOUBLE_EQ(*cookie->expiresDate() - now, *c.expiresIn) << c.text;
    // The limit itself counts as expired. Max-Age=0 gives an expiry equal to now, and it is this
    // "<=" that lets such a cookie act as a deletion.
    EXPECT_EQ(cookie->isExpired(now), *c.expiresIn <= 0) << c.text;
  }
}

// The value takes no part in equality, which is what lets a new value replace an old one. The
// domain is compared with its dot, so ".x.test" and "x.test" are two cookies, and an absent domain
// equals just another absent one.
TEST(ZRHTTPCookieTest, EqualityIsByNameAndDomain) {
  const auto a = ZRHTTPCookie(platform::Dictionary{{"Name", "a"}, {"Value", "1"}, {"Domain", ".x.test"}});
  EXPECT_EQ(a, ZRHTTPCookie(platform::Dictionary{{"Name", "a"}, {"Value", "2"}, {"Domain", ".x.test"}}));
  EXPECT_FALSE(a == ZRHTTPCookie(platform::Dictionary{{"Name", "a"}, {"Value", "1"}, {"Domain", "x.test"}}));
  EXPECT_FALSE(a == ZRHTTPCookie(platform::Dictionary{{"Name", "a"}, {"Value", "1"}}));
  EXPECT_EQ(ZRHTTPCookie(platform::Dictionary{{"Name", "a"}}), ZRHTTPCookie(platform::Dictionary{{"Name", "a"}}));
}

TEST(ZRHTTPCookieTest, TheMostSpecificDomainWinsInEitherOrder) {
  // A fresh store per round, so the second order isn't helped by what the first one left behind.
  for (const bool outerFirst : {true, false}) {
    ZRHTTPCookieStorage storage;
    const auto outer = setBy("http://gw.example.test/", "SID=outer; Domain=example.test");
    const auto inner = setBy("http://gw.example.test/", "SID=inner; Domain=gw.example.test");
    storage.setCookies(outerFirst ? outer : inner, std::nullopt, std::nullopt);
    storage.setCookies(outerFirst ? inner : outer, std::nullopt, std::nullopt);
    storage.setCookies(setBy("http://gw.example.test/", "u=1; Domain=example.test"), std::nullopt, std::nullopt);
    // Both SIDs stay in the store, since their domains differ. The choice between them falls when
    // a header is built, which is why the same store can answer "inner" for one host and "outer"
    // for another.
    EXPECT_EQ(storage.cookies().size(), 3u);
    const char* order = outerFirst ? "outer first" : "inner first";
    EXPECT_EQ(headerFor(storage, "http://sub.gw.example.test/mgw.htm"), "SID=inner;u=1;") << order;
    EXPECT_EQ(headerFor(storage, "http://gw.example.test/mgw.htm"), "SID=inner;u=1;") << order;
    EXPECT_EQ(headerFor(storage, "http://other.example.test/mgw.htm"), "SID=outer;u=1;") << order;
    // A dotted domain covers the bare host too: ".example.test" matches example.test, while the
    // inner cookie's domain lies below it and does not.
    EXPECT_EQ(headerFor(storage, "http://example.test/"), "SID=outer;u=1;") << order;
    EXPECT_EQ(headerFor(storage, "http://elsewhere.test/"), "") << order;
  }
}

TEST(ZRHTTPCookieTest, HostOnlySecureAndDomainlessCookies) {
  ZRHTTPCookieStorage storage;
  storage.setCookies(setBy("http://gw.example.test/", "h=1"), std::nullopt, std::nullopt);
  storage.setCookies(setBy("https://gw.example.test/", "s=2; Domain=example.test; Secure"), std::nullopt, std::nullopt);
  // A cookie the application made itself, without a domain, goes everywhere.
  storage.setCookie(ZRHTTPCookie(platform::Dictionary{{"Name", "app"}, {"Value", "3"}}));

  // The Secure cookie is held back over plain http although its domain matches; the same host over
  // https, in the next check, gets it between the other two, in stored order.
  EXPECT_EQ(headerFor(storage, "http://gw.example.test/mgw.htm"), "h=1;app=3;");
  EXPECT_EQ(headerFor(storage, "https://GW.example.test/mgw.htm"), "h=1;s=2;app=3;");
  // Two different reasons leave just the application's cookie: "h" is host-only for
  // gw.example.test, and "s" matches the domain but needs https.
  EXPECT_EQ(headerFor(storage, "http://sub.gw.example.test/mgw.htm"), "app=3;");
  EXPECT_EQ(headerFor(storage, "https://other.example.test/mgw.htm"), "s=2;app=3;");
  // Without a URL there is no text at all, in contrast to the empty text for a URL that no cookie
  // matches.
  EXPECT_EQ(storage.httpCookieHeaderStrForUrl(std::nullopt, "op"), std::nullopt);
}

TEST(ZRHTTPCookieTest, StoringReplacesInPlaceAndDeletionsRemove) {
  // Declared first, so that the Expires date in late 2025 below is past by the test's clock and
  // Max-Age can run out without waiting.
  platform::testing::TestClock clock;
  ZRHTTPCookieStorage storage;
  const std::string url = "http://gw.example.test/mgw.htm";
  storage.setCookies(setBy(url, "a=1, b=2; Max-Age=60, c=3"), std::nullopt, std::nullopt);
  // The new value takes over the old cookie's slot: "a" still comes first in the header and isn't
  // moved behind "c".
  storage.setCookies(setBy(url, "a=9"), std::nullopt, std::nullopt);
  EXPECT_EQ(headerFor(storage, url), "a=9;b=2;c=3;");
  // Found at index 2 although the stored value is 3 and not 0, as the lookup goes by name and
  // domain.
  EXPECT_EQ(storage.indexOfCookie(setBy(url, "c=0")[0]), 2u);
  // The same name with another domain is another cookie.
  EXPECT_EQ(storage.indexOfCookie(setBy(url, "c=0; Domain=gw.example.test")[0]), nembril::kZRHTTPCookieNotFound);

  // A deletion is an ordinary store call with an already expired cookie. It has to match the
  // stored one in name and domain, which it does here because both were set by the same host
  // without a Domain.
  storage.setCookies(setBy(url, "a=; Max-Age=0"), std::nullopt, std::nullopt);
  storage.setCookies(setBy(url, "c=x; Expires=Wed, 31 Dec 2025 23:59:00 GMT"), std::nullopt, std::nullopt);
  EXPECT_EQ(headerFor(storage, url), "b=2;");
  // Past its Max-Age a cookie is neither sent nor kept.
  clock.advance(61);
  EXPECT_EQ(headerFor(storage, url), "");
  EXPECT_TRUE(storage.cookies().empty());

  storage.setCookies(setBy(url, "d=4, e=5"), std::nullopt, std::nullopt);
  storage.deleteCookie(setBy(url, "d=0")[0]);
  EXPECT_EQ(headerFor(storage, url), "e=5;");
  storage.deleteAllCookies();
  EXPECT_EQ(headerFor(storage, url), "");
}

TEST(ZRHTTPCookieTest, OperationCookiesServeOneRequestOfTheirType) {
  ZRHTTPCookieStorage storage;
  const std::string url = "http://gw.example.test/mgw.htm";
  storage.setCookies(setBy(url, "store=1"), std::nullopt, std::nullopt);
  const auto once = ZRHTTPCookie(platform::Dictionary{{"Name", "once"}, {"Value", "2"}});
  storage.setCookiesForOperationType({once}, "op.a");
  storage.setCookiesForOperationType({once}, std::nullopt);  // no type: nothing

  EXPECT_EQ(headerFor(storage, url, "op.b"), "store=1;");
  EXPECT_EQ(headerFor(storage, url, std::nullopt), "store=1;");
  // The operation's list stands in for the store's cookies and isn't added to them, so "store=1"
  // is missing from this one request. The two requests before it, of another type and of none,
  // left the list untouched.
  EXPECT_EQ(headerFor(storage, url, "op.a"), "once=2;");
  EXPECT_EQ(storage.operationCookies("op.a"), std::nullopt);
  EXPECT_EQ(headerFor(storage, url, "op.a"), "store=1;");

  // An empty list takes the type's list away.
  storage.setCookiesForOperationType({once}, "op.a");
  storage.setCookiesForOperationType({}, "op.a");
  EXPECT_EQ(headerFor(storage, url, "op.a"), "store=1;");
}

// Eight threads make 400 requests for one list, and exactly one may get it. That holds only if the
// store looks the list up and removes it as one step; with a gap between the two, a second thread
// could be served as well.
TEST(ZRHTTPCookieTest, AnOperationListServesOneRequestWhenManyAskAtOnce) {
  ZRHTTPCookieStorage storage;
  const std::string url = "http://gw.example.test/mgw.htm";
  storage.setCookiesForOperationType({ZRHTTPCookie(platform::Dictionary{{"Name", "once"}, {"Value", "1"}})}, "op.a");
  constexpr int kThreads = 8;
  std::atomic<int> servedOnce{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads run. The store, the
    // URL and the counter are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string name = "t" + std::to_string(t);
        storage.setCookies(setBy(url, name + "=" + std::to_string(i)), std::nullopt, std::nullopt);
        if (headerFor(storage, url, "op.a").find("once=1;") != std::string::npos) ++servedOnce;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(servedOnce.load(), 1);
  // Each thread's cookie was replaced in place, never added twice.
  EXPECT_EQ(storage.cookies().size(), static_cast<std::size_t>(kThreads));
  // Lengths are compared, not text, because the order of the cookies depends on which thread
  // stored first. Every thread ends on 49, so each pair has 6 characters and the header 8 * 6 =
  // 48. This needs one-digit thread numbers; more than ten threads would break the sum.
  EXPECT_EQ(headerFor(storage, "http://gw.example.test/").size(), std::string("t0=49;").size() * kThreads);
}

}  // namespace
