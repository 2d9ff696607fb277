#include "gateway/Gateway.h"

#include <sys/socket.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fstream>
#include <sstream>
#include <thread>

#include "Connection.h"
#include "GatewayImpl.h"
#include "gateway/Json.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/Sandbox.h"

namespace gateway {

using platform::Dictionary;
using platform::Value;

namespace {

constexpr std::size_t kMaxWorkerThreads = 128;
constexpr std::size_t kKeepAliveMaxCount = 100;
constexpr time_t kKeepAliveSeconds = 5;
constexpr time_t kSocketTimeoutSeconds = 10;
/// Bytes of a rejected upload body kept for inspection.
constexpr std::size_t kRejectedPrefixBytes = 4096;
constexpr std::size_t kFileChunkBytes = 64 * 1024;

std::size_t indexOf(Endpoint endpoint) { return static_cast<std::size_t>(endpoint); }

enum class Route { None, Control, Log, Config, Rpc, Files };

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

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

// What the calling worker knows of the request it is handling.
struct RequestContext {
  HeaderList headers;
  bool routed = false;
};
thread_local RequestContext tlRequest;

std::string rawQuery(const std::string& target) {
  const auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::string errorBody(int code, std::string_view message) {
  return jsonText(Value(Dictionary{{"code", code}, {"message", textValue(message)}}));
}

AnswerPlan errorPlan(int status, std::string_view message) {
  AnswerPlan plan;
  plan.status = status;
  plan.body = errorBody(status, message);
  return plan;
}

// Whether the log client counts `body` as success: a JSON object whose "code" is the number 200.
bool isAcceptedBody(const std::string& body) {
  auto decoded = Value::fromJson(body);
  if (!decoded) return false;
  auto map = decoded.value().asDictionary();
  if (!map) return false;
  const Value code = map->get("code");
  return (code.isInteger() || code.isDouble()) && code.doubleValue() == 200.0;
}

struct BodyRead {
  std::string data;
  bool ok = true;
  int status = 0;
  std::string error;
};

// Reads the request body through httplib (which undoes a Content-Encoding),
// never keeping more than `max` bytes.
BodyRead readBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                  std::size_t max) {
  BodyRead read;
  if (!reader || (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))) {
    read.data = req.body;
    return read;
  }
  bool tooLarge = false;
  bool ok = false;
  try {
    ok = (*reader)([&](const char* data, size_t length) {
      if (length > max - read.data.size()) {
        tooLarge = true;
        return false;
      }
      read.data.append(data, length);
      return true;
    });
  } catch (const std::exception& error) {
    ok = false;
  }
  if (tooLarge || !ok) {
    read.ok = false;
    if (tooLarge || res.status == 413) {
      read.status = 413;
      read.error = "body exceeds " + std::to_string(max) + " bytes";
    } else {
      read.status = res.status == 413 || res.status == 415 ? res.status : 400;
      const std::string encoding = req.get_header_value("Content-Encoding");
      read.error =
          encoding.empty() ? "could not read the body" : "could not read the body (Content-Encoding " + encoding + ")";
    }
    read.data.clear();
    // The rest of the body is still on the socket.
    if (auto* connection = Connection::current()) connection->closeAfterResponse();
  }
  res.status = -1;
  return read;
}

std::optional<std::string> header(std::string_view name) { return findHeader(tlRequest.headers, name); }

struct FileDescriptor {
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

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
    Connection::setCurrent(&connection);
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && !impl_.stopping.load(); --left) {
      if (!connection.waitForRequest(static_cast<double>(keep_alive_timeout_sec_))) break;
      connection.beginRequest();
      tlRequest = RequestContext{};
      bool closed = false;
      ok = process_request(connection, left == 1, closed, [&](httplib::Request& req) {
        tlRequest.headers = parseRawHeaders(connection.head());
        // The gateway answers byte for byte: its own range handling, no
        // compression of answers.
        req.ranges.clear();
        req.headers.erase("Accept-Encoding");
      });
      if (!ok || closed || connection.shouldClose()) break;
    }
    Connection::setCurrent(nullptr);
    tlRequest = RequestContext{};
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  Gateway::Impl& impl_;
};

// --- Scripted answers ----------------------------------------------------------

std::string_view endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Log: return "log";
    case Endpoint::Config: return "config";
    case Endpoint::Rpc: return "rpc";
    case Endpoint::Files: return "files";
  }
  return "log";
}

std::optional<Endpoint> endpointFromName(std::string_view name) {
  for (Endpoint endpoint : kAllEndpoints) {
    if (endpointName(endpoint) == name) return endpoint;
  }
  return std::nullopt;
}

ScriptedAnswer ScriptedAnswer::reply(int status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::dropConnection() {
  ScriptedAnswer answer;
  answer.drop = true;
  return answer;
}

ScriptedAnswer ScriptedAnswer::delayed(int milliseconds) {
  ScriptedAnswer answer;
  answer.delayMs = milliseconds;
  return answer;
}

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

Gateway::Impl::Impl(GatewayOptions gatewayOptions) : options(std::move(gatewayOptions)) {}

Gateway::Impl::~Impl() {
  if (wakeFd >= 0) ::close(wakeFd);
}

std::optional<ScriptedAnswer> Gateway::Impl::takeScript(Endpoint endpoint) {
  std::lock_guard lock(mutex);
  auto& queue = scripts[indexOf(endpoint)];
  if (queue.empty()) return std::nullopt;
  ScriptedAnswer answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

AnswerPlan Gateway::Impl::plan(Endpoint endpoint, AnswerPlan own) {
  auto script = takeScript(endpoint);
  if (!script) return own;
  AnswerPlan plan = std::move(own);
  plan.scripted = true;
  if (script->replacesAnswer()) {
    plan.status = script->status.value_or(200);
    plan.body = script->body.value_or("");
    plan.contentType = script->contentType.empty() ? "application/json" : script->contentType;
    plan.headers.clear();
    plan.file.reset();
  }
  for (auto& [name, value] : script->headers) {
    if (equalsIgnoreCase(name, "Content-Type")) {
      plan.contentType = value;
    } else if (!equalsIgnoreCase(name, "Content-Length") && !equalsIgnoreCase(name, "Transfer-Encoding")) {
      plan.headers.emplace_back(name, value);
    }
  }
  plan.delayMs = script->delayMs;
  plan.drop = script->drop;
  plan.dropAfterBytes = script->dropAfterBytes;
  return plan;
}

void Gateway::Impl::counted(Endpoint endpoint) {
  {
    std::lock_guard lock(mutex);
    ++counts[indexOf(endpoint)];
  }
  changed.notifyAll();
}

void Gateway::Impl::deliver(const AnswerPlan& plan, httplib::Response& res) {
  Connection* connection = Connection::current();
  if (plan.delayMs > 0) {
    std::unique_lock lock(mutex);
    changed.waitFor(lock, plan.delayMs / 1000.0, [&] { return stopping.load(); });
  }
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
  const std::uint64_t limit = plan.dropAfterBytes ? std::min<std::uint64_t>(*plan.dropAfterBytes, length) : length;
  const bool cut = limit < length;
  if (!plan.file && !cut) {
    res.set_content(plan.body, plan.contentType);
    return;
  }
  if (length == 0) {
    res.set_content("", plan.contentType);
    return;
  }
  std::shared_ptr<FileDescriptor> file;
  if (plan.file) {
    file = std::make_shared<FileDescriptor>(::open(plan.file->c_str(), O_RDONLY | O_CLOEXEC));
    if (file->fd < 0) {
      res.status = 500;
      res.headers.clear();
      res.set_content(errorBody(500, "cannot open the file"), "application/json");
      return;
    }
  }
  auto body = std::make_shared<std::string>(plan.file ? std::string() : plan.body);
  const std::uint64_t start = plan.offset;
  res.set_content_provider(
      static_cast<size_t>(length), plan.contentType,
      [file, body, start, limit, connection](size_t offset, size_t wanted, httplib::DataSink& sink) {
        if (offset >= limit) {
          // The planned part is out: end the transfer here.
          if (connection) connection->drop();
          return false;
        }
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>({wanted, limit - offset, kFileChunkBytes}));
        if (!file) return sink.write(body->data() + offset, count);
        char buffer[kFileChunkBytes];
        const ssize_t got = ::pread(file->fd, buffer, count, static_cast<off_t>(start + offset));
        if (got <= 0) {
          if (connection) connection->drop();
          return false;
        }
        return sink.write(buffer, static_cast<size_t>(got));
      });
}

void Gateway::Impl::dispatch(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  tlRequest.routed = true;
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
    res.headers.clear();
    res.set_content(errorBody(500, std::string("internal error: ") + error.what()), "application/json");
  }
}

void Gateway::Impl::handleLog(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  Upload upload;
  upload.receivedAt = platform::wallTime();
  upload.path = req.path;
  upload.query = rawQuery(req.target);
  upload.headers = tlRequest.headers;
  upload.bizCode = header("bizCode");
  upload.event = header("event");
  upload.userId = header("userId");
  upload.productId = header("productId");
  upload.appId = header("AppId");
  upload.workspaceId = header("WorkspaceId");
  upload.contentType = header("Content-Type").value_or("");

  BodyRead body = readBody(req, res, reader, options.maxBodyBytes);
  std::vector<SplitRecord> records;
  std::string rawPrefix;
  AnswerPlan own;
  if (!body.ok) {
    upload.rejected = true;
    upload.reason = body.error;
    own = errorPlan(body.status, body.error);
  } else {
    upload.bodySize = body.data.size();
    auto inflated = gunzip(body.data, options.maxBodyBytes);
    if (!inflated) {
      upload.rejected = true;
      upload.reason = inflated.error();
      if (reader && req.has_header("Content-Encoding")) upload.reason += " (after undoing its Content-Encoding)";
      rawPrefix = body.data.substr(0, kRejectedPrefixBytes);
      own = errorPlan(inflated.error().starts_with("inflated body exceeds") ? 413 : 400, upload.reason);
    } else {
      upload.inflatedSize = inflated.value().size();
      records = splitRecords(inflated.value());
      own.body = R"({"code":200})";
    }
  }
  upload.recordCount = records.size();
  const AnswerPlan answer = plan(Endpoint::Log, std::move(own));
  upload.answer = answer.info();
  upload.accepted = !upload.answer.dropped && isAcceptedBody(answer.body);
  if (auto stored = store->addUpload(upload, records, rawPrefix); !stored) {
    platform::reportDiagnostic("gateway", "cannot store an upload: " + stored.error());
  }
  counted(Endpoint::Log);
  deliver(answer, res);
}

void Gateway::Impl::handleConfig(const httplib::Request& req, httplib::Response& res) {
  ConfigQuery query;
  query.receivedAt = platform::wallTime();
  query.path = req.path;
  query.query = rawQuery(req.target);
  query.params = parseQuery(query.query);
  query.headers = tlRequest.headers;
  const auto param = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : query.params) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  query.userId = param("userId");
  query.productId = param("productId");
  query.productVersion = param("productVersion");

  AnswerPlan own;
  {
    std::lock_guard lock(mutex);
    own.body = profile;
  }
  const AnswerPlan answer = plan(Endpoint::Config, std::move(own));
  query.answer = answer.info();
  if (auto stored = store->addConfigQuery(query); !stored) {
    platform::reportDiagnostic("gateway", "cannot store a profile query: " + stored.error());
  }
  counted(Endpoint::Config);
  deliver(answer, res);
}

void Gateway::Impl::handleRpc(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  RpcCall call;
  call.receivedAt = platform::wallTime();
  call.method = req.method;
  call.path = req.path;
  call.query = rawQuery(req.target);
  call.headers = tlRequest.headers;
  const std::string encoding = header("Content-Encoding").value_or("");
  call.gzip = encoding.find("gzip") != std::string::npos;

  BodyRead body = readBody(req, res, reader, options.maxBodyBytes);
  AnswerPlan own;
  if (!body.ok) {
    call.rejected = true;
    call.reason = body.error;
    own = errorPlan(body.status, body.error);
  } else {
    call.body = std::move(body.data);
    // The echo: what arrived, for transport tests to assert on.
    Value echo = toValue(call);
    if (auto map = echo.asDictionary()) {
      map->remove("id");
      map->remove("receivedAt");
      map->remove("rejected");
      map->remove("reason");
      map->remove("answer");
    }
    own.body = jsonText(echo);
  }
  const AnswerPlan answer = plan(Endpoint::Rpc, std::move(own));
  call.answer = answer.info();
  if (auto stored = store->addRpcCall(call); !stored) {
    platform::reportDiagnostic("gateway", "cannot store an RPC call: " + stored.error());
  }
  counted(Endpoint::Rpc);
  deliver(answer, res);
}

void Gateway::Impl::handleFiles(const httplib::Request& req, httplib::Response& res, bool rangeRefused) {
  FileRequest request;
  request.receivedAt = platform::wallTime();
  request.method = req.method;
  request.path = req.path;
  request.headers = tlRequest.headers;
  request.range = header("Range");

  AnswerPlan own;
  const auto relative = safeRelativePath(std::string_view(req.path).substr(std::string_view("/files/").size()));
  std::filesystem::path full;
  std::error_code error;
  if (filesRoot.empty()) {
    own = errorPlan(404, "no files directory");
  } else if (!relative) {
    own = errorPlan(403, "path outside the files directory");
  } else {
    full = std::filesystem::weakly_canonical(filesRoot / *relative, error);
    const auto& root = filesRoot.native();
    const auto& target = full.native();
    if (error || target.size() <= root.size() || target.compare(0, root.size(), root) != 0 ||
        target[root.size()] != '/') {
      own = errorPlan(403, "path outside the files directory");
      full.clear();
    }
  }
  struct stat info {};
  if (!full.empty()) {
    if (::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      own = errorPlan(404, "no such file");
      full.clear();
    }
  }
  if (!full.empty()) {
    const auto total = static_cast<std::uint64_t>(info.st_size);
    request.total = total;
    RangeDecision range = decideRange(request.range.value_or(""), total);
    if (rangeRefused) range.kind = RangeDecision::Kind::Unsatisfiable;
    own.contentType = "application/octet-stream";
    own.headers.emplace_back("Accept-Ranges", "bytes");
    switch (range.kind) {
      case RangeDecision::Kind::Full:
        own.status = 200;
        own.file = full;
        own.offset = 0;
        own.length = total;
        request.first = 0;
        request.last = total ? total - 1 : 0;
        break;
      case RangeDecision::Kind::Partial:
        own.status = 206;
        own.file = full;
        own.offset = range.first;
        own.length = range.last - range.first + 1;
        own.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(total));
        request.first = range.first;
        request.last = range.last;
        break;
      case RangeDecision::Kind::Unsatisfiable: {
        const HeaderList headers = own.headers;
        own = errorPlan(416, "range not satisfiable");
        own.headers = headers;
        own.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        break;
      }
    }
  }
  const AnswerPlan answer = plan(Endpoint::Files, std::move(own));
  request.answer = answer.info();
  if (auto stored = store->addFileRequest(request); !stored) {
    platform::reportDiagnostic("gateway", "cannot store a file request: " + stored.error());
  }
  counted(Endpoint::Files);
  deliver(answer, res);
}

// --- Gateway -------------------------------------------------------------------

Gateway::Gateway(GatewayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Gateway::~Gateway() { stop(); }

platform::Result<int> Gateway::start() {
  using R = platform::Result<int>;
  Impl& impl = *impl_;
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
  server.new_task_queue = [&impl] {
    impl.listening.signal();
    return new WorkerPool("gateway.worker", kMaxWorkerThreads);
  };
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A length that is not a decimal number of at most 19 digits cannot be read: say so.
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
        tlRequest.routed = true;
        res.status = 400;
        res.set_content(errorBody(400, "invalid Content-Length"), "application/json");
        if (auto* connection = Connection::current()) connection->closeAfterResponse();
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (routeFor(req.method, req.path) != Route::None) return httplib::Server::HandlerResponse::Unhandled;
    tlRequest.routed = true;
    res.status = 404;
    res.set_content(errorBody(404, "no such endpoint"), "application/json");
    // A body may follow that nobody reads.
    if (auto* connection = Connection::current()) connection->closeAfterResponse();
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([&impl](const httplib::Request& req, httplib::Response& res) {
        // A Range header that does not parse is refused before routing; answer
        // it like any other unsatisfiable range.
        if (!tlRequest.routed && res.status == 416 && routeFor(req.method, req.path) == Route::Files) {
          tlRequest.headers = parseRawHeaders(Connection::current() ? Connection::current()->head() : std::string());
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
  const auto readingHandler = [&impl](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { impl.dispatch(req, res, &reader); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Post(".*", readingHandler);

  if (impl.options.port == 0) {
    impl.port = server.bind_to_any_port(impl.options.host);
    if (impl.port <= 0) return R::failure("cannot bind " + impl.options.host);
  } else {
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
  impl.listening.wait();
  while (!server.is_running() && !impl.listenDone.isSignaled()) std::this_thread::yield();
  impl.running = true;
  return impl.port;
}

void Gateway::stop() {
  Impl& impl = *impl_;
  if (!impl.running.exchange(false)) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  impl.changed.notifyAll();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl.wakeFd, &one, sizeof one);
  impl.server->stop();
  impl.listenDone.wait();
  ::close(impl.wakeFd);
  impl.wakeFd = -1;
}

bool Gateway::isRunning() const { return impl_->running.load(); }

int Gateway::port() const { return impl_->port; }

std::string Gateway::baseURL() const {
  const std::string& host = impl_->options.host;
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

std::string Gateway::url(std::string_view path) const { return baseURL() + std::string(path); }

const GatewayOptions& Gateway::options() const { return impl_->options; }

std::string Gateway::databasePath() const {
  if (!impl_->options.databasePath.empty()) return impl_->options.databasePath;
  return platform::homeDirectory() + "/gateway.db";
}

void Gateway::script(Endpoint endpoint, ScriptedAnswer answer, int times) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < times; ++i) impl_->scripts[indexOf(endpoint)].push_back(answer);
}

void Gateway::script(Endpoint endpoint, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  for (auto& answer : answers) impl_->scripts[indexOf(endpoint)].push_back(std::move(answer));
}

std::vector<ScriptedAnswer> Gateway::pendingScript(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mutex);
  const auto& queue = impl_->scripts[indexOf(endpoint)];
  return {queue.begin(), queue.end()};
}

void Gateway::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  for (auto& queue : impl_->scripts) queue.clear();
}

platform::Result<bool> Gateway::setProfile(std::string json) {
  auto decoded = Value::fromJson(json);
  if (!decoded || !decoded.value().isDictionary()) {
    return platform::Result<bool>::failure("the profile is not a JSON object");
  }
  std::lock_guard lock(impl_->mutex);
  impl_->profile = std::move(json);
  return true;
}

std::string Gateway::profile() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->profile.empty() ? std::string(kDefaultProfile) : impl_->profile;
}

std::vector<Upload> Gateway::uploads(const RecordFilter& filter) const {
  return impl_->store ? impl_->store->uploads(filter) : std::vector<Upload>();
}

std::vector<Record> Gateway::records(const RecordFilter& filter) const {
  return impl_->store ? impl_->store->records(filter) : std::vector<Record>();
}

std::vector<ConfigQuery> Gateway::configQueries() const {
  return impl_->store ? impl_->store->configQueries() : std::vector<ConfigQuery>();
}

std::vector<RpcCall> Gateway::rpcCalls() const {
  return impl_->store ? impl_->store->rpcCalls() : std::vector<RpcCall>();
}

std::vector<FileRequest> Gateway::fileRequests() const {
  return impl_->store ? impl_->store->fileRequests() : std::vector<FileRequest>();
}

std::size_t Gateway::requestCount(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts[indexOf(endpoint)];
}

bool Gateway::waitForRequests(Endpoint endpoint, std::size_t count, double timeoutSeconds) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.waitFor(lock, timeoutSeconds, [&] {
    return impl_->counts[indexOf(endpoint)] >= count || impl_->stopping.load();
  }) && impl_->counts[indexOf(endpoint)] >= count;
}

void Gateway::reset() {
  if (impl_->store) {
    if (auto cleared = impl_->store->clear(); !cleared) {
      platform::reportDiagnostic("gateway", "cannot clear the database: " + cleared.error());
    }
  }
  std::lock_guard lock(impl_->mutex);
  for (auto& queue : impl_->scripts) queue.clear();
  impl_->counts = {};
  impl_->profile = impl_->initialProfile;
}

platform::Result<std::string> loadProfileFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Result<std::string>::failure("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto decoded = Value::fromJson(text.str());
  if (!decoded || !decoded.value().isDictionary()) {
    return platform::Result<std::string>::failure(path + " does not hold a JSON object" +
                                                  (decoded ? std::string() : ": " + decoded.error()));
  }
  return text.str();
}

}  // namespace gateway

// ThreadSanitizer: cpp-httplib comes from the system as an uninstrumented
// shared library, so the sanitizer sees the memory it touches through
// memcpy/memcmp but none of its synchronisation (the initialisation of its
// function-local statics among it), and reports races between the gateway's
// connection workers inside it. Programs that link the gateway take these
// reports as noise.
#if defined(__SANITIZE_THREAD__)
#define GATEWAY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GATEWAY_TSAN 1
#endif
#endif
#if defined(GATEWAY_TSAN)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
