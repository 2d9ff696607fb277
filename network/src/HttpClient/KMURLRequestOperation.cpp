/*
 * Runs one HTTP request as a queue operation, from the final headers and body to the received
 * bytes. start() moves the state to executing and posts startConnection() to the running thread,
 * where the request is completed and the connection made. The connection's callbacks then fill the
 * response, the output stream and the data. Success, failure and cancel all meet in finish(),
 * which lets only the first of them end the operation. lock_ is recursive and guards the shared
 * members; finish() is called without it, since a subclass's didFinish() may call out to a
 * delegate.
 */
#include "nembril/HttpClient/KMURLRequestOperation.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "host/OpenWardexManager.h"
#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Base/internal/KMTrace.h"
#include "nembril/HTTPCookie/ZRHTTPCookie.h"
#include "nembril/HTTPCookie/ZRHTTPCookieStorage.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "nembril/Utils/ExMainCall.h"
#include "platform/ClassRegistry.h"
#include "platform/NoDestructor.h"
#include "platform/URL.h"

namespace nembril {

using internal::KMTraceCookie;
using internal::KMTraceHeaders;
using internal::KMTraceLength;

namespace {

// Shared by all operations in the process; didStart() and didFinish() switch it so that a start
// while the indicator is already on sends no second call.
std::atomic<bool> gActivityIndicatorShown{false};

// Guards the replaceable compressor, which is shared by all operations and so lies outside any
// operation's lock_.
platform::Mutex gCompressorMutex;
// The caller must hold gCompressorMutex while using the reference. An empty function, the starting
// value, makes compressBody() use the real gzip.
KMURLRequestOperation::BodyCompressor& compressorForTesting() {
  static platform::NoDestructor<KMURLRequestOperation::BodyCompressor> compressor;
  return *compressor;
}

std::optional<platform::Bytes> compressBody(const platform::Bytes& body) {
  KMURLRequestOperation::BodyCompressor compressor;
  {
    // Only the copy is made under the mutex. The compression itself runs outside it, so a large
    // body does not hold up other operations.
    platform::MutexLock lock(gCompressorMutex);
    compressor = compressorForTesting();
  }
  return compressor ? compressor(body) : KMRpcUtils::compressGZip(body);
}

void showActivityIndicator(bool show) {
  ExMainACall_Nembril(
      show ? "didStart" : "didFinish", 0,
      [show] {
        // The class is looked up by name at run time; where it does not exist, the call does
        // nothing.
        if (auto cls = platform::classFromString(kKMActivityIndicatorClassName))
          cls->callClassOperation(kKMActivityIndicatorOperation,
                                  platform::Array{platform::Value(show), platform::Value("Nembril")});
      },
      0);
}

// The data decoded from `charset` to UTF-8; nothing when it is not valid text in that set.
std::optional<std::string> decodeText(const platform::Bytes& data, const std::optional<std::string>& charset) {
  // A response that names no charset is read as UTF-8. The name is lowercased for the comparison
  // below, so "UTF-8" and "utf-8" take the same path.
  std::string name = charset.value_or("utf-8");
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "utf-8" || name == "utf8") {
    std::size_t i = 0;
    while (i < data.size()) {
      const std::uint8_t c = data[i];
      // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
      // 14, so 3 bytes; 0xF0 >> 3 is 30, so 4 bytes. A lone continuation byte such as 0xA9 matches
      // none of these, gives 0 and rejects the text.
      const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      // The length check also rejects a sequence cut off at the end of the data, and must come
      // before the loop below reads data[i + k].
      if (n == 0 || i + n > data.size()) return std::nullopt;
      // Each following byte must have 10 as its top bits: 0xA9 >> 6 is 2, so 0xC3 0xA9 passes as
      // one character.
      for (std::size_t k = 1; k < n; ++k)
        if ((data[i + k] >> 6) != 2) return std::nullopt;
      i += n;
    }
    return std::string(data.begin(), data.end());
  }
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  // iconv does not know this charset, so there is no text rather than a guess.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // iconv wants a pointer to non-const input, hence the copy.
  std::vector<char> input(data.begin(), data.end());
  char* in = input.data();
  std::size_t inLeft = input.size();
  char buffer[4096];
  bool ok = true;
  // Each round converts as much as fits into the buffer. iconv moves `in` and lowers `inLeft` as
  // it goes, so the next round carries on where this one stopped. Empty input skips the loop and
  // gives an empty string.
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    // E2BIG only means that the output buffer is full, and the loop goes on. Any other error means
    // bad or incomplete input, and the whole text is refused instead of returning the part decoded
    // so far.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  // Reached on both outcomes, so the descriptor is closed before either return.
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

// "name=value" pairs of a "Cookie" text ("a=1; b=2" or "a=1;b=2;").
std::vector<std::string> cookiePairs(std::string_view text) {
  std::vector<std::string> pairs;
  std::size_t start = 0;
  // For "a=1;b=2;" the last round starts at 8, the size of the text, finds an empty piece and
  // drops it; start then becomes 9 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    // Must come before the end + 1 below: npos + 1 wraps to 0, and the loop would start again from
    // the front for ever.
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) pairs.emplace_back(piece);
    start = end + 1;
  }
  return pairs;
}

// Cuts at the first '=', so "a=b=c" gives "a". Without any '=' the whole text is the name.
std::string cookieName(std::string_view pair) { return std::string(pair.substr(0, pair.find('='))); }

}  // namespace

// Forwards the connection's callbacks to the operation (the connection keeps it while loading).
class KMURLRequestOperation::ConnectionDelegate final : public platform::URLConnectionDelegate {
 public:
  // Holds the operation strongly, while the operation holds the connection in connection_. That
  // cycle ends when connectionDidFinishLoading() or connectionDidFailWithError() resets
  // connection_.
  explicit ConnectionDelegate(std::shared_ptr<KMURLRequestOperation> operation) : operation_(std::move(operation)) {}
  void didReceiveResponse(platform::URLConnection& connection, const platform::URLResponse& response) override {
    operation_->connectionDidReceiveResponse(&connection, response);
  }
  void didReceiveData(platform::URLConnection& connection, const platform::Bytes& data) override {
    operation_->connectionDidReceiveData(&connection, data);
  }
  void didFinishLoading(platform::URLConnection& connection) override {
    operation_->connectionDidFinishLoading(&connection);
  }
  void didFailWithError(platform::URLConnection& connection, const platform::Error& error) override {
    operation_->connectionDidFailWithError(&connection, error);
  }

 private:
  std::shared_ptr<KMURLRequestOperation> operation_;
};

// --- Construction ------------------------------------------------------------

KMURLRequestOperation::KMURLRequestOperation() : KMURLRequestOperation(platform::URLRequest()) {}

// Without a stream of its own, the operation collects the body in memory.
KMURLRequestOperation::KMURLRequestOperation(platform::URLRequest request)
    : KMURLRequestOperation(std::move(request), platform::OutputStream::toMemory()) {}

KMURLRequestOperation::KMURLRequestOperation(platform::URLRequest request,
                                             std::shared_ptr<platform::OutputStream> outputStream) {
  platform::RecursiveLockGuard guard(lock_);
  request_ = std::move(request);
  // A null stream is replaced too, so the receiving methods can use outputStream_ without a null
  // check.
  outputStream_ = outputStream ? std::move(outputStream) : platform::OutputStream::toMemory();
  commonInit();
}

// Called from the constructor, which already holds lock_.
void KMURLRequestOperation::commonInit() NO_THREAD_SAFETY_ANALYSIS {
  runLoopModes_ = {std::string(platform::kRunLoopCommonModes)};
  state_.store(kStateReady, std::memory_order_release);
  createdThread_ = platform::Thread::currentId();
  networkActivityIndicatorVisible_ = false;
  requestBodyGZip_ = false;
}

// Pending run loop tasks and the connection's delegate hold strong references, so this runs only
// after they have let go of the operation.
KMURLRequestOperation::~KMURLRequestOperation() {
  platform::RecursiveLockGuard guard(lock_);
  if (outputStream_) outputStream_->close();
  if (timeoutTimer_) timeoutTimer_->invalidate();
}

// --- State -------------------------------------------------------------------

std::string KMURLRequestOperation::keyPathFromState(std::int32_t state) {
  switch (state) {
    case kStatePaused: return "isPaused";
    case kStateReady: return "isReady";
    case kStateExecuting: return "isExecuting";
    case kStateFinished: return "isFinished";
    default: return "state";
  }
}

// Decides which moves applyState() accepts. A paused operation must become ready before it can
// execute; finished is final; ready may jump to finished only when cancelled. A `from` value
// outside the four known states allows any move.
bool KMURLRequestOperation::stateTransitionIsValid(std::int32_t from, std::int32_t to, bool cancelled) {
  switch (from) {
    case kStatePaused: return to == kStateReady;
    case kStateReady: return to == kStatePaused || to == kStateExecuting || (to == kStateFinished && cancelled);
    case kStateExecuting: return to == kStatePaused || to == kStateFinished;
    case kStateFinished: return false;
    default: return true;
  }
}

void KMURLRequestOperation::announce(std::string_view change, std::string_view keyPath) {
  StateObserver observer;
  {
    // The observer is copied so that this guard ends before the call. applyState() calls in with
    // lock_ already held, and the lock is recursive, so in that case the observer still runs under
    // it.
    platform::RecursiveLockGuard guard(lock_);
    observer = stateObserver_;
  }
  if (observer) observer(change, keyPath);
}

// Changes the state and tells the observer, but not the queue: the caller must call
// notifyStateChanged() once lock_ is released, and only if this returned true. A refused move
// changes nothing and announces nothing.
bool KMURLRequestOperation::applyState(std::int32_t state) {
  platform::RecursiveLockGuard guard(lock_);
  const std::int32_t old = state_.load(std::memory_order_acquire);
  if (!stateTransitionIsValid(old, state, isCancelled())) return false;
  const std::string newKey = keyPathFromState(state);
  const std::string oldKey = keyPathFromState(old);
  // The announcements nest around the store. Ready to executing gives will isExecuting, will
  // isReady, the new state, did isReady, did isExecuting, so an observer can read the old value at
  // "will" and the new one at "did".
  announce("will", newKey);
  announce("will", oldKey);
  state_.store(state, std::memory_order_release);
  announce("did", oldKey);
  announce("did", newKey);
  return true;
}

// For callers that do not hold lock_, since it tells the queue right after the change.
void KMURLRequestOperation::setState(std::int32_t state) {
  if (applyState(state)) notifyStateChanged();
}

void KMURLRequestOperation::setStateObserverForTesting(StateObserver observer) {
  platform::RecursiveLockGuard guard(lock_);
  stateObserver_ = std::move(observer);
}

// Both must agree: this class's own state and the base operation's readiness.
bool KMURLRequestOperation::isReady() const { return state() == kStateReady && platform::Operation::isReady(); }
bool KMURLRequestOperation::isExecuting() const { return state() == kStateExecuting; }
bool KMURLRequestOperation::isFinished() const { return state() == kStateFinished; }

// Becomes true at the beginning of finish(), before didFinish() runs and before isFinished() is
// true.
bool KMURLRequestOperation::hasEnded() const {
  platform::RecursiveLockGuard guard(lock_);
  return ended_;
}

// --- Start, finish, cancel -----------------------------------------------------

void KMURLRequestOperation::performOnRunningThread(std::function<void()> task) {
  // runningThread() and runLoopModes() each take lock_ and release it again, so nothing is locked
  // while the task is posted.
  auto thread = runningThread();
  thread->runLoop()->perform(std::move(task), runLoopModes());
}

void KMURLRequestOperation::start() {
  bool started = false;
  {
    // The check and the change share one lock, so of two threads calling start() only one gets
    // past this point. The queue is told afterwards, outside the lock.
    platform::RecursiveLockGuard guard(lock_);
    if (isReady()) started = applyState(kStateExecuting);
  }
  if (!started) return;
  notifyStateChanged();
  // The strong reference keeps the operation alive until the posted task has run.
  auto self = std::static_pointer_cast<KMURLRequestOperation>(shared_from_this());
  performOnRunningThread([self] { self->startConnection(); });
}

void KMURLRequestOperation::finish() {
  {
    // The one gate for every ending. Finish, failure and cancel can each arrive here, and the
    // first sets ended_ while the rest return, so didFinish() runs once.
    platform::RecursiveLockGuard guard(lock_);
    if (ended_) return;
    ended_ = true;
  }
  // Runs before the move to finished, so the delegate has been told by the time the queue learns
  // that the operation is over.
  didFinish();
  setState(kStateFinished);
}

void KMURLRequestOperation::cancel() {
  {
    platform::RecursiveLockGuard guard(lock_);
    // An operation that is still ready, has finished or is already cancelled is left alone.
    // cancelling_ covers the gap before the platform cancel below takes effect, when isCancelled()
    // is still false and a second caller could get in.
    if (isFinished() || isCancelled() || isReady() || cancelling_) return;
    cancelling_ = true;
    platform::Dictionary userInfo;
    if (request_.url)
      userInfo.set(std::string(platform::kURLErrorFailingURLStringErrorKey),
                   platform::Value(request_.url->absoluteString()));
    // Set before the platform cancel, because startConnection() may see isCancelled() on its own
    // thread and finish at once; didFinish() then already finds the error and reports a failure.
    error_ = platform::Error(std::string(platform::kURLErrorDomain), platform::kURLErrorCancelled, std::move(userInfo));
  }
  // The platform cancel tells the operation's queue; no lock of ours is held then.
  announce("will", "isCancelled");
  platform::Operation::cancel();
  announce("did", "isCancelled");
  // The connection is scheduled on the running thread's loop, so it is torn down there and not on
  // the caller's thread.
  auto self = std::static_pointer_cast<KMURLRequestOperation>(shared_from_this());
  performOnRunningThread([self] { self->cancelConnection(); });
}

void KMURLRequestOperation::cancelConnection() {
  std::shared_ptr<platform::URLConnection> connection;
  platform::Error error;
  {
    platform::RecursiveLockGuard guard(lock_);
    // Null if the cancel came before startConnection() made a connection; the steps below still
    // run.
    connection = connection_;
    hasCanceled_ = true;
    error = error_.value_or(platform::Error(std::string(platform::kURLErrorDomain), platform::kURLErrorCancelled));
  }
  if (connection) connection->cancel();
  stopSendRPC();
  // The failure is delivered by hand, with the error that cancel() stored. If startConnection()
  // has already ended the operation, ended_ makes this call return without effect.
  connectionDidFailWithError(connection.get(), error);
}

// --- Starting the connection ---------------------------------------------------------

void KMURLRequestOperation::startConnection() {
  // Chosen under lock_ but acted on after it, since finish() must run without the lock.
  bool finishNow = false;
  std::shared_ptr<platform::URLConnection> connection;
  {
    platform::RecursiveLockGuard guard(lock_);
    if (isCancelled() || response_) {
      // A cancel that came before the connection, or a response already there (one put in
      // place beforehand): the operation ends now, through its one finish.
      finishNow = true;
    } else {
      completeRequest();
      KMConsolePrint("request.allHTTPHeaderFields1:%@,url:%@", KMTraceHeaders(request_.headers),
                     request_.url ? request_.url->absoluteString() : std::string("(null)"));
      connection = createURLConnection();
    }
  }
  if (finishNow) {
    finish();
    return;
  }
  // Started outside lock_, when connection_ is already set, so a cancel from now on finds a
  // connection to stop.
  connection->start();
  didStart();
}

void KMURLRequestOperation::applyRetryableHeader() {
  if (netRetryable_) request_.setValue(*netRetryable_, "retryable");
}

// Runs under the caller's lock_, and the order matters: the signature becomes a body parameter, so
// signing comes before the body is written, and compression comes last because it replaces the
// body and its length.
void KMURLRequestOperation::completeRequest() {
  applyRetryableHeader();

  if (KMRpcUtils::cookieSwitch()) {
    std::string text = ZRHTTPCookieStorage::sharedHTTPCookieStorage()
                           .httpCookieHeaderStrForUrl(request_.url, rpcOperationType())
                           .value_or("");
    // A trailing comma is cut off so that it does not end up in the last cookie's value.
    if (!text.empty() && text.back() == ',') text.pop_back();
    // Merging needs both the flag and a non-empty header already on the request; otherwise the
    // own-store text replaces the header.
    const auto present = request_.valueForHTTPHeaderField("Cookie");
    if (mergesOwnStoreCookies_ && present && !present->empty()) {
      // The platform store's cookies stay first; own-store pairs join only under new names.
      std::vector<std::string> pairs = cookiePairs(*present);
      // With "a=1; b=2" present and "b=3; c=4" in the own store, the result is "a=1; b=2; c=4":
      // insert() reports b as known, so the present value wins.
      std::set<std::string> names;
      for (const auto& pair : pairs) names.insert(cookieName(pair));
      for (const auto& pair : cookiePairs(text))
        if (names.insert(cookieName(pair)).second) pairs.push_back(pair);
      std::string merged;
      for (const auto& pair : pairs) merged += (merged.empty() ? "" : "; ") + pair;
      request_.setValue(merged, "Cookie");
    } else {
      request_.setValue(text, "Cookie");
    }
  }

  if (httpBodyParameters_ && !httpBodyParameters_->empty() && requestBodySign_) {
    const bool newSign = KMRpcUtils::useNewSign();
    // Added before the names are collected, so the timestamp is covered by the signature.
    httpBodyParameters_->set("ts", platform::Value(KMRpcUtils::timestampLogger()));
    std::vector<std::string> names = httpBodyParameters_->keys();
    // Sorting makes the signed text independent of the order in which parameters were added: b=2,
    // a=1 and ts=5 give "a=1&b=2&ts=5". The values go in unescaped here, while doFinalHTTPBody()
    // escapes them.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) {
      if (!text.empty()) text += "&";
      text += platform::stringWithFormat("%@=%@", name, httpBodyParameters_->get(name));
    }
    bool signedAtlas = false;
    // Without a signature the parameters go out with "ts" but no new "sign". The "SignType" header
    // is set only when the atlas mode really produced one.
    if (auto signature = rpcV1Sign(text, newSign, request_, signedAtlas)) {
      if (signedAtlas) request_.setValue("1", "SignType");
      httpBodyParameters_->set("sign", platform::Value(*signature));
    }
  }

  doFinalHTTPBody();
  compressBodyIfWanted();
}

// Returns nothing when the component is absent, throws or yields no signature. signedAtlas becomes
// true only for a successful atlas signature, and the request may gain an "appkey" header on the
// way.
std::optional<std::string> KMURLRequestOperation::rpcV1Sign(const std::string& text, bool newSign,
                                                            platform::URLRequest& request, bool& signedAtlas) {
  signedAtlas = false;
  auto component = host::OpenWardexManager::getInstance().getSecureSignatureComp();
  if (!component) return std::nullopt;
  std::string appKey = KMRpcInterface::sharedInstance()->signKeyForRequest(request).value_or("");
  bool atlas = newSign;
  // A custom key replaces the one looked up for the request, is sent along in the header, and
  // forces the common mode even when newSign is true.
  if (customAppKey_ && !customAppKey_->empty()) {
    appKey = *customAppKey_;
    request.setValue(appKey, "appkey");
    atlas = false;
  }
  std::map<std::string, std::string> params{{std::string(host::OPEN_KEY_SIGN_INPUT), text}};
  if (atlas) params.emplace(std::string(host::OPEN_KEY_SIGN_ATLAS), "a");
  auto context = host::OpenWardexParamContext::createParamContextWithAppKey(
      appKey, std::move(params), atlas ? host::OPEN_ENUM_SIGN_ATLAS : host::OPEN_ENUM_SIGN_COMMON_MD5);
  std::optional<std::string> signature;
  // An exception is turned into a missing signature here, so it does not leave through
  // completeRequest() and the run loop task.
  try {
    signature = component->signRequest(context, std::nullopt);
  } catch (...) {
    signature.reset();
  }
  if (atlas) {
    if (signature) {
      KMConsolePrint("atlas签名成功");
      signedAtlas = true;
    }
    KMConsolePrint("rpcV1 sign atlas sign:%@,content:%@", KMTraceLength(signature.value_or("")), KMTraceLength(text));
  } else {
    KMConsolePrint("rpcV1 sign v1 appKey:%@ sign:%@,content:%@", KMTraceLength(appKey),
                   KMTraceLength(signature.value_or("")), KMTraceLength(text));
  }
  return signature;
}

void KMURLRequestOperation::doFinalHTTPBody() {
  // Without parameters, a body that was set directly on the request stays as it is.
  if (!httpBodyParameters_ || httpBodyParameters_->empty()) return;
  std::string buffer;
  for (const auto& [name, value] : *httpBodyParameters_) {
    // Only the value is escaped; the name is written as given.
    const std::string escaped = platform::percentEscape(value.stringValue(), kKMFormValueEscapedCharacters);
    // The first pair has no separator, so a=1 and b=2 become "a=1&b=2".
    buffer += platform::stringWithFormat(buffer.empty() ? "%@=" : "&%@=", name);
    buffer += escaped;
  }
  // Counts bytes after escaping, as they are sent: "a=1&b=2" gives 7.
  request_.setValue(platform::stringWithFormat("%lu", static_cast<unsigned long>(buffer.size())), "Content-Length");
  request_.httpBody = platform::Bytes(buffer.begin(), buffer.end());
}

void KMURLRequestOperation::compressBodyIfWanted() {
  // A body of exactly the threshold size is compressed; only smaller ones are skipped.
  if (!request_.httpBody || !requestBodyGZip_ || request_.httpBody->size() < kKMRequestBodyGZipThreshold) return;
  auto compressed = compressBody(*request_.httpBody);
  if (!compressed || compressed->empty()) return;  // sent as it is, without "Content-Encoding"
  // Both headers change only once compression has succeeded, so they describe the body that is
  // really sent.
  request_.setValue("gzip", "Content-Encoding");
  request_.setValue(platform::stringWithFormat("%lu", static_cast<unsigned long>(compressed->size())),
                    "Content-Length");
  request_.httpBody = std::move(*compressed);
}

void KMURLRequestOperation::setBodyCompressorForTesting(BodyCompressor compressor) {
  platform::MutexLock lock(gCompressorMutex);
  compressorForTesting() = std::move(compressor);
}

std::shared_ptr<platform::URLConnection> KMURLRequestOperation::createURLConnection() {
  auto self = std::static_pointer_cast<KMURLRequestOperation>(shared_from_this());
  // Created here but started by startConnection(), after the scheduling below and outside lock_.
  auto connection = platform::URLConnection::create(request_, std::make_shared<ConnectionDelegate>(self), false);
  // The current loop is the right one only because startConnection() was posted to the running
  // thread.
  auto loop = platform::RunLoop::current();
  connection->scheduleInRunLoop(loop, runLoopModes_);
  outputStream_->scheduleInRunLoop(loop, runLoopModes_);
  connection_ = connection;
  return connection;
}

// --- Activity indicator ------------------------------------------------------------

void KMURLRequestOperation::didStart() {
  if (!networkActivityIndicatorVisible()) return;
  // exchange() returns the old value, so of several operations starting together only the one that
  // turns the flag on makes the call.
  if (gActivityIndicatorShown.exchange(true)) return;
  showActivityIndicator(true);
}

void KMURLRequestOperation::didFinish() {
  if (!networkActivityIndicatorVisible()) return;
  gActivityIndicatorShown.store(false);
  showActivityIndicator(false);
}

// --- Receiving -------------------------------------------------------------------

void KMURLRequestOperation::connectionDidReceiveResponse(platform::URLConnection*,
                                                         const platform::URLResponse& response) {
  std::shared_ptr<platform::OutputStream> stream;
  {
    platform::RecursiveLockGuard guard(lock_);
    // A response that comes after the end, for example after a cancel, must not store cookies or
    // open the closed stream again.
    if (ended_) return;
    if (KMRpcUtils::cookieSwitch() && response.isHTTP) {
      auto cookies = ZRHTTPCookie::cookiesWithResponseHeaderFields(response.headers, request_.url);
      ZRHTTPCookieStorage::sharedHTTPCookieStorage().setCookies(cookies, std::nullopt, std::nullopt);
    }
    response_ = response;
    stream = outputStream_;
  }
  // The stream is opened here, before the data callbacks write to it, through a copied pointer and
  // outside lock_.
  stream->open();
}

void KMURLRequestOperation::connectionDidReceiveData(platform::URLConnection*, const platform::Bytes& data) {
  platform::RecursiveLockGuard guard(lock_);
  // Data after the end changes neither the byte count nor the stream.
  if (ended_) return;
  totalBytesRead_ += static_cast<std::int64_t>(data.size());
  if (outputStream_->hasSpaceAvailable()) outputStream_->write(data);
}

void KMURLRequestOperation::connectionDidFinishLoading(platform::URLConnection*) {
  {
    platform::RecursiveLockGuard guard(lock_);
    if (ended_) return;
    // The bytes are taken before the stream is closed. The kept text belongs to the old data and
    // is cleared with it.
    responseData_ = outputStream_->data();
    responseString_.reset();
    outputStream_->close();
  }
  // Outside lock_, because a subclass may call its delegate from didFinish(). connection_ is
  // released only afterwards.
  finish();
  platform::RecursiveLockGuard guard(lock_);
  connection_.reset();
}

void KMURLRequestOperation::connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) {
  {
    platform::RecursiveLockGuard guard(lock_);
    if (ended_) return;
    // Set before finish(), so that didFinish() can tell a failure from a success. responseData_ is
    // not filled on this path.
    error_ = error;
    outputStream_->close();
  }
  finish();
  platform::RecursiveLockGuard guard(lock_);
  connection_.reset();
}

// --- Body parameters -------------------------------------------------------------

void KMURLRequestOperation::addHTTPBodyParameter(const std::optional<std::string>& value,
                                                 const std::optional<std::string>& key) {
  if (!value || !key) {
    KMConsolePrint("parameter or key can't be nil!");
    return;
  }
  platform::RecursiveLockGuard guard(lock_);
  // Created with the first parameter; until then doFinalHTTPBody() leaves the request's own body
  // alone.
  if (!httpBodyParameters_) httpBodyParameters_.emplace();
  httpBodyParameters_->set(*key, platform::Value(*value));
}

std::optional<platform::Dictionary> KMURLRequestOperation::httpBodyParameters() const {
  platform::RecursiveLockGuard guard(lock_);
  return httpBodyParameters_;
}

// --- Properties ------------------------------------------------------------------

#define KM_LOCKED_GET(type, name, member)      \
  type KMURLRequestOperation::name() const {   \
    platform::RecursiveLockGuard guard(lock_); \
    return member;                             \
  }
// A setter takes its argument by value and moves it in, so the lock is held only for the move.
#define KM_LOCKED_SET(type, name, member)        \
  void KMURLRequestOperation::name(type value) { \
    platform::RecursiveLockGuard guard(lock_);   \
    member = std::move(value);                   \
  }

// Getters return by value, so the caller works on its own request. Changing it means reading,
// editing and setting it back in two separate lock sections; edits from two threads can overwrite
// each other.
KM_LOCKED_GET(platform::URLRequest, request, request_)
KM_LOCKED_SET(platform::URLRequest, setRequest, request_)
KM_LOCKED_GET(std::optional<platform::URLResponse>, response, response_)
KM_LOCKED_SET(std::optional<platform::URLResponse>, setResponse, response_)
KM_LOCKED_GET(std::optional<platform::URLResponse>, responseOrg, responseOrg_)
KM_LOCKED_SET(std::optional<platform::URLResponse>, setResponseOrg, responseOrg_)
KM_LOCKED_GET(platform::Bytes, responseData, responseData_)
KM_LOCKED_GET(std::optional<std::string>, customAppKey, customAppKey_)
KM_LOCKED_SET(std::optional<std::string>, setCustomAppKey, customAppKey_)
KM_LOCKED_GET(std::optional<platform::Error>, error, error_)
KM_LOCKED_SET(std::optional<platform::Error>, setError, error_)
KM_LOCKED_GET(std::shared_ptr<platform::OutputStream>, outputStream, outputStream_)
KM_LOCKED_GET(platform::RunLoopModes, runLoopModes, runLoopModes_)
KM_LOCKED_GET(std::int64_t, totalBytesRead, totalBytesRead_)
KM_LOCKED_SET(std::shared_ptr<platform::Thread>, setRunningThread, runningThread_)
KM_LOCKED_GET(bool, networkActivityIndicatorVisible, networkActivityIndicatorVisible_)
KM_LOCKED_SET(bool, setNetworkActivityIndicatorVisible, networkActivityIndicatorVisible_)
KM_LOCKED_GET(bool, requestBodyGZip, requestBodyGZip_)
KM_LOCKED_SET(bool, setRequestBodyGZip, requestBodyGZip_)
KM_LOCKED_GET(bool, requestBodySign, requestBodySign_)
KM_LOCKED_SET(bool, setRequestBodySign, requestBodySign_)
KM_LOCKED_GET(std::shared_ptr<platform::RunLoopTimer>, timeoutTimer, timeoutTimer_)
KM_LOCKED_SET(std::shared_ptr<platform::RunLoopTimer>, setTimeoutTimer, timeoutTimer_)
KM_LOCKED_GET(bool, hasCanceled, hasCanceled_)
KM_LOCKED_SET(bool, setHasCanceled, hasCanceled_)
KM_LOCKED_GET(std::optional<std::string>, netRetryable, netRetryable_)
KM_LOCKED_SET(std::optional<std::string>, setNetRetryable, netRetryable_)
KM_LOCKED_GET(std::shared_ptr<platform::URLConnection>, connection, connection_)

#undef KM_LOCKED_GET
#undef KM_LOCKED_SET

void KMURLRequestOperation::setResponseData(platform::Bytes data) {
  // Written out instead of using the macro because the decoded text must be cleared together with
  // the data it came from.
  platform::RecursiveLockGuard guard(lock_);
  responseData_ = std::move(data);
  responseString_.reset();
}

std::shared_ptr<platform::Thread> KMURLRequestOperation::runningThread() const {
  platform::RecursiveLockGuard guard(lock_);
  // An operation given no thread of its own uses the common request thread.
  return runningThread_ ? runningThread_ : URLRequestThread();
}

std::optional<std::string> KMURLRequestOperation::responseString() const {
  platform::RecursiveLockGuard guard(lock_);
  // Decoded on first use and kept until the data changes. With no response or no data nothing is
  // stored, so a call made too early does not stop a later one from decoding.
  if (!responseString_) {
    if (!response_ || responseData_.empty()) return std::nullopt;
    responseString_ = decodeText(responseData_, response_->textEncodingName);
  }
  return *responseString_;
}

// --- Class operations ------------------------------------------------------------

std::shared_ptr<platform::OperationQueue> KMURLRequestOperation::defaultOperationQueue() {
  // Created on first use and never destroyed, so operations still running at process exit do not
  // lose their queue.
  static platform::NoDestructor<std::shared_ptr<platform::OperationQueue>> queue(
      platform::OperationQueue::create("KMURLRequestOperation.defaultOperationQueue"));
  return *queue;
}

std::shared_ptr<platform::Thread> KMURLRequestOperation::URLRequestThread() {
  // One run loop thread for all operations without their own; a task that blocks on it delays the
  // callbacks of the others.
  static platform::NoDestructor<std::shared_ptr<platform::Thread>> thread(
      platform::Thread::startRunLoopThread("com.orsalo.Tarvek.network.request"));
  return *thread;
}

}  // namespace nembril
