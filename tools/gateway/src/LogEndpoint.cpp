// The log upload endpoint (POST …loggw/log.do and …loggw/logUpload.do): a
// gzip body of "$$"-separated records, stored with the upload's headers.

#include "GatewayImpl.h"
#include "Request.h"
#include "gateway/Codec.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"

namespace gateway {

namespace {

using platform::Value;

/// Bytes of a rejected upload body kept for inspection.
constexpr std::size_t kRejectedPrefixBytes = 4096;

// Whether the log client counts `body` as success: a JSON object whose "code" is the number 200.
bool isAcceptedBody(const std::string& body) {
  // The client's own rule is applied to the body that will be sent, so text that is not JSON, or
  // JSON that is not an object, counts as a failure rather than an error.
  auto decoded = Value::fromJson(body);
  if (!decoded) return false;
  auto map = decoded.value().asDictionary();
  if (!map) return false;
  const Value code = map->get("code");
  // The number 200 passes as an integer or as 200.0; the string "200" does not.
  return (code.isInteger() || code.isDouble()) && code.doubleValue() == 200.0;
}

}  // namespace

// Every outcome runs through to the end: a refused body skips the decoding but is still stored,
// counted and answered. The upload is stored before deliver() gets the answer.
void Gateway::Impl::handleLog(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  Upload upload;
  upload.receivedAt = platform::wallTime();
  upload.path = req.path;
  upload.query = rawQuery(req.target);
  upload.headers = currentRequest().headers;
  upload.bizCode = requestHeader("bizCode");
  upload.event = requestHeader("event");
  upload.userId = requestHeader("userId");
  upload.productId = requestHeader("productId");
  upload.appId = requestHeader("AppId");
  upload.workspaceId = requestHeader("WorkspaceId");
  upload.contentType = requestHeader("Content-Type").value_or("");

  BodyRead body = readBody(req, res, reader, options.maxBodyBytes);
  std::vector<SplitRecord> records;
  std::string rawPrefix;
  AnswerPlan own;
  if (!body.ok) {
    upload.rejected = true;
    upload.reason = body.error;
    own = errorPlan(body.status, body.error);
  } else {
    upload.bodySize = body.data.size();
    auto inflated = gunzip(body.data, options.maxBodyBytes);
    if (!inflated) {
      upload.rejected = true;
      upload.reason = inflated.error();
      // With a reader, httplib has already undone the Content-Encoding, so a body that was
      // compressed once for the transport may no longer be gzip here.
      if (reader && req.has_header("Content-Encoding")) upload.reason += " (after undoing its Content-Encoding)";
      // Kept just for a body that was read but would not inflate; readBody() hands back no data
      // when it fails.
      rawPrefix = body.data.substr(0, kRejectedPrefixBytes);
      // The choice of 413 rests on the wording of gunzip()'s error; rewording it there would turn
      // this into 400.
      own = errorPlan(inflated.error().starts_with("inflated body exceeds") ? 413 : 400, upload.reason);
    } else {
      upload.inflatedSize = inflated.value().size();
      records = splitRecords(inflated.value());
      own.body = R"({"code":200})";
    }
  }
  upload.recordCount = records.size();
  const AnswerPlan answer = plan(Endpoint::Log, std::move(own));
  upload.answer = answer.info();
  // Judged on the answer that plan() returns, not on the one built above.
  upload.accepted = !upload.answer.dropped && isAcceptedBody(answer.body);
  if (auto stored = store->addUpload(upload, records, rawPrefix); !stored) {
    platform::reportDiagnostic("gateway", "cannot store an upload: " + stored.error());
  }
  counted(Endpoint::Log);
  deliver(answer, res);
}

}  // namespace gateway
