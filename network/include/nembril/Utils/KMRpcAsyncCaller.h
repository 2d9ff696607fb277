#pragma once
// Runs a caller's work on a worker thread of its own so that the synchronous calls made inside
// it can be cancelled as a group, then runs the completion on the main thread (or the worker).
//
//   auto caller = nembril::KMRpcAsyncCaller::callAsyncBlock(
//       [] { auto r = nembril::KMRpcClient::defaultClient().executeMethod(method, params); ... },
//       [] { /* main thread */ });
//   caller->cancel();   // the calls it started raise their cancel error (code 4) inside the work
//
// A caller cancels only the operations its own work created (the client tags each operation with
// the caller of the thread it was run from), never those of another caller.
//
// Thread-safe: cancel() and the flags may be used from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/Locks.h"
#include "platform/Object.h"
#include "platform/Operation.h"
#include "platform/Thread.h"

namespace nembril {

class KMRpcException;

/// The thread-dictionary key of a thread's caller.
inline constexpr std::string_view kKMAsyncCallerThreadKey = "com.orsalo.mobile.foundation.KMAsyncCaller";

class KMRpcAsyncCaller : public platform::Object, public std::enable_shared_from_this<KMRpcAsyncCaller> {
 public:
  using Block = std::function<void()>;

  /// `callAsyncBlock:completion:`: a new caller, started; the completion on the main thread.
  static std::shared_ptr<KMRpcAsyncCaller> callAsyncBlock(Block block, Block completion);
  /// `callNoMainThreadAsyncBlock:completion:`: the completion on the worker thread.
  static std::shared_ptr<KMRpcAsyncCaller> callNoMainThreadAsyncBlock(Block block, Block completion);

  KMRpcAsyncCaller() = default;
  ~KMRpcAsyncCaller() override = default;
  std::string className() const override { return "KMRpcAsyncCaller"; }

  void startAsyncBlock(Block block, Block completion);
  void startNoMainThreadAsyncBlock(Block block, Block completion);
  /// When not finished: marks the caller cancelled and cancels the operations its work started.
  void cancel();

  bool isCancelled() const { return cancelled_.load(); }
  bool isFinished() const { return finished_.load(); }
  std::shared_ptr<platform::Thread> asyncThread() const;

  /// On the worker: the thread's caller is this one while `block` runs; an exception is caught
  /// and, unless the caller was cancelled, handed to handleException.
  void callerThreadExecuteBlock(const Block& block);
  /// Marks the caller finished, then beforeCompleteAction, the completion, afterCompleteAction;
  /// an exception is caught and printed.
  void callerThreadCompletionBlock(const Block& completion);
  /// A KMRpcException goes to the default client's interceptor; anything else is dropped.
  virtual void handleException(std::exception_ptr exception);
  virtual void beforeCompleteAction() {}
  virtual void afterCompleteAction() {}

  /// The client's tag: an operation run from this caller's work (cancelled at once when the
  /// caller already was).
  void addOperation(const std::shared_ptr<platform::Operation>& operation);

 private:
  void start(Block block, Block completion, bool completionOnMain);

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  mutable platform::Mutex mutex_;
  std::shared_ptr<platform::DispatchQueue> queue_ GUARDED_BY(mutex_);
  std::weak_ptr<platform::Thread> asyncThread_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<platform::Operation>> operations_ GUARDED_BY(mutex_);
};

/// The thread category: the caller stored in the thread's own dictionary (nothing removes it).
/// Touch a thread's entry only from that thread.
std::shared_ptr<KMRpcAsyncCaller> asyncCaller(platform::Thread& thread);
void setAsyncCaller(platform::Thread& thread, const std::shared_ptr<KMRpcAsyncCaller>& caller);

}  // namespace nembril
