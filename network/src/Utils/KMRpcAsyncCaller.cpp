/*
 * Runs a block on a serial queue of its own, then a completion on the main thread or on that same
 * queue. While the block runs, the caller sits in the thread's dictionary, where asyncCaller finds
 * it and addOperation can attach work to it. Cancelling is cooperative: cancel() cancels the
 * attached operations but does not interrupt the block, and the completion still runs. mutex_
 * guards the queue, the thread and the operation list.
 */
#include "nembril/Utils/KMRpcAsyncCaller.h"

#include <exception>

#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/RPC/KMRpcClient.h"
#include "nembril/RPC/KMRpcException.h"
#include "nembril/Utils/ExMainCall.h"
#include "platform/DispatchQueue.h"

namespace nembril {

// Null on a thread that isn't running a caller's block at the moment.
std::shared_ptr<KMRpcAsyncCaller> asyncCaller(platform::Thread& thread) {
  const platform::Value* entry = thread.threadDictionary().find(kKMAsyncCallerThreadKey);
  return entry ? entry->asObjectOf<KMRpcAsyncCaller>() : nullptr;
}

void setAsyncCaller(platform::Thread& thread, const std::shared_ptr<KMRpcAsyncCaller>& caller) {
  if (caller) {
    thread.threadDictionary().set(std::string(kKMAsyncCallerThreadKey), platform::Value(caller));
  } else {
    thread.threadDictionary().remove(kKMAsyncCallerThreadKey);
  }
}

std::shared_ptr<KMRpcAsyncCaller> KMRpcAsyncCaller::callAsyncBlock(Block block, Block completion) {
  auto caller = std::make_shared<KMRpcAsyncCaller>();
  caller->startAsyncBlock(std::move(block), std::move(completion));
  return caller;
}

std::shared_ptr<KMRpcAsyncCaller> KMRpcAsyncCaller::callNoMainThreadAsyncBlock(Block block, Block completion) {
  auto caller = std::make_shared<KMRpcAsyncCaller>();
  caller->startNoMainThreadAsyncBlock(std::move(block), std::move(completion));
  return caller;
}

void KMRpcAsyncCaller::startAsyncBlock(Block block, Block completion) {
  start(std::move(block), std::move(completion), true);
}

void KMRpcAsyncCaller::startNoMainThreadAsyncBlock(Block block, Block completion) {
  start(std::move(block), std::move(completion), false);
}

void KMRpcAsyncCaller::start(Block block, Block completion, bool completionOnMain) {
  // The caller keeps its queue: the last reference to a queue, let go of on another thread, waits
  // until the queue has run what it holds, which would make start() wait for the work.
  auto queue = platform::DispatchQueue::createSerial("com.orsalo.mobile.foundation.KMAsyncCaller");
  {
    platform::MutexLock lock(mutex_);
    queue_ = queue;
  }
  // Needs a shared owner, hence make_shared in the static functions. The captured pointer keeps
  // the caller alive until the completion has run, even if nobody kept the returned one.
  auto self = shared_from_this();
  queue->async([self, block = std::move(block), completion = std::move(completion), completionOnMain] {
    {
      // The lock ends before the block starts, because the block may call addOperation or cancel,
      // which take mutex_ themselves.
      platform::MutexLock lock(self->mutex_);
      self->asyncThread_ = platform::Thread::currentShared();
    }
    self->callerThreadExecuteBlock(block);
    if (completionOnMain) {
      ExMainACall_Nembril(
          __func__, 0, [self, completion] { self->callerThreadCompletionBlock(completion); }, 0);
    } else {
      self->callerThreadCompletionBlock(completion);
    }
  });
}

void KMRpcAsyncCaller::callerThreadExecuteBlock(const Block& block) {
  platform::Thread& thread = platform::Thread::current();
  // Set for the length of the block. Exceptions are caught below so that the entry is removed in
  // that case too and later work on this thread doesn't find an old caller.
  setAsyncCaller(thread, shared_from_this());
  try {
    if (block) block();
  } catch (...) {
    // Once cancelled, an exception from the block is dropped without reaching the interceptor.
    if (!isCancelled()) handleException(std::current_exception());
  }
  setAsyncCaller(thread, nullptr);
}

void KMRpcAsyncCaller::callerThreadCompletionBlock(const Block& completion) {
  // Set before the completion runs, so a cancel() made inside it returns at once.
  finished_.store(true);
  try {
    // If this throws, the completion is skipped; if the completion throws, afterCompleteAction is.
    // The exception is printed and goes no further.
    beforeCompleteAction();
    if (completion) completion();
    afterCompleteAction();
  } catch (const std::exception& e) {
    KMConsolePrint("%@", e.what());
  } catch (...) {
    KMConsolePrint("%@", "unknown exception");
  }
}

// Rethrows to sort by type: a KMRpcException goes to the client's interceptor if there is one,
// anything else is swallowed.
void KMRpcAsyncCaller::handleException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const KMRpcException& rpcException) {
    if (auto interceptor = KMRpcClient::defaultClient().interceptor()) interceptor->handleException(rpcException);
  } catch (...) {
  }
}

void KMRpcAsyncCaller::cancel() {
  if (isFinished()) return;
  cancelled_.store(true);
  // Strong references are collected under the lock and cancelled after it, so an operation that
  // calls back into this object doesn't meet a held mutex_.
  std::vector<std::shared_ptr<platform::Operation>> operations;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& weak : operations_)
      if (auto operation = weak.lock()) operations.push_back(std::move(operation));
  }
  for (const auto& operation : operations) operation->cancel();
}

void KMRpcAsyncCaller::addOperation(const std::shared_ptr<platform::Operation>& operation) {
  {
    platform::MutexLock lock(mutex_);
    // Operations are held weakly, so the list doesn't keep finished ones alive; dead entries are
    // cleared on each addition.
    std::erase_if(operations_, [](const std::weak_ptr<platform::Operation>& weak) { return weak.expired(); });
    operations_.push_back(operation);
  }
  // Checked after the insertion, while cancel() sets the flag before reading the list. An
  // operation added during a cancel() is therefore caught by one side or by both.
  if (isCancelled()) operation->cancel();
}

std::shared_ptr<platform::Thread> KMRpcAsyncCaller::asyncThread() const {
  platform::MutexLock lock(mutex_);
  return asyncThread_.lock();
}

}  // namespace nembril
