/*
 * Checks the URL parser with its escaping helpers, then the header fields, error texts and output
 * streams that requests and downloads build on. The tests are independent of each other and
 * compare exact text, so spelling, order and escaping are part of what they fix. The stream tests
 * also follow a life cycle: a stream takes bytes just between open() and close(), and a failed
 * open shows in its status and error.
 */
#include "platform/URL.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/Error.h"
#include "platform/OutputStream.h"
#include "platform/Sandbox.h"
#include "platform/URLRequest.h"

namespace platform {
namespace {

TEST(URLTest, ParsesTheParts) {
  auto url = URL::parse("HTTPS://user:pw@Example.COM:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(url);
  // The full text keeps its spelling, while scheme() is lowercased and host() is not. path() stays
  // escaped; decodedPath() turns %20 into a space.
  EXPECT_EQ(url->absoluteString(), "HTTPS://user:pw@Example.COM:8443/a%20b/c?x=1&y=2#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "Example.COM");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a%20b/c");
  EXPECT_EQ(url->decodedPath(), "/a b/c");
  EXPECT_EQ(url->query(), "x=1&y=2");
  EXPECT_EQ(url->fragment(), "frag");

  auto bare = URL::parse("http://127.0.0.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path(), "");
  // A port missing from the text stays missing in port(); effectivePort() fills in the scheme's
  // default, 80 for http and 443 for https.
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->effectivePort(), 80);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(URL::parse("https://h/")->effectivePort(), 443);
  EXPECT_EQ(URL::parse("http://h/?")->query(), "");

  auto v6 = URL::parse("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  // The brackets belong to the URL syntax, not to the host, so host() drops them and the colons
  // inside are not taken for a port separator.
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->port(), 8080);

  // Without slashes after the scheme, the rest of the text becomes the path. The next test shows
  // that http does not get this treatment: http:opaque is refused.
  auto opaque = URL::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme(), "mailto");
  EXPECT_EQ(opaque->path(), "someone@example.com");
  EXPECT_EQ(opaque->host(), "");
}

TEST(URLTest, RefusesTextThatIsNotAURL) {
  // Covers missing or malformed schemes, ports that are out of range (99999 is above 65535) or not
  // numeric, http without a host, an unclosed bracket, and raw spaces, control characters and
  // angle brackets, which must be escaped beforehand.
  for (const char* text :
       {"", "no scheme", "/relative/path", "://x", "1http://h/", "http://h:99999/", "http://h:8a/", "http:///path",
        "http:opaque", "http://h/a b", "http://h/\n", "http://h/\x7f", "http://h/<x>", "http://[::1/"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

TEST(URLTest, AppendingPathComponentKeepsQueryAndEscapes) {
  // The component goes at the end of the path, before the query, with its space escaped. Exactly
  // one slash separates it, whether or not the path already ends in one.
  EXPECT_EQ(URL::parse("http://h/a?q=1")->appendingPathComponent("b c")->absoluteString(), "http://h/a/b%20c?q=1");
  EXPECT_EQ(URL::parse("http://h/a/")->appendingPathComponent("b")->absoluteString(), "http://h/a/b");
  EXPECT_EQ(URL::parse("http://h")->appendingPathComponent("b")->absoluteString(), "http://h/b");
}

TEST(URLTest, PercentEscapeAndDecode) {
  const std::string formExtra = "!*'();:@&=+$,/?%#[]";
  // The second argument names further characters to escape, here the ones with a meaning in forms.
  // Non-ASCII text is escaped byte by byte in UTF-8, so é becomes %C3%A9.
  EXPECT_EQ(percentEscape("a b&c=d/é", formExtra), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(percentEscape("a b&c=d/", ""), "a%20b&c=d/");
  EXPECT_EQ(percentEscape("\"<>\\^`{|}", ""), "%22%3C%3E%5C%5E%60%7B%7C%7D");
  // A plus sign is kept as it is, not read as a space as form decoding would.
  EXPECT_EQ(percentDecode("a%20b%26c%C3%A9+"), "a b&cé+");
  EXPECT_EQ(percentDecode(percentEscape("x y=z", formExtra)), "x y=z");
  // Decoding fails on a cut-off or non-hex escape, and also on %C3 and %FF, whose bytes alone are
  // not valid UTF-8.
  for (const char* bad : {"%", "%2", "%zz", "%C3", "%FF"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

TEST(HTTPHeaderFieldsTest, CaseInsensitiveOrderedAndJoined) {
  HTTPHeaderFields fields;
  fields.set("Content-Type", "text/xml");
  fields.set("X-Empty", "");
  fields.add("set-cookie", "a=1");
  fields.add("Set-Cookie", "b=2");
  // Replacing a value keeps the field's position and its first spelling, so entry 0 is still named
  // Content-Type. add() instead joins to the existing value, which leaves three fields.
  fields.set("content-type", "application/json");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.entries()[0], (HTTPHeaderFields::Entry{"Content-Type", "application/json"}));
  EXPECT_EQ(fields.entries()[1], (HTTPHeaderFields::Entry{"X-Empty", ""}));
  EXPECT_EQ(fields.get("SET-COOKIE"), "a=1, b=2");
  EXPECT_TRUE(fields.contains("x-empty"));
  fields.remove("X-EMPTY");
  EXPECT_FALSE(fields.contains("X-Empty"));
  EXPECT_EQ(fields.dictionary().keys(), (std::vector<std::string>{"Content-Type", "set-cookie"}));
}

TEST(ErrorTest, DescriptionTexts) {
  Error plain("KMRpcErrorDomain", 3);
  EXPECT_EQ(plain.localizedDescription(), "The operation couldn't be completed. (KMRpcErrorDomain error 3.)");
  EXPECT_EQ(plain.description(),
            "Error Domain=KMRpcErrorDomain Code=3 \"The operation couldn't be completed. (KMRpcErrorDomain error 3.)\" "
            "UserInfo={}");
  // A localized description in the user info replaces the sentence otherwise built from domain and
  // code, and it is still listed under UserInfo.
  Error described(std::string(kURLErrorDomain), kURLErrorTimedOut,
                  Dictionary{{std::string(kURLErrorFailingURLStringErrorKey), Value("http://h/x")},
                             {std::string(kLocalizedDescriptionKey), Value("The request timed out.")}});
  EXPECT_EQ(described.description(),
            "Error Domain=URLErrorDomain Code=-1001 \"The request timed out.\" "
            "UserInfo={ErrorFailingURLStringKey=http://h/x, LocalizedDescription=The request timed out.}");
  EXPECT_EQ(Error().userInfo().size(), 0u);
}

TEST(OutputStreamTest, MemoryStreamKeepsWhatWasWrittenWhileOpen) {
  auto stream = OutputStream::toMemory();
  const Bytes chunk{'a', 'b', 'c'};
  EXPECT_FALSE(stream->hasSpaceAvailable());
  EXPECT_EQ(stream->write(chunk), -1);
  stream->open();
  EXPECT_TRUE(stream->hasSpaceAvailable());
  EXPECT_EQ(stream->write(chunk), 3);
  // Writing zero bytes to an open stream returns 0, which callers can tell from the -1 of a stream
  // that is not open.
  EXPECT_EQ(stream->write(chunk.data(), 0), 0);
  EXPECT_EQ(stream->write(chunk), 3);
  stream->close();
  EXPECT_EQ(stream->write(chunk), -1);
  EXPECT_FALSE(stream->hasSpaceAvailable());
  // The bytes stay readable after close(), and the refused writes before and after left nothing
  // behind.
  EXPECT_EQ(stream->data(), (Bytes{'a', 'b', 'c', 'a', 'b', 'c'}));
  EXPECT_EQ(stream->streamStatus(), StreamStatus::Closed);
}

TEST(OutputStreamTest, FileStreamTruncatesOrAppends) {
  const std::string path = homeDirectory() + "/download.tmp";
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto write = [&](bool append, const std::string& text) {
    auto stream = OutputStream::toFile(path, append);
    stream->open();
    EXPECT_EQ(stream->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              static_cast<long long>(text.size()));
    stream->close();
    // A file stream keeps no copy of its bytes in memory, so data() is empty even after a
    // successful write.
    EXPECT_TRUE(stream->data().empty());
  };
  // The first write truncates, the second appends to it, and the last truncates again, leaving
  // just its own text.
  write(false, "first ");
  write(true, "resumed");
  EXPECT_EQ(read(), "first resumed");
  write(false, "anew");
  EXPECT_EQ(read(), "anew");

  // Opening does not create missing directories. The failure is reported by status and error, and
  // later writes return -1.
  auto broken = OutputStream::toFile(homeDirectory() + "/missing/dir/file", false);
  broken->open();
  EXPECT_EQ(broken->streamStatus(), StreamStatus::Error);
  EXPECT_TRUE(broken->streamError());
  EXPECT_EQ(broken->write(Bytes{1}), -1);
}

}  // namespace
}  // namespace platform
