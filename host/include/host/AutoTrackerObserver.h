#pragma once
// AutoTrackerObserver: the object a host registers on the log manager to hear
// of automatically tracked page openings and clicks (the log manager keeps it
// weakly). Both messages are optional; the defaults do nothing. The
// notification carries an AutoTrackInfo: the view path and the time.

#include <memory>
#include <string>

#include "platform/Value.h"

namespace host {

class AutoTrackInfo {
 public:
  virtual ~AutoTrackInfo() = default;
  /// The record's view path.
  virtual std::string xpath() const = 0;
  /// When it happened: a platform::Value date (seconds since 1970).
  virtual platform::Value timestamp() const = 0;
};

class AutoTrackerObserver {
 public:
  virtual ~AutoTrackerObserver() = default;
  /// Optional: `onAutoOpenPage:` — a page was opened.
  virtual void onAutoOpenPage(const std::shared_ptr<AutoTrackInfo>& info) {}
  /// Optional: `onAutoClick:` — a control was tapped.
  virtual void onAutoClick(const std::shared_ptr<AutoTrackInfo>& info) {}
};

}  // namespace host
