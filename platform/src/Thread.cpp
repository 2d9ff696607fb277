#include "platform/Thread.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/Diagnostics.h"
#include "platform/MainThread.h"
#include "platform/RunLoop.h"
#include "platform/internal/ThreadInternal.h"

namespace platform {

struct Thread::Access {
  static std::shared_ptr<Thread> make(std::string name) {
    return std::shared_ptr<Thread>(new Thread(std::move(name)));
  }
  static void markFinished(Thread& thread) {
    std::lock_guard lock(thread.mutex_);
    thread.finished_ = true;
  }
};

namespace {

std::atomic<std::uint64_t> gNextThreadId{1};
std::atomic<std::uint64_t> gMainThreadId{0};

std::mutex& mainMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Thread>& mainThreadSlot() {
  static auto* slot = new std::shared_ptr<Thread>;
  return *slot;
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
  std::lock_guard lock(mutex_);
  return name_;
}

void Thread::setName(std::string name) {
  {
    std::lock_guard lock(mutex_);
    name_ = name;
  }
  if (tlCurrent.thread.get() == this) setSystemThreadName(name);
}

bool Thread::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

namespace internal {

std::shared_ptr<Thread> adoptCurrentThread(std::string name) {
  if (!tlCurrent.thread) adopt(Thread::Access::make(name));
  else tlCurrent.thread->setName(name);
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
