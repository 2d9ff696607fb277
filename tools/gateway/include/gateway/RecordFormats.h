#pragma once
// The line layouts of the log records the gateway receives: one table of field
// names per kind of record, and the decoding of a record's text by them. The
// web view reads its field names from here (through its JSON route), so the
// names live in one place.
//
// A record is the escaped field texts joined by "," (fields never hold a ","),
// the "$$" that ended it already cut off by the upload split. Every kind has
// its own number of fields, so the count picks the kind; kinds with a fixed
// header must also start with it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace gateway {

struct RecordFormat {
  /// "behavior", "performance", "crash", "diagnose", "monitor", "netflow"
  std::string_view name;
  /// For people: "Behavior", "Net flow", ...
  std::string_view title;
  /// The header every record of this kind starts with; empty when it varies.
  std::string_view header;
  /// The field names in line order.
  std::span<const std::string_view> fields;
};

/// Every kind, behavior first.
std::span<const RecordFormat> recordFormats();
const RecordFormat* recordFormatNamed(std::string_view name);

struct DecodedRecord {
  /// The kind the text matches; null when it matches none.
  const RecordFormat* format = nullptr;
  /// The field texts as they stand in the line ("-" for an empty value).
  std::vector<std::string> values;
  /// Why the text matches no kind (empty when it matches one).
  std::string problem;
};

DecodedRecord decodeRecord(std::string_view text);

/// {"formats":[{"name","title","header" (null when it varies),"fields":[…]}, …]}
platform::Value recordFormatsValue();

}  // namespace gateway
