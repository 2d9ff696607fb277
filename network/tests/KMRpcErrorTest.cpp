// RPC errors and exceptions: the constructors' user-information shapes, the failure table with
// its localised texts (defaults and the host's replacements) and KMRpcException.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/RPC/KMRpcError.h"
#include "nembril/RPC/KMRpcException.h"
#include "nembril/testing/FakeNetworkServices.h"

namespace {

using platform::Value;

std::string text(const platform::Error& error, std::string_view key) { return error.userInfo().get(key).stringValue(); }
std::string reason(const platform::Error& error) { return text(error, nembril::kKMLocalizedFailureReasonKey); }
// Goes through the error's own accessor instead of reading the key, so the checks cover the text a
// caller would show to the user.
std::string description(const platform::Error& error) { return error.localizedDescription(); }

// The five rows share code 7 and the same domain, which leaves the set of user-information keys as
// the difference between the constructors.
TEST(KMRpcError, ConstructorsUserInformationShapes) {
  const platform::Error cause("URLErrorDomain", -1001);
  struct Case {
    const char* name;
    platform::Error error;
    // Compared as a whole vector, so the order of the keys counts and an extra key fails the row.
    std::vector<std::string> keys;
  };
  // Optional arguments are treated in two ways: a missing alert still adds its key, while a
  // missing cause leaves its key out, as the last two rows show against each other.
  const std::vector<Case> cases = {
      {"plain",
       nembril::KMRpcCreateError(7, std::nullopt, std::nullopt),
       {"LocalizedFailureReason", "LocalizedDescription"}},
      {"alert",
       nembril::KMRpcCreateErrorWithAlert(7, "r", "d", std::nullopt),
       {"LocalizedFailureReason", "LocalizedDescription", "kKMRpcErrorAlertKey"}},
      {"control",
       nembril::KMRpcCreateFlowControlError(7, "r", "d", Value()),
       {"LocalizedFailureReason", "LocalizedDescription", "control"}},
      {"cause",
       nembril::KMRpcCreateErrorWithCause(7, "r", "d", cause),
       {"LocalizedFailureReason", "LocalizedDescription", "kKMRpcErrorCauseError"}},
      {"no cause",
       nembril::KMRpcCreateErrorWithCause(7, "r", "d", std::nullopt),
       {"LocalizedFailureReason", "LocalizedDescription"}},
  };
  // Codes and domains must not vary with the constructor; c.name tells which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.domain(), "KMRpcErrorDomain") << c.name;
    EXPECT_EQ(c.error.code(), 7) << c.name;
    EXPECT_EQ(c.error.userInfo().keys(), c.keys) << c.name;
  }
  // Missing texts become "", a missing control object the null object.
  EXPECT_EQ(reason(cases[0].error), "");
  EXPECT_EQ(description(cases[0].error), "");
  EXPECT_EQ(cases[1].error.userInfo().get("kKMRpcErrorAlertKey"), Value(""));
  EXPECT_TRUE(cases[2].error.userInfo().get("control").isNull());
  // The assertion ends the test on an empty cause, because the next line dereferences it.
  ASSERT_TRUE(nembril::KMRpcErrorCause(cases[3].error));
  EXPECT_EQ(nembril::KMRpcErrorCause(cases[3].error)->code(), -1001);

  // This constructor uses a domain of its own and puts its one text under both reason and
  // description. Without a text it adds no entries at all, unlike the constructors above, which
  // store "".
  const platform::Error shaped = nembril::KMFCreateRPCError(3, "busy");
  EXPECT_EQ(shaped.domain(), "com.orsalo.infrastructure.RPCErrorDomain");
  EXPECT_EQ(reason(shaped), "busy");
  EXPECT_EQ(description(shaped), "busy");
  EXPECT_TRUE(nembril::KMFCreateRPCError(3, std::nullopt).userInfo().empty());
}

// One failure with what it must report. The reason is the technical detail and the description the
// text for the user, and they often differ.
struct Row {
  const char* name;
  platform::Error error;
  long code;
  std::string reason;
  std::string description;
};

// Builds new errors on every call with no translations of its own, so the expected texts are the
// defaults. Code 0 stands for two failures, the HTTP status and the unreachable network; the
// status number 502 survives in the reason alone.
std::vector<Row> failureTable() {
  const platform::Error timeout("URLErrorDomain", -1001);
  const platform::Error cancel("URLErrorDomain", -999);
  // The last three rows fix the order in which a result status picks its description: tips first,
  // then the memo, then the code as text. With 3001, "memo" and "tips" it is "tips", without tips
  // it is "memo", and 3002 with neither gives "3002". The reason stays the memo throughout, or ""
  // when there is none. Texts are compared exactly, down to the leading space in the description
  // of code 1.
  return {
      {"status", nembril::KMRpcHTTPStatusError(502), 0, "服务器返回的 HTTP 状态码: 502", "系统错误，请稍候再试。"},
      {"unreachable", nembril::KMRpcNetworkUnreachableError(timeout), 0, "网络无法连接", "网络无法连接"},
      {"empty", nembril::KMRpcEmptyResponseError(), 1, "服务端返回的数据为空。", " 服务端返回的数据为空。"},
      {"format", nembril::KMRpcResponseFormatError("<html>"), 2, "The response string: <html>",
       "服务端返回的数据格式不正确。"},
      {"decode", nembril::KMRpcDeserializeError("bad field"), 3, "bad field", "反序列化对象出错"},
      {"cancel", nembril::KMRpcCancelledError(cancel), 4, "网络已取消", "网络已取消"},
      {"protobuf", nembril::KMRpcProtobufDeserializeError("truncated"), 6, "truncated", "反序列化对象出错"},
      {"superseded", nembril::KMRpcLoginSupersededError(), 24, "", ""},
      {"status memo", nembril::KMRpcResultStatusError(3001, "memo", std::nullopt, "alert", Value()), 3001, "memo",
       "memo"},
      {"status tips", nembril::KMRpcResultStatusError(3001, "memo", "tips", std::nullopt, Value()), 3001, "memo",
       "tips"},
      {"status bare", nembril::KMRpcResultStatusError(3002, std::nullopt, std::nullopt, std::nullopt, Value()), 3002,
       "", "3002"},
  };
}

TEST(KMRpcError, FailureTableWithDefaultTexts) {
  for (const Row& row : failureTable()) {
    EXPECT_EQ(row.error.domain(), "KMRpcErrorDomain") << row.name;
    EXPECT_EQ(row.error.code(), row.code) << row.name;
    EXPECT_EQ(reason(row.error), row.reason) << row.name;
    EXPECT_EQ(description(row.error), row.description) << row.name;
  }
  // Rows are picked by position below, so a row inserted or moved in failureTable() shifts the
  // indexes 1, 5, 7 and 8.
  const auto table = failureTable();
  // The underlying connection error must stay reachable, as its code tells a time-out (-1001) from
  // a cancel (-999).
  EXPECT_EQ(nembril::KMRpcErrorCause(table[1].error)->code(), -1001);
  EXPECT_EQ(nembril::KMRpcErrorCause(table[5].error)->code(), -999);
  // The superseded login has empty texts but carries the alert "0".
  EXPECT_EQ(table[7].error.userInfo().get("kKMRpcErrorAlertKey"), Value("0"));
  EXPECT_EQ(table[8].error.userInfo().get("kKMRpcErrorAlertKey"), Value("alert"));

  // A flow-control object from the gateway takes the alert's place.
  const platform::Error control = nembril::KMRpcResultStatusError(1002, "limited", std::nullopt, "alert",
                                                                  Value(platform::Dictionary{{"tag", "wait"}}));
  EXPECT_EQ(control.userInfo().get("control").asDictionary()->get("tag"), Value("wait"));
  // Both an alert and a control object were passed in, and the alert has to give way completely; a
  // caller that finds the alert key may take it that there is no control object.
  EXPECT_FALSE(control.userInfo().contains("kKMRpcErrorAlertKey"));
}

TEST(KMRpcError, HostTranslationsReplaceTheDefaultTexts) {
  auto localization = std::make_shared<nembril::testing::FakeLocalization>();
  // The deserialisation text is left out on purpose for the check of a missing key further down.
  localization->translations = {
      {"ZRNetwork:reason.HTTPStatusCode", "HTTP status code: %ld"},
      {"ZRNetwork:message.error.systemError", "System error."},
      {"ZRNetwork:message.error.serverReturnEmpty", "Empty answer."},
      {"ZRNetwork:error.networkCancel", "Cancelled."},
      {"ZRNetwork:reason.unknowError", "Unknown error."},
  };
  nembril::NetworkServices services;
  services.localization = localization;
  // Installed before the first error is built, so that the texts below are looked up through the
  // fake.
  nembril::installNetworkServices(services);

  const platform::Error status = nembril::KMRpcHTTPStatusError(404);
  // The translation goes through the same formatting as the default, so it must keep the %ld
  // placeholder: 404 takes its place.
  EXPECT_EQ(reason(status), "HTTP status code: 404");
  EXPECT_EQ(description(status), "System error.");
  // Both texts of code 1 share one key, so one translation serves both.
  EXPECT_EQ(reason(nembril::KMRpcEmptyResponseError()), "Empty answer.");
  EXPECT_EQ(description(nembril::KMRpcEmptyResponseError()), "Empty answer.");
  EXPECT_EQ(description(nembril::KMRpcCancelledError(platform::Error("URLErrorDomain", -999))), "Cancelled.");
  // Keys without a translation keep their defaults.
  EXPECT_EQ(description(nembril::KMRpcDeserializeError("x")), "反序列化对象出错");
  EXPECT_EQ(nembril::KMRpcException::exceptionWithName("n", std::nullopt, {}, 1).reason(), "Unknown error.");
  // The fake records the bundle of each lookup; all of them must name the library's bundle.
  for (const std::string& bundle : localization->bundles()) EXPECT_EQ(bundle, "Nembril");
}

TEST(KMRpcException, NamesReasonsCodesAndResponseHeaders) {
  // A missing reason is replaced by the default text, while the name and code are kept as given.
  // There is no response in the empty user information, hence no header fields.
  const auto unnamed = nembril::KMRpcException::exceptionWithName("custom", std::nullopt, {}, 9);
  EXPECT_EQ(unnamed.name(), "custom");
  EXPECT_EQ(unnamed.reason(), "发生未知错误");
  EXPECT_EQ(unnamed.code(), 9);
  EXPECT_EQ(unnamed.allResponseHeaderFields(), std::nullopt);

  try {
    nembril::KMRpcException::raise(5, nembril::kKMRpcParamsEncodeErrorMessage);
    // Reached only if raise() returns normally, which it must not.
    FAIL() << "raise returned";
  } catch (const nembril::KMRpcException& exception) {
    EXPECT_EQ(exception.name(), "KMRpcException");
    // what() gives the reason and not the name, which is the fixed class name for exceptions
    // thrown by raise().
    EXPECT_STREQ(exception.what(), "ExecuteRPC method rpc params encode error!");
    EXPECT_EQ(exception.code(), 5);
    EXPECT_TRUE(exception.userInfo().empty());
  }

  // The response looks successful while the error has code 3001. This shows that the exception
  // takes its code from the error and uses the response for the header fields.
  platform::URLResponse response;
  response.statusCode = 200;
  response.headers.set("Result-Status", "1000");
  response.headers.set("Memo", "ok");
  const platform::Error failed = nembril::KMRpcResultStatusError(3001, "memo", "tips", std::nullopt, Value());
  // The error's entries and the extra dictionary are merged into one user information. The
  // exception's reason is the error's description "tips"; the failure reason "memo" stays
  // available under its key.
  const auto raised = nembril::KMRpcException::exceptionWithError(
      failed, platform::Dictionary{{"response", Value(std::make_shared<nembril::KMURLResponseObject>(response))},
                                   {"rpcAlert", "1"}});
  EXPECT_EQ(raised.name(), "KMRpcException");
  EXPECT_EQ(raised.code(), 3001);
  EXPECT_EQ(raised.reason(), "tips");
  EXPECT_EQ(raised.userInfo().get("LocalizedFailureReason"), Value("memo"));
  EXPECT_EQ(raised.userInfo().get("rpcAlert"), Value("1"));
  const auto headers = raised.allResponseHeaderFields();
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->get("Memo"), Value("ok"));

  // The same response without the HTTP mark: a response object alone is not enough, its headers
  // count only for HTTP.
  response.isHTTP = false;
  const auto notHTTP = nembril::KMRpcException::exceptionWithError(
      failed, platform::Dictionary{{"response", Value(std::make_shared<nembril::KMURLResponseObject>(response))}});
  EXPECT_EQ(notHTTP.allResponseHeaderFields(), std::nullopt);
}

}  // namespace
