/*
 * Pins down how Value reads and writes JSON: the kind each text decodes to, the texts and values
 * that are refused, and the exact text written back. Most checks go through decode and encode,
 * which record a failure with the library's own message and then return a fallback so the test can
 * carry on. Checks of refusals call fromJson and toJson directly, since there the error is the
 * expected result. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace platform {
namespace {

// Stands in for an arbitrary object, a kind that toJson has to refuse.
class Plain final : public Object {
 public:
  std::string className() const override { return "Plain"; }
};

Value decode(std::string_view text) {
  auto result = Value::fromJson(text);
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
  // in a function that returns one. After a failure the caller goes on with an empty Value.
  EXPECT_TRUE(result.ok()) << text << ": " << result.error();
  return std::move(result).valueOr(Value());
}

std::string encode(const Value& value, JsonOptions options = {}) {
  auto result = value.toJson(options);
  EXPECT_TRUE(result.ok()) << result.error();
  // The fallback matches none of the expected texts, so a failed write also fails the comparison
  // that follows.
  return std::move(result).valueOr("<failed>");
}

// The depth counts arrays, the innermost being empty: nested(2) is "[[]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ValueJsonTest, FragmentsAndNumbersDecodeToTheirKinds) {
  struct Case {
    const char* text;
    Value::Kind kind;
    Value value;
  };
  // The spelling of a number picks its kind: 4.0 and 1e2 are doubles although they are whole.
  // Integer text outside the int64 range becomes a double instead of an error, so
  // 9223372036854775807 stays an integer and 9223372036854775808 does not.
  const std::vector<Case> cases = {
      {"\"x\"", Value::Kind::String, Value("x")},
      {"42", Value::Kind::Integer, Value(42)},
      {" -7 ", Value::Kind::Integer, Value(-7)},
      {"4.5", Value::Kind::Double, Value(4.5)},
      {"4.0", Value::Kind::Double, Value(4.0)},
      {"1e2", Value::Kind::Double, Value(100.0)},
      {"1E2", Value::Kind::Double, Value(100.0)},
      {"true", Value::Kind::Boolean, Value(true)},
      {"false", Value::Kind::Boolean, Value(false)},
      {"null", Value::Kind::Null, Value::null()},
      {"9223372036854775807", Value::Kind::Integer, Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value::Kind::Integer, Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value::Kind::Double, Value(9223372036854775808.0)},
      {"18446744073709551615", Value::Kind::Double, Value(18446744073709551615.0)},
      {"-9223372036854775809", Value::Kind::Double, Value(-9223372036854775809.0)},
      {"123456789012345678901234567890", Value::Kind::Double, Value(1.2345678901234568e29)},
      {"\"caf\\u00e9 \\ud83d\\ude00\"", Value::Kind::String, Value("caf\xc3\xa9 \xf0\x9f\x98\x80")},
      {"[]", Value::Kind::Array, Value::array()},
      {"{}", Value::Kind::Dictionary, Value::dictionary()},
  };
  for (const auto& c : cases) {
    Value value = decode(c.text);
    // Needed beside the value check: -9223372036854775809 rounds to -2^63 as a double, the same
    // number as the smallest integer, so the kind is what tells the two rows apart.
    EXPECT_EQ(value.kind(), c.kind) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  EXPECT_TRUE(Value::fromJson(Bytes{'[', '1', ']'}).valueOr(Value()) == Value::array({1}));
}

TEST(ValueJsonTest, TheNumber200IsNotTheText200) {
  Value number = decode(R"({"code":200})");
  Value text = decode(R"({"code":"200"})");
  Value code = number.asDictionary()->get("code");
  Value codeText = text.asDictionary()->get("code");
  EXPECT_TRUE(code.isInteger());
  EXPECT_TRUE(codeText.isString());
  EXPECT_EQ(code, Value(200));
  EXPECT_EQ(codeText, Value("200"));
  // Neither the bare values nor the dictionaries around them may compare equal through a
  // conversion between number and text.
  EXPECT_FALSE(code == codeText);
  EXPECT_FALSE(number == text);
}

TEST(ValueJsonTest, MalformedInputIsAnError) {
  // Texts with a NUL inside are built with an explicit length, since a std::string made from a
  // bare literal would stop at the NUL. 1e999 is beyond the largest double and has to fail, not
  // turn into infinity.
  const std::vector<std::string> inputs = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":}",
      "{\"a\" 1}",
      "{a:1}",
      "nul",
      "1 2",
      "[1] x",
      "'a'",
      "01",
      "NaN",
      "1e999",
      "-1e999",
      "\"raw\ncontrol\"",
      "\"\xff\"",
      "\"\xc3\x28\"",
      "\"\xed\xa0\x80\"",  // a surrogate written out in UTF-8
      "\"\\ud800\"",       // a lone surrogate escape
      "\"\\x41\"",
      std::string("\"a\0b\"", 5),
      // A NUL byte after a whole value is trailing garbage, not the end of the text.
      std::string("123\0", 4),
      std::string("{\"a\":1} \0", 9),
      std::string("[1]\0[2]", 7),
      std::string(100000, '['),
      nested(kMaxJsonDepth + 1),
  };
  for (const auto& input : inputs) {
    auto result = Value::fromJson(input);
    // Cut to 40 characters so that the inputs with 100000 brackets do not flood the log.
    EXPECT_FALSE(result.ok()) << input.substr(0, 40);
    EXPECT_FALSE(result.error().empty()) << input.substr(0, 40);
  }
  // Columns count from 1, so the closing bracket where a value was due is column 4.
  EXPECT_NE(Value::fromJson("[1,]").error().find("line 1, column 4"), std::string::npos)
      << Value::fromJson("[1,]").error();
  // The brackets here are balanced, which leaves depth as the only ground for refusal.
  EXPECT_NE(Value::fromJson(nested(100000)).error().find("nesting"), std::string::npos);
  const std::string nul = Value::fromJson(std::string("[1,\n 2]\0", 8)).error();
  EXPECT_NE(nul.find("line 2, column 4"), std::string::npos) << nul;
}

TEST(ValueJsonTest, NestingUpToTheLimitRoundTrips) {
  // The limit is inclusive: exactly kMaxJsonDepth arrays pass in both directions.
  std::string deepest = nested(kMaxJsonDepth);
  Value value = decode(deepest);
  EXPECT_EQ(encode(value), deepest);

  // One more level is refused when writing too.
  Value deeper = Value::array({value});
  auto written = deeper.toJson();
  EXPECT_FALSE(written.ok());
  EXPECT_NE(written.error().find("nesting"), std::string::npos);
}

TEST(ValueJsonTest, KeyOrderSurvivesDecodeAndEncode) {
  // Already in compact form, without spaces, so the output can be compared with it character for
  // character.
  const char* text = R"({"z":1,"a":[true,null,"s"],"m":{"y":2.5,"b":{}},"e":[]})";
  EXPECT_EQ(encode(decode(text)), text);
  EXPECT_EQ(decode(text).asDictionary()->keys(), (std::vector<std::string>{"z", "a", "m", "e"}));

  // A repeated key keeps its first position and its last value.
  EXPECT_EQ(encode(decode(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(ValueJsonTest, PrettyForm) {
  EXPECT_EQ(encode(decode(R"({"a":1,"b":[true]})"), {JsonStyle::Pretty}),
            "{\n  \"a\" : 1,\n  \"b\" : [\n    true\n  ]\n}");
  // Empty containers stay on one line at any level, while filled ones put each element on its own
  // line, two spaces deeper.
  EXPECT_EQ(encode(decode(R"([{"k":{}},[],"x"])"), {JsonStyle::Pretty}),
            "[\n"
            "  {\n"
            "    \"k\" : {}\n"
            "  },\n"
            "  [],\n"
            "  \"x\"\n"
            "]");
  EXPECT_EQ(encode(Value(5), {JsonStyle::Pretty}), "5");
  EXPECT_EQ(decode(R"({"a":1})").toJson(JsonStyle::Pretty).valueOr(""), "{\n  \"a\" : 1\n}");
}

TEST(ValueJsonTest, ScalarsEncode) {
  struct Case {
    Value value;
    const char* json;
  };
  const std::vector<Case> cases = {
      {Value(2.0), "2.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(-2.5e-8), "-2.5e-08"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(true), "true"},
      {Value::null(), "null"},
      {Value("x"), "\"x\""},
      {Value("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f"), R"("q\"b\\s/\n\r\t\b\f\u0001\u001f)"
                                                "\x7f\""},
      {Value("caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.value), c.json);
    Value back = decode(c.json);
    EXPECT_EQ(back.kind(), c.value.kind()) << c.json;
    EXPECT_EQ(back, c.value) << c.json;
  }
  // In floating point -0.0 equals 0.0, so an equality check can miss a lost sign.
  EXPECT_TRUE(std::signbit(*decode("-0.0").asDouble()));
}

TEST(ValueJsonTest, EscapeSlashesOnRequest) {
  Value value = Value::dictionary({{"url/path", "http://h/a"}});
  EXPECT_EQ(encode(value), R"({"url/path":"http://h/a"})");
  EXPECT_EQ(encode(value, {JsonStyle::Compact, true}), R"({"url\/path":"http:\/\/h\/a"})");
  // An escaped slash is valid JSON for a plain one, so the option changes the text but not the
  // decoded value.
  EXPECT_EQ(decode(encode(value, {JsonStyle::Compact, true})), value);
}

TEST(ValueJsonTest, ValuesWithoutAJsonFormAreAnError) {
  Dictionary withPlaceholder;
  withPlaceholder["pending"];  // holds nothing
  struct Case {
    const char* label;
    Value value;
  };
  // An empty Value() is not the same as Value::null(): null is written as "null", while nothing is
  // refused. The last row would encode U+110000, one past the end of Unicode.
  const std::vector<Case> cases = {
      {"nothing", Value()},
      {"data", Value::data({1})},
      {"date", Value::date(0)},
      {"object", Value(std::make_shared<Plain>())},
      {"NaN", Value(std::nan(""))},
      {"infinity", Value(std::numeric_limits<double>::infinity())},
      {"data in an array", Value::array({1, Value::data({})})},
      {"nothing in a dictionary", Value(withPlaceholder)},
      {"date deep inside", Value::dictionary({{"a", Value::array({Value::dictionary({{"d", Value::date(1)}})})}})},
      {"invalid UTF-8 string", Value::array({"\xc3"})},
      {"invalid UTF-8 key", Value::dictionary({{"\xff", 1}})},
      {"overlong UTF-8", Value("\xc0\xaf")},
      {"UTF-8 beyond U+10FFFF", Value("\xf4\x90\x80\x80")},
  };
  for (const auto& c : cases) {
    auto result = c.value.toJson(JsonStyle::Pretty);
    EXPECT_FALSE(result.ok()) << c.label;
    // Bad UTF-8 gives the same message as an unsupported kind, at whatever depth it is found.
    EXPECT_NE(result.error().find("invalid type in JSON write"), std::string::npos)
        << c.label << ": " << result.error();
  }
}

TEST(ValueJsonTest, BuiltTreesRoundTrip) {
  // The ratio needs all 17 significant digits; a writer that kept fewer would bring back 0.3. The
  // id is shifted as an int64 because 1 << 60 does not fit in a 32-bit int.
  Value tree = Value::dictionary({
      {"id", std::int64_t{1} << 60},
      {"ratio", 0.30000000000000004},
      {"tags", Value::array({"a", "", "\xe2\x82\xac"})},
      {"empty", Value::dictionary()},
      {"nested", Value::dictionary({{"ok", false}, {"none", Value::null()}})},
  });
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    Value back = decode(encode(tree, {style}));
    EXPECT_EQ(back, tree);
    EXPECT_EQ(back.description(), tree.description());  // same order, same kinds
  }
}

}  // namespace
}  // namespace platform
