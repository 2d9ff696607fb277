#pragma once
// The housekeeping of the log directory: the start-up checks that pick up
// what earlier runs left undelivered (ZRLogStartUpChecks.cpp) and the size
// check every two minutes (ZRLogHousekeeping.cpp). One per process; internal
// to the library. The log manager's lifecycle selectors (checkLogs,
// isHistoryLogFileChecked, setupTimeForCheckFileSize) and the exported
// ZRLogCheckCrashLogFile, ZRLogCheckLogFile and ZRLogCheckFileSize forward here.

#include <atomic>

#include "platform/NoDestructor.h"

namespace trelwick {
class ZRLogManager;
}  // namespace trelwick

namespace trelwick::internal {

class ZRLogHousekeeping {
 public:
  /// The process's one instance; never destroyed.
  static ZRLogHousekeeping& shared();

  ZRLogHousekeeping(const ZRLogHousekeeping&) = delete;
  ZRLogHousekeeping& operator=(const ZRLogHousekeeping&) = delete;

  /// Creation step 5 of the manager: checkLogs and the page-record cleanup,
  /// kZRLogStartUpCheckDelay from now on a background queue.
  void scheduleStartUpChecks();
  /// ZRLogManager::checkLogs: the start-up checks, at most once per process.
  void checkLogs();
  /// ZRLogCheckCrashLogFile.
  void checkCrashLogFiles();
  /// ZRLogCheckLogFile.
  void checkLogFiles();
  /// ZRLogManager::isHistoryLogFileChecked.
  bool historyLogFileChecked() const { return historyLogFileChecked_.load(); }

  /// ZRLogManager::setupTimeForCheckFileSize.
  void scheduleFileSizeChecks(const ZRLogManager& manager);
  /// ZRLogCheckFileSize.
  void checkFileSize(double maxAgeSeconds);

 private:
  friend class platform::NoDestructor<ZRLogHousekeeping>;
  ZRLogHousekeeping() = default;
  ~ZRLogHousekeeping() = default;

  std::atomic<bool> checkLogsStarted_{false};
  // The start-up checks opened a file of the log directory (so this process
  // has its run code, as the write path's files give it too).
  std::atomic<bool> checksOpenedLogFile_{false};
  std::atomic<bool> historyLogFileChecked_{false};
};

}  // namespace trelwick::internal
