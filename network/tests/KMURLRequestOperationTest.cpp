// The URL request operation against the reference gateway: the state machine, the form body and
// its escaping, gzip at the threshold, the own store's cookie header, the v1 signature, cancel
// and the one finish of every operation, header values the URL layer refuses, and the plain JSON
// request with its delegate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"
#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"
#include "nembril/HttpClient/KMURLCommonRequestOperation.h"
#include "nembril/HttpClient/KMURLRequestOperation.h"
#include "platform/ClassRegistry.h"
#include "platform/DispatchQueue.h"
#include "platform/MainThread.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace nembril {
namespace {

using ::testing::ElementsAre;
using testing::RpcGatewayFixture;

// Counts the response steps and remembers the thread of the last one.
class CountingOperation final : public KMURLRequestOperation {
 public:
  using KMURLRequestOperation::KMURLRequestOperation;
  // The base step runs first and the count goes up after it returns, so a count of 1 means that
  // the whole step ran once. The thread id is that of the caller, which lets a test check where
  // the finish took place.
  void didFinish() override {
    KMURLRequestOperation::didFinish();
    ++finishes;
    finishThread = platform::Thread::currentId();
  }
  // Atomic because the operation's thread writes them while the test thread reads them.
  std::atomic<int> finishes{0};
  std::atomic<platform::ThreadId> finishThread{};
};

class KMURLRequestOperationTest : public RpcGatewayFixture {
 protected:
  // Builds a POST to the gateway and adds the fields in the order of the vector, which is the
  // order expected in the body. addHTTPBodyParameter() takes the value first and the name second,
  // so the pair goes in turned round. Nothing is started here: a test can still set gzip, signing
  // or a thread before it runs the operation.
  std::shared_ptr<CountingOperation> formOperation(std::vector<std::pair<std::string, std::string>> params) {
    platform::URLRequest request(*gatewayURL());
    request.httpMethod = "POST";
    request.setValue("application/x-www-form-urlencoded;charset=utf-8", "Content-Type");
    auto operation = std::make_shared<CountingOperation>(request);
    for (const auto& [key, value] : params) operation->addHTTPBodyParameter(value, key);
    return operation;
  }
};

// --- States ----------------------------------------------------------------------

TEST(KMURLRequestOperationStates, TransitionTableAndKeyPaths) {
  // The raw states as keyPathFromState() names them below: -1 paused, 1 ready, 2 executing, 3
  // finished. The 0 and 7 in the table lie outside this set.
  constexpr std::int32_t P = -1, R = 1, E = 2, F = 3;
  struct Case {
    std::int32_t from, to;
    bool cancelled, valid;
  };
  // The cancelled flag decides one pair here: ready to finished is refused without it and allowed
  // with it. It does not open paused to finished or executing to itself, and no row leads out of
  // finished. From the unknown states 0 and 7 the listed changes are allowed.
  const Case cases[] = {
      {P, R, false, true},  {P, E, false, false}, {P, F, true, false},  {P, P, false, false}, {0, F, false, true},
      {0, P, false, true},  {R, P, false, true},  {R, E, false, true},  {R, F, false, false}, {R, F, true, true},
      {R, R, false, false}, {E, P, false, true},  {E, F, false, true},  {E, R, false, false}, {E, E, true, false},
      {F, R, false, false}, {F, E, true, false},  {F, F, false, false}, {F, P, false, false}, {7, F, false, true},
      {7, R, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KMURLRequestOperation::stateTransitionIsValid(c.from, c.to, c.cancelled), c.valid)
        << c.from << " -> " << c.to << (c.cancelled ? " (cancelled)" : "");
  }
  EXPECT_EQ(KMURLRequestOperation::keyPathFromState(P), "isPaused");
  EXPECT_EQ(KMURLRequestOperation::keyPathFromState(R), "isReady");
  EXPECT_EQ(KMURLRequestOperation::keyPathFromState(E), "isExecuting");
  EXPECT_EQ(KMURLRequestOperation::keyPathFromState(F), "isFinished");
  // A state without a key path of its own falls back to the plain "state".
  EXPECT_EQ(KMURLRequestOperation::keyPathFromState(0), "state");

  // A valid change announces the new key path around the old one; an invalid one nothing.
  auto operation = std::make_shared<KMURLRequestOperation>();
  std::vector<std::string> announced;
  operation->setStateObserverForTesting([&](std::string_view change, std::string_view keyPath) {
    announced.push_back(std::string(change) + " " + std::string(keyPath));
  });
  // A new operation is ready, and ready to finished needs the cancelled flag, so this call must
  // leave both the state and the observer untouched.
  operation->setState(F);
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(operation->isReady());
  operation->setState(P);
  EXPECT_THAT(announced, ElementsAre("will isPaused", "will isReady", "did isReady", "did isPaused"));
  EXPECT_FALSE(operation->isReady());
  operation->setState(R);
  EXPECT_TRUE(operation->isReady());
}

// --- Form body ---------------------------------------------------------------------

TEST_F(KMURLRequestOperationTest, FormBodyEscapesValuesNotNamesInTheDictionarysOrder) {
  struct Case {
    const char* value;
    const char* escaped;
  };
  // A space becomes %20 and a literal + becomes %2B, so a form decoder that reads + as a space
  // still gets the original text. Characters outside ASCII are escaped byte by byte in UTF-8: é is
  // C3 A9 and gives %C3%A9.
  const Case cases[] = {{"a b", "a%20b"},
                        {"a&b", "a%26b"},
                        {"a=b", "a%3Db"},
                        {"a+b", "a%2Bb"},
                        {"a/b", "a%2Fb"},
                        {"héllo", "h%C3%A9llo"},
                        {"中文", "%E4%B8%AD%E6%96%87"},
                        {"-._~09Az", "-._~09Az"}};
  std::vector<std::pair<std::string, std::string>> params = {{"operationType", "op.escape"}, {"requestData", "[]"}};
  std::string expected = "operationType=op.escape&requestData=%5B%5D";
  int index = 0;
  for (const Case& c : cases) {
    // Names are sent as they are, and in the order they were added (z before a: not sorted).
    const std::string name = std::string(index % 2 ? "a" : "z") + std::to_string(index) + ":n";
    params.emplace_back(name, c.value);
    expected += "&" + name + "=" + c.escaped;
    ++index;
  }
  auto operation = formOperation(params);
  run(operation);
  ASSERT_FALSE(operation->error()) << operation->error()->description();
  const auto call = lastCall();
  EXPECT_EQ(call.rawBody, expected);
  EXPECT_TRUE(call.passed()) << call.reason;
  // The expected text is pure ASCII once escaped, so its length is also the byte count the header
  // must carry.
  EXPECT_EQ(header(call, "Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(operation->response()->statusCode, 200);
  EXPECT_THAT(operation->responseString().value_or(""), ::testing::HasSubstr("\"resultStatus\":1000"));
}

TEST_F(KMURLRequestOperationTest, BodiesOf160BytesAndMoreAreGzippedAndBothInflateToTheForm) {
  // The prefix has 34 characters, so the data is 125 or 126 times x to reach 159 or 160 bytes. An
  // x is not escaped, which keeps the body length equal to size.
  const std::string prefix = "operationType=op.gzip&requestData=";
  for (const std::size_t size : {159u, 160u}) {
    gateway_->reset();
    const std::string data(size - prefix.size(), 'x');
    auto operation = formOperation({{"operationType", "op.gzip"}, {"requestData", data}});
    operation->setRequestBodyGZip(true);
    run(operation);
    const auto call = lastCall();
    // body is the form after inflating, so the same text is expected on both sides of the
    // threshold. The next two checks tell the plain body from the gzipped one.
    EXPECT_EQ(call.body, prefix + data) << size;
    EXPECT_EQ(call.gzip, size >= 160) << size;
    EXPECT_EQ(header(call, "Content-Encoding").has_value(), size >= 160) << size;
    EXPECT_TRUE(call.passed()) << size << " " << call.reason;
  }
}

TEST_F(KMURLRequestOperationTest, ABodyThatDoesNotCompressIsSentAsItIsWithoutContentEncoding) {
  // Plays a compression that fails. The body has 334 bytes, well over the threshold, so it would
  // be gzipped otherwise. The hook is static and outlives the operation; TearDown() clears it.
  KMURLRequestOperation::setBodyCompressorForTesting([](const platform::Bytes&) { return std::nullopt; });
  const std::string data(300, 'y');
  auto operation = formOperation({{"operationType", "op.gzip"}, {"requestData", data}});
  operation->setRequestBodyGZip(true);
  run(operation);
  const auto call = lastCall();
  EXPECT_EQ(call.rawBody, "operationType=op.gzip&requestData=" + data);
  EXPECT_FALSE(header(call, "Content-Encoding"));
  EXPECT_TRUE(call.passed()) << call.reason;
}

// --- Cookies --------------------------------------------------------------------------

TEST_F(KMURLRequestOperationTest, TheOwnStoreGivesTheCookieHeaderEmptyWhenItHoldsNothing) {
  setCookieSwitch(true);
  auto empty = formOperation({{"operationType", "op.cookie"}, {"requestData", "[]"}});
  run(empty);
  // An empty string, not a missing header: header() returns no value for a field that was not
  // sent, as at the end of this test.
  EXPECT_EQ(header(lastCall(), "Cookie"), "");

  // The comma separates two cookies, sid with a domain and u without one. No URL is passed to
  // setCookies(), and both must still go to the gateway.
  ZRHTTPCookieStorage::sharedHTTPCookieStorage().setCookies(
      ZRHTTPCookieUtils::cookiesFromString("sid=abc; Domain=127.0.0.1,u=2"), std::nullopt, std::nullopt);
  auto stored = formOperation({{"operationType", "op.cookie"}, {"requestData", "[]"}});
  run(stored);
  // Both pairs end in a semicolon, the last one too, with no space between them.
  EXPECT_EQ(header(lastCall(), "Cookie"), "sid=abc;u=2;");

  // The store still holds both cookies here, so the missing header comes from the switch alone.
  setCookieSwitch(false);
  auto off = formOperation({{"operationType", "op.cookie"}, {"requestData", "[]"}});
  run(off);
  EXPECT_FALSE(header(lastCall(), "Cookie"));
}

TEST_F(KMURLRequestOperationTest, ResponseCookiesGoToTheOwnStoreWhenTheSwitchIsOn) {
  setCookieSwitch(true);
  gateway::ScriptedAnswer answer = gateway::ScriptedAnswer::rpcResult(1000, "{}");
  answer.headers = {{"Set-Cookie", "sid=s1; Path=/"}};
  gateway_->script(gateway::Endpoint::Rpc, answer);
  run(formOperation({{"operationType", "op.cookie"}, {"requestData", "[]"}}));
  const auto cookies = ZRHTTPCookieStorage::sharedHTTPCookieStorage().cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name(), "sid");
  EXPECT_EQ(cookies[0].value(), "s1");
}

// --- v1 signature -----------------------------------------------------------------------

TEST_F(KMURLRequestOperationTest, V1SignaturesOfBothKindsAsTheGatewayRecomputesThem) {
  // signer says whether the host offers a signature component, atlas what the RPC interface
  // answers for the method. The last three fields are what the gateway must have seen; kind is not
  // compared in the unsigned case.
  struct Case {
    const char* name;
    bool signer, atlas;
    std::optional<std::string> customAppKey;
    gateway::SignatureVerdict verdict;
    const char* kind;
    bool signType;
  };
  const Case cases[] = {
      {"atlas", true, true, std::nullopt, gateway::SignatureVerdict::Good, "atlas", true},
      {"common", true, false, std::nullopt, gateway::SignatureVerdict::Good, "common", false},
      // A custom app key forces the common kind, so no "SignType" goes with it.
      {"custom key, atlas asked", true, true, "APP_C", gateway::SignatureVerdict::Good, "common", false},
      {"custom key", true, false, "APP_C", gateway::SignatureVerdict::Good, "common", false},
      {"no signer", false, true, std::nullopt, gateway::SignatureVerdict::Unsigned, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->reset();
    // Replaces the host services of SetUp() for this case. The RPC interface needs no new
    // installation: the network services were given the same object, so setting its flag is
    // enough.
    installHost(c.signer);
    rpcInterface_->atlas = c.atlas;
    auto operation = formOperation({{"operationType", "op.sign"}, {"requestData", "[\"a b&c\"]"}});
    operation->setRequestBodySign(true);
    if (c.customAppKey) operation->setCustomAppKey(c.customAppKey);
    run(operation);
    const auto call = lastCall();
    EXPECT_EQ(call.signature, c.verdict) << gateway::signatureVerdictName(call.signature);
    EXPECT_EQ(header(call, "SignType").has_value(), c.signType);
    // Both sides are optional, so without a custom key the header must be missing, not just empty.
    EXPECT_EQ(header(call, "appkey"), c.customAppKey);
    // Read after the run to see what signing added: ts is there even without a signer, sign only
    // with one.
    const auto params = operation->httpBodyParameters().value();
    EXPECT_EQ(params.contains("sign"), c.signer);
    ASSERT_TRUE(params.contains("ts"));
    if (!c.signer) continue;
    EXPECT_EQ(call.signKind, c.kind);
    // Without a custom key the app key is the signKey of TestRpcInterface, APP_A. Both keys have a
    // secret in kTestSecrets, so the gateway can recompute either signature.
    EXPECT_EQ(call.signAppKey, c.customAppKey.value_or("APP_A"));
    // Names sorted, values as they are.
    EXPECT_EQ(call.signText, "operationType=op.sign&requestData=[\"a b&c\"]&ts=" + params.get("ts").stringValue());
  }
}

// --- Cancel and the one finish ------------------------------------------------------------

TEST_F(KMURLRequestOperationTest, CancelOfANotStartedOperationDoesNothing) {
  auto operation = formOperation({{"operationType", "op"}, {"requestData", "[]"}});
  // The cancel must leave no trace: the operation stays ready, and the same object can still be
  // run and sends its one request.
  operation->cancel();
  EXPECT_FALSE(operation->isCancelled());
  EXPECT_TRUE(operation->isReady());
  EXPECT_FALSE(operation->error());
  run(operation);
  EXPECT_FALSE(operation->error());
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 1u);
}

TEST_F(KMURLRequestOperationTest, CancelOfAGatedOperationEndsItOnceWithMinus999) {
  gateway::ScriptedAnswer gated = gateway::ScriptedAnswer::gated("hold");
  gateway_->script(gateway::Endpoint::Rpc, gated);
  auto operation = formOperation({{"operationType", "op.gated"}, {"requestData", "[]"}});
  // Queued by hand instead of through run(), which would block here until the gate opens.
  KMURLRequestOperation::defaultOperationQueue()->addOperation(operation);
  // Once the request stands at the gate, the cancel is sure to meet a running connection and not a
  // queued start.
  ASSERT_TRUE(gateway_->waitForGate("hold", 1, 10));
  operation->cancel();
  operation->cancel();
  operation->waitUntilFinished();
  // Opened after the operation has ended, so the end cannot have come from the answer.
  gateway_->releaseGate("hold");
  ASSERT_TRUE(operation->error());
  EXPECT_EQ(operation->error()->code(), platform::kURLErrorCancelled);
  EXPECT_EQ(operation->error()->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(operation->error()->userInfo().get(platform::kURLErrorFailingURLStringErrorKey).stringValue(),
            gatewayURL()->absoluteString());
  EXPECT_TRUE(operation->hasCanceled());
  EXPECT_EQ(operation->finishes, 1);
  EXPECT_TRUE(operation->isFinished());
}

TEST_F(KMURLRequestOperationTest, ACancelBeforeTheQueuedStartConnectionEndsTheOperationOnce) {
  auto thread = platform::Thread::startRunLoopThread("test.running");
  platform::Event release;
  platform::Event holding;
  // Occupies the run loop until release is signalled. What start() and cancel() put on this thread
  // meanwhile stays queued in order, so the window between them is certain and not a matter of
  // timing.
  thread->runLoop()->perform([&] {
    holding.signal();
    release.wait();
  });
  holding.wait();
  auto operation = formOperation({{"operationType", "op.window"}, {"requestData", "[]"}});
  operation->setRunningThread(thread);
  operation->start();   // startConnection is queued behind the held task
  operation->cancel();  // and cancelConnection behind it
  release.signal();
  operation->waitUntilFinished();
  // An empty task behind the queued ones: when it has run, startConnection and cancelConnection
  // have run too, and a second finish would already be in the count.
  thread->runLoop()->performAndWait([] {});
  EXPECT_EQ(operation->finishes, 1);
  // The finish must come from the operation's own thread, not from the one that called cancel().
  EXPECT_EQ(operation->finishThread.load(), thread->id());
  EXPECT_EQ(operation->error()->code(), platform::kURLErrorCancelled);
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

TEST_F(KMURLRequestOperationTest, AnOperationThatHasAResponseAlreadyFinishesAtOnce) {
  auto operation = formOperation({{"operationType", "op"}, {"requestData", "[]"}});
  platform::URLResponse substituted;
  substituted.statusCode = 200;
  // With a response set before the start there is nothing to fetch, so the operation must finish
  // once without contacting the gateway.
  operation->setResponse(substituted);
  run(operation);
  EXPECT_EQ(operation->finishes, 1);
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

TEST_F(KMURLRequestOperationTest, CallbacksAfterTheEndAreDropped) {
  auto operation = formOperation({{"operationType", "op"}, {"requestData", "[]"}});
  run(operation);
  const auto data = operation->responseData();
  const auto thread = operation->runningThread();
  // The late callbacks run on the operation's own thread, and performAndWait() returns when they
  // are done. Each would leave a trace if it got through: an extra byte in the data, an error, or
  // a second finish.
  thread->runLoop()->performAndWait([&] {
    operation->connectionDidReceiveData(nullptr, platform::Bytes{'x'});
    operation->connectionDidFailWithError(nullptr, platform::Error("X", 1));
    operation->finish();
  });
  EXPECT_EQ(operation->finishes, 1);
  EXPECT_FALSE(operation->error());
  EXPECT_EQ(operation->responseData(), data);
}

// --- Activity indicator ------------------------------------------------------------------

TEST_F(KMURLRequestOperationTest, TheActivityIndicatorIsShownAndHiddenOnTheMainThread) {
  struct Call {
    bool show;
    std::string tag;
    bool onMain;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition(std::string(kKMActivityIndicatorClassName))
          .classOperation(std::string(kKMActivityIndicatorOperation), [&](const platform::Array& arguments) {
            std::lock_guard lock(mutex);
            calls.push_back({arguments.at(0).boolValue(), arguments.at(1).stringValue(), platform::isMainThread()});
            return platform::Value();
          }));
  // Does not ask for the indicator and must add no call, so the two calls counted below belong to
  // the second operation.
  auto quiet = formOperation({{"operationType", "op"}, {"requestData", "[]"}});
  run(quiet);
  auto shown = formOperation({{"operationType", "op"}, {"requestData", "[]"}});
  shown->setNetworkActivityIndicatorVisible(true);
  run(shown);
  // The main queue runs its blocks in order, so after this empty one the calls queued before it
  // have been recorded.
  platform::DispatchQueue::main()->sync([] {});
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].show);
  EXPECT_FALSE(calls[1].show);
  for (const auto& call : calls) {
    EXPECT_EQ(call.tag, "Nembril");
    EXPECT_TRUE(call.onMain);
  }
  platform::ClassRegistry::shared().unregisterClass(kKMActivityIndicatorClassName);
}

// --- Header values from outside -----------------------------------------------------------

TEST_F(KMURLRequestOperationTest, AHeaderValueWithALineBreakIsRefusedAndNothingIsSent) {
  // CR with LF, LF alone and CR alone: a receiver may take any of them as the end of the header
  // line, and the first would then add a field of its own.
  for (const char* value : {"a\r\nInjected: 1", "a\nb", "a\rb"}) {
    auto operation = formOperation({{"operationType", "op"}, {"requestData", "[]"}});
    // This is a copy; the header reaches the operation when the request is set back.
    auto request = operation->request();
    request.setValue(value, "X-Caller");
    operation->setRequest(request);
    run(operation);
    ASSERT_TRUE(operation->error());
    EXPECT_EQ(operation->error()->code(), platform::kURLErrorBadURL);
  }
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

// --- Plain JSON requests ----------------------------------------------------------------------

class RecordingDelegate final : public KMURLCommonRequestOperationDelegate {
 public:
  // The two lists show that one callback came once and the other not at all. They have no lock, so
  // they are read after run() has returned.
  void connectionFinished(const platform::URLRequest&, const platform::Value& json) override {
    finished.push_back(json);
  }
  void connectionFailed(const platform::URLRequest&, const platform::Error& error) override { failed.push_back(error); }
  std::vector<platform::Value> finished;
  std::vector<platform::Error> failed;
};

TEST_F(KMURLRequestOperationTest, ThePlainJSONRequestTellsItsDelegateTheBodyInItsCharsetOrTheError) {
  gateway::ScriptedAnswer answer = gateway::ScriptedAnswer::rpcResult(1000, R"({"text":"中文"})");
  // 中文 is D6 D0 CE C4 in GBK and E4 B8 AD E6 96 87 in UTF-8, so the text compared below comes out
  // right only if the bytes are decoded by the charset of the answer.
  answer.charset = "GBK";
  gateway_->script(gateway::Endpoint::Rpc, answer);
  gateway_->script(gateway::Endpoint::Rpc, gateway::ScriptedAnswer::dropConnection(),
                   3);  // a reused connection is tried again
  // Scripted answers are used in the order they were given: the first round gets the GBK answer,
  // the second the dropped connections.
  for (int i = 0; i < 2; ++i) {
    platform::URLRequest request(*gatewayURL());
    request.httpMethod = "POST";
    auto operation = std::make_shared<KMURLCommonRequestOperation>(request);
    operation->addHTTPBodyParameter("op.plain", "operationType");
    operation->addHTTPBodyParameter("[]", "requestData");
    auto delegate = std::make_shared<RecordingDelegate>();
    operation->setDelegate(delegate);
    run(operation);
    if (i == 0) {
      ASSERT_EQ(delegate->finished.size(), 1u);
      EXPECT_TRUE(delegate->failed.empty());
      // The scripted JSON sits under "result", so the delegate is given the whole answer and not
      // just its inner part.
      EXPECT_EQ(delegate->finished[0].asDictionary()->get("result").asDictionary()->get("text").stringValue(), "中文");
    } else {
      EXPECT_TRUE(delegate->finished.empty());
      ASSERT_EQ(delegate->failed.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace nembril
