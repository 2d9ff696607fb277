#pragma once
// ABTestInfoProvider: the object a host registers on the log manager to give
// AB-test information for a position id (the log manager keeps it weakly).

#include <optional>
#include <string>
#include <string_view>

namespace host {

class ABTestInfoProvider {
 public:
  virtual ~ABTestInfoProvider() = default;

  /// Optional: `abTestInfoForSpmId:` — the AB-test text for `spmId`, or nothing.
  /// The default answers nothing.
  virtual std::optional<std::string> abTestInfoForSpmId(std::string_view spmId) { return std::nullopt; }
};

}  // namespace host
