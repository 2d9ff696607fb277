/*
 * Feeds the gateway's codec functions small inputs and compares the results: bodies are packed and
 * inflated again, record text is split, byte ranges are decided, paths are cleaned, and request
 * heads and queries are parsed. No gateway or socket is started, and the tests share no state.
 * Refusals show in different ways: gunzip answers an error text, decideRange a kind, and
 * safeRelativePath no value.
 */
#include "gateway/Codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

TEST(GatewayGunzipTest, InflatesMembersAndRefusesWhatIsNotOneGzipBody) {
  const std::string text = "a,b$$c,d$$";
  EXPECT_EQ(gunzip(gzip(text)).value(), text);
  // Two members one after the other form one body.
  EXPECT_EQ(gunzip(gzip("one$$") + gzip("two$$")).value(), "one$$two$$");

  const std::string packed = gzip(text);
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // Dropping 4 bytes removes half of gzip's 8-byte trailer. The corrupt case keeps 10 bytes, the
  // length of a plain gzip header, and goes on with 0xff, which names a reserved deflate block
  // type.
  const Case cases[] = {
      {"empty", "", "empty body"},
      {"plain text", "a,b$$", "body is not gzip data"},
      {"truncated", packed.substr(0, packed.size() - 4), "truncated gzip data"},
      {"trailing bytes", packed + "xyz", "trailing bytes after the gzip data"},
      {"corrupt", packed.substr(0, 10) + std::string(12, '\xff'), "invalid gzip data"},
  };
  for (const auto& c : cases) {
    auto result = gunzip(c.body);
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error(), ::testing::StartsWith(c.error)) << c.name;
  }
}

TEST(GatewayGunzipTest, StopsAtTheLimitWithoutInflatingTheRest) {
  // 64 MiB of zeros packs into about 64 KiB; with a 1 MiB limit the gunzip
  // must give up instead of building the whole text.
  const std::string bomb = gzip(std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 200u * 1024);
  auto result = gunzip(bomb, 1u << 20);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "inflated body exceeds 1048576 bytes");
  EXPECT_TRUE(gunzip(gzip(std::string(1u << 20, 'x')), 1u << 20)) << "exactly the limit is fine";
}

TEST(GatewayRecordSplitTest, SplitsOnTheTerminatorAndFlagsTrailingText) {
  EXPECT_THAT(splitRecords("a,b$$c$$"), ElementsAre(FieldsAre("a,b", true), FieldsAre("c", true)));
  // Four signs in a row are two terminators, so an empty but complete record stands between "a"
  // and the unfinished "b".
  EXPECT_THAT(splitRecords("a$$$$b"), ElementsAre(FieldsAre("a", true), FieldsAre("", true), FieldsAre("b", false)));
  EXPECT_THAT(splitRecords("$ single $ signs $"), ElementsAre(FieldsAre("$ single $ signs $", false)));
  EXPECT_TRUE(splitRecords("").empty());
}

TEST(GatewayRangeTest, DecidesSingleByteRanges) {
  using Kind = RangeDecision::Kind;
  struct Case {
    const char* header;
    Kind kind;
    std::uint64_t first, last;
  };
  // The file has 5000 bytes, so the last offset is 4999: "-100" starts at 5000 - 100 = 4900, and
  // "-9000" is cut to the whole file. Several ranges, other units and unreadable numbers fall back
  // to the full file instead of an error.
  const Case cases[] = {
      {"", Kind::Full, 0, 0},
      {"bytes=1000-", Kind::Partial, 1000, 4999},
      {"bytes=10-19", Kind::Partial, 10, 19},
      {"bytes=4990-9999", Kind::Partial, 4990, 4999},
      {"bytes=-100", Kind::Partial, 4900, 4999},
      {"bytes=-9000", Kind::Partial, 0, 4999},
      {"bytes=4999-4999", Kind::Partial, 4999, 4999},
      {"bytes=5000-", Kind::Unsatisfiable, 0, 0},
      {"bytes=5-2", Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", Kind::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", Kind::Full, 0, 0},
      {"items=0-1", Kind::Full, 0, 0},
      {"bytes=x-", Kind::Full, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeDecision decision = decideRange(c.header, 5000);
    EXPECT_EQ(decision.kind, c.kind) << c.header;
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(decision.first, c.first) << c.header;
      EXPECT_EQ(decision.last, c.last) << c.header;
    }
  }
  EXPECT_EQ(decideRange("bytes=0-", 0).kind, Kind::Unsatisfiable) << "an empty file has no byte 0";
}

TEST(GatewayPathTest, RefusesEveryWayOut) {
  EXPECT_EQ(safeRelativePath("a/b.bin"), "a/b.bin");
  EXPECT_EQ(safeRelativePath("./a//b.bin"), "a/b.bin");
  // "a/.." and "." stay inside the directory but name no file in it, so they are refused too.
  for (const char* path : {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "."}) {
    EXPECT_EQ(safeRelativePath(path), std::nullopt) << path;
  }
  // The explicit length keeps the NUL byte in the view; a plain literal would end at "a".
  EXPECT_EQ(safeRelativePath(std::string_view("a\0b", 3)), std::nullopt);
}

TEST(GatewayHeaderTest, KeepsOrderAndSpellingOfTheHead) {
  const HeaderList headers = parseRawHeaders(
      "POST /mgw.htm HTTP/1.1\r\nzeta: 1\r\nAlpha:  two words \r\nX-Folded: a\r\n  b\r\nalpha: again\r\n\r\nbody: no");
  // The request line is skipped, the folded line joins its value with one space, and the blank
  // line ends the head, so "body: no" is no header.
  EXPECT_THAT(headers, ElementsAre(FieldsAre("zeta", "1"), FieldsAre("Alpha", "two words"),
                                   FieldsAre("X-Folded", "a b"), FieldsAre("alpha", "again")));
  EXPECT_EQ(findHeader(headers, "ALPHA"), "two words");
  EXPECT_THAT(parseQuery("userId=u%201&productId=a+b&flag&=x&&k=%zz"),
              ElementsAre(FieldsAre("userId", "u 1"), FieldsAre("productId", "a b"), FieldsAre("flag", ""),
                          FieldsAre("", "x"), FieldsAre("k", "%zz")));
}

}  // namespace
}  // namespace gateway
