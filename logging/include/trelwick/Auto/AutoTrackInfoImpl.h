#pragma once
// AutoTrackInfoImpl: what the automatic-tracker observer is told with each
// page opening and click: the record's view path and when it was written.

#include <string>
#include <utility>

#include "host/AutoTrackerObserver.h"
#include "platform/Value.h"

namespace trelwick {

class AutoTrackInfoImpl final : public host::AutoTrackInfo {
 public:
  AutoTrackInfoImpl(std::string xpath, platform::Value timestamp)
      : xpath_(std::move(xpath)), timestamp_(std::move(timestamp)) {}

  std::string xpath() const override { return xpath_; }
  platform::Value timestamp() const override { return timestamp_; }

 private:
  std::string xpath_;
  platform::Value timestamp_;
};

}  // namespace trelwick
