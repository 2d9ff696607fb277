// The RPC client against the reference gateway: the synchronous call and the exception it
// raises, the cache strategies that send nothing, the request queue's limit with gated calls,
// cancelling (all, and one async caller's calls only), the asynchronous completion on the main
// thread, the interceptor, and a synchronous call made on the RPC thread.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RpcTestSupport.h"
#include "nembril/RPC/KMRpcClient.h"
#include "nembril/RPC/KMRpcError.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "nembril/Utils/KMRpcAsyncCaller.h"
#include "nembril/testing/FakeNetworkServices.h"
#include "platform/ClassRegistry.h"
#include "platform/MainThread.h"
#include "platform/RunLoop.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace nembril {
namespace {

// Drives the default client against a local gateway and compares what a caller gets with what the
// gateway recorded. The fixture installs fresh services and a global configuration with the
// gateway's address, so a plain call needs only a method and its parameters. Scripted answers can
// be held at gate "g", which keeps calls in flight while a test inspects the queue or cancels
// them. Calls that would block the test run on threads of their own, which note the code of the
// exception raised. The interceptor is built by the client, so tests steer it through static hooks
// that the teardown clears.
constexpr double kWait = 20;  // seconds; a bound on real waits that should end far sooner
constexpr std::string_view kInterceptorClass = "TestRpcInterceptor";

// Gives the client fixed identification values. The interceptor name stays empty until
// registerInterceptor fills it in, so the other tests run without an interceptor.
class ClientRpcInterface final : public KMRpcInterface {
 public:
  std::string productId() override { return "prod-1"; }
  std::optional<std::string> signKeyForRequest(const platform::URLRequest&) override { return "APP_A"; }
  std::optional<std::string> commonInterceptorClassName() override { return interceptorName; }
  std::optional<std::string> interceptorName;
};

// An interceptor the tests register by name. Its construction can be held, to keep the
// client's interceptor lookup pending.
class TestRpcInterceptor final : public platform::Object, public KMRpcInterceptor {
 public:
  // The hooks are static because the client builds the instance from the registered class, which
  // leaves a test no object to set up. With a null gate the construction does not wait.
  static inline platform::Event* constructionGate = nullptr;
  // Atomic because operations may run on threads other than the test's. TearDown does not reset
  // it, so the count runs on across tests in one process.
  static inline std::atomic<int> before{0};
  static inline std::function<std::shared_ptr<KMRpcOperation>(std::shared_ptr<KMRpcOperation>)> after;

  TestRpcInterceptor() {
    if (constructionGate) constructionGate->wait();
  }
  std::string className() const override { return std::string(kInterceptorClass); }
  void beforeRpcOperation(const std::shared_ptr<KMRpcOperation>&) override { ++before; }
  std::shared_ptr<KMRpcOperation> afterRpcOperation(std::shared_ptr<KMRpcOperation> operation) override {
    // Without a hook the operation passes through unchanged. With one, the operation it returns
    // takes the place of the one that ran, and the caller gets that one's outcome.
    return after ? after(std::move(operation)) : operation;
  }
};

// An operation whose response step ends with the error a test gives it, as the gateway's status
// check would.
class ErrorRpcOperation final : public KMRpcOperation {
 public:
  using KMRpcOperation::KMRpcOperation;
  void didFinish() override {
    // The base step comes first, so that the error set below is written last and is the one the
    // operation ends with.
    KMRpcOperation::didFinish();
    setAlertErr("alert-1");
    setError(endError);
  }
  platform::Error endError = KMRpcCreateError(0, std::nullopt, std::nullopt);
};

class KMRpcClientTest : public testing::RpcGatewayFixture {
 protected:
  void SetUp() override {
    // Comes first because gatewayURL(), used below, belongs to the base fixture.
    RpcGatewayFixture::SetUp();
    persistence_ = std::make_shared<testing::FakePersistence>();
    clientInterface_ = std::make_shared<ClientRpcInterface>();
    installServices();
    auto config = std::make_shared<KMRpcConfig>();
    config->gatewayURL = gatewayURL();
    // Without an operation type this becomes the global configuration, which serves the calls that
    // have no entry of their own.
    KMRpcConfigManager::defaultManager().setConfig(config, KMRpcConfigScopeGlobal);
  }

  void TearDown() override {
    // The hooks outlive a test, but `after` may hold a test's objects and the gate points to an
    // event on a test's stack, so both are cleared here.
    TestRpcInterceptor::after = nullptr;
    TestRpcInterceptor::constructionGate = nullptr;
    // Opens the gate even when a test stopped at a failed assertion, so that calls still held
    // there can end before the gateway goes down.
    gateway_->releaseGate("g");
    RpcGatewayFixture::TearDown();
  }

  // Installs the members as they are now. A test that replaces persistence_ has to call this
  // again, because the installed services keep the pointer they were given.
  void installServices() {
    NetworkServices services;
    services.rpcInterface = clientInterface_;
    services.persistence = persistence_;
    installNetworkServices(services);
  }

  void registerInterceptor() {
    platform::ClassRegistry::shared().registerClass(
        platform::ClassDefinition(std::string(kInterceptorClass)).factoryOf<TestRpcInterceptor>());
    // The name is published only after the class is registered, so a lookup by that name finds the
    // factory.
    clientInterface_->interceptorName = std::string(kInterceptorClass);
  }

  static KMRpcMethod method(std::string operationType) {
    KMRpcMethod m;
    m.operationType = std::move(operationType);
    return m;
  }

  // Builds the one-element array [{"text": text}]. The store test derives its cache key from the
  // same array that it passes to the call, so both must come from here.
  static platform::Array params(std::string text) {
    platform::Dictionary entry;
    entry.set("text", platform::Value(std::move(text)));
    return platform::Array{platform::Value(std::move(entry))};
  }

  // Scripts answers that the gateway holds at gate "g" until it is released. `times` says how many
  // calls of this type are held, so it should match the number a test makes:
  // gate("com.demo.gated", 12) for twelve callers.
  void gate(std::string operationType, int times = 1) {
    gateway::ScriptedAnswer answer;
    answer.operationType = std::move(operationType);
    answer.gate = "g";
    gateway_->script(gateway::Endpoint::Rpc, answer, times);
  }

  // Runs `call` on a thread of its own and records the code of the exception it raised.
  struct Caller {
    std::thread thread;
    std::atomic<bool> done{false};
    // Stays empty when the call returned normally. It is a plain optional written by the thread,
    // so read it only after joining.
    std::optional<std::int32_t> code;
  };
  static std::unique_ptr<Caller> callInBackground(std::function<void()> call) {
    auto caller = std::make_unique<Caller>();
    // The thread works through a raw pointer because the unique_ptr goes back to the test. The
    // object is on the heap, so its address holds when the pointer moves, but the test must keep
    // it until the thread is joined.
    Caller* raw = caller.get();
    raw->thread = std::thread([raw, call = std::move(call)] {
      // Only the client's own exception is recorded; another type leaving the thread function
      // would end the process through std::terminate.
      try {
        call();
      } catch (const KMRpcException& e) {
        raw->code = e.code();
      }
      raw->done = true;
    });
    return caller;
  }

  std::shared_ptr<testing::FakePersistence> persistence_;
  std::shared_ptr<ClientRpcInterface> clientInterface_;
};

// --- The synchronous call ----------------------------------------------------------------

TEST_F(KMRpcClientTest, FailedCallRaisesTheErrorsCodeReasonAndUserInformation) {
  auto& client = KMRpcClient::defaultClient();
  platform::Dictionary control;
  control.set("level", platform::Value(2));
  auto operation = std::make_shared<ErrorRpcOperation>(gatewayURL(), method("com.demo.fail"), params("x"));
  // The two texts end up in different places: "the tips" becomes the exception's reason, "the
  // memo" goes into the user information under the localized failure reason key.
  operation->endError = KMRpcResultStatusError(2000, "the memo", "the tips", std::nullopt, platform::Value(control));
  std::optional<platform::Dictionary> seenHeaders;

  try {
    client.executeOperation(operation, [&](const platform::Dictionary& headers) {
      // Recorded before the throw, so the checks at the end can show that the callback ran. If its
      // runtime_error got out of the client, the handler below would not match it and the test
      // would fail.
      seenHeaders = headers;
      throw std::runtime_error("a callback that throws is caught");
    });
    FAIL() << "no exception";
  } catch (const KMRpcException& e) {
    EXPECT_EQ(e.code(), 2000);
    EXPECT_EQ(e.reason(), "the tips");
    const platform::Dictionary& info = e.userInfo();
    EXPECT_EQ(info.get(kKMLocalizedFailureReasonKey), platform::Value("the memo"));
    EXPECT_EQ(info.get(kKMRpcErrorTrafficControl), platform::Value(control));
    EXPECT_EQ(info.get(kKMRpcExceptionAlertKey), platform::Value("alert-1"));
    // The operation travels in a wrapper object, as the user information holds platform values.
    // Comparing the pointers shows that the caller gets the very operation that ran, with its
    // response, and not a copy.
    auto carried = info.get(kKMRpcExceptionOperationKey).asObjectOf<KMRpcOperationObject>();
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->operation, operation);
    ASSERT_TRUE(e.allResponseHeaderFields());
  }
  ASSERT_TRUE(seenHeaders) << "the response-header callback did not run";
  EXPECT_TRUE(seenHeaders->contains("Content-Type"));
  EXPECT_EQ(lastCall().operationType, "com.demo.fail");
}

// Here the error starts in the gateway's answer instead of in an operation subclass. The control
// travels as JSON text and arrives parsed: {"level":2} becomes a dictionary whose level is 2.
TEST_F(KMRpcClientTest, GatewayStatusRaisesItsCodeTipsMemoAndControl) {
  gateway::ScriptedAnswer answer;
  answer.rpc.resultStatus = 2000;
  answer.rpc.memo = "the memo";
  answer.rpc.tips = "the tips";
  answer.rpc.controlJson = R"({"level":2})";
  gateway_->script(gateway::Endpoint::Rpc, answer);
  bool headersSeen = false;
  try {
    KMRpcClient::defaultClient().executeMethod(method("com.demo.status"), params("a"), std::nullopt,
                                               [&](const platform::Dictionary&) { headersSeen = true; });
    FAIL() << "no exception";
  } catch (const KMRpcException& e) {
    EXPECT_EQ(e.code(), 2000);
    EXPECT_EQ(e.reason(), "the tips");
    EXPECT_EQ(e.userInfo().get(kKMLocalizedFailureReasonKey), platform::Value("the memo"));
    const platform::Value control = e.userInfo().get(kKMRpcErrorTrafficControl);
    ASSERT_TRUE(control.asDictionary());
    EXPECT_EQ(control.asDictionary()->get("level"), platform::Value(2));
    EXPECT_TRUE(e.userInfo().contains(kKMRpcExceptionOperationKey));
  }
  // The response headers are reported even though the call then ends with an error.
  EXPECT_TRUE(headersSeen);
}

TEST_F(KMRpcClientTest, CallBuildsTheRequestFromTheConfigurationAndPrivateHeaders) {
  auto privateHeaders = std::make_shared<platform::Dictionary>();
  privateHeaders->set("X-Tovra", platform::Value("private"));
  KMRpcInterface::sharedInstance()->setTovraPrivateHeaders(privateHeaders);
  auto cdn = std::make_shared<KMRpcConfig>();
  cdn->gatewayURL = gatewayURL();
  cdn->operationType = "com.demo.cdn";
  cdn->isCDN = true;
  cdn->isHXRPC = true;
  // With an operation type set, the configuration goes into the per-type table whatever the scope,
  // so the global one from SetUp stays in use for com.demo.form.
  KMRpcClient::defaultClient().setConfig(cdn, KMRpcConfigScopeGlobal);

  platform::Dictionary callerHeaders;
  // Both sources carry X-Tovra, so the value that arrives shows which wins: the private header
  // replaces the caller's, while X-Caller passes through untouched.
  callerHeaders.set("X-Tovra", platform::Value("caller"));
  callerHeaders.set("X-Caller", platform::Value("1"));
  KMRpcClient::defaultClient().executeMethod(method("com.demo.form"), params("a"), callerHeaders, nullptr);
  const auto form = lastCall();
  EXPECT_EQ(form.shape, gateway::RpcShape::Form);
  EXPECT_EQ(header(form, "X-Tovra"), "private");
  EXPECT_EQ(header(form, "X-Caller"), "1");

  KMRpcClient::defaultClient().executeMethod(method("com.demo.cdn"), params("b"), std::nullopt, nullptr);
  const auto direct = lastCall();
  EXPECT_EQ(direct.operationType, "com.demo.cdn");
  // The table entry for com.demo.cdn has both isCDN and isHXRPC set, and its call leaves the form
  // shape that the global configuration gave the first one.
  EXPECT_NE(direct.shape, gateway::RpcShape::Form);
  EXPECT_TRUE(header(direct, "backend")) << "a CDN call carries its backend";
}

// The text fails while the parameters are being encoded, before anything is sent, which is why the
// gateway has counted no request.
TEST_F(KMRpcClientTest, ParameterTextThatIsNotJsonRaisesCode5) {
  try {
    KMRpcClient::defaultClient().executeRpc("com.demo.echo", "{not json");
    FAIL() << "no exception";
  } catch (const KMRpcException& e) {
    EXPECT_EQ(e.code(), kKMRpcErrorParamsEncode);
    EXPECT_EQ(e.reason(), kKMRpcParamsEncodeErrorMessage);
  }
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

// Operations run on the RPC thread, so a synchronous call made there would wait for work that only
// this same thread can do. The client notices the thread and raises before sending anything.
TEST_F(KMRpcClientTest, SynchronousCallOnTheRpcThreadRaisesInsteadOfBlocking) {
  platform::Event done;
  std::optional<KMRpcException> raised;
  KMRpcClient::RPCRequestThread()->runLoop()->perform([&] {
    try {
      KMRpcClient::defaultClient().executeMethod(method("com.demo.echo"), params("a"), std::nullopt, nullptr);
    } catch (const KMRpcException& e) {
      raised = e;
    }
    done.signal();
  });
  // The bounded wait turns a blocked RPC thread into a failed assertion. It also makes the write
  // to `raised` on that thread visible to the checks below.
  ASSERT_TRUE(done.waitFor(kWait));
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->code(), kKMRpcErrorHTTPStatusOrNetwork);
  EXPECT_EQ(raised->reason(), kKMRpcCallOnRPCThreadReason);
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

// --- Cache strategies 3 and 4 ------------------------------------------------------------

TEST_F(KMRpcClientTest, AnswerFromStoreStrategiesSendNothing) {
  struct Case {
    std::int64_t strategy;
    bool storedForUser;  // where the answer was kept
    bool answered;
  };
  // Each strategy looks only where its own kind of answer is kept: one kept without the user is
  // found by kKMRpcCacheAnswerFromStore and missed by kKMRpcCacheAnswerFromUserStore, and the
  // other way round. A miss answers nothing; it does not fall back to the gateway.
  const Case cases[] = {{kKMRpcCacheAnswerFromStore, false, true},
                        {kKMRpcCacheAnswerFromStore, true, false},
                        {kKMRpcCacheAnswerFromUserStore, true, true},
                        {kKMRpcCacheAnswerFromUserStore, false, false}};
  const std::string stored = R"({"text":"kept"})";
  for (const Case& c : cases) {
    KMRpcMethod m = method("com.demo.cached");
    m.cacheStrategy = c.strategy;
    // Has to equal the key the client works out for the same method and parameters, or the preset
    // answer would never be found.
    const auto key = KMRpcUtils::rpcKeyWithMethod(m, platform::Value(params("a")));
    ASSERT_TRUE(key);
    // A new store for each case, so that an answer preset by an earlier case cannot turn an
    // expected miss into a hit.
    persistence_ = std::make_shared<testing::FakePersistence>();
    persistence_->preset(*key, c.storedForUser, platform::Value(stored));
    installServices();

    const platform::Value answer = KMRpcClient::defaultClient().executeMethod(m, params("a"), std::nullopt, nullptr);
    EXPECT_EQ(answer, c.answered ? platform::Value(stored) : platform::Value())
        << "strategy " << c.strategy << " stored for user " << c.storedForUser;
  }
  // Not JSON: nothing.
  KMRpcMethod m = method("com.demo.cached");
  m.cacheStrategy = kKMRpcCacheAnswerFromStore;
  persistence_->preset(*KMRpcUtils::rpcKeyWithMethod(m, platform::Value(params("b"))), false,
                       platform::Value("not json"));
  EXPECT_TRUE(KMRpcClient::defaultClient().executeMethod(m, params("b"), std::nullopt, nullptr).isNothing());
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

TEST_F(KMRpcClientTest, CachedAnswerEqualsTheLiveResultThatFilledIt) {
  auto& client = KMRpcClient::defaultClient();
  KMRpcMethod live = method("com.demo.echo");
  // With this strategy the call does go out, and its result is kept for later calls.
  live.cacheStrategy = kKMRpcCacheStore;
  const platform::Value result = client.executeMethod(live, params("kept"), std::nullopt, nullptr);
  ASSERT_FALSE(result.isNothing());

  // Only the strategy differs from the live call. The entry is still found, so the strategy takes
  // no part in the cache key.
  KMRpcMethod cached = live;
  cached.cacheStrategy = kKMRpcCacheAnswerFromStore;
  EXPECT_EQ(client.executeMethod(cached, params("kept"), std::nullopt, nullptr), result);
  cached.cacheStrategy = kKMRpcCacheAnswerFromUserStore;  // kept without the user: nothing
  EXPECT_TRUE(client.executeMethod(cached, params("kept"), std::nullopt, nullptr).isNothing());
  // Three calls but one request: the hit and the miss were both settled without the gateway.
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 1u);
}

// --- Concurrency and cancelling ------------------------------------------------------------

TEST_F(KMRpcClientTest, TwelveGatedCallsReachTheGatewayTenAtATime) {
  auto& client = KMRpcClient::defaultClient();
  gate("com.demo.gated", 12);
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 12; ++i)
    callers.push_back(callInBackground(
        [&, i] { client.executeMethod(method("com.demo.gated"), params(std::to_string(i)), std::nullopt, nullptr); }));

  // Ten requests are held and none is answered, so no place in the queue can come free while the
  // counts below are taken.
  ASSERT_TRUE(gateway_->waitForGate("g", 10, kWait));
  // The other two wait in the queue: all twelve are there, ten of them executing.
  std::size_t executing = 0;
  for (const auto& operation : client.requestQueue()->operations()) executing += operation->isExecuting() ? 1 : 0;
  EXPECT_EQ(client.requestQueue()->operationCount(), 12u);
  EXPECT_EQ(executing, 10u);
  EXPECT_EQ(gateway_->heldAtGate("g"), 10u);
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 10u);

  // Must come before the joins, since every caller is waiting for an answer that the gate holds
  // back.
  gateway_->releaseGate("g");
  for (auto& caller : callers) caller->thread.join();
  // The two that waited go out as places come free, and the opened gate lets them through: 10 + 2
  // = 12.
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 12u);
  // The message is evaluated only when the check fails, which is just when a code is present, so
  // the dereference does not meet an empty optional.
  for (auto& caller : callers) EXPECT_FALSE(caller->code) << *caller->code;
}

TEST_F(KMRpcClientTest, CancelAllEndsEveryStartedCallAndTheLockedOperations) {
  auto& client = KMRpcClient::defaultClient();
  gate("com.demo.gated", 3);
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 3; ++i)
    callers.push_back(callInBackground(
        [&, i] { client.executeMethod(method("com.demo.gated"), params(std::to_string(i)), std::nullopt, nullptr); }));
  // This operation does not go through the client's execute methods. It is put on a queue by hand,
  // and addLockedOperation is what tells the client about it, so that cancelling everything
  // reaches it too.
  auto locked = std::make_shared<KMRpcOperation>(gatewayURL(), method("com.demo.locked"), params("l"));
  // The thread, the scripted gate and the locked entry are all in place before addOperation,
  // because the queue may start the operation at once.
  locked->setRunningThread(KMRpcClient::RPCRequestThread());
  gate("com.demo.locked");
  client.addLockedOperation(locked);
  KMURLRequestOperation::defaultOperationQueue()->addOperation(locked);
  // Three calls and the locked operation make four held requests, so each of them is in flight
  // when the cancel comes.
  ASSERT_TRUE(gateway_->waitForGate("g", 4, kWait));

  client.cancelAllOperations();
  for (auto& caller : callers) {
    caller->thread.join();
    // The gate is still closed at this point, so only the cancel can have ended the call.
    EXPECT_EQ(caller->code, kKMRpcErrorCancelled);
  }
  // The operation ends on another thread, so its error is read only after it has finished.
  locked->waitUntilFinished();
  ASSERT_TRUE(locked->error());
  EXPECT_TRUE(locked->isCancelled());
}

TEST_F(KMRpcClientTest, AsyncCallerCancelEndsOnlyItsOwnCalls) {
  gate("com.demo.a");
  gate("com.demo.b");
  // Starts one caller whose block makes a single gated call. `code` and `finished` are captured by
  // reference, so they must live until the finish callback has run; that callback comes after the
  // block, so once the event is signaled the code can be read.
  auto run = [&](std::string type, std::optional<std::int32_t>& code, platform::Event& finished) {
    return KMRpcAsyncCaller::callNoMainThreadAsyncBlock(
        [this, type, &code] {
          try {
            KMRpcClient::defaultClient().executeMethod(method(type), params(type), std::nullopt, nullptr);
          } catch (const KMRpcException& e) {
            code = e.code();
          }
        },
        [&finished] { finished.signal(); });
  };
  std::optional<std::int32_t> codeA, codeB;
  platform::Event finishedA, finishedB;
  auto callerA = run("com.demo.a", codeA, finishedA);
  auto callerB = run("com.demo.b", codeB, finishedB);
  ASSERT_TRUE(gateway_->waitForGate("g", 2, kWait));

  // Both calls are held at the gate, so neither can end by itself while the cancel takes effect.
  callerA->cancel();
  ASSERT_TRUE(finishedA.waitFor(kWait));
  EXPECT_EQ(codeA, kKMRpcErrorCancelled);
  EXPECT_TRUE(callerA->isCancelled());
  EXPECT_TRUE(callerA->isFinished());
  // The gate is still closed, so the only thing that could have finished caller B by now is A's
  // cancel reaching too far.
  EXPECT_FALSE(finishedB.isSignaled()) << "the other caller's call was ended too";

  gateway_->releaseGate("g");
  ASSERT_TRUE(finishedB.waitFor(kWait));
  // No code means that B's call returned normally once the gate was opened.
  EXPECT_FALSE(codeB);
  callerA->cancel();  // after it finished: nothing
  EXPECT_FALSE(callerB->isCancelled());
}

// --- The asynchronous call -------------------------------------------------------------------

TEST_F(KMRpcClientTest, AsyncCompletionRunsOnTheMainThreadEvenWhenTheOperationWasDropped) {
  struct Seen {
    platform::Event done;
    bool onMain = false;
    platform::Value result;
    std::optional<platform::Error> error;
  };
  // Shared ownership because a failed assertion can end the test while a callback is still to
  // come; each completion holds its own reference to the state it writes.
  auto answered = std::make_shared<Seen>();
  auto failed = std::make_shared<Seen>();
  auto completion = [](std::shared_ptr<Seen> seen) {
    return [seen](const platform::Value& result, const std::optional<platform::Error>& error) {
      seen->onMain = platform::Thread::isMainThread();
      seen->result = result;
      seen->error = error;
      // Signaled last, so the fields above are complete when the waiting test reads them.
      seen->done.signal();
    };
  };
  // Neither operation is kept by the caller.
  KMRpcClient::defaultClient().executeMethodAsync(method("com.demo.echo"), params("a"), completion(answered));
  auto nowhere = std::make_shared<KMRpcConfig>();
  // Port 1 of the local machine is expected to have no listener, so the connection fails without
  // the gateway being involved.
  nowhere->gatewayURL = platform::URL::parse("http://127.0.0.1:1/mgw.htm");
  // Ties the unreachable address to this one operation type, leaving the echo call on the global
  // configuration.
  nowhere->operationType = "com.demo.nowhere";
  KMRpcClient::defaultClient().setConfig(nowhere, KMRpcConfigScopeGlobal);
  KMRpcClient::defaultClient().executeMethodAsync(method("com.demo.nowhere"), params("b"), completion(failed));

  ASSERT_TRUE(answered->done.waitFor(kWait));
  ASSERT_TRUE(failed->done.waitFor(kWait));
  EXPECT_TRUE(answered->onMain);
  EXPECT_FALSE(answered->error);
  EXPECT_FALSE(answered->result.isNothing()) << "the result did not reach the callback";
  EXPECT_TRUE(failed->onMain);
  ASSERT_TRUE(failed->error) << "the connection error did not reach the callback";
  EXPECT_EQ(failed->error->code(), kKMRpcErrorHTTPStatusOrNetwork);
  EXPECT_TRUE(failed->result.isNothing());
  // The failed call never reached the gateway, so the echo is still the last one it recorded.
  EXPECT_EQ(lastCall().operationType, "com.demo.echo");
}

// --- The interceptor ---------------------------------------------------------------------------

TEST_F(KMRpcClientTest, InterceptorSeesTheCallAndItsReplacementDecidesTheAnswer) {
  registerInterceptor();
  platform::Event holdConstruction;
  TestRpcInterceptor::constructionGate = &holdConstruction;
  // This operation is never run. The error set on it in advance is enough to decide what the
  // caller gets.
  auto replacement = std::make_shared<KMRpcOperation>(gatewayURL(), method("com.demo.other"), params("r"));
  replacement->setError(KMRpcResultStatusError(3001, "memo", "replaced", std::nullopt, platform::Value()));
  TestRpcInterceptor::after = [replacement](std::shared_ptr<KMRpcOperation>) { return replacement; };

  // The lookup is pending (its construction held): the call waits for it rather than going
  // out without the interceptor.
  auto& client = KMRpcClient::defaultClient();
  auto caller =
      callInBackground([&] { client.executeMethod(method("com.demo.echo"), params("a"), std::nullopt, nullptr); });
  // Holds however far the background call has come, because the constructor cannot return before
  // the signal below.
  EXPECT_FALSE(client.interceptorsInstalled());
  holdConstruction.signal();
  caller->thread.join();

  EXPECT_TRUE(client.interceptorsInstalled());
  EXPECT_EQ(TestRpcInterceptor::before.load(), 1);
  // The echo call itself went out, as the single request shows, yet the caller gets the
  // replacement's 3001 and not the gateway's answer.
  EXPECT_EQ(caller->code, 3001);
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 1u);

  // An operation cancelled before it runs sends nothing and answers nothing.
  auto cancelled = std::make_shared<KMRpcOperation>(gatewayURL(), method("com.demo.echo"), params("c"));
  // A cancelled code in the URL error domain, set before the run, is what marks the operation as
  // cancelled here; no separate cancel call is made.
  cancelled->setError(platform::Error(std::string(platform::kURLErrorDomain), platform::kURLErrorCancelled));
  EXPECT_TRUE(client.executeOperation(cancelled).isNothing());
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 1u);
}

}  // namespace
}  // namespace nembril
