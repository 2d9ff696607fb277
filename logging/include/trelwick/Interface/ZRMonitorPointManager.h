#pragma once
// ZRMonitorPointManager: the monitor-point records and the signed-in user.
// This cut holds the user: its id and whether it is authenticated (the log
// lines' user id falls back to it); the monitor-point writes and the profile
// update on a new user join it with the monitor records.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace trelwick {

class ZRMonitorPointManager {
 public:
  /// `sharedInstance`: created once on first use; lives for the process.
  static ZRMonitorPointManager& sharedInstance();

  /// `userID` — any thread.
  std::optional<std::string> userID() const;
  void setUserID(std::optional<std::string> value);
  /// `setUserId:` — stores the user id.
  void setUserId(std::optional<std::string> value);
  /// `logServerURL` — stored, not used by the library.
  std::optional<std::string> logServerURL() const;
  void setLogServerURL(std::optional<std::string> value);
  /// `hasAuthenticated`
  bool hasAuthenticated() const { return hasAuthenticated_.load(); }
  void setHasAuthenticated(bool value) { hasAuthenticated_.store(value); }
  /// `setAuthenticated:`
  void setAuthenticated(bool value) { setHasAuthenticated(value); }

  ZRMonitorPointManager(const ZRMonitorPointManager&) = delete;
  ZRMonitorPointManager& operator=(const ZRMonitorPointManager&) = delete;

 private:
  ZRMonitorPointManager() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> userID_;
  std::optional<std::string> logServerURL_;
  std::atomic<bool> hasAuthenticated_{false};
};

}  // namespace trelwick
