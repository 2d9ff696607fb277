/*
 * Pins down the behavior of Value, a variant over scalars, strings, data, dates, containers and
 * objects, and of the insertion-ordered Dictionary. Most tests are tables of cases run through one
 * loop, so a new case is usually one more row. Two rules run through them: equal values must hash
 * alike, even across number kinds, and containers are held by reference until deepCopy() separates
 * them. The Dictionary tests check that order, lookups and entry addresses survive removals and
 * changes of size.
 */
#include "platform/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

// Pointers must not quietly become booleans, nor nullptr a value of some kind.
static_assert(!std::is_constructible_v<Value, int*>);
static_assert(!std::is_constructible_v<Value, std::nullptr_t>);

/// An object equal to any other Tag with the same name.
class Tag final : public Object {
 public:
  explicit Tag(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return "Tag"; }
  std::string description() const override { return "#" + name_; }
  // The cast gives null for an object of another class, so a Tag equals nothing but a Tag with the
  // same name.
  bool isEqual(const Object& other) const override {
    const auto* tag = dynamic_cast<const Tag*>(&other);
    return tag && tag->name_ == name_;
  }
  // Built from the same field that isEqual() compares, so equal tags hash alike, as the hash check
  // in EqualityAndHash demands.
  std::size_t hash() const override { return std::hash<std::string>{}(name_); }

 private:
  std::string name_;
};

/// An object with the default identity semantics.
class Plain final : public Object {
 public:
  // Overrides neither isEqual(), hash() nor description(), so the tests see what the base class
  // does.
  std::string className() const override { return "Plain"; }
};

TEST(ValueTest, ConstructorsPickTheIntendedKind) {
  struct Case {
    const char* label;
    Value value;
    Value::Kind kind;
  };
  // A writable array decays to char*, not const char*. It must still become a String, as a pointer
  // would otherwise convert to bool in C++.
  char buffer[] = "mutable";
  // An unsigned 64-bit number stays an Integer while it fits a signed one and becomes a Double
  // beyond that. An empty shared pointer gives Nothing, not an empty container or a null object.
  const std::vector<Case> cases = {
      {"default", Value(), Value::Kind::Nothing},
      {"null", Value::null(), Value::Kind::Null},
      {"true", Value(true), Value::Kind::Boolean},
      {"int 200", Value(200), Value::Kind::Integer},
      {"char", Value('a'), Value::Kind::Integer},
      {"unsigned short", Value(static_cast<unsigned short>(7)), Value::Kind::Integer},
      {"long long min", Value(std::numeric_limits<long long>::min()), Value::Kind::Integer},
      {"uint64 at int64 max", Value(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
       Value::Kind::Integer},
      {"uint64 beyond int64", Value(std::numeric_limits<std::uint64_t>::max()), Value::Kind::Double},
      {"float", Value(1.5f), Value::Kind::Double},
      {"const char*", Value("x"), Value::Kind::String},
      {"char*", Value(buffer), Value::Kind::String},
      {"string_view", Value(std::string_view("x")), Value::Kind::String},
      {"data", Value::data({1, 2}), Value::Kind::Data},
      {"date", Value::date(0), Value::Kind::Date},
      {"array", Value(Array{1}), Value::Kind::Array},
      {"dictionary", Value(Dictionary{{"a", 1}}), Value::Kind::Dictionary},
      {"empty array pointer", Value(std::shared_ptr<Array>()), Value::Kind::Nothing},
      {"object", Value(std::make_shared<Plain>()), Value::Kind::Object},
      {"empty object pointer", Value(std::shared_ptr<Object>()), Value::Kind::Nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.kind(), c.kind) << c.label;

  // The largest uint64, 2^64 - 1, has no exact double and rounds to 2^64; the literal on the right
  // rounds the same way.
  EXPECT_EQ(*Value(std::numeric_limits<std::uint64_t>::max()).asDouble(), 18446744073709551615.0);
  EXPECT_EQ(Value(200).asBool(), std::nullopt);      // strict: no conversion
  EXPECT_EQ(Value(true).asInteger(), std::nullopt);  // a boolean is a number but not an Integer
  EXPECT_EQ(Value(true).asDouble(), 1.0);
}

TEST(ValueTest, EqualityAndHash) {
  const double nan = std::nan("");
  struct Case {
    const char* label;
    Value a;
    Value b;
    bool equal;
  };
  // Numbers compare by exact mathematical value, not after a cast. Cast to double, 2^53 + 1 would
  // round to 2^53 and the int64 maximum to 2^63, and both pairs would wrongly match. Booleans
  // count as 1 and 0, strings do not equal numbers, and NaN equals itself, unlike a plain double,
  // so that a value is always equal to its own copy.
  const std::vector<Case> cases = {
      {"integer and double", Value(200), Value(200.0), true},
      {"integer and string", Value(200), Value("200"), false},
      {"double and string", Value(200.0), Value("200"), false},
      {"true is 1", Value(true), Value(1), true},
      {"true is 1.0", Value(true), Value(1.0), true},
      {"true is not 200", Value(true), Value(200), false},
      {"strings", Value("200"), Value(std::string("200")), true},
      {"nothing and null", Value(), Value::null(), false},
      {"null and null", Value::null(), Value::null(), true},
      {"nothing and nothing", Value(), Value(), true},
      {"null and 0", Value::null(), Value(0), false},
      {"signed zeros", Value(0.0), Value(-0.0), true},
      {"NaN equals NaN", Value(nan), Value(nan), true},
      {"2^63 is not int64 max", Value(std::numeric_limits<std::int64_t>::max()), Value(9223372036854775808.0), false},
      {"2^53 + 1 is not 2^53", Value(std::int64_t{9007199254740993}), Value(9007199254740992.0), false},
      {"fraction", Value(2), Value(2.5), false},
      {"data and string", Value::data({'a'}), Value("a"), false},
      {"data", Value::data({1, 2}), Value::data({1, 2}), true},
      {"date and number", Value::date(5), Value(5), false},
      {"dates", Value::date(5), Value::date(5.0), true},
      {"dictionary order", Value::dictionary({{"a", 1}, {"b", "x"}}), Value::dictionary({{"b", "x"}, {"a", 1.0}}),
       true},
      {"dictionary subset", Value::dictionary({{"a", 1}}), Value::dictionary({{"a", 1}, {"b", 2}}), false},
      {"dictionary other key", Value::dictionary({{"a", 1}}), Value::dictionary({{"b", 1}}), false},
      {"array order", Value::array({1, 2}), Value::array({2, 1}), false},
      {"nested numbers", Value::array({1, Value::dictionary({{"a", true}})}),
       Value::array({1.0, Value::dictionary({{"a", 1}})}), true},
      {"array and dictionary", Value::array(), Value::dictionary(), false},
      {"objects by isEqual", Value(std::make_shared<Tag>("t")), Value(std::make_shared<Tag>("t")), true},
      {"objects differ", Value(std::make_shared<Tag>("t")), Value(std::make_shared<Tag>("u")), false},
      {"identity objects", Value(std::make_shared<Plain>()), Value(std::make_shared<Plain>()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.label;
    // Each pair is tried both ways, because the two sides may be of different kinds and equality
    // has to be symmetric.
    EXPECT_EQ(c.b == c.a, c.equal) << c.label << " (reversed)";
    if (c.equal) {
      // Values that compare equal need one hash, or hashed containers would miss them: true, 1 and
      // 1.0 must agree, and so must 0.0 and -0.0.
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.label;
    }
  }
  auto plain = std::make_shared<Plain>();
  // Two values around one Plain are equal, while the table shows that two separate Plain objects
  // are not.
  EXPECT_EQ(Value(plain), Value(plain));
  EXPECT_EQ(std::hash<Value>{}(Value(7)), Value(7.0).hash());
}

TEST(ValueTest, DescriptionOfScalars) {
  struct Case {
    Value value;
    const char* text;
  };
  // Dates print in UTC with the fraction of a second dropped, so 1234567890.75 ends in :30, and -1
  // falls one second before 1970. A date too large for the calendar falls back to its number. Data
  // prints as hex with a space after each four bytes, so five bytes give a group of four and a
  // group of one.
  const std::vector<Case> cases = {
      {Value(200), "200"},
      {Value(-5), "-5"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(0.1), "0.1"},
      {Value(2.0), "2"},
      {Value(1e300), "1e+300"},
      {Value(-0.0), "-0"},
      {Value(1.5e-7), "1.5e-07"},
      {Value("two words"), "two words"},  // top-level strings are never quoted
      {Value(""), ""},
      {Value::null(), "<null>"},
      {Value(), "(null)"},
      {Value::date(0), "1970-01-01 00:00:00 +0000"},
      {Value::date(1234567890.75), "2009-02-13 23:31:30 +0000"},
      {Value::date(951782400), "2000-02-29 00:00:00 +0000"},
      {Value::date(-1), "1969-12-31 23:59:59 +0000"},
      {Value::date(1e300), "<date 1e+300>"},
      {Value::data({'H', 'e', 'l', 'l', 'o'}), "<48656c6c 6f>"},
      {Value::data({0x00, 0xff, 0x10, 0x01}), "<00ff1001>"},
      {Value::data({}), "<>"},
      {Value(std::make_shared<Tag>("t")), "#t"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);

  std::string plain = Value(std::make_shared<Plain>()).description();
  // The object's address differs from run to run, so just the start and the last character are
  // compared.
  EXPECT_EQ(plain.rfind("<Plain: 0x", 0), 0u) << plain;
  EXPECT_EQ(plain.back(), '>');
}

TEST(ValueTest, DescriptionOfContainers) {
  // An empty container still puts its closing bracket on a line of its own.
  EXPECT_EQ(Value::array().description(), "(\n)");
  EXPECT_EQ(Value::dictionary().description(), "{\n}");
  EXPECT_EQ(Value::array({1, "abc"}).description(), "(\n    1,\n    abc\n)");

  // Inside containers, strings and keys are quoted when they are empty or hold spaces, quotes or
  // the like, whereas dots, slashes, colons, $ and _ need no quotes. Null is printed bare, so it
  // cannot be mistaken for a string.
  Value nested = Value::dictionary({
      {"name", "plain.text/with:$_"},
      {"quoted", "a \"b\"\\\n"},
      {"empty", ""},
      {"two words", Value::null()},
      {"list", Value::array({2.5, Value::array(), Value::dictionary({{"k", false}})})},
      {"inner", Value::dictionary()},
  });
  // Each level indents by four spaces. Array elements are separated by commas with none after the
  // last, while dictionary entries each end in a semicolon. Within quotes, a quote or backslash
  // gets a backslash in front and a newline is written as \n.
  EXPECT_EQ(nested.description(),
            "{\n"
            "    name = plain.text/with:$_;\n"
            "    quoted = \"a \\\"b\\\"\\\\\\n\";\n"
            "    empty = \"\";\n"
            "    \"two words\" = <null>;\n"
            "    list = (\n"
            "        2.5,\n"
            "        (\n"
            "        ),\n"
            "        {\n"
            "            k = 0;\n"
            "        }\n"
            "    );\n"
            "    inner = {\n"
            "    };\n"
            "}");
}

TEST(ValueTest, ContainersAreSharedUntilDeepCopied) {
  Value record = Value::dictionary({{"list", Value::array({1})}});
  Value alias = record;  // a callee receiving "a mutable dictionary"
  // Copying a Value copies a reference to its container, so a change through alias shows in
  // record.
  alias.asDictionary()->set("added", "yes");
  // The array is shared as well, so pushing through the value that get() returns changes the one
  // stored in record, which then holds 1 and 2.
  record.asDictionary()->get("list").asArray()->push_back(2);
  EXPECT_EQ(record.asDictionary()->get("added"), Value("yes"));
  EXPECT_EQ(alias.asDictionary(), record.asDictionary());

  // A deep copy duplicates the nested containers too: pushing 3 into the copy's list leaves
  // record's list at 1 and 2.
  Value copy = record.deepCopy();
  EXPECT_EQ(copy, record);
  copy.asDictionary()->set("added", "no");
  copy.asDictionary()->get("list").asArray()->push_back(3);
  EXPECT_EQ(record.asDictionary()->get("added"), Value("yes"));
  EXPECT_EQ(record.asDictionary()->get("list"), Value::array({1, 2}));
  EXPECT_EQ(copy.asDictionary()->get("list"), Value::array({1, 2, 3}));

  // Sharing an existing container rather than copying it.
  auto shared = std::make_shared<Array>();
  Value holder(shared);
  // The element is added after holder was built, and holder sees it because both refer to one
  // array.
  shared->push_back("late");
  EXPECT_EQ(holder, Value::array({"late"}));

  // Objects are references: deepCopy keeps the same object.
  auto tag = std::make_shared<Tag>("t");
  EXPECT_EQ(Value::array({tag}).deepCopy().asArray()->front().asObject(), tag);
  EXPECT_EQ(Value(tag).asObjectOf<Tag>(), tag);
  // Asking for the wrong class gives a null pointer rather than a badly typed object.
  EXPECT_EQ(Value(tag).asObjectOf<Plain>(), nullptr);
}

TEST(ValueTest, BoundedCopiesAndDescriptionsCutDeepNesting) {
  // Three containers deep along "a": a dictionary, an array in it and a dictionary in that. The
  // limits below are counted against this depth.
  const Value nested = Value::dictionary({{"a", Value::array({Value::dictionary({{"b", 1}})})}, {"c", "d"}});
  // Three levels of containers: copied whole, and independent.
  const Value whole = nested.deepCopy(3);
  EXPECT_EQ(whole, nested);
  // Changing the copy's array must leave the original's at one element.
  whole.asDictionary()->get("a").asArray()->push_back(2);
  EXPECT_EQ(nested.asDictionary()->get("a").asArray()->size(), 1u);
  // Two: the innermost dictionary comes out empty; one: the array too.
  EXPECT_EQ(nested.deepCopy(2), Value::dictionary({{"a", Value::array({Value::dictionary()})}, {"c", "d"}}));
  EXPECT_EQ(nested.deepCopy(1), Value::dictionary({{"a", Value::array()}, {"c", "d"}}));
  // The limit counts containers alone, so a plain string is copied whole even at 0.
  EXPECT_EQ(Value("text").deepCopy(0), Value("text"));

  // The arguments are a depth and a text size. With room enough in both, the result equals the
  // unbounded description.
  EXPECT_EQ(nested.description(3, 1000), nested.description());
  // A container below the allowed depth is replaced by {...}, while its siblings and the brackets
  // around it are still written.
  EXPECT_EQ(nested.description(2, 1000), "{\n    a = (\n        {...}\n    );\n    c = d;\n}");
  EXPECT_EQ(nested.description(0, 1000), "{...}");
  // The text stops growing once it passes its size.
  const std::string cut = Value::array({"aaaa", "bbbb", "cccc"}).description(10, 12);
  EXPECT_EQ(cut, "(\n    aaaa,\n    bbbb,\n");
}

TEST(ValueTest, DictionaryKeepsInsertionOrder) {
  // Traced through the calls below, z, a, m gains b at the end and then loses z, which leaves a,
  // m, b. Setting nothing under a key that was never there has no effect.
  Dictionary d{{"z", 1}, {"a", 2}, {"m", 3}};
  d.set("a", 20);       // replaced in place
  d.set("b", 4);        // new keys go last
  d.set("z", Value());  // setting nothing removes
  d.set("gone", Value());
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "m", "b"}));
  EXPECT_EQ(d.get("a"), Value(20));
  // For a missing key get() returns Nothing and find() returns a null pointer. The difference
  // matters for a key that is present but holds Nothing.
  EXPECT_TRUE(d.get("z").isNothing());
  EXPECT_EQ(d.find("missing"), nullptr);

  d["m"] = "three";
  d["new"];  // inserts nothing under a new key
  // A key made by operator[] exists although its value is Nothing, whereas set() with Nothing
  // would have removed it.
  EXPECT_TRUE(d.contains("new"));
  EXPECT_TRUE(d.remove("a"));
  EXPECT_FALSE(d.remove("a"));
  d.set("a", 1);  // a removed key comes back last
  std::vector<std::string> seen;
  for (const auto& [key, value] : d) seen.push_back(key + "=" + value.description());
  EXPECT_EQ(seen, (std::vector<std::string>{"m=three", "b=4", "new=(null)", "a=1"}));

  // A repeated key in the initializer keeps its first position and last value.
  EXPECT_EQ((Dictionary{{"x", 1}, {"y", 2}, {"x", 3}}).keys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((Dictionary{{"x", 1}, {"y", 2}, {"x", 3}}).get("x"), Value(3));
}

TEST(ValueTest, DictionaryCopiesAndMovesKeepAWorkingIndex) {
  // Held by pointer so that the original can be destroyed while the copies are still in use.
  auto original = std::make_unique<Dictionary>(Dictionary{{"a", 1}, {"b", 2}});
  Dictionary copy = *original;
  Dictionary assigned;
  // Gives the target contents of its own, to show that copy assignment drops the old entry along
  // with its lookup data.
  assigned.set("stale", 0);
  assigned = *original;
  Dictionary moved = std::move(*original);
  original.reset();  // the copies must not point into the original's storage

  // Each map is changed in turn, and the next one must still find "b" at 2, so none of them shares
  // storage with another. The lookups after set() and remove() show that each copy's own index
  // follows its changes.
  for (Dictionary* d : {&copy, &assigned, &moved}) {
    EXPECT_EQ(d->get("b"), Value(2));
    EXPECT_FALSE(d->contains("stale"));
    d->set("a", 10);
    d->remove("b");
    EXPECT_EQ(d->keys(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(*d->find("a"), Value(10));
  }

  Dictionary target{{"old", 1}};
  // Move assignment replaces what the target held, so "old" is gone from both the order and the
  // lookups.
  target = std::move(moved);
  EXPECT_EQ(target.keys(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(target.contains("a"));
  EXPECT_FALSE(target.contains("old"));
}

// Small maps are scanned, larger ones indexed: every size on both sides of
// the change, with removals, copies and moves, and entries that never move.
TEST(ValueTest, DictionaryLookupAcrossSizes) {
  // At size 0 the loops do nothing, and the checks then cover lookups, copying, moving and a first
  // insertion on an empty map.
  for (int size : {0, 1, 7, 8, 9, 16, 17, 33, 200}) {
    Dictionary d;
    std::vector<const Value*> addresses;
    for (int i = 0; i < size; ++i) {
      d.set("key" + std::to_string(i), i);
      // The address is noted right after insertion. Comparing it once the map is full shows that
      // later insertions left earlier entries in place.
      addresses.push_back(d.find("key" + std::to_string(i)));
    }
    for (int i = 0; i < size; ++i) {
      ASSERT_EQ(d.find("key" + std::to_string(i)), addresses[i]) << size << " " << i;
      EXPECT_EQ(*addresses[i], Value(i));
    }
    EXPECT_FALSE(d.contains("key" + std::to_string(size)));
    // Remove every third key; the rest are still found, in order, at their places.
    std::vector<std::string> kept;
    for (int i = 0; i < size; ++i) {
      const std::string key = "key" + std::to_string(i);
      // With size 7 this removes key0, key3 and key6 and keeps the other four in their order.
      if (i % 3 == 0) {
        EXPECT_TRUE(d.remove(key));
      } else {
        kept.push_back(key);
      }
    }
    EXPECT_EQ(d.keys(), kept);
    for (int i = 0; i < size; ++i) {
      // Removed keys give null, and the survivors keep the address they had when inserted, so
      // pointers from find() outlast the removal of other entries.
      EXPECT_EQ(d.find("key" + std::to_string(i)), i % 3 == 0 ? nullptr : addresses[i]);
    }
    Dictionary copy = d;
    Dictionary moved = std::move(copy);
    for (const std::string& key : kept) {
      ASSERT_NE(moved.find(key), nullptr) << size << " " << key;
      // Values are compared here, not addresses, since the copy has entries of its own.
      EXPECT_EQ(*moved.find(key), *d.find(key));
    }
    moved["extra"] = Value("x");
    EXPECT_EQ(moved.get("extra"), Value("x"));
    EXPECT_EQ(moved.size(), kept.size() + 1);
  }
}

// Many removals compact the map; order, lookups and re-added keys stay right.
TEST(ValueTest, DictionaryRemovalsAndReAdditions) {
  Dictionary d;
  for (int round = 0; round < 50; ++round) {
    // A page-like key comes and goes while two others stay.
    d.set("stay1", 1);
    // In the first round the key lands between the two that stay; afterwards both already exist
    // and it goes last. Either way its removal must leave them in the same order.
    d.set("key" + std::to_string(round), round);
    d.set("stay2", 2);
    ASSERT_TRUE(d.remove("key" + std::to_string(round)));
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"stay1", "stay2"})) << round;
  }
  d.set("stay1", Value());  // nothing removes
  d.set("again", 3);
  d.set("stay1", 4);  // a removed key comes back last
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"stay2", "again", "stay1"}));
  // Iterating a non-const map allows values to be changed in place. Here each takes its key as
  // text, so the const iteration below has to give the same list as keys().
  for (auto& [key, value] : d) value = Value(key);
  const Dictionary& view = d;
  std::vector<std::string> seen;
  for (auto it = view.begin(); it != view.end(); ++it) seen.push_back(it->second.stringValue());
  EXPECT_EQ(seen, d.keys());
  d.clear();
  EXPECT_TRUE(d.empty());
  // An emptied map that has been through many removals must still iterate as empty.
  EXPECT_EQ(d.begin(), d.end());
}

TEST(ValueTest, StringsConvertLikeTheirLeadingNumber) {
  struct Case {
    const char* text;
    std::int64_t integer;
    double number;
    bool boolean;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  // The integer reading stops at the first character that is not a digit, so "1e3" is 1 as an
  // integer but 1000 as a double. Integers out of range stop at the int64 limits, doubles overflow
  // to infinity. Hex and "inf" are not recognized and give 0.
  const std::vector<Case> cases = {
      {"  42abc", 42, 42, true},
      {"abc", 0, 0, false},
      {"", 0, 0, false},
      {"3.7", 3, 3.7, true},
      {"-3.7", -3, -3.7, true},
      {"+12", 12, 12, true},
      {"\n\t 8", 8, 8, true},
      {"  -007", -7, -7, true},
      {"0.5", 0, 0.5, false},
      {".5", 0, 0.5, false},
      {"1e3", 1, 1000, true},
      {"0x1A", 0, 0, false},
      {"inf", 0, 0, false},
      {"- 5", 0, 0, false},
      {"yes", 0, 0, true},
      {"True", 0, 0, true},
      {"no", 0, 0, false},
      {"000", 0, 0, false},
      {"9223372036854775807", kMax, 9223372036854775807.0, true},
      {"-9223372036854775808", kMin, -9223372036854775808.0, true},
      {"99999999999999999999", kMax, 1e20, true},
      {"-99999999999999999999", kMin, -1e20, true},
      {"1e999", 1, inf, true},
      {"-1e999", -1, -inf, true},
      {"1e-999", 1, 0, true},
      {"0.000e99999", 0, 0, false},
  };
  // The boolean is not taken from the double: "0.5" is false and "1e-999" is true, although its
  // double is 0. The digits decide, after leading zeros, and "yes" and "True" count as true
  // without a number. The string form returns the text unchanged, with its whitespace.
  for (const auto& c : cases) {
    Value value(c.text);
    EXPECT_EQ(value.integerValue(), c.integer) << '"' << c.text << '"';
    EXPECT_EQ(value.doubleValue(), c.number) << '"' << c.text << '"';
    EXPECT_EQ(value.boolValue(), c.boolean) << '"' << c.text << '"';
    EXPECT_EQ(value.stringValue(), c.text);
  }
}

TEST(ValueTest, OtherKindsConvert) {
  struct Case {
    const char* label;
    Value value;
    std::int64_t integer;
    double number;
    bool boolean;
    const char* text;
  };
  // Fractions are cut toward zero, so -3.99 gives -3, and doubles out of range stop at the int64
  // limits. Dates, data and containers are not numbers here: a date of 1e9 gives 0, and the byte
  // '1' is not parsed as text. Null converts to an empty string, although its description is
  // <null>.
  const std::vector<Case> cases = {
      {"true", Value(true), 1, 1, true, "1"},
      {"integer", Value(-12), -12, -12, true, "-12"},
      {"fraction", Value(3.99), 3, 3.99, true, "3.99"},
      {"negative fraction", Value(-3.99), -3, -3.99, true, "-3.99"},
      {"huge double", Value(1e300), std::numeric_limits<std::int64_t>::max(), 1e300, true, "1e+300"},
      {"tiny double", Value(-1e300), std::numeric_limits<std::int64_t>::min(), -1e300, true, "-1e+300"},
      {"zero", Value(0.0), 0, 0, false, "0"},
      {"null", Value::null(), 0, 0, false, ""},
      {"nothing", Value(), 0, 0, false, ""},
      {"date", Value::date(1e9), 0, 0, false, ""},
      {"data", Value::data({'1'}), 0, 0, false, ""},
      {"array", Value::array({1}), 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.integerValue(), c.integer) << c.label;
    EXPECT_EQ(c.value.doubleValue(), c.number) << c.label;
    EXPECT_EQ(c.value.boolValue(), c.boolean) << c.label;
    EXPECT_EQ(c.value.stringValue(), c.text) << c.label;
  }
  // NaN needs a case of its own, because casting it to an integer is undefined in C++ and a range
  // check with < or > does not catch it.
  EXPECT_EQ(Value(std::nan("")).integerValue(), 0);
}

}  // namespace
}  // namespace platform
