#pragma once
// The entry point for remote calls. A caller describes the method and hands the parameters; the
// client picks the call's configuration, builds a KMRpcOperation, runs it on its request queue
// (at most 10 at once) with every connection on the one RPC thread, and either blocks the caller
// until the operation has finished (synchronous calls: the result, nothing, or a thrown
// KMRpcException) or calls back on the main thread (executeMethodAsync).
//
//   nembril::KMRpcMethod method;
//   method.operationType = "com.demo.echo";
//   platform::Value result = nembril::KMRpcClient::defaultClient().executeMethod(method, params);
//
// An interceptor (the class named by KMRpcInterface commonInterceptorClassName, made from the
// platform class registry in the background when the client is created) sees every synchronous
// operation before and after it runs; synchronous calls wait (a platform wait) until that lookup
// has ended.
//
// Threads: call from any thread but the RPC thread (a synchronous call made there would block the
// only thread that can finish it: it throws code 0 instead). Cancelling may come from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nembril/RPC/KMRpcConfig.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "nembril/RPC/KMRpcException.h"
#include "nembril/RPC/KMRpcMethod.h"
#include "nembril/RPC/KMRpcOperation.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/Object.h"
#include "platform/Operation.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/URL.h"
#include "platform/Value.h"

namespace nembril {

/// The most operations the request queue runs at once.
inline constexpr int kKMRpcClientMaxConcurrentOperations = 10;
/// The reason of the exception a synchronous call made on the RPC thread throws.
inline constexpr std::string_view kKMRpcCallOnRPCThreadReason =
    "A synchronous RPC call cannot be made on the RPC thread: it would wait for itself";

/// What an interceptor answers; a host class registered in the platform class registry derives
/// from platform::Object and from this.
class KMRpcInterceptor {
 public:
  virtual ~KMRpcInterceptor() = default;
  /// `beforeRpcOperation:`, before the operation is queued.
  virtual void beforeRpcOperation(const std::shared_ptr<KMRpcOperation>& operation) {}
  /// `afterRpcOperation:`, once it has finished: the operation whose result or error the call
  /// answers from then on.
  virtual std::shared_ptr<KMRpcOperation> afterRpcOperation(std::shared_ptr<KMRpcOperation> operation) {
    return operation;
  }
  /// `handleException:`, for an exception that escaped an asynchronous caller's callback.
  virtual void handleException(const KMRpcException& exception) {}
};

/// An operation carried as a user-information value (the "operation" entry of an exception).
class KMRpcOperationObject final : public platform::Object {
 public:
  explicit KMRpcOperationObject(std::shared_ptr<KMRpcOperation> operation) : operation(std::move(operation)) {}
  std::string className() const override { return "KMRpcOperation"; }
  std::shared_ptr<KMRpcOperation> operation;
};

class KMRpcClient {
 public:
  using ResponseHeaderBlock = KMRpcOperation::ResponseBlock;
  using CompletionBlock =
      std::function<void(const platform::Value& result, const std::optional<platform::Error>& error)>;

  /// The client of the process, made on first use; lives for the process.
  static KMRpcClient& defaultClient();

  KMRpcClient(const KMRpcClient&) = delete;
  KMRpcClient& operator=(const KMRpcClient&) = delete;
  ~KMRpcClient();

  // --- Synchronous calls (the result, nothing, or a thrown KMRpcException) ---------------

  /// `executeMethod:params:`: the thread's "rpc-header" context as header fields, no callback.
  platform::Value executeMethod(const KMRpcMethod& method, const platform::Array& params);
  /// `executeMethod:params:requestHeaderField:responseHeaderFields:`.
  platform::Value executeMethod(const KMRpcMethod& method, const platform::Array& params,
                                std::optional<platform::Dictionary> requestHeaderField,
                                ResponseHeaderBlock responseHeaderFields);
  /// `executeMethod:data:requestHeaderField:responseHeaderFields:`: a raw-data call (the method
  /// is marked isNSData; nothing stands as the null object).
  platform::Value executeMethodData(KMRpcMethod method, std::optional<platform::Bytes> data,
                                    std::optional<platform::Dictionary> requestHeaderField,
                                    ResponseHeaderBlock responseHeaderFields);
  /// `executeMethod:params:requestHeaderField:customContext:responseHeaderFields:`: a call to the
  /// custom gateway of the context (a KMCustomRpcOperation, no interceptor).
  platform::Value executeMethod(const KMRpcMethod& method, const platform::Array& params,
                                std::optional<platform::Dictionary> requestHeaderField,
                                const KMCustomContext& customContext, ResponseHeaderBlock responseHeaderFields);
  /// `executeMethod:data:requestHeaderField:customContext:responseHeaderFields:`.
  platform::Value executeMethodData(KMRpcMethod method, std::optional<platform::Bytes> data,
                                    std::optional<platform::Dictionary> requestHeaderField,
                                    const KMCustomContext& customContext, ResponseHeaderBlock responseHeaderFields);
  /// `executeRpc:params:options:`: the parameters as JSON text; text that is not JSON throws
  /// code 5. An "signCheck" entry in the options turns signing on.
  platform::Value executeRpc(std::string_view operationType, std::string_view params,
                             const platform::Dictionary& options = {});
  /// `executeOperation:` (the operation's own responseBlock as callback).
  platform::Value executeOperation(const std::shared_ptr<KMRpcOperation>& operation);
  /// `executeOperation:responseHeaderFields:`: runs and waits.
  platform::Value executeOperation(std::shared_ptr<KMRpcOperation> operation, ResponseHeaderBlock responseHeaderFields);
  /// `readCacheMethod:params:`: the answer kept for strategies 3 (`user` off) and 4 (on), or
  /// nothing; nothing is sent.
  platform::Value readCacheMethod(const KMRpcMethod& method, const platform::Array& params);

  // --- Asynchronous call ---------------------------------------------------------------

  /// `executeMethodAsync:params:completionBlock:`: a form-shape call to the preferred
  /// configuration's gateway; the completion runs once on the main thread with the operation's
  /// result and error. Answers the queued operation at once.
  std::shared_ptr<KMRpcOperation> executeMethodAsync(const KMRpcMethod& method, const platform::Array& params,
                                                     CompletionBlock completionBlock);

  // --- Cancelling ----------------------------------------------------------------------

  /// `cancelAllOperationsInThread:`: the queue's operations created on that thread.
  void cancelAllOperationsInThread(platform::ThreadId thread);
  /// `cancelAllOperations`: every operation of the queue, then every locked operation.
  void cancelAllOperations();
  /// Operations cancelled together with the queue by cancelAllOperations.
  void addLockedOperation(std::shared_ptr<platform::Operation> operation);
  void removeLockedOperation(const std::shared_ptr<platform::Operation>& operation);

  // --- Configuration (forwarded to the configuration manager) --------------------------

  std::shared_ptr<KMRpcConfig> configForScope(int scope);
  /// Scope 0 with the cookie storage on also restores the saved gateway cookies, once per process.
  void setConfig(std::shared_ptr<KMRpcConfig> config, int scope);
  std::shared_ptr<KMRpcConfig> preferredConfig(std::optional<std::string_view> operationType = std::nullopt);
  void removeAllCDNConfig();
  void removeResendConfig();
  void addRetryableOperationType(std::optional<std::string_view> operationType, std::optional<std::string_view> value);

  // --- Properties ----------------------------------------------------------------------

  std::shared_ptr<platform::OperationQueue> requestQueue() const { return requestQueue_; }
  KMRpcConfigManager& configManager() const { return configManager_; }
  std::optional<platform::URL> gatewayURL() const;
  void setGatewayURL(std::optional<platform::URL> url);
  bool interceptorsInstalled() const { return interceptorsInstalled_.load(std::memory_order_acquire); }
  /// Waits until the interceptor lookup has ended; may be nothing.
  std::shared_ptr<KMRpcInterceptor> interceptor();

  // --- Threads -------------------------------------------------------------------------

  /// `RPCRequestThread`: the one RPC thread, started on first use, running its run loop for ever.
  static std::shared_ptr<platform::Thread> RPCRequestThread();

 private:
  friend class platform::NoDestructor<KMRpcClient>;
  KMRpcClient();
  void installInterceptor();
  void waitForInterceptorInstall();
  void applicationDidEnterBackground();
  void applicationWillTerminate();
  [[noreturn]] static void raiseExceptionWithOperation(const std::shared_ptr<KMRpcOperation>& operation,
                                                       const platform::Error& error);

  std::shared_ptr<platform::OperationQueue> requestQueue_;
  KMRpcConfigManager& configManager_;

  mutable platform::Mutex mutex_;
  std::vector<std::shared_ptr<platform::Operation>> lockedOperations_ GUARDED_BY(mutex_);
  std::optional<platform::URL> gatewayURL_ GUARDED_BY(mutex_);
  std::shared_ptr<KMRpcInterceptor> interceptor_ GUARDED_BY(mutex_);

  std::atomic<bool> interceptorsInstalled_{false};
  platform::Event installed_;
  std::atomic<bool> terminateCookieSaved_{false};

  // Last, so they are removed (waiting for a running handler) before anything a handler uses goes.
  platform::ObserverToken backgroundObserver_;
  platform::ObserverToken terminateObserver_;
};

}  // namespace nembril
