#pragma once
// ZRLogAdditions: where the client's identity and settings come from. This
// first cut answers the default upload set only; the identity getters join it
// with the client-identity work.

#include <cstdint>
#include <vector>

namespace trelwick {

class ZRLogAdditions {
 public:
  /// `sharedInstance`: the one instance, created once on first use.
  static ZRLogAdditions& sharedInstance();

  /// `defaultUploadLogTypes`: the log types uploaded by default, in this order:
  /// 16 "behavior", 17 "crash", 18 "automation", 20 "monitor", 21 "keybiztrace".
  const std::vector<std::int32_t>& defaultUploadLogTypes() const;

  ZRLogAdditions(const ZRLogAdditions&) = delete;
  ZRLogAdditions& operator=(const ZRLogAdditions&) = delete;

 private:
  ZRLogAdditions() = default;
};

}  // namespace trelwick
