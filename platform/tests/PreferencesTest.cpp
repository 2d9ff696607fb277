/*
 * Checks a key-value store kept in a JSON file: which values it takes, when it writes, and how it
 * recovers from damaged files and failed writes. Many tests change one Preferences object and read
 * through a second one on the same path, so the compared values have been through the file. The
 * fixture's test clock drives the delayed writes and fixes the time in the names of files set
 * aside. A recorder counts the diagnostics, and a strict comparison catches values that come back
 * as another kind.
 */
#include "platform/Preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/Object.h"
#include "platform/Sandbox.h"
#include "platform/testing/TestClock.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Collects the lines sent to the diagnostic hook while it lives.
class DiagnosticRecorder {
 public:
  // The hook holds this object's address, hence the deleted copies and the reset in the
  // destructor. Tests declare the recorder before the store it watches, so it is still there when
  // the store's destructor runs.
  DiagnosticRecorder() {
    setDiagnosticHook([this](std::string_view tag, std::string_view message) {
      std::lock_guard guard(mutex_);
      lines_.push_back(std::string(tag) + ": " + std::string(message));
    });
  }
  // Clears the hook rather than restoring an earlier one, so two recorders cannot be nested.
  ~DiagnosticRecorder() { setDiagnosticHook(nullptr); }
  DiagnosticRecorder(const DiagnosticRecorder&) = delete;
  DiagnosticRecorder& operator=(const DiagnosticRecorder&) = delete;

  // Hands out a copy, so the caller can look through it without the lock while more lines arrive.
  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole content; the stream closes on return, so the next statement in a test finds
// the text in the file.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives 0 when the path does not exist. A store that is replaced by renaming a new file over it
// gets another inode, which reveals a rewrite even if the content is the same.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<std::string> directoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so the names are sorted to be comparable. Names starting
  // with a dot are included, which is how a leftover temporary file would show up.
  std::sort(names.begin(), names.end());
  return names;
}

// Same kinds all the way down (Value's == lets 200 equal 200.0 and true), same
// key order, equal values.
::testing::AssertionResult sameValue(const Value& expected, const Value& actual) {
  // Has to come first: with equal kinds, the results of the typed accessors below can be
  // dereferenced on both sides.
  if (expected.kind() != actual.kind()) {
    return ::testing::AssertionFailure() << "kind " << kindName(actual.kind()) << ", expected "
                                         << kindName(expected.kind()) << " (" << expected << ")";
  }
  if (auto array = expected.asArray()) {
    auto other = actual.asArray();
    if (array->size() != other->size()) return ::testing::AssertionFailure() << "array size " << other->size();
    for (std::size_t i = 0; i < array->size(); ++i) {
      // The path is added on the way out, innermost step first: a difference in the "nested" case
      // reads as at "cs" at [0] at "list".
      if (auto same = sameValue((*array)[i], (*other)[i]); !same) return same << " at [" << i << "]";
    }
    return ::testing::AssertionSuccess();
  }
  if (auto dictionary = expected.asDictionary()) {
    auto other = actual.asDictionary();
    // Compares the order of the keys too. Once the lists match, each lookup in the loop finds an
    // entry.
    if (dictionary->keys() != other->keys()) return ::testing::AssertionFailure() << "keys differ: " << actual;
    for (const auto& [key, value] : *dictionary) {
      if (auto same = sameValue(value, other->get(key)); !same) return same << " at \"" << key << "\"";
    }
    return ::testing::AssertionSuccess();
  }
  // Ordinary comparison takes 0.0 and -0.0 as equal, so the sign is checked separately, here and
  // for doubles below.
  if (expected.isDate() && std::signbit(*expected.asDate()) != std::signbit(*actual.asDate())) {
    return ::testing::AssertionFailure() << "date sign";
  }
  if (expected.isDouble() && std::signbit(*expected.asDouble()) != std::signbit(*actual.asDouble())) {
    return ::testing::AssertionFailure() << "double sign";
  }
  // The NaN case passes only because Value's == accepts two NaNs as equal, unlike == on plain
  // doubles.
  if (!(expected == actual)) return ::testing::AssertionFailure() << actual << ", expected " << expected;
  return ::testing::AssertionSuccess();
}

Value dictionaryOf(std::initializer_list<std::pair<std::string, Value>> entries) { return Value(Dictionary(entries)); }

class PreferencesTest : public ::testing::Test {
 protected:
  testing::TestClock clock_;  // first: before any queue starts
  std::string path_ = preferencesDirectory() + "/test.json";
};

// Every kind the store holds, and the shapes that look like the file's tags.
TEST_F(PreferencesTest, EveryKindSurvivesAReopen) {
  // Keys must be unique, since the reopened store's keys are compared with this list in order.
  // Data of 0 to 4 bytes covers each base64 padding. The dictionaries with a "$" key resemble the
  // file's own tags and must come back as ordinary dictionaries, while the last entry uses a tag
  // name as a plain key.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"string", "hello"},
      {"empty string", ""},
      {"unicode", "gr\xc3\xbc\xc3\x9f \xe4\xbd\xa0\xe5\xa5\xbd \"quoted\"\n"},
      {"integer", 200},
      {"integer max", std::numeric_limits<std::int64_t>::max()},
      {"integer min", std::numeric_limits<std::int64_t>::min()},
      {"double", 200.0},
      {"double fraction", 0.1},
      {"double negative zero", -0.0},
      {"double tiny", 5e-324},
      {"double nan", std::numeric_limits<double>::quiet_NaN()},
      {"double inf", std::numeric_limits<double>::infinity()},
      {"double -inf", -std::numeric_limits<double>::infinity()},
      {"true", true},
      {"false", false},
      {"null", Value::null()},
      {"date", Value::date(1.5)},
      {"date whole", Value::date(1767225600)},
      {"date before 1970", Value::date(-1e9)},
      {"data empty", Value::data({})},
      {"data 1", Value::data({0xff})},
      {"data 2", Value::data({0x00, 0x80})},
      {"data 3", Value::data({1, 2, 3})},
      {"data 4", Value::data({0xfb, 0xff, 0xbf, 0x00})},
      {"array", Value::array({1, 1.0, true, "1", Value::date(1), Value::data({1}), Value::null(), Value::array()})},
      {"nested", dictionaryOf({{"Tovra", dictionaryOf({{"UniformGateway", "https://gw.example/mgw.htm"}})},
                               {"list", Value::array({dictionaryOf({{"cs", 5000}})})}})},
      {"empty dictionary", Value::dictionary()},
      {"looks like a date", dictionaryOf({{"$date", 1.5}})},
      {"looks like data", dictionaryOf({{"$data", "aGk="}})},
      {"looks like an escape", dictionaryOf({{"$dict", dictionaryOf({{"$date", 2}})}})},
      {"unknown dollar key", dictionaryOf({{"$other", 1}})},
      {"two dollar keys", dictionaryOf({{"$date", 1}, {"$data", "x"}})},
      {"$date", Value::date(3)},
  };
  {
    Preferences prefs(path_);
    for (const auto& [key, value] : cases) ASSERT_TRUE(prefs.set(key, value)) << key;
    ASSERT_TRUE(prefs.synchronize());
  }
  Preferences reopened(path_);
  std::vector<std::string> expectedKeys;
  for (const auto& entry : cases) expectedKeys.push_back(entry.first);
  EXPECT_EQ(reopened.keys(), expectedKeys);
  for (const auto& [key, value] : cases) EXPECT_TRUE(sameValue(value, reopened.get(key))) << key;
}

TEST_F(PreferencesTest, CallersCannotChangeTheStoreThroughTheirValues) {
  Preferences prefs(path_);
  // Keeps a second handle on the dictionary given to the store, so the test can change it behind
  // the store's back.
  auto mine = std::make_shared<Dictionary>(Dictionary{{"a", 1}});
  prefs.set("d", Value(mine));
  mine->set("b", 2);  // after set: must not reach the store
  EXPECT_EQ(prefs.dictionaryForKey("d")->size(), 1u);

  // Three ways to get the dictionary out, and each must hand over a copy. If one of them shared
  // the stored object, "c" would appear in the final comparison.
  prefs.get("d").asDictionary()->set("c", 3);
  prefs.dictionaryForKey("d")->set("c", 3);
  prefs.dictionaryRepresentation().find("d")->asDictionary()->set("c", 3);
  EXPECT_TRUE(sameValue(dictionaryOf({{"a", 1}}), prefs.get("d")));
}

TEST_F(PreferencesTest, SetRemoveAndTypedGetters) {
  Preferences prefs(path_);
  prefs.set("text", "12abc");
  prefs.set("int", 200);
  prefs.set("flag", true);
  prefs.set("yes", "yes");
  prefs.set("when", Value::date(7));
  prefs.set("blob", Value::data({1, 2}));
  prefs.set("list", Value::array({"x"}));
  prefs.set("dict", dictionaryOf({{"k", "v"}}));

  EXPECT_EQ(prefs.stringForKey("text"), "12abc");
  EXPECT_EQ(prefs.stringForKey("int"), "200");
  EXPECT_EQ(prefs.stringForKey("list"), std::nullopt);
  EXPECT_EQ(prefs.stringForKey("absent"), std::nullopt);
  // Text converts by its leading number, so "12abc" gives 12. An absent key gives 0, the same as a
  // stored 0; contains() tells the two apart.
  EXPECT_EQ(prefs.integerForKey("text"), 12);
  EXPECT_EQ(prefs.integerForKey("int"), 200);
  EXPECT_EQ(prefs.integerForKey("absent"), 0);
  EXPECT_TRUE(prefs.boolForKey("flag"));
  EXPECT_TRUE(prefs.boolForKey("yes"));
  EXPECT_FALSE(prefs.boolForKey("absent"));
  EXPECT_DOUBLE_EQ(prefs.doubleForKey("int"), 200.0);
  EXPECT_EQ(prefs.dateForKey("when"), 7.0);
  // Numbers and dates stay separate kinds: the stored 200 is not taken as a time.
  EXPECT_EQ(prefs.dateForKey("int"), std::nullopt);
  EXPECT_EQ(prefs.dataForKey("blob"), (Bytes{1, 2}));
  EXPECT_EQ(prefs.dataForKey("text"), std::nullopt);
  EXPECT_EQ(prefs.arrayForKey("list")->size(), 1u);
  EXPECT_EQ(prefs.arrayForKey("dict"), std::nullopt);
  EXPECT_EQ(prefs.dictionaryForKey("dict")->get("k"), Value("v"));
  EXPECT_EQ(prefs.dictionaryForKey("list"), std::nullopt);

  EXPECT_TRUE(prefs.set("int", Value()));  // nothing removes
  EXPECT_FALSE(prefs.contains("int"));
  EXPECT_TRUE(prefs.remove("text"));
  // The result tells whether the key was there, so the second removal gives false.
  EXPECT_FALSE(prefs.remove("text"));
  EXPECT_EQ(prefs.keys(), (std::vector<std::string>{"flag", "yes", "when", "blob", "list", "dict"}));
}

// An object that a Value can carry but the JSON file has no form for.
class SomeObject : public Object {
 public:
  std::string className() const override { return "SomeObject"; }
};

TEST_F(PreferencesTest, RefusesWhatTheFileCannotHold) {
  DiagnosticRecorder diagnostics;
  Preferences prefs(path_);
  prefs.set("k", "kept");
  Value deep = Value::array();
  // Wraps an empty array kMaxJsonDepth times, which makes kMaxJsonDepth + 1 levels: over the limit
  // even before the store's own top level is counted.
  for (int i = 0; i < kMaxJsonDepth; ++i) deep = Value::array({deep});

  const std::vector<std::pair<std::string, Value>> refused = {
      {"object", Value(std::make_shared<SomeObject>())},
      {"nothing inside", Value::array({1, Value()})},
      {"not utf-8", "\xff\xfe"},
      {"deep", deep},
      {"nan date", Value::date(std::numeric_limits<double>::quiet_NaN())},
  };
  for (const auto& [name, value] : refused) {
    diagnostics.clear();
    // Each value is tried on a key that already holds one, to show that a refusal leaves the old
    // value in place and reports exactly one line.
    EXPECT_FALSE(prefs.set("k", value)) << name;
    EXPECT_EQ(diagnostics.lines().size(), 1u) << name;
    EXPECT_EQ(prefs.get("k"), Value("kept")) << name;
  }
  // The first byte of a two-byte UTF-8 sequence without its second: keys must be valid text as
  // well as values.
  EXPECT_FALSE(prefs.set("\xc3", 1));
  EXPECT_FALSE(prefs.contains("\xc3"));

  // What was refused never blocks later writes.
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(Preferences(path_).get("k"), Value("kept"));
}

// A change is written kPreferencesWriteDelay after it, with the changes made
// meanwhile; no change, no write.
TEST_F(PreferencesTest, WritesOnItsOwnShortlyAfterAChange) {
  Preferences prefs(path_);
  prefs.set("a", 1);
  clock_.advance(kPreferencesWriteDelay / 2);
  // Set halfway through the delay. If this restarted the delay, the second half-step would end too
  // early and the file would not exist yet.
  prefs.set("b", 2);
  EXPECT_FALSE(fs::exists(path_));

  clock_.advance(kPreferencesWriteDelay / 2);
  ASSERT_TRUE(fs::exists(path_));
  {
    Preferences reader(path_);
    EXPECT_EQ(reader.keys(), (std::vector<std::string>{"a", "b"}));
  }
  ino_t written = inodeOf(path_);
  // Ten delays without a change; the same inode afterwards means the file was not replaced.
  clock_.advance(10 * kPreferencesWriteDelay);
  EXPECT_EQ(inodeOf(path_), written);

  prefs.set("c", 3);
  clock_.advance(kPreferencesWriteDelay);
  EXPECT_NE(inodeOf(path_), written);
  EXPECT_EQ(Preferences(path_).get("c"), Value(3));
}

TEST_F(PreferencesTest, PendingChangesAreWrittenOnDestruction) {
  {
    Preferences prefs(path_);
    // Neither synchronize() nor the clock is used, so only the destructor can write this change.
    prefs.set("a", "x");
  }
  EXPECT_EQ(Preferences(path_).get("a"), Value("x"));
}

// A crash during a write leaves the temporary file behind (and the previous
// store intact); a torn store file is set aside.
TEST_F(PreferencesTest, SurvivesATornWrite) {
  {
    Preferences prefs(path_);
    prefs.set("a", "complete");
    prefs.set("b", Value::array({1, 2, 3}));
    ASSERT_TRUE(prefs.synchronize());
  }
  const std::string complete = readFile(path_);
  const std::string directory = preferencesDirectory();
  // The number after "tmp-" is the id of the writing process. Opening the store removes such a
  // file when that process no longer exists.
  const std::string deadTemporary = directory + "/.test.json.tmp-2147483647-abcdef";  // no such process
  // Removed although this process is alive. Only a file belonging to another living process is
  // left alone.
  const std::string ownTemporary = directory + "/.test.json.tmp-" + std::to_string(::getpid()) + "-ghijkl";
  const std::string liveTemporary = directory + "/.test.json.tmp-1-mnopqr";  // init's: still writing
  const std::string torn = complete.substr(0, complete.size() / 2);

  DiagnosticRecorder diagnostics;
  writeFile(deadTemporary, torn);
  writeFile(ownTemporary, torn);
  writeFile(liveTemporary, torn);
  {
    Preferences prefs(path_);
    EXPECT_EQ(prefs.get("a"), Value("complete"));
    EXPECT_TRUE(diagnostics.lines().empty());
  }
  EXPECT_FALSE(fs::exists(deadTemporary));
  EXPECT_FALSE(fs::exists(ownTemporary));
  EXPECT_TRUE(fs::exists(liveTemporary));

  // Now the store file itself is cut in half. Opening must give an empty store and move the torn
  // bytes aside unchanged, so that they can still be examined.
  writeFile(path_, torn);
  Preferences prefs(path_);
  EXPECT_TRUE(prefs.keys().empty());
  EXPECT_EQ(diagnostics.lines().size(), 1u);
  EXPECT_EQ(readFile(path_ + ".corrupt-20260101T000000Z"), torn);
  prefs.set("a", "again");
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(Preferences(path_).get("a"), Value("again"));
}

TEST_F(PreferencesTest, DamagedFileIsSetAsideAndReportedOnce) {
  // One bad entry condemns the whole file, even when the JSON around it parses. "abc" fails
  // because base64 comes in groups of four characters. The binary case passes its length
  // explicitly, since it starts with a zero byte that would otherwise end the string.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"not JSON", "{\"cookie\": \"SECRET-VALUE"},
      {"empty", ""},
      {"array at the top", "[1, 2]"},
      {"string at the top", "\"SECRET-VALUE\""},
      {"date tag holding text", "{\"a\": {\"$date\": \"SECRET-VALUE\"}}"},
      {"data tag with bad base64", "{\"a\": {\"$data\": \"abc\"}}"},
      {"data tag with stray bits", "{\"a\": {\"$data\": \"YR==\"}}"},
      {"double tag with a number", "{\"a\": {\"$double\": 1}}"},
      {"escape holding an array", "{\"a\": {\"$dict\": []}}"},
      {"binary garbage", std::string("\x00\x01\xff{", 4)},
  };
  DiagnosticRecorder diagnostics;
  std::string expectedAside = path_ + ".corrupt-20260101T000000Z";
  int round = 0;
  for (const auto& [name, content] : damaged) {
    SCOPED_TRACE(name);
    diagnostics.clear();
    writeFile(path_, content);
    Preferences prefs(path_);
    EXPECT_TRUE(prefs.keys().empty());
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    // The report must not quote the file, which may hold private values; the SECRET marker would
    // give that away.
    EXPECT_EQ(diagnostics.lines()[0].find("SECRET"), std::string::npos) << diagnostics.lines()[0];
    // Same second each time: later ones get "-2", "-3", ...
    std::string aside = round == 0 ? expectedAside : expectedAside + "-" + std::to_string(round + 1);
    EXPECT_EQ(readFile(aside), content);
    // The file is moved, not copied, and a store without changes writes no new one in its place.
    EXPECT_FALSE(fs::exists(path_));
    ++round;
  }

  // A directory where the file should be: set aside as well.
  fs::create_directory(path_);
  // The report from the last round is still recorded and would spoil the count.
  diagnostics.clear();
  Preferences prefs(path_);
  EXPECT_EQ(diagnostics.lines().size(), 1u);
  EXPECT_FALSE(fs::exists(path_));
  prefs.set("a", 1);
  EXPECT_TRUE(prefs.synchronize());
}

TEST_F(PreferencesTest, ReadsTagsItDoesNotWrite) {
  // An unknown tag is kept as a plain dictionary, whereas a known tag with the wrong content
  // counts as damage. A date may also be written as a whole number.
  writeFile(path_, R"({"future": {"$later": [1]}, "whole date": {"$date": 10}, "plain": 2})");
  DiagnosticRecorder diagnostics;
  Preferences prefs(path_);
  EXPECT_TRUE(diagnostics.lines().empty());
  EXPECT_TRUE(sameValue(dictionaryOf({{"$later", Value::array({1})}}), prefs.get("future")));
  EXPECT_TRUE(sameValue(Value::date(10), prefs.get("whole date")));
  EXPECT_TRUE(sameValue(Value(2), prefs.get("plain")));
}

// A write that cannot replace the file fails, is reported once, leaves no
// temporary file, and goes through once the obstacle is gone.
TEST_F(PreferencesTest, FailedWriteKeepsTheValuesAndIsRetried) {
  DiagnosticRecorder diagnostics;
  Preferences prefs(path_);
  prefs.set("a", 1);
  // Created after the store has opened, because opening with a directory at this path would set it
  // aside.
  fs::create_directories(path_ + "/blocker");  // rename cannot replace a non-empty directory

  EXPECT_FALSE(prefs.synchronize());
  prefs.set("b", 2);
  EXPECT_FALSE(prefs.synchronize());
  // Gives the delayed write its turn as well. However many attempts have failed by now, only one
  // line may have been reported.
  clock_.advance(kPreferencesWriteDelay);
  EXPECT_EQ(diagnostics.lines().size(), 1u);
  EXPECT_EQ(directoryEntries(preferencesDirectory()), (std::vector<std::string>{"test.json"}));

  fs::remove_all(path_);
  // Nothing was set since the failures, so the store must still regard "a" and "b" as unwritten.
  EXPECT_TRUE(prefs.synchronize());
  EXPECT_EQ(Preferences(path_).keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PreferencesTest, ConcurrentSetAndGet) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  Preferences prefs(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string mine = "thread" + std::to_string(t);
      std::string other = "thread" + std::to_string((t + 1) % kThreads);
      for (int i = 0; i < kRounds; ++i) {
        // Both numbers in the value come from the same i, so a reader that sees round 7 beside a
        // list starting with 6 has caught a half-made change.
        prefs.set(mine, dictionaryOf({{"round", i}, {"list", Value::array({i, "x"})}}));
        Value seen = prefs.get(other);
        // The neighbouring thread may not have stored its first value yet, in which case there is
        // nothing to compare.
        if (auto entries = seen.asDictionary()) {
          EXPECT_EQ(entries->get("round"), entries->get("list").asArray()->at(0));
        }
        // All threads contend for this key. Its final value depends on timing, so it is not
        // checked.
        prefs.set("shared", i);
        (void)prefs.dictionaryRepresentation();
        // Runs at i = 0, 50, ... 250, six times in each thread, so file writes overlap with
        // changes from the others.
        if (i % 50 == 0) prefs.synchronize();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(prefs.synchronize());
  Preferences reopened(path_);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own key in increasing order, so the file must hold round 299.
    EXPECT_EQ(reopened.dictionaryForKey("thread" + std::to_string(t))->get("round"), Value(kRounds - 1));
  }
}

TEST_F(PreferencesTest, StandardStoreIsAFileInThePreferencesDirectory) {
  auto& standard = Preferences::standard();
  EXPECT_EQ(&standard, &Preferences::standard());
  EXPECT_EQ(standard.path(), preferencesDirectory() + "/standard.json");
  standard.set("is_9.0client", "yes");
  ASSERT_TRUE(standard.synchronize());
  // A second object reads the file while the standard store is still open, so the value can only
  // have come from the disk.
  EXPECT_EQ(Preferences(standard.path()).stringForKey("is_9.0client"), "yes");
}

}  // namespace
}  // namespace platform
