#pragma once
// What the gateway keeps of each request it received, and the answers a test
// can script for the next requests of an endpoint.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/Codec.h"

namespace gateway {

/// The four kinds of request the gateway answers (besides its control API).
enum class Endpoint {
  /// POST .../loggw/log.do and .../loggw/logUpload.do
  Log,
  /// GET .../loggw/logConfig.do
  Config,
  /// POST ...mgw.htm
  Rpc,
  /// GET /files/<relative path>
  Files,
};

inline constexpr Endpoint kAllEndpoints[] = {Endpoint::Log, Endpoint::Config, Endpoint::Rpc, Endpoint::Files};

/// "log", "config", "rpc", "files".
std::string_view endpointName(Endpoint endpoint);
std::optional<Endpoint> endpointFromName(std::string_view name);

/// The result fields of an RPC answer. On the form shape they make the JSON
/// envelope {"resultStatus", "memo", "tips", "alert", "control", "result"}; on
/// the direct shape the headers "Result-Status", "Memo", "Tips", "alert",
/// "Control" and the result as the body. Unset fields are left out.
struct RpcResultFields {
  std::optional<int> resultStatus;
  std::optional<std::string> memo, tips, alert;
  /// JSON texts: the control object, and the result (any JSON value; on the
  /// direct shape sent as this text, so a JSON string goes out quoted).
  std::optional<std::string> controlJson, resultJson;
  /// Direct shape: "Memo", "Tips", "alert" and "Control" percent-encoded as UTF-8.
  bool percentEncodeHeaders = false;

  bool any() const { return resultStatus || memo || tips || alert || controlJson || resultJson; }
};

/// One scripted answer. With neither `status` nor `body` set the gateway gives
/// its own answer and applies only the delay, the extra headers and the
/// drops; with either set, that answer replaces the gateway's own (status 200
/// and an empty body where unset). The request is stored as always.
struct ScriptedAnswer {
  /// RPC only: the answer is for the next call of this operation type (the
  /// first queued answer whose type matches, or that names none, is taken).
  std::optional<std::string> operationType;
  /// RPC only: result fields laid into the answer in the shape of the call
  /// (an explicit `body` wins over them).
  RpcResultFields rpc;
  /// The body text is sent in this character set (converted from UTF-8) and
  /// the content type names it ("application/json;charset=GBK").
  std::optional<std::string> charset;
  /// Hold the answer until the gate of this name is released (control API
  /// or Gateway::releaseGate), after the delay.
  std::optional<std::string> gate;
  std::optional<int> status;
  /// Sent byte for byte: `{"code":500}`, `{"code":"200"}`, "not json", ...
  std::optional<std::string> body;
  /// Content type of a replaced answer; empty: "application/json".
  std::string contentType;
  /// Extra header fields. "Content-Type" here sets the content type;
  /// "Content-Length" and "Transfer-Encoding" are the gateway's and ignored.
  HeaderList headers;
  /// Wait this long (on the platform clock) before answering or dropping.
  int delayMs = 0;
  /// Close the connection without any answer.
  bool drop = false;
  /// Send the status line, the headers and this many bytes of the body, then
  /// close the connection (a transfer cut short).
  std::optional<std::size_t> dropAfterBytes;

  static ScriptedAnswer reply(int status, std::string body);
  static ScriptedAnswer dropConnection();
  static ScriptedAnswer delayed(int milliseconds);
  /// An RPC answer of `resultStatus` with `resultJson` as the result.
  static ScriptedAnswer rpcResult(int resultStatus, std::optional<std::string> resultJson = std::nullopt);
  static ScriptedAnswer gated(std::string gate);

  bool replacesAnswer() const { return status.has_value() || body.has_value(); }
};

/// How a request was answered.
struct AnswerInfo {
  /// HTTP status sent; 0 when the connection was dropped without an answer.
  int status = 0;
  /// Body sent (for downloads: empty).
  std::string body;
  bool scripted = false;
  /// No answer at all (drop), or one cut short (dropAfterBytes).
  bool dropped = false;
};

/// One POST to the log gateway.
struct Upload {
  std::int64_t id = 0;
  /// Seconds since 1970 (platform wall clock).
  double receivedAt = 0;
  std::string path;
  std::string query;
  HeaderList headers;
  /// The header fields the log client sends; nothing when absent.
  std::optional<std::string> bizCode, event, userId, productId, appId, workspaceId;
  std::string contentType;
  /// Bytes on the wire and after gunzip.
  std::size_t bodySize = 0;
  std::size_t inflatedSize = 0;
  std::size_t recordCount = 0;
  /// Malformed body (not gzip, empty, too large): no records, answered with an error.
  bool rejected = false;
  std::string reason;
  AnswerInfo answer;
  /// The answer was one the log client counts as success: a JSON object whose
  /// "code" is the number 200, sent in full.
  bool accepted = false;
};

/// One record of an upload: the text before a "$$".
struct Record {
  std::int64_t id = 0;
  std::int64_t uploadId = 0;
  /// Position in its upload, from 0.
  int index = 0;
  std::string text;
  /// False for trailing text of an upload that no "$$" closed.
  bool complete = true;
  // Of the upload:
  double receivedAt = 0;
  std::string path;
  std::optional<std::string> bizCode, event, userId, productId, appId, workspaceId;
  bool accepted = false;
};

struct RecordFilter {
  std::optional<std::string> bizCode = std::nullopt;
  std::optional<std::string> event = std::nullopt;
  std::optional<std::int64_t> uploadId = std::nullopt;
  /// Only records of uploads the gateway accepted.
  bool acceptedOnly = false;
};

/// One GET of the switch profile.
struct ConfigQuery {
  std::int64_t id = 0;
  double receivedAt = 0;
  std::string path;
  /// The query as sent, and its pairs decoded, in order.
  std::string query;
  HeaderList params;
  std::optional<std::string> userId, productId, productVersion;
  HeaderList headers;
  AnswerInfo answer;
};

/// The two request shapes of the RPC gateway.
enum class RpcShape {
  /// Not told apart: neither a form body nor an "Operation-Type" header.
  Unknown,
  /// Form parameters "operationType", "requestData", "ts", "sign" in a form-encoded body.
  Form,
  /// Headers "Operation-Type", "Ts", "Sign"; the body is the request data (JSON or protocol-buffer bytes).
  Direct,
};
std::string_view rpcShapeName(RpcShape shape);

/// One check the gateway made of an RPC call.
struct RpcCheck {
  enum class Verdict { Passed, Failed, Skipped };
  /// "content-length", "gzip", "form", "signature".
  std::string name;
  Verdict verdict = Verdict::Skipped;
  /// Why, in words ("signed with an unknown app key APP", "Content-Length 12, body 10 bytes").
  std::string detail;
};
std::string_view verdictName(RpcCheck::Verdict verdict);

/// What the signature check found.
enum class SignatureVerdict {
  /// No signature was sent.
  Unsigned,
  /// Recomputed and equal.
  Good,
  /// Recomputed and different.
  Wrong,
  /// Signed with an app key the gateway has no secret for (or none named).
  UnknownKey,
  /// The call could not be read far enough to recompute it.
  Unchecked,
};
std::string_view signatureVerdictName(SignatureVerdict verdict);

/// One POST to the RPC gateway.
struct RpcCall {
  RpcShape shape = RpcShape::Unknown;
  /// The form parameter "operationType" or the "Operation-Type" header.
  std::string operationType;
  /// The body as it came over the wire (before undoing "Content-Encoding").
  std::string rawBody;
  /// What the body says, as JSON: the form parameters in order
  /// ({"params":[[name,value],...], "requestData": its JSON}), or the direct
  /// body's JSON ({"json": ...}, or {"base64": ...} for bytes).
  std::string decodedJson;
  std::vector<RpcCheck> checks;
  SignatureVerdict signature = SignatureVerdict::Unchecked;
  /// The app key and kind ("atlas", "common") the signature was checked with, and the text signed.
  std::string signAppKey, signKind, signText;
  /// Header fields of the answer as sent (besides those of the HTTP server).
  HeaderList answerHeaders;
  /// Every check that ran passed and the signature is good (or not asked for).
  bool passed() const;

  std::int64_t id = 0;
  double receivedAt = 0;
  std::string method;
  std::string path;
  std::string query;
  HeaderList headers;
  /// The body after transfer decoding (gunzipped when "Content-Encoding: gzip"
  /// and the body is gzip; otherwise as received).
  std::string body;
  /// "Content-Encoding: gzip" was sent.
  bool gzip = false;
  /// The body could not be read or decoded.
  bool rejected = false;
  std::string reason;
  AnswerInfo answer;
};

/// One GET of a file under /files/.
struct FileRequest {
  std::int64_t id = 0;
  double receivedAt = 0;
  std::string method;
  std::string path;
  /// The "Range" header, when sent.
  std::optional<std::string> range;
  HeaderList headers;
  /// Bytes first..last of total were sent (206 and 200 with a body).
  std::uint64_t first = 0, last = 0, total = 0;
  AnswerInfo answer;
};

}  // namespace gateway
