#include "platform/Locks.h"

#include <map>

#include "platform/NoDestructor.h"

namespace platform::internal {
namespace {

// Key text -> mutex. std::map nodes never move, and the table is never
// destroyed, so a reference handed out stays valid for the life of the
// process (also for threads still running during exit).
struct SynchronizedTable {
  std::shared_mutex mutex;
  std::map<std::string, std::recursive_mutex, std::less<>> locks;
};

SynchronizedTable& synchronizedTable() {
  static NoDestructor<SynchronizedTable> table;
  return *table;
}

}  // namespace

std::recursive_mutex& synchronizedMutex(std::string_view key) {
  auto& table = synchronizedTable();
  {
    std::shared_lock lock(table.mutex);
    if (auto it = table.locks.find(key); it != table.locks.end()) return it->second;
  }
  std::unique_lock lock(table.mutex);
  return table.locks.try_emplace(std::string(key)).first->second;
}

}  // namespace platform::internal
