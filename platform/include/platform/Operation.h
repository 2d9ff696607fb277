#pragma once
// Operations and operation queues.
//
// An Operation is ready, then executing, then finished; it can be cancelled
// at any time. The base class keeps that state itself: override main() for
// work that runs to its end inside start(). A concurrent operation overrides
// start() (and isConcurrent()), begins its work and returns; it finishes
// later, from any thread. Subclasses with their own state machine override
// isReady(), isExecuting() and isFinished() and call notifyStateChanged()
// after every change, so queues and waiters see it.
//
// An OperationQueue starts ready operations in the order they were added, at
// most maxConcurrentOperationCount() at once, each start() on a worker thread
// of the queue's own. A concurrent operation keeps its slot until it reports
// itself finished.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Sync.h"

namespace platform {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  /// Begins the operation. The base version finishes a cancelled operation
  /// at once; otherwise it runs main() between executing and finished.
  virtual void start();
  virtual void main() {}
  /// True for operations whose start() returns before they finish.
  virtual bool isConcurrent() const { return false; }

  virtual bool isReady() const;
  virtual bool isExecuting() const;
  virtual bool isFinished() const;
  bool isCancelled() const;
  /// Marks the operation cancelled; what that stops is up to the operation.
  virtual void cancel();

  /// Runs once, on a global queue, after the operation has finished.
  void setCompletionBlock(std::function<void()> block);

  /// Blocks until the operation has finished (a platform wait).
  void waitUntilFinished();

  void setName(std::string name);
  std::string name() const;

 protected:
  /// For subclasses that keep the base state: moves to executing or finished
  /// and announces the change.
  void setExecuting();
  void setFinished();

  /// Announces that isReady(), isExecuting() or isFinished() may have changed.
  /// Call it outside any lock the operation's own getters take.
  void notifyStateChanged();

 private:
  friend class OperationQueue;
  enum class State { Ready, Executing, Finished };

  mutable Mutex mutex_;
  ConditionVariable finishedCv_;
  State state_ GUARDED_BY(mutex_) = State::Ready;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  bool finishSeen_ GUARDED_BY(mutex_) = false;
  std::function<void()> completion_ GUARDED_BY(mutex_);
  std::string name_ GUARDED_BY(mutex_);
  std::weak_ptr<OperationQueue> queue_ GUARDED_BY(mutex_);
};

/// An operation that runs one function.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> create(std::function<void()> block);
  explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
  void main() override {
    if (block_) block_();
  }

 private:
  std::function<void()> block_;
};

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  /// The count meaning "as many as the queue sees fit" (at most kDefaultLimit).
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;
  static constexpr int kDefaultLimit = 64;

  static std::shared_ptr<OperationQueue> create(std::string name = {});
  ~OperationQueue();

  void addOperation(std::shared_ptr<Operation> operation);
  std::shared_ptr<BlockOperation> addOperationWithBlock(std::function<void()> block);

  /// The operations added and not yet finished, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;
  void cancelAllOperations();
  void waitUntilAllOperationsAreFinished();

  void setMaxConcurrentOperationCount(int count);
  int maxConcurrentOperationCount() const;
  void setSuspended(bool suspended);
  bool isSuspended() const;
  const std::string& name() const { return name_; }

  struct Impl;
  explicit OperationQueue(std::string name);

 private:
  friend class Operation;
  void operationChanged(const std::shared_ptr<Operation>& operation);
  void pump();

  std::string name_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
