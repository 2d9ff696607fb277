// The gateway's HTTP server: connections over our own stream, routing to the
// endpoints, scripted answers laid over theirs, delivery, start and stop.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "Connection.h"
#include "GatewayImpl.h"
#include "Request.h"
#include "Tls.h"
#include "platform/Diagnostics.h"
#include "platform/FileDescriptor.h"

namespace gateway {

using platform::Value;

namespace {

// Upper bound given to the WorkerPool. A kept-alive connection occupies its worker for its whole
// life, so this also bounds how many connections are served at once.
constexpr std::size_t kMaxWorkerThreads = 128;
constexpr std::size_t kKeepAliveMaxCount = 100;
constexpr time_t kKeepAliveSeconds = 5;
constexpr time_t kSocketTimeoutSeconds = 10;
// Sizes the stack buffer of the body provider in deliver() and caps how much one provider call
// sends.
constexpr std::size_t kFileChunkBytes = 64 * 1024;

enum class Route { None, Control, Log, Config, Rpc, Files };

// The size test comes first: without it the subtraction would wrap around for a text shorter than
// the tail, and substr would throw.
bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Chooses the endpoint from method and path alone. The request set-up, the pre-routing handler,
// the error handler and dispatch() all ask here, so they agree on it. The control prefix is tested
// first: a POST to /__control/mgw.htm is Control, not Rpc. The suffix tests accept whatever stands
// before them, so /a/b/mgw.htm is Rpc too.
Route routeFor(std::string_view method, std::string_view path) {
  const bool get = method == "GET" || method == "HEAD";
  const bool post = method == "POST";
  if (path.starts_with("/__control/")) return (get || post) ? Route::Control : Route::None;
  if (post && (endsWith(path, "loggw/log.do") || endsWith(path, "loggw/logUpload.do"))) return Route::Log;
  if (get && endsWith(path, "loggw/logConfig.do")) return Route::Config;
  if (post && endsWith(path, "mgw.htm")) return Route::Rpc;
  if (get && path.starts_with("/files/")) return Route::Files;
  return Route::None;
}

}  // namespace

// --- Server ------------------------------------------------------------------

class GatewayServer final : public httplib::Server {
 public:
  explicit GatewayServer(Gateway::Impl& impl) : impl_(impl) {}

 private:
  // One accepted connection, on a worker thread: requests one after the
  // other, over our own stream.
  bool process_and_close_socket(socket_t sock) override {
    Connection connection(sock, impl_.wakeFd, static_cast<double>(read_timeout_sec_),
                          static_cast<double>(write_timeout_sec_));
    // The handshake runs on the worker thread, so a slow client does not hold up accepting. This
    // override owns the socket and must close it on the failure path as well.
    if (impl_.tlsContext && !connection.startTls(impl_.tlsContext, static_cast<double>(read_timeout_sec_))) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
    // Handlers see only httplib's request and response; through this per-thread pointer deliver()
    // and the others reach the connection itself. It points at a local, so it is cleared again
    // before the function returns.
    Connection::setCurrent(&connection);
    bool ok = false;
    // left counts down from the keep-alive limit. At left == 1 process_request is told to close,
    // so with a limit of 100 the hundredth answer is the last one.
    for (std::size_t left = keep_alive_max_count_; left > 0 && !impl_.stopping.load(); --left) {
      if (!connection.waitForRequest(static_cast<double>(keep_alive_timeout_sec_))) break;
      connection.beginRequest();
      // A routed flag left over from the previous request would make the error handler skip its
      // own answer to a bad Range header.
      currentRequest() = RequestContext{};
      bool closed = false;
      ok = process_request(connection, left == 1, closed, [&](httplib::Request& req) {
        currentRequest().headers = parseRawHeaders(connection.head());
        // The gateway answers byte for byte: its own range handling, no
        // compression of answers.
        req.ranges.clear();
        req.headers.erase("Accept-Encoding");
        // The RPC endpoint takes its body as it came over the wire and undoes gzip itself.
        if (routeFor(req.method, req.path) == Route::Rpc) req.headers.erase("Content-Encoding");
      });
      if (!ok || closed || connection.shouldClose()) break;
    }
    Connection::setCurrent(nullptr);
    currentRequest() = RequestContext{};
    // The TLS session is ended while the socket is still open, ahead of the shutdown and close.
    connection.finishTls();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  Gateway::Impl& impl_;
};

// Describes what the client gets, for the stored row. A full drop leaves status and body at their
// defaults, and the content of a file is not copied in. A cut counts as dropped only if it falls
// inside the body: dropAfterBytes 10 drops a body of 20 bytes but not one of 10.
AnswerInfo AnswerPlan::info() const {
  AnswerInfo info;
  info.scripted = scripted;
  if (drop) {
    info.dropped = true;
    return info;
  }
  info.status = status;
  if (!file) info.body = body;
  info.dropped = dropAfterBytes && *dropAfterBytes < bodyLength();
  return info;
}

// --- Impl ----------------------------------------------------------------------

Gateway::Impl::Impl(GatewayOptions gatewayOptions)
    : options(std::move(gatewayOptions)), signer(std::make_shared<host::ReferenceSignatureComp>(options.signSecrets)) {
  // Read from the options member, because the constructor's parameter has already been moved from.
  for (const auto& [key, secret] : options.signSecrets) signKeys.insert(key);
}

// stop() sets wakeFd to -1 after closing it, so the descriptor is closed here only if a start got
// as far as making it and no stop followed.
Gateway::Impl::~Impl() {
  if (wakeFd >= 0) ::close(wakeFd);
  if (tlsContext) SSL_CTX_free(tlsContext);
}

// Removes and returns the first queued answer that fits, so each is used once. Operation types are
// compared only if both sides name one: for a call of type B, a queue of [A, untyped] skips A and
// yields the untyped entry, while a null operationType takes the first entry whatever it names.
std::optional<ScriptedAnswer> Gateway::Impl::takeScript(Endpoint endpoint, const std::string* operationType) {
  std::lock_guard lock(mutex);
  auto& queue = scripts[indexOf(endpoint)];
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (operationType && it->operationType && *it->operationType != *operationType) continue;
    ScriptedAnswer answer = std::move(*it);
    queue.erase(it);
    return answer;
  }
  return std::nullopt;
}

// Lays the next scripted answer, if one is queued, over the endpoint's own. A script that does not
// replace the answer can still add headers, delay it, hold it or cut it.
AnswerPlan Gateway::Impl::plan(Endpoint endpoint, AnswerPlan own) {
  auto script = takeScript(endpoint);
  if (!script) return own;
  AnswerPlan plan = std::move(own);
  plan.scripted = true;
  // The file must go together with the own headers: deliver() prefers a file over the body and
  // would send it in place of the scripted text.
  if (script->replacesAnswer()) {
    plan.status = script->status.value_or(200);
    plan.body = script->body.value_or("");
    plan.contentType = script->contentType.empty() ? "application/json" : script->contentType;
    plan.headers.clear();
    plan.file.reset();
  }
  // Content-Type travels in its own field because httplib takes it along with the body. Length and
  // transfer coding follow from the body actually sent, so scripted values for them are ignored.
  for (auto& [name, value] : script->headers) {
    if (equalsIgnoreCase(name, "Content-Type")) {
      plan.contentType = value;
    } else if (!equalsIgnoreCase(name, "Content-Length") && !equalsIgnoreCase(name, "Transfer-Encoding")) {
      plan.headers.emplace_back(name, value);
    }
  }
  plan.delayMs = script->delayMs;
  plan.gate = script->gate;
  plan.drop = script->drop;
  plan.dropAfterBytes = script->dropAfterBytes;
  return plan;
}

// The lock is released before the notification, so a woken waiter does not run straight into a
// held mutex.
void Gateway::Impl::counted(Endpoint endpoint) {
  {
    std::lock_guard lock(mutex);
    ++counts[indexOf(endpoint)];
  }
  changed.notifyAll();
}

// Carries out a plan in a fixed order: delay, gate, drop, then status, headers and body. It blocks
// the worker thread while it waits.
void Gateway::Impl::deliver(const AnswerPlan& plan, httplib::Response& res) {
  Connection* connection = Connection::current();
  if (plan.delayMs > 0) {
    std::unique_lock lock(mutex);
    // Other events also notify this condition; the predicate lets only a stop cut the delay short.
    // A delayMs of 250 waits 0.25 seconds.
    changed.waitFor(lock, plan.delayMs / 1000.0, [&] { return stopping.load(); });
  }
  if (plan.gate) holdAtGate(*plan.gate);
  // stopping is read again here because a stop may be what ended the delay or the gate. The
  // planned answer is then dropped as if scripted so.
  if (plan.drop || stopping.load()) {
    if (connection) connection->drop();
    res.status = 500;
    return;
  }
  res.status = plan.status;
  for (const auto& [name, value] : plan.headers) res.set_header(name, value);
  // Unread body bytes are left: tell the client not to send another request on this connection.
  if (connection && connection->shouldClose()) res.set_header("Connection", "close");

  const std::uint64_t length = plan.bodyLength();
  // A body of 1000 bytes with dropAfterBytes 300 gives limit 300 and is cut; a value of 1000 or
  // more sends everything. The full length is still announced, so the client sees a transfer that
  // breaks off.
  const std::uint64_t limit = plan.dropAfterBytes ? std::min<std::uint64_t>(*plan.dropAfterBytes, length) : length;
  const bool cut = limit < length;
  if (!plan.file && !cut) {
    res.set_content(plan.body, plan.contentType);
    return;
  }
  // Only a file gets here with length 0, as no limit is below zero. There is nothing to stream, so
  // it is not even opened.
  if (length == 0) {
    res.set_content("", plan.contentType);
    return;
  }
  std::shared_ptr<platform::FileDescriptor> file;
  if (plan.file) {
    // Opened before anything is sent, while a failure can still become a 500. The headers set
    // above described the file and are cleared in that case.
    file = std::make_shared<platform::FileDescriptor>(platform::FileDescriptor::open(plan.file->native(), O_RDONLY));
    if (!*file) {
      res.status = 500;
      res.headers.clear();
      res.set_content(errorBody(500, "cannot open the file"), "application/json");
      return;
    }
  }
  // httplib calls the provider after this function has returned, when the plan may be gone. The
  // shared pointers keep text and descriptor alive as long as a copy of the provider exists.
  auto body = std::make_shared<std::string>(plan.file ? std::string() : plan.body);
  const std::uint64_t start = plan.offset;
  res.set_content_provider(
      static_cast<size_t>(length), plan.contentType,
      [file, body, start, limit, connection](size_t offset, size_t wanted, httplib::DataSink& sink) {
        // Reached only for a cut body: with limit 300 of 1000, a first call sends 300 bytes and
        // the next one arrives with offset 300. An uncut transfer ends at the full length without
        // another call.
        if (offset >= limit) {
          // The planned part is out: end the transfer here.
          if (connection) connection->drop();
          return false;
        }
        // The check above keeps limit - offset from wrapping around. Sending less than wanted is
        // fine; httplib calls again with the advanced offset.
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>({wanted, limit - offset, kFileChunkBytes}));
        if (!file) return sink.write(body->data() + offset, count);
        char buffer[kFileChunkBytes];
        // offset counts within the answer, start within the file: for a range from byte 500,
        // offset 100 reads at 600.
        const ssize_t got = ::pread(file->get(), buffer, count, static_cast<off_t>(start + offset));
        // Zero means the file became shorter after the plan was made. Status and length are
        // already out, so breaking the connection is the only way left to signal it.
        if (got <= 0) {
          if (connection) connection->drop();
          return false;
        }
        return sink.write(buffer, static_cast<size_t>(got));
      });
}

// Parks the worker until the gate opens, the gateway stops or gateEpoch changes. The held count is
// raised and announced first, so that a waiter on the same condition can see the request arrive.
void Gateway::Impl::holdAtGate(const std::string& name) {
  std::unique_lock lock(mutex);
  const std::uint64_t epoch = gateEpoch;
  ++gates[name].held;
  changed.notifyAll();
  changed.wait(lock, [&] { return stopping.load() || gateEpoch != epoch || gates[name].open; });
  // After a change of epoch the count no longer includes this request, so lowering it would spoil
  // the new one.
  if (gateEpoch == epoch) --gates[name].held;
  lock.unlock();
  changed.notifyAll();
}

void Gateway::Impl::dispatch(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  // Tells the error handler that an endpoint has answered, so a 416 from handleFiles is not
  // replaced by a second answer.
  currentRequest().routed = true;
  try {
    switch (routeFor(req.method, req.path)) {
      case Route::Control: return handleControl(req, res, reader);
      case Route::Log: return handleLog(req, res, reader);
      case Route::Config: return handleConfig(req, res);
      case Route::Rpc: return handleRpc(req, res, reader);
      case Route::Files: return handleFiles(req, res, false);
      case Route::None: break;
    }
    res.status = 404;
    res.set_content(errorBody(404, "no such endpoint"), "application/json");
  } catch (const std::exception& error) {
    platform::reportDiagnostic("gateway", std::string("request failed: ") + error.what());
    res.status = 500;
    // Headers of the half-built answer must not go out with the error.
    res.headers.clear();
    res.set_content(errorBody(500, std::string("internal error: ") + error.what()), "application/json");
  }
}

// --- Start and stop ------------------------------------------------------------

platform::Result<int> Gateway::start() {
  using R = platform::Result<int>;
  Impl& impl = *impl_;
  // The flag is set before any step that can fail, so a failed start cannot be repeated on the
  // same object either.
  if (impl.started) return R::failure("the gateway was started before");
  impl.started = true;

  impl.initialProfile = impl.options.profile.empty() ? std::string(kDefaultProfile) : impl.options.profile;
  {
    auto decoded = Value::fromJson(impl.initialProfile);
    if (!decoded || !decoded.value().isDictionary()) return R::failure("the profile is not a JSON object");
  }
  impl.profile = impl.initialProfile;

  if (!impl.options.filesDirectory.empty()) {
    std::error_code error;
    // canonical() resolves links and fails for a path that does not exist, so filesRoot is
    // absolute and free of symbolic links.
    impl.filesRoot = std::filesystem::canonical(impl.options.filesDirectory, error);
    if (error || !std::filesystem::is_directory(impl.filesRoot)) {
      return R::failure("no files directory at " + impl.options.filesDirectory);
    }
  }

  impl.databaseFile = databasePath();
  auto store = Store::open(impl.databaseFile);
  if (!store) return R::failure(store.error());
  impl.store = std::move(store).value();
  if (impl.options.resetDatabase) {
    if (auto cleared = impl.store->clear(); !cleared) return R::failure(cleared.error());
  }

  if (impl.options.tls) {
    impl.caFile =
        impl.options.caCertificatePath.empty() ? impl.databaseFile + ".ca.pem" : impl.options.caCertificatePath;
    auto context = makeTlsContext(impl.options.tlsHostNames, impl.caFile);
    if (!context) return R::failure(context.error());
    impl.tlsContext = context.value();
    // A TLS write to a peer that went away must fail, not end the process.
    struct sigaction current {};
    // The signal setting belongs to the whole process, so a handler installed by the host program
    // is left alone.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  }

  // The counter starts at zero, so the descriptor becomes readable only when stop() writes to it.
  // It must exist before the first connection, which receives it on construction.
  impl.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.wakeFd < 0) return R::failure("cannot make an event descriptor");

  impl.server = std::make_unique<GatewayServer>(impl);
  GatewayServer& server = *impl.server;
  server.set_keep_alive_max_count(kKeepAliveMaxCount);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_read_timeout(kSocketTimeoutSeconds);
  server.set_write_timeout(kSocketTimeoutSeconds);
  server.set_payload_max_length(impl.options.maxBodyBytes);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a
  // second gateway on a port in use binds as well and takes half the uploads.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // httplib calls this from inside its listen call and takes ownership of the pool. The signal
  // therefore tells start() that the listening thread has got that far.
  server.new_task_queue = [&impl] {
    impl.listening.signal();
    return new WorkerPool("gateway.worker", kMaxWorkerThreads);
  };
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A length that is not a decimal number of at most 19 digits cannot be read: say so.
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      // Nineteen nines still fit into an unsigned 64-bit number, whose maximum has twenty digits;
      // a twentieth digit could overflow.
      if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
        currentRequest().routed = true;
        res.status = 400;
        res.set_content(errorBody(400, "invalid Content-Length"), "application/json");
        // Without a usable length the end of the body is unknown, and so is the start of a next
        // request on this connection.
        if (auto* connection = Connection::current()) connection->closeAfterResponse();
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (routeFor(req.method, req.path) != Route::None) return httplib::Server::HandlerResponse::Unhandled;
    currentRequest().routed = true;
    res.status = 404;
    res.set_content(errorBody(404, "no such endpoint"), "application/json");
    // A body may follow that nobody reads.
    if (auto* connection = Connection::current()) connection->closeAfterResponse();
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse([&impl](const httplib::Request& req,
                                                                        httplib::Response& res) {
    // A Range header that does not parse is refused before routing; answer
    // it like any other unsatisfiable range.
    if (!currentRequest().routed && res.status == 416 && routeFor(req.method, req.path) == Route::Files) {
      // Such a request was refused before the usual set-up filled in the headers, so they are
      // parsed here for handleFiles.
      currentRequest().headers = parseRawHeaders(Connection::current() ? Connection::current()->head() : std::string());
      impl.handleFiles(req, res, true);
      res.set_header("Content-Length", std::to_string(res.body.size()));
      if (auto* connection = Connection::current()) connection->closeAfterResponse();
      res.set_header("Connection", "close");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.dispatch(req, res, nullptr);
  };
  // With a content reader the endpoint is entered before the body has been read and pulls it in
  // itself.
  const auto readingHandler = [&impl](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { impl.dispatch(req, res, &reader); };
  // The patterns match every path because dispatch() does the routing. httplib sends HEAD requests
  // to the Get handlers as well.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Post(".*", readingHandler);

  if (impl.options.port == 0) {
    impl.port = server.bind_to_any_port(impl.options.host);
    if (impl.port <= 0) return R::failure("cannot bind " + impl.options.host);
  } else {
    // Cleared so that an old EADDRINUSE is not taken for the reason of this failure.
    errno = 0;
    if (!server.bind_to_port(impl.options.host, impl.options.port)) {
      const bool inUse = errno == EADDRINUSE;
      return R::failure("cannot bind " + impl.options.host + ":" + std::to_string(impl.options.port) +
                        (inUse ? ": address in use" : ""));
    }
    impl.port = impl.options.port;
  }

  impl.listenThread = platform::Thread::start("gateway.listen", [&impl] {
    impl.server->listen_after_bind();
    impl.listenDone.signal();
  });
  // httplib's stop() does nothing on a server that is not running yet, so start() returns only
  // once it runs or listening has already ended.
  impl.listening.wait();
  while (!server.is_running() && !impl.listenDone.isSignaled()) std::this_thread::yield();
  impl.running = true;
  return impl.port;
}

void Gateway::stop() {
  Impl& impl = *impl_;
  // The exchange lets one caller through; a repeated stop, or one without a successful start,
  // returns at once.
  if (!impl.running.exchange(false)) return;
  {
    // Set under the mutex so that a waiter which has just tested its predicate cannot fall asleep
    // after the notification and miss it.
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  impl.changed.notifyAll();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl.wakeFd, &one, sizeof one);
  impl.server->stop();
  // The listen call returns after httplib has shut down its task queue, so the descriptor is
  // closed only when connections are done with it.
  impl.listenDone.wait();
  ::close(impl.wakeFd);
  impl.wakeFd = -1;
}

}  // namespace gateway
