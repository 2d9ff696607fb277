#pragma once
// SPMHelper: the validity tests of the position-id tracking.

#include <string>
#include <string_view>

#include "platform/Value.h"

namespace trelwick {

class SPMHelper {
 public:
  SPMHelper() = delete;

  /// `isValidString:` — a string that is not "".
  static bool isValidString(const platform::Value& value);
  static bool isValidString(std::string_view text) { return !text.empty(); }
  static bool isValidString(const char* text) { return text && *text; }
  static bool isValidString(const std::string& text) { return !text.empty(); }
  /// `isDictionaryValid:` — a dictionary with at least one entry.
  static bool isDictionaryValid(const platform::Value& value);
  /// `isArrayValid:` — an array with at least one entry.
  static bool isArrayValid(const platform::Value& value);

  /// The position id as records carry it: spaces, tabs and the other Unicode
  /// space separators (the platform's white-space set; line breaks are not
  /// in it) trimmed from both ends.
  static std::string trimmedSpmId(std::string_view spmId);
};

}  // namespace trelwick
