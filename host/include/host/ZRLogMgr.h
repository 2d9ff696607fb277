#pragma once
// ZRLogMgr: the host's diagnosis log manager. When the host has uploaded its
// own diagnosis logs it calls back whatever was handed to
// addExcuteBlockAfterUpload (the log pipeline flushes its records then).
// Absent by default: sharedInstance() answers empty and the pipeline skips the
// hook.

#include <functional>
#include <memory>

namespace host {

class ZRLogMgr {
 public:
  virtual ~ZRLogMgr() = default;

  /// The host's diagnosis log manager, or empty (the default). Looked up afresh on each call.
  static std::shared_ptr<ZRLogMgr> sharedInstance();

  /// `addExcuteBlockAfterUpload:` — keep `block` and call it, on any thread,
  /// each time the host has uploaded its diagnosis logs.
  virtual void addExcuteBlockAfterUpload(std::function<void()> block) = 0;
};

}  // namespace host
