#include "platform/Locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

// Each reader waits inside the lock for all the others: it only completes if
// they hold it at once. A writer meanwhile cannot get in.
TEST(ReadWriteLockTest, ReadersHoldTheLockTogether) {
  constexpr int kReaders = 4;
  ReadWriteLock lock;
  std::latch allInside(kReaders + 1);
  std::latch release(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      auto inside = [&] {
        allInside.count_down();
        release.wait();
      };
      if (i % 2 == 0) {
        ReadWriteLock::ReadGuard guard(lock);
        inside();
      } else {
        std::shared_lock guard(lock);
        inside();
      }
    });
  }
  allInside.arrive_and_wait();
  EXPECT_FALSE(lock.tryLockWrite());
  EXPECT_TRUE(lock.tryLockRead());
  lock.unlockRead();
  release.count_down();
  joinAll(readers);
  ASSERT_TRUE(lock.tryLockWrite());
  EXPECT_FALSE(lock.tryLockRead());
  lock.unlockWrite();
}

// Writers and readers hammer one lock through every entry point; a writer is
// never inside together with anyone, and readers see whole updates.
TEST(ReadWriteLockTest, WritersAreExclusive) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  ReadWriteLock lock;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<int> violations{0};
  long first = 0;  // plain fields: the lock alone keeps them consistent
  long second = 0;

  auto asWriter = [&] {
    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) ++violations;
    ++first;
    ++second;
    writersInside.fetch_sub(1);
  };
  auto asReader = [&] {
    readersInside.fetch_add(1);
    if (writersInside.load() != 0 || first != second) ++violations;
    readersInside.fetch_sub(1);
  };

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        switch ((t + r) % 4) {
          case 0: lock.write(asWriter); break;
          case 1: {
            std::unique_lock guard(lock);
            asWriter();
            break;
          }
          case 2: lock.read(asReader); break;
          default: {
            ReadWriteLock::ReadGuard guard(lock);
            asReader();
          }
        }
      }
    });
  }
  joinAll(threads);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(first, kThreads * kRounds / 2);
  EXPECT_EQ(lock.read([&] { return second; }), first);
}

TEST(RecursiveLockTest, ReentersOnItsThreadAndExcludesOthers) {
  RecursiveLock lock("store");
  EXPECT_EQ(lock.name(), "store");
  EXPECT_EQ(RecursiveLock().name(), "");

  auto otherThreadGetsIn = [&] {
    bool got = false;
    std::thread([&] {
      got = lock.tryLock();
      if (got) lock.unlock();
    }).join();
    return got;
  };

  int value = lock.withLock([&] {
    EXPECT_TRUE(lock.tryLock());  // again, on the same thread
    lock.unlock();
    EXPECT_FALSE(otherThreadGetsIn());
    return lock.withLock([] { return 42; });
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(otherThreadGetsIn());

  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(otherThreadGetsIn());  // released by the throw
}

TEST(SynchronizedTest, SameKeyExcludesAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  long counter = 0;  // deliberately not atomic
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Built at run time in each thread: the key is its text, not its address.
      std::string key = std::string("locks-test.") + "counter";
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) synchronized(key, [&] { ++counter; });
    });
  }
  joinAll(threads);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(SynchronizedTest, ReentersTheSameKeyAndReturnsTheResult) {
  std::string outer = synchronized("locks-test.nested", [] {
    return synchronized("locks-test.nested", [] {
      return synchronized(std::string("locks-test.nested"), [] { return std::string("inner"); });
    });
  });
  EXPECT_EQ(outer, "inner");
}

// A holds "a" until B, from inside "b", lets it go: that only finishes if "b"
// does not wait for "a".
TEST(SynchronizedTest, DifferentKeysDoNotBlockEachOther) {
  std::latch aInside(1);
  std::latch releasedByB(1);
  std::thread a([&] {
    synchronized("locks-test.a", [&] {
      aInside.count_down();
      releasedByB.wait();
    });
  });
  std::thread b([&] {
    aInside.wait();
    synchronized("locks-test.b", [&] { releasedByB.count_down(); });
  });
  a.join();
  b.join();
}

TEST(OnceFlagTest, RunsOnceAcrossThreads) {
  constexpr int kThreads = 16;
  OnceFlag flag;
  int runs = 0;  // written by the one run, read by all after callOnce returns
  std::atomic<int> sawRun{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      callOnce(flag, [&] { ++runs; });
      if (runs == 1) ++sawRun;
    });
  }
  joinAll(threads);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawRun.load(), kThreads);
  EXPECT_TRUE(flag.isDone());
}

TEST(OnceFlagTest, ThrowLeavesTheFlagUnsetForTheNextCall) {
  OnceFlag flag;
  int runs = 0;
  EXPECT_THROW(callOnce(flag,
                        [&] {
                          ++runs;
                          throw std::runtime_error("not yet");
                        }),
               std::runtime_error);
  EXPECT_FALSE(flag.isDone());
  callOnce(flag, [&] { ++runs; });
  callOnce(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(flag.isDone());
}

}  // namespace
}  // namespace platform
