// The RPC response step against the reference gateway: the status table of every shape, the
// ETag protocol, the response cache, login-refresh dropping, decoding, the response arrival
// callbacks, the special channel's late hops, and the custom operation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "nembril/Cache/KMURLCache.h"
#include "nembril/HTTPCookie/ZRLoginRefreshManager.h"
#include "nembril/RPC/KMCustomRpcOperation.h"
#include "nembril/RPC/KMJsonEncoder.h"
#include "nembril/RPC/KMPBMessage.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "nembril/RPC/KMRpcError.h"
#include "nembril/RPC/KMRpcOperation.h"
#include "nembril/testing/FakeNetworkServices.h"
#include "nembril_test.pb.h"
#include "platform/ClassRegistry.h"
#include "platform/DispatchQueue.h"
#include "platform/HTTPCookie.h"
#include "platform/NotificationCenter.h"
#include "platform/URLConnection.h"
#include "platform/URLProtocol.h"
#include "platform/testing/TestClock.h"

namespace nembril {
namespace {

using ::testing::HasSubstr;
using testing::RpcGatewayFixture;

// Sets the operation type alone and leaves the other fields at their defaults; tests that need a
// return type, cache strategy, login flag or time-out set them on the returned copy.
KMRpcMethod method(std::string operationType) {
  KMRpcMethod m;
  m.operationType = std::move(operationType);
  return m;
}

std::string reasonOf(const platform::Error& error) {
  return error.userInfo().get(kKMLocalizedFailureReasonKey).stringValue();
}

// An ETag value carries its double quotes as part of the text, so expected values are built with
// them. The "unquoted digest" case further down shows that the bare digest is not accepted.
std::string quotedMD5(std::string_view body) { return "\"" + *KMRpcUtils::MD5String(body) + "\""; }

// Wraps the message as an object value, so that it can stand in a parameter array beside strings
// and numbers.
platform::Value pbParam(const std::string& text) {
  auto echo = std::make_shared<nembril::test::EchoRequest>();
  echo->set_text(text);
  return platform::Value(KMPBMessage::wrap(echo));
}

// Runs the tests against a fake persistence and an empty ETag cache. The fake stays reachable
// through persistence_, so that a test can look directly at what a call stored.
class KMRpcResponseTest : public RpcGatewayFixture {
 protected:
  void SetUp() override {
    RpcGatewayFixture::SetUp();
    persistence_ = std::make_shared<nembril::testing::FakePersistence>();
    // Takes a copy of the installed services, replaces the persistence in it and installs the
    // copy, so the other services stay as they were.
    NetworkServices services = currentNetworkServices();
    services.persistence = persistence_;
    installNetworkServices(services);
    // The ETag cache is kept in files and outlasts a test or a whole run. It is emptied here as
    // well as in TearDown, so entries left by an aborted run cannot add an "If-None-Match" to a
    // first call.
    KMURLCache::cleanKMURLCache();
  }
  void TearDown() override {
    KMURLCache::cleanKMURLCache();
    RpcGatewayFixture::TearDown();
  }

  // For calls that end by themselves: callers read the error and result as soon as it returns.
  // Tests that must act while a call is in flight put the operation on the queue themselves, since
  // they would otherwise wait here for a gate that only they can open.
  std::shared_ptr<KMRpcOperation> call(const KMRpcMethod& m, platform::Array params, bool hxrpc = false,
                                       bool cdn = false) {
    auto operation = std::make_shared<KMRpcOperation>(gatewayURL(), m, std::move(params), hxrpc, cdn);
    run(operation);
    return operation;
  }

  std::shared_ptr<nembril::testing::FakePersistence> persistence_;
};

// --- The status table -------------------------------------------------------------------------

gateway::ScriptedAnswer fields(int status, std::function<void(gateway::RpcResultFields&)> fill = {}) {
  // The status is set before fill runs, so fill adds to it and could also replace it. Without fill
  // the answer has a status and nothing else.
  gateway::ScriptedAnswer answer;
  answer.rpc.resultStatus = status;
  if (fill) fill(answer.rpc);
  return answer;
}

// Replaces the raw body but keeps the result fields already in answer.rpc. This is how a row pairs
// a result status such as 2001 with a body that cannot be parsed.
gateway::ScriptedAnswer withBody(gateway::ScriptedAnswer answer, std::string body, int status = 200) {
  answer.body = std::move(body);
  answer.status = status;
  return answer;
}

// Scripts one answer per row, makes the call in the row's shape, and compares the error code,
// failure reason and description. A row's own lambda then checks what is particular to it.
TEST_F(KMRpcResponseTest, EveryShapeGivesItsResultOrErrorCode) {
  enum Shape { Form, Direct, CDN, PB };
  struct Row {
    std::string name;
    Shape shape;
    gateway::ScriptedAnswer answer;
    std::optional<long> code;  // nothing: success
    // An empty string means that the text is not checked, not that it must be empty. The "form
    // empty body" row, for example, pins only code 1.
    std::string reason, description;
    // Runs after the common checks, for failures as well as successes, but is skipped when an
    // expected error did not appear.
    std::function<void(const KMRpcOperation&)> more;
  };
  // The HTTP status outranks the body: the "form HTTP 500" row carries resultStatus 1000 and must
  // still end with code 0 and this reason.
  const std::string http500 = "服务器返回的 HTTP 状态码: 500";
  const std::string systemError = "系统错误，请稍候再试。";
  const std::string badFormat = "服务端返回的数据格式不正确。";
  // A valid message for the "protocol buffers HTTP 500" row. Since the body could be decoded, the
  // row shows that a bad HTTP status alone is enough to leave the result empty.
  nembril::test::EchoRequest echo;
  echo.set_text("pb-ok");
  std::string echoBytes;
  echo.SerializeToString(&echoBytes);

  // The rows fix where the description comes from: tips if there are any, else the memo, else the
  // status number. Status 2000 with tips and memo "busy" shows the tips and gives "busy" as
  // reason; 2001 with only memo "m" shows "m" for both; 3000 with neither shows "3000".
  std::vector<Row> rows = {
      {"form 1000", Form, gateway::ScriptedAnswer::rpcResult(1000, R"({"a":[1,"x"]})"), std::nullopt, "", "",
       [](const KMRpcOperation& op) { EXPECT_EQ(op.resultObject(), platform::Value(R"({"a":[1,"x"]})")); }},
      {"form 2000 with tips, memo and alert", Form,
       fields(2000,
              [](auto& f) {
                f.memo = "busy";
                f.tips = "请稍候";
                f.alert = "1";
              }),
       2000, "busy", "请稍候",
       [](const KMRpcOperation& op) {
         EXPECT_EQ(op.error()->userInfo().get(NSLocalizedAlertKey).stringValue(), "1");
         EXPECT_EQ(op.alertErr(), "1");
         // The cast is needed because the lambda receives a const operation and responseJSON()
         // cannot be called on one. The check itself says that the parsed response stays readable
         // after a failed call.
         EXPECT_EQ(const_cast<KMRpcOperation&>(op).responseJSON().asDictionary()->get("memo").stringValue(), "busy");
       }},
      {"form status with control", Form, fields(3000, [](auto& f) { f.controlJson = R"({"tag":"x"})"; }), 3000, "",
       "3000",
       [](const KMRpcOperation& op) {
         const auto control = op.error()->userInfo().get(kKMRpcErrorTrafficControl).asDictionary();
         // ASSERT_TRUE returns from this lambda only, so the table goes on with the next row.
         ASSERT_TRUE(control);
         EXPECT_EQ(control->get("tag").stringValue(), "x");
       }},
      {"form empty body", Form, gateway::ScriptedAnswer::reply(200, ""), 1, "", "", {}},
      {"form not JSON",
       Form,
       gateway::ScriptedAnswer::reply(200, "not json"),
       2,
       "The response string: not json",
       badFormat,
       {}},
      {"form JSON list",
       Form,
       gateway::ScriptedAnswer::reply(200, "[1,2]"),
       2,
       "The response string: [1,2]",
       badFormat,
       {}},
      {"form JSON number", Form, gateway::ScriptedAnswer::reply(200, "7"), 2, "The response string: 7", badFormat, {}},
      {"form HTTP 500",
       Form,
       gateway::ScriptedAnswer::reply(500, R"({"resultStatus":1000})"),
       0,
       http500,
       systemError,
       {}},
      {"form HTTP 404",
       Form,
       gateway::ScriptedAnswer::reply(404, ""),
       0,
       "服务器返回的 HTTP 状态码: 404",
       systemError,
       {}},
      {"direct 1000 empty body", Direct, gateway::ScriptedAnswer::rpcResult(1000), 1, "", "", {}},
      {"direct JSON string", Direct, gateway::ScriptedAnswer::rpcResult(1000, R"("hi")"), std::nullopt, "", "",
       [](const KMRpcOperation& op) { EXPECT_EQ(op.resultObject(), platform::Value("hi")); }},
      {"direct 1000 not JSON", Direct, withBody(fields(1000), "oops"), 2, "The response string: oops", badFormat, {}},
      {"direct status with a body that is not JSON",
       Direct,
       withBody(fields(2001, [](auto& f) { f.memo = "m"; }), "oops"),
       2001,
       "m",
       "m",
       {}},
      {"CDN percent-encoded tips",
       CDN,
       fields(2000,
              [](auto& f) {
                f.tips = "请稍候";
                f.memo = "忙";
                // The texts travel percent-encoded in the headers, while the row expects them in
                // plain form, so the operation has to decode them before they reach the error.
                f.percentEncodeHeaders = true;
              }),
       2000,
       "忙",
       "请稍候",
       {}},
      {"protocol buffers percent-encoded tips",
       PB,
       fields(2000,
              [](auto& f) {
                f.tips = "请稍候";
                f.percentEncodeHeaders = true;
              }),
       2000,
       "",
       "请稍候",
       {}},
      {"protocol buffers decoded", PB, gateway::ScriptedAnswer::delayed(0), std::nullopt, "", "",
       [](const KMRpcOperation& op) {
         const auto object = op.resultObject().asObjectOf<KMPBMessage>();
         ASSERT_TRUE(object);
         // The static_cast is valid only because the loop sets the return type to EchoRequest for
         // each PB row; a row with another message type would need its own cast. The expected text
         // is the one sent in the parameter.
         EXPECT_EQ(static_cast<const nembril::test::EchoRequest&>(*object->message()).text(), "pb-ok");
       }},
      {"protocol buffers garbage", PB, withBody(fields(1000), "\xff\xff\xff\xff"), 6, "", "反序列化对象出错", {}},
      {"protocol buffers HTTP 500", PB, withBody(fields(1000), echoBytes, 500), 0, http500, systemError,
       [](const KMRpcOperation& op) { EXPECT_TRUE(op.resultObject().isNothing()); }},
  };

  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Keeps rows independent: an answer that one row scripted but did not use must not be served
    // to the next.
    gateway_->reset();
    gateway_->script(gateway::Endpoint::Rpc, row.answer);
    KMRpcMethod m = method("op.table");
    platform::Array params{platform::Value("p")};
    // The row is picked out by its name, so renaming it in the table without changing this line
    // silently drops the return type.
    if (row.name == "direct JSON string") m.returnType = "@\"NSString\"";
    if (row.shape == PB) {
      // A protocol-buffer call has no flag of its own. The message type as return type and the
      // wrapped message as parameter set it apart from a form call, for which both flags below are
      // false as well.
      m.returnType = "nembril.test.EchoRequest";
      params = platform::Array{pbParam("pb-ok")};
    }
    auto op = call(m, params, row.shape == Direct, row.shape == CDN);
    if (!row.code) {
      // The streamed text is evaluated only when the expectation fails, so a missing error is not
      // dereferenced on success. The same holds for the other assertions that print
      // error()->description().
      EXPECT_FALSE(op->error()) << op->error()->description();
    } else if (!op->error()) {
      ADD_FAILURE() << "no error";
      // Moves on to the next row, because the checks below dereference the error.
      continue;
    } else {
      EXPECT_EQ(op->error()->domain(), kKMRpcErrorDomain);
      EXPECT_EQ(op->error()->code(), *row.code);
      if (!row.reason.empty()) {
        EXPECT_EQ(reasonOf(*op->error()), row.reason);
      }
      if (!row.description.empty()) {
        EXPECT_EQ(op->error()->localizedDescription(), row.description);
      }
    }
    if (row.more) row.more(*op);
  }
}

TEST_F(KMRpcResponseTest, Status1002IsReportedAndAnnounced) {
  // Atomic, so that the observer may run on a different thread from the test. The count is read
  // right after call() returns, which requires the notification to be posted before the operation
  // is finished.
  std::atomic<int> posted{0};
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(kKMRpcErrorCode1002Notification), [&](const platform::Notification&) { ++posted; });
  gateway_->script(gateway::Endpoint::Rpc, fields(1002, [](auto& f) { f.memo = "session"; }));
  auto op = call(method("op.1002"), {});
  ASSERT_TRUE(op->error());
  EXPECT_EQ(op->error()->code(), 1002);
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(sink_->containsFragment("Nembril", "operationType=op.1002 error=code:1002 session"));
  // An unscripted call and one with status 2000 must both leave the count at 1: the notification
  // belongs to status 1002, not to failures in general.
  call(method("op.2000"), {});
  gateway_->script(gateway::Endpoint::Rpc, fields(2000));
  call(method("op.2000"), {});
  EXPECT_EQ(posted, 1);
}

// --- ETag ------------------------------------------------------------------------------------

TEST_F(KMRpcResponseTest, ETagIsStoredSentBackAndAnswersNotModified) {
  // The method and the parameters stay the same for each call in this test, so that all of them
  // address the same cache entry.
  const KMRpcMethod m = method("op.etag");
  const platform::Array params{platform::Value("k")};
  const std::string first = R"({"resultStatus":1000,"result":{"v":1}})";
  auto answer = gateway::ScriptedAnswer::reply(200, first);
  // The tag is the digest of the whole body, envelope included, and not of the "result" part. A
  // tag that does not match its body keeps the answer out of the cache.
  answer.headers = {{"ETag", quotedMD5(first)}};
  gateway_->script(gateway::Endpoint::Rpc, answer);
  auto live = call(m, params);
  ASSERT_FALSE(live->error());
  EXPECT_EQ(live->resultObject(), platform::Value(R"({"v":1})"));
  // SetUp emptied the cache, so the first call has no tag to offer.
  EXPECT_FALSE(header(lastCall(), "If-None-Match"));
  EXPECT_EQ(KMURLCache::sharedCache().ETagForRequest(*live->etagRequest()), quotedMD5(first));

  // 304, and result status 8001 in a header (with an ETag of its own body): the cached answer,
  // and the cache keeps what it had.
  const std::string other = R"({"resultStatus":1000,"result":{"v":2}})";
  auto notModified = gateway::ScriptedAnswer::reply(304, "");
  auto stillValid = gateway::ScriptedAnswer::reply(200, other);
  // The body says v = 2 and its tag is correct, so it would qualify for the cache on its own. If
  // status 8001 were missed, the result would change to v = 2 and the stored tag to that of the
  // other body; the checks in the loop catch both.
  stillValid.headers = {{"Result-Status", "8001"}, {"ETag", quotedMD5(other)}};
  auto stillValidLower = gateway::ScriptedAnswer::reply(200, other);
  // The same answer with a lower-case header name, because HTTP header names do not depend on
  // case.
  stillValidLower.headers = {{"result-status", "8001"}, {"ETag", quotedMD5(other)}};
  for (const auto& scripted : {notModified, stillValid, stillValidLower}) {
    gateway_->script(gateway::Endpoint::Rpc, scripted);
    auto cached = call(m, params);
    EXPECT_EQ(header(lastCall(), "If-None-Match"), quotedMD5(first));
    ASSERT_FALSE(cached->error()) << cached->error()->description();
    EXPECT_TRUE(cached->isETagResponse());
    EXPECT_EQ(cached->resultObject(), live->resultObject());
    // The original response keeps the status the server sent, 304 in the first round and 200 in
    // the other two, although the result comes from the cache each time.
    EXPECT_EQ(cached->responseOrg()->statusCode, scripted.status.value_or(200));
    EXPECT_EQ(KMURLCache::sharedCache().ETagForRequest(*live->etagRequest()), quotedMD5(first));
  }

  // The key holds across a new cache object on the same files (a new launch).
  KMURLCache reopened;
  EXPECT_EQ(reopened.ETagForRequest(*live->etagRequest()), quotedMD5(first));

  // Cleaned: no "If-None-Match", and a 304 without a cached answer is its HTTP status error.
  KMURLCache::cleanKMURLCache();
  EXPECT_FALSE(KMURLCache::sharedCache().ETagForRequest(*live->etagRequest()));
  gateway_->script(gateway::Endpoint::Rpc, notModified);
  auto orphan = call(m, params);
  EXPECT_FALSE(header(lastCall(), "If-None-Match"));
  ASSERT_TRUE(orphan->error());
  EXPECT_EQ(orphan->error()->code(), 0);
  EXPECT_EQ(reasonOf(*orphan->error()), "服务器返回的 HTTP 状态码: 304");
  EXPECT_FALSE(orphan->isETagResponse());
}

// A response is kept only if its ETag is the quoted MD5 of its own non-empty body. The cases share
// one method and the cache is not emptied between them, so an entry kept by mistake would also
// show up in the cases after it.
TEST_F(KMRpcResponseTest, AResponseWithoutItsOwnETagIsNeverKept) {
  const std::string body = R"({"resultStatus":1000,"result":1})";
  struct Case {
    std::string name;
    std::string responseBody;
    gateway::HeaderList headers;
  };
  const Case cases[] = {{"no ETag", body, {}},
                        {"another body's ETag", body, {{"ETag", quotedMD5("other")}}},
                        {"unquoted digest", body, {{"ETag", *KMRpcUtils::MD5String(body)}}},
                        {"empty body with an ETag", "", {{"ETag", "\"\""}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = gateway::ScriptedAnswer::reply(200, c.responseBody);
    answer.headers = c.headers;
    gateway_->script(gateway::Endpoint::Rpc, answer);
    auto op = call(method("op.noetag"), {});
    EXPECT_FALSE(KMURLCache::sharedCache().ETagForRequest(*op->etagRequest()));
    // Only the request of this second call matters: with nothing kept, it must go out without a
    // tag.
    call(method("op.noetag"), {});
    EXPECT_FALSE(header(lastCall(), "If-None-Match"));
  }
}

TEST_F(KMRpcResponseTest, TheHostsSizeControlFailsAResponseWithAlert2) {
  rpcInterface_->responseSizeError = platform::Error("host.size", 77);
  auto op = call(method("op.size"), {platform::Value("x")});
  // Cleared before the first ASSERT, which may leave the test early.
  rpcInterface_->responseSizeError.reset();
  ASSERT_TRUE(op->error());
  // The host's error is passed on with its own domain rather than being wrapped in an RPC error.
  EXPECT_EQ(op->error()->domain(), "host.size");
  EXPECT_EQ(op->alertErr(), "2");
  EXPECT_TRUE(op->resultObject().isNothing());
}

// --- Response cache ---------------------------------------------------------------------------

TEST_F(KMRpcResponseTest, OnlySuccessfulCallsFillTheResponseCacheWithTheirResult) {
  const platform::Array params{platform::Value("q")};
  for (const std::int64_t strategy : {kKMRpcCacheStore, kKMRpcCacheStoreForUser}) {
    SCOPED_TRACE(strategy);
    KMRpcMethod m = method("op.cached");
    m.cacheStrategy = strategy;
    // Derived from the method and the parameters in the same way as the operation's own cache key,
    // so the test can look the entry up directly.
    const std::string key = *KMRpcUtils::rpcKeyWithMethod(m, platform::Value(params));
    // The strategy decides between the user's store and the common one; this flag selects the same
    // store in the persistence calls below.
    const bool user = strategy == kKMRpcCacheStoreForUser;
    // Both stores are emptied of this key, so a value left by the previous strategy cannot
    // influence this round.
    persistence_->removePersistentObjectForKey(key, true);
    persistence_->removePersistentObjectForKey(key, false);

    // The failed answer carries a result on purpose: it is status 2000 that must keep it out of
    // the cache, not the lack of something to store.
    gateway_->script(gateway::Endpoint::Rpc, fields(2000, [](auto& f) { f.resultJson = R"({"bad":1})"; }));
    call(m, params);
    EXPECT_TRUE(persistence_->getPersistentObjectForKey(key, user).isNothing());

    gateway_->script(gateway::Endpoint::Rpc, gateway::ScriptedAnswer::rpcResult(1000, R"({"n":1})"));
    auto live = call(m, params);
    ASSERT_FALSE(live->error());
    EXPECT_EQ(persistence_->getPersistentObjectForKey(key, user), live->resultObject());
    // The result must be in the chosen store only; finding it in the other one would mean that
    // user data and common data are mixed.
    EXPECT_TRUE(persistence_->getPersistentObjectForKey(key, !user).isNothing());
  }
  // Direct and protocol-buffer calls are not kept.
  KMRpcMethod direct = method("op.cached.direct");
  // The strategy asks for caching just as above. The third argument makes the call direct, and
  // that alone must prevent the entry.
  direct.cacheStrategy = kKMRpcCacheStore;
  call(direct, params, true);
  EXPECT_TRUE(
      persistence_->saves().empty() ||
      persistence_->getPersistentObjectForKey(*KMRpcUtils::rpcKeyWithMethod(direct, platform::Value(params)), false)
          .isNothing());
}

TEST_F(KMRpcResponseTest, ASuccessWithoutResultIsReported) {
  gateway_->script(gateway::Endpoint::Rpc, fields(1000));
  auto op = call(method("op.void"), {});
  EXPECT_FALSE(op->error());
  EXPECT_TRUE(op->resultObject().isNothing());
  // The body is {"resultStatus":1000}: 14 characters for the quoted name, 1 for the colon, 4 for
  // the number and 2 for the braces make 21. The log gives the size in place of the text.
  EXPECT_TRUE(sink_->containsFragment("Nembril", "responseString=<21 bytes>,dataLen=21"));
}

// --- Decoding ---------------------------------------------------------------------------------

class Point final : public platform::Object {
 public:
  explicit Point(std::int64_t x) : x(x) {}
  // The same name under which the test below registers its decoder.
  std::string className() const override { return "TestPoint"; }
  std::string description() const override { return "Point"; }
  std::int64_t x;
};

// Registers a decoder for one model class and sends results through return types that fit and ones
// that do not. Each mismatch must end in the deserialize error rather than in an empty success.
TEST_F(KMRpcResponseTest, ResultsDecodeIntoTheReturnTypeOrFailWithCode3) {
  KMRegisterModelClass("TestPoint", nullptr, [](const platform::Value& json) -> std::shared_ptr<platform::Object> {
    const auto d = json.asDictionary();
    // Null is how a decoder reports JSON it cannot use. {"y":4} has no "x" and ends here, which
    // the operation turns into code 3.
    if (!d || !d->contains("x")) return nullptr;
    return std::make_shared<Point>(d->get("x").integerValue());
  });
  struct Case {
    std::string returnType;
    // Names the class of the elements when the return type is an array; the other cases leave it
    // empty.
    std::optional<std::string> elementClass;
    std::string result;
    std::function<void(const platform::Value&)> check;  // null: code 3
  };
  // Return types come both in the quoted @"..." form and as bare names. The last three cases fail
  // for different reasons: the decoder refuses the object, a list arrives where a string is
  // declared, and the class is not registered.
  const Case cases[] = {
      {"@\"TestPoint\"", std::nullopt, R"({"x":4})",
       [](const platform::Value& v) { EXPECT_EQ(v.asObjectOf<Point>()->x, 4); }},
      {"NSArray", "TestPoint", R"([{"x":1},{"x":2}])",
       [](const platform::Value& v) { EXPECT_EQ(v.asArray()->at(1).asObjectOf<Point>()->x, 2); }},
      {"NSDictionary", std::nullopt, R"({"k":"v"})",
       [](const platform::Value& v) { EXPECT_EQ(v.asDictionary()->get("k").stringValue(), "v"); }},
      {"@\"TestPoint\"", std::nullopt, R"({"y":4})", nullptr},
      {"NSString", std::nullopt, R"([1])", nullptr},
      {"NoSuchClass", std::nullopt, R"({"x":1})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.returnType + " " + c.result);
    KMRpcMethod m = method("op.decode");
    m.returnType = c.returnType;
    m.elementClass = c.elementClass;
    gateway_->script(gateway::Endpoint::Rpc, gateway::ScriptedAnswer::rpcResult(1000, c.result));
    auto op = call(m, {});
    if (c.check) {
      ASSERT_FALSE(op->error()) << op->error()->description();
      c.check(op->resultObject());
    } else {
      ASSERT_TRUE(op->error());
      EXPECT_EQ(op->error()->code(), kKMRpcErrorDeserialize);
      EXPECT_EQ(op->error()->localizedDescription(), "反序列化对象出错");
    }
  }
  // The registry is shared by the whole process, so the name is removed again for later tests.
  platform::ClassRegistry::shared().unregisterClass("TestPoint");
}

// --- Response arrival -------------------------------------------------------------------------

std::atomic<int> gTimeCallbacks{0};
// The callback below captures nothing and reports through these two variables. They are atomic, so
// it may run on another thread.
std::atomic<bool> gTimeCallbackSawStatus{false};

TEST_F(KMRpcResponseTest, ArrivalCallsTheTimeCallbackAndReadsAlertAndRetryable) {
  setRpcTimeCallback([](const platform::Dictionary& fields) {
    ++gTimeCallbacks;
    if (fields.contains("Result-Status")) gTimeCallbackSawStatus = true;
  });
  auto answer = fields(1000, [](auto& f) { f.alert = "pop"; });
  answer.headers = {{"retryable", "1"}};
  gateway_->script(gateway::Endpoint::Rpc, answer);
  // Made as a direct call, whose result fields arrive as headers. That is why the callback can see
  // "Result-Status" among them.
  auto op = call(method("op.arrival"), {}, true);
  setRpcTimeCallback(nullptr);
  EXPECT_EQ(gTimeCallbacks, 1);
  EXPECT_TRUE(gTimeCallbackSawStatus);
  EXPECT_EQ(op->alertErr(), "pop");
  // The value of the "retryable" header is remembered per operation type in the shared manager,
  // and so can be read after the call has ended.
  EXPECT_EQ(KMRpcConfigManager::defaultManager().retryableValueOfOperationType("op.arrival"), "1");
  // With the callback removed, a further call must leave the count at 1.
  call(method("op.arrival"), {});
  EXPECT_EQ(gTimeCallbacks, 1);
}

// --- Login refresh ----------------------------------------------------------------------------

TEST(ZRLoginRefreshManagerTest, CallsSentBeforeTheNewestLoginResponseAreDropped) {
  ZRLoginRefreshManager manager;
  KMRpcMethod plain = method("op.a");
  KMRpcMethod login = method("op.login");
  login.isLoginRPC = true;
  const auto a = manager.recordRpc(plain);
  EXPECT_FALSE(manager.checkInRPC(a, plain));  // no login response yet
  const auto a2 = manager.recordRpc(plain);
  const auto l = manager.recordRpc(login);
  const auto b = manager.recordRpc(plain);
  EXPECT_EQ((std::vector<std::uint32_t>{a, a2, l, b}), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // Checking in the login's own response sets the mark to 5. Calls 2 and 4 lie below it and are
  // dropped. Number 4 was sent after the login request, but before its response, so it is the
  // arrival that counts and not the sending.
  EXPECT_FALSE(manager.checkInRPC(l, login));
  EXPECT_EQ(manager.rpcSeq(), 5u);
  EXPECT_EQ(manager.rpcRspSeq(), 5u);
  EXPECT_TRUE(manager.checkInRPC(a2, plain));
  EXPECT_TRUE(manager.checkInRPC(b, plain));
  // Number 0 is never handed out in this sequence, which starts at 1, and such a call is let
  // through even though 0 lies below the mark.
  EXPECT_FALSE(manager.checkInRPC(0, plain));
  EXPECT_FALSE(manager.checkInRPC(manager.recordRpc(plain), plain));
  EXPECT_FALSE(manager.checkInRPC(l, login));  // a login response is never dropped
}

TEST_F(KMRpcResponseTest, AResponseSentBeforeALoginResponseIsDroppedWithCode24) {
  rpcInterface_->loginRefresh = true;
  auto gated = gateway::ScriptedAnswer::gated("before-login");
  // Ties the answer to one operation type, so that the login call made meanwhile does not pick it
  // up.
  gated.operationType = "op.before";
  gateway_->script(gateway::Endpoint::Rpc, gated);
  auto before = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.before"), platform::Array{});
  KMURLRequestOperation::defaultOperationQueue()->addOperation(before);
  // The login may start only after this request has reached the gateway. Otherwise the call might
  // be numbered after the login response and would rightly not be dropped.
  ASSERT_TRUE(gateway_->waitForGate("before-login", 1, 10));

  KMRpcMethod login = method("op.login");
  login.isLoginRPC = true;
  auto answer = gateway::ScriptedAnswer::rpcResult(1000, R"({"ok":1})");
  answer.operationType = "op.login";
  answer.headers = {{"Set-Cookie", "sid=new; Path=/"}};
  gateway_->script(gateway::Endpoint::Rpc, answer);
  // Returns once the login response has been handled, so the gate below opens strictly after the
  // mark has been set.
  auto loggedIn = call(login, {});
  ASSERT_FALSE(loggedIn->error());
  EXPECT_EQ(platform::HTTPCookie::requestHeaderFieldsWithCookies(
                platform::HTTPCookieStorage::shared().cookiesForURL(*gatewayURL()))
                .get("Cookie"),
            "sid=new");

  gateway_->releaseGate("before-login");
  before->waitUntilFinished();
  ASSERT_TRUE(before->error());
  EXPECT_EQ(before->error()->code(), kKMRpcErrorLoginSuperseded);
  EXPECT_EQ(before->alertErr(), "0");
  EXPECT_TRUE(before->resultObject().isNothing());
  EXPECT_TRUE(before->responseJSON().isNothing() || !before->error()->userInfo().contains("memo"));

  // A call sent after the login response is not affected.
  auto after = call(method("op.after"), {});
  EXPECT_FALSE(after->error());
}

// --- Connection errors and the special channel --------------------------------------------------

TEST_F(KMRpcResponseTest, ConnectionFailuresAndCancelsKeepTheirCause) {
  gateway_->script(gateway::Endpoint::Rpc, gateway::ScriptedAnswer::dropConnection());
  auto dropped = call(method("op.drop"), {});
  ASSERT_TRUE(dropped->error());
  EXPECT_EQ(dropped->error()->code(), kKMRpcErrorHTTPStatusOrNetwork);
  EXPECT_EQ(dropped->error()->localizedDescription(), "网络无法连接");
  EXPECT_EQ(KMRpcErrorCause(*dropped->error())->domain(), platform::kURLErrorDomain);

  gateway_->script(gateway::Endpoint::Rpc, gateway::ScriptedAnswer::gated("hold"));
  auto held = std::make_shared<KMRpcOperation>(gatewayURL(), method("op.cancel"), platform::Array{});
  KMURLRequestOperation::defaultOperationQueue()->addOperation(held);
  ASSERT_TRUE(gateway_->waitForGate("hold", 1, 10));
  // The gate holds the answer back, so the cancel is certain to meet a request in flight rather
  // than a finished one.
  held->cancel();
  held->waitUntilFinished();
  gateway_->releaseGate("hold");
  ASSERT_TRUE(held->error());
  EXPECT_EQ(held->error()->code(), kKMRpcErrorCancelled);
  EXPECT_EQ(KMRpcErrorCause(*held->error())->code(), platform::kURLErrorCancelled);
}

// A loader that keeps its client and answers only when the test says so.
class LateChannel final : public platform::URLProtocol {
 public:
  // The loader is created by the factory, out of the test's reach, so it leaves its client and
  // itself in static members for the test to use.
  static inline std::shared_ptr<platform::URLProtocolClient> client_;
  static inline std::shared_ptr<LateChannel> self_;
  using platform::URLProtocol::URLProtocol;
  void startLoading() override {
    client_ = client();
    // Keeps the loader alive after the operation has let go of it; the late callbacks need it as
    // their first argument.
    self_ = std::static_pointer_cast<LateChannel>(shared_from_this());
  }
  // Keeps client_ and self_ in place, so that the test can still answer after the load has been
  // stopped.
  void stopLoading() override {}
};

TEST_F(KMRpcResponseTest, ASpecialChannelAnswerAfterTheTimeOutIsDropped) {
  // Time moves only through advance(), so the time-out of 3 is reached without real waiting.
  platform::testing::TestClock clock;
  rpcInterface_->specialChannelOpen = true;
  platform::registerURLProtocolClass(
      std::string(kKMSpecialChannelProtocolClassName),
      [](platform::URLProtocolArguments arguments) { return std::make_shared<LateChannel>(std::move(arguments)); });
  KMRpcMethod m = method("op.late");
  m.isSpecialChannelRPC = true;
  m.timeoutInterval = 3;
  auto op = std::make_shared<KMRpcOperation>(gatewayURL(), m, platform::Array{}, true, false);
  KMURLRequestOperation::defaultOperationQueue()->addOperation(op);
  // Waits until the operation's run loop has got to this empty block, so that work queued before
  // it is done. If the clock moved before the time-out was set up, the wait below might not end.
  op->runningThread()->runLoop()->performAndWait([] {});
  clock.advance(3);
  op->waitUntilFinished();
  // Shows that the registered loader was really used; without it the calls below would dereference
  // null.
  ASSERT_TRUE(LateChannel::client_);

  // A complete and successful answer, delivered in the usual order of response, data and finish.
  // Its lateness is the only ground for dropping it.
  platform::URLResponse response;
  response.statusCode = 200;
  response.headers.set("Result-Status", "1000");
  LateChannel::client_->URLProtocolDidReceiveResponse(*LateChannel::self_, response,
                                                      platform::URLCacheStoragePolicy::NotAllowed);
  LateChannel::client_->URLProtocolDidLoadData(*LateChannel::self_, platform::Bytes{'{', '}'});
  LateChannel::client_->URLProtocolDidFinishLoading(*LateChannel::self_);
  // Gives the run loop the chance to handle the late callbacks before the checks. Without this the
  // test could pass merely because they were still waiting.
  op->runningThread()->runLoop()->performAndWait([] {});

  ASSERT_TRUE(op->error());
  EXPECT_EQ(op->error()->code(), kKMRpcErrorHTTPStatusOrNetwork);
  const auto cause = KMRpcErrorCause(*op->error());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->domain(), kKMHXRPCErrorDomain);
  EXPECT_EQ(cause->code(), platform::kURLErrorTimedOut);
  // No response and a byte count of 0 show that the late callbacks left no trace in the finished
  // operation, besides not changing its error.
  EXPECT_FALSE(op->response());
  EXPECT_EQ(op->totalBytesRead(), 0);
  // Static members outlive the test, so the client and the loader are released by hand.
  LateChannel::client_.reset();
  LateChannel::self_.reset();
  platform::ClassRegistry::shared().unregisterClass(kKMSpecialChannelProtocolClassName);
}

// --- Custom RPC -------------------------------------------------------------------------------

class KMCustomRpcOperationTest : public KMRpcResponseTest {
 protected:
  void SetUp() override {
    KMRpcResponseTest::SetUp();
    // Lets the made-up host name lead to the local gateway. The Host header then differs from that
    // of the ordinary gateway URL, while the same server answers.
    platform::URLLoading::setLoopbackHostNames({"other.gw.test"});
  }
  void TearDown() override {
    // The setting is process-wide, so it is cleared for the tests that follow.
    platform::URLLoading::setLoopbackHostNames({});
    KMRpcResponseTest::TearDown();
  }
  KMCustomContext context() const {
    KMCustomContext c;
    // The port is read from the running gateway rather than fixed, so a context has to be built
    // after SetUp.
    c.gatewayURL = platform::URL::parse("http://other.gw.test:" + std::to_string(gateway_->port()) + "/mgw.htm");
    c.appKey = "APP_C";
    return c;
  }
  // The counterpart of call() for custom operations: the context supplies the gateway and the app
  // key. The gzip setting and the interceptor switch are applied before the run, because the
  // request is built during it.
  std::shared_ptr<KMCustomRpcOperation> custom(const KMRpcMethod& m, platform::Array params, KMCustomContext c) {
    auto op = std::make_shared<KMCustomRpcOperation>(m, std::move(params), std::nullopt, c);
    op->setRequestBodyGZip(c.requestGZip);
    op->setIgnoreInterceptor(true);
    run(op);
    return op;
  }
};

TEST_F(KMCustomRpcOperationTest, ACustomCallGoesToItsHostSignedWithItsAppKey) {
  auto op = custom(method("op.custom"), {platform::Value("x")}, context());
  ASSERT_FALSE(op->error()) << op->error()->description();
  const auto sent = lastCall();
  // The port belongs to the Host value because it is not the default one for http.
  EXPECT_EQ(header(sent, "Host"), "other.gw.test:" + std::to_string(gateway_->port()));
  EXPECT_EQ(header(sent, "appkey"), "APP_C");
  // The gateway checks the signature itself and reports the key it was made with, so a call signed
  // with the ordinary key would be noticed even if the "appkey" header were right.
  EXPECT_EQ(sent.signature, gateway::SignatureVerdict::Good);
  EXPECT_EQ(sent.signAppKey, "APP_C");
  EXPECT_EQ(sent.signKind, "common");
  // The gateway answers with the parameters it received, here a list of one string.
  EXPECT_EQ(op->resultObject(), platform::Value(R"(["x"])"));
}

TEST_F(KMCustomRpcOperationTest, RawDataIsSignedAndGzippedFrom160Bytes) {
  KMRpcMethod m = method("op.raw");
  m.isNSData = true;
  // The sizes lie around the limit: 159 bytes go out plain, 160 is the first size to be
  // compressed, and 400 is well above it.
  for (const std::size_t size : {159u, 160u, 400u}) {
    SCOPED_TRACE(size);
    platform::Bytes data(size);
    // Repeats the letters a to g, so index 7 gives "a" again. The regular pattern compresses well,
    // and a shifted or cut body would not compare equal.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>('a' + i % 7);
    auto op = custom(m, {platform::Value::data(data)}, context());
    ASSERT_FALSE(op->error()) << op->error()->description();
    const auto sent = lastCall();
    EXPECT_EQ(sent.gzip, size >= 160);
    EXPECT_EQ(header(sent, "Content-Encoding").has_value(), size >= 160);
    // Compared with the uncompressed data at each size, so the gateway's record holds the body
    // after decompression.
    EXPECT_EQ(sent.body, std::string(data.begin(), data.end()));
    EXPECT_EQ(sent.signature, gateway::SignatureVerdict::Good);
    EXPECT_EQ(header(sent, "appkey"), "APP_C");
    EXPECT_TRUE(sent.passed());
    EXPECT_EQ(op->resultObject(), platform::Value::data(data));
  }
}

// Covers raw data and ordinary parameters, since both need the gateway address. The call must end
// with an error of its own, without a request URL and without falling back to another gateway.
TEST_F(KMCustomRpcOperationTest, AContextWithoutGatewayFailsWithCode0AndSendsNothing) {
  KMCustomContext c = context();
  c.gatewayURL.reset();
  for (const bool raw : {false, true}) {
    KMRpcMethod m = method("op.nowhere");
    m.isNSData = raw;
    auto op = custom(m, {raw ? platform::Value::data({1, 2, 3}) : platform::Value("x")}, c);
    ASSERT_TRUE(op->error());
    EXPECT_EQ(op->error()->code(), kKMRpcErrorHTTPStatusOrNetwork);
    EXPECT_FALSE(op->request().url);
  }
  // Counted after both rounds, so neither kind of call may have reached the gateway.
  EXPECT_EQ(gateway_->requestCount(gateway::Endpoint::Rpc), 0u);
}

}  // namespace
}  // namespace nembril
