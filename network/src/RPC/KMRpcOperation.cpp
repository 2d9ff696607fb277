/*
 * Runs one remote call, from building its request to decoding its answer. The constructor chooses
 * the body format and keeps the parameters and the ETag key; startConnection then stamps, signs
 * and sends the request over a URL connection or the special channel, while plain form calls go to
 * KMURLRequestOperation. didFinish turns the answer into a result or an error. lock_ guards the
 * request and the shared fields, and it is let go before a connection or loader is started.
 * Special-channel callbacks are moved to the running thread, where a cancelled flag lets only the
 * first ending count.
 */
#include "nembril/RPC/KMRpcOperation.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "host/Answer.h"
#include "host/OpenWardexManager.h"
#include "host/ZRLanguageSetting.h"
#include "host/ZRLogOCWrapper.h"
#include "host/ZRMobileIdentifier.h"
#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Base/internal/KMTrace.h"
#include "nembril/Cache/KMURLCache.h"
#include "nembril/HTTPCookie/ZRLoginRefreshManager.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMJsonDecoder.h"
#include "nembril/RPC/KMJsonEncoder.h"
#include "nembril/RPC/KMPBMessage.h"
#include "nembril/RPC/KMPBMessageClass.h"
#include "nembril/RPC/KMRpcError.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "nembril/Utils/KMCTUInfo.h"
#include "platform/ClassRegistry.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/HTTPCookie.h"
#include "platform/NotificationCenter.h"
#include "platform/Random.h"

namespace nembril {

using internal::KMDiagnosticLog;
using internal::KMTraceHeaders;
using internal::KMTraceLength;

namespace {

// Standard base64 with padding: the two bytes "Ma" give "TWE=" and the single byte "M" gives
// "TQ==". The reserve rounds up to whole groups of four, so 4 bytes reserve (4 + 2) / 3 * 4 = 8
// characters. Empty input gives an empty string.
std::string base64(const platform::Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

platform::Bytes utf8(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE4 >> 4 is 14, so three bytes are expected. A
    // continuation byte such as 0x80 in lead position matches no case and gives 0, which rejects
    // the text, as does a sequence that runs past the end.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

platform::Value now() { return platform::Value::date(platform::wallTime()); }

std::string lowercase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<std::string> deviceId() {
  return host::ask(host::getZRMobileIdentifier(), &host::ZRMobileIdentifierService::shareIdentifier)
      .then(&host::ZRMobileIdentifier::WQDID)
      .toOptional();
}

}  // namespace

// --- Construction --------------------------------------------------------------------

KMRpcOperation::KMRpcOperation(std::optional<platform::URL> url, KMRpcMethod method, platform::Array params, bool hxrpc,
                               bool cdn)
    : method_(std::move(method)), params_(std::move(params)) {
  platform::RecursiveLockGuard guard(lock_);
  // Besides returning the request, requestWithURL fills isProtocolBuffers_, httpBodyParameters_
  // and the ETag fields, so it has to run before anything that reads them. It gets the members
  // method_ and params_ because the arguments were already moved from.
  platform::URLRequest built = requestWithURL(url, method_, params_, hxrpc, cdn);
  request_ = std::move(built);
  isHXRPC_ = hxrpc;
  isCDN_ = cdn;
  userInfo_ = platform::Dictionary();
  setRequestBodySign(method_.signCheck);
  isSpecialChannelRPC_ = method_.isSpecialChannelRPC;
  isNSData_ = method_.isNSData;
  isLoginRPC_ = method_.isLoginRPC;
  setHasCanceled(false);
}

KMRpcOperation::KMRpcOperation(std::optional<platform::URL> url, KMRpcMethod method, platform::Array params,
                               std::optional<platform::Dictionary> headerFields, bool hxrpc, bool cdn)
    : KMRpcOperation(std::move(url), std::move(method), std::move(params), hxrpc, cdn) {
  platform::RecursiveLockGuard guard(lock_);
  setAddHeaders(headerFields);
  if (headerFields) {
    // A header that requestWithURL has set wins over the caller's value of the same name, so
    // callers can add headers here but not replace them. Values that are not strings are skipped.
    for (const auto& [name, value] : *headerFields) {
      if (!value.isString() || request_.headers.contains(name)) continue;
      request_.setValue(*value.asString(), name);
    }
  }
  addSecurityHeaders();
}

KMRpcOperation::~KMRpcOperation() = default;

void KMRpcOperation::addSecurityHeaders() {
  auto rpcInterface = KMRpcInterface::sharedInstance();
  if (rpcInterface->isAddWua()) {
    if (auto cls = platform::classFromString(kKMSecurityTokenClassName)) {
      const double started = platform::monotonicTime();
      const auto token = cls->callClassOperation(kKMSecurityTokenOperation);
      const double elapsedMs = (platform::monotonicTime() - started) * 1000.0;
      // The time for fetching the token is kept in milliseconds, e.g. 0.0125 s becomes
      // "12.500000", even when no usable token comes back; the header and its length entry are
      // written only for a non-empty string.
      userInfo_.set("wua_t", platform::Value(platform::stringWithFormat("%f", elapsedMs)));
      if (token && token->isString() && !token->asString()->empty()) {
        request_.setValue(*token->asString(), "miniwua");
        userInfo_.set("wua_len",
                      platform::Value(platform::stringWithFormat("%ld", static_cast<long>(token->asString()->size()))));
      }
    }
  }
  if (rpcInterface->isFetchFilter()) userInfo_.set("FETCH", platform::Value("T"));
}

platform::URLRequest KMRpcOperation::requestWithURL(const std::optional<platform::URL>& url, const KMRpcMethod& method,
                                                    const platform::Array& params, bool hxrpc, bool cdn) {
  // A method timeout under one second counts as not set: 0 or 0.5 takes the default of KMRpcUtils,
  // 1.0 is used as it is.
  const double timeout = method.timeoutInterval < 1.0 ? KMRpcUtils::requestTimeout() : method.timeoutInterval;
  KMConsolePrint("rpc timeout：%lf", timeout);

  platform::URLRequest request;
  request.url = url;
  request.cachePolicy = platform::URLRequestCachePolicy::UseProtocolCachePolicy;
  request.timeoutInterval = timeout;
  request.httpMethod = "POST";

  const auto language = host::ask(host::getZRLanguageSetting(), &host::ZRLanguageSetting::currentLanguage)
                            .then(&host::ZRLanguage::name)
                            .toOptional();
  if (language) request.setValue(*language, "Accept-Language");
  KMRpcUtils::addProductVersion(request);
  KMRpcUtils::adduserId(request);

  // The format follows from the first parameter alone: a protocol buffers message there selects
  // it. With no parameters, or a null first one, the return class decides instead. isNSData also
  // selects it in either case. The flag must be settled here, since filRequestlValue and the later
  // signing and sending steps read it.
  const platform::Value first = params.empty() ? platform::Value() : params.front();
  if (!first.isNothing() && !first.isNull()) {
    isProtocolBuffers_ = KMPBMessage::fromValue(first) != nullptr ? true : method.isNSData;
  } else {
    const auto name = method.returnClassName();
    isProtocolBuffers_ = (name && KMPBIsMessageClass(*name)) ? true : method.isNSData;
  }

  // The order of the branches is the priority: a protocol buffers call stays one whether or not
  // cdn or hxrpc is set, and cdn comes before hxrpc. The branches through filRequestlValue share a
  // header set; only the form call uses its own.
  if (isProtocolBuffers_) {
    toCDN(request, cdn, url);
    filRequestlValue(request, kKMProtobufContentType, method, params);
  } else if (cdn) {
    toCDN(request, true, url);
    filRequestlValue(request, kKMJsonContentType, method, params);
  } else if (hxrpc) {
    filRequestlValue(request, kKMJsonContentType, method, params);
  } else {
    request.setValue(kKMFormContentType, "Content-Type");
    if (auto did = deviceId()) request.setValue(*did, "did");
    request.setValue(KMRpcUtils::productID(), "AppId");
    request.setValue(lowercase(platform::createUUIDString()), "uuid");
    request.setValue("Keep-Alive", "Connection");
    request.setValue("timeout=180, max=100", "Keep-Alive");
    if (method.isOrsaUserGWMethod) {
      request.setValue(method.zrdid.value_or(""), "zrdid");
      request.setValue("1", "orsausergw");
    }
    buildRequestDataWithMethod(method, params);
    applyETag(request, false);
    if (!method.signCheck) request.setValue(KMRpcUtils::timestampLogger(), "Ts");
  }

  // What is measured is the requestData text, not the raw body: a protocol buffers body of 2 bytes
  // counts as its 4 base64 characters.
  if (httpBodyParameters_) {
    if (const platform::Value* data = httpBodyParameters_->find("requestData")) {
      KMRpcInterface::sharedInstance()->rpcSizeControl(method, data->stringValue().size(), true);
    }
  }
  return request;
}

void KMRpcOperation::toCDN(platform::URLRequest& request, bool cdn, const std::optional<platform::URL>& url) {
  if (!cdn) return;
  const std::string host = url ? url->host() : std::string();
  const std::string address = KMRpcUtils::hostToIP(host);
  request.setValue(address, "backend");
  KMConsolePrint("RPC to CND:%@,%@", address, host);
}

void KMRpcOperation::filRequestlValue(platform::URLRequest& request, std::string_view contentType,
                                      const KMRpcMethod& method, const platform::Array& params) {
  if (auto did = deviceId()) request.setValue(*did, "Did");
  request.setValue(method.operationType.value_or(""), "Operation-Type");
  request.setValue(contentType, "Content-Type");
  request.setValue(KMRpcUtils::productID(), "AppId");
  // A protocol buffers body is complete here. For JSON only httpBodyParameters_ is filled;
  // setBodyFromRequestData writes the body when the call starts, from the same text that signing
  // works on.
  if (isProtocolBuffers_) {
    request.httpBody = buildPBRequestDataWithMethod(method, params);
  } else {
    buildRequestDataWithMethod(method, params);
  }
  applyETag(request, true);
}

// Makes the request conditional on an ETag kept from an earlier answer. The cached response is
// held from this moment, so that substituteOrOfferETag can serve it if the server answers "not
// modified". Nothing happens without a key, without an ETag, or, with requireText, when the ETag
// is not valid UTF-8.
void KMRpcOperation::applyETag(platform::URLRequest& request, bool requireText) {
  if (!etagRequest_) return;
  auto& cache = KMURLCache::sharedCache();
  const auto etag = cache.ETagForRequest(*etagRequest_);
  if (!etag || etag->empty() || (requireText && !isValidUTF8(*etag))) return;
  request.setValue(*etag, "If-None-Match");
  cachedResponse_ = cache.cachedResponseForRequest(*etagRequest_);
}

void KMRpcOperation::buildRequestDataWithMethod(const KMRpcMethod& method, const platform::Array& params) {
  if (!httpBodyParameters_) httpBodyParameters_.emplace();
  httpBodyParameters_->set("operationType", platform::Value(method.operationType.value_or("")));
  std::optional<std::string> json;
  if (!params.empty()) json = KMJsonEncoder::encoder()->encodeObject(platform::Value(params));
  // No parameters, or an encoding that yields nothing, are sent as an empty JSON array.
  if (!json || json->empty()) json = "[]";
  httpBodyParameters_->set("requestData", platform::Value(*json));
  // The cache key joins type and parameters, so a call without parameters to "a.b" is kept under
  // "a.b&[]" and other parameters give another entry.
  etagRequest_ = KMURLCache::etagRequest(utf8(
      platform::stringWithFormat("%@&%@", platform::Value(method.operationType.value_or("")), platform::Value(*json))));
}

platform::Bytes KMRpcOperation::buildPBRequestDataWithMethod(const KMRpcMethod& method, const platform::Array& params) {
  // Only the first parameter is encoded. The raw bytes are returned for the HTTP body, while their
  // base64 text goes into requestData, from which the signature, the size control and the ETag key
  // are made. A missing parameter or one that does not convert gives an empty body.
  platform::Bytes bytes;
  const platform::Value first = params.empty() ? platform::Value() : params.front();
  if (!first.isNothing() && !first.isNull()) {
    if (method.isNSData) {
      if (const platform::Bytes* data = first.asData()) bytes = *data;
    } else if (auto message = KMPBMessage::fromValue(first)) {
      bytes = message->data();
    }
  }
  const std::string text = bytes.empty() ? std::string() : base64(bytes);
  if (!httpBodyParameters_) httpBodyParameters_.emplace();
  httpBodyParameters_->set("requestData", platform::Value(text));
  etagRequest_ = KMURLCache::etagRequest(utf8(
      platform::stringWithFormat("%@&%@", platform::Value(method.operationType.value_or("")), platform::Value(text))));
  return bytes;
}

// --- Extra parameters ------------------------------------------------------------------

void KMRpcOperation::setShouldAppendCTUExtraParams(bool value) {
  platform::RecursiveLockGuard guard(lock_);
  shouldAppendCTUExtraParams_ = value;
  // Switching the flag off does not take back an extParam entry written earlier.
  if (!value) return;
  KMCTUInfo info;
  const platform::Value changed = info.dictionaryOfDeference();
  const auto dictionary = changed.asDictionary();
  if (!dictionary || dictionary->empty()) return;
  platform::Dictionary wrapper;
  wrapper.set("updateDeviceInfo", changed);
  auto text = platform::Value(std::move(wrapper)).toJson(platform::JsonStyle::Pretty);
  if (!text) return;
  if (!httpBodyParameters_) httpBodyParameters_.emplace();
  httpBodyParameters_->set("extParam", platform::Value(std::move(text).value()));
}

bool KMRpcOperation::shouldAppendCTUExtraParams() const {
  platform::RecursiveLockGuard guard(lock_);
  return shouldAppendCTUExtraParams_;
}

void KMRpcOperation::setShouldAppendTrafficControlParams(bool value) {
  platform::RecursiveLockGuard guard(lock_);
  shouldAppendTrafficControlParams_ = value;
  if (!value) return;
  if (!httpBodyParameters_) httpBodyParameters_.emplace();
  // On the paths that startConnection handles itself, the flag also adds a scene header.
  httpBodyParameters_->set("scene", platform::Value("active"));
}

bool KMRpcOperation::shouldAppendTrafficControlParams() const {
  platform::RecursiveLockGuard guard(lock_);
  return shouldAppendTrafficControlParams_;
}

// --- Signature v2 ----------------------------------------------------------------------

void KMRpcOperation::signRequest(const std::string& timestamp) {
  // Called by startConnection with lock_ held and with the same timestamp that goes into the Ts
  // header, because the signed text contains it. With no parameters there is neither a signature
  // nor a body from here.
  if (!httpBodyParameters_ || httpBodyParameters_->empty()) return;
  if (auto component = host::OpenWardexManager::getInstance().getSecureSignatureComp()) {
    // For type "a.b", JSON "[]" and stamp 123 the text is
    // Operation-Type=a.b&Request-Data=W10=&Ts=123. The "&" is left out before the first part
    // present. A protocol buffers call has base64 in requestData already, so it is not encoded a
    // second time.
    std::string text;
    if (method_.operationType) text += platform::stringWithFormat("Operation-Type=%@", *method_.operationType);
    if (const platform::Value* data = httpBodyParameters_->find("requestData")) {
      const std::string requestData = data->stringValue();
      text += platform::stringWithFormat("%@Request-Data=%@", text.empty() ? "" : "&",
                                         isProtocolBuffers_ ? requestData : base64(utf8(requestData)));
    }
    text += platform::stringWithFormat("%@Ts=%@", text.empty() ? "" : "&", timestamp);
    KMConsolePrint("Rpc sign string v2:\n%@", KMTraceLength(text));

    std::string appKey = KMRpcInterface::sharedInstance()->signKeyForRequest(request_).value_or("");
    bool atlas = KMRpcUtils::useNewSign();
    // A key set on the operation replaces the configured one, is sent along in the appkey header
    // and forces the common signature kind, whatever useNewSign says.
    const auto custom = customAppKey();
    if (custom && !custom->empty()) {
      appKey = *custom;
      request_.setValue(appKey, "appkey");
      atlas = false;
    }
    std::map<std::string, std::string> parameters{{std::string(host::OPEN_KEY_SIGN_INPUT), text}};
    if (atlas) parameters.emplace(std::string(host::OPEN_KEY_SIGN_ATLAS), "a");
    const auto context = host::OpenWardexParamContext::createParamContextWithAppKey(
        appKey, std::move(parameters), atlas ? host::OPEN_ENUM_SIGN_ATLAS : host::OPEN_ENUM_SIGN_COMMON_MD5);
    std::optional<std::string> signature;
    // If signing throws, the call still goes out, just without a Sign header.
    try {
      signature = component->signRequest(context, std::nullopt);
    } catch (...) {
      signature.reset();
    }
    if (signature) {
      request_.setValue(*signature, "Sign");
      if (atlas) {
        request_.setValue("1", "SignType");
        KMConsolePrint("atlas签名成功");
      }
    }
    if (atlas) KMConsolePrint("sign v2:%@,content:%@", KMTraceLength(signature.value_or("")), KMTraceLength(text));
  }
  // Reached with or without a signature component, so a JSON call gets its body in either case; a
  // protocol buffers body was set at construction.
  if (!isProtocolBuffers_) setBodyFromRequestData();
}

void KMRpcOperation::setBodyFromRequestData() {
  const platform::Value* data = httpBodyParameters_ ? httpBodyParameters_->find("requestData") : nullptr;
  request_.httpBody = utf8(data ? data->stringValue() : std::string());
}

// --- Sending ----------------------------------------------------------------------------

void KMRpcOperation::start() {
  // The presence of a response is read under the lock and acted on after it is released, so that
  // the start and the callbacks it sets off do not run under the guard taken here.
  bool present = false;
  {
    platform::RecursiveLockGuard guard(lock_);
    userInfo_.set("SUB_THREAD", now());
    present = response().has_value();
  }
  if (!present) {
    KMURLRequestOperation::start();
    return;
  }
  // A response already in place (put there before the start): the operation ends on its running
  // thread through its one finish, without sending anything.
  if (!isReady() || !applyState(kStateExecuting)) return;
  notifyStateChanged();
  auto self = std::static_pointer_cast<KMRpcOperation>(shared_from_this());
  performOnThread([self] { self->finish(); });
}

void KMRpcOperation::performOnThread(std::function<void()> task) {
  // Tasks run later on the running thread's run loop, so the operation may have ended in between;
  // the special-channel callbacks check for that inside the task, not before queueing it.
  runningThread()->runLoop()->perform(std::move(task), runLoopModes());
}

void KMRpcOperation::moveLoginRefreshCookies() {
  platform::RecursiveLockGuard guard(lock_);
  // Cookies are handled by hand from here on: the request gets them below and checkLoginRefresh
  // stores those of the answer.
  request_.httpShouldHandleCookies = false;
  // The sequence number recorded here is what checkLoginRefresh later hands back to decide whether
  // a newer login has overtaken this call.
  rpcSeq_ = ZRLoginRefreshManager::shareInstance().recordRpc(method_);
  // cookieLock_ is taken inside lock_; code that holds cookieLock_ must not wait for lock_, or two
  // threads could block each other.
  platform::MutexLock cookies(cookieLock_);
  if (!request_.url) return;
  const auto stored = platform::HTTPCookieStorage::shared().cookiesForURL(*request_.url);
  const platform::HTTPHeaderFields fields = platform::HTTPCookie::requestHeaderFieldsWithCookies(stored);
  for (const auto& [name, value] : fields.entries()) request_.setValue(value, name);
  mergesOwnStoreCookies_ = !fields.empty();
}

bool KMRpcOperation::usesSpecialChannel() const {
  // There are two separate ways in: the call's own flag with the channel open, or a gray hit. A
  // retry mark in userInfo_ closes only the second one, so a flagged call stays on the channel.
  // userInfo_ is read without locking, so the caller must hold lock_.
  auto rpcInterface = KMRpcInterface::sharedInstance();
  return (isSpecialChannelRPC_ && rpcInterface->isSpecialChannelOpen()) ||
         (rpcInterface->isSpecialChannelGrayHit() && !userInfo_.contains(kKMSpdyRetryKey));
}

void KMRpcOperation::startConnection() {
  {
    platform::RecursiveLockGuard guard(lock_);
    userInfo_.set("SINGLE_THREAD", now());
  }
  if (KMRpcInterface::sharedInstance()->isLoginRefresh()) moveLoginRefreshCookies();

  bool form = false;
  bool finishNow = false;
  std::shared_ptr<platform::URLConnection> connection;
  std::shared_ptr<platform::URLProtocol> loader;
  {
    platform::RecursiveLockGuard guard(lock_);
    form = !isHXRPC_ && !isProtocolBuffers_ && !isCDN_;
    // Only calls that are neither hxrpc, protocol buffers nor CDN are left to the base class; it
    // is called further down, after the lock is released.
    if (!form) {
      if (isCancelled() || response()) {
        finishNow = true;
      } else {
        applyRetryableHeader();
        // One timestamp serves both the header and the signature. Two separate reads could differ,
        // and the signed text would no longer match the header.
        const std::string ts = KMRpcUtils::timestampLogger();
        request_.setValue(ts, "Ts");
        if (shouldAppendTrafficControlParams_) request_.setValue("active", "scene");
        if (requestBodySign()) {
          signRequest(ts);
        } else if (!isProtocolBuffers_) {
          setBodyFromRequestData();
        }
        if ((isProtocolBuffers_ && !isHXRPC_) || isCDN_)
          KMConsolePrint("request.allHTTPHeaderFields2:%@,url:%@", KMTraceHeaders(request_.headers),
                         request_.url ? request_.url->absoluteString() : std::string("(null)"));
        const std::string type = method_.operationType.value_or("(null)");
        // Headers, signature and body are complete by now, as they must be: startSpecialChannel
        // passes request_ on to the loader. Only hxrpc calls can take the special channel.
        if (isHXRPC_ && usesSpecialChannel()) {
          loader = startSpecialChannel();
          KMConsolePrint("start hxrpc without interccptor:%@", type);
        } else {
          connection = createURLConnection();
          KMConsolePrint("start hxrpc interccptor:%@", type);
        }
        userInfo_.set("ZR_TIME", now());
      }
    }
  }
  if (form) {
    KMURLRequestOperation::startConnection();
    return;
  }
  if (finishNow) {
    finish();
    return;
  }
  // Started with the lock let go: the connection and the loader call back into the operation.
  if (connection) connection->start();
  if (loader) loader->startLoading();
  didStart();
}

// Prepares the special channel on the current thread's run loop, which carries the output stream
// and the time-out timer. The loader is only created here; startConnection starts it after
// releasing lock_.
std::shared_ptr<platform::URLProtocol> KMRpcOperation::startSpecialChannel() {
  userInfo_.set("SC_RPC", platform::Value("T"));
  auto loop = platform::RunLoop::current();
  outputStream()->scheduleInRunLoop(loop, runLoopModes());
  if (auto running = timeoutTimer()) running->invalidate();
  // The operation keeps the timer, so a strong pointer in the timer's callback would keep both
  // alive in a circle.
  std::weak_ptr<KMRpcOperation> weak = std::static_pointer_cast<KMRpcOperation>(shared_from_this());
  auto timer = platform::RunLoopTimer::create(request_.timeoutInterval, false, [weak](platform::RunLoopTimer&) {
    if (auto self = weak.lock()) self->stopSendRPC();
  });
  setTimeoutTimer(timer);
  loop->addTimer(timer, {std::string(platform::kRunLoopCommonModes)});
  std::shared_ptr<platform::URLProtocolClient> client = std::static_pointer_cast<KMRpcOperation>(shared_from_this());
  protocol_ = platform::createURLProtocol(kKMSpecialChannelProtocolClassName, request_, std::nullopt, client);
  return protocol_;
}

void KMRpcOperation::didStart() {
  if (auto log = host::getZRLogOCWrapper())
    log->ZRLogInfo(internal::kKMTraceTag, "Request:%@", method_.operationType.value_or("(null)"));
  KMURLRequestOperation::didStart();
}

// --- Special channel ----------------------------------------------------------------------

void KMRpcOperation::URLProtocolDidReceiveResponse(platform::URLProtocol&, const platform::URLResponse& response,
                                                   platform::URLCacheStoragePolicy) {
  auto self = std::static_pointer_cast<KMRpcOperation>(shared_from_this());
  performOnThread([self, response] {
    if (self->hasCanceled() || self->hasEnded()) return;  // the call ended already (time-out, cancel)
    self->connectionDidReceiveResponse(nullptr, response);
  });
}

void KMRpcOperation::URLProtocolDidLoadData(platform::URLProtocol&, const platform::Bytes& data) {
  auto self = std::static_pointer_cast<KMRpcOperation>(shared_from_this());
  performOnThread([self, data] {
    if (self->hasCanceled() || self->hasEnded()) return;
    self->connectionDidReceiveData(nullptr, data);
  });
}

void KMRpcOperation::URLProtocolDidFinishLoading(platform::URLProtocol&) {
  auto self = std::static_pointer_cast<KMRpcOperation>(shared_from_this());
  performOnThread([self] {
    if (self->hasCanceled() || self->hasEnded()) return;
    // Set before anything else: stopSendRPC below ends in a time-out error, and didFailWithError
    // drops it because the flag is up. With the flag down, only hasEnded would stand between a
    // finished call and a reported time-out.
    self->setHasCanceled(true);
    self->connectionDidFinishLoading(nullptr);
    self->stopSendRPC();
  });
}

void KMRpcOperation::URLProtocolDidFailWithError(platform::URLProtocol&, const platform::Error& error) {
  auto self = std::static_pointer_cast<KMRpcOperation>(shared_from_this());
  performOnThread([self, error] { self->didFailWithError(error); });
}

void KMRpcOperation::didFailWithError(const platform::Error& error) {
  // The first ending wins. An error, a time-out and a normal finish may all arrive; once the flag
  // is set, later errors return here without effect.
  if (hasCanceled() || hasEnded()) return;
  setHasCanceled(true);
  connectionDidFailWithError(nullptr, error);
}

// Serves both as the time-out handler and as the cleanup after a normal finish. When the timer
// fires, the time-out error is delivered; after a finish the same error is dropped by
// didFailWithError. The loader and the timer are taken out of the members under the lock and
// stopped after it is released, and a second call finds nothing left to stop.
void KMRpcOperation::stopSendRPC() {
  std::shared_ptr<platform::URLProtocol> loader;
  std::shared_ptr<platform::RunLoopTimer> timer;
  {
    platform::RecursiveLockGuard guard(lock_);
    loader = std::move(protocol_);
    protocol_.reset();
    timer = timeoutTimer();
    setTimeoutTimer(nullptr);
  }
  if (loader) loader->stopLoading();
  platform::Dictionary userInfo;
  userInfo.set(std::string(platform::kLocalizedDescriptionKey), platform::Value(kKMHXNetTimedOut));
  didFailWithError(platform::Error(std::string(kKMHXRPCErrorDomain), platform::kURLErrorTimedOut, std::move(userInfo)));
  if (timer) timer->invalidate();
}

// --- The response step --------------------------------------------------------------------

namespace {

// A response dictionary for the traces: every entry by name, the status in clear, the rest as
// the length of its JSON text (results, tips and memos are the user's data).
std::string traceDictionary(const platform::Value& value) {
  const auto dictionary = value.asDictionary();
  if (!dictionary) return "(null)";
  std::string out = "{";
  for (const auto& [name, entry] : *dictionary) {
    if (out.size() > 1) out += ", ";
    if (name == "resultStatus") {
      out += name + "=" + entry.stringValue();
      continue;
    }
    auto json = entry.toJson();
    out += name + "=" + KMTraceLength(json ? json.value() : entry.stringValue());
  }
  return out + "}";
}

std::optional<std::string> headerValue(const platform::URLResponse& response, std::string_view name) {
  return response.headers.get(name);
}

bool is8001(const std::optional<std::string>& value) { return value && platform::Value(*value).integerValue() == 8001; }

}  // namespace

bool KMRpcOperation::isETagResponse() const {
  platform::RecursiveLockGuard guard(lock_);
  return etagAnswered_;
}

void KMRpcOperation::didFinish() {
  const std::string type = method_.operationType.value_or("(null)");
  // 1. The connection's own error.
  if (auto failure = error(); failure && failure->domain() != kKMRpcErrorDomain) {
    // Only errors from outside the RPC domain are translated, so an error that already has an RPC
    // code is not wrapped again. The original stays reachable as the cause.
    setError(failure->code() == platform::kURLErrorCancelled ? KMRpcCancelledError(*failure)
                                                             : KMRpcNetworkUnreachableError(*failure));
  }
  bool superseded = false;
  if (!error()) {
    // 2. A "not modified" answer is replaced by the kept one, or a new answer is offered to the
    // cache. This comes before the body is read below, since it may replace the response and its
    // data.
    substituteOrOfferETag();
    // 3. The host's size control of the response.
    const platform::Bytes body = responseData();
    if (!body.empty() && !error()) {
      if (auto rejected = KMRpcInterface::sharedInstance()->rpcSizeControl(method_, body.size(), false)) {
        setError(*rejected);
        setAlertErr("2");
      }
    }
    // 4. A response sent before the newest login response is dropped.
    superseded = checkLoginRefresh();
  }
  // A superseded call already carries its error, so parsing, decoding and caching are skipped and
  // only the report and the base class's didFinish remain.
  if (!superseded) {
    // 5. The envelope and its status, with the traces.
    const bool pb = isProtocolBuffers();
    const bool etag = isETagResponse();
    platform::Value dictionary;
    if (pb) {
      dictionary = platform::Value(parsePBFromResultData());
      const std::string line =
          platform::stringWithFormat("%@,cdn:%d,etag:%d spdy:%d pb%d-Response:\n%@", type, isCDN(), etag,
                                     isSDPYProtocol(), isHXRPC(), traceDictionary(dictionary));
      KMConsolePrint("%@", line);
      if (auto log = host::getZRLogOCWrapper()) log->ZRLogDebug(internal::kKMTraceTag, "%@", line);
    } else {
      resultJSON();
      dictionary = responseJSON();
      const std::string line =
          platform::stringWithFormat("%@,cdn:%d,etag:%d spdy:%d %d-Response:\n%@", type, isCDN(), etag,
                                     isSDPYProtocol(), isHXRPC(), traceDictionary(dictionary));
      KMConsolePrint("%@", line);
      if (auto log = host::getZRLogOCWrapper()) log->ZRLogDebug(internal::kKMTraceTag, "%@", line);
    }
    const auto entries = dictionary.asDictionary();
    const platform::Value status = entries ? entries->get("resultStatus") : platform::Value();
    const platform::Value memo = entries ? entries->get("memo") : platform::Value();
    if (auto log = host::getZRLogOCWrapper())
      log->ZRLogInfo(
          internal::kKMTraceTag, "%@,cdn:%d, Response etag:%d spdy:%d pb:%d hxrpc:%d statusCode:%@ memo:%@ a:%@", type,
          isCDN(), etag, isSDPYProtocol(), pb, isHXRPC(),
          status.isNothing() ? std::string("(null)") : status.stringValue(),
          memo.isNothing() ? std::string("(null)") : KMTraceLength(memo.stringValue()), alertErr().value_or("(null)"));

    // 6. Decoding into the return type.
    decodeResult();

    // 7. The response cache and the empty-result report: successful calls only, so that a
    // failure is never kept and served later as a result.
    if (!error() && !etag) {
      // Stored only for plain and CDN JSON calls whose strategy asks for it; an answer served
      // through the ETag is left out by the condition above.
      if ((method_.cacheStrategy == kKMRpcCacheStoreForUser || method_.cacheStrategy == kKMRpcCacheStore) &&
          !isHXRPC() && !pb)
        cacheResponseString();
      if (resultObject().isNothing() && status.integerValue() == kKMRpcResultStatusSuccess && !pb)
        logVoidResultObject();
    }
  }
  reportError();
  KMURLRequestOperation::didFinish();
}

void KMRpcOperation::substituteOrOfferETag() {
  const auto received = response();
  if (!received || !received->isHTTP) return;
  // The mark can come from a header in either spelling or from the status code; 304 and 8001 count
  // the same.
  const bool notModified = is8001(headerValue(*received, "result-status")) ||
                           is8001(headerValue(*received, "Result-Status")) || received->statusCode == 304 ||
                           received->statusCode == 8001;
  platform::RecursiveLockGuard guard(lock_);
  if (notModified) {
    // Without a response of our own to fall back on, the answer stays what it is (a 304 then
    // fails with its HTTP status).
    if (!cachedResponse_) return;
    // The received response is kept aside first, then the stored response and data take its place,
    // so the later steps handle it like a full answer.
    setResponseOrg(received);
    setResponse(cachedResponse_->response);
    setResponseData(cachedResponse_->data);
    // Tells didFinish not to store the result a second time.
    etagAnswered_ = true;
    return;
  }
  if (!etagRequest_) return;
  platform::CachedURLResponse fresh;
  fresh.response = *received;
  fresh.data = responseData();
  KMURLCache::sharedCache().storeCachedResponse(fresh, *etagRequest_);
}

bool KMRpcOperation::checkLoginRefresh() {
  if (!KMRpcInterface::sharedInstance()->isLoginRefresh()) return false;
  // True means a newer login has overtaken this call: its error is set and didFinish skips the
  // answer, so the cookies of the old answer are not stored below either.
  if (ZRLoginRefreshManager::shareInstance().checkInRPC(rpcSeq(), method_)) {
    setAlertErr("0");
    setError(KMRpcLoginSupersededError());
    return true;
  }
  const auto received = response();
  const auto url = request().url;
  if (!received || !url) return false;
  const auto setCookie = received->headers.get("Set-Cookie");
  if (!setCookie) return false;
  // Only Set-Cookie is passed on. moveLoginRefreshCookies turned the request's own cookie handling
  // off, so the cookies of the answer are put into the store by hand.
  platform::HTTPHeaderFields only;
  only.set("Set-Cookie", *setCookie);
  const auto cookies = platform::HTTPCookie::cookiesWithResponseHeaderFields(only, *url);
  KMConsolePrint("loginrefresh before cookies:%@ requestURL:%@",
                 platform::stringWithFormat("<%lu cookies>", static_cast<unsigned long>(cookies.size())),
                 url->absoluteString());
  platform::MutexLock guard(cookieLock_);
  platform::HTTPCookieStorage::shared().setCookies(cookies, url, url);
  return false;
}

platform::Dictionary KMRpcOperation::parsePBFromResultData() {
  const auto received = response();
  // Protocol buffers carry their status in headers, so a failed HTTP answer is caught here,
  // before any header is read.
  if (received && received->isHTTP && received->statusCode != 200) {
    setError(KMRpcHTTPStatusError(received->statusCode));
    return {};
  }
  platform::Dictionary headers = responseToDictionary(received);
  // Here the headers are the envelope. They are returned even when the status check fails, so that
  // didFinish can still trace the status and memo.
  if (!checkResultStatus(headers)) return headers;
  const platform::Bytes body = responseData();
  const auto className = method_.returnClassName();
  if (className && !isNSData()) {
    KMConsolePrint("pb class:%@", *className);
    // Throwing sends an unknown class and an unparsable body through the one catch below, which
    // logs and sets the error.
    try {
      const google::protobuf::Message* prototype = KMPBMessagePrototype(*className);
      if (prototype == nullptr) throw std::runtime_error("no message class " + *className);
      std::shared_ptr<google::protobuf::Message> message(prototype->New());
      if (!message->ParseFromArray(body.data(), static_cast<int>(body.size())))
        throw std::runtime_error("cannot parse " + *className + " from the response body");
      setResultObject(platform::Value(KMPBMessage::wrap(std::move(message))));
    } catch (const std::exception& exception) {
      if (auto log = host::getZRLogOCWrapper())
        log->ZRLogInfo(internal::kKMTraceTag, "operationType=%@ pb error=%@ len=%ld,cls=%@",
                       method_.operationType.value_or("(null)"), exception.what(), static_cast<long>(body.size()),
                       *className);
      setError(KMRpcProtobufDeserializeError(exception.what()));
    }
    KMConsolePrint("pb class:%@ object:%@,len:%ld", *className, resultObject().isNothing() ? "(null)" : "<message>",
                   static_cast<long>(body.size()));
  } else {
    // Without a return class, or for an NSData call, the raw body is the result.
    setResultObject(platform::Value::data(body));
  }
  return headers;
}

void KMRpcOperation::decodeResult() {
  if (isProtocolBuffers() || isNSData() || error()) return;
  const platform::Value result = resultJSON();
  if (result.isNothing() || result.isNull()) return;
  if (method_.returnType) {
    try {
      setResultObject(KMJsonDecoder::decoder()->decodeWithClassName(*method_.returnType, method_.elementClass, result));
    } catch (const std::exception& exception) {
      setError(KMRpcDeserializeError(exception.what()));
    }
    return;
  }
  // With no declared return type the caller gets the JSON text of the result, so a result object
  // {"a":1} arrives as a string.
  auto text = result.toJson();
  if (text) setResultObject(platform::Value(std::move(text).value()));
}

void KMRpcOperation::cacheResponseString() {
  // What is kept is the result a live call answers (its JSON text), not the whole envelope, so
  // that a later answer from the cache equals the call that filled it.
  const platform::Value result = resultJSON();
  if (result.isNothing() || result.isNull()) return;
  auto text = result.toJson();
  if (!text || text.value().empty()) return;
  const auto key = KMRpcUtils::rpcKeyWithMethod(method_, platform::Value(params_));
  // No key means nothing is stored. The last argument below is true only for the
  // kKMRpcCacheStoreForUser strategy.
  if (!key) return;
  KMRpcInterface::sharedInstance()->savePersistentObject(platform::Value(std::move(text).value()), *key,
                                                         method_.cacheStrategy == kKMRpcCacheStoreForUser);
}

void KMRpcOperation::logVoidResultObject() {
  if (auto log = host::getZRLogOCWrapper())
    log->ZRLogInfo(internal::kKMTraceTag, "responseString=%@,dataLen=%ld", KMTraceLength(responseString().value_or("")),
                   static_cast<long>(responseData().size()));
}

void KMRpcOperation::setResponseToPBIntoClass() {
  // Hands the HTTP status and headers to the result message, provided its class is registered and
  // has a setResponse operation; in every other case it returns without a change.
  if (!isProtocolBuffers()) return;
  const platform::Value result = resultObject();
  const auto object = result.asObject();
  if (!object) return;
  auto cls = platform::classFromString(object->className());
  const auto received = response();
  if (!cls || !received || !cls->instancesRespondTo("setResponse")) return;
  platform::Dictionary fields = received->headers.dictionary();
  cls->callInstanceOperation(*object, "setResponse",
                             platform::Array{platform::Value(static_cast<long long>(received->statusCode)),
                                             platform::Value(std::move(fields))});
}

void KMRpcOperation::reportError() {
  const auto failure = error();
  if (!failure) return;
  const platform::Value* reason = failure->userInfo().find(kKMLocalizedFailureReasonKey);
  std::string text = reason ? reason->stringValue() : std::string();
  // A format error's reason holds the body: only its length is written.
  if (failure->domain() == kKMRpcErrorDomain && failure->code() == kKMRpcErrorResponseFormat)
    text = KMTraceLength(text);
  if (auto log = host::getZRLogOCWrapper())
    log->ZRLogInfo(internal::kKMTraceTag, "operationType=%@ error=%@", method_.operationType.value_or("(null)"),
                   platform::stringWithFormat("code:%ld %@", failure->code(), text));
  // Only the code is compared here, not the domain, so a 1002 from any domain posts the
  // notification.
  if (failure->code() == 1002)
    platform::NotificationCenter::defaultCenter().post(std::string(kKMRpcErrorCode1002Notification));
}

// --- Copy ------------------------------------------------------------------------------

std::shared_ptr<KMRpcOperation> KMRpcOperation::copy() const {
  // Makes a fresh operation for sending the call again. The constructor rebuilds the request, body
  // and ETag state from method_ and params_, so no result, error or response is carried over. The
  // response block is shared by both.
  platform::RecursiveLockGuard guard(lock_);
  auto copied = std::make_shared<KMRpcOperation>(request_.url, method_, params_, addHeaders(), isHXRPC_, isCDN_);
  copied->setShouldAppendCTUExtraParams(shouldAppendCTUExtraParams_);
  copied->setNetworkActivityIndicatorVisible(networkActivityIndicatorVisible());
  copied->setRequestBodyGZip(requestBodyGZip());
  copied->setIgnoreInterceptor(ignoreInterceptor_);
  copied->setResponseBlock(responseBlock_);
  copied->setCanResend(canResend_);
  copied->setIsIgnoreNetStatus(isIgnoreNetStatus_);
  copied->setIsBlackListRPC(isBlackListRPC_);
  copied->setIsSpecialChannelRPC(isSpecialChannelRPC_);
  copied->setIsNSData(isNSData_);
  copied->setIsLoginRPC(isLoginRPC_);
  // Counts up at each copy: an operation with count 0 gives a copy with 1, and a copy of that has
  // 2.
  copied->setRetryCount(retryCount_ + 1);
  return copied;
}

// --- Properties ------------------------------------------------------------------------

#define KM_RPC_PROPERTY(type, getter, setter, member) \
  type KMRpcOperation::getter() const {               \
    platform::RecursiveLockGuard guard(lock_);        \
    return member;                                    \
  }                                                   \
  void KMRpcOperation::setter(type value) {           \
    platform::RecursiveLockGuard guard(lock_);        \
    member = std::move(value);                        \
  }
// For fields with no setter here. Values are returned by copy, so the caller never holds a
// reference into state that lock_ guards.
#define KM_RPC_GETTER(type, getter, member)    \
  type KMRpcOperation::getter() const {        \
    platform::RecursiveLockGuard guard(lock_); \
    return member;                             \
  }

KM_RPC_PROPERTY(platform::Value, resultObject, setResultObject, resultObject_)
KM_RPC_PROPERTY(std::int32_t, retryCount, setRetryCount, retryCount_)
KM_RPC_PROPERTY(double, startTime, setStartTime, startTime_)
KM_RPC_PROPERTY(bool, ignoreInterceptor, setIgnoreInterceptor, ignoreInterceptor_)
KM_RPC_PROPERTY(KMRpcOperation::ResponseBlock, responseBlock, setResponseBlock, responseBlock_)
KM_RPC_PROPERTY(bool, canResend, setCanResend, canResend_)
KM_RPC_PROPERTY(double, timeoutInterval, setTimeoutInterval, timeoutInterval_)
KM_RPC_PROPERTY(bool, isIgnoreNetStatus, setIsIgnoreNetStatus, isIgnoreNetStatus_)
KM_RPC_PROPERTY(bool, isBlackListRPC, setIsBlackListRPC, isBlackListRPC_)
KM_RPC_PROPERTY(bool, isForegroundRPC, setIsForegroundRPC, isForegroundRPC_)
KM_RPC_PROPERTY(bool, isSpecialChannelRPC, setIsSpecialChannelRPC, isSpecialChannelRPC_)
KM_RPC_PROPERTY(bool, isLoginRPC, setIsLoginRPC, isLoginRPC_)
KM_RPC_GETTER(platform::Dictionary, userInfo, userInfo_)
KM_RPC_GETTER(std::optional<platform::URLRequest>, etagRequest, etagRequest_)
KM_RPC_GETTER(std::optional<platform::CachedURLResponse>, cachedResponse, cachedResponse_)
KM_RPC_GETTER(std::shared_ptr<platform::URLProtocol>, protocol, protocol_)
KM_RPC_GETTER(std::uint32_t, rpcSeq, rpcSeq_)

#undef KM_RPC_PROPERTY
#undef KM_RPC_GETTER

void KMRpcOperation::setUserInfoValue(std::string key, platform::Value value) {
  // userInfo() gives a copy, so an entry has to be set through here to reach the operation.
  platform::RecursiveLockGuard guard(lock_);
  userInfo_.set(std::move(key), std::move(value));
}

}  // namespace nembril
