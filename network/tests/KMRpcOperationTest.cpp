// The RPC operation against the reference gateway: both request shapes with every header and
// body the gateway received, the v2 signature of both kinds, time-outs, the special channel,
// copy, login-refresh cookies, a response present before the start, and the traces, which never
// carry a cookie value, a signature or request data.

#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "nembril/Cache/KMURLCache.h"
#include "nembril/HTTPCookie/ZRLoginRefreshManager.h"
#include "nembril/RPC/KMJsonEncoder.h"
#include "nembril/RPC/KMPBMessage.h"
#include "nembril/RPC/KMRpcError.h"
#include "nembril/RPC/KMRpcOperation.h"
#include "nembril_test.pb.h"
#include "platform/ClassRegistry.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/HTTPCookie.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/URLProtocol.h"
#include "platform/testing/TestClock.h"

namespace nembril {
namespace {

using ::testing::HasSubstr;
using testing::RpcGatewayFixture;

// Marks header values that change from call to call, such as time stamps and signatures: they must
// be present and not empty, but their content is not compared.
constexpr const char* kAny = "<any>";

std::string base64(std::string_view bytes) { return gateway::base64Encode(bytes); }

// The connection's own error, which the response step keeps as the cause of the RPC error.
platform::Error connectionError(const KMRpcOperation& operation) {
  // Both fallbacks have code 0, so an operation without an error or without a cause fails a code
  // comparison with a readable mismatch instead of dereferencing an empty optional.
  const auto cause = KMRpcErrorCause(operation.error().value_or(platform::Error("none", 0)));
  return cause.value_or(platform::Error("no cause", 0));
}

std::string serialized(const google::protobuf::Message& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

// Counts how often an operation finishes and on which thread. A call must end exactly once even
// when an answer, a failure, a time-out and a cancel compete.
class CountingRpcOperation final : public KMRpcOperation {
 public:
  using KMRpcOperation::KMRpcOperation;
  void didFinish() override {
    // The base class does its work first, so the count covers completed finishes.
    KMRpcOperation::didFinish();
    ++finishes;
    finishThread = platform::Thread::currentId();
  }
  // Atomic because the operation finishes on its running thread while the test reads from another.
  std::atomic<int> finishes{0};
  std::atomic<platform::ThreadId> finishThread{};
};

class KMRpcOperationTest : public RpcGatewayFixture {
 protected:
  // Sets the operation type alone, so each test shows the fields that matter to it and the rest
  // keep the defaults, signCheck among them.
  static KMRpcMethod method(std::string operationType) {
    KMRpcMethod m;
    m.operationType = std::move(operationType);
    return m;
  }

  // Compares the sets of names first, so that a header sent in addition fails as well, and then
  // value by value. Both maps are sorted by name, which makes the two vectors comparable.
  static void expectHeaders(const std::map<std::string, std::string>& sent,
                            const std::map<std::string, std::string>& expected) {
    std::vector<std::string> sentNames, expectedNames;
    for (const auto& [name, value] : sent) sentNames.push_back(name);
    for (const auto& [name, value] : expected) expectedNames.push_back(name);
    EXPECT_EQ(sentNames, expectedNames);
    for (const auto& [name, value] : expected) {
      const auto found = sent.find(name);
      // A missing header has already been reported by the comparison of names; skipping it avoids
      // reading past the end of the map.
      if (found == sent.end()) continue;
      if (value == kAny) {
        EXPECT_FALSE(found->second.empty()) << name;
      } else {
        EXPECT_EQ(found->second, value) << name;
      }
    }
  }

  // The names keep the order they have in the body, so a test can fix the order of the form
  // parameters as well as their presence.
  std::vector<std::string> formNames(const gateway::RpcCall& call) {
    std::vector<std::string> names;
    for (const auto& [name, value] : gateway::parseQuery(call.body)) names.push_back(name);
    return names;
  }
};

// --- Shapes -------------------------------------------------------------------------

TEST_F(KMRpcOperationTest, EveryShapeSendsItsHeaderSetAndBody) {
  // Non-ASCII text makes a wrong conversion of the body visible: "é" takes two bytes in UTF-8.
  nembril::test::EchoRequest echo;
  echo.set_text("héllo");
  echo.set_count(3);
  auto echoMessage = std::make_shared<nembril::test::EchoRequest>(echo);
  auto word = std::make_shared<google::protobuf::StringValue>();
  word->set_value("wörd");

  // In the form shape the operation type, time stamp and signature travel in the body, so none of
  // them appears among these headers.
  const std::map<std::string, std::string> form = {{"AppId", "prod-1"},
                                                   {"Connection", "Keep-Alive"},
                                                   {"Content-Type", std::string(kKMFormContentType)},
                                                   {"Keep-Alive", "timeout=180, max=100"},
                                                   {"did", "did-1"},
                                                   {"uuid", kAny}};
  // In the direct shape the body is the bare request data, and what the form carries in parameters
  // moves into the headers. The device header is spelled "Did" here and "did" in the form.
  auto direct = [](std::string type, std::string operationType) {
    return std::map<std::string, std::string>{{"AppId", "prod-1"}, {"Content-Type", type},
                                              {"Did", "did-1"},    {"Operation-Type", operationType},
                                              {"Sign", kAny},      {"Ts", kAny}};
  };

  // One call with the shape, headers and body the gateway must have received; of the two body
  // fields, the one that does not fit the shape stays empty.
  struct Case {
    std::string name;
    KMRpcMethod method;
    platform::Array params;
    bool hxrpc, cdn;
    gateway::RpcShape shape;
    std::map<std::string, std::string> headers;
    std::vector<std::string> formNames;  // form shape: the parameters in order
    std::string body;                    // direct shape: the body
  };
  std::vector<Case> cases;
  cases.push_back({"form",
                   method("op.form"),
                   platform::Array{platform::Value("a b")},
                   false,
                   false,
                   gateway::RpcShape::Form,
                   form,
                   {"operationType", "requestData", "ts", "sign"},
                   ""});
  // The hxrpc argument alone turns a JSON call into the direct shape. The parameters become one
  // compact JSON array.
  cases.push_back({"direct JSON",
                   method("op.hx"),
                   platform::Array{platform::Value(1), platform::Value("x")},
                   true,
                   false,
                   gateway::RpcShape::Direct,
                   direct("application/json", "op.hx"),
                   {},
                   R"([1,"x"])"});
  {
    // A message as parameter selects the direct shape by itself, with hxrpc and cdn both false,
    // and the body is the serialised message without an array around it.
    KMRpcMethod m = method("op.pb");
    cases.push_back({"protocol buffers",
                     m,
                     platform::Array{platform::Value(KMPBMessage::wrap(echoMessage))},
                     false,
                     false,
                     gateway::RpcShape::Direct,
                     direct("application/protobuf", "op.pb"),
                     {},
                     serialized(echo)});
  }
  {
    KMRpcMethod m = method("op.pb.wkt");
    // The return type comes in its wrapped spelling and names a message from the protobuf library
    // itself, not from the test's own definitions.
    m.returnType = "@\"google.protobuf.StringValue\"";
    cases.push_back({"well-known type",
                     m,
                     platform::Array{platform::Value(KMPBMessage::wrap(word))},
                     false,
                     false,
                     gateway::RpcShape::Direct,
                     direct("application/protobuf", "op.pb.wkt"),
                     {},
                     serialized(*word)});
  }
  {
    auto headers = direct("application/json", "op.cdn");
    // The CDN flag also leads to the direct shape and adds the gateway's host as a header. Having
    // no parameters still gives the body "[]".
    headers["backend"] = "127.0.0.1";
    cases.push_back(
        {"CDN", method("op.cdn"), platform::Array{}, false, true, gateway::RpcShape::Direct, headers, {}, "[]"});
  }
  {
    KMRpcMethod m = method("op.nosign");
    // Without the signature, ts and sign leave the form body and the time stamp appears as a
    // header instead.
    m.signCheck = false;
    auto headers = form;
    headers["Ts"] = kAny;
    cases.push_back({"signCheck NO",
                     m,
                     platform::Array{},
                     false,
                     false,
                     gateway::RpcShape::Form,
                     headers,
                     {"operationType", "requestData"},
                     ""});
  }
  {
    KMRpcMethod m = method("op.usergw");
    // The user gateway changes nothing in the body; it adds two headers to the form's set, one of
    // them taken from the method.
    m.isOrsaUserGWMethod = true;
    m.zrdid = "zr-1";
    auto headers = form;
    headers["zrdid"] = "zr-1";
    headers["orsausergw"] = "1";
    cases.push_back({"user gateway",
                     m,
                     platform::Array{},
                     false,
                     false,
                     gateway::RpcShape::Form,
                     headers,
                     {"operationType", "requestData", "ts", "sign"},
                     ""});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the calls recorded so far, so that lastCall() below can only be this row's call.
    gateway_->reset();
    auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), c.method, c.params, c.hxrpc, c.cdn);
    run(operation);
    // A failed call may have left no record at the gateway, so the test stops before it reads one.
    ASSERT_FALSE(operation->error()) << operation->error()->description();
    const auto call = lastCall();
    EXPECT_EQ(call.shape, c.shape);
    EXPECT_EQ(call.operationType, *c.method.operationType);
    EXPECT_TRUE(call.passed()) << call.reason;
    // The gateway recomputes the signature, so Good means that both sides agree on the signed
    // text. An unsigned call still passes at the gateway, but only the row with signCheck off may
    // be unsigned.
    EXPECT_EQ(call.signature,
              c.method.signCheck ? gateway::SignatureVerdict::Good : gateway::SignatureVerdict::Unsigned);
    expectHeaders(sentHeaders(call), c.headers);
    if (c.shape == gateway::RpcShape::Form) {
      EXPECT_EQ(formNames(call), c.formNames);
    } else {
      EXPECT_EQ(call.body, c.body);
      // The gateway answers a direct call with the bytes it received, so this also shows that the
      // answer reaches the caller unchanged.
      EXPECT_EQ(operation->responseData(), platform::Bytes(c.body.begin(), c.body.end()));
    }
  }
}

TEST_F(KMRpcOperationTest, ANullFirstParameterWithAMessageReturnTypeIsAnEmptyProtocolBufferCall) {
  // A null parameter has no type of its own, so the message class named by the return type decides
  // the encoding.
  KMRpcMethod m = method("op.pb.null");
  m.returnType = "nembril.test.EchoResult";
  auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), m, platform::Array{platform::Value::null()});
  EXPECT_TRUE(operation->isProtocolBuffers());
  // An empty message serialises to no bytes at all, so the data is "" and neither "[]" nor "null".
  EXPECT_EQ(operation->httpBodyParameters()->get("requestData").stringValue(), "");
  run(operation);
  const auto call = lastCall();
  EXPECT_EQ(header(call, "Content-Type"), "application/protobuf");
  EXPECT_EQ(call.body, "");
  // With no message class named, the call is JSON and carries "[]".
  auto json = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.json"), platform::Array{}, true, false);
  EXPECT_FALSE(json->isProtocolBuffers());
  EXPECT_EQ(json->httpBodyParameters()->get("requestData").stringValue(), "[]");
}

TEST_F(KMRpcOperationTest, CallerHeadersJoinOnlyUnderNewNamesAndModelObjectsEncodeThroughTheirClass) {
  // Lives only in this test; className() must return the very name registered below, as the
  // encoder is found by it.
  struct Point final : platform::Object {
    std::string className() const override { return "TestPoint"; }
    int x = 4;
  };
  KMRegisterModelClass(
      "TestPoint",
      [](const platform::Object& object) {
        platform::Dictionary d;
        // The unchecked cast holds because the encoder is registered under the name that Point
        // alone returns here.
        d.set("x", platform::Value(static_cast<const Point&>(object).x));
        return platform::Value(std::move(d));
      },
      nullptr);
  platform::Dictionary headers;
  // This name clashes with a header the operation sets itself. The operation's value must win, or
  // the body would be announced as the wrong type.
  headers.set("Content-Type", platform::Value("text/plain"));
  headers.set("X-Caller", platform::Value("c"));
  auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.model"),
                                                    platform::Array{platform::Value(std::make_shared<Point>())},
                                                    headers, true, false);
  run(operation);
  const auto call = lastCall();
  EXPECT_EQ(header(call, "Content-Type"), "application/json");
  EXPECT_EQ(header(call, "X-Caller"), "c");
  // The model object becomes the dictionary its encoder returns, inside the usual parameter array:
  // x = 4 gives [{"x":4}].
  EXPECT_EQ(call.body, R"([{"x":4}])");
}

TEST_F(KMRpcOperationTest, CallerHeaderValuesWithLineBreaksFailTheCallAndNothingIsSent) {
  // Runs both request shapes, form and direct, since they assemble their headers differently.
  for (const bool hxrpc : {false, true}) {
    platform::Dictionary headers;
    // Written out as it is, this value would end its header line and start a second header named
    // Injected.
    headers.set("X-Caller", platform::Value("a\r\nInjected: 1"));
    auto operation =
        std::make_shared<KMRpcOperation>(gatewayURL(), method("op.crlf"), platform::Array{}, headers, hxrpc, false);
    run(operation);
    ASSERT_TRUE(operation->error());
    // The outer code is the general one for network failures; that the request was refused for its
    // form shows only in the cause.
    EXPECT_EQ(operation->error()->code(), kKMRpcErrorHTTPStatusOrNetwork);
    EXPECT_EQ(connectionError(*operation).code(), platform::kURLErrorBadURL);
  }
  // Counted after both passes, so neither shape reached the gateway.
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

TEST_F(KMRpcOperationTest, ACachedETagIsSentAsIfNoneMatch) {
  const KMRpcMethod m = method("op.etag");
  auto first = std::make_shared<KMRpcOperation>(gatewayURL(), m, platform::Array{platform::Value(1)});
  // Nothing is cached yet, which makes this the check that the header does not appear without an
  // entry.
  EXPECT_FALSE(first->request().valueForHTTPHeaderField("If-None-Match"));
  platform::CachedURLResponse cached;
  cached.data = platform::Bytes{'o', 'k'};
  cached.response.isHTTP = true;
  cached.response.statusCode = 200;
  // The tag is calculated from the cached bytes, and the final check calculates it again in the
  // same way.
  cached.response.headers.set("ETag", *KMURLCache::CalculateETag(cached.data));
  // Stored under the ETag request of the first operation. The second finds the entry because the
  // same method and parameters lead to the same key.
  KMURLCache::sharedCache().storeCachedResponse(cached, *first->etagRequest());

  // Built after the store, so the cached entry is there when its request is put together.
  auto second = std::make_shared<KMRpcOperation>(gatewayURL(), m, platform::Array{platform::Value(1)});
  run(second);
  EXPECT_EQ(header(lastCall(), "If-None-Match"), KMURLCache::CalculateETag(cached.data));
  EXPECT_TRUE(second->cachedResponse());
}

TEST_F(KMRpcOperationTest, TrafficControlAndDeviceParameters) {
  auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.scene"), platform::Array{}, true, false);
  // Both switches are set before the run, since the parameters they add belong to the request
  // being sent.
  operation->setShouldAppendTrafficControlParams(true);
  operation->setShouldAppendCTUExtraParams(true);
  run(operation);
  const auto call = lastCall();
  EXPECT_EQ(header(call, "scene"), "active");
  const auto params = operation->httpBodyParameters().value();
  // The scene is sent as a header and also listed among the body parameters, while the device
  // information is a JSON text in extParam.
  EXPECT_EQ(params.get("scene").stringValue(), "active");
  EXPECT_THAT(params.get("extParam").stringValue(), HasSubstr("\"updateDeviceInfo\""));
}

// --- v2 signature --------------------------------------------------------------------------

TEST_F(KMRpcOperationTest, V2SignTextsOfBothKindsAsTheGatewayRecomputesThem) {
  nembril::test::EchoRequest echo;
  echo.set_text("t");
  struct Case {
    const char* name;
    // pb selects the encoding, signer whether the host offers one, and atlas what the interface
    // asks for. The kind is the outcome, with "" for no signature.
    bool pb, signer, atlas;
    std::optional<std::string> customAppKey;
    const char* kind;
  };
  // A custom app key overrides the interface's choice: "json custom key" has atlas on and still
  // signs as "common".
  const Case cases[] = {
      {"json atlas", false, true, true, std::nullopt, "atlas"},
      {"json common", false, true, false, std::nullopt, "common"},
      {"json custom key", false, true, true, "APP_C", "common"},
      {"pb atlas", true, true, true, std::nullopt, "atlas"},
      {"pb custom key", true, true, false, "APP_C", "common"},
      {"json no signer", false, false, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->reset();
    // The host is installed anew for each row, because the presence of a signer is part of the
    // case.
    installHost(c.signer);
    rpcInterface_->atlas = c.atlas;
    platform::Array params =
        c.pb ? platform::Array{platform::Value(KMPBMessage::wrap(std::make_shared<nembril::test::EchoRequest>(echo)))}
             : platform::Array{platform::Value("v")};
    // JSON needs the hxrpc flag to take the direct shape with its signature headers; a message
    // takes it without the flag.
    auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.v2"), params, !c.pb, false);
    // Set after construction, so the appkey header and the kind of signature must still follow a
    // key that arrives late.
    if (c.customAppKey) operation->setCustomAppKey(c.customAppKey);
    run(operation);
    const auto call = lastCall();
    const std::string body = c.pb ? serialized(echo) : R"(["v"])";
    EXPECT_EQ(call.body, body);
    EXPECT_EQ(header(call, "Sign").has_value(), c.signer);
    EXPECT_FALSE(header(call, "sign") && !header(call, "Sign"));
    // The type header accompanies the atlas kind alone; a common signature is sent without it.
    EXPECT_EQ(header(call, "SignType").has_value(), std::string(c.kind) == "atlas");
    // A custom key is sent only together with a signature. No row combines a custom key with a
    // missing signer.
    EXPECT_EQ(header(call, "appkey"), c.signer ? c.customAppKey : std::nullopt);
    if (!c.signer) {
      EXPECT_EQ(call.signature, gateway::SignatureVerdict::Unsigned);
      // Without a signer the call goes out unsigned and is still received, and there is no kind or
      // signed text left to compare.
      continue;
    }
    EXPECT_EQ(call.signature, gateway::SignatureVerdict::Good) << gateway::signatureVerdictName(call.signature);
    EXPECT_EQ(call.signKind, c.kind);
    // The signed text covers the body in base64. For the JSON rows the body ["v"] becomes
    // WyJ2Il0=, so the text is Operation-Type=op.v2&Request-Data=WyJ2Il0=&Ts= followed by the Ts
    // header. The time stamp must therefore be the same in the header and in the signed text.
    EXPECT_EQ(call.signText, "Operation-Type=op.v2&Request-Data=" + base64(body) + "&Ts=" + *header(call, "Ts"));
  }
}

// --- Time-outs ------------------------------------------------------------------------------

TEST_F(KMRpcOperationTest, TimeOutsBelowOneSecondTakeTheDefaultAndOneSecondEndsAGatedCall) {
  KMRpcMethod half = method("op.t");
  // Half a second is below the limit and gives way to the default of 20 seconds, whereas exactly
  // 1.0 is accepted as it stands.
  half.timeoutInterval = 0.5;
  EXPECT_DOUBLE_EQ(std::make_shared<KMRpcOperation>(gatewayURL(), half, platform::Array{})->request().timeoutInterval,
                   20);
  KMRpcMethod one = method("op.t");
  one.timeoutInterval = 1.0;
  auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), one, platform::Array{});
  EXPECT_DOUBLE_EQ(operation->request().timeoutInterval, 1);

  // The URL layer's time-out runs on real time: one real wait of about a second.
  gateway_->script(gateway::Endpoint::Rpc, gateway::ScriptedAnswer::gated("never"));
  // Measured on the monotonic clock, which a change of the system time cannot move.
  const double started = platform::monotonicTime();
  run(operation);
  const double elapsed = platform::monotonicTime() - started;
  // Opened before the assertions, because a failing ASSERT leaves the test at once and would
  // otherwise leave the answer held back.
  gateway_->releaseGate("never");
  ASSERT_TRUE(operation->error());
  EXPECT_EQ(connectionError(*operation).code(), platform::kURLErrorTimedOut);
  // The lower bound leaves a tenth of a second for timer tolerance. The upper bound is generous
  // for slow machines but stays below the default of 20, so a call that ignored its own interval
  // would fail here.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 10);
}

// --- Special channel -------------------------------------------------------------------------

// A fake of the outside loader: answers from a thread of its own, or never.
class FakeChannel final : public platform::URLProtocol {
 public:
  // AnswerThenFail reports a failure after the call has already finished, which the operation must
  // ignore.
  enum class Mode { Answer, AnswerThenFail, Never };
  // Static because the instances are created by the factory registered below and the test never
  // holds one; atomic because the loader's thread uses them too.
  static inline std::atomic<Mode> mode{Mode::Answer};
  static inline std::atomic<int> started{0}, stopped{0};

  using platform::URLProtocol::URLProtocol;
  void startLoading() override {
    // Counted before the early return, so a test can wait for the start of a channel that never
    // answers.
    ++started;
    if (mode == Mode::Never) return;
    auto client = this->client();
    // The block keeps the protocol object alive until its last callback, even if the loading side
    // lets go of it earlier.
    auto self = std::static_pointer_cast<FakeChannel>(shared_from_this());
    platform::DispatchQueue::global()->async([client, self] {
      platform::URLResponse response;
      response.statusCode = 200;
      response.headers.set("Result-Status", "1000");
      // The callbacks keep the order a loader owes its client: response, data, then the end.
      client->URLProtocolDidReceiveResponse(*self, response, platform::URLCacheStoragePolicy::NotAllowed);
      client->URLProtocolDidLoadData(*self, platform::Bytes{'{', '}'});
      client->URLProtocolDidFinishLoading(*self);
      if (mode == Mode::AnswerThenFail) client->URLProtocolDidFailWithError(*self, platform::Error("HXRPC", -1));
    });
  }
  void stopLoading() override { ++stopped; }
};

// Adds the channel switch and the registered loader class to the operation tests. The class
// registry and the fake's counters belong to the process, so both are put back around each test.
class SpecialChannelTest : public KMRpcOperationTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the next line already uses its interface object.
    KMRpcOperationTest::SetUp();
    rpcInterface_->specialChannelOpen = true;
    FakeChannel::started = 0;
    FakeChannel::stopped = 0;
  }
  void TearDown() override {
    // Without this a later test would find the fake still registered under the channel's class
    // name.
    platform::ClassRegistry::shared().unregisterClass(kKMSpecialChannelProtocolClassName);
    KMRpcOperationTest::TearDown();
  }
  static void registerChannel(FakeChannel::Mode mode) {
    // The mode is read when loading starts, so it is in place before the class can be found.
    FakeChannel::mode = mode;
    platform::registerURLProtocolClass(
        std::string(kKMSpecialChannelProtocolClassName),
        [](platform::URLProtocolArguments arguments) { return std::make_shared<FakeChannel>(std::move(arguments)); });
  }
  // The default of 0 lies below one second and so means the default interval. All other tests that
  // depend on time pass their own.
  std::shared_ptr<CountingRpcOperation> channelOperation(double timeout = 0) {
    KMRpcMethod m = method("op.channel");
    m.isSpecialChannelRPC = true;
    m.timeoutInterval = timeout;
    return std::make_shared<CountingRpcOperation>(gatewayURL(), m, platform::Array{}, true, false);
  }
};

TEST_F(SpecialChannelTest, AnAnsweringChannelEndsTheCallOnceWithoutTheGateway) {
  for (const auto mode : {FakeChannel::Mode::Answer, FakeChannel::Mode::AnswerThenFail}) {
    registerChannel(mode);
    auto operation = channelOperation();
    run(operation);
    // An empty block run on the operation's own thread: blocks queued there before it have been
    // handled when it returns, so a second finish already queued would show in the count.
    operation->runningThread()->runLoop()->performAndWait([] {});
    EXPECT_FALSE(operation->error());
    EXPECT_EQ(operation->response()->headers.get("Result-Status"), "1000");
    EXPECT_EQ(operation->responseData(), (platform::Bytes{'{', '}'}));
    // This mark in the user information tells that the call went through the channel.
    EXPECT_EQ(operation->userInfo().get("SC_RPC").stringValue(), "T");
    EXPECT_EQ(operation->finishes, 1);
    // The timer must be gone once an answer has arrived, or it could end the finished call a
    // second time.
    EXPECT_FALSE(operation->timeoutTimer());
  }
  // One start for each of the two modes, and no fallback to the gateway after the late failure.
  EXPECT_EQ(FakeChannel::started, 2);
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

TEST_F(SpecialChannelTest, AChannelThatNeverAnswersTimesOutAfterTheRequestsInterval) {
  // Put in place before the operations start, so that their time-out follows this clock and the
  // test does not really wait.
  platform::testing::TestClock clock;
  // The second pass has no class registered at all. Such a call must not hang or fall back to the
  // gateway; it ends with the same time-out.
  for (const bool registered : {true, false}) {
    if (registered)
      registerChannel(FakeChannel::Mode::Never);
    else
      platform::ClassRegistry::shared().unregisterClass(kKMSpecialChannelProtocolClassName);
    auto operation = channelOperation(5);
    // Queued directly, because the test has to move the clock while the call is still open.
    KMURLRequestOperation::defaultOperationQueue()->addOperation(operation);
    // With an interval of 5 the call must still be open at 4.9 and end when the next step reaches
    // 5.
    clock.advance(4.9);
    EXPECT_FALSE(operation->isFinished());
    clock.advance(0.1);
    operation->waitUntilFinished();
    ASSERT_TRUE(operation->error());
    EXPECT_EQ(operation->error()->code(), kKMRpcErrorHTTPStatusOrNetwork);
    const platform::Error cause = connectionError(*operation);
    // The cause carries the channel's own domain and text, though its code equals that of an
    // ordinary time-out.
    EXPECT_EQ(cause.domain(), kKMHXRPCErrorDomain);
    EXPECT_EQ(cause.code(), platform::kURLErrorTimedOut);
    EXPECT_EQ(cause.localizedDescription(), kKMHXNetTimedOut);
    EXPECT_EQ(operation->finishes, 1);
  }
  // Only the registered pass could start a loader, and the time-out also has to stop it, or it
  // would go on working for a finished call.
  EXPECT_EQ(FakeChannel::started, 1);
  EXPECT_EQ(FakeChannel::stopped, 1);
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

TEST_F(SpecialChannelTest, ACancelOnTheChannelEndsTheCallOnceWithMinus999) {
  registerChannel(FakeChannel::Mode::Never);
  // An interval of 30 seconds keeps the time-out out of the way, so the cancel is what ends the
  // call.
  auto operation = channelOperation(30);
  KMURLRequestOperation::defaultOperationQueue()->addOperation(operation);
  while (FakeChannel::started == 0) platform::sleepFor(0.001);
  // The loop above waits until the loader has started, so this cancels a load under way and not an
  // operation still waiting in the queue.
  operation->cancel();
  operation->waitUntilFinished();
  // Lets callbacks already queued on the running thread go first, so that a second finish would be
  // counted below.
  operation->runningThread()->runLoop()->performAndWait([] {});
  // The RPC code for a cancel is the outer one; -999 is the code of its cause.
  EXPECT_EQ(operation->error()->code(), kKMRpcErrorCancelled);
  EXPECT_EQ(connectionError(*operation).code(), platform::kURLErrorCancelled);
  EXPECT_EQ(operation->finishes, 1);
  EXPECT_EQ(FakeChannel::stopped, 1);
}

// --- Copy ------------------------------------------------------------------------------------

TEST_F(KMRpcOperationTest, CopyRebuildsTheRequestAndCarriesTheListedFlags) {
  rpcInterface_->addWua = true;
  // Counts the tokens handed out, so tok-1 and tok-2 tell which request asked for one.
  std::atomic<int> tokens{0};
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition(std::string(kKMSecurityTokenClassName))
          .classOperation(std::string(kKMSecurityTokenOperation),
                          [&](const platform::Array&) { return platform::Value("tok-" + std::to_string(++tokens)); }));
  platform::Dictionary headers;
  headers.set("X-Caller", platform::Value("c"));
  auto original = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.copy"), platform::Array{platform::Value(1)},
                                                   headers, true, false);
  // The values from here on differ from what a new operation has, so a flag the copy fails to
  // carry would show.
  original->setRetryCount(2);
  original->setNetworkActivityIndicatorVisible(true);
  original->setRequestBodyGZip(true);
  original->setIgnoreInterceptor(true);
  original->setCanResend(true);
  original->setIsIgnoreNetStatus(true);
  original->setIsBlackListRPC(true);
  original->setIsForegroundRPC(true);
  original->setNetRetryable("1");
  original->setShouldAppendTrafficControlParams(true);
  original->setUserInfoValue("mark", platform::Value(1));
  int blocks = 0;
  // Counts into a local variable, which shows later that the copy calls this very block.
  original->setResponseBlock([&](const platform::Dictionary&) { ++blocks; });

  auto copied = original->copy();
  // A copy counts as one more attempt: 2 becomes 3.
  EXPECT_EQ(copied->retryCount(), 3);
  EXPECT_TRUE(copied->networkActivityIndicatorVisible());
  EXPECT_TRUE(copied->requestBodyGZip());
  EXPECT_TRUE(copied->ignoreInterceptor());
  EXPECT_TRUE(copied->canResend());
  EXPECT_TRUE(copied->isIgnoreNetStatus());
  EXPECT_TRUE(copied->isBlackListRPC());
  EXPECT_TRUE(copied->isHXRPC());
  // Called directly, without running the copy, so the count can come only from the block taken
  // over.
  copied->responseBlock()({});
  EXPECT_EQ(blocks, 1);
  // Not carried: the foreground flag, netRetryable, the traffic-control flag and userInfo.
  EXPECT_FALSE(copied->isForegroundRPC());
  EXPECT_FALSE(copied->netRetryable());
  EXPECT_FALSE(copied->shouldAppendTrafficControlParams());
  EXPECT_FALSE(copied->userInfo().contains("mark"));
  // Built afresh: a new security token, the caller header, the same ETag key.
  const auto request = copied->request();
  // The original keeps its first token, so making the copy did not rebuild the original's request.
  EXPECT_EQ(original->request().valueForHTTPHeaderField("miniwua"), "tok-1");
  EXPECT_EQ(request.valueForHTTPHeaderField("miniwua"), "tok-2");
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Caller"), "c");
  // The key must not depend on the token, or a repeated call would miss the cached answer of the
  // first.
  EXPECT_EQ(copied->etagRequest()->url, original->etagRequest()->url);
  // The length of the new token: "tok-2" has 5 characters.
  EXPECT_EQ(copied->userInfo().get("wua_len").stringValue(), "5");
  // The registered operation refers to the local counter, so it must be gone before the test
  // returns.
  platform::ClassRegistry::shared().unregisterClass(kKMSecurityTokenClassName);
}

// --- Login refresh ---------------------------------------------------------------------------

TEST_F(KMRpcOperationTest, LoginRefreshMergesThePlatformCookiesWithTheOwnStore) {
  rpcInterface_->loginRefresh = true;
  const auto url = *gatewayURL();
  // Set once before the loop and never cleared, so each row starts with the platform cookie p=1.
  platform::HTTPCookieStorage::shared().setCookies(platform::HTTPCookie::cookiesWithResponseHeaderFields(
                                                       [] {
                                                         platform::HTTPHeaderFields fields;
                                                         fields.set("Set-Cookie", "p=1; Path=/");
                                                         return fields;
                                                       }(),
                                                       url),
                                                   url, std::nullopt);
  struct Case {
    const char* name;
    bool cookieSwitch;
    const char* ownStore;  // nullptr: empty
    const char* sent;
  };
  // On a clash of names the platform's value wins. With p=1 there and p=9, o=2 in the own store,
  // p=1 is kept and only o=2 is added. With the switch off, the own store is left out although it
  // holds a cookie.
  const Case cases[] = {
      {"merged", true, "p=9,o=2", "p=1; o=2"},
      {"empty own store", true, nullptr, "p=1"},
      {"switch off", false, "o=2", "p=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->reset();
    setCookieSwitch(c.cookieSwitch);
    auto& own = ZRHTTPCookieStorage::sharedHTTPCookieStorage();
    // Empties the store left by the previous row; a row without own cookies depends on it.
    own.deleteAllCookies();
    if (c.ownStore) own.setCookies(ZRHTTPCookie::cookiesFromString(c.ownStore), std::nullopt, std::nullopt);
    // The counter is shared by the process, so the test compares with the value just before and
    // not with a fixed number.
    const auto before = ZRLoginRefreshManager::shareInstance().rpcSeq();
    auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.login"), platform::Array{});
    run(operation);
    EXPECT_EQ(header(lastCall(), "Cookie"), c.sent);
    // Each login-refresh operation takes one new sequence number, whatever the cookie switch says.
    EXPECT_EQ(operation->rpcSeq(), before + 1);
  }
}

// --- A response before the start ----------------------------------------------------------------

TEST_F(KMRpcOperationTest, AResponsePresentBeforeTheStartEndsTheCallOnItsRunningThread) {
  auto operation = std::make_shared<CountingRpcOperation>(gatewayURL(), method("op.present"), platform::Array{});
  platform::URLResponse substituted;
  substituted.statusCode = 304;
  // Set before the operation is started, which has to end it without a connection.
  operation->setResponse(substituted);
  run(operation);
  EXPECT_EQ(operation->finishes, 1);
  // Finishing on the starting thread instead would run the end of the call where the caller does
  // not expect it.
  EXPECT_EQ(operation->finishThread.load(), operation->runningThread()->id());
  EXPECT_TRUE(operation->userInfo().contains("SUB_THREAD"));
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

// --- Traces ----------------------------------------------------------------------------------

TEST_F(KMRpcOperationTest, NoTraceCarriesACookieValueASignatureRequestDataOrAToken) {
  // The switches turn on cookies, token and login refresh together, so that as many private values
  // as possible pass through the code that writes traces.
  setCookieSwitch(true);
  rpcInterface_->addWua = true;
  rpcInterface_->loginRefresh = true;
  platform::ClassRegistry::shared().registerClass(
      platform::ClassDefinition(std::string(kKMSecurityTokenClassName))
          .classOperation(std::string(kKMSecurityTokenOperation),
                          [](const platform::Array&) { return platform::Value("TOKENSECRET"); }));
  ZRHTTPCookieStorage::sharedHTTPCookieStorage().setCookies(ZRHTTPCookie::cookiesFromString("sid=COOKIESECRET"),
                                                            std::nullopt, std::nullopt);
  nembril::test::EchoRequest echo;
  echo.set_text("PBSECRET");
  ::testing::internal::CaptureStderr();
  // The capture already runs here, so traces written while the operations are built are checked as
  // well as those of the run.
  std::vector<std::shared_ptr<KMRpcOperation>> operations;
  // Two passes of three operations, one each for form, direct JSON and protocol buffers, which
  // makes six calls under both settings of the signature kind.
  for (const bool atlas : {true, false}) {
    rpcInterface_->atlas = atlas;
    const auto params = platform::Array{platform::Value("DATASECRET")};
    operations.push_back(std::make_shared<KMRpcOperation>(gatewayURL(), method("op.form"), params,
                                                          platform::Dictionary{}, false, false));
    operations.push_back(
        std::make_shared<KMRpcOperation>(gatewayURL(), method("op.hx"), params, platform::Dictionary{}, true, false));
    operations.push_back(std::make_shared<KMRpcOperation>(
        gatewayURL(), method("op.pb"),
        platform::Array{platform::Value(KMPBMessage::wrap(std::make_shared<nembril::test::EchoRequest>(echo)))},
        platform::Dictionary{}, false, true));
  }
  // Brings the custom key into the mix with the last operation, a message call from the pass with
  // atlas off.
  operations.back()->setCustomAppKey("APP_C");
  for (const auto& operation : operations) run(operation);
  const std::string console = ::testing::internal::GetCapturedStderr();

  // Five values known in advance; the message counts twice, as plain text and as the base64 form
  // in which it enters the signed text. Signatures are known only after the calls and are added
  // below.
  std::vector<std::string> secrets = {"COOKIESECRET", "DATASECRET", "TOKENSECRET", "PBSECRET",
                                      base64(serialized(echo))};
  for (const auto& call : gateway_->rpcCalls()) {
    // Values of up to four characters are skipped, because so short a text could occur in a trace
    // by chance.
    for (const char* name : {"Sign", "Cookie", "miniwua"})
      if (auto value = header(call, name); value && value->size() > 4) secrets.push_back(*value);
    // The form shape carries its signature and data in the body, so they are collected from there.
    for (const auto& [name, value] : gateway::parseQuery(call.body))
      if (name == "sign" || name == "requestData") secrets.push_back(value);
    // An empty text is contained in every string and would make the checks below fail for no
    // reason.
    if (!call.signText.empty()) secrets.push_back(call.signText);
  }
  // Shows that the loops above really collected values; with the five fixed ones alone, the search
  // would prove much less.
  EXPECT_GE(secrets.size(), 12u);
  // The traces must exist before their content can mean anything: with no output, the search for
  // secrets would pass without testing a thing.
  EXPECT_THAT(console, HasSubstr("request.allHTTPHeaderFields1:"));
  // Cookies are traced by number and size, which leaves something to diagnose with while the value
  // stays out.
  EXPECT_THAT(console, HasSubstr("Cookie=<1 pair, 17 bytes>"));
  EXPECT_TRUE(sink_->containsFragment("Nembril", "Request:op.hx"));
  // Each value is looked for in both outputs, the captured console and the lines that reached the
  // log sink.
  for (const auto& secret : secrets) {
    EXPECT_THAT(console, ::testing::Not(HasSubstr(secret))) << secret;
    for (const auto& line : sink_->lines()) EXPECT_THAT(line.text, ::testing::Not(HasSubstr(secret))) << secret;
  }
  // The registry outlives the test, so the token class must not stay behind for later ones.
  platform::ClassRegistry::shared().unregisterClass(kKMSecurityTokenClassName);
}

}  // namespace
}  // namespace nembril
