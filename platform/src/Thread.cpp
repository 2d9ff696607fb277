#include "platform/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <unordered_map>

#include "platform/Diagnostics.h"
#include "platform/MainThread.h"
#include "platform/NoDestructor.h"
#include "platform/RunLoop.h"
#include "platform/internal/ThreadInternal.h"

namespace platform {

namespace internal {

// What a crash report may ask about a live thread, readable from any thread.
// Written only by the thread itself (the queue label) and under its Thread
// object's lock (the name).
struct ThreadRecord {
  std::mutex mutex;
  std::string name;
  const std::string* queueLabel = nullptr;
};

}  // namespace internal

struct Thread::Access {
  static std::shared_ptr<Thread> make(std::string name) { return std::shared_ptr<Thread>(new Thread(std::move(name))); }
  static void markFinished(Thread& thread) {
    MutexLock lock(thread.mutex_);
    thread.finished_ = true;
  }
  // The record's name changes under the Thread object's lock (setName does the same).
  static void attachRecord(Thread& thread, std::shared_ptr<internal::ThreadRecord> record) {
    MutexLock threadLock(thread.mutex_);
    {
      std::lock_guard recordLock(record->mutex);
      record->name = thread.name_;
    }
    thread.record_ = std::move(record);
  }
};

namespace {

std::atomic<std::uint64_t> gNextThreadId{1};
std::atomic<std::uint64_t> gMainThreadId{0};

std::mutex& mainMutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}
std::shared_ptr<Thread>& mainThreadSlot() {
  static NoDestructor<std::shared_ptr<Thread>> slot;
  return *slot;
}

// --- Crash lookups: port -> record of every live thread the platform knows ---

// Lookups run while other threads may stand still holding a lock (a crash
// reporter has stopped them): they try a bounded number of times, yielding in
// between, and give up instead of waiting.
constexpr int kLookupAttempts = 1000;

template <class Mutex>
bool tryLockBounded(Mutex& mutex) {
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    if (mutex.try_lock()) return true;
    std::this_thread::yield();
  }
  return false;
}

struct RecordRegistry {
  std::mutex mutex;
  std::unordered_map<ThreadPort, std::shared_ptr<internal::ThreadRecord>> records;
};

RecordRegistry& recordRegistry() {
  static NoDestructor<RecordRegistry> registry;  // never destroyed: threads end during exit
  return *registry;
}

ThreadPort systemThreadId() { return static_cast<ThreadPort>(::syscall(SYS_gettid)); }

// The calling thread's record, registered on first use and removed when the thread ends.
struct CurrentRecordHolder {
  ThreadPort port = 0;
  std::shared_ptr<internal::ThreadRecord> record;

  internal::ThreadRecord& get() {
    if (!record) {
      port = systemThreadId();
      record = std::make_shared<internal::ThreadRecord>();
      RecordRegistry& registry = recordRegistry();
      std::lock_guard lock(registry.mutex);
      registry.records[port] = record;
    }
    return *record;
  }

  ~CurrentRecordHolder() {
    if (!record) return;
    RecordRegistry& registry = recordRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.records.find(port);
    if (found != registry.records.end() && found->second == record) registry.records.erase(found);
  }
};
thread_local CurrentRecordHolder tlRecord;

// The record of the live thread with `port`, or empty (unknown, or the registry stayed busy).
std::shared_ptr<internal::ThreadRecord> recordOfThread(ThreadPort port) {
  RecordRegistry& registry = recordRegistry();
  if (!tryLockBounded(registry.mutex)) return nullptr;
  std::lock_guard lock(registry.mutex, std::adopt_lock);
  auto found = registry.records.find(port);
  return found == registry.records.end() ? nullptr : found->second;
}

void setSystemThreadName(const std::string& name) {
  if (name.empty()) return;
  // The system keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Keeps the calling thread's Thread object for the thread's lifetime and
// retires its run loop when the thread ends.
struct CurrentThreadHolder {
  std::shared_ptr<Thread> thread;
  ~CurrentThreadHolder() {
    if (!thread) return;
    Thread::Access::markFinished(*thread);
    internal::retireRunLoop(*thread->runLoop());
  }
};
thread_local CurrentThreadHolder tlCurrent;

void adopt(std::shared_ptr<Thread> thread) {
  tlRecord.get();
  Thread::Access::attachRecord(*thread, tlRecord.record);
  tlCurrent.thread = std::move(thread);
}

}  // namespace

Thread::Thread(std::string name)
    : id_{gNextThreadId.fetch_add(1)},
      name_(std::move(name)),
      dictionary_(std::make_shared<Dictionary>()),
      runLoop_(std::make_shared<RunLoop>(id_)) {}

Thread::~Thread() = default;

std::shared_ptr<Thread> Thread::start(std::string name, Task entry) {
  auto thread = Access::make(std::move(name));
  std::thread([thread, entry = std::move(entry)]() mutable {
    adopt(thread);
    setSystemThreadName(thread->name());
    try {
      entry();
    } catch (...) {
      reportTaskException(thread->name(), std::current_exception());
    }
  }).detach();
  return thread;
}

std::shared_ptr<Thread> Thread::startRunLoopThread(std::string name) {
  return start(std::move(name), [] { RunLoop::current()->run(); });
}

Thread& Thread::current() { return *currentShared(); }

std::shared_ptr<Thread> Thread::currentShared() {
  if (!tlCurrent.thread) adopt(Access::make(""));
  return tlCurrent.thread;
}

ThreadId Thread::currentId() { return current().id(); }

bool Thread::isMainThread() { return platform::isMainThread(); }

std::string Thread::name() const {
  MutexLock lock(mutex_);
  return name_;
}

void Thread::setName(std::string name) {
  {
    MutexLock lock(mutex_);
    name_ = name;
    if (record_) {
      std::lock_guard recordLock(record_->mutex);
      record_->name = name;
    }
  }
  if (tlCurrent.thread.get() == this) setSystemThreadName(name);
}

ThreadPort Thread::currentPort() {
  static thread_local const ThreadPort port = systemThreadId();
  return port;
}

std::optional<std::string> Thread::nameOfThreadWithPort(ThreadPort port) {
  try {
    const std::shared_ptr<internal::ThreadRecord> record = recordOfThread(port);
    if (!record || !tryLockBounded(record->mutex)) return std::nullopt;
    std::lock_guard lock(record->mutex, std::adopt_lock);
    if (record->name.empty()) return std::nullopt;
    return record->name;
  } catch (...) {
    return std::nullopt;  // out of memory copying the name
  }
}

bool Thread::isFinished() const {
  MutexLock lock(mutex_);
  return finished_;
}

namespace internal {

const std::string* exchangeRunningQueueLabel(const std::string* label) {
  ThreadRecord& record = tlRecord.get();
  std::lock_guard lock(record.mutex);
  const std::string* previous = record.queueLabel;
  record.queueLabel = label;
  return previous;
}

std::optional<std::string> runningQueueLabelOfThread(std::uint32_t port) {
  try {
    const std::shared_ptr<ThreadRecord> record = recordOfThread(port);
    if (!record || !tryLockBounded(record->mutex)) return std::nullopt;
    std::lock_guard lock(record->mutex, std::adopt_lock);
    // Still marked, so the task runs and its queue's label is alive.
    if (!record->queueLabel) return std::nullopt;
    return *record->queueLabel;
  } catch (...) {
    return std::nullopt;
  }
}

std::shared_ptr<Thread> adoptCurrentThread(std::string name) {
  if (!tlCurrent.thread)
    adopt(Thread::Access::make(name));
  else
    tlCurrent.thread->setName(name);
  setSystemThreadName(name);
  return tlCurrent.thread;
}

std::shared_ptr<Thread> mainThread() {
  std::lock_guard lock(mainMutex());
  auto& slot = mainThreadSlot();
  if (!slot) {
    slot = Thread::startRunLoopThread("main");
    gMainThreadId.store(slot->id().value);
  }
  return slot;
}

}  // namespace internal

bool adoptCurrentThreadAsMainThread() {
  std::lock_guard lock(mainMutex());
  auto& slot = mainThreadSlot();
  if (slot) return false;
  slot = Thread::currentShared();
  gMainThreadId.store(slot->id().value);
  return true;
}

bool isMainThread() {
  std::uint64_t main = gMainThreadId.load();
  return main != 0 && Thread::currentId().value == main;
}

}  // namespace platform
