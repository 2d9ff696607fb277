/*
 * Checks how Set-Cookie text and property dictionaries become cookies, which URLs those cookies
 * are sent to, and how the shared store keeps, orders and expires them. A refused cookie comes
 * back as an empty result, which the first tables mark with a null expected domain or name. Where
 * expiry matters a TestClock is set up first, and times are compared with its wallNow(). The store
 * is a single shared object, so its tests rely on finding it empty; the expiry and ordering tests
 * leave it empty at their end.
 */
#include "platform/HTTPCookie.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/testing/TestClock.h"

namespace platform {
namespace {

// A text that does not parse is recorded as a failure and a fixed URL is returned, because the
// fatal ASSERT macros cannot be used in a function that returns a value.
URL url(std::string_view text) {
  auto parsed = URL::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *URL::parse("http://invalid.test/");
}

std::vector<std::string> names(const std::vector<HTTPCookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name());
  return out;
}

// --- Parsing and matching ----------------------------------------------------------------------------

struct MatchCase {
  const char* setCookie;
  const char* origin;
  const char* domain;  // nullptr: the cookie is rejected
  const char* path;
  std::vector<const char*> sentTo;
  std::vector<const char*> notSentTo;
};

TEST(HTTPCookieTest, DomainPathAndSecureRules) {
  // In the first row the request path /dir/page gives the default path /dir. A path matches at a
  // slash boundary, so /dir/sub/x gets the cookie and /directory does not. Host case and port make
  // no difference, and the scheme matters just for Secure cookies. A later empty Domain leaves the
  // earlier example.com in force.
  const std::vector<MatchCase> cases = {
      // Host-only: exactly the host, default path from the request path.
      {"a=1",
       "http://www.example.com/dir/page",
       "www.example.com",
       "/dir",
       {"http://www.example.com/dir", "http://WWW.example.com/dir/sub/x", "https://www.example.com:8443/dir/"},
       {"http://example.com/dir", "http://sub.www.example.com/dir", "http://www.example.com/",
        "http://www.example.com/directory"}},
      // Domain cookie: the domain and its subdomains, never a look-alike.
      {"a=1; Domain=example.com; Path=/",
       "http://www.example.com/x",
       ".example.com",
       "/",
       {"http://example.com", "http://a.b.example.com/x"},
       {"http://notexample.com/", "http://example.org/"}},
      {"a=1; domain=.Example.COM; path=/p",
       "http://Example.com/",
       ".example.com",
       "/p",
       {"http://m.example.com/p/q"},
       {"http://m.example.com/pq"}},
      {"a=1; Domain=example.com; Domain=", "http://www.example.com/", ".example.com", "/", {"http://example.com/"}, {}},
      // A Domain equal to the host covers its subdomains too; a single label or an IP address naming
      // the host stays host-only.
      {"a=1; Domain=www.example.com",
       "http://www.example.com/",
       ".www.example.com",
       "/",
       {"http://www.example.com/", "http://x.www.example.com/"},
       {"http://example.com/"}},
      {"a=1; Domain=localhost", "http://localhost/", "localhost", "/", {"http://localhost/"}, {"http://a.localhost/"}},
      {"a=1; Domain=127.0.0.1", "http://127.0.0.1:8080/a/b", "127.0.0.1", "/a", {"http://127.0.0.1:9/a"}, {}},
      // A relative Path falls back to the default path.
      {"a=1; Path=docs", "http://h.test/x/y", "h.test", "/x", {}, {}},
      {"a=1; Path=/docs",
       "http://h.test/",
       "h.test",
       "/docs",
       {"http://h.test/docs", "http://h.test/docs/", "http://h.test/docs/x"},
       {"http://h.test/docsx", "http://h.test/"}},
      // Secure: https only.
      {"s=1; Secure; HttpOnly", "https://h.test/", "h.test", "/", {"https://h.test/"}, {"http://h.test/"}},
      // Rejected: a foreign domain, a look-alike suffix, a single label, part of an IP address, a subdomain.
      {"a=1; Domain=other.com", "http://www.example.com/", nullptr, nullptr, {}, {}},
      {"a=1; Domain=ample.com", "http://www.example.com/", nullptr, nullptr, {}, {}},
      {"a=1; Domain=com", "http://www.example.com/", nullptr, nullptr, {}, {}},
      {"a=1; Domain=0.0.1", "http://127.0.0.1/", nullptr, nullptr, {}, {}},
      {"a=1; Domain=sub.www.example.com", "http://www.example.com/", nullptr, nullptr, {}, {}},
      {"=1", "http://h.test/", nullptr, nullptr, {}, {}},
      {"novalue", "http://h.test/", nullptr, nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setCookie) + " from " + c.origin);
    const auto cookie = HTTPCookie::cookieWithSetCookieString(c.setCookie, url(c.origin));
    if (!c.domain) {
      EXPECT_FALSE(cookie);
      continue;
    }
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->domain(), c.domain);
    EXPECT_EQ(cookie->path(), c.path);
    // The leading dot in the stored domain separates a domain cookie from a host-only one, so the
    // expected flag is derived from it.
    EXPECT_EQ(cookie->isHostOnly(), c.domain[0] != '.');
    for (const char* to : c.sentTo) EXPECT_TRUE(cookie->matchesURL(url(to))) << to;
    for (const char* to : c.notSentTo) EXPECT_FALSE(cookie->matchesURL(url(to))) << to;
  }
}

TEST(HTTPCookieTest, NameAndValueOfTheFirstPair) {
  struct Case {
    const char* setCookie;
    const char* name;  // nullptr: the cookie is rejected
    const char* value;
  };
  // The split is at the first =, so "a=b=c" gives the value b=c. Blanks around name and value are
  // trimmed, those inside stay. An empty value is accepted, but an empty name is refused, and so
  // is a comma or a control character in the name.
  const std::vector<Case> cases = {
      {"foo bar=baz", "foo bar", "baz"},
      {"  foo bar \t= baz qux ; Path=/", "foo bar", "baz qux"},
      {"a=b=c", "a", "b=c"},
      {"a=", "a", ""},
      {" =1", nullptr, nullptr},
      {"a,b=1", nullptr, nullptr},
      {"a\x01b=1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setCookie);
    const auto cookie = HTTPCookie::cookieWithSetCookieString(c.setCookie, url("http://h.test/"));
    if (!c.name) {
      EXPECT_FALSE(cookie);
      continue;
    }
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->name(), c.name);
    EXPECT_EQ(cookie->value(), c.value);
  }
  const auto blank = HTTPCookie::cookieWithSetCookieString("foo bar=baz", url("http://h.test/"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies({*blank}).entries()[0].second, "foo bar=baz");
  EXPECT_EQ(blank->properties().get("Name"), Value("foo bar"));
  EXPECT_TRUE(HTTPCookie::cookieWithProperties(blank->properties()));
}

TEST(HTTPCookieTest, DefaultPath) {
  // The default path runs up to the last slash of the path without including it, and is "/" when
  // that leaves nothing: /a/b/ gives /a/b and /a gives /. Slashes in the query do not count.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http://h.test", "/"},      {"http://h.test/", "/"},        {"http://h.test/a", "/"},
      {"http://h.test/a/b", "/a"}, {"http://h.test/a/b/", "/a/b"}, {"http://h.test/a/b?q=/x/y", "/a"},
  };
  for (const auto& [origin, path] : cases) {
    const auto cookie = HTTPCookie::cookieWithSetCookieString("a=1", url(origin));
    ASSERT_TRUE(cookie) << origin;
    EXPECT_EQ(cookie->path(), path) << origin;
  }
}

TEST(HTTPCookieTest, CookieDates) {
  // The first three rows write the same second in three layouts, and the two-digit year 15 means
  // 2015. Nothing is rolled over: 29 February 2021, which does not exist, and hour 25 give no
  // date. The epoch gives 0, a valid date that must stay distinct from no date.
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
      {"Wed Oct 21 07:28:00 2015", 1445412480},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
      {"Sun, 29 Feb 2021 12:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 25:28:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseCookieDate(text), expected) << text;
  EXPECT_EQ(formatCookieDate(1445412480), "Wed, 21 Oct 2015 07:28:00 GMT");
}

// The platform's response joins repeated fields with ", "; dates keep their commas.
TEST(HTTPCookieTest, JoinedSetCookieFieldsSplitOutsideExpiresDates) {
  HTTPHeaderFields fields;
  fields.add("Set-Cookie", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/");
  fields.add("Set-Cookie", "b=x,y; HttpOnly");
  // This one field holds two cookies: the comma after Friday belongs to the date, the one after
  // GMT starts d.
  fields.add("Set-Cookie", "c=3; expires=Friday, 01-Jan-38 00:00:00 GMT, d=4");
  fields.add("Set-Cookie", "e=5; Domain=evil.test");  // rejected, the rest stays
  fields.add("Set-Cookie", "f=6");
  fields.add("Set-Cookie", "g h=7");
  EXPECT_EQ(*fields.get("set-cookie"),
            "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/, b=x,y; HttpOnly, c=3; expires=Friday, 01-Jan-38 "
            "00:00:00 GMT, d=4, e=5; Domain=evil.test, f=6, g h=7");

  const auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(fields, url("http://h.test/p/q"));
  // e is missing because its Domain is foreign to h.test, yet d and f on either side of it are
  // kept.
  ASSERT_EQ(names(cookies), (std::vector<std::string>{"a", "b", "c", "d", "f", "g h"}));
  EXPECT_EQ(cookies[0].expiresDate(), parseCookieDate("Wed, 21 Oct 2037 07:28:00 GMT"));
  EXPECT_EQ(cookies[0].path(), "/");
  EXPECT_EQ(cookies[1].value(), "x,y");
  EXPECT_TRUE(cookies[1].isHTTPOnly());
  EXPECT_EQ(cookies[2].expiresDate(), parseCookieDate("Fri, 01 Jan 2038 00:00:00 GMT"));
  EXPECT_TRUE(cookies[3].isSessionOnly());
  // d has no Path of its own, so it takes the default from /p/q and not the / given for a.
  EXPECT_EQ(cookies[3].path(), "/p");

  EXPECT_TRUE(HTTPCookie::cookiesWithResponseHeaderFields(HTTPHeaderFields{}, url("http://h.test/")).empty());
}

// --- Expiry on the test clock ----------------------------------------------------------------------

TEST(HTTPCookieTest, ExpiryFollowsMaxAgeThenExpires) {
  testing::TestClock clock;  // 2026-01-01
  const URL origin = url("http://h.test/");
  struct Case {
    const char* text;
    std::optional<double> expires;  // relative to now; nothing: session-only
  };
  // Max-Age wins over Expires in either order, but one that is not a number is ignored and Expires
  // counts. For an age of zero or less the expected date is wallNow() - wallNow() = 0, the epoch,
  // so the cookie is long expired. Discard drops the expiry altogether.
  const std::vector<Case> cases = {
      {"a=1", std::nullopt},
      {"a=1; Max-Age=60", 60},
      {"a=1; Expires=Thu, 01 Jan 2026 01:00:00 GMT", 3600},
      {"a=1; Max-Age=60; Expires=Thu, 01 Jan 2026 01:00:00 GMT", 60},
      {"a=1; Expires=Thu, 01 Jan 2026 01:00:00 GMT; Max-Age=0", -clock.wallNow()},
      {"a=1; Max-Age=-5", -clock.wallNow()},
      {"a=1; Max-Age=soon; Expires=Thu, 01 Jan 2026 01:00:00 GMT", 3600},
      {"a=1; Max-Age=60; Discard", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cookie = HTTPCookie::cookieWithSetCookieString(c.text, origin);
    ASSERT_TRUE(cookie) << c.text;
    if (!c.expires) {
      EXPECT_TRUE(cookie->isSessionOnly()) << c.text;
    } else {
      EXPECT_EQ(cookie->expiresDate(), clock.wallNow() + *c.expires) << c.text;
    }
  }
}

TEST(HTTPCookieTest, StoreDropsCookiesAsTheyExpire) {
  testing::TestClock clock;
  auto& storage = HTTPCookieStorage::shared();
  const URL origin = url("http://h.test/");
  HTTPHeaderFields fields;
  fields.add("Set-Cookie", "short=1; Max-Age=60");
  fields.add("Set-Cookie", "long=2; Expires=Fri, 02 Jan 2026 00:00:00 GMT");
  fields.add("Set-Cookie", "session=3");
  fields.add("Set-Cookie", "past=4; Expires=Wed, 31 Dec 2025 23:59:59 GMT");
  storage.setCookies(HTTPCookie::cookiesWithResponseHeaderFields(fields, origin), origin, std::nullopt);
  // past was over before it arrived, so the store does not list it. The other three share the path
  // / and come in the order they were set.
  EXPECT_EQ(names(storage.cookiesForURL(origin)), (std::vector<std::string>{"short", "long", "session"}));

  // short is gone after exactly 60 seconds, so a cookie ends at the moment of its expiry time and
  // not after it.
  clock.advance(60);
  EXPECT_EQ(names(storage.cookiesForURL(origin)), (std::vector<std::string>{"long", "session"}));
  // The clock now stands 60 seconds past the start of 2 January, which ends long, while session
  // has no date to reach.
  clock.advance(86400);
  EXPECT_EQ(names(storage.cookies()), (std::vector<std::string>{"session"}));

  // An expired cookie of the same name, domain and path deletes the stored one.
  storage.setCookie(*HTTPCookie::cookieWithSetCookieString("session=; Max-Age=0", origin));
  EXPECT_TRUE(storage.cookies().empty());
}

// --- Property dictionaries ----------------------------------------------------------------------------

TEST(HTTPCookieTest, PropertiesRoundTrip) {
  testing::TestClock clock;
  const URL origin = url("https://api.example.com:8443/v1/call");
  const std::vector<const char*> texts = {
      "sid=abc; Domain=example.com; Path=/; Max-Age=3600; Secure; HttpOnly; SameSite=Lax; Priority=High",
      "tok=v; Version=1; Comment=hi; CommentURL=http://example.com/c; Port=\"8443,443\"",
      "plain=1",
  };
  for (const char* text : texts) {
    const auto cookie = HTTPCookie::cookieWithSetCookieString(text, origin);
    ASSERT_TRUE(cookie) << text;
    const Dictionary properties = cookie->properties();
    const auto back = HTTPCookie::cookieWithProperties(properties);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *cookie) << Value(properties).description();
  }
  const Dictionary properties = HTTPCookie::cookieWithSetCookieString(texts[0], origin)->properties();
  // Max-Age is stored as the absolute time it stands for. Keeping the relative age would start the
  // 3600 seconds afresh whenever a cookie is rebuilt, hence the check below that the key is
  // absent.
  EXPECT_EQ(properties.get("Expires"), Value::date(clock.wallNow() + 3600));
  EXPECT_EQ(properties.get("Domain"), Value(".example.com"));
  EXPECT_EQ(properties.get("Secure"), Value(true));
  EXPECT_EQ(properties.get("SameSite"), Value("Lax"));
  EXPECT_EQ(properties.get("Priority"), Value("High"));
  EXPECT_FALSE(properties.contains("Max-Age"));
}

TEST(HTTPCookieTest, CookieFromPlatformStyleProperties) {
  testing::TestClock clock;
  // Values may come as text: "TRUE" sets a flag, a date string is parsed, and the domain is folded
  // to lower case.
  const auto cookie = HTTPCookie::cookieWithProperties(Dictionary{{"Name", "sid"},
                                                                  {"Value", "abc"},
                                                                  {"Domain", ".Example.com"},
                                                                  {"Path", "/"},
                                                                  {"Expires", "Fri, 02 Jan 2026 00:00:00 GMT"},
                                                                  {"Secure", "TRUE"},
                                                                  {"HTTPOnly", "TRUE"},
                                                                  {"Version", 1}});
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->domain(), ".example.com");
  EXPECT_EQ(cookie->expiresDate(), clock.wallNow() + 86400);
  EXPECT_TRUE(cookie->isSecure());
  EXPECT_TRUE(cookie->isHTTPOnly());
  EXPECT_EQ(cookie->version(), 1);

  const auto fromOrigin = HTTPCookie::cookieWithProperties(Dictionary{
      {"Name", "a"}, {"Value", "1"}, {"OriginURL", "http://Host.test/x/y"}, {"Max-Age", "60"}, {"Secure", "FALSE"}});
  ASSERT_TRUE(fromOrigin);
  EXPECT_EQ(fromOrigin->domain(), "host.test");
  EXPECT_TRUE(fromOrigin->isHostOnly());
  // A Set-Cookie line would take /x from this URL, but properties without a Path give /.
  EXPECT_EQ(fromOrigin->path(), "/");
  EXPECT_EQ(fromOrigin->expiresDate(), clock.wallNow() + 60);
  // The text FALSE has to be read as a word; taking any non-empty text as true would make this
  // cookie Secure.
  EXPECT_FALSE(fromOrigin->isSecure());

  // Each row has its own reason for refusal: no name, an empty name, neither domain nor origin, an
  // origin that does not parse, an expiry in the past, a zero Max-Age, a semicolon in the name. A
  // Set-Cookie string with Max-Age=0 does give a cookie, since the store needs one to delete by.
  const std::vector<Dictionary> invalid = {
      Dictionary{{"Value", "1"}, {"Domain", "h.test"}},
      Dictionary{{"Name", ""}, {"Value", "1"}, {"Domain", "h.test"}},
      Dictionary{{"Name", "a"}, {"Value", "1"}},
      Dictionary{{"Name", "a"}, {"Value", "1"}, {"OriginURL", "not a url"}},
      Dictionary{{"Name", "a"}, {"Value", "1"}, {"Domain", "h.test"}, {"Expires", Value::date(clock.wallNow() - 1)}},
      Dictionary{{"Name", "a"}, {"Value", "1"}, {"Domain", "h.test"}, {"Max-Age", 0}},
      Dictionary{{"Name", "a;b"}, {"Value", "1"}, {"Domain", "h.test"}},
  };
  for (const auto& properties : invalid)
    EXPECT_FALSE(HTTPCookie::cookieWithProperties(properties)) << Value(properties).description();
}

// --- Request header and the store ------------------------------------------------------------------------

TEST(HTTPCookieTest, RequestHeaderFields) {
  const URL origin = url("http://h.test/");
  const std::vector<HTTPCookie> cookies = {*HTTPCookie::cookieWithSetCookieString("a=1", origin),
                                           *HTTPCookie::cookieWithSetCookieString("b=2; Path=/", origin)};
  const auto fields = HTTPCookie::requestHeaderFieldsWithCookies(cookies);
  // The pairs share one Cookie field in the order given, and with no cookies there is no field at
  // all, not an empty one.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.entries()[0], (HTTPHeaderFields::Entry{"Cookie", "a=1; b=2"}));
  EXPECT_TRUE(HTTPCookie::requestHeaderFieldsWithCookies({}).empty());
}

TEST(HTTPCookieTest, StoreReplacesByNameDomainAndPathAndOrdersByPathThenCreation) {
  testing::TestClock clock;
  auto& storage = HTTPCookieStorage::shared();
  const URL origin = url("http://www.h.test/a/b/c");
  // The step of one second gives each cookie its own creation time, which the order and the
  // removal by date below depend on.
  auto set = [&](const char* text) {
    storage.setCookies({*HTTPCookie::cookieWithSetCookieString(text, origin)}, origin, origin);
    clock.advance(1);
  };
  set("first=1; Path=/");
  set("deep=1; Path=/a/b");
  set("dom=1; Domain=h.test; Path=/");
  set("first=2; Path=/a");  // another path: a second cookie
  set("first=3; Path=/");   // replaces the first one, keeping its place
  set("dom=2; Domain=h.test; Path=/");
  set("other=1; Path=/x");

  // Longer paths come first: /a/b, then /a, then the two at /. Of those, first=3 precedes dom=2
  // because it took over the place of first=1. other is at /x and does not match.
  const auto sent = storage.cookiesForURL(url("http://www.h.test/a/b/c"));
  std::vector<std::string> pairs;
  for (const auto& c : sent) pairs.push_back(c.requestHeaderField());
  EXPECT_EQ(pairs, (std::vector<std::string>{"deep=1", "first=2", "first=3", "dom=2"}));
  EXPECT_EQ(names(storage.cookiesForURL(url("http://h.test/a"))), (std::vector<std::string>{"dom"}));
  EXPECT_EQ(storage.cookies().size(), 5u);

  storage.deleteCookie(sent[2]);  // first=3 at "/"
  EXPECT_EQ(names(storage.cookiesForURL(url("http://www.h.test/"))), (std::vector<std::string>{"dom"}));
  // The seven calls took 7 seconds and other was set at second 6, which is exactly this limit, so
  // the limit itself is included. The three cookies set earlier stay.
  storage.removeCookiesSinceDate(clock.wallNow() - 1);  // other=1, the newest
  EXPECT_EQ(storage.cookies().size(), 3u);
  storage.deleteAllCookies();
  EXPECT_TRUE(storage.cookies().empty());
}

TEST(HTTPCookieTest, StoreIsSafeAcrossThreads) {
  auto& storage = HTTPCookieStorage::shared();
  const URL origin = url("http://h.test/");
  constexpr int kQueues = 4;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(DispatchQueue::createSerial("cookie-test-" + std::to_string(q)));
    // Each queue writes under a name of its own, so the four do not replace each other's cookie
    // and the final count is known, however their rounds interleave.
    queues.back()->async([&storage, origin, q] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "c" + std::to_string(q) + "=" + std::to_string(i);
        storage.setCookie(*HTTPCookie::cookieWithSetCookieString(text, origin));
        (void)storage.cookiesForURL(origin);
      }
    });
  }
  // The empty sync runs behind the queue's rounds, so no writer is left after this loop.
  for (auto& queue : queues) queue->sync([] {});
  const auto cookies = storage.cookiesForURL(origin);
  ASSERT_EQ(cookies.size(), static_cast<std::size_t>(kQueues));
  // The rounds run in order within one task, so the last value written under each name is 199.
  for (const auto& c : cookies) EXPECT_EQ(c.value(), std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace platform
