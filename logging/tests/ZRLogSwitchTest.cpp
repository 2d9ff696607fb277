// The switch policy and the profile fetch, against the reference gateway.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "UploadTestSupport.h"
#include "gateway/Gateway.h"
#include "platform/Device.h"
#include "platform/Locks.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/Reachability.h"
#include "platform/Sync.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Interface/ZRMonitorPointManager.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogReachability.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/ZRLogUploadSettings.h"

namespace trelwick {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::ReachabilityFlags;
using platform::Value;

// Upper limit for each wait on a gateway request or a posted notification. Reaching it fails the
// test, so it is generous, while fetch() uses a shorter one for a callback that may rightly never
// come.
constexpr double kWait = 20;

// The connection states the policy tests tell apart. UnknownRadio is a cellular link whose radio
// name is neither the LTE nor the WCDMA constant.
enum class Net { None, WiFi, LTE, WCDMA, UnknownRadio };

// Sets the flags the monitor reports and hands them to the change callback,
// so neither the cached status nor a fresh read sees the machine's own network.
void announce(ReachabilityFlags flags) {
  platform::setReachabilityFlagsForTesting(flags);
  ZRLogReachabilityChanged(flags);
}

// Sets the radio technology before announcing the flags, so code run by the change callback
// already finds the radio that belongs to the new connection.
void useNetwork(Net net) {
  switch (net) {
    case Net::None:
      platform::Telephony::setCurrentRadioAccessTechnology(std::nullopt);
      announce(ReachabilityFlags::None);
      break;
    case Net::WiFi:
      platform::Telephony::setCurrentRadioAccessTechnology(std::nullopt);
      announce(ReachabilityFlags::Reachable);
      break;
    case Net::LTE:
    case Net::WCDMA:
    case Net::UnknownRadio:
      // The three cellular cases report the same flags and differ only in this radio name, so a
      // different result between them can come only from how the name is classified.
      platform::Telephony::setCurrentRadioAccessTechnology(
          net == Net::LTE     ? std::string(platform::kRadioAccessTechnologyLTE)
          : net == Net::WCDMA ? std::string(platform::kRadioAccessTechnologyWCDMA)
                              : std::string("RadioAccessTechnologyNR"));
      announce(ReachabilityFlags::Reachable | ReachabilityFlags::IsWWAN);
      break;
  }
}

// Stores nothing itself, so it needs to start without a profile left by an earlier test; the first
// check makes that visible.
TEST(ZRLogSwitchPolicy, NoProfileStoredGivesEveryDefault) {
  EXPECT_EQ(ZRLogStoredSwitch(), nullptr);
  EXPECT_TRUE(ZRLogWriteStatusForType("behavior"));
  EXPECT_TRUE(ZRLogWriteStatusForType("anything"));
  // Being writable is the default for a name the code does not know, such as "anything", but not
  // for this one.
  EXPECT_FALSE(ZRLogWriteStatusForType("automation2"));
  useNetwork(Net::None);
  // With no profile at all, even an unlisted name may be sent and the missing network does not
  // matter. Once a profile is stored, an entry without a list falls back to the name's own
  // default, which is false for "payments" in the next test.
  EXPECT_TRUE(ZRLogSendStatusForType("anything"));
  EXPECT_EQ(ZRLogTriggerCountForType("behavior"), 0u);
  // A pair of zeros is the answer when there is no usable filter; a list of the wrong length gives
  // the same pair.
  EXPECT_EQ(ZRLogTimeFilterForFile("behavior"), std::make_pair(0.0, 0.0));
  for (const char* key : {"checkFileExist", "closeStartCleanUpPageInfos", "checkOnlyActive"}) {
    EXPECT_TRUE(ZRLogManager::sharedInstance().switchWithKey(key)) << key;
  }
  // Restoring is off by default, unlike the feature switches above, which are on.
  EXPECT_FALSE(ZRLogManager::sharedInstance().restoreInterface());
}

TEST(ZRLogSwitchPolicy, SendListsAgainstNetworks) {
  struct Case {
    Value send;  // nothing: the entry has no "send"
    Net net;
    std::string name;
    bool expected;
  };
  // The list matches on exact network class but not on letter case: "3g" matches WCDMA, and {"4G",
  // "WIFI"} on WCDMA is false. "any" matches even without a network. An unknown radio satisfies
  // both "mobile" and "4G", while LTE does not satisfy "mobile". An empty list is still a list and
  // blocks everything, and the number 4 is no match for LTE. A plain string in place of the list
  // counts as no list, so "payments" stays false on WiFi although the text is "WIFI".
  const std::vector<Case> cases = {
      {Array{"WIFI"}, Net::WiFi, "behavior", true},
      {Array{"WIFI"}, Net::LTE, "behavior", false},
      {Array{"WIFI"}, Net::None, "behavior", false},
      {Array{"4G", "WIFI"}, Net::LTE, "behavior", true},
      {Array{"4G", "WIFI"}, Net::WCDMA, "behavior", false},
      {Array{"3g"}, Net::WCDMA, "behavior", true},
      {Array{"mobile"}, Net::UnknownRadio, "behavior", true},
      {Array{"mobile"}, Net::LTE, "behavior", false},
      {Array{"4G"}, Net::UnknownRadio, "behavior", true},
      {Array{"any"}, Net::None, "behavior", true},
      {Array{}, Net::WiFi, "behavior", false},
      {Array{Value(4)}, Net::LTE, "behavior", false},
      // No "send" list: the name's default.
      {Value(), Net::WiFi, "behavior", true},
      {Value(), Net::WiFi, "keybiztrace", true},
      {Value(), Net::WiFi, "payments", false},
      {Value("WIFI"), Net::WiFi, "payments", false},
  };
  for (const Case& c : cases) {
    Dictionary fields;
    // Leaves the key out altogether for a case without a value, so the entry exists but has no
    // "send".
    if (!c.send.isNothing()) fields.set("send", c.send);
    // Replaces the whole stored profile, so no entry from the previous case can influence this
    // one.
    ZRLogSetStoredSwitchForTesting(Dictionary{{c.name, Value(fields)}});
    useNetwork(c.net);
    EXPECT_EQ(ZRLogSendStatusForType(c.name), c.expected)
        << c.name << " send " << c.send.description() << " on " << static_cast<int>(c.net);
  }
  // An entry that is not a dictionary: the name's default too.
  ZRLogSetStoredSwitchForTesting(Dictionary{{"behavior", "x"}, {"payments", "x"}});
  EXPECT_TRUE(ZRLogSendStatusForType("behavior"));
  EXPECT_FALSE(ZRLogSendStatusForType("payments"));
}

// Equality here compares pointers, not contents: the same pointer shows that a policy was reused,
// a different one that it was built anew.
TEST(ZRLogSwitchPolicy, OnePolicyPerProfileAndNameThatAReaderKeeps) {
  ZRLogSetStoredSwitchForTesting(Dictionary{{"payments", Value(Dictionary{{"write", "no"},
                                                                          {"maxLogCount", 5},
                                                                          {"send", Array{"ANY"}},
                                                                          {"level", 3},
                                                                          {"merge", "Yes"},
                                                                          {"event", Array{"gotoBackground"}}})}});
  // Holding this pointer across the next profile change is what lets the end of the test check
  // that a reader's policy is not altered underneath it.
  const auto first = ZRLogSwitchPolicyForName("payments");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ZRLogSwitchPolicyForName("payments"), first);  // parsed once for this profile
  EXPECT_TRUE(first->hasEntry && first->hasSettings);
  EXPECT_FALSE(first->writeStatus);
  EXPECT_FALSE(first->writeSwitch);
  EXPECT_EQ(first->triggerCount, 5u);
  EXPECT_EQ(first->levelThreshold, 3);
  // The text was "Yes", and "ANY" in the send list is accepted as well, so these settings are read
  // without regard to letter case.
  EXPECT_TRUE(first->merge);
  EXPECT_TRUE(first->uploadOnEnterBackground);
  EXPECT_TRUE(first->sendStatusForNetworkClass(""));
  // A name with no entry gets a policy of its own rather than sharing that of "payments".
  EXPECT_NE(ZRLogSwitchPolicyForName("other"), first);

  // A new profile: new policies; the one a reader holds stays as it was.
  ZRLogSetStoredSwitchForTesting(Dictionary{{"payments", Value(Dictionary{{"maxLogCount", 9}})}});
  const auto second = ZRLogSwitchPolicyForName("payments");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->triggerCount, 9u);
  // The new entry has no "write" and no "event", so both return to their defaults. Nothing is
  // carried over from the earlier profile, where write was "no".
  EXPECT_TRUE(second->writeStatus);
  EXPECT_FALSE(second->uploadOnEnterBackground);
  EXPECT_EQ(first->triggerCount, 5u);
  EXPECT_FALSE(first->writeStatus);
  EXPECT_EQ(ZRLogTriggerCountForType("payments"), 9u);
}

// Policies are kept per thread. The first half shows that a repeated read needs no lock, the
// second that such a kept copy is still replaced after another thread stores a profile.
TEST(ZRLogSwitchPolicy, AReaderTakesNoLockUntilAnotherThreadStoresANewProfile) {
  ZRLogSetStoredSwitchForTesting(Dictionary{{"payments", Value(Dictionary{{"maxLogCount", 5}})}});
  // Fills this thread's copy before the lock is taken elsewhere; without this read the checks
  // below would block.
  const auto first = ZRLogSwitchPolicyForName("payments");
  {
    // With the switch lock held elsewhere, a name this thread read before still answers at once.
    std::promise<void> holding, release;
    // Signals from inside the lock and then stays there until released, so the main thread carries
    // on only while the lock is really held.
    std::thread holder([&] {
      platform::synchronized(kZRLogSwitchMutex, [&] {
        holding.set_value();
        release.get_future().wait();
      });
    });
    holding.get_future().wait();
    // A thread that has read nothing yet waits for the lock.
    auto other = std::async(std::launch::async, [] { return ZRLogSwitchPolicyForName("payments"); });
    // If this read took the lock the test would hang, because the holder lets go only after the
    // release further down. These checks are EXPECT and not ASSERT: returning early would destroy
    // a joinable std::thread, which ends the process.
    EXPECT_EQ(ZRLogSwitchPolicyForName("payments"), first) << "this thread's copy, no lock taken";
    EXPECT_EQ(&ZRLogSwitchPolicyOnThisThread("payments"), first.get()) << "the same copy, by reference";
    // Must come before the join and before other.get(), since both wait for work that cannot
    // finish while the lock is held.
    release.set_value();
    holder.join();
    // Another thread receives the same object, so the policy is shared between threads and not
    // parsed once for each of them.
    EXPECT_EQ(other.get(), first);
  }
  // A profile stored by another thread reaches this thread's next read.
  std::thread([] {
    // Stored on a different thread and joined at once, so the store is complete before this thread
    // reads again.
    ZRLogSetStoredSwitchForTesting(Dictionary{{"payments", Value(Dictionary{{"maxLogCount", 9}})}});
  }).join();
  // Reads by reference first: this call has to notice the new profile by itself, without help from
  // ZRLogSwitchPolicyForName.
  EXPECT_EQ(ZRLogSwitchPolicyOnThisThread("payments").triggerCount, 9u);
  const auto second = ZRLogSwitchPolicyForName("payments");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->triggerCount, 9u);
}

TEST(ZRLogSwitchPolicy, TimeFilterAndTriggerCount) {
  // The bounds are given in thousandths of the unit returned: 1500000000000 becomes 1500000000.0
  // and 1500000100000 becomes 1500000100.0. Doubles and integers may be mixed, but the list must
  // hold exactly two values; one or three give the pair of zeros.
  ZRLogSetStoredSwitchForTesting(Dictionary{
      {"two", Value(Dictionary{{"timeFilter", Array{Value(1500000000000.0), Value(1500000100000)}}})},
      {"one", Value(Dictionary{{"timeFilter", Array{Value(1000)}}})},
      {"three", Value(Dictionary{{"timeFilter", Array{Value(1), Value(2), Value(3)}}})},
  });
  EXPECT_EQ(ZRLogTimeFilterForFile("two"), std::make_pair(1500000000.0, 1500000100.0));
  EXPECT_EQ(ZRLogTimeFilterForFile("one"), std::make_pair(0.0, 0.0));
  EXPECT_EQ(ZRLogTimeFilterForFile("three"), std::make_pair(0.0, 0.0));

  struct Count {
    Value value;
    std::uint64_t expected;
  };
  // Numbers and numeric text are both accepted and fractions are cut off, so 12.9 gives 12.
  // Negative values become 0 instead of wrapping round to a huge unsigned count, and text or types
  // that are not numbers give 0 too.
  for (const Count& c : std::vector<Count>{{Value(5), 5},
                                           {Value("7"), 7},
                                           {Value(12.9), 12},
                                           {Value(-3), 0},
                                           {Value("-3"), 0},
                                           {Value("many"), 0},
                                           {Value(Array{}), 0}}) {
    ZRLogSetStoredSwitchForTesting(Dictionary{{"behavior", Value(Dictionary{{"maxLogCount", c.value}})}});
    EXPECT_EQ(ZRLogTriggerCountForType("behavior"), c.expected) << c.value.description();
  }
}

// The two kinds of switch read the same text with opposite defaults, so each case checks both
// against one entry.
TEST(ZRLogSwitchPolicy, FeatureSwitchesAndRestoreWithEveryWriteText) {
  struct Case {
    Value write;  // nothing: the entry has no "write"; a string entry: not a dictionary
    bool entryIsDictionary;
    bool feature;
    bool restore;
  };
  // A feature is off only for "no" in some letter case, and restoring is on only for "yes" in some
  // letter case. Other values keep the defaults, so "false" leaves the feature on and "true" does
  // not turn restoring on. The "no" marked as not a dictionary is the entry itself, so it is
  // ignored and gives true and false.
  const std::vector<Case> cases = {
      {Value("no"), true, false, false},  {Value("NO"), true, false, false}, {Value("No"), true, false, false},
      {Value("yes"), true, true, true},   {Value("YES"), true, true, true},  {Value("Yes"), true, true, true},
      {Value(""), true, true, false},     {Value(), true, true, false},      {Value("false"), true, true, false},
      {Value("true"), true, true, false}, {Value("no"), false, true, false}, {Value(0), true, true, false},
  };
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  for (const Case& c : cases) {
    Dictionary fields;
    if (!c.write.isNothing()) fields.set("write", c.write);
    // Either wraps the text as a "write" field or stores the bare text as the entry, which has no
    // field to read.
    const Value e = c.entryIsDictionary ? Value(fields) : c.write;
    ZRLogSetStoredSwitchForTesting(Dictionary{{"checkFileExist", e}, {"restoreInterface", e}});
    EXPECT_EQ(manager.switchWithKey("checkFileExist"), c.feature) << c.write.description();
    EXPECT_EQ(manager.restoreInterface(), c.restore) << c.write.description();
  }
}

// --- Fetching the profile --------------------------------------------------------

/// Counts the two forwarding notifications and keeps their user information. The
/// diagnose part is posted first, the positive part after it (when there is one):
/// a test that checks the positive part waits for it.
struct ForwardRecorder {
  // The observers capture this, so the recorder must stay where it was built. Create it before
  // starting a fetch, or a notification posted earlier goes unrecorded.
  ForwardRecorder() {
    auto& center = platform::NotificationCenter::defaultCenter();
    diagnoseToken =
        center.addObserver(std::string(kNotifiactionForwardDiagnoseProfile), [this](const platform::Notification& n) {
          // Tests read the vectors under the same mutex once they have waited for the event, as
          // the notification may arrive on another thread.
          std::lock_guard lock(mutex);
          diagnose.push_back(n.userInfo);
          forwarded.signal();
        });
    positiveToken = center.addObserver(std::string(kNotifiactionForwardPositiveDiagnoseProfile),
                                       [this](const platform::Notification& n) {
                                         std::lock_guard lock(mutex);
                                         positive.push_back(n.userInfo);
                                         positiveForwarded.signal();
                                       });
  }
  std::mutex mutex;
  std::vector<Value> diagnose, positive;
  platform::Event forwarded, positiveForwarded;
  // Declared last and therefore destroyed first, while the mutex, vectors and events used by the
  // observers still exist.
  platform::ObserverToken diagnoseToken, positiveToken;
};

// Each test gets its own gateway, so request counts and recorded queries start from zero, and the
// client is pointed at that gateway before the test body runs.
class ZRLogSwitchFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.start());
    ZRLogSetConfigServerURL(gateway_.url("/loggw/logConfig.do"));
    // Fixed values, because the query test compares the complete query string that contains them.
    ZRLogSetPlatformID("IPHONE_1");
    ZRLogSetClientVersion("10.1.2");
  }

  /// Fetches once; answers the decoded message handed to the callback, if any.
  std::optional<Value> fetch() {
    // Shared with the callback, which may outlive a fetch that gave up waiting.
    struct Outcome {
      std::mutex mutex;
      std::optional<Value> message;
      platform::Event done;
    };
    auto outcome = std::make_shared<Outcome>();
    // Taken before the request goes out; the wait below is for one more than this, which keeps
    // fetch() usable several times in one test.
    const std::size_t before = gateway_.requestCount(gateway::Endpoint::Config);
    ZRLogCheckSwitchProfile("boot", [outcome](const Value& m) {
      {
        // The message is stored before the signal, so whoever is woken by the event finds it
        // already there.
        std::lock_guard lock(outcome->mutex);
        outcome->message = m;
      }
      outcome->done.signal();
    });
    // A fetch that ends without effect never calls back: after the gateway's
    // answer, give the client a moment to call back before concluding it will not.
    EXPECT_TRUE(gateway_.waitForRequests(gateway::Endpoint::Config, before + 1, kWait));
    if (!outcome->done.waitFor(2)) return std::nullopt;
    std::lock_guard lock(outcome->mutex);
    // The optional tells whether the callback ran, not what the message holds, so a test asserting
    // on fetch() checks only that a message was delivered.
    return outcome->message;
  }

  gateway::Gateway gateway_;
};

TEST_F(ZRLogSwitchFetch, QueryInOrderWithEscaping) {
  ZRMonitorPointManager::sharedInstance().setUserID("2088 a&b=c/d?");
  ASSERT_TRUE(fetch());
  const auto queries = gateway_.configQueries();
  ASSERT_EQ(queries.size(), 1u);
  // The order of the pairs is part of the check. Within the user ID the space becomes %20, "&"
  // %26, "=" %3D, "/" %2F and "?" %3F, so none of them can be taken for a separator of the query
  // itself.
  EXPECT_EQ(queries[0].query, "userId=2088%20a%26b%3Dc%2Fd%3F&productId=IPHONE_1&productVersion=10.1.2");
  // The gateway decodes the value back to the original text, so the escaping loses nothing.
  EXPECT_EQ(queries[0].userId, "2088 a&b=c/d?");

  // An empty value leaves its pair out.
  ZRMonitorPointManager::sharedInstance().setUserID(std::nullopt);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(gateway_.configQueries().back().query, "productId=IPHONE_1&productVersion=10.1.2");
}

TEST_F(ZRLogSwitchFetch, AppliedMessageIsStoredPersistedFlattenedAndForwarded) {
  // The settings sit two levels down, under named groups. Flattening drops the group names and
  // keeps their entries, and "notAGroup" disappears because its value is not a dictionary. The
  // diagnose part comes from the top level of the message, the positive part from inside
  // "content".
  ASSERT_TRUE(gateway_.setProfile(R"({"code":"200","diagnose":{"level":"high"},
      "content":{"positiveDiagnoseLog":["a"],"config":{
        "groupA":{"behavior":{"write":"yes","maxLogCount":5},"payments":{"send":["WIFI"]}},
        "groupB":{"checkOnlyActive":{"write":"no"}},
        "notAGroup":"x"}}})"));
  ForwardRecorder recorder;
  ZRLogUpdateSwitchProfile("boot");
  // Also serves as the signal that the update is done: the stored profile is read only after both
  // notifications, so it has to be in place before they are posted.
  ASSERT_TRUE(recorder.forwarded.waitFor(kWait));
  ASSERT_TRUE(recorder.positiveForwarded.waitFor(kWait));

  const auto stored = ZRLogStoredSwitch();
  ASSERT_NE(stored, nullptr);
  // Entries keep the order of the message, those of groupA before those of groupB.
  EXPECT_EQ(stored->keys(), (std::vector<std::string>{"behavior", "payments", "checkOnlyActive"}));
  EXPECT_EQ(ZRLogTriggerCountForType("behavior"), 5u);
  EXPECT_FALSE(ZRLogManager::sharedInstance().switchWithKey("checkOnlyActive"));
  EXPECT_GT(ZRLogManager::sharedInstance().profileUpdateTime(), 0);

  // Persisted: a second store over the same file (as the next launch opens it) reads it back.
  platform::Preferences reopened(platform::Preferences::standard().path());
  const auto persisted = reopened.dictionaryForKey(kZRLogUploadSwitchConfigKey);
  ASSERT_TRUE(persisted);
  // What is persisted is the flattened form, not the message as received.
  EXPECT_EQ(*persisted, *stored);

  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.diagnose.size(), 1u);
  EXPECT_EQ(recorder.diagnose[0], Value(Dictionary{{"level", "high"}}));
  ASSERT_EQ(recorder.positive.size(), 1u);
  EXPECT_EQ(recorder.positive[0], Value(Array{"a"}));
}

// A message counts only if it parses and its "code" is the text "200"; the number 200 is refused
// even though its config is well formed.
TEST_F(ZRLogSwitchFetch, MessagesWithoutEffect) {
  struct Case {
    const char* name;
    gateway::ScriptedAnswer answer;
  };
  const std::vector<Case> cases = {
      {"code as a number",
       gateway::ScriptedAnswer::reply(200, R"({"code":200,"content":{"config":{"g":{"behavior":{}}}}})")},
      {"not JSON", gateway::ScriptedAnswer::reply(200, "<html>")},
      {"empty body", gateway::ScriptedAnswer::reply(200, "")},
      // Twice: the loader retries a GET once when a kept-alive connection dies.
      {"transport error", gateway::ScriptedAnswer::dropConnection()},
  };
  for (const Case& c : cases) {
    // Scripts as many answers as one fetch uses up, so that none is left over for the next case.
    gateway_.script(gateway::Endpoint::Config, c.answer, c.answer.drop ? 2 : 1);
    EXPECT_FALSE(fetch()) << c.name;
  }
  // Checked once after the loop, which covers all cases, since any of them storing a profile would
  // show here.
  EXPECT_EQ(ZRLogStoredSwitch(), nullptr);
}

TEST_F(ZRLogSwitchFetch, MessageWithoutConfigStillForwards) {
  // Gives the test something to lose: the count of 3 must survive a message that has no config.
  ZRLogSetStoredSwitchForTesting(Dictionary{{"behavior", Value(Dictionary{{"maxLogCount", 3}})}});
  ASSERT_TRUE(gateway_.setProfile(R"({"code":"200","content":{"other":1}})"));
  ForwardRecorder recorder;
  ZRLogUpdateSwitchProfile("feedback");
  ASSERT_TRUE(recorder.forwarded.waitFor(kWait));
  EXPECT_EQ(ZRLogTriggerCountForType("behavior"), 3u);
  // The update time moves only when a profile is applied, not whenever a message arrives.
  EXPECT_EQ(ZRLogManager::sharedInstance().profileUpdateTime(), 0);
  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.diagnose.size(), 1u);
  // The diagnose notification is posted even when the message has no such part, and then carries
  // nothing.
  EXPECT_TRUE(recorder.diagnose[0].isNothing());
  EXPECT_TRUE(recorder.positive.empty());
}

// Goes through the three outcomes in order: the configured address by default, the built-in secure
// one when the safe switch is on, and the configured one again when it contains the marker, which
// takes precedence over the switch.
TEST_F(ZRLogSwitchFetch, SecureAddressUnlessTheTestMarkerIsInIt) {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  EXPECT_EQ(ZRLogProfileFetchURL(), gateway_.url("/loggw/logConfig.do"));
  manager.setUseSafeURL(true);
  EXPECT_EQ(ZRLogProfileFetchURL(), ZRLogDefaultSecureConfigServerURL());
  // Host and port together, exactly as they appear in the gateway's address, since the marker has
  // to occur in the configured URL.
  ZRLogSetTestEnvironmentHostMarker("127.0.0.1:" + std::to_string(gateway_.port()));
  EXPECT_EQ(ZRLogProfileFetchURL(), gateway_.url("/loggw/logConfig.do"));
}

TEST_F(ZRLogSwitchFetch, TheSafeSwitchOfAnEarlierRunSecuresAFetchBeforeTheManagerExists) {
  // An earlier run set the switch; this run fetches ("boot", "login") before
  // anything has created the log manager, which reads the switches.
  auto& preferences = platform::Preferences::standard();
  // Written straight to the preferences, because going through the manager would create it and
  // defeat the test.
  preferences.set("zrremotelogger_externalSwitchDict", Value(Dictionary{{"trelwick_safe_protocol_upload", "Yes"}}));
  preferences.synchronize();
  // Has to stay ahead of the first sharedInstance() call below, so that the address is worked out
  // from the preferences alone.
  EXPECT_EQ(ZRLogProfileFetchURL(), ZRLogDefaultSecureConfigServerURL());

  ZRLogManager& manager = ZRLogManager::sharedInstance();
  EXPECT_TRUE(manager.useSafeURL());
  // The change applies to the next address asked for, with no restart and no new manager.
  manager.setExternalSwitchValue("", "trelwick_safe_protocol_upload");
  EXPECT_EQ(ZRLogProfileFetchURL(), gateway_.url("/loggw/logConfig.do"));
}

// --- The policy on the write path ------------------------------------------------------

TEST(ZRLogSwitchWritePath, WriteOffStopsTheNextRecord) {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  manager.writeLogWithContext(testing::makeContext(16, "payments", "one$$"));
  // Lets the first record be written under the default policy before the profile changes;
  // otherwise the result would depend on timing.
  testing::drainExecutor();
  ZRLogSetStoredSwitchForTesting(Dictionary{{"payments", Value(Dictionary{{"write", "no"}})}});
  manager.writeLogWithContext(testing::makeContext(16, "payments", "two$$"));
  // The profile has no entry for this name, so it keeps its default and shows that the switch acts
  // on one name only.
  manager.writeLogWithContext(testing::makeContext(16, "other", "three$$"));
  testing::drainExecutor();
  EXPECT_EQ(testing::recordTexts("payments"), (std::vector<std::string>{"one$$"}));
  EXPECT_EQ(testing::recordTexts("other"), (std::vector<std::string>{"three$$"}));
}

// Four records must not cause an upload and the fifth must, with all five sent together.
TEST(ZRLogSwitchWritePath, MaxLogCountStartsAnUploadAtTheFifthRecord) {
  testing::TestGateway gateway;
  // A name outside the default upload set needs a "send" list to be sent at all.
  ZRLogSetStoredSwitchForTesting(
      Dictionary{{"payments", Value(Dictionary{{"maxLogCount", 5}, {"send", Array{"any"}}})}});
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  for (int i = 1; i <= 4; ++i) {
    manager.writeLogWithContext(testing::makeContext(16, "payments", "r" + std::to_string(i) + "$$"));
  }
  // Only after the pending writes have run does a count of zero requests show that four records
  // stay below the limit.
  testing::drainExecutor();
  EXPECT_EQ(gateway->requestCount(gateway::Endpoint::Log), 0u);
  manager.writeLogWithContext(testing::makeContext(16, "payments", "r5$$"));
  ASSERT_TRUE(gateway->waitForRequests(gateway::Endpoint::Log, 1, kWait));
  const auto records = gateway->records({.bizCode = "payments"});
  ASSERT_EQ(records.size(), 5u);
  // The uploaded text comes without the trailing "$$" the record was written with, whereas the
  // local records in the previous test still have it.
  EXPECT_EQ(records.front().text, "r1");
  EXPECT_EQ(records.back().text, "r5");
}

// --- Pushed profile and external switches ---------------------------------------------

TEST(ZRLogSwitchPush, LswitchStoresWithoutForwarding) {
  platform::testing::TestClock clock;
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  ForwardRecorder recorder;
  // The payload nests content, config, group and entry just like a fetched message, but needs no
  // "code".
  platform::NotificationCenter::defaultCenter().post(
      std::string(kZRLogSyncNotification), nullptr,
      Value(Dictionary{
          {"content",
           Value(Dictionary{
               {"config",
                Value(Dictionary{{"g", Value(Dictionary{{"behavior", Value(Dictionary{{"maxLogCount", 9}})}})}})}})}}));
  // Runs the work started by the notification to its end, so the checks that follow need no timed
  // wait.
  ASSERT_TRUE(clock.runUntilIdle());
  EXPECT_EQ(ZRLogTriggerCountForType("behavior"), 9u);
  EXPECT_GT(manager.profileUpdateTime(), 0);
  std::lock_guard lock(recorder.mutex);
  EXPECT_TRUE(recorder.diagnose.empty());
}

TEST(ZRLogExternalSwitch, SafeProtocolSwitchIsImmediatePersistedAndAnnounced) {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  int changes = 0;
  // The token is held for the whole test so that the counter can see every change made through the
  // manager.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "kExternalSwitchValueChange", [&](const platform::Notification&) { ++changes; });

  ASSERT_FALSE(manager.useSafeURL());
  manager.setExternalSwitchValue("YES", "trelwick_safe_protocol_upload");
  // Read straight after the call, with no waiting in between, so the switch must take effect
  // before the setter returns.
  EXPECT_TRUE(manager.useSafeURL());
  EXPECT_EQ(manager.externalSwitchValueForKey("trelwick_safe_protocol_upload"), "YES");
  // A second store opened on the same file sees only what has been written out, which proves the
  // value is not merely held in memory.
  platform::Preferences reopened(platform::Preferences::standard().path());
  EXPECT_EQ(reopened.dictionaryForKey("zrremotelogger_externalSwitchDict"),
            (Dictionary{{"trelwick_safe_protocol_upload", "YES"}}));

  manager.setExternalSwitchValue("", "trelwick_safe_protocol_upload");
  EXPECT_FALSE(manager.useSafeURL());
  EXPECT_EQ(manager.externalSwitchValueForKey("trelwick_safe_protocol_upload"), std::nullopt);
  manager.setExternalSwitchValue("x", "");  // no key: nothing
  // One announcement for each of the two calls that named the switch; the call without a key adds
  // none.
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace trelwick
