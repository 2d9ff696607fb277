#pragma once
// JSON forms of what the gateway stores and of scripted answers, as the
// control API and `gateway records --json` write them. Texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.

#include <string>
#include <vector>

#include "gateway/Records.h"
#include "platform/Result.h"
#include "platform/Value.h"

namespace gateway {

/// [["Name","value"], ...]
platform::Value toValue(const HeaderList& headers);
/// Takes [["Name","value"], ...] or {"Name":"value", ...}; other shapes give an empty list.
HeaderList headerListFromValue(const platform::Value& value);

platform::Value toValue(const AnswerInfo& answer);
platform::Value toValue(const Upload& upload);
platform::Value toValue(const Record& record);
platform::Value toValue(const ConfigQuery& query);
platform::Value toValue(const RpcCall& call);
/// [{"name":…, "verdict":"passed"|"failed"|"skipped", "detail":…}, …]
platform::Value toValue(const std::vector<RpcCheck>& checks);
std::vector<RpcCheck> rpcChecksFromValue(const platform::Value& value);
platform::Value toValue(const FileRequest& request);
platform::Value toValue(const ScriptedAnswer& answer);

/// One answer object: {"status":500, "body":"..." (or any JSON value, written
/// compact), "bodyBase64":"...", "contentType":"...", "headers":{...} or [[...]],
/// "delayMs":50, "drop":true, "dropAfterBytes":100, "times":3, "gate":"g",
/// "charset":"GBK"} and for RPC calls "operationType", "resultStatus", "memo",
/// "tips", "alert", "control" (any JSON), "result" (any JSON), "percentEncode".
/// "times" (default 1) repeats the answer.
platform::Result<std::vector<ScriptedAnswer>> scriptedAnswersFromValue(const platform::Value& value);

/// Compact JSON text of `value` (strings already valid UTF-8); "null" when it cannot be written.
std::string jsonText(const platform::Value& value);
/// A string value holding `text` made valid UTF-8.
platform::Value textValue(std::string_view text);

}  // namespace gateway
