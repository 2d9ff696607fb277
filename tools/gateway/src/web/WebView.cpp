/*
 * Serves the web page and the JSON lists it polls, reading from the gateway's store and request
 * counters. start() registers the routes, binds the port and then runs the accept loop on a thread
 * of its own; requests are handled on a worker pool and reach the gateway through the shared
 * State. Record pages are filtered partly by the store and partly here, after decoding, while the
 * other lists are read whole and cut to size. stop() ends the accept loop and waits for it, and
 * the destructor calls it.
 */
#include "web/WebView.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "Connection.h"
#include "gateway/Json.h"
#include "gateway/RecordFormats.h"
#include "platform/Diagnostics.h"

namespace gateway {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr std::size_t kMaxWorkerThreads = 16;
// Used when a request names no limit; the page itself asks for 500, or for 200 older records.
constexpr std::int64_t kDefaultPageSize = 200;
// A limit is clamped rather than refused: 0 becomes 1 and 9000 becomes 5000.
constexpr std::int64_t kMaxPageSize = 5000;

// The page loads nothing from elsewhere and runs no inline script.
constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The lists change between polls, so an answer kept by a browser cache would hide new rows.
// nosniff holds the browser to the declared content type.
void setCommonHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void answerJson(httplib::Response& res, int status, const Value& value) {
  res.status = status;
  setCommonHeaders(res);
  res.set_content(jsonText(value), "application/json; charset=utf-8");
}

// The HTTP status is repeated as "code" in the body, so a reader of the JSON alone has it too.
void answerError(httplib::Response& res, int status, std::string_view message) {
  answerJson(res, status, Value(Dictionary{{"code", status}, {"message", textValue(message)}}));
}

// The whole text has to be the number. from_chars stops at the first character it cannot use, so
// the comparison with the end refuses "12x"; a leading blank or plus sign is refused as well, and
// a value beyond 64 bits comes back as an error. "-5" is accepted.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A whole-number parameter, `fallback` when absent; an error text when it is not a number.
platform::Result<std::int64_t> integerParam(const httplib::Request& req, const char* name, std::int64_t fallback) {
  // Only a missing parameter gets the fallback. One that is present but empty, as in "after=",
  // fails to parse and is an error, unlike in textParam().
  if (!req.has_param(name)) return fallback;
  auto value = parseInteger(req.get_param_value(name));
  if (!value) return platform::Result<std::int64_t>::failure(std::string("\"") + name + "\" must be a whole number");
  return *value;
}

// An empty value counts as absent, so "biz=" sets no filter instead of asking for an empty
// business type.
std::optional<std::string> textParam(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  std::string value = req.get_param_value(name);
  if (value.empty()) return std::nullopt;
  return value;
}

// Adds the decoded part to a stored record's row. The values keep the order of the format's
// fields, because the page looks a value up by the position of its name.
Value recordRow(const Record& record, const DecodedRecord& decoded) {
  Value row = toValue(record);
  auto fields = row.asDictionary();
  if (decoded.format) {
    Array values;
    values.reserve(decoded.values.size());
    for (const auto& value : decoded.values) values.push_back(textValue(value));
    fields->set("logType", std::string(decoded.format->name));
    fields->set("fields", Value(std::move(values)));
  } else {
    // The page takes a null logType as the mark of a record that matches no format, and then shows
    // "problem" instead of a field table.
    fields->set("logType", Value::null());
    fields->set("fields", Value::null());
    fields->set("problem", textValue(decoded.problem));
  }
  return row;
}

// Items of a list of rows (oldest first) with an id above `after`, newest
// first, at most `limit`.
template <class Item, class ToValue>
Value newestFirst(const std::vector<Item>& items, std::int64_t after, std::int64_t limit, ToValue toRow,
                  const char* key) {
  Array list;
  // Stays 0 for an empty list. The page takes the larger of this and the id it already has, so its
  // position does not move back.
  std::int64_t latest = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const Value row = toRow(*it);
    const std::int64_t id = row.asDictionary() ? row.asDictionary()->get("id").asInteger().value_or(0) : 0;
    // Taken before the row can be skipped, so latestId covers the whole list: with ids 1 to 5 and
    // after 5, no rows are returned but latestId is still 5.
    latest = std::max(latest, id);
    if (id <= after || static_cast<std::int64_t>(list.size()) >= limit) continue;
    list.push_back(row);
  }
  return Value(Dictionary{{key, Value(std::move(list))}, {"latestId", latest}});
}

// An RPC row with its request and answer bodies decoded for people, unless it carries them already.
Value withBodyViews(const Value& row) {
  auto fields = row.asDictionary();
  if (!fields || fields->contains("bodyView")) return row;
  std::string body = fields->get("body").stringValue();
  // If the text does not decode as base64, it is shown as it stands.
  if (fields->get("bodyEncoding").stringValue() == "base64") body = base64Decode(body).value_or(body);
  fields->set("bodyView", bodyView(headerListFromValue(fields->get("headers")), body));
  const auto answer = fields->get("answer").asDictionary();
  // No headers are passed for the answer, so its kind is judged from the bytes alone. A call
  // without an answer gets a view of kind "empty".
  fields->set("answerView", bodyView({}, answer ? answer->get("body").stringValue() : std::string()));
  return row;
}

}  // namespace

// What the handlers and the listening thread share. They hold its address, so it lives on the heap
// behind state_ and must outlast them; the gateway it refers to must in turn outlast it.
struct WebView::State {
  explicit State(Gateway::Impl& impl) : gateway(impl) {}

  void routes();
  void records(const httplib::Request& req, httplib::Response& res);
  void record(std::int64_t id, httplib::Response& res);

  Gateway::Impl& gateway;
  httplib::Server server;
  std::shared_ptr<platform::Thread> listenThread;
  // Signalled from the listening thread when the server asks for its worker pool, which is how
  // start() learns that the accept loop is being set up.
  platform::Event listening;
  // Signalled once the listen call has returned, whether through stop() or because listening
  // failed.
  platform::Event listenDone;
  // True from a successful start() until stop(), which makes stop() do nothing after a failed
  // start or a second time.
  bool running = false;
};

WebView::WebView(Gateway::Impl& gateway) : state_(std::make_unique<State>(gateway)) {}

WebView::~WebView() { stop(); }

// All parameters are checked before the store is read; the first bad one is answered with 400 and
// ends the request.
void WebView::State::records(const httplib::Request& req, httplib::Response& res) {
  RecordFilter filter;
  filter.bizCode = textParam(req, "biz");
  filter.event = textParam(req, "event");
  RecordWindow window;
  auto after = integerParam(req, "after", 0);
  auto limit = integerParam(req, "limit", kDefaultPageSize);
  if (!after) return answerError(res, 400, after.error());
  if (!limit) return answerError(res, 400, limit.error());
  window.afterId = after.value();
  if (req.has_param("before")) {
    auto before = integerParam(req, "before", 0);
    if (!before) return answerError(res, 400, before.error());
    window.beforeId = before.value();
  }
  if (req.has_param("upload")) {
    auto upload = integerParam(req, "upload", 0);
    if (!upload) return answerError(res, 400, upload.error());
    filter.uploadId = upload.value();
  }
  if (auto accepted = textParam(req, "accepted")) {
    if (*accepted != "1" && *accepted != "0") return answerError(res, 400, "\"accepted\" must be 1 or 0");
    // Three states: unset lets both kinds through, while "0" sets false and asks for records of
    // uploads that were not accepted.
    window.accepted = *accepted == "1";
  }
  const std::optional<std::string> logType = textParam(req, "logType");
  // An unknown kind is an error, so that a misspelt name is not mistaken for a filter without
  // matches.
  if (logType && *logType != "unmatched" && !recordFormatNamed(*logType)) {
    return answerError(res, 400, "\"logType\" must be a record kind of /api/formats or \"unmatched\"");
  }
  window.search = textParam(req, "q").value_or("");
  const std::int64_t pageSize = std::clamp<std::int64_t>(limit.value(), 1, kMaxPageSize);

  // The newest id first, and the page below it: a record stored meanwhile is
  // in neither, so a reader that asks again after this id misses nothing.
  std::int64_t latest = 0;
  // Returning false ends the visit, so this reads just the newest record, whatever the filters.
  // With an empty store latest stays 0.
  gateway.store->visitRecordsNewestFirst({}, {}, [&](const Record& record) {
    latest = record.id;
    return false;
  });
  // beforeId is exclusive. With 40 as the newest id the bound becomes 41, so a record 41 stored
  // before the second visit stays out of this page and is found by the next request after 40. A
  // smaller "before", such as 10, is kept.
  if (!window.beforeId || *window.beforeId > latest + 1) window.beforeId = latest + 1;

  Array list;
  bool more = false;
  gateway.store->visitRecordsNewestFirst(filter, window, [&](const Record& record) {
    DecodedRecord decoded = decodeRecord(record.text);
    if (logType) {
      const bool unmatched = decoded.format == nullptr;
      // Returning true passes on to the next older record without counting this one. The kind is
      // known only after decoding, so this filter cannot be left to the store, and the page size
      // has to be counted here.
      if (*logType == "unmatched" ? !unmatched : (unmatched || decoded.format->name != *logType)) return true;
    }
    // Reached only by a match beyond a full page, so "more" is exact: with a page size of 200, 200
    // matches give false and 201 give true.
    if (static_cast<std::int64_t>(list.size()) >= pageSize) {
      more = true;
      return false;
    }
    list.push_back(recordRow(record, decoded));
    return true;
  });
  answerJson(res, 200, Value(Dictionary{{"records", Value(std::move(list))}, {"latestId", latest}, {"more", more}}));
}

void WebView::State::record(std::int64_t id, httplib::Response& res) {
  std::optional<Record> found;
  RecordWindow window;
  // Both bounds are exclusive, so for id 7 the window from 6 to 8 holds that one record.
  window.afterId = id - 1;
  window.beforeId = id + 1;
  gateway.store->visitRecordsNewestFirst({}, window, [&](const Record& record) {
    found = record;
    return false;
  });
  if (!found) return answerError(res, 404, "no such record");
  // The upload may be absent from the store; the record is still answered then, with a null
  // upload, and the page leaves that section out.
  const auto uploads = gateway.store->uploads({.uploadId = found->uploadId});
  answerJson(res, 200,
             Value(Dictionary{{"record", recordRow(*found, decodeRecord(found->text))},
                              {"upload", uploads.empty() ? Value::null() : toValue(uploads.front())}}));
}

void WebView::State::routes() {
  const auto asset = [](std::string_view body, const char* type) {
    // The handler keeps the view and copies the text into each response. The view stays valid
    // because it refers to a literal.
    return [body, type](const httplib::Request&, httplib::Response& res) {
      setCommonHeaders(res);
      res.set_header("Content-Security-Policy", kSecurityPolicy);
      res.set_content(std::string(body), type);
    };
  };
  server.Get("/", asset(webPageHtml(), "text/html; charset=utf-8"));
  server.Get("/app.js", asset(webPageScript(), "text/javascript; charset=utf-8"));
  server.Get("/app.css", asset(webPageStyle(), "text/css; charset=utf-8"));

  server.Get("/api/formats",
             [](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, recordFormatsValue()); });
  server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    Dictionary received;
    {
      // The lock is held just while the counters are copied; the answer is built after it is
      // released.
      std::lock_guard lock(gateway.mutex);
      for (Endpoint endpoint : kAllEndpoints) {
        received.set(std::string(endpointName(endpoint)), static_cast<std::int64_t>(gateway.counts[indexOf(endpoint)]));
      }
    }
    // A colon in the host means an IPv6 literal, which needs brackets in a URL so that its own
    // colons are not taken for the one before the port.
    const bool v6 = gateway.options.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + gateway.options.host + "]" : gateway.options.host;
    answerJson(res, 200,
               Value(Dictionary{{"gateway", textValue("http://" + host + ":" + std::to_string(gateway.port))},
                                {"database", textValue(gateway.databaseFile)},
                                {"received", Value(std::move(received))}}));
  });
  server.Get("/api/records", [this](const httplib::Request& req, httplib::Response& res) { records(req, res); });
  server.Get(R"(/api/records/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto id = parseInteger(req.matches[1].str());
    // The route admits digits only, but a number too long for 64 bits still fails to parse; no
    // record can have such an id, hence 404 rather than 400.
    if (!id) return answerError(res, 404, "no such record");
    record(*id, res);
  });

  // The other lists: newest first, ids above `after`, at most `limit`.
  const auto listRoute = [this](auto read, const char* key) {
    return [this, read, key](const httplib::Request& req, httplib::Response& res) {
      auto after = integerParam(req, "after", 0);
      auto limit = integerParam(req, "limit", kDefaultPageSize);
      if (!after) return answerError(res, 400, after.error());
      if (!limit) return answerError(res, 400, limit.error());
      answerJson(res, 200,
                 read(*gateway.store, after.value(), std::clamp<std::int64_t>(limit.value(), 1, kMaxPageSize), key));
    };
  };
  const auto plain = [](const auto& item) { return toValue(item); };
  server.Get("/api/uploads",
             listRoute([plain](Store& store, std::int64_t after, std::int64_t limit,
                               const char* key) { return newestFirst(store.uploads(), after, limit, plain, key); },
                       "uploads"));
  server.Get(R"(/api/uploads/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto id = parseInteger(req.matches[1].str());
    // An id that does not parse gives an empty list, so it shares the 404 of an unknown one.
    const auto uploads = id ? gateway.store->uploads({.uploadId = *id}) : std::vector<Upload>();
    if (uploads.empty()) return answerError(res, 404, "no such upload");
    answerJson(res, 200, Value(Dictionary{{"upload", toValue(uploads.front())}}));
  });
  server.Get("/api/config-queries", listRoute(
                                        [plain](Store& store, std::int64_t after, std::int64_t limit, const char* key) {
                                          return newestFirst(store.configQueries(), after, limit, plain, key);
                                        },
                                        "queries"));
  server.Get("/api/file-requests",
             listRoute([plain](Store& store, std::int64_t after, std::int64_t limit,
                               const char* key) { return newestFirst(store.fileRequests(), after, limit, plain, key); },
                       "requests"));
  server.Get("/api/rpc-calls", listRoute(
                                   [](Store& store, std::int64_t after, std::int64_t limit, const char* key) {
                                     // Unlike the other lists, the rows are JSON values already
                                     // when they get here, and the conversion step adds the
                                     // decoded bodies instead.
                                     return newestFirst(rpcCallRows(store), after, limit, withBodyViews, key);
                                   },
                                   "calls"));
}

platform::Result<int> WebView::start(const std::string& host, int port) {
  using R = platform::Result<int>;
  State& state = *state_;
  state.routes();
  // An idle kept-alive connection occupies a worker until this many seconds pass. The page polls
  // about every 700 ms, well within it, so an open page can go on using its connection.
  state.server.set_keep_alive_timeout(2);
  // Replaces the library's own socket options. SO_REUSEADDR lets a restarted gateway bind while
  // connections of the former one are still winding down.
  state.server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The server calls this from the listening thread as its accept loop starts, and it owns the
  // pool returned.
  state.server.new_task_queue = [&state] {
    state.listening.signal();
    return new WorkerPool("gateway.web", kMaxWorkerThreads);
  };
  // An exception in a handler is reported on the gateway's side, while the client gets a plain 500
  // without its text.
  state.server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    platform::reportTaskException("gateway web view", error);
    answerError(res, 500, "internal error");
  });
  int bound = port;
  // Port 0 lets the system choose; the port it chose is returned to the caller.
  if (port == 0) {
    bound = state.server.bind_to_any_port(host);
    if (bound <= 0) return R::failure("cannot bind the web view to " + host);
  } else {
    // Cleared first so that an old EADDRINUSE is not taken for the cause, and read right after the
    // failure, before building the message can change it.
    errno = 0;
    if (!state.server.bind_to_port(host, port)) {
      const bool inUse = errno == EADDRINUSE;
      return R::failure("cannot bind the web view to " + host + ":" + std::to_string(port) +
                        (inUse ? ": address in use" : ""));
    }
  }
  // The port is bound before this thread starts, so a bind error goes back to the caller and
  // connections can queue from here on.
  state.listenThread = platform::Thread::start("gateway.web.listen", [&state] {
    state.server.listen_after_bind();
    state.listenDone.signal();
  });
  // After the signal the server may still be short of running, so the loop below yields until it
  // is, or until listening has already ended. Returning sooner could let stop() come before there
  // is a running server to stop.
  state.listening.wait();
  while (!state.server.is_running() && !state.listenDone.isSignaled()) std::this_thread::yield();
  state.running = true;
  return bound;
}

void WebView::stop() {
  State& state = *state_;
  if (!state.running) return;
  // Cleared first, so a later call returns at once. The wait must follow server.stop(), which is
  // what makes the listen call return; after it the listening thread is done with the server.
  state.running = false;
  state.server.stop();
  state.listenDone.wait();
}

}  // namespace gateway
