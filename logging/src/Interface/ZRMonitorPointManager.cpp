#include "trelwick/Interface/ZRMonitorPointManager.h"

#include <utility>

namespace trelwick {

ZRMonitorPointManager& ZRMonitorPointManager::sharedInstance() {
  static ZRMonitorPointManager* instance = new ZRMonitorPointManager();
  return *instance;
}

std::optional<std::string> ZRMonitorPointManager::userID() const {
  std::lock_guard lock(mutex_);
  return userID_;
}

void ZRMonitorPointManager::setUserID(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  userID_ = std::move(value);
}

void ZRMonitorPointManager::setUserId(std::optional<std::string> value) { setUserID(std::move(value)); }

std::optional<std::string> ZRMonitorPointManager::logServerURL() const {
  std::lock_guard lock(mutex_);
  return logServerURL_;
}

void ZRMonitorPointManager::setLogServerURL(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  logServerURL_ = std::move(value);
}

}  // namespace trelwick
