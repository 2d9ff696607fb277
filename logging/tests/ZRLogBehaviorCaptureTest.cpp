// The common behavior write travels as a capture and its line is written
// straight from it; a write whose values are not all text builds the log
// dictionary as before. Checked differentially: each record goes through the
// write operation and, right after it, through writeLogWithContext with a
// hand-built context (the behavior formatter and the dictionary the write is
// documented to make), into the same file; the two appends must be the same
// bytes (the test clock stands still, so time stamps agree).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "LogTestSupport.h"
#include "host/ABTestInfoProvider.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/internal/ZRLogBehaviorCapture.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"
#include "trelwick/ZRLog/internal/ZRRemoteLoggerInternal.h"

namespace trelwick {
namespace {

using internal::ZRRemoteLoggerCaptureOutcome;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using testing::drainExecutor;

// Answers with the position id it was asked for, followed by a comma and a dollar sign, so an
// answer that reaches a line has characters to escape. One id gets no answer, which covers the
// empty case.
class PositionProvider final : public host::ABTestInfoProvider {
 public:
  std::optional<std::string> abTestInfoForSpmId(std::string_view spmId) override {
    if (spmId == "silent.spm") return std::nullopt;
    return "ab:" + std::string(spmId) + ",$";
  }
};

// The facade configuration's page context for one case; nothing: left out.
struct Page {
  // Values rather than strings, so a case can put a number in the page context and force the
  // general path. Cases fill the struct by position: current, last, unit, control, token,
  // extended, subApp.
  std::optional<Value> current, last, unit, control, token, extended;
  // The sub-application id entry of the current page.
  std::optional<Value> subApp;
};

// One row of the table: the arguments of the write and the page it happens on, then the path it
// must take and the record it must leave. Rows are filled by position, so a new member has to go
// into every row at the same place.
struct Case {
  const char* name;
  std::string actionId;
  Value ext;
  std::string appId, seed, ucId, bizType;
  Value hints;
  Page page;
  // kCaptured when the values are all text, kGeneral when one is not, kFiltered when nothing is
  // written.
  ZRRemoteLoggerCaptureOutcome path;
  // The record as written: its file, log type and log dictionary (entries
  // the write sets, over the defaults of behaviorDictionary).
  std::string file;
  // For a filtered case this is not compared, and the table gives 0.
  std::int32_t logType = kZRLogTypeBehavior;
  std::vector<std::pair<std::string, Value>> fields;
};

// The write's log dictionary: its 20 entries in the write's order ("" unless
// given), and "header" when given.
Dictionary behaviorDictionary(const Case& c) {
  // Builds the dictionary from the table alone, never from the capture, so that an error in the
  // capture cannot show up on both sides of the comparison.
  Dictionary dict;
  for (const char* key :
       {"actionID",      "actionStatus", "bizID",         "statusMsg",        "stayDuration",       "arg2",
        "renderConsume", "arg4",         "logLastViewID", "logCurrentViewID", "ActionControlID",    "ActionToken",
        "unitID",        "logID",        "ucID",          "actionType",       "FoundationExtended", "index",
        "wapURL",        "lastViewID"}) {
    dict.set(key, Value(""));
  }
  dict.set("actionID", Value(c.actionId));
  dict.set("logID", Value(c.seed));
  dict.set("ucID", Value(c.ucId));
  dict.set("wapURL", Value("2"));
  // Applied last so a case can replace a default: the case with loggerLevelHigh turns wapURL from
  // "2" into "1". The "header" key exists only when a case lists it here.
  for (const auto& [key, value] : c.fields) dict.set(key, value);
  return dict;
}

// Makes the shared configuration match one case exactly. The configuration outlives the case, so
// every entry is either set or removed.
void setPage(const Page& page) {
  ZRSafeMap& config = ZRRemoteLogger::configuration();
  const std::pair<std::string_view, const std::optional<Value>*> entries[] = {
      {"logCurrentViewID", &page.current}, {"logLastViewID", &page.last}, {"unitID", &page.unit},
      {"ActionControlID", &page.control},  {"ActionToken", &page.token},  {"FoundationExtended", &page.extended},
  };
  for (const auto& [key, value] : entries) {
    if (*value) {
      config.setObject(**value, key);
    } else {
      // Without the removal, an empty page following a full one would still log the earlier page's
      // values.
      config.removeObjectForKey(key);
    }
  }
  // The sub-application id is registered under the page's id, not as a configuration key, so both
  // must be present and be text. Nothing here takes it back; the later cases with an empty page
  // have no current page to look it up by.
  if (page.subApp && page.current && page.current->asString() && page.subApp->asString())
    internal::ZRRemoteLoggerSetSubAppIdOfPage(*page.current->asString(), *page.subApp->asString());
}

// The bytes of the one log file of `name`, "" when there is none.
std::string fileBytes(std::string_view name) {
  const testing::DiskScan scan = testing::scanLogFiles(name);
  // The comparison relies on offsets into a single growing file, and a second file would make
  // those offsets meaningless.
  EXPECT_LE(scan.files.size(), 1u);
  if (scan.files.empty()) return {};
  return testing::readWholeFile(ZRLogDir() + "/" + scan.files.front());
}

// Sets up the surroundings both writes share: an identifier, a position provider and stored
// profiles for three business types. Since both sides read the same ones, a difference in bytes
// can only come from how the record was built.
class ZRLogBehaviorCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    // Holds the characters a line must escape, so the identifier is tested along with the fields.
    identifiers->identifier->wqdid = std::string("wqdid,$\n");
    host::HostServices services;
    services.sink = std::make_shared<host::testing::RecordingSink>();
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
    VeskLogInterfaceGet().setABTestInfoProvider(provider_);
    // "merged" sends its records to the behavior file with action type "u". "leveled" has level 1:
    // an entry marked loggerLevelHigh is written, one marked level3 is dropped.
    ZRLogSetStoredSwitchForTesting(Dictionary{
        {"automation2", Value::dictionary()},
        {"merged", Value(Dictionary{{"merge", "yes"}})},
        {"leveled", Value(Dictionary{{"level", 1}})},
    });
  }

  platform::testing::TestClock clock_;
  std::shared_ptr<PositionProvider> provider_ = std::make_shared<PositionProvider>();
};

// For each case, first checks which path the write takes, then writes the record both ways and
// compares the two appended pieces. The file is read three times: before, after the write
// operation, and after the hand-built context.
TEST_F(ZRLogBehaviorCaptureTest, TheCapturedWriteAndTheHandBuiltContextWriteTheSameBytes) {
  using O = ZRRemoteLoggerCaptureOutcome;
  const std::string e = ",$\n";  // the three characters a line escapes
  const Page emptyPage;
  // The control id starts with the page id, which is what lets the automatic click on this page
  // through. The case with page "page" and control "other.ctl" is filtered.
  const Page fullPage{Value("page" + e),  Value("last" + e), Value("unit" + e), Value("page" + e + ".ctl"),
                      Value("token" + e), Value("ext" + e),  Value("sub" + e)};
  // Hint names differ from the log's in one place: kABTestInfo ends up in actionStatus. The other
  // three keep their names.
  const Dictionary allHints{
      {"index", "idx" + e}, {"kABTestInfo", "ab" + e}, {"lastViewID", "entity" + e}, {"header", "head" + e}};
  const Value list = Value(Array{Value("e1" + e), Value("e2" + e), Value("e3" + e), Value("e4" + e)});
  // The expected fields show which source wins: a given application id "app" is logged as bizID
  // even though the page has "sub", which appears only when none is given. A list shorter than
  // four leaves the remaining fields empty. A number such as 12 in the list moves the write to the
  // general path but is still logged, as "12".
  const std::vector<Case> cases = {
      {"plain",
       "clicked",
       Value(),
       "",
       "s1",
       "",
       "u",
       Value(),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionType", "u"}}},
      {"escapes in every field",
       "act" + e,
       list,
       "app" + e,
       "s2" + e,
       "uc" + e,
       "shop,$",
       Value(allHints),
       fullPage,
       O::kCaptured,
       "shop,$",
       16,
       {{"actionStatus", "ab" + e},
        {"bizID", "app" + e},
        {"stayDuration", "e1" + e},
        {"arg2", "e2" + e},
        {"renderConsume", "e3" + e},
        {"arg4", "e4" + e},
        {"logLastViewID", "last" + e},
        {"logCurrentViewID", "page" + e},
        {"ActionControlID", "page" + e + ".ctl"},
        {"ActionToken", "token" + e},
        {"unitID", "unit" + e},
        {"actionType", "shop,$"},
        {"FoundationExtended", "ext" + e},
        {"index", "idx" + e},
        {"lastViewID", "entity" + e},
        {"header", "head" + e}}},
      {"sub-application id of the current page",
       "clicked",
       Value(),
       "",
       "s3",
       "",
       "u",
       Value(),
       fullPage,
       O::kCaptured,
       "behavior",
       16,
       {{"bizID", "sub" + e},
        {"logLastViewID", "last" + e},
        {"logCurrentViewID", "page" + e},
        {"ActionControlID", "page" + e + ".ctl"},
        {"ActionToken", "token" + e},
        {"unitID", "unit" + e},
        {"actionType", "u"},
        {"FoundationExtended", "ext" + e}}},
      {"merged business type",
       "clicked",
       Value(),
       "",
       "s4",
       "",
       "merged",
       Value(),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionType", "u"}}},
      {"level of the entry",
       "clicked",
       Value(),
       "",
       "s5",
       "",
       "leveled",
       Value(Dictionary{{"loggerLevel", "loggerLevelHigh"}}),
       emptyPage,
       O::kCaptured,
       "leveled",
       16,
       {{"actionType", "leveled"}, {"wapURL", "1"}}},
      {"level dropped",
       "clicked",
       Value(),
       "",
       "s6",
       "",
       "leveled",
       Value(Dictionary{{"LOGGERlevel", "level3"}}),
       emptyPage,
       O::kFiltered,
       "leveled",
       0,
       {}},
      {"automatic click of the page",
       "auto_click",
       Value(),
       "",
       "s7",
       "",
       "shop",
       Value(),
       fullPage,
       O::kCaptured,
       "automation2",
       kZRLogTypeAutomation,
       {{"bizID", "sub" + e},
        {"logLastViewID", "last" + e},
        {"logCurrentViewID", "page" + e},
        {"ActionControlID", "page" + e + ".ctl"},
        {"ActionToken", "token" + e},
        {"unitID", "unit" + e},
        {"actionType", "u"},
        {"FoundationExtended", "ext" + e}}},
      {"automatic click of another page",
       "auto_click",
       Value(),
       "",
       "s8",
       "",
       "shop",
       Value(),
       Page{Value("page"), {}, {}, Value("other.ctl"), {}, {}, {}},
       O::kFiltered,
       "automation2",
       0,
       {}},
      {"short list",
       "clicked",
       Value(Array{Value("x"), Value("")}),
       "",
       "s9",
       "",
       "u",
       Value(),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"stayDuration", "x"}, {"actionType", "u"}}},
      {"list of other values",
       "clicked",
       Value(Array{Value(12), Value("x")}),
       "",
       "s10",
       "",
       "u",
       Value(),
       emptyPage,
       O::kGeneral,
       "behavior",
       16,
       {{"stayDuration", "12"}, {"arg2", "x"}, {"actionType", "u"}}},
      {"hint that is no text",
       "clicked",
       Value(),
       "",
       "s11",
       "",
       "u",
       Value(Dictionary{{"index", 7}}),
       emptyPage,
       O::kGeneral,
       "behavior",
       16,
       {{"index", 7}, {"actionType", "u"}}},
      {"page value that is no text",
       "clicked",
       Value(),
       "",
       "s12",
       "",
       "u",
       Value(),
       Page{{}, {}, Value(3), {}, {}, {}, {}},
       O::kGeneral,
       "behavior",
       16,
       {{"unitID", 3}, {"actionType", "u"}}},
      {"provider answers a position id",
       "exposure",
       Value(),
       "",
       "a1.b2",
       "",
       "u",
       Value(),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionType", "u"}}},
      {"provider answers nothing",
       "clicked",
       Value(),
       "",
       "silent.spm",
       "",
       "u",
       Value(),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionType", "u"}}},
      {"status given, provider not asked",
       "clicked",
       Value(),
       "",
       "c1.d2",
       "",
       "u",
       Value(Dictionary{{"kABTestInfo", "given"}}),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionStatus", "given"}, {"actionType", "u"}}},
      {"monitor header from the status",
       "monitor",
       Value(),
       "",
       "s13",
       "",
       "u",
       Value(Dictionary{{"kABTestInfo", "status" + e}}),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionStatus", "status" + e}, {"actionType", "u"}}},
      {"header of another action",
       "custom" + e,
       Value(),
       "",
       "s14",
       "",
       "u",
       Value(),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionType", "u"}}},
      {"synchronous record",
       "clicked",
       Value(),
       "",
       "reportActive",
       "",
       "u",
       Value(),
       emptyPage,
       O::kCaptured,
       "behavior",
       16,
       {{"actionType", "u"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the capture is asked for, because the capture copies the page context at
    // that moment.
    setPage(c.page);
    internal::ZRLogBehaviorCapturePointer capture;
    // The bytes come out the same on the captured and the general path, so comparing them cannot
    // tell which one ran. This check does.
    EXPECT_EQ(internal::ZRRemoteLoggerBehaviorCapture(c.actionId, c.ext, c.appId, c.seed, c.ucId, c.bizType, c.hints,
                                                      capture),
              c.path);
    if (c.path == O::kCaptured) {
      // Stops the test here, since the next lines dereference the capture.
      ASSERT_TRUE(capture);
      // The capture carries the resolved file name, not the caller's business type: "merged"
      // becomes "behavior", and auto_click for "shop" becomes "automation2".
      EXPECT_EQ(capture->bizType(), c.file);
      EXPECT_EQ(capture->logType(), c.logType);
    }

    // Many cases share the behavior file, so it already holds earlier records. Only what is
    // appended from here on belongs to this case.
    const std::string before = fileBytes(c.file);
    ZRRemoteLogger::writeLogWithActionId(c.actionId, c.ext, c.appId, c.seed, c.ucId, c.bizType, c.hints);
    // Records are written on the executor; read without draining, the file could still lack this
    // one.
    drainExecutor();
    const std::string afterWrite = fileBytes(c.file);
    if (c.path == O::kFiltered) {
      // A dropped record must leave the file untouched, including the record an earlier case wrote
      // to "leveled". There is nothing to build by hand for it.
      EXPECT_EQ(afterWrite, before);
      continue;
    }
    // Goes around the write operation: file, type and dictionary come from the table, and only the
    // formatter is taken from the logger.
    auto context = std::make_shared<ZRLoggingContext>();
    context->logType = c.logType;
    context->bizType = c.file;
    context->formatter = ZRRemoteLogger::behaviorFormatter();
    context->logDict = std::make_shared<Dictionary>(behaviorDictionary(c));
    ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
    drainExecutor();
    const std::string after = fileBytes(c.file);

    // A new file starts with its 17-byte header.
    const std::size_t start = before.empty() ? ZRLogFile::kFileHeaderSize : before.size();
    // Guards the substr below, which throws when its start lies beyond the end, and demands that
    // something was written after the header.
    ASSERT_GT(afterWrite.size(), start);
    // The second write may only append. If the earlier bytes had changed, cutting at the old size
    // would compare unrelated pieces.
    ASSERT_TRUE(after.starts_with(afterWrite));
    const std::string_view written = std::string_view(afterWrite).substr(start);
    // For a new file and a record of 100 bytes, the sizes are 0, 117 and 217: the first piece is
    // bytes 17 to 116, the second 117 to 216.
    const std::string_view handBuilt = std::string_view(after).substr(afterWrite.size());
    EXPECT_EQ(written, handBuilt);
    // The single line feed is the one ending the record. The test values contain line feeds too,
    // so one left unescaped would raise the count and split the record for a reader.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << "one record, its line feeds escaped";
  }
}

// Checks that a capture owns copies of its texts, by changing both sources after it is made, and
// that these copies sit in the capture's own memory block.
TEST_F(ZRLogBehaviorCaptureTest, ACaptureIsOneBlockOfTheTextsAtCallTime) {
  // Too long for the string's internal buffer, so it lives on the heap. Overwriting it with the
  // same number of characters needs no new allocation, so a capture that merely pointed at it
  // would read the x's.
  std::string seed = "seed-of-some-length-beyond-the-small-string-buffer";
  ZRRemoteLogger::configuration().setObject(Value("page-at-call-time"), "logCurrentViewID");
  internal::ZRLogBehaviorCapturePointer capture;
  ASSERT_EQ(internal::ZRRemoteLoggerBehaviorCapture("clicked", Value(), "", seed, "uc", "u", Value(), capture),
            ZRRemoteLoggerCaptureOutcome::kCaptured);
  // Later changes of the caller's text and of the page context do not reach it.
  seed.assign(seed.size(), 'x');
  // The same check for text that came from the configuration rather than from an argument.
  ZRRemoteLogger::configuration().setObject(Value("page-later"), "logCurrentViewID");
  using F = internal::ZRLogBehaviorField;
  EXPECT_EQ(capture->text(F::kLogID), "seed-of-some-length-beyond-the-small-string-buffer");
  EXPECT_EQ(capture->text(F::kLogCurrentViewID), "page-at-call-time");
  EXPECT_EQ(capture->text(F::kActionType), "u");
  // No header hint was given, and the capture holds an empty text for it.
  EXPECT_EQ(capture->text(F::kHeader), "");
  EXPECT_EQ(capture->bizType(), "behavior");
  // The texts lie in the block right behind the object.
  const char* block = reinterpret_cast<const char*>(capture.get());
  EXPECT_GE(capture->text(F::kLogID).data(), block);
  // The 256 bytes are a generous limit for all the texts together; the longest, the seed, has 50
  // characters.
  EXPECT_LT(capture->text(F::kLogID).data(), block + sizeof(internal::ZRLogBehaviorCapture) + 256);
}

// Writes 4 times 150 records while another thread keeps replacing the current page and the stored
// profile, both of which a write reads. Every record must arrive whole, with a page value that was
// really set or none.
TEST_F(ZRLogBehaviorCaptureTest, WritersOnManyThreadsWhileThePageAndTheProfileChange) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  // Atomic because this thread clears it while the changer reads it.
  std::atomic<bool> writing{true};
  std::thread changer([&] {
    for (int i = 0; writing.load(); ++i) {
      ZRRemoteLogger::configuration().setObject(Value("page-" + std::to_string(i)), "logCurrentViewID");
      // Each round stores a different number, so the profile really changes. It starts at 1000,
      // above the 600 records written here.
      ZRLogSetStoredSwitchForTesting(Dictionary{{"behavior", Value(Dictionary{{"maxLogCount", 1000 + i}})}});
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, as the loop variable moves on while the thread
    // runs. The flag and the records need no lock of the test's own.
    writers.emplace_back([w] {
      for (int i = 0; i < kPerWriter; ++i) {
        ZRRemoteLogger::writeLogWithActionId("clicked", Value(Array{Value("x")}), "",
                                             "w" + std::to_string(w) + "-" + std::to_string(i), "", "u");
      }
    });
  }
  // The writers are joined before the flag is cleared, so the changer keeps running until the last
  // write has been made.
  for (std::thread& writer : writers) writer.join();
  writing = false;
  changer.join();
  // Only now can no new record be queued, so draining leaves the file complete for the count
  // below.
  drainExecutor();
  const auto records = testing::recordFields("behavior", ZRLogFormatter::keyPaths());
  // Exactly 600: a lost, doubled or torn line would change the count or break a field checked
  // below.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& record : records) {
    // "-" is allowed because a writer may get in before the changer has set its first page.
    EXPECT_TRUE(record.at("logCurrentViewID").starts_with("page-") || record.at("logCurrentViewID") == "-");
    EXPECT_EQ(record.at("stayDuration"), "x");
  }
}

}  // namespace
}  // namespace trelwick
