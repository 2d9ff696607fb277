#pragma once
// Threads: long-lived named threads (most of them run a run loop for ever),
// a comparable identity for the current thread, and a per-thread dictionary.
// Threads the platform did not start get their Thread object on first use.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Closure.h"
#include "platform/Locks.h"
#include "platform/Value.h"

namespace platform {

class RunLoop;

namespace internal {
struct ThreadRecord;
}  // namespace internal

/// The kernel's number for a thread of the process (its thread id), as a
/// crash reporter names the crashed thread. Unique among the live threads;
/// the kernel may give it to a new thread once the old one has ended.
using ThreadPort = std::uint32_t;

/// A comparable, hashable identity of a thread; never reused within the process.
struct ThreadId {
  std::uint64_t value = 0;
  friend auto operator<=>(const ThreadId&, const ThreadId&) = default;
};

class Thread : public std::enable_shared_from_this<Thread> {
 public:
  /// Starts a named thread running `entry`. The thread is detached: it lives
  /// until `entry` returns (for the threads of this system, for ever).
  static std::shared_ptr<Thread> start(std::string name, Task entry);

  /// Starts a named thread that runs its run loop for ever; post work to it
  /// through runLoop().
  static std::shared_ptr<Thread> startRunLoopThread(std::string name);

  /// The calling thread.
  static Thread& current();
  static std::shared_ptr<Thread> currentShared();
  static ThreadId currentId();

  /// True on the main thread (see MainThread.h).
  static bool isMainThread();

  /// The calling thread's port.
  static ThreadPort currentPort();

  /// The name (name()) of the live thread with `port`, for crash reports.
  /// Nothing when no live thread of the platform has that port (a thread
  /// that never touched its Thread object nor ran a queue task is unknown),
  /// when its name is empty, or when its record is being changed by a thread
  /// that does not let go (the lookup tries a bounded number of times and
  /// never blocks: a crash reporter calls it while other threads stand still).
  static std::optional<std::string> nameOfThreadWithPort(ThreadPort port);

  ThreadId id() const { return id_; }
  std::string name() const;
  /// Renames the thread (the system's thread name is set when called on the thread itself).
  void setName(std::string name);

  /// The thread's own dictionary. Touch it only from the thread itself.
  Dictionary& threadDictionary() { return *dictionary_; }

  /// The thread's run loop (created with the thread).
  std::shared_ptr<RunLoop> runLoop() const { return runLoop_; }

  /// True once the thread's entry has returned.
  bool isFinished() const;

  ~Thread();

  struct Access;  // platform-internal construction

 private:
  explicit Thread(std::string name);

  ThreadId id_;
  mutable Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  std::shared_ptr<Dictionary> dictionary_;
  std::shared_ptr<RunLoop> runLoop_;
  bool finished_ GUARDED_BY(mutex_) = false;
  // The crash-lookup record of the system thread that adopted this object.
  std::shared_ptr<internal::ThreadRecord> record_ GUARDED_BY(mutex_);
};

}  // namespace platform

template <>
struct std::hash<platform::ThreadId> {
  std::size_t operator()(const platform::ThreadId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
