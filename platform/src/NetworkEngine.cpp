/*
 * Runs HTTP and HTTPS loads on one network thread that drives a libcurl multi handle. Callers on
 * other threads put a load or a cancellation in a queue and wake that thread, which starts,
 * advances, times out and finishes loads in a repeating round. Clients are called on the network
 * thread: the response comes before its data, then the finish, and a flush closes what a round
 * told them. The two queues sit behind a mutex, while the rest of a running load's state belongs
 * to the network thread, apart from its atomic cancel flag. A load must stay alive and in place
 * while libcurl holds its handle, because libcurl keeps raw pointers into it.
 */
#include "internal/NetworkEngine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/Curl.h"
#include "platform/Diagnostics.h"
#include "platform/HTTPCookie.h"
#include "platform/NoDestructor.h"
#include "platform/Thread.h"

namespace platform::internal {

namespace {

using SteadyClock = std::chrono::steady_clock;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

constexpr long kMaxRedirects = 16;
constexpr double kDefaultTimeout = 60;
// Counts idle handles waiting for reuse, not running loads, which have no limit here.
constexpr std::size_t kEasyPoolLimit = 16;
// How long the network thread waits for more work before it sleeps in poll.
constexpr auto kSpinTime = std::chrono::microseconds(50);
// Loopback is never sent through a proxy taken from the environment.
constexpr const char* kNoProxy = "127.0.0.1,localhost,::1";
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kEmptyBody = "";

// This one mutex guards both the CA path and the loopback names. Function-local statics let the
// setters work even during another file's static initialisation.
std::mutex& caMutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}
std::optional<std::string>& caPath() {
  static NoDestructor<std::optional<std::string>> path;
  return *path;
}
// Host names reached at 127.0.0.1 (guarded by caMutex).
std::vector<std::string>& loopbackNames() {
  static NoDestructor<std::vector<std::string>> names;
  return *names;
}

// The views point at string literals, so they stay valid for the life of the process.
std::string_view describeCode(long code) {
  switch (code) {
    case kURLErrorCancelled: return "The load was cancelled.";
    case kURLErrorBadURL: return "The URL or the request is malformed.";
    case kURLErrorTimedOut: return "The request timed out.";
    case kURLErrorUnsupportedURL: return "The URL's scheme is not supported.";
    case kURLErrorCannotFindHost: return "The server's host name could not be resolved.";
    case kURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case kURLErrorHTTPTooManyRedirects: return "Too many redirects.";
    case kURLErrorBadServerResponse: return "The server's response is malformed.";
    case kURLErrorCannotDecodeContentData: return "The response body could not be decoded.";
    case kURLErrorCannotParseResponse: return "The response could not be parsed.";
    case kURLErrorSecureConnectionFailed: return "A secure connection to the server could not be made.";
    case kURLErrorServerCertificateUntrusted: return "The server's certificate is not trusted.";
    default: return "The load failed for an unknown reason.";
  }
}

// Codes without a case become kURLErrorUnknown. One of them is CURLE_WRITE_ERROR, which is how a
// load ends when onWrite catches an exception and returns 0.
long mapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return kURLErrorSecureConnectionFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return kURLErrorNetworkConnectionLost;
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    case CURLE_TOO_MANY_REDIRECTS: return kURLErrorHTTPTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY: return kURLErrorBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING: return kURLErrorCannotDecodeContentData;
    case CURLE_ABORTED_BY_CALLBACK: return kURLErrorCancelled;
    default: return kURLErrorUnknown;
  }
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 can be.
bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

/// Why a header field cannot be sent, or nothing when it can.
std::optional<std::string> headerProblem(const std::string& name, const std::string& value) {
  if (name.empty()) return "A header field has an empty name.";
  for (char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c)))
      return "The header field name \"" + percentEscape(name, "%") +
             "\" holds a character that is not allowed (CR, LF, ':' or another separator).";
  // CR or LF would end the header line early and let the rest be read as another header. A NUL
  // would cut the text short, since libcurl's lists hold C strings.
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return "The value of the header field \"" + name + "\" holds a line break.";
  return std::nullopt;
}

// Returns a view into the argument, so the argument must outlive it. CR and LF are stripped from
// the back alone, which is enough to turn libcurl's closing "\r\n" header line into an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Falls back to the option's number when libcurl has no name for it.
std::string CurlOptionFailure::describe() const {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  const std::string name =
      known && known->name ? std::string("CURLOPT_") + known->name : "option " + std::to_string(option);
  return "curl_easy_setopt(" + name + ") failed: " + curl_easy_strerror(code);
}

// The state of one load, shared by the caller, the engine's queues and its table of running loads.
// startLoad fills in the request, options and client before queueing it; after that, other threads
// may touch nothing but the cancelled flag.
class NetworkLoad {
 public:
  URLRequest request;
  LoadOptions options;
  std::shared_ptr<LoadClient> client;
  std::atomic<bool> cancelled{false};

  // Touched on the network thread only.
  bool active = false;
  CurlEasy easy;
  // libcurl keeps a pointer to this list and to connectTo without copying them, so recycle frees
  // both after the handle has left the multi handle.
  CurlHeaderList headerList;
  CurlHeaderList connectTo;
  std::string noProxy;
  // libcurl writes its message straight into this array. It stays empty when there is nothing to
  // add to the result code.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The last URL text seen from libcurl, compared in onHeader to notice a redirect. currentURL is
  // its parsed form and keeps the earlier value if the new text does not parse.
  std::string effectiveURLText;
  std::optional<URL> currentURL;
  int status = 0;
  bool sawResponse = false;
  HTTPHeaderFields headers;
  std::string lastHeaderName;
  bool responseDelivered = false;
  // A response whose header block has ended but which the client has not been given yet, such as a
  // redirect that libcurl is about to follow.
  std::optional<URLResponse> held;
  // The time limit is for silence, not total duration: headers, body data and upload progress all
  // move lastActivity forward, and the load expires once idleTimeout has passed since then.
  SteadyClock::time_point lastActivity;
  SteadyClock::duration idleTimeout{};
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  // True while the load is in the engine's touched_ list, so it is listed once per round however
  // many callbacks fire.
  bool needsFlush = false;
};

namespace {

// libcurl's global set-up (and the TLS and SSH libraries it starts) is not
// safe to run beside other threads, least of all beside the exit handlers
// that tear those libraries down: it runs once here, while the program is
// still starting on one thread, not when the first load arrives.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Other threads reach the queues, the two atomic flags and curl_multi_wakeup, which libcurl allows
// from any thread. Other calls on multi_ must stay on the network thread once it runs, because a
// multi handle may not be used by two threads at once.
class Engine {
 public:
  static Engine& shared() {
    static NoDestructor<Engine> engine;  // lives for the process
    return *engine;
  }

  void submit(std::shared_ptr<NetworkLoad> load) {
    {
      std::lock_guard lock(mutex_);
      toAdd_.push_back(std::move(load));
    }
    notifyWork();
  }

  void cancel(std::shared_ptr<NetworkLoad> load) {
    // The flag goes up before the queueing, so a transfer in progress stops at its next libcurl
    // callback even if the thread has not read the queue yet.
    load->cancelled.store(true);
    {
      std::lock_guard lock(mutex_);
      toCancel_.push_back(std::move(load));
    }
    notifyWork();
  }

 private:
  friend class NoDestructor<Engine>;
  Engine() {
    // kCurlReady is still false here if the first load is started by another file's static
    // initialiser, which may run before this file's own.
    if (!kCurlReady) curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    // Comes last because run() uses multi_ at once.
    thread_ = Thread::start("platform.network", [this] { run(); });
  }

  [[noreturn]] void run() {
    std::vector<std::shared_ptr<NetworkLoad>> adds;
    std::vector<std::shared_ptr<NetworkLoad>> cancels;
    for (;;) {
      // Must be cleared before the queues are emptied. A load queued after the swap then sets the
      // flag again; clearing afterwards would erase that signal and leave the load waiting for the
      // poll to time out.
      hasWork_.store(false);
      {
        std::lock_guard lock(mutex_);
        // Swapping with the emptied local vectors keeps the lock short, so no client or libcurl
        // call is made while it is held.
        adds.swap(toAdd_);
        cancels.swap(toCancel_);
      }
      // Cancellations go first. A load submitted and cancelled in the same round is not active
      // yet, so it is passed over here and dropped by the flag test in the next loop.
      for (auto& load : cancels)
        if (load->active) detach(*load);
      cancels.clear();
      for (auto& load : adds) {
        if (load->cancelled.load())
          load->client.reset();  // cancelled before it began
        else
          begin(load);
      }
      adds.clear();

      int running = 0;
      // The header, write and progress callbacks run inside this call, including those for loads
      // begun just above.
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active_.find(message->easy_handle);
        if (it == active_.end()) continue;
        // Copies the pointer, since complete() erases the entry in active_, which may hold the
        // last other reference to the load.
        auto load = it->second;
        complete(*load, message->data.result);
      }
      // Runs after the finished transfers are handled, so a load that has just completed is not
      // reported as timed out.
      expireIdleLoads();
      flushTouched();
      if (spinForWork()) continue;
      // sleeping_ is set before hasWork_ is read, while notifyWork sets hasWork_ before it reads
      // sleeping_. With this sequentially consistent order at least one side sees the other, so
      // work is not missed. A wake-up that arrives before the poll begins is remembered by libcurl
      // and makes that poll return at once.
      sleeping_.store(true);
      if (!hasWork_.load()) curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
      sleeping_.store(false);
    }
  }

  /// Wakes the network thread for new commands; a thread that is still spinning sees the flag alone.
  void notifyWork() {
    hasWork_.store(true);
    if (sleeping_.load()) curl_multi_wakeup(multi_);
  }

  /// Right after a round with work, waits a little without sleeping: a caller that answers a finished
  /// load with the next request, or a response on its way, is then picked up without a thread wake-up.
  /// True when there is something to do.
  bool spinForWork() {
    const auto until = SteadyClock::now() + kSpinTime;
    while (SteadyClock::now() < until) {
      // A relaxed read is enough because the flag is just a hint here; the queues themselves are
      // read under mutex_ in the next round.
      if (hasWork_.load(std::memory_order_relaxed)) return true;
      if (!active_.empty()) {
        int ready = 0;
        // A zero timeout turns the poll into a quick check for sockets that are ready.
        curl_multi_poll(multi_, nullptr, 0, 0, &ready);
        if (ready > 0) return true;
      }
      for (int i = 0; i < 64; ++i) cpuRelax();
    }
    return false;
  }

  /// Lets the clients told something this round hand it on.
  void flushTouched() {
    // touched_ shares ownership, so a load that finished this round is still alive here. Its
    // client was moved out and flushed when it finished, so it is not flushed twice.
    for (auto& load : touched_) {
      load->needsFlush = false;
      if (load->client) load->client->loadDidFlush();
    }
    touched_.clear();
  }

  // Static because libcurl's callbacks have no engine pointer. The lookup in active_ turns the
  // plain reference into a shared pointer that keeps the load alive until the flush.
  static void touch(NetworkLoad& load) {
    if (load.needsFlush) return;
    load.needsFlush = true;
    auto& engine = shared();
    if (auto it = engine.active_.find(load.easy.get()); it != engine.active_.end())
      engine.touched_.push_back(it->second);
  }

  // Sleeps until the nearest idle deadline, but at most a second while loads run. With a 60 s
  // limit and the last activity 59.75 s ago, the wait is 250 ms. Rounding up avoids waking just
  // short of the deadline and polling repeatedly with a zero timeout.
  int pollTimeoutMs() const {
    if (active_.empty()) return 5000;
    const auto now = SteadyClock::now();
    auto wait = std::chrono::milliseconds(1000);
    for (const auto& [easy, load] : active_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(load->lastActivity + load->idleTimeout - now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
  }

  void expireIdleLoads() {
    const auto now = SteadyClock::now();
    // Expired loads are gathered first because fail() erases from active_, which would invalidate
    // the iterator of the loop over it.
    std::vector<std::shared_ptr<NetworkLoad>> expired;
    for (const auto& [easy, load] : active_)
      if (now - load->lastActivity >= load->idleTimeout) expired.push_back(load);
    for (auto& load : expired) fail(*load, kURLErrorTimedOut, {});
  }

  // Starting a load ----------------------------------------------------------

  void begin(const std::shared_ptr<NetworkLoad>& holder) {
    NetworkLoad& load = *holder;
    const URLRequest& request = load.request;
    // Until a handle is taken there is nothing to give back, so these checks end in finishEarly.
    // Later failures go through fail(), which also recycles.
    if (!request.url) return finishEarly(load, kURLErrorBadURL, "The request has no URL.");
    if (request.url->scheme() != "http" && request.url->scheme() != "https")
      return finishEarly(load, kURLErrorUnsupportedURL, {});
    // The empty test is needed because std::all_of is true for an empty range. A custom method is
    // written into the request line as it is.
    if (request.httpMethod.empty() || !std::all_of(request.httpMethod.begin(), request.httpMethod.end(),
                                                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
      return finishEarly(load, kURLErrorBadURL, "The request's method is not a valid HTTP method.");
    for (const auto& [name, value] : request.headers.entries())
      if (auto problem = headerProblem(name, value)) return finishEarly(load, kURLErrorBadURL, *problem);

    load.easy = takeEasy();
    if (!load.easy) return finishEarly(load, kURLErrorUnknown, "The network engine could not make a transfer handle.");
    CurlEasy& easy = load.easy;
    load.currentURL = request.url;
    load.effectiveURLText = request.url->absoluteString();
    // NaN, infinity, zero and negative intervals all fall back to 60 seconds.
    const double timeout = std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0
                               ? request.timeoutInterval
                               : kDefaultTimeout;
    load.idleTimeout = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timeout));

    easy.set(CURLOPT_URL, load.effectiveURLText.c_str());
    easy.set(CURLOPT_PRIVATE, &load);
    easy.set(CURLOPT_ERRORBUFFER, load.errorBuffer);
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    easy.set(CURLOPT_NOSIGNAL, 1L);
    easy.set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    easy.set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    easy.set(CURLOPT_FOLLOWLOCATION, 1L);
    // A chain of 16 redirects is followed; one more ends the load with CURLE_TOO_MANY_REDIRECTS,
    // reported as kURLErrorHTTPTooManyRedirects.
    easy.set(CURLOPT_MAXREDIRS, kMaxRedirects);
    easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl require that the certificate matches the host name; VERIFYPEER
    // checks the chain that signed it.
    easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The load's own bundle wins over the process default, and with neither libcurl uses its
    // built-in choice. The default is read now, so a change affects loads that begin later.
    std::optional<std::string> ca = load.options.caBundlePath ? load.options.caBundlePath : defaultCABundlePath();
    if (ca) easy.set(CURLOPT_CAINFO, ca->c_str());
    // Names mapped to this machine connect to 127.0.0.1 on the URL's port; the
    // request (Host, cookies, certificate checks) still goes by the name.
    load.noProxy = kNoProxy;
    bool mapped = true;
    for (const std::string& name : loopbackHostNames()) {
      mapped = mapped && load.connectTo.append(name + "::127.0.0.1:");
      load.noProxy += "," + name;
    }
    if (!mapped) return failBeforeStart(load, CurlOptionFailure{CURLOPT_CONNECT_TO, CURLE_OUT_OF_MEMORY});
    if (load.connectTo.get()) easy.set(CURLOPT_CONNECT_TO, load.connectTo.get());
    easy.set(CURLOPT_NOPROXY, load.noProxy.c_str());
    // Without this, a proxy's reply to CONNECT would reach onHeader, and its "HTTP/" line would be
    // taken for the server's response.
    easy.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    easy.set(CURLOPT_TCP_KEEPALIVE, 1L);
    easy.set(CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    easy.set(CURLOPT_HEADERDATA, &load);
    easy.set(CURLOPT_WRITEFUNCTION, &Engine::onWrite);
    easy.set(CURLOPT_WRITEDATA, &load);
    // libcurl calls the progress function only when this is 0. Cancelling a silent transfer and
    // noticing upload activity both depend on it.
    easy.set(CURLOPT_NOPROGRESS, 0L);
    easy.set(CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
    easy.set(CURLOPT_XFERINFODATA, &load);

    const std::string& method = request.httpMethod;
    if (request.httpBody) {
      static const char kEmpty[] = "";
      const Bytes& body = *request.httpBody;
      // The explicit size lets a body contain NUL bytes. libcurl does not copy POSTFIELDS, so the
      // load's request must not change while the transfer runs.
      easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // An empty vector may return a null data(), and a null POSTFIELDS makes libcurl ask a read
      // callback for the body instead of sending none.
      easy.set(CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
      // POSTFIELDS has already selected POST; this replaces just the method word, so a PUT is sent
      // with the same body handling.
      if (method != "POST") easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      easy.set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Tells libcurl that no body will follow. Setting the method word alone would leave it
      // waiting for the bytes that Content-Length announces.
      easy.set(CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      easy.set(CURLOPT_POSTFIELDS, kEmptyBody);
    } else {
      easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HTTPHeaderFields fields = request.headers;
    fields.remove("Content-Length");  // the engine sends the body's own length
    applyCookies(load, fields);
    // A name with a colon and no value removes libcurl's own header. Here that stops "Expect:
    // 100-continue", which can hold back a larger body while waiting for the server's answer. A
    // caller's own Expect field is kept.
    bool listed = fields.contains("Expect") || load.headerList.append("Expect:");
    // libcurl sends an empty header only when it is written as "Name;", since "Name:" would mean
    // removal.
    for (const auto& [name, value] : fields.entries())
      listed = listed && load.headerList.append(value.empty() ? name + ";" : name + ": " + value);
    easy.set(CURLOPT_HTTPHEADER, load.headerList.get());

    // A refused option would send something else than was asked for: the load fails instead.
    if (const auto& failure = easy.failure()) return failBeforeStart(load, *failure);
    if (!listed) return failBeforeStart(load, CurlOptionFailure{CURLOPT_HTTPHEADER, CURLE_OUT_OF_MEMORY});

    load.lastActivity = SteadyClock::now();
    load.active = true;
    active_[easy.get()] = holder;
    if (const CURLMcode added = curl_multi_add_handle(multi_, easy.get()); added != CURLM_OK) {
      // Undone before fail(), because recycle would otherwise try to remove a handle that was
      // never added to the multi handle.
      active_.erase(easy.get());
      load.active = false;
      fail(load, kURLErrorUnknown, std::string("curl_multi_add_handle failed: ") + curl_multi_strerror(added));
    }
  }

  /// A load whose handle could not be set up: its client hears why, and the handle goes back.
  void failBeforeStart(NetworkLoad& load, const CurlOptionFailure& failure) {
    // CURLE_BAD_FUNCTION_ARGUMENT means libcurl refused a value taken from the request, so it is
    // reported as a malformed request; mapCurlCode would call it unknown.
    const long code = failure.code == CURLE_BAD_FUNCTION_ARGUMENT ? kURLErrorBadURL : mapCurlCode(failure.code);
    fail(load, code, failure.describe());
  }

  CurlEasy takeEasy() {
    if (!pool_.empty()) {
      CurlEasy easy = std::move(pool_.back());
      pool_.pop_back();
      return easy;
    }
    return CurlEasy::create();
  }

  // The handle leaves the multi handle before it is reused or cleaned up and before the lists it
  // points to are freed. Erasing from active_ can drop a reference, so the caller must hold one of
  // its own. A second call does no harm: the handle is empty and active is false by then.
  void recycle(NetworkLoad& load) {
    if (load.easy) {
      if (load.active) curl_multi_remove_handle(multi_, load.easy.get());
      active_.erase(load.easy.get());
      if (pool_.size() < kEasyPoolLimit) {
        load.easy.reset();
        pool_.push_back(std::move(load.easy));
      }
      load.easy = CurlEasy();  // cleans up a handle the pool has no room for
    }
    load.headerList.clear();
    load.connectTo.clear();
    load.active = false;
  }

  // Ending a load ------------------------------------------------------------

  /// Takes the load out of the engine; its client hears nothing. Releasing the
  /// client happens here, on the network thread.
  void detach(NetworkLoad& load) {
    recycle(load);
    load.client.reset();
  }

  // Moving the client out means it is released on return, even for a cancelled load, whose client
  // hears nothing.
  void finishEarly(NetworkLoad& load, long code, std::string_view description) {
    auto client = std::move(load.client);
    if (client && !load.cancelled.load()) {
      client->loadDidFinish(makeURLError(code, load.request.url, description));
      client->loadDidFlush();
    }
  }

  void fail(NetworkLoad& load, long code, std::string_view detail) {
    // Taking the client out first ensures that it hears one finish at most, and that flushTouched
    // finds nothing left to call.
    auto client = std::move(load.client);
    if (!client || load.cancelled.load()) return recycle(load);
    // After a redirect the error names the URL reached last. The readable text is the general one
    // for the code, while libcurl's detail goes under DebugDescription.
    Error error = makeURLError(code, load.currentURL ? load.currentURL : load.request.url, {});
    if (!detail.empty()) {
      Dictionary info = error.userInfo();
      info.set("DebugDescription", Value(std::string(detail)));
      error = Error(error.domain(), error.code(), std::move(info));
    }
    client->loadDidFinish(error);
    client->loadDidFlush();
    recycle(load);
  }

  void complete(NetworkLoad& load, CURLcode result) {
    if (result != CURLE_OK) {
      const std::string detail = load.errorBuffer[0] ? std::string(load.errorBuffer) : curl_easy_strerror(result);
      return fail(load, mapCurlCode(result), detail);
    }
    // A transfer can end with its response undelivered, for example a held redirect that was not
    // followed and had no body. It is delivered now so the client still gets a response before the
    // finish.
    if (!load.cancelled.load() && !load.responseDelivered) {
      if (!load.held) {
        long code = 0;
        curl_easy_getinfo(load.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        load.held = makeHTTPResponse(load.currentURL, static_cast<int>(code), load.headers);
      }
      deliverResponse(load);
    }
    // The client hears first; putting the handle away can wait.
    auto client = std::move(load.client);
    if (client && !load.cancelled.load()) {
      client->loadDidFinish(std::nullopt);
      client->loadDidFlush();
    }
    recycle(load);
  }

  // Callbacks from libcurl (network thread) ----------------------------------

  static void deliverResponse(NetworkLoad& load) {
    // Once this is set, onHeader treats further header lines as trailers, until a new status line
    // clears it.
    load.responseDelivered = true;
    touch(load);
    if (load.client && load.held) load.client->loadDidReceiveResponse(*load.held);
    load.held.reset();
  }

  // libcurl's callbacks are C: nothing may unwind through them. A throw fails the load.
  static size_t onHeader(char* data, size_t size, size_t count, void* context) noexcept {
    try {
      return onHeaderUnguarded(data, size, count, context);
    } catch (...) {
      reportTaskException("platform.network", std::current_exception());
      // A count that differs from the length handed in makes libcurl abort the transfer, and
      // complete() then reports the failure.
      return 0;
    }
  }
  static size_t onWrite(char* data, size_t size, size_t count, void* context) noexcept {
    try {
      return onWriteUnguarded(data, size, count, context);
    } catch (...) {
      reportTaskException("platform.network", std::current_exception());
      return 0;
    }
  }

  static size_t onHeaderUnguarded(char* data, size_t size, size_t count, void* context) {
    auto& load = *static_cast<NetworkLoad*>(context);
    const size_t length = size * count;
    if (load.cancelled.load()) return 0;
    load.lastActivity = SteadyClock::now();
    std::string_view line(data, length);

    if (line.starts_with("HTTP/")) {
      // A new response: after a redirect (or an interim 1xx) only the last one counts.
      char* effective = nullptr;
      curl_easy_getinfo(load.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
      if (effective && load.effectiveURLText != effective) {
        load.effectiveURLText = effective;
        if (auto url = URL::parse(effective)) {
          load.currentURL = url;
          // The client is told when the redirect target's status line arrives, so the new request
          // has already been sent. Testing sawResponse keeps the first response from counting as a
          // redirect when libcurl merely spells the URL differently.
          if (load.sawResponse && load.client) load.client->loadWillRedirect(*url);
        }
      }
      load.sawResponse = true;
      load.headers = HTTPHeaderFields();
      load.lastHeaderName.clear();
      load.held.reset();
      load.responseDelivered = false;
      // For "HTTP/1.1 404 Not Found" the space is at index 8, so the three characters from index 9
      // give 404. A line without a space gives status 0.
      const auto space = line.find(' ');
      load.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      return length;
    }
    if (load.responseDelivered) return length;  // trailers

    if (trim(line).empty()) {
      // End of this response's header block.
      if (load.status >= 100 && load.status < 200) return length;
      URLResponse response = makeHTTPResponse(load.currentURL, load.status, load.headers);
      // Runs for redirects too, so a cookie set by a 302 is kept, under the URL that sent it,
      // before the client sees any response.
      storeCookies(load, response);
      load.held = std::move(response);
      // A 302 with a Location is held because libcurl is expected to follow it, and the next
      // status line discards it. A 304 without one is delivered at once.
      const bool redirect = load.status >= 300 && load.status < 400 && load.headers.contains("Location");
      if (!redirect) deliverResponse(load);
      return length;
    }
    // A line that starts with a space or tab continues the previous header: "X: a" followed by
    // "\tb" is stored as "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !load.lastHeaderName.empty()) {
      const auto current = load.headers.get(load.lastHeaderName).value_or("");
      load.headers.set(load.lastHeaderName, current + " " + std::string(trim(line)));
      return length;
    }
    // The first colon splits the line, so colons inside the value survive. A line without one is
    // ignored.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string name(trim(line.substr(0, colon)));
    load.headers.add(name, trim(line.substr(colon + 1)));
    load.lastHeaderName = name;
    return length;
  }

  static size_t onWriteUnguarded(char* data, size_t size, size_t count, void* context) {
    auto& load = *static_cast<NetworkLoad*>(context);
    const size_t length = size * count;
    if (load.cancelled.load()) return 0;
    load.lastActivity = SteadyClock::now();
    // Body bytes can arrive while a response is still held, and the client must get the response
    // before them.
    if (!load.responseDelivered) {
      if (!load.held) load.held = makeHTTPResponse(load.currentURL, load.status, load.headers);
      deliverResponse(load);
    }
    touch(load);
    // libcurl owns this buffer and reuses it after the callback, so the client must copy whatever
    // it wants to keep.
    if (load.client && length > 0) load.client->loadDidReceiveData(reinterpret_cast<const std::uint8_t*>(data), length);
    return length;
  }

  static int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& load = *static_cast<NetworkLoad*>(context);
    // libcurl also calls this while no data moves, which lets a cancelled load stop during a
    // stall. A nonzero result ends it with CURLE_ABORTED_BY_CALLBACK.
    if (load.cancelled.load()) return 1;
    // Compared with != because the counters can start again from zero, for instance after a
    // redirect.
    if (downloaded != load.lastDown || uploaded != load.lastUp) {
      load.lastDown = downloaded;
      load.lastUp = uploaded;
      load.lastActivity = SteadyClock::now();
    }
    return 0;
  }

  // Cookies ------------------------------------------------------------------

  static void applyCookies(NetworkLoad& load, HTTPHeaderFields& fields) {
    // A Cookie header set by the caller takes precedence, and stored cookies are then not added.
    if (!load.request.httpShouldHandleCookies || fields.contains("Cookie") || !load.request.url) return;
    const auto cookies = HTTPCookieStorage::shared().cookiesForURL(*load.request.url);
    if (cookies.empty()) return;
    const HTTPHeaderFields cookieFields = HTTPCookie::requestHeaderFieldsWithCookies(cookies);
    for (const auto& [name, value] : cookieFields.entries()) fields.set(name, value);
  }

  static void storeCookies(NetworkLoad& load, const URLResponse& response) {
    if (!load.request.httpShouldHandleCookies || !response.url) return;
    auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(response.headers, *response.url);
    if (!cookies.empty()) HTTPCookieStorage::shared().setCookies(cookies, response.url, std::nullopt);
  }

  // Guards toAdd_ and toCancel_, the two members that other threads fill.
  std::mutex mutex_;
  std::atomic<bool> hasWork_{false};
  std::atomic<bool> sleeping_{false};
  std::vector<std::shared_ptr<NetworkLoad>> toAdd_;
  std::vector<std::shared_ptr<NetworkLoad>> toCancel_;
  CURLM* multi_ = nullptr;
  std::shared_ptr<Thread> thread_;
  // Network thread only.
  std::unordered_map<CURL*, std::shared_ptr<NetworkLoad>> active_;
  std::vector<CurlEasy> pool_;
  std::vector<std::shared_ptr<NetworkLoad>> touched_;
};

}  // namespace

// Returns without waiting, and problems with the request arrive through loadDidFinish. Callbacks
// run on the network thread and may begin before this function returns.
std::shared_ptr<NetworkLoad> startLoad(const URLRequest& request, const LoadOptions& options,
                                       std::shared_ptr<LoadClient> client) {
  auto load = std::make_shared<NetworkLoad>();
  load->request = request;
  load->options = options;
  load->client = std::move(client);
  Engine::shared().submit(load);
  return load;
}

// Does not wait for the network thread, so a client callback already under way may still be
// running on return. A null load is ignored.
void cancelLoad(const std::shared_ptr<NetworkLoad>& load) {
  if (load) Engine::shared().cancel(load);
}

void setDefaultCABundlePath(std::optional<std::string> path) {
  std::lock_guard lock(caMutex());
  caPath() = std::move(path);
}

// Returns a copy, which stays usable after the lock is released and the path is replaced.
std::optional<std::string> defaultCABundlePath() {
  std::lock_guard lock(caMutex());
  return caPath();
}

// Replaces the whole list; loads that have already begun keep the mapping they were set up with.
void setLoopbackHostNames(std::vector<std::string> names) {
  std::lock_guard lock(caMutex());
  loopbackNames() = std::move(names);
}

std::vector<std::string> loopbackHostNames() {
  std::lock_guard lock(caMutex());
  return loopbackNames();
}

// An empty description selects the general text for the code, and the failing URL is recorded only
// when there is one.
Error makeURLError(long code, const std::optional<URL>& url, std::string_view description) {
  Dictionary info;
  if (url) info.set(std::string(kURLErrorFailingURLStringErrorKey), Value(url->absoluteString()));
  info.set(std::string(kLocalizedDescriptionKey),
           Value(std::string(description.empty() ? describeCode(code) : description)));
  return Error(std::string(kURLErrorDomain), code, std::move(info));
}

URLResponse makeHTTPResponse(std::optional<URL> url, int statusCode, HTTPHeaderFields headers) {
  URLResponse response;
  response.url = std::move(url);
  response.isHTTP = true;
  response.statusCode = statusCode;
  if (auto type = headers.get("Content-Type")) {
    std::string_view rest(*type);
    const auto semicolon = rest.find(';');
    const std::string mime = lower(trim(rest.substr(0, semicolon)));
    if (!mime.empty()) response.mimeType = mime;
    // Each turn drops the text up to the next semicolon and examines the parameter after it,
    // stopping at the first charset. For `Text/HTML; Charset="UTF-8"` the type is "text/html" and
    // the encoding "utf-8".
    while (semicolon != std::string_view::npos && !rest.empty()) {
      const auto next = rest.find(';');
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
      const std::string_view parameter = trim(rest.substr(0, rest.find(';')));
      const auto equals = parameter.find('=');
      if (equals == std::string_view::npos) continue;
      if (lower(trim(parameter.substr(0, equals))) != "charset") continue;
      std::string_view value = trim(parameter.substr(equals + 1));
      // The size test keeps a lone quote, which is both first and last character, from being
      // treated as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) response.textEncodingName = lower(value);
      break;
    }
  }
  if (auto length = headers.get("Content-Length")) {
    const std::string_view digits = trim(*length);
    // Eighteen digits at most keep the value below 2^63, so std::stoll cannot throw for range.
    // Signs, lists such as "5, 5" and longer numbers leave expectedContentLength at its default.
    if (!digits.empty() && digits.size() < 19 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      response.expectedContentLength = std::stoll(std::string(digits));
  }
  // Moved last because the lookups above still read from headers.
  response.headers = std::move(headers);
  return response;
}

}  // namespace platform::internal
