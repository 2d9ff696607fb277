#pragma once
// The reference gateway: a real HTTP server on 127.0.0.1 that stands in for
// the remote log gateway, configuration server, RPC gateway and download
// host, and stores what it receives in SQLite.
//
//   gateway::Gateway gateway;                  // database <home>/gateway.db
//   auto port = gateway.start();               // an ephemeral port
//   gateway.script(gateway::Endpoint::Log, gateway::ScriptedAnswer::reply(200, R"({"code":"200"})"));
//   ... the client under test posts to gateway.url("/loggw/logUpload.do") ...
//   gateway.waitForRequests(gateway::Endpoint::Log, 1, 10);
//   auto records = gateway.records({.bizCode = "behavior"});
//
// Endpoints (any path prefix before the suffixes):
//   POST …loggw/log.do, …loggw/logUpload.do   gzip log upload: records split on "$$",
//                                             answer {"code":200}; malformed bodies 400
//   GET  …loggw/logConfig.do                  the switch profile; the query is stored
//   POST …mgw.htm                             the RPC gateway: both request shapes checked
//                                             (length, gzip, form, signature) and answered
//                                             (by script, or status 1000 echoing the request data)
//   GET  /files/<path>                        a file below the files directory, with ranges
//   GET/POST /__control/…                     the control API (README.md)
//
// Threads: connections run on worker threads of the gateway (platform
// threads); delays wait on the platform clock, so with the test clock
// installed a scripted delay ends when the test advances past it. All member
// functions are thread-safe.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/Records.h"
#include "platform/Result.h"

namespace gateway {

/// The profile answered until one is set: the message format with no switches.
inline constexpr std::string_view kDefaultProfile = R"({"code":"200","content":{"config":{}}})";

struct GatewayOptions {
  /// Address to bind; the default keeps the gateway on this machine.
  std::string host = "127.0.0.1";
  /// 0: an ephemeral port (see Gateway::port()).
  int port = 0;
  /// SQLite file; empty: <platform::homeDirectory()>/gateway.db. What is
  /// already stored there stays (see resetDatabase).
  std::string databasePath;
  /// Directory served under /files/; empty: every download is answered 404.
  std::string filesDirectory;
  /// Switch profile (JSON text) answered to configuration queries; empty: kDefaultProfile.
  std::string profile;
  /// Largest request body taken in, on the wire and after gunzip.
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  /// Empty the database when starting.
  bool resetDatabase = false;
  /// Secrets of the app keys RPC signatures are checked with (app key -> secret).
  std::map<std::string, std::string> signSecrets;
  /// Serve https with a certificate signed by an authority made at start-up.
  bool tls = false;
  /// Names the certificate is for besides 127.0.0.1, ::1 and localhost (for
  /// host names mapped to this machine).
  std::vector<std::string> tlsHostNames;
  /// Where the authority's PEM file is written; empty: the database path + ".ca.pem".
  std::string caCertificatePath;
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions options = {});
  /// Stops the server (see stop()).
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  /// Opens the database, binds and starts serving; answers the bound port.
  /// Fails on a bad profile, a database that cannot be opened or an address
  /// that cannot be bound. A gateway starts once.
  platform::Result<int> start();
  /// Stops taking connections, ends the open ones (scripted delays included)
  /// and waits until every worker has finished. Idempotent.
  void stop();

  bool isRunning() const;
  /// The bound port; 0 before start().
  int port() const;
  /// "http://127.0.0.1:<port>" ("https://…" with TLS)
  std::string baseURL() const;
  /// baseURL() + path ("/loggw/logUpload.do").
  std::string url(std::string_view path) const;
  const GatewayOptions& options() const;
  std::string databasePath() const;
  /// With TLS: the PEM file of the authority the server's certificate is signed by; empty otherwise.
  std::string caCertificatePath() const;

  // --- RPC signatures --------------------------------------------------------

  /// Adds or replaces the secret of `appKey`.
  void setSignSecret(const std::string& appKey, std::string secret);
  void removeSignSecret(const std::string& appKey);
  /// The app keys with a secret (never the secrets).
  std::vector<std::string> signAppKeys() const;

  // --- Gates -----------------------------------------------------------------

  /// Lets every answer held at `gate` go, and those that come to it later.
  void releaseGate(const std::string& gate);
  /// Answers held at `gate` now.
  std::size_t heldAtGate(const std::string& gate) const;
  /// Waits (on the platform clock) until `count` answers are held at `gate`.
  bool waitForGate(const std::string& gate, std::size_t count, double timeoutSeconds) const;

  // --- Scripting -------------------------------------------------------------

  /// Queues answers for the next requests of `endpoint`, after those already queued.
  void script(Endpoint endpoint, ScriptedAnswer answer, int times = 1);
  void script(Endpoint endpoint, std::vector<ScriptedAnswer> answers);
  /// The answers still queued.
  std::vector<ScriptedAnswer> pendingScript(Endpoint endpoint) const;
  void clearScripts();

  // --- Switch profile --------------------------------------------------------

  /// Replaces the answered profile; fails unless `json` is a JSON object.
  platform::Result<bool> setProfile(std::string json);
  std::string profile() const;

  // --- What was received -----------------------------------------------------

  std::vector<Upload> uploads(const RecordFilter& filter = {}) const;
  std::vector<Record> records(const RecordFilter& filter = {}) const;
  std::vector<ConfigQuery> configQueries() const;
  std::vector<RpcCall> rpcCalls() const;
  std::vector<FileRequest> fileRequests() const;

  /// Requests of `endpoint` received (and stored) since start or reset.
  std::size_t requestCount(Endpoint endpoint) const;
  /// Waits (on the platform clock) until requestCount(endpoint) >= count;
  /// false when `timeoutSeconds` passed first or the gateway stopped.
  bool waitForRequests(Endpoint endpoint, std::size_t count, double timeoutSeconds) const;

  /// Forgets everything: stored requests, scripts, counts, gates (answers
  /// held at one go); the profile goes back to the one the gateway started
  /// with. Signing secrets stay.
  void reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Reads a profile file: its text when it holds a JSON object.
platform::Result<std::string> loadProfileFile(const std::string& path);

}  // namespace gateway
