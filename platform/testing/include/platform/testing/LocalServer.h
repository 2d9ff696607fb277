#pragma once
// An HTTP or HTTPS server inside the test process, on 127.0.0.1 with a port
// the system picks. Tests set handlers per method and path; the server records
// every request it answers and the connections they came on.
//
//   platform::testing::LocalServer server;
//   server.on("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hi", "text/plain");
//   });
//   auto url = server.url("/hello");                     // http://127.0.0.1:PORT/hello
//
// The HTTPS server presents a certificate for 127.0.0.1 and localhost signed
// by a certificate authority made for this server alone; caCertificatePath()
// names its PEM file (in the test's home directory).

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/URL.h"

namespace platform::testing {

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  enum class Scheme { Http, Https };

  struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = -1;

    /// The first value of the header (names compare case-insensitively).
    std::optional<std::string> header(std::string_view name) const;
  };

  /// Starts serving at once. Throws std::runtime_error when it cannot.
  explicit LocalServer(Scheme scheme = Scheme::Http);
  /// Releases stalled handlers, then stops the server and waits for it.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  /// Sets the handler for `method` ("GET", "POST", ...; "*" for any) and the exact `path`.
  /// Requests without a handler get 404.
  void on(std::string method, std::string path, Handler handler);

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT" (or https).
  std::string baseURL() const;
  /// baseURL() + pathAndQuery, parsed.
  URL url(std::string_view pathAndQuery) const;
  const std::string& caCertificatePath() const { return caPath_; }

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  /// The number of distinct client connections that sent requests.
  std::size_t connectionCount() const;

  /// For handlers: blocks until release() (or the server's end), at most `maxSeconds`.
  void waitUntilReleased(double maxSeconds = 10);
  void release();

  httplib::Server& server() { return *server_; }

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::string caPath_;
  std::shared_ptr<Thread> thread_;
  Event stopped_;
  Event released_;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::set<int> remotePorts_;
};

/// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
int unusedLocalPort();

}  // namespace platform::testing
