/*
 * Runs RPC calls for callers that want to block and for callers that want a callback. The
 * synchronous overloads build an operation from the method, its parameters and a config or custom
 * context, and meet in executeOperation(), which queues it, waits for it and returns the result or
 * throws. Calls with a stored-answer strategy return before an operation is built. The
 * asynchronous call queues its operation directly and passes result and error to a block.
 * Construction starts the interceptor lookup on a background queue, and synchronous operations
 * wait for that lookup. mutex_ guards the interceptor, the gateway URL and the list of locked
 * operations.
 */
#include "nembril/RPC/KMRpcClient.h"

#include <exception>

#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/HTTPCookie/ZRHTTPCookieUtils.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMCustomRpcOperation.h"
#include "nembril/RPC/KMJsonDecoder.h"
#include "nembril/RPC/KMRpcContext.h"
#include "nembril/RPC/KMRpcError.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "nembril/Utils/ExMainCall.h"
#include "nembril/Utils/KMRpcAsyncCaller.h"
#include "platform/ClassRegistry.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/NoDestructor.h"
#include "platform/RunLoop.h"

namespace nembril {

namespace {

constexpr std::string_view kRPCThreadName = "com.orsalo.Tarvek.network.rpc";

// The cancel code of the URL domain: an operation that carries it before it is queued was
// cancelled before it ran.
constexpr long kCancelledBeforeRun = -999;

}  // namespace

KMRpcClient& KMRpcClient::defaultClient() {
  // This instance is not destroyed at exit, so the `this` held by the notification observers and
  // the queued interceptor lookup stays valid.
  static platform::NoDestructor<KMRpcClient> client;
  return *client;
}

KMRpcClient::KMRpcClient()
    : requestQueue_(platform::OperationQueue::create("KMRpcClient.requestQueue")),
      configManager_(KMRpcConfigManager::defaultManager()) {
  auto& center = platform::NotificationCenter::defaultCenter();
  backgroundObserver_ = center.addObserver(std::string(platform::kApplicationDidEnterBackgroundNotification),
                                           [this](const platform::Notification&) { applicationDidEnterBackground(); });
  terminateObserver_ = center.addObserver(std::string(platform::kApplicationWillTerminateNotification),
                                          [this](const platform::Notification&) { applicationWillTerminate(); });
  requestQueue_->setMaxConcurrentOperationCount(kKMRpcClientMaxConcurrentOperations);
  KMRpcInterface::sharedInstance()->readPrivateHeadersFromPlist();
  // The lookup runs outside the constructor. An interceptor whose own constructor asks for
  // defaultClient() would otherwise re-enter the initialisation of that static on the same thread.
  platform::DispatchQueue::global(platform::QueuePriority::Default)->async([this] { installInterceptor(); });
}

KMRpcClient::~KMRpcClient() = default;

void KMRpcClient::installInterceptor() {
  std::shared_ptr<KMRpcInterceptor> found;
  // A standard exception from the lookup or the constructor counts as having no interceptor.
  // Control must still reach the store and the signal at the end, or calls waiting for the install
  // would stay blocked.
  try {
    const auto name = KMRpcInterface::sharedInstance()->commonInterceptorClassName();
    if (name && !name->empty()) {
      if (auto cls = platform::classFromString(*name)) {
        found = std::dynamic_pointer_cast<KMRpcInterceptor>(cls->createInstance());
        if (!found) KMConsolePrint("RPC interceptor class %@ is not an interceptor", *name);
      }
    }
  } catch (const std::exception& e) {
    KMConsolePrint("%@", e.what());
  }
  {
    platform::MutexLock lock(mutex_);
    interceptor_ = std::move(found);
  }
  // The order matters: the pointer is stored first, then the flag with release order, then the
  // signal. A thread that sees the flag skips the wait and must find the pointer in place.
  interceptorsInstalled_.store(true, std::memory_order_release);
  installed_.signal();
}

void KMRpcClient::waitForInterceptorInstall() {
  if (!interceptorsInstalled()) installed_.wait();
}

std::shared_ptr<KMRpcInterceptor> KMRpcClient::interceptor() {
  waitForInterceptorInstall();
  platform::MutexLock lock(mutex_);
  return interceptor_;
}

std::optional<platform::URL> KMRpcClient::gatewayURL() const {
  platform::MutexLock lock(mutex_);
  return gatewayURL_;
}

void KMRpcClient::setGatewayURL(std::optional<platform::URL> url) {
  platform::MutexLock lock(mutex_);
  gatewayURL_ = std::move(url);
}

// --- Synchronous calls ----------------------------------------------------------------------

platform::Value KMRpcClient::executeMethod(const KMRpcMethod& method, const platform::Array& params) {
  std::optional<platform::Dictionary> headers;
  const platform::Value context = KMRpcContext::getRpcHeader();
  if (auto dictionary = context.asDictionary()) {
    // The context header serves one call: it is copied and then removed, so the next call does not
    // send it again.
    headers = *dictionary;
    KMRpcContext::removeRpcHeader();
  }
  return executeMethod(method, params, std::move(headers), nullptr);
}

platform::Value KMRpcClient::executeMethod(const KMRpcMethod& method, const platform::Array& params,
                                           std::optional<platform::Dictionary> requestHeaderField,
                                           ResponseHeaderBlock responseHeaderFields) {
  auto rpcInterface = KMRpcInterface::sharedInstance();
  {
    // The hook works on a copy of the headers and may add to it. If the caller gave none and the
    // hook adds none, the field stays absent and does not become an empty dictionary.
    platform::Dictionary hookHeaders = requestHeaderField.value_or(platform::Dictionary());
    rpcInterface->willExecuteMethod(method, platform::Value(params), hookHeaders);
    if (requestHeaderField || !hookHeaders.empty()) requestHeaderField = std::move(hookHeaders);
  }
  const bool foreground = KMRpcContext::isForegroundRPC();

  // These two strategies answer from the store alone: a miss returns an empty value and does not
  // go on to the network. The hook above has already run by then.
  if (method.cacheStrategy == kKMRpcCacheAnswerFromStore || method.cacheStrategy == kKMRpcCacheAnswerFromUserStore)
    return readCacheMethod(method, params);

  auto config = preferredConfig(method.operationType);
  // With no matching config the call goes on with a default-constructed one, so the settings below
  // can be read without null checks.
  if (!config) config = std::make_shared<KMRpcConfig>();
  // HXRPC needs the global switch, a config that asks for it and a config that is not CDN. A
  // config with both isCDN and isHXRPC set therefore runs as CDN only.
  const bool hxrpc = KMRpcUtils::hxrpcSwitch() && !config->isCDN ? config->isHXRPC : false;

  std::optional<platform::Dictionary> headers = std::move(requestHeaderField);
  if (auto privateHeaders = rpcInterface->tovraPrivateHeaders(); privateHeaders && !privateHeaders->empty()) {
    platform::Dictionary merged = headers.value_or(platform::Dictionary());
    // Private headers are merged last, so they replace a caller's header of the same name.
    for (const auto& [name, value] : *privateHeaders) merged.set(name, value);
    headers = std::move(merged);
  }

  auto operation =
      std::make_shared<KMRpcOperation>(config->gatewayURL, method, params, std::move(headers), hxrpc, config->isCDN);
  operation->setShouldAppendCTUExtraParams(config->shouldAppendCTUExtraParams);
  operation->setNetworkActivityIndicatorVisible(config->networkActivityIndicatorVisible);
  operation->setRequestBodyGZip(config->requestGZip);
  operation->setIgnoreInterceptor(config->ignoreInterceptor);
  operation->setResponseBlock(responseHeaderFields);
  // The method can only switch resending on: with method.retryable false, the config's canResend
  // decides.
  operation->setCanResend(method.retryable ? true : config->canResend);
  operation->setIsIgnoreNetStatus(method.isIgnoreNetStatus);
  operation->setIsForegroundRPC(foreground);
  operation->setNetRetryable(configManager_.retryableValueOfOperationType(method.operationType));
  return executeOperation(std::move(operation), std::move(responseHeaderFields));
}

platform::Value KMRpcClient::executeMethodData(KMRpcMethod method, std::optional<platform::Bytes> data,
                                               std::optional<platform::Dictionary> requestHeaderField,
                                               ResponseHeaderBlock responseHeaderFields) {
  method.isNSData = true;
  platform::Array params;
  // The parameter list has exactly one element even without data, where a null stands in its
  // place.
  params.push_back(data ? platform::Value::data(std::move(*data)) : platform::Value::null());
  return executeMethod(method, params, std::move(requestHeaderField), std::move(responseHeaderFields));
}

platform::Value KMRpcClient::executeMethod(const KMRpcMethod& method, const platform::Array& params,
                                           std::optional<platform::Dictionary> requestHeaderField,
                                           const KMCustomContext& customContext,
                                           ResponseHeaderBlock responseHeaderFields) {
  // The context replaces the config lookup of the ordinary overload, so the header hook, the
  // stored answers and the private headers play no part on this path.
  auto operation = std::make_shared<KMCustomRpcOperation>(method, params, std::move(requestHeaderField), customContext);
  operation->setRequestBodyGZip(customContext.requestGZip);
  operation->setResponseBlock(responseHeaderFields);
  operation->setIgnoreInterceptor(true);
  return executeOperation(std::move(operation), std::move(responseHeaderFields));
}

platform::Value KMRpcClient::executeMethodData(KMRpcMethod method, std::optional<platform::Bytes> data,
                                               std::optional<platform::Dictionary> requestHeaderField,
                                               const KMCustomContext& customContext,
                                               ResponseHeaderBlock responseHeaderFields) {
  method.isNSData = true;
  platform::Array params;
  params.push_back(data ? platform::Value::data(std::move(*data)) : platform::Value::null());
  return executeMethod(method, params, std::move(requestHeaderField), customContext, std::move(responseHeaderFields));
}

platform::Value KMRpcClient::executeRpc(std::string_view operationType, std::string_view params,
                                        const platform::Dictionary& options) {
  auto parsed = platform::Value::fromJson(params);
  // Text that is not JSON and a bare JSON null are both refused with an exception before an
  // operation exists.
  if (!parsed || parsed.value().isNothing() || parsed.value().isNull())
    KMRpcException::raise(kKMRpcErrorParamsEncode, kKMRpcParamsEncodeErrorMessage);
  KMRpcMethod method;
  method.operationType = std::string(operationType);
  if (options.contains("signCheck")) method.signCheck = true;
  platform::Array array;
  // A JSON list is the parameter list itself, and anything else becomes its only element: [1,2]
  // gives two parameters, while {"a":1} gives one.
  if (auto list = parsed.value().asArray()) {
    array = *list;
  } else {
    array.push_back(parsed.value());
  }
  return executeMethod(method, array);
}

platform::Value KMRpcClient::executeOperation(const std::shared_ptr<KMRpcOperation>& operation) {
  return executeOperation(operation, operation ? operation->responseBlock() : nullptr);
}

platform::Value KMRpcClient::executeOperation(std::shared_ptr<KMRpcOperation> operation,
                                              ResponseHeaderBlock responseHeaderFields) {
  if (!operation) return {};
  waitForInterceptorInstall();
  std::shared_ptr<KMRpcInterceptor> interceptor;
  {
    // One copy serves the whole call, so the same interceptor sees the operation before and after
    // it runs, and it is called without the lock held.
    platform::MutexLock lock(mutex_);
    interceptor = interceptor_;
  }
  if (interceptor) interceptor->beforeRpcOperation(operation);

  // The interceptor may have cancelled the operation. The call then returns an empty value without
  // queueing it, throwing or calling afterRpcOperation().
  if (auto error = operation->error(); error && error->code() == kCancelledBeforeRun) return {};

  auto rpcThread = RPCRequestThread();
  // A synchronous call from the RPC thread is refused, because the wait below would block the very
  // thread the operation is set to run on.
  if (platform::Thread::currentId() == rpcThread->id())
    KMRpcException::raise(kKMRpcErrorHTTPStatusOrNetwork, kKMRpcCallOnRPCThreadReason);

  operation->setRunningThread(rpcThread);
  operation->setStartTime(platform::wallTime());
  // Registered before it is queued, so the thread's async caller already knows the operation when
  // it can first start.
  if (auto caller = asyncCaller(platform::Thread::current())) caller->addOperation(operation);
  requestQueue_->addOperation(operation);
  operation->waitUntilFinished();

  // The header block runs on the calling thread after the wait, and also for a failed call, since
  // errors are raised further down. What it throws is logged and does not change the outcome.
  if (responseHeaderFields) {
    if (auto response = operation->response(); response && response->isHTTP) {
      try {
        responseHeaderFields(response->headers.dictionary());
      } catch (const std::exception& e) {
        KMConsolePrint("%@", e.what());
      } catch (...) {
        KMConsolePrint("%@", "unknown exception");
      }
    }
  }

  if (interceptor) {
    // The interceptor may hand back another operation, and the error and the result are then read
    // from that one. The header block has already seen the response of the first.
    if (auto replaced = interceptor->afterRpcOperation(operation)) operation = std::move(replaced);
  }
  if (auto error = operation->error()) raiseExceptionWithOperation(operation, *error);
  operation->setResponseToPBIntoClass();
  return operation->resultObject();
}

void KMRpcClient::raiseExceptionWithOperation(const std::shared_ptr<KMRpcOperation>& operation,
                                              const platform::Error& error) {
  // Does not return: both paths end in a throw. The exception carries the operation, plus the
  // response and the alert when there are any, so a handler can inspect the failed call.
  platform::Dictionary extra;
  extra.set(std::string(kKMRpcExceptionOperationKey),
            platform::Value(std::make_shared<KMRpcOperationObject>(operation)));
  if (auto response = operation->response())
    extra.set(std::string(kKMRpcExceptionResponseKey),
              platform::Value(std::make_shared<KMURLResponseObject>(std::move(*response))));
  if (auto alert = operation->alertErr()) extra.set(std::string(kKMRpcExceptionAlertKey), platform::Value(*alert));
  // A connection error that reached the call as it is (not turned into an RPC error by the
  // response step) is raised with its RPC code, so a caller only ever sees the codes of the table.
  if (error.domain() == platform::kURLErrorDomain) {
    // Only the cancel code keeps a meaning of its own; every other code of the URL domain becomes
    // network unreachable. A bad-URL error, like the one a custom call without a URL produces,
    // would take that second branch.
    const platform::Error rpcError =
        error.code() == platform::kURLErrorCancelled ? KMRpcCancelledError(error) : KMRpcNetworkUnreachableError(error);
    throw KMRpcException::exceptionWithError(rpcError, std::move(extra));
  }
  throw KMRpcException::exceptionWithError(error, std::move(extra));
}

platform::Value KMRpcClient::readCacheMethod(const KMRpcMethod& method, const platform::Array& params) {
  // Without a key nothing is looked up, and the call ends as a miss. The two strategies differ
  // only in the flag passed to the store.
  const auto key = KMRpcUtils::rpcKeyWithMethod(method, platform::Value(params));
  platform::Value stored;
  if (key && method.cacheStrategy == kKMRpcCacheAnswerFromUserStore) {
    stored = KMRpcInterface::sharedInstance()->getPersistentObjectForKey(*key, true);
  } else if (key && method.cacheStrategy == kKMRpcCacheAnswerFromStore) {
    stored = KMRpcInterface::sharedInstance()->getPersistentObjectForKey(*key, false);
  }
  // Answers are expected as JSON text; a stored value of another kind is treated like an empty
  // one.
  const std::string text = stored.isString() ? *stored.asString() : std::string();
  KMConsolePrint("RPC read cache operationType:%@ %ld.len:%lu", method.operationType.value_or("(null)"),
                 static_cast<long>(method.cacheStrategy), static_cast<unsigned long>(text.size()));
  if (text.empty()) return {};
  auto parsed = platform::Value::fromJson(text);
  if (!parsed || parsed.value().isNothing()) return {};
  // Without a return type the caller gets the stored text itself, not the parsed value; the parse
  // then only shows that the text is JSON.
  if (!method.returnType) return platform::Value(text);
  try {
    // A decode failure counts as a miss: the caller gets an empty value where a network answer
    // would raise.
    return KMJsonDecoder::decoder()->decodeWithClassName(*method.returnType, method.elementClass, parsed.value());
  } catch (...) {
    return {};
  }
}

// --- Asynchronous call --------------------------------------------------------------------

std::shared_ptr<KMRpcOperation> KMRpcClient::executeMethodAsync(const KMRpcMethod& method,
                                                                const platform::Array& params,
                                                                CompletionBlock completionBlock) {
  // Only the gateway is taken from the config on this path. Without a config the operation is
  // created with no gateway URL.
  auto config = preferredConfig(method.operationType);
  auto operation = std::make_shared<KMRpcOperation>(config ? config->gatewayURL : std::nullopt, method, params);
  operation->setRunningThread(RPCRequestThread());
  // The completion holds the operation until it has run, so its result and error always reach
  // the callback; the platform drops the completion (and with it the operation) once it ran.
  operation->setCompletionBlock([operation, completionBlock = std::move(completionBlock)]() mutable {
    ExMainACall_Nembril(
        __func__, 0,
        [operation = std::move(operation), completionBlock = std::move(completionBlock)] {
          // The error reaches the callback as an argument and is not thrown. What the callback
          // throws is dropped here, so it cannot reach the code that runs this block.
          try {
            if (completionBlock) completionBlock(operation->resultObject(), operation->error());
          } catch (...) {
          }
        },
        0);
  });
  requestQueue_->addOperation(operation);
  return operation;
}

// --- Cancelling ---------------------------------------------------------------------------

void KMRpcClient::cancelAllOperationsInThread(platform::ThreadId thread) {
  // Matches on the thread that created the operation, not the one it runs on. Queued operations
  // that are not URL requests are passed over.
  for (const auto& operation : requestQueue_->operations()) {
    auto request = std::dynamic_pointer_cast<KMURLRequestOperation>(operation);
    if (request && request->createdThread() == thread) request->cancel();
  }
}

void KMRpcClient::cancelAllOperations() {
  requestQueue_->cancelAllOperations();
  std::vector<std::shared_ptr<platform::Operation>> locked;
  {
    platform::MutexLock lock(mutex_);
    // The copy also keeps these operations alive if another thread removes them from the list
    // during the cancelling. One that is in the queue as well is cancelled twice.
    locked = lockedOperations_;
  }
  // Cancelled outside the lock: an operation's cancel may call back into its owner.
  for (const auto& operation : locked) operation->cancel();
}

void KMRpcClient::addLockedOperation(std::shared_ptr<platform::Operation> operation) {
  if (!operation) return;
  platform::MutexLock lock(mutex_);
  // The list owns its operations until removeLockedOperation() is called. An operation added twice
  // is listed twice, and a single removal takes out both entries.
  lockedOperations_.push_back(std::move(operation));
}

void KMRpcClient::removeLockedOperation(const std::shared_ptr<platform::Operation>& operation) {
  platform::MutexLock lock(mutex_);
  std::erase(lockedOperations_, operation);
}

// --- Configuration ------------------------------------------------------------------------

std::shared_ptr<KMRpcConfig> KMRpcClient::configForScope(int scope) { return configManager_.configForScope(scope); }

void KMRpcClient::setConfig(std::shared_ptr<KMRpcConfig> config, int scope) {
  configManager_.setConfig(config, scope);
  // Only the global scope's config is passed on to the cookie code, and only while cookie storage
  // is switched on.
  if (scope == KMRpcConfigScopeGlobal && KMRpcUtils::storageCookie())
    ZRHTTPCookieUtils::setReadCookieOncePerProcess(config);
}

std::shared_ptr<KMRpcConfig> KMRpcClient::preferredConfig(std::optional<std::string_view> operationType) {
  return configManager_.preferredConfig(operationType);
}

void KMRpcClient::removeAllCDNConfig() { configManager_.removeCDNConfig(); }
void KMRpcClient::removeResendConfig() { configManager_.removeResendConfig(); }

void KMRpcClient::addRetryableOperationType(std::optional<std::string_view> operationType,
                                            std::optional<std::string_view> value) {
  configManager_.addRetryableOperationType(operationType, value);
}

// --- Application events -------------------------------------------------------------------

void KMRpcClient::applicationDidEnterBackground() {
  // The cookies are saved on a background queue, so this notification does not wait for them; the
  // retryable table is saved before the handler returns.
  if (KMRpcUtils::storageCookie())
    platform::DispatchQueue::global(platform::QueuePriority::Default)->async([] {
      ZRHTTPCookieUtils::saveCookie("bg");
    });
  configManager_.saveRetryable();
}

void KMRpcClient::applicationWillTerminate() {
  // Cookies are saved directly here, since the process may end before a queued block gets to run.
  // The exchange lets only the first notification save them; the storage switch is tested first,
  // so a notification that arrives with storage off does not use up that one chance.
  if (KMRpcUtils::storageCookie() && !terminateCookieSaved_.exchange(true)) ZRHTTPCookieUtils::saveCookie("term");
  configManager_.saveRetryable();
}

// --- The RPC thread -----------------------------------------------------------------------

std::shared_ptr<platform::Thread> KMRpcClient::RPCRequestThread() {
  // A run-loop thread of the platform: each pass of its loop catches what a task throws and
  // reports it, and the loop goes on.
  static platform::NoDestructor<std::shared_ptr<platform::Thread>> thread(
      platform::Thread::startRunLoopThread(std::string(kRPCThreadName)));
  // The thread starts on the first call and is shared by all operations of this client, so a task
  // that blocks it holds up the others. executeOperation() compares against its id to refuse
  // synchronous calls made from it.
  return *thread;
}

}  // namespace nembril
