// The RPC side of the gateway, spoken to with a plain HTTP client: the two
// request shapes, their checks and signature verdicts, scripted answers,
// gates, and https with the authority the gateway makes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "gateway/Codec.h"
#include "gateway/Gateway.h"
#include "gateway/Json.h"
#include "host/OpenWardexManager.h"
#include "platform/Error.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/URLConnection.h"
#include "platform/Value.h"

namespace gateway {
namespace {

using host::ReferenceSignatureComp;
using ::testing::HasSubstr;

// Both request shapes are posted here. The raw socket test spells the same path out in its request
// line, so a change must be made in both places.
constexpr const char* kPath = "/mgw.htm";
constexpr const char* kFormType = "application/x-www-form-urlencoded;charset=utf-8";
// The gateway gets these in SetUp and the tests sign with them. APP_Z and APP_Q are left out on
// purpose: the signature test needs names the gateway holds no secret for, and registers APP_Z
// itself at its end.
const std::map<std::string, std::string> kSecrets = {{"APP_A", "secret-a"}, {"APP_B", "secret-b"}};

// Escapes a form value the way the client does (everything but letters, digits and "-._~").
std::string escape(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The cast matters for bytes above 127: a negative char is undefined input for isalnum and
    // would index outside kDigits below.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // High four bits first, then the low four: byte 0xE4 gives 14 and 4, so "%E4". A UTF-8
      // character becomes one escape per byte.
      out += kDigits[static_cast<unsigned char>(c) >> 4];
      out += kDigits[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

using Params = std::map<std::string, std::string>;  // sorted by name, as the v1 sign text wants

// The pairs in reverse name order: the client sends them in its dictionary's order, not sorted.
std::string formBody(const Params& params) {
  // Names go in unescaped, so they must not need escaping. {a:1, b:2} becomes "b=2&a=1", which
  // means a signature checked in body order instead of name order would not match v1Text.
  std::string body;
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    body += (body.empty() ? "" : "&") + it->first + "=" + escape(it->second);
  }
  return body;
}

// Uses the raw values, not the escaped ones formBody sends. The "sign" entry must not be in the
// map yet, or the signature would cover itself. For {ts:1, requestData:[]} the text is
// "requestData=[]&ts=1".
std::string v1Text(const Params& params) {
  std::string text;
  for (const auto& [name, value] : params) text += (text.empty() ? "" : "&") + name + "=" + value;
  return text;
}

// The order of the three parts is fixed here, not sorted from a map. The body goes in as Base64,
// so the text stays printable even for a binary body. The ts must be the same string that is sent
// in the "Ts" header.
std::string v2Text(const std::string& operationType, const std::string& body, const std::string& ts) {
  return "Operation-Type=" + operationType + "&Request-Data=" + base64Encode(body) + "&Ts=" + ts;
}

std::string sign(bool atlas, const std::string& text, const std::string& secret) {
  return atlas ? ReferenceSignatureComp::atlasSignature(text, secret)
               : ReferenceSignatureComp::commonSignature(text, secret);
}

// A parse failure is recorded without stopping the test, and the caller then goes on with a
// default Value.
platform::Value json(const std::string& text) {
  auto value = platform::Value::fromJson(text);
  EXPECT_TRUE(value) << text;
  return value ? value.value() : platform::Value();
}

// GoogleTest builds a new fixture for each test, so scripts, stored calls and secrets added in one
// test do not reach the next.
class RpcGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayOptions options;
    options.signSecrets = kSecrets;
    gateway_ = std::make_unique<Gateway>(options);
    auto port = gateway_->start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use client_
    // without checking it. The client can be made only now, because the port is known once start()
    // has returned.
    ASSERT_TRUE(port) << port.error();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port.value());
    client_->set_read_timeout(10);
  }

  httplib::Result postForm(const Params& params, httplib::Headers headers = {}) {
    return client_->Post(kPath, headers, formBody(params), kFormType);
  }
  httplib::Result postDirect(const std::string& operationType, const std::string& body, httplib::Headers headers = {},
                             const std::string& type = "application/json") {
    // The headers are a by-value copy, so the caller's set stays as it was. This header is what
    // makes the gateway treat the call as Direct, whatever the body type.
    headers.emplace("Operation-Type", operationType);
    return client_->Post(kPath, headers, body, type);
  }
  RpcCall lastCall() {
    const auto calls = gateway_->rpcCalls();
    EXPECT_FALSE(calls.empty());
    // The expectation above does not stop the test, so an empty list has to be handled here:
    // back() on an empty vector is undefined. The caller gets a copy that later calls do not
    // change.
    return calls.empty() ? RpcCall() : calls.back();
  }
  // The pointer leads into the call passed in, so keep that call in a variable for as long as the
  // result is used. A name with no check gives nullptr.
  static const RpcCheck* check(const RpcCall& call, std::string_view name) {
    for (const auto& item : call.checks) {
      if (item.name == name) return &item;
    }
    return nullptr;
  }

  // Declared before the client so that it is destroyed after it: the client's connection is gone
  // before the gateway goes away.
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<httplib::Client> client_;
};

// --- Answers ---------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  // Empty means nothing is scripted and the gateway echoes the request data.
  std::optional<ScriptedAnswer> script;
  bool direct;
  std::function<void(const httplib::Response&)> expect;
};

// Runs one request per case and checks the response, then looks at the stored calls by index.
// Those indices are the positions in the table, so a case added before the end shifts them.
TEST_F(RpcGatewayTest, AnswersEachShapeWithItsRequestDataOrAsScripted) {
  const std::string data = R"([{"name":"a b&c","n":1}])";
  // Used for a form case and a direct case: the same fields come back as members of the JSON body
  // in the first and as response headers in the second.
  ScriptedAnswer envelope = ScriptedAnswer::rpcResult(2000, R"({"id":7})");
  envelope.rpc.memo = "memo text";
  envelope.rpc.tips = "请稍候";
  envelope.rpc.alert = "1";
  envelope.rpc.controlJson = R"({"tag":"x"})";
  ScriptedAnswer headersOnly = ScriptedAnswer::rpcResult(3001, R"("just text")");
  headersOnly.rpc.memo = "中 a&b";
  headersOnly.rpc.controlJson = R"({"k":1})";
  headersOnly.rpc.percentEncodeHeaders = true;
  ScriptedAnswer extras;
  // The list may hold a name twice, which is how two separate Set-Cookie headers are sent. No
  // result is set, so the usual echo with status 1000 still forms the body.
  extras.headers = {
      {"Set-Cookie", "a=1; Domain=gw.test"}, {"Set-Cookie", "b=2"}, {"ETag", "\"v1\""}, {"retryable", "0"}};
  ScriptedAnswer gbk = ScriptedAnswer::rpcResult(1000, R"("中文")");
  // The result is written in UTF-8 here and must arrive converted: the two characters become the
  // four bytes D6 D0 CE C4, with the charset named in Content-Type.
  gbk.charset = "GBK";
  // A scripted result without JSON gives an empty body, not an echo of the request data.
  ScriptedAnswer empty = ScriptedAnswer::rpcResult(1000);
  // Replaces the whole answer, so the direct shape's Result-Status header is absent too.
  ScriptedAnswer replaced = ScriptedAnswer::reply(500, "not json");

  const std::vector<AnswerCase> cases = {
      {"form echo", std::nullopt, false,
       [&](const httplib::Response& res) {
         EXPECT_EQ(res.status, 200);
         // The request data is placed in the envelope as JSON, not as a quoted string.
         EXPECT_EQ(res.body, R"({"resultStatus":1000,"result":[{"name":"a b&c","n":1}]})");
       }},
      {"direct echo", std::nullopt, true,
       [&](const httplib::Response& res) {
         EXPECT_EQ(res.get_header_value("Result-Status"), "1000");
         EXPECT_EQ(res.body, data);
       }},
      {"form envelope", envelope, false,
       [&](const httplib::Response& res) {
         EXPECT_EQ(res.body,
                   R"({"resultStatus":2000,"memo":"memo text","tips":"请稍候","alert":"1","control":{"tag":"x"},)"
                   R"("result":{"id":7}})");
       }},
      {"direct headers", envelope, true,
       [&](const httplib::Response& res) {
         EXPECT_EQ(res.get_header_value("Result-Status"), "2000");
         EXPECT_EQ(res.get_header_value("Memo"), "memo text");
         EXPECT_EQ(res.get_header_value("alert"), "1");
         EXPECT_EQ(res.get_header_value("Control"), R"({"tag":"x"})");
         EXPECT_EQ(res.body, R"({"id":7})");
       }},
      {"direct percent-encoded", headersOnly, true,
       [&](const httplib::Response& res) {
         // This client undoes percent escapes in header values; the bytes sent are checked below.
         EXPECT_EQ(res.get_header_value("Memo"), "中 a&b");
         EXPECT_EQ(res.body, R"("just text")");
       }},
      {"extra headers", extras, false,
       [&](const httplib::Response& res) {
         // A fatal check leaves just this lambda. It still protects the indexed reads below, while
         // the loop goes on with the remaining cases.
         ASSERT_EQ(res.get_header_value_count("Set-Cookie"), 2u);
         EXPECT_EQ(res.get_header_value("Set-Cookie", 0), "a=1; Domain=gw.test");
         EXPECT_EQ(res.get_header_value("Set-Cookie", 1), "b=2");
         EXPECT_EQ(res.get_header_value("ETag"), "\"v1\"");
         EXPECT_EQ(res.get_header_value("retryable"), "0");
         EXPECT_THAT(res.body, HasSubstr("\"resultStatus\":1000"));
       }},
      {"charset", gbk, false,
       [&](const httplib::Response& res) {
         EXPECT_EQ(res.get_header_value("Content-Type"), "application/json;charset=GBK");
         EXPECT_EQ(res.body, "{\"resultStatus\":1000,\"result\":\"\xd6\xd0\xce\xc4\"}");
       }},
      {"direct empty result", empty, true,
       [&](const httplib::Response& res) {
         EXPECT_EQ(res.get_header_value("Result-Status"), "1000");
         EXPECT_EQ(res.body, "");
       }},
      {"replaced", replaced, true,
       [&](const httplib::Response& res) {
         EXPECT_EQ(res.status, 500);
         EXPECT_EQ(res.body, "not json");
         EXPECT_FALSE(res.has_header("Result-Status"));
       }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    if (item.script) gateway_->script(Endpoint::Rpc, *item.script);
    auto res = item.direct ? postDirect("com.demo.op", data)
                           : postForm({{"operationType", "com.demo.op"}, {"requestData", data}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    item.expect(*res);
    // A script left over here would answer a later case and make that one fail instead.
    EXPECT_TRUE(gateway_->pendingScript(Endpoint::Rpc).empty());
  }
  const auto calls = gateway_->rpcCalls();
  // One stored call per case is what makes the indices below match the table, so a wrong count
  // ends the test here.
  ASSERT_EQ(calls.size(), cases.size());
  EXPECT_EQ(calls[0].answer.status, 200);
  EXPECT_FALSE(calls[0].answer.scripted);
  EXPECT_TRUE(calls[2].answer.scripted);
  // Read from the gateway's record because the client has already decoded its copy. The first
  // character is E4 B8 AD in UTF-8, the space becomes %20 and the ampersand %26, while a and b
  // stay as they are.
  EXPECT_EQ(findHeader(calls[4].answerHeaders, "Memo"), "%E4%B8%AD%20a%26b");
  EXPECT_EQ(findHeader(calls[4].answerHeaders, "Control"), "%7B%22k%22%3A1%7D");
  EXPECT_EQ(findHeader(calls[5].answerHeaders, "ETag"), "\"v1\"");
}

TEST_F(RpcGatewayTest, ScriptsAreTakenPerOperationTypeAndProtocolBuffersComeBackAsBytes) {
  ScriptedAnswer forB = ScriptedAnswer::rpcResult(1000, R"("for b")");
  forB.operationType = "op.b";
  ScriptedAnswer forA = ScriptedAnswer::rpcResult(1000, R"("for a")");
  forA.operationType = "op.a";
  // Queued with op.b first although op.a is called first, so taking answers by position alone
  // would fail the test.
  gateway_->script(Endpoint::Rpc, {forB, forA});

  auto a = postForm({{"operationType", "op.a"}, {"requestData", "[]"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"resultStatus":1000,"result":"for a"})");
  auto other = postForm({{"operationType", "op.c"}, {"requestData", "[]"}});
  ASSERT_TRUE(other);
  // op.c matches neither script, so it gets the echo and must leave the op.b answer queued for the
  // next call.
  EXPECT_EQ(other->body, R"({"resultStatus":1000,"result":[]})");
  auto b = postDirect("op.b", "[]");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, R"("for b")");

  // The explicit length is needed because the fourth byte is zero: built from the literal alone,
  // the string would end after three bytes.
  const std::string bytes("\x08\x96\x01\x00\xff", 5);
  auto pb = postDirect("op.pb", bytes, {}, "application/protobuf");
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->body, bytes);
  EXPECT_EQ(pb->get_header_value("Content-Type"), "application/protobuf");
  const RpcCall call = lastCall();
  EXPECT_EQ(call.shape, RpcShape::Direct);
  EXPECT_EQ(call.operationType, "op.pb");
  // A binary body has no JSON form of its own, so the record shows it as an object with the bytes
  // in Base64.
  EXPECT_EQ(json(call.decodedJson).asDictionary()->get("base64").stringValue(), base64Encode(bytes));

  // Dropped connections, for the client's error path.
  gateway_->script(Endpoint::Rpc, ScriptedAnswer::dropConnection());
  // The client sees an error and no response, yet the gateway has stored the call and marked it as
  // dropped.
  EXPECT_FALSE(postDirect("op.drop", "[]"));
  EXPECT_TRUE(lastCall().answer.dropped);
}

TEST_F(RpcGatewayTest, TheControlApiScriptsRpcAnswers) {
  // The first answer sets the envelope fields, headers and a gate, the second a raw body. Its
  // Base64 text stands for the bytes 00 01 02 FF, which are compared below with an explicit length
  // because the first one is zero.
  auto scripted = client_->Post("/__control/script", R"({"endpoint":"rpc","answers":[
      {"operationType":"op.x","resultStatus":2000,"memo":"m","tips":"t","alert":"a","control":{"t":1},"result":[1],
       "headers":[["Set-Cookie","a=1"],["Set-Cookie","b=2"]],"gate":"g","percentEncode":true},
      {"operationType":"op.pb","bodyBase64":"AAEC/w==","contentType":"application/protobuf"}]})",
                                "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->body, R"({"code":200,"pending":2})");
  const auto pending = gateway_->pendingScript(Endpoint::Rpc);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].operationType, "op.x");
  EXPECT_EQ(pending[0].rpc.resultStatus, 2000);
  EXPECT_EQ(pending[0].rpc.memo, "m");
  EXPECT_EQ(pending[0].rpc.tips, "t");
  EXPECT_EQ(pending[0].rpc.alert, "a");
  EXPECT_EQ(pending[0].rpc.controlJson, R"({"t":1})");
  EXPECT_EQ(pending[0].rpc.resultJson, "[1]");
  EXPECT_TRUE(pending[0].rpc.percentEncodeHeaders);
  EXPECT_EQ(pending[0].gate, "g");
  EXPECT_EQ(pending[0].headers.size(), 2u);
  EXPECT_EQ(pending[1].body, std::string("\x00\x01\x02\xff", 4));

  // Released before any call waits there. The post below runs on this same thread, so a closed
  // gate would hold it until the client's read timeout.
  gateway_->releaseGate("g");
  auto form = postForm({{"operationType", "op.x"}, {"requestData", "[]"}});
  ASSERT_TRUE(form);
  // percentEncode was set for this answer, but it concerns headers: the form envelope carries the
  // values unescaped.
  EXPECT_EQ(form->body, R"({"resultStatus":2000,"memo":"m","tips":"t","alert":"a","control":{"t":1},"result":[1]})");
  EXPECT_EQ(form->get_header_value_count("Set-Cookie"), 2u);
  auto pb = postDirect("op.pb", "x", {}, "application/protobuf");
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->body, std::string("\x00\x01\x02\xff", 4));

  for (const char* bad :
       {R"({"endpoint":"rpc","answer":{"resultStatus":"x"}})", R"({"endpoint":"rpc","answer":{"bodyBase64":"no!"}})",
        R"({"endpoint":"rpc","answer":{"gate":1}})"}) {
    SCOPED_TRACE(bad);
    auto refused = client_->Post("/__control/script", bad, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
}

// --- Checks and signatures -------------------------------------------------------------

struct SignatureCase {
  const char* name;
  bool direct;
  bool atlas;
  std::string signKey;   // whose secret signs ("" : unsigned; "WRONG": a wrong secret)
  std::string namedKey;  // AppId sent
  bool customKey;        // named with the "appkey" header instead
  SignatureVerdict verdict;
};

TEST_F(RpcGatewayTest, RecomputesEachSignatureAndStillAnswers) {
  // UnknownKey needs both a name without a secret and a signature that matches none. "form key not
  // named" sends the unknown name PRODUCT but signs with APP_B's secret, and is Good with APP_B
  // reported as the key. With a known name, a signature that does not match is Wrong.
  const std::vector<SignatureCase> cases = {
      {"form atlas", false, true, "APP_A", "APP_A", false, SignatureVerdict::Good},
      {"form common", false, false, "APP_B", "APP_B", false, SignatureVerdict::Good},
      {"form wrong", false, true, "WRONG", "APP_A", false, SignatureVerdict::Wrong},
      {"form unknown key", false, false, "WRONG", "APP_Z", false, SignatureVerdict::UnknownKey},
      {"form key not named", false, false, "APP_B", "PRODUCT", false, SignatureVerdict::Good},
      {"form unsigned", false, false, "", "APP_A", false, SignatureVerdict::Unsigned},
      {"direct atlas", true, true, "APP_A", "APP_A", false, SignatureVerdict::Good},
      {"direct custom key", true, false, "APP_B", "APP_B", true, SignatureVerdict::Good},
      {"direct wrong", true, false, "WRONG", "APP_B", false, SignatureVerdict::Wrong},
      {"direct unknown key", true, true, "WRONG", "APP_Q", true, SignatureVerdict::UnknownKey},
  };
  const std::string data = R"([{"q":"x y+z"}])";
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // A name missing from kSecrets makes at() throw, so a new row may sign only with a listed key,
    // "WRONG" or nothing.
    const auto secretOf = [&](const std::string& key) { return key == "WRONG" ? "not-the-secret" : kSecrets.at(key); };
    httplib::Headers headers{{item.customKey ? "appkey" : "AppId", item.namedKey}};
    // This header announces the atlas kind. Without it the signature is taken as the common kind.
    if (item.atlas) headers.emplace("SignType", "1");
    const auto send = [&] {
      if (item.direct) {
        headers.emplace("Ts", "1Hq5xK0");
        if (!item.signKey.empty()) {
          // The timestamp signed here must equal the Ts header above, since the gateway rebuilds
          // the text from what it receives.
          headers.emplace("Sign", sign(item.atlas, v2Text("op.sign", data, "1Hq5xK0"), secretOf(item.signKey)));
        }
        return postDirect("op.sign", data, headers);
      }
      Params params{{"operationType", "op.sign"}, {"requestData", data}, {"ts", "1Hq5xK0"}, {"scene", "active"}};
      // Since C++17 the right side of an assignment is evaluated first, so v1Text runs before
      // params["sign"] creates its entry. Were it the other way round, the signed text would
      // contain an empty "sign" pair.
      if (!item.signKey.empty()) params["sign"] = sign(item.atlas, v1Text(params), secretOf(item.signKey));
      return postForm(params, headers);
    };
    auto res = send();
    ASSERT_TRUE(res);
    // The verdict is recorded and does not change the answer: wrong and unsigned calls get 200
    // too.
    EXPECT_EQ(res->status, 200);
    const RpcCall call = lastCall();
    EXPECT_EQ(call.signature, item.verdict) << signatureVerdictName(call.signature);
    ASSERT_NE(check(call, "signature"), nullptr);
    // Good maps to Passed and Unsigned to Skipped; Wrong and UnknownKey both map to Failed.
    EXPECT_EQ(check(call, "signature")->verdict, item.verdict == SignatureVerdict::Good ? RpcCheck::Verdict::Passed
                                                 : item.verdict == SignatureVerdict::Unsigned
                                                     ? RpcCheck::Verdict::Skipped
                                                     : RpcCheck::Verdict::Failed);
    if (item.verdict == SignatureVerdict::Good) {
      EXPECT_EQ(call.signAppKey, item.signKey);
      EXPECT_EQ(call.signKind, item.atlas && !item.customKey ? "atlas" : "common");
      EXPECT_TRUE(call.passed());
    }
    EXPECT_EQ(call.shape, item.direct ? RpcShape::Direct : RpcShape::Form);
    EXPECT_EQ(call.operationType, "op.sign");
  }

  // A secret given later through the control API makes the same call good.
  auto added = client_->Post("/__control/sign-secret", R"({"appKey":"APP_Z","secret":"z"})", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  Params params{{"operationType", "op.sign"}, {"requestData", "[]"}, {"ts", "1"}};
  params["sign"] = sign(false, v1Text(params), "z");
  ASSERT_TRUE(postForm(params, {{"AppId", "APP_Z"}}));
  EXPECT_EQ(lastCall().signature, SignatureVerdict::Good);
  auto keys = client_->Get("/__control/sign-keys");
  ASSERT_TRUE(keys);
  // The list holds the names from the options and the one just added, without their secrets.
  EXPECT_EQ(keys->body, R"({"appKeys":["APP_A","APP_B","APP_Z"]})");
}

TEST_F(RpcGatewayTest, ChecksTheLengthTheGzipAndTheFormOfEachCall) {
  // A gzip form body, signed before compression, as the client sends one of 160 bytes and more.
  Params params{{"operationType", "op.zip"}, {"requestData", std::string(200, 'x')}, {"ts", "9"}};
  params["sign"] = sign(false, v1Text(params), "secret-a");
  const std::string zipped = gzip(formBody(params));
  auto res = client_->Post(kPath, {{"Content-Encoding", "gzip"}, {"AppId", "APP_A"}}, zipped, kFormType);
  ASSERT_TRUE(res);
  RpcCall call = lastCall();
  EXPECT_TRUE(call.gzip);
  // Both forms are kept: rawBody as it came over the wire, and body after decompression, which the
  // form and signature checks need.
  EXPECT_EQ(call.rawBody, zipped);
  EXPECT_EQ(call.body, formBody(params));
  EXPECT_EQ(check(call, "gzip")->verdict, RpcCheck::Verdict::Passed);
  EXPECT_EQ(check(call, "content-length")->verdict, RpcCheck::Verdict::Passed);
  EXPECT_EQ(check(call, "form")->verdict, RpcCheck::Verdict::Passed);
  EXPECT_EQ(call.signature, SignatureVerdict::Good);
  EXPECT_TRUE(call.passed());

  struct BadCase {
    const char* name;
    httplib::Headers headers;
    std::string body;
    const char* failing;
    const char* detail;
  };
  // Each row breaks one rule and names the check that must report it. In "%5G" the 5 is a hex
  // digit and the G is not. A coding other than gzip is reported by the gzip check as well.
  const std::vector<BadCase> bad = {
      {"not gzip", {{"Content-Encoding", "gzip"}}, "operationType=a&requestData=%5B%5D", "gzip", "gzip"},
      {"other coding", {{"Content-Encoding", "br"}}, "operationType=a&requestData=%5B%5D", "gzip", "br"},
      {"bad escape", {}, "operationType=a&requestData=%5G", "form", "malformed escape"},
      {"no requestData", {}, "operationType=a", "form", "no requestData"},
      {"twice", {}, "operationType=a&requestData=1&requestData=2", "form", "sent twice"},
      {"no shape", {}, "just text", "form", "neither"},
  };
  for (const auto& item : bad) {
    SCOPED_TRACE(item.name);
    auto answer =
        client_->Post(kPath, item.headers, item.body, item.name == std::string("no shape") ? "text/plain" : kFormType);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << "answered all the same";
    call = lastCall();
    ASSERT_NE(check(call, item.failing), nullptr);
    EXPECT_EQ(check(call, item.failing)->verdict, RpcCheck::Verdict::Failed);
    EXPECT_THAT(check(call, item.failing)->detail, HasSubstr(item.detail));
    EXPECT_FALSE(call.passed());
  }
}

TEST_F(RpcGatewayTest, AContentLengthThatIsNotTheBodysIsReported) {
  // Two lengths: the server frames by the first, the check sees both.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(gateway_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string body = "operationType=a&requestData=1";
  // Written by hand so that two Content-Length headers can go out in one request. The true length,
  // 29, comes first: framed by 99, the server would wait for 70 bytes that never arrive.
  const std::string request = std::string("POST /mgw.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                              "Content-Type: " + kFormType + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Length: 99\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a signal that
  // would end the test process.
  ASSERT_EQ(::send(sock, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The response is never read, so this wait is what ensures the call has been stored before
  // lastCall looks for it.
  ASSERT_TRUE(gateway_->waitForRequests(Endpoint::Rpc, 1, 10));
  ::close(sock);
  const RpcCall call = lastCall();
  EXPECT_EQ(check(call, "content-length")->verdict, RpcCheck::Verdict::Failed);
  EXPECT_THAT(check(call, "content-length")->detail, HasSubstr("Content-Length 99"));
}

// --- Gates ---------------------------------------------------------------------------------

TEST_F(RpcGatewayTest, AGateHoldsTheAnswerUntilReleased) {
  gateway_->script(Endpoint::Rpc, ScriptedAnswer::gated("login"));
  struct Caller {
    platform::Event answered;
    std::optional<int> status;
  };
  // Shared with the thread, which is not joined: if a fatal check ends the test early, the thread
  // still has valid state to write to. The port is copied into the lambda for the same reason.
  auto caller = std::make_shared<Caller>();
  platform::Thread::start("test.caller", [caller, port = gateway_->port()] {
    // The thread has a client of its own because its Post blocks while the answer is held, and
    // client_ is needed meanwhile for the control calls.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    auto res = client.Post(kPath, formBody({{"operationType", "op.held"}, {"requestData", "[]"}}), kFormType);
    // Written before the signal and read after the wait, so the two threads never touch it at
    // once. It stays empty if the request fails.
    if (res) caller->status = res->status;
    caller->answered.signal();
  });
  // Without this wait the checks below could run before the call has reached the gate.
  ASSERT_TRUE(gateway_->waitForGate("login", 1, 10));
  // Held: the call is stored, its answer not sent.
  EXPECT_EQ(gateway_->rpcCalls().size(), 1u);
  EXPECT_FALSE(caller->answered.isSignaled());
  auto gates = client_->Get("/__control/gates");
  ASSERT_TRUE(gates);
  EXPECT_EQ(gates->body, R"({"gates":{"login":{"open":false,"held":1}}})");

  auto released = client_->Post("/__control/gate/release", R"({"gate":"login"})", "application/json");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, R"({"code":200,"released":1})");
  ASSERT_TRUE(caller->answered.waitFor(10));
  EXPECT_EQ(caller->status, 200);
  EXPECT_EQ(gateway_->heldAtGate("login"), 0u);

  // An open gate lets later answers through at once; a reset closes it again.
  gateway_->script(Endpoint::Rpc, ScriptedAnswer::gated("login"));
  // Runs on the test's own thread, with nobody left to release it: a gate that had closed again
  // would make this fail by timeout.
  ASSERT_TRUE(postForm({{"operationType", "op.after"}, {"requestData", "[]"}}));
  gateway_->reset();
  auto afterReset = client_->Get("/__control/gates");
  ASSERT_TRUE(afterReset);
  EXPECT_EQ(afterReset->body, R"({"gates":{}})");
}

// --- TLS -----------------------------------------------------------------------------------

TEST(RpcGatewayTlsTest, CallsAreVerifiedAgainstTheAuthorityTheGatewayMade) {
  GatewayOptions options;
  options.tls = true;
  // The certificate has to cover the name used in the URL below, or verification would fail even
  // with the authority known.
  options.tlsHostNames = {"rpc.gateway.test"};
  Gateway gateway(options);
  auto port = gateway.start();
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(gateway.baseURL().substr(0, 8), "https://");
  ASSERT_TRUE(std::filesystem::exists(gateway.caCertificatePath()));
  // The test name is not in public DNS, so the loader is told to send it to this machine.
  platform::URLLoading::setLoopbackHostNames({"rpc.gateway.test"});

  // Makes the asynchronous request look like a plain call: it returns the error, empty on success,
  // and the response text.
  const auto call = [&]() {
    platform::URLRequest request(
        *platform::URL::parse("https://rpc.gateway.test:" + std::to_string(port.value()) + kPath));
    request.httpMethod = "POST";
    request.headers.set("Content-Type", kFormType);
    const std::string body = "operationType=op.tls&requestData=%5B1%5D";
    request.httpBody = platform::Bytes(body.begin(), body.end());
    platform::Event done;
    std::optional<platform::Error> error;
    std::string text;
    platform::URLConnection::sendAsynchronousRequest(
        request, nullptr,
        [&](const std::optional<platform::URLResponse>&, const platform::Bytes& data,
            const std::optional<platform::Error>& failure) {
          error = failure;
          text.assign(data.begin(), data.end());
          // Signaled last, so error and text are complete when the wait below returns.
          done.signal();
        });
    EXPECT_TRUE(done.waitFor(10));
    return std::make_pair(error, text);
  };

  // Must run before the CA path is set, since it shows that the gateway's authority is not
  // accepted by default. The handshake fails, so no call is stored.
  const auto [untrusted, nothing] = call();
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->code(), platform::kURLErrorServerCertificateUntrusted);
  EXPECT_TRUE(gateway.rpcCalls().empty());

  platform::URLLoading::setCABundlePath(gateway.caCertificatePath());
  const auto [failure, answer] = call();
  ASSERT_FALSE(failure) << failure->description();
  EXPECT_EQ(answer, R"({"resultStatus":1000,"result":[1]})");
  const auto calls = gateway.rpcCalls();
  // The refused attempt left no record, so the one call here is the second.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(findHeader(calls[0].headers, "Host"), "rpc.gateway.test:" + std::to_string(port.value()));
}

}  // namespace
}  // namespace gateway
