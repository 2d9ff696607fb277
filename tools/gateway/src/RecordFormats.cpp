/*
 * Recognises the kind of a comma-separated log record and names its fields. One constant table
 * lists each kind with its ordered field names and, for some, a fixed first field. decodeRecord()
 * splits the text, picks the kind by the number of fields and then checks that first field, so the
 * field counts in the table must stay distinct. The other functions hand out the same table as a
 * span, by name, or as a JSON value, and the pointers they return stay valid for the life of the
 * program.
 */
#include "gateway/RecordFormats.h"

#include <algorithm>

namespace gateway {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// clang-format off
constexpr std::string_view kBehaviorFields[] = {
    "header", "timestamp", "platformID", "clientVersion", "logModelVersion", "clientId", "UUID", "userID",
    "actionID", "actionStatus", "statusMsg", "bizID", "bizVersion", "currentViewID", "lastViewID", "logID",
    "wapURL", "actionType", "logType", "stayDuration", "arg2", "renderConsume", "arg4", "sourceID", "unitID",
    "wqdID", "ucID", "index", "logLastViewID", "logCurrentViewID", "ActionControlID", "ActionToken",
    "ActionDescription", "kDeviceModel", "SystemVersion", "NetworkType", "InnerVersion", "DistributionChannel",
    "Language", "PatchVersion", "CPUCoreNum", "CPUMaxFreq", "TotalMem", "FoundationExtended", "session_id",
    "resolution",
};

// The order is the position in the record, so inserting or removing a name shifts the meaning of
// the values after it and also changes the count that decodeRecord() matches on.
constexpr std::string_view kPerformanceFields[] = {
    "header", "timestamp", "platformID", "clientVersion", "logModelVersion", "clientId", "UUID", "userID",
    "ActionControlID", "ActionToken", "ActionDescription", "MonitorType", "MonitorSubType", "stayDuration",
    "arg2", "renderConsume", "arg4", "SystemType", "SystemVersion", "NetworkType", "kDeviceModel",
    "InnerVersion", "DistributionChannel", "wqdID", "Language", "CPUCoreNum", "CPUMaxFreq", "TotalMem",
    "PatchVersion", "apk", "FoundationExtended", "session_id", "resolution", "bizID",
};

constexpr std::string_view kCrashFields[] = {
    "header", "timestamp", "platformID", "clientVersion", "logModelVersion", "clientId", "UUID", "userID",
    "actionID", "actionStatus", "statusMsg", "bizID", "bizVersion", "ExceptionType", "AppStack", "VcStack",
    "ChannelID", "AppPackageType", "logLastViewID", "logCurrentViewID", "unitID", "ActionControlID",
    "ActionToken", "kDeviceModel", "SystemVersion", "NetworkType", "extension", "InnerVersion", "wqdID",
    "Language", "PatchVersion", "ebcContext", "ThreadName", "JavaOrNative", "apk", "bootReason",
    "FoundationExtended",
};

constexpr std::string_view kDiagnoseFields[] = {
    "header", "timestamp", "platformID", "clientVersion", "logModelVersion", "clientId", "UUID", "ChannelID",
    "userID", "DiagnoseType", "DiagnoseMessage", "stayDuration", "arg2", "renderConsume", "arg4", "Language",
};

constexpr std::string_view kMonitorFields[] = {
    "header", "timestamp", "platformID", "clientVersion", "logModelVersion", "clientId", "userID",
    "NetworkType", "kDeviceModel", "SystemVersion", "InternalVersion", "ChannelID", "AppPackageType", "bizID",
    "MonitorType", "MonitorSubType", "Attachment", "Language", "PatchVersion", "CPUCoreNum", "CPUMaxFreq",
    "TotalMem", "extendedArgument",
};

constexpr std::string_view kNetFlowFields[] = {
    "header", "timestamp", "platformID", "clientVersion", "userID", "wqdID", "NetworkType", "DataFlowType",
    "DataFlowIdentifier", "DataSize", "DataOwner", "Extern", "SystemVersion", "kDeviceModel",
};

// The counts are 46, 34, 37, 16, 23 and 14, in table order. A new kind with one of these counts
// would not be found, since the first match wins. An empty header means that the first field is
// not checked.
constexpr RecordFormat kFormats[] = {
    {"behavior",    "Behavior",    "",     kBehaviorFields},
    {"performance", "Performance", "",     kPerformanceFields},
    {"crash",       "Crash",       "e",    kCrashFields},
    {"diagnose",    "Diagnose",    "D-DM", kDiagnoseFields},
    {"monitor",     "Monitor",     "D-EM", kMonitorFields},
    {"netflow",     "Net flow",    "DF",   kNetFlowFields},
};
// clang-format on

std::vector<std::string> splitFields(std::string_view text) {
  // Empty pieces are kept, because the count decides the kind: "a,,b" gives three values, "a,"
  // gives two and an empty text gives one empty value. There is no quoting, so a comma inside a
  // value splits it.
  std::vector<std::string> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    values.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace

std::span<const RecordFormat> recordFormats() { return kFormats; }

const RecordFormat* recordFormatNamed(std::string_view name) {
  for (const RecordFormat& format : kFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

DecodedRecord decodeRecord(std::string_view text) {
  DecodedRecord decoded;
  decoded.values = splitFields(text);
  const std::size_t count = decoded.values.size();
  // The count alone selects the kind; the header is compared afterwards, so a mismatch can name
  // the kind that was expected.
  const auto found = std::find_if(std::begin(kFormats), std::end(kFormats),
                                  [&](const RecordFormat& format) { return format.fields.size() == count; });
  if (found == std::end(kFormats)) {
    // The values stay in the result without a format, so a caller can still show what was split.
    decoded.problem = std::to_string(count) + (count == 1 ? " field" : " fields") + ": no record kind has as many";
    return decoded;
  }
  // Reading values[0] needs no size check, as splitFields() returns at least one value. With 16
  // fields, for example, the first must be "D-DM".
  if (!found->header.empty() && decoded.values[0] != found->header) {
    decoded.problem = std::string(found->title) + " records have " + std::to_string(count) +
                      " fields and start with \"" + std::string(found->header) + "\"; this one starts with \"" +
                      decoded.values[0] + "\"";
    return decoded;
  }
  // Set only after both checks pass, so a null format goes with a filled-in problem. It points
  // into the constant table, not into the decoded record.
  decoded.format = &*found;
  return decoded;
}

// An empty header is written as null, so a reader of the JSON can tell that this kind has no fixed
// first field.
Value recordFormatsValue() {
  Array formats;
  for (const RecordFormat& format : kFormats) {
    Array fields;
    for (std::string_view field : format.fields) fields.push_back(Value(std::string(field)));
    formats.push_back(
        Value(Dictionary{{"name", std::string(format.name)},
                         {"title", std::string(format.title)},
                         {"header", format.header.empty() ? Value::null() : Value(std::string(format.header))},
                         {"fields", Value(std::move(fields))}}));
  }
  return Value(Dictionary{{"formats", Value(std::move(formats))}});
}

}  // namespace gateway
