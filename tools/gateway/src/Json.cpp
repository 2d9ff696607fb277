/*
 * Turns the gateway's recorded requests and scripted answers into JSON values, and reads header
 * lists, RPC checks and scripted answers back. Text passes through textValue() on the way out, so
 * that bytes which are not UTF-8 do not reach a JSON string; RPC bodies switch to Base64 instead,
 * which keeps them exact. The readers differ in strictness: header lists and checks skip entries
 * of the wrong form, while a scripted answer is refused at its first bad field. Keys written for a
 * scripted answer are ones its reader accepts, so the two have to change together.
 */
#include "gateway/Json.h"

#include <limits>

namespace gateway {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Bounds the list that a single answer can expand to. The error text for "times" spells the number
// out, so change both.
constexpr std::int64_t kMaxTimes = 100000;

// Keeps an absent field apart from an empty one: no value becomes null, an empty string stays "".
Value optionalText(const std::optional<std::string>& text) { return text ? textValue(*text) : Value::null(); }

}  // namespace

// Valid UTF-8 goes in unchanged. Other bytes go through sanitizeUtf8(), so the result is for
// reading and need not give the original bytes back.
Value textValue(std::string_view text) {
  if (isValidUtf8(text)) return Value(std::string(text));
  return Value(sanitizeUtf8(text));
}

// A value that cannot be written becomes "null", which is still valid JSON; callers cannot tell it
// from a real null.
std::string jsonText(const Value& value) {
  auto text = value.toJson();
  return text ? std::move(text).value() : std::string("null");
}

// Writes a list of pairs, not an object, because a header name may occur more than once and the
// order matters: two "Set-Cookie" fields stay two entries.
Value toValue(const HeaderList& headers) {
  Array list;
  list.reserve(headers.size());
  for (const auto& [name, field] : headers) list.push_back(Value(Array{textValue(name), textValue(field)}));
  return Value(std::move(list));
}

// Accepts the pairs that toValue() writes and also the shorter object form, so [["A","1"]] and
// {"A":"1"} give the same list. Only the pair form can repeat a name. A value of another type
// gives an empty list, with no error.
HeaderList headerListFromValue(const Value& value) {
  HeaderList headers;
  if (auto list = value.asArray()) {
    for (const auto& item : *list) {
      auto pair = item.asArray();
      // An entry that is not a pair is left out and the rest still counts: [["A","1"],["B"]]
      // yields only A.
      if (!pair || pair->size() != 2) continue;
      headers.emplace_back((*pair)[0].stringValue(), (*pair)[1].stringValue());
    }
  } else if (auto map = value.asDictionary()) {
    for (const auto& [name, field] : *map) headers.emplace_back(name, field.stringValue());
  }
  return headers;
}

Value toValue(const AnswerInfo& answer) {
  return Value(Dictionary{{"status", answer.status},
                          {"body", textValue(answer.body)},
                          {"scripted", answer.scripted},
                          {"dropped", answer.dropped}});
}

Value toValue(const Upload& upload) {
  return Value(Dictionary{{"id", upload.id},
                          {"receivedAt", upload.receivedAt},
                          {"path", textValue(upload.path)},
                          {"query", textValue(upload.query)},
                          {"headers", toValue(upload.headers)},
                          {"bizCode", optionalText(upload.bizCode)},
                          {"event", optionalText(upload.event)},
                          {"userId", optionalText(upload.userId)},
                          {"productId", optionalText(upload.productId)},
                          {"appId", optionalText(upload.appId)},
                          {"workspaceId", optionalText(upload.workspaceId)},
                          {"contentType", textValue(upload.contentType)},
                          {"bodySize", static_cast<std::int64_t>(upload.bodySize)},
                          {"inflatedSize", static_cast<std::int64_t>(upload.inflatedSize)},
                          {"recordCount", static_cast<std::int64_t>(upload.recordCount)},
                          {"rejected", upload.rejected},
                          {"reason", textValue(upload.reason)},
                          {"answer", toValue(upload.answer)},
                          {"accepted", upload.accepted}});
}

// Repeats request fields of the upload, such as path and event, so a record can be read by itself;
// `uploadId` leads back to the whole request.
Value toValue(const Record& record) {
  return Value(Dictionary{{"id", record.id},
                          {"uploadId", record.uploadId},
                          {"index", record.index},
                          {"text", textValue(record.text)},
                          {"complete", record.complete},
                          {"receivedAt", record.receivedAt},
                          {"path", textValue(record.path)},
                          {"bizCode", optionalText(record.bizCode)},
                          {"event", optionalText(record.event)},
                          {"userId", optionalText(record.userId)},
                          {"productId", optionalText(record.productId)},
                          {"appId", optionalText(record.appId)},
                          {"workspaceId", optionalText(record.workspaceId)},
                          {"accepted", record.accepted}});
}

Value toValue(const ConfigQuery& query) {
  Dictionary params;
  for (const auto& [name, field] : query.params) {
    // The first value wins when a valid UTF-8 name repeats: for a=1&a=2 "params" holds a as "1",
    // while "paramList" below keeps both in order.
    if (!params.contains(name)) params.set(sanitizeUtf8(name), textValue(field));
  }
  return Value(Dictionary{{"id", query.id},
                          {"receivedAt", query.receivedAt},
                          {"path", textValue(query.path)},
                          {"query", textValue(query.query)},
                          {"params", Value(std::move(params))},
                          {"paramList", toValue(query.params)},
                          {"userId", optionalText(query.userId)},
                          {"productId", optionalText(query.productId)},
                          {"productVersion", optionalText(query.productVersion)},
                          {"headers", toValue(query.headers)},
                          {"answer", toValue(query.answer)}});
}

// The verdict is written as the name from verdictName(), and rpcChecksFromValue() compares against
// the same words. Renaming one there means changing the reader too.
Value toValue(const std::vector<RpcCheck>& checks) {
  Array list;
  for (const RpcCheck& check : checks) {
    list.push_back(Value(Dictionary{{"name", textValue(check.name)},
                                    {"verdict", std::string(verdictName(check.verdict))},
                                    {"detail", textValue(check.detail)}}));
  }
  return Value(std::move(list));
}

// A value that is not a list gives no checks, and items that are not objects are passed over.
std::vector<RpcCheck> rpcChecksFromValue(const Value& value) {
  std::vector<RpcCheck> checks;
  auto list = value.asArray();
  if (!list) return checks;
  for (const Value& item : *list) {
    auto map = item.asDictionary();
    if (!map) continue;
    RpcCheck check;
    check.name = map->get("name").stringValue();
    const std::string verdict = map->get("verdict").stringValue();
    // Any other word, or none, reads as Skipped. Such a check does not make RpcCall::passed()
    // false, so an unfamiliar verdict is never taken for a failure.
    check.verdict = verdict == "passed"   ? RpcCheck::Verdict::Passed
                    : verdict == "failed" ? RpcCheck::Verdict::Failed
                                          : RpcCheck::Verdict::Skipped;
    check.detail = map->get("detail").stringValue();
    checks.push_back(std::move(check));
  }
  return checks;
}

// "passed" is worked out from the checks, the signature and the rejection at the time of writing,
// so it follows RpcCall::passed() and is not a stored field.
Value toValue(const RpcCall& call) {
  // Each of the two bodies chooses its encoding for itself, so one may be text and the other
  // Base64; a reader has to look at the matching encoding field first. The lengths count bytes
  // before encoding: 3 bytes that are not UTF-8 appear as 4 Base64 characters with a length of 3.
  const bool text = isValidUtf8(call.body);
  const bool rawText = isValidUtf8(call.rawBody);
  Value decoded = Value::null();
  // Text that does not parse leaves "decoded" null, and the rest of the call is still shown.
  if (auto parsed = Value::fromJson(call.decodedJson)) decoded = parsed.value();
  return Value(Dictionary{{"id", call.id},
                          {"receivedAt", call.receivedAt},
                          {"method", textValue(call.method)},
                          {"path", textValue(call.path)},
                          {"query", textValue(call.query)},
                          {"headers", toValue(call.headers)},
                          {"gzip", call.gzip},
                          {"bodyEncoding", text ? "utf8" : "base64"},
                          {"body", text ? Value(call.body) : Value(base64Encode(call.body))},
                          {"bodyLength", static_cast<std::int64_t>(call.body.size())},
                          {"shape", std::string(rpcShapeName(call.shape))},
                          {"operationType", textValue(call.operationType)},
                          {"rawBodyEncoding", rawText ? "utf8" : "base64"},
                          {"rawBody", rawText ? Value(call.rawBody) : Value(base64Encode(call.rawBody))},
                          {"rawBodyLength", static_cast<std::int64_t>(call.rawBody.size())},
                          {"decoded", decoded},
                          {"checks", toValue(call.checks)},
                          {"signature", std::string(signatureVerdictName(call.signature))},
                          {"signAppKey", textValue(call.signAppKey)},
                          {"signKind", textValue(call.signKind)},
                          {"signText", textValue(call.signText)},
                          {"passed", call.passed()},
                          {"rejected", call.rejected},
                          {"reason", textValue(call.reason)},
                          {"answer", toValue(call.answer)},
                          {"answerHeaders", toValue(call.answerHeaders)}});
}

// Both ends of the range are inclusive, so "total" is needed to read them: an empty file served
// whole has first 0, last 0 and total 0, a file of one byte has first 0, last 0 and total 1.
Value toValue(const FileRequest& request) {
  return Value(Dictionary{{"id", request.id},
                          {"receivedAt", request.receivedAt},
                          {"method", textValue(request.method)},
                          {"path", textValue(request.path)},
                          {"range", optionalText(request.range)},
                          {"headers", toValue(request.headers)},
                          {"first", static_cast<std::int64_t>(request.first)},
                          {"last", static_cast<std::int64_t>(request.last)},
                          {"total", static_cast<std::int64_t>(request.total)},
                          {"answer", toValue(request.answer)}});
}

// Writes only what the answer sets, so a reader sees what it changes. Optional fields are tested
// for presence: a "resultStatus" of 0 is written, while a "delayMs" of 0 is the plain default and
// is left out. Each queued answer is written singly, without "times".
Value toValue(const ScriptedAnswer& answer) {
  Dictionary out;
  if (answer.operationType) out.set("operationType", textValue(*answer.operationType));
  if (answer.rpc.resultStatus) out.set("resultStatus", *answer.rpc.resultStatus);
  if (answer.rpc.memo) out.set("memo", textValue(*answer.rpc.memo));
  if (answer.rpc.tips) out.set("tips", textValue(*answer.rpc.tips));
  if (answer.rpc.alert) out.set("alert", textValue(*answer.rpc.alert));
  // Answers built in code, as by ScriptedAnswer::rpcResult(), can hold text that was never checked
  // as JSON. Such text is shown as a string and not lost.
  const auto json = [](const std::string& text) {
    auto parsed = Value::fromJson(text);
    return parsed ? parsed.value() : textValue(text);
  };
  if (answer.rpc.controlJson) out.set("control", json(*answer.rpc.controlJson));
  if (answer.rpc.resultJson) out.set("result", json(*answer.rpc.resultJson));
  if (answer.rpc.percentEncodeHeaders) out.set("percentEncode", true);
  if (answer.charset) out.set("charset", textValue(*answer.charset));
  if (answer.gate) out.set("gate", textValue(*answer.gate));
  if (answer.status) out.set("status", *answer.status);
  if (answer.body) out.set("body", textValue(*answer.body));
  if (!answer.contentType.empty()) out.set("contentType", textValue(answer.contentType));
  if (!answer.headers.empty()) out.set("headers", toValue(answer.headers));
  if (answer.delayMs) out.set("delayMs", answer.delayMs);
  if (answer.drop) out.set("drop", true);
  if (answer.dropAfterBytes) out.set("dropAfterBytes", static_cast<std::int64_t>(*answer.dropAfterBytes));
  return Value(std::move(out));
}

// Builds one answer from the object's fields and repeats it at the end. Any error returns at once,
// so the caller never gets part of a list. "body" and "bodyBase64" fill the same field; if both
// are given, the one the dictionary yields last stays.
platform::Result<std::vector<ScriptedAnswer>> scriptedAnswersFromValue(const Value& value) {
  using R = platform::Result<std::vector<ScriptedAnswer>>;
  auto map = value.asDictionary();
  if (!map) return R::failure("an answer must be a JSON object");
  ScriptedAnswer answer;
  std::int64_t times = 1;
  for (const auto& [key, field] : *map) {
    if (key == "status") {
      auto status = field.asInteger();
      if (!status || *status < 100 || *status > 999) return R::failure("\"status\" must be a number from 100 to 999");
      answer.status = static_cast<int>(*status);
    } else if (key == "body") {
      // A string is the body itself, without quotes; any other value is sent as its JSON text. So
      // "body": "ok" sends two characters, and "body": {"a": 1} sends an object.
      if (auto text = field.asString()) {
        answer.body = *text;
      } else {
        auto json = field.toJson();
        if (!json) return R::failure("\"body\" cannot be written as JSON: " + json.error());
        answer.body = std::move(json).value();
      }
    } else if (key == "bodyBase64") {
      // Lets a script send bytes that a JSON string cannot carry. A value that is not a string
      // takes the same error path as bad Base64.
      auto bytes = field.asString() ? base64Decode(*field.asString()) : std::nullopt;
      if (!bytes) return R::failure("\"bodyBase64\" must be Base64 text");
      answer.body = std::move(*bytes);
    } else if (key == "operationType" || key == "memo" || key == "tips" || key == "alert" || key == "charset" ||
               key == "gate") {
      if (!field.isString()) return R::failure("\"" + key + "\" must be a string");
      // Picks the field by key, with "gate" as the remaining case. A key added to the condition
      // above needs its own branch here, or its text would land in the gate.
      std::optional<std::string>& target = key == "operationType" ? answer.operationType
                                           : key == "memo"        ? answer.rpc.memo
                                           : key == "tips"        ? answer.rpc.tips
                                           : key == "alert"       ? answer.rpc.alert
                                           : key == "charset"     ? answer.charset
                                                                  : answer.gate;
      target = field.stringValue();
    } else if (key == "resultStatus") {
      auto status = field.asInteger();
      if (!status) return R::failure("\"resultStatus\" must be a number");
      answer.rpc.resultStatus = static_cast<int>(*status);
    } else if (key == "control" || key == "result") {
      // Strings are written as JSON too, unlike in "body": "result": "ok" is kept with its quotes,
      // since the field holds JSON text.
      auto json = field.toJson();
      if (!json) return R::failure("\"" + key + "\" cannot be written as JSON: " + json.error());
      (key == "control" ? answer.rpc.controlJson : answer.rpc.resultJson) = std::move(json).value();
    } else if (key == "percentEncode") {
      auto flag = field.asBool();
      if (!flag) return R::failure("\"percentEncode\" must be true or false");
      answer.rpc.percentEncodeHeaders = *flag;
    } else if (key == "contentType") {
      if (!field.isString()) return R::failure("\"contentType\" must be a string");
      answer.contentType = field.stringValue();
    } else if (key == "headers") {
      // headerListFromValue() would turn a wrong type into an empty list without a word, so the
      // type is checked here. Malformed pairs inside a list are still skipped.
      if (!field.isArray() && !field.isDictionary())
        return R::failure("\"headers\" must be an object or a list of pairs");
      answer.headers = headerListFromValue(field);
    } else if (key == "delayMs") {
      auto delay = field.asInteger();
      // The upper limit is one hour, which also keeps the value well within an int for the cast
      // below.
      if (!delay || *delay < 0 || *delay > 3600 * 1000) return R::failure("\"delayMs\" must be 0 to 3600000");
      answer.delayMs = static_cast<int>(*delay);
    } else if (key == "drop") {
      auto drop = field.asBool();
      if (!drop) return R::failure("\"drop\" must be true or false");
      answer.drop = *drop;
    } else if (key == "dropAfterBytes") {
      auto bytes = field.asInteger();
      // Zero is allowed and differs from leaving the field out, because the target is optional.
      if (!bytes || *bytes < 0) return R::failure("\"dropAfterBytes\" must be a number of bytes");
      answer.dropAfterBytes = static_cast<std::size_t>(*bytes);
    } else if (key == "times") {
      auto count = field.asInteger();
      // The lower limit rules out an answer that would queue nothing, and the upper one bounds the
      // copies made at the end.
      if (!count || *count < 1 || *count > kMaxTimes) return R::failure("\"times\" must be 1 to 100000");
      times = *count;
    } else {
      // Refusing unknown keys makes a misspelt field, such as "delayms", an error and not a
      // setting that silently has no effect.
      return R::failure("unknown answer field \"" + key + "\"");
    }
  }
  // Every copy is complete and is used up by itself: {"status": 503, "times": 3} gives three equal
  // answers. Without "times" the list has one.
  return std::vector<ScriptedAnswer>(static_cast<std::size_t>(times), answer);
}

}  // namespace gateway
