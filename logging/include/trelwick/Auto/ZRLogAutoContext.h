#pragma once
// ZRLogAutoContext: the automatic tracker's process-wide state. This cut
// holds the page status and the formatter of automatic lines; the page
// records, pending updates, background bookkeeping and click model join it
// with the automatic tracking.

#include <memory>

#include "platform/NoDestructor.h"
#include "trelwick/Auto/ZRLogAutoPageStatus.h"

namespace trelwick {

class ZRLogFormatter;

class ZRLogAutoContext {
 public:
  /// `sharedInstance`: created once on first use; lives for the process.
  static ZRLogAutoContext& sharedInstance();

  /// `pageStatus`: where the user is. Any thread (the status locks itself).
  ZRLogAutoPageStatus& pageStatus() { return pageStatus_; }
  /// `formatter`: a plain ZRLogFormatter for every automatic line.
  const std::shared_ptr<ZRLogFormatter>& formatter() const { return formatter_; }

  /// `applicationEnterBackground` / `applicationEnterForeground`: the
  /// background-time bookkeeping of the page being shown, called on the main
  /// queue by the log manager as the last step of entering the background and
  /// of returning to the foreground. The bookkeeping comes with the page
  /// records; until then these do nothing.
  void applicationEnterBackground();
  void applicationEnterForeground();

  ZRLogAutoContext(const ZRLogAutoContext&) = delete;
  ZRLogAutoContext& operator=(const ZRLogAutoContext&) = delete;

 private:
  friend class platform::NoDestructor<ZRLogAutoContext>;
  ZRLogAutoContext();

  ZRLogAutoPageStatus pageStatus_;
  std::shared_ptr<ZRLogFormatter> formatter_;
};

}  // namespace trelwick
