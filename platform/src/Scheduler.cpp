#include "platform/internal/Scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/Clock.h"
#include "platform/NoDestructor.h"
#include "platform/internal/Activity.h"

namespace platform::internal {

namespace {
constexpr double kMaxWaitSlice = 3600;

double realMonotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double realWall() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }
}  // namespace

struct Scheduler::Impl {
  // Entries ordered by (deadline, insertion sequence): equal deadlines fire in the order scheduled.
  using Key = std::pair<double, std::uint64_t>;
  struct Entry {
    Id id;
    Fire fire;
  };

  std::mutex mutex;
  std::condition_variable wake;        // the scheduler thread's wait
  std::condition_variable firingDone;  // cancel() waiting for an in-progress firing
  std::map<Key, Entry> entries;
  std::unordered_map<Id, Key> keys;
  std::uint64_t nextSeq = 1;
  Id nextId = 1;
  Id firingId = 0;
  std::thread::id firingThread;
  bool cancelledWhileFiring = false;
  bool threadStarted = false;

  std::atomic<bool> testMode{false};
  std::atomic<double> testMono{0};
  std::atomic<double> testWallOffset{0};  // wall = mono + offset

  double now() const { return testMode.load() ? testMono.load() : realMonotonic(); }

  void insertLocked(Id id, double deadline, Fire fire) {
    if (std::isnan(deadline)) deadline = now();  // NaN would break the order of the map
    Key key{deadline, nextSeq++};
    keys[id] = key;
    entries.emplace(key, Entry{id, std::move(fire)});
  }

  // Takes the earliest entry if it is due at `limit`, marking it as firing.
  bool takeDueLocked(double limit, Entry& out, double& deadline) {
    if (entries.empty()) return false;
    auto it = entries.begin();
    if (it->first.first > limit) return false;
    deadline = it->first.first;
    out = std::move(it->second);
    keys.erase(out.id);
    entries.erase(it);
    firingId = out.id;
    firingThread = std::this_thread::get_id();
    cancelledWhileFiring = false;
    return true;
  }

  // Fires a taken entry with the lock released, then reschedules or drops it.
  // A dropped closure is destroyed with the lock released too: it may hold the
  // last reference to a queue whose destruction waits for work that schedules.
  void fireLocked(std::unique_lock<std::mutex>& lock, Entry entry, double deadline) {
    lock.unlock();
    std::optional<double> next;
    try {
      next = entry.fire(deadline);
    } catch (...) {
      next.reset();  // A firing only hands work off; a throw drops the entry.
    }
    Fire dropped;
    lock.lock();
    if (next && !cancelledWhileFiring) {
      insertLocked(entry.id, *next, std::move(entry.fire));
    } else {
      dropped = std::move(entry.fire);
    }
    firingId = 0;
    firingDone.notify_all();
    if (dropped) {
      lock.unlock();
      dropped = nullptr;
      lock.lock();
    }
  }

  void threadMain() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (testMode.load()) {
        wake.wait(lock);
        continue;
      }
      if (entries.empty()) {
        wake.wait(lock);
        continue;
      }
      double deadline = entries.begin()->first.first;
      double now = realMonotonic();
      if (deadline > now) {
        // In slices of at most an hour: a far (or infinite) deadline must not overflow the wait.
        auto wait = std::chrono::duration<double>(std::min(deadline - now, kMaxWaitSlice));
        wake.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
        continue;
      }
      Entry entry;
      double due = 0;
      if (takeDueLocked(now, entry, due)) fireLocked(lock, std::move(entry), due);
    }
  }

  void ensureThreadLocked() {
    if (threadStarted) return;
    threadStarted = true;
    std::thread([this] { threadMain(); }).detach();
  }
};

Scheduler::Scheduler() : impl_(new Impl) {}

Scheduler& Scheduler::instance() {
  // Lives for the process: its thread and entries outlast static destruction.
  static NoDestructor<Scheduler> scheduler;
  return *scheduler;
}

Scheduler::Id Scheduler::schedule(double deadline, Fire fire) {
  std::unique_lock lock(impl_->mutex);
  Id id = impl_->nextId++;
  impl_->insertLocked(id, deadline, std::move(fire));
  if (impl_->testMode.load()) {
    // Under the test clock nothing fires by itself; an entry already due fires now.
    // (Not from inside a firing on this thread: that entry waits for the next advance.)
    if (deadline <= impl_->testMono.load() &&
        !(impl_->firingId != 0 && impl_->firingThread == std::this_thread::get_id())) {
      while (impl_->firingId != 0) impl_->firingDone.wait(lock);
      auto it = impl_->keys.find(id);
      if (it != impl_->keys.end()) {
        Impl::Entry entry;
        double due = 0;
        // Only this entry: take it out directly, whatever else is queued before it.
        Impl::Key key = it->second;
        auto node = impl_->entries.find(key);
        entry = std::move(node->second);
        due = key.first;
        impl_->entries.erase(node);
        impl_->keys.erase(it);
        impl_->firingId = id;
        impl_->firingThread = std::this_thread::get_id();
        impl_->cancelledWhileFiring = false;
        impl_->fireLocked(lock, std::move(entry), due);
      }
    }
  } else {
    impl_->ensureThreadLocked();
    impl_->wake.notify_one();
  }
  return id;
}

void Scheduler::cancel(Id id) {
  if (id == 0) return;
  std::unique_lock lock(impl_->mutex);
  auto it = impl_->keys.find(id);
  if (it != impl_->keys.end()) {
    auto node = impl_->entries.find(it->second);
    Fire dropped = std::move(node->second.fire);
    impl_->entries.erase(node);
    impl_->keys.erase(it);
    lock.unlock();  // the closure is destroyed without the lock (see fireLocked)
    return;
  }
  if (impl_->firingId == id) {
    impl_->cancelledWhileFiring = true;
    if (impl_->firingThread == std::this_thread::get_id()) return;  // cancelled from inside its own firing
    impl_->firingDone.wait(lock, [&] { return impl_->firingId != id; });
  }
}

void Scheduler::installTestClock(double wallStart, double monotonicStart) {
  std::lock_guard lock(impl_->mutex);
  impl_->testMono.store(monotonicStart);
  impl_->testWallOffset.store(wallStart - monotonicStart);
  impl_->testMode.store(true);
  impl_->wake.notify_all();
}

void Scheduler::uninstallTestClock() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->testMode.load()) return;
  // Entries keep their distance from now on the real clock.
  double shift = realMonotonic() - impl_->testMono.load();
  std::map<Impl::Key, Impl::Entry> moved;
  for (auto& [key, entry] : impl_->entries) {
    Impl::Key k{key.first + shift, key.second};
    impl_->keys[entry.id] = k;
    moved.emplace(k, std::move(entry));
  }
  impl_->entries = std::move(moved);
  impl_->testMode.store(false);
  impl_->ensureThreadLocked();
  impl_->wake.notify_all();
}

void Scheduler::advance(double seconds, void (*settle)()) {
  // What is runnable now runs before time moves.
  if (settle) settle();
  std::unique_lock lock(impl_->mutex);
  if (!impl_->testMode.load()) return;
  const double target = impl_->testMono.load() + (seconds > 0 ? seconds : 0);
  for (;;) {
    while (impl_->firingId != 0) impl_->firingDone.wait(lock);
    Impl::Entry entry;
    double due = 0;
    if (!impl_->takeDueLocked(target, entry, due)) break;
    if (due > impl_->testMono.load()) impl_->testMono.store(due);
    impl_->fireLocked(lock, std::move(entry), due);
    // Everything due at the same instant is handed off before the system settles.
    if (!impl_->entries.empty() && impl_->entries.begin()->first.first <= due) continue;
    if (settle) {
      lock.unlock();
      settle();
      lock.lock();
    }
  }
  impl_->testMono.store(target);
  lock.unlock();
  if (settle) settle();
}

void Scheduler::setTestWallTime(double wall) { impl_->testWallOffset.store(wall - impl_->testMono.load()); }

std::optional<double> Scheduler::nextDeadline() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->entries.empty()) return std::nullopt;
  return impl_->entries.begin()->first.first;
}

std::size_t Scheduler::pendingCount() {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

bool Scheduler::testMode() const { return impl_->testMode.load(); }
double Scheduler::testMonotonic() const { return impl_->testMono.load(); }
double Scheduler::testWall() const { return impl_->testMono.load() + impl_->testWallOffset.load(); }

}  // namespace platform::internal

namespace platform {

bool isTestClockInstalled() { return internal::Scheduler::instance().testMode(); }

double monotonicTime() {
  return isTestClockInstalled() ? internal::Scheduler::instance().testMonotonic() : internal::realMonotonic();
}

double wallTime() { return isTestClockInstalled() ? internal::Scheduler::instance().testWall() : internal::realWall(); }

double wallTimeForMonotonic(double monotonic) { return wallTime() + (monotonic - monotonicTime()); }
double monotonicForWallTime(double wall) { return monotonicTime() + (wall - wallTime()); }

}  // namespace platform
