#pragma once
// The socket side of the gateway's HTTP server. cpp-httplib parses requests
// and writes responses; the gateway hands it its own stream over each
// accepted socket so that it can
//   - keep the request head as received (header order and spelling),
//   - close a connection without any answer, or after part of a body,
//   - end idle keep-alive connections at once when the gateway stops,
// and runs connections on a pool of platform threads.

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Sync.h"

namespace gateway {

class Connection final : public httplib::Stream {
 public:
  /// `wakeFd` becomes readable when the gateway stops; every wait then ends.
  Connection(int sock, int wakeFd, double readTimeoutSeconds, double writeTimeoutSeconds);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Takes the TLS handshake as the server within `seconds`; from then on
  /// every read and write goes through TLS. False when the handshake fails.
  bool startTls(SSL_CTX* context, double seconds);
  /// Says goodbye on TLS (unless dropped), before the socket is closed.
  void finishTls();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  /// Waits until the next request starts arriving; false on timeout, end of
  /// stream or stop.
  bool waitForRequest(double seconds);
  /// Starts keeping the bytes of a new request head.
  void beginRequest();
  /// The head of the current request, up to and including its blank line.
  const std::string& head() const { return head_; }

  /// Shuts the socket down both ways: the peer sees the connection end, and
  /// every later read or write here fails.
  void drop();
  bool dropped() const { return dropped_; }

  /// Close once the current response is written (unread body bytes remain).
  void closeAfterResponse() { closeAfterResponse_ = true; }
  bool shouldClose() const { return closeAfterResponse_ || dropped_; }

  /// The connection whose request the calling thread is handling, if any.
  static Connection* current();
  static void setCurrent(Connection* connection);

 private:
  bool waitFor(short events, double seconds) const;
  void keep(const char* data, std::size_t size);
  /// Decrypted bytes OpenSSL holds that the socket no longer shows.
  bool tlsPending() const { return ssl_ && SSL_pending(ssl_) > 0; }

  int sock_;
  int wakeFd_;
  SSL* ssl_ = nullptr;
  double readTimeout_;
  double writeTimeout_;
  char buffer_[16 * 1024];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string head_;
  bool keepingHead_ = false;
  std::size_t headLines_ = 0;
  bool headTooLarge_ = false;
  std::chrono::steady_clock::time_point headDeadline_{};
  bool dropped_ = false;
  bool closeAfterResponse_ = false;
};

/// httplib's task queue on platform threads: grows to `maxThreads` when every
/// thread is busy (a keep-alive connection holds its thread), and on shutdown
/// runs what is queued and waits until every thread has ended.
class WorkerPool final : public httplib::TaskQueue {
 public:
  WorkerPool(std::string threadName, std::size_t maxThreads);
  ~WorkerPool() override;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

 private:
  struct State {
    std::mutex mutex;
    platform::ConditionVariable changed;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::string threadName_;
  std::size_t maxThreads_;
  std::shared_ptr<State> state_;
};

}  // namespace gateway
