#pragma once
// Inside the gateway: the server object, the state behind the public class
// and the answer plan that every endpoint goes through.

#include <httplib.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "gateway/Gateway.h"
#include "gateway/Store.h"
#include "host/OpenWardexManager.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace gateway {

class GatewayServer;

inline std::size_t indexOf(Endpoint endpoint) { return static_cast<std::size_t>(endpoint); }

/// The answer an endpoint gives: its own, or a scripted one laid over it.
struct AnswerPlan {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  HeaderList headers;
  /// A download: `length` bytes of `file` from `offset` instead of `body`.
  std::optional<std::filesystem::path> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  int delayMs = 0;
  std::optional<std::string> gate;
  bool drop = false;
  std::optional<std::size_t> dropAfterBytes;
  bool scripted = false;

  std::uint64_t bodyLength() const { return file ? length : body.size(); }
  /// What is stored of it.
  AnswerInfo info() const;
};

struct Gateway::Impl {
  explicit Impl(GatewayOptions gatewayOptions);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Endpoints, one file each; `reader` is null for requests without a body to read.
  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void handleLog(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void handleConfig(const httplib::Request& req, httplib::Response& res);
  void handleRpc(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void handleFiles(const httplib::Request& req, httplib::Response& res, bool rangeRefused);
  void handleControl(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

  // The RPC endpoint's steps (RpcEndpoint.cpp).
  void checkRpc(RpcCall& call);
  AnswerPlan ownRpcAnswer(const RpcCall& call);
  AnswerPlan scriptedRpcAnswer(const RpcCall& call, const ScriptedAnswer& script, AnswerPlan own);

  /// The scripted answer for the next request of `endpoint`, if one is queued;
  /// with `operationType`, the first one for that type or for any.
  std::optional<ScriptedAnswer> takeScript(Endpoint endpoint, const std::string* operationType = nullptr);
  /// Lays the next scripted answer of `endpoint` (if any) over `own`.
  AnswerPlan plan(Endpoint endpoint, AnswerPlan own);
  /// Waits out the delay, then answers (or drops) as planned.
  void deliver(const AnswerPlan& plan, httplib::Response& res);
  void counted(Endpoint endpoint);
  /// Waits until `gate` is released (or the gateway resets its gates or stops).
  void holdAtGate(const std::string& gate);

  GatewayOptions options;
  std::string initialProfile;
  std::string databaseFile;
  std::filesystem::path filesRoot;
  std::unique_ptr<Store> store;
  std::unique_ptr<GatewayServer> server;
  std::shared_ptr<platform::Thread> listenThread;
  platform::Event listening;
  platform::Event listenDone;
  int wakeFd = -1;
  int port = 0;
  bool started = false;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  mutable platform::ConditionVariable changed;  // counts, stop
  std::array<std::deque<ScriptedAnswer>, 4> scripts;
  std::array<std::size_t, 4> counts{};
  std::string profile;

  struct Gate {
    bool open = false;
    std::size_t held = 0;
  };
  std::map<std::string, Gate> gates;  // under `mutex`
  std::uint64_t gateEpoch = 0;        // under `mutex`; a reset lets every held answer go
  /// The secrets RPC signatures are checked with.
  std::shared_ptr<host::ReferenceSignatureComp> signer;
  std::set<std::string> signKeys;  // under `mutex`
  /// With TLS: the server's context (certificate and key) and the authority's PEM file.
  SSL_CTX* tlsContext = nullptr;
  std::string caFile;
};

}  // namespace gateway
