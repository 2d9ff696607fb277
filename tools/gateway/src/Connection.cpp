/*
 * Carries HTTP bytes between accepted sockets and httplib, in plain text or through TLS, and runs
 * queued jobs on a growing set of threads. Incoming bytes land in one buffer; read() hands them
 * out and passes the same bytes to keep(), which records the request head and enforces its limits.
 * Most waiting goes through waitFor(), which also watches the wake descriptor so that a stop ends
 * it early. startTls() has to come before the first read, and beginRequest() before the head of a
 * request is read. The pool's threads share one locked state, which they co-own with the pool.
 */
#include "Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Diagnostics.h"
#include "platform/Thread.h"

namespace gateway {

namespace {

// One pointer per thread, so handlers on different workers find their own connection without a
// lock.
thread_local Connection* tlCurrent = nullptr;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A request head with more lines than this (the request line included) is refused.
constexpr std::size_t kMaxHeadLines = 101;
// The whole head of a request must arrive within this many seconds from its
// first byte, however slowly it trickles in: a worker is never held longer
// by a client that sends nothing but header lines.
constexpr double kHeadTimeoutSeconds = 10;

// For a family other than IPv4 and IPv6, `port` keeps its value and `ip` becomes empty.
void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Connection::Connection(int sock, int wakeFd, double readTimeoutSeconds, double writeTimeoutSeconds)
    : sock_(sock), wakeFd_(wakeFd), readTimeout_(readTimeoutSeconds), writeTimeout_(writeTimeoutSeconds) {
  // httplib writes the head and the body of an answer separately: without
  // this the body would wait for the peer's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// SSL_free leaves the descriptor open, because SSL_set_fd does not take ownership of it: closing
// the socket is up to the creator.
Connection::~Connection() {
  if (ssl_) SSL_free(ssl_);
}

bool Connection::startTls(SSL_CTX* context, double seconds) {
  ssl_ = SSL_new(context);
  if (!ssl_ || SSL_set_fd(ssl_, sock_) != 1) return false;
  // The handshake runs non-blocking so that a silent client cannot hold it
  // past `seconds`; afterwards the socket blocks again.
  const int flags = ::fcntl(sock_, F_GETFL);
  ::fcntl(sock_, F_SETFL, flags | O_NONBLOCK);
  // A fixed end point, so that the many rounds of a handshake share one allowance instead of each
  // getting `seconds` anew.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = false;
  while (true) {
    const int status = SSL_accept(ssl_);
    if (status == 1) {
      ok = true;
      break;
    }
    // Has to follow SSL_accept directly: it consults the thread's OpenSSL error queue, which
    // another OpenSSL call could change.
    const int error = SSL_get_error(ssl_, status);
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (error == SSL_ERROR_WANT_READ) {
      if (!waitFor(POLLIN, left)) break;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(POLLOUT, left)) break;
    } else {
      break;
    }
  }
  ::fcntl(sock_, F_SETFL, flags);
  // Blocking reads and writes through TLS end after the socket time-outs.
  const auto asTimeval = [](double value) {
    // Splits whole seconds from the fraction: 2.5 gives tv_sec 2 and tv_usec 500000.
    timeval out{};
    out.tv_sec = static_cast<time_t>(value);
    out.tv_usec = static_cast<suseconds_t>((value - static_cast<double>(out.tv_sec)) * 1e6);
    return out;
  };
  const timeval readTimeout = asTimeval(readTimeout_);
  const timeval writeTimeout = asTimeval(writeTimeout_);
  ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &readTimeout, sizeof readTimeout);
  ::setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &writeTimeout, sizeof writeTimeout);
  if (!ok) {
    // A client that does not trust the authority ends the handshake: nothing to say to it.
    dropped_ = true;
  }
  return ok;
}

// A single SSL_shutdown call sends the close notice without waiting for the peer's. It is skipped
// after a failed handshake, where OpenSSL forbids it.
void Connection::finishTls() {
  if (ssl_ && !dropped_) SSL_shutdown(ssl_);
}

Connection* Connection::current() { return tlCurrent; }
void Connection::setCurrent(Connection* connection) { tlCurrent = connection; }

bool Connection::waitFor(short events, double seconds) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    pollfd fds[2] = {{sock_, events, 0}, {wakeFd_, POLLIN, 0}};
    // Computed again in each round, so a signal that interrupts poll() does not lengthen the wait.
    // Less than one millisecond left becomes 0, and poll() then only looks.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int status = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, left)));
    if (status < 0 && errno == EINTR) continue;
    if (status <= 0) return false;
    // A stop wins even if the socket is ready too. The wake descriptor is not read here, so it
    // stays readable for other waits.
    if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) return false;
    // A hang-up or error counts as ready: the read or write that follows then reports it.
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool Connection::is_readable() const {
  return begin_ < end_ || tlsPending() || (!dropped_ && waitFor(POLLIN, readTimeout_));
}

bool Connection::is_writable() const { return !dropped_ && waitFor(POLLOUT, writeTimeout_); }

// Leftover bytes come first: a client may send its next request together with the previous one,
// and poll() no longer sees what is already in buffer_.
bool Connection::waitForRequest(double seconds) {
  return begin_ < end_ || tlsPending() || (!dropped_ && waitFor(POLLIN, seconds));
}

// Call it when the first byte is there but unread, since the head's deadline starts now. buffer_
// is left alone, as it may already hold this request.
void Connection::beginRequest() {
  head_.clear();
  keepingHead_ = true;
  headLines_ = 0;
  headTooLarge_ = false;
  closeAfterResponse_ = false;
  headDeadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(kHeadTimeoutSeconds));
}

void Connection::keep(const char* data, std::size_t size) {
  if (!keepingHead_) return;
  const std::size_t before = head_.size();
  // Appends no more than fits: with 65,530 bytes kept and 10 arriving, 6 are added. The inner min
  // keeps the subtraction from going below zero.
  head_.append(data, std::min(size, kMaxHeadBytes - std::min(kMaxHeadBytes, head_.size())));
  headLines_ +=
      static_cast<std::size_t>(std::count(head_.begin() + static_cast<std::ptrdiff_t>(before), head_.end(), '\n'));
  // Tested before the limits, so a request line with 100 header lines passes although its blank
  // line is the 102nd newline. The blank line is noticed only when a chunk ends with it, which
  // holds because httplib reads header lines byte by byte.
  if (endsWith(head_, "\r\n\r\n") || endsWith(head_, "\n\n")) {
    keepingHead_ = false;
  } else if (head_.size() >= kMaxHeadBytes || headLines_ > kMaxHeadLines) {
    // Too large a head: the connection ends (the reads below fail).
    keepingHead_ = false;
    headTooLarge_ = true;
  }
}

// Returns 0 when the peer has ended the stream and -1 on failure, time-out or stop. It refills
// buffer_ only once that is used up, so it may return fewer bytes than asked for.
ssize_t Connection::read(char* ptr, size_t size) {
  if (dropped_ || headTooLarge_) return -1;
  if (begin_ == end_) {
    double wait = readTimeout_;
    if (keepingHead_) {
      // Reading a head: no longer than its own deadline allows.
      const double left = std::chrono::duration<double>(headDeadline_ - std::chrono::steady_clock::now()).count();
      if (left <= 0) return -1;
      wait = std::min(wait, left);
    }
    // Bytes OpenSSL has already decrypted do not show in poll(), so waiting for the socket could
    // stall with data at hand.
    if (!tlsPending() && !waitFor(POLLIN, wait)) return -1;
    ssize_t received;
    if (ssl_) {
      const int got = SSL_read(ssl_, buffer_, static_cast<int>(sizeof buffer_));
      if (got <= 0) return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      received = got;
    } else {
      do {
        received = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (received < 0 && errno == EINTR);
    }
    if (received <= 0) return received;
    begin_ = 0;
    end_ = static_cast<std::size_t>(received);
  }
  const std::size_t count = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, count);
  // keep() sees just the bytes handed out, not all that were received, so body bytes or a next
  // request in buffer_ stay out of the head.
  keep(buffer_ + begin_, count);
  begin_ += count;
  if (headTooLarge_) return -1;
  return static_cast<ssize_t>(count);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (dropped_) return -1;
  // OpenSSL leaves SSL_write with a length of zero undefined.
  if (size == 0) return 0;
  if (ssl_) {
    // The socket blocks; a stop shuts it down, which ends a write that waits.
    const int sent = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    return sent > 0 ? sent : -1;
  }
  while (true) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT leaves the waiting to waitFor(), which a stop can interrupt.
    const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waitFor(POLLOUT, writeTimeout_)) return -1;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressOf(address, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressOf(address, ip, port);
}

// The descriptor stays open, so its number cannot be reused while the connection object still
// refers to it.
void Connection::drop() {
  if (dropped_) return;
  dropped_ = true;
  ::shutdown(sock_, SHUT_RDWR);
}

WorkerPool::WorkerPool(std::string threadName, std::size_t maxThreads)
    : threadName_(std::move(threadName)),
      maxThreads_(std::max<std::size_t>(1, maxThreads)),
      state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  bool startThread = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Idle threads may be woken but not yet running, so the queue's length is compared with their
    // number: with one idle thread, a first job starts none, while a second one queued before it
    // wakes does.
    if (state_->jobs.size() > state_->idle && state_->threads < maxThreads_) {
      // Counted under the lock before the thread exists, so that shutdown() waits for it too.
      ++state_->threads;
      startThread = true;
    }
  }
  // Workers and shutdown() wait on the same condition; waking a single waiter could pick the wrong
  // one.
  state_->changed.notifyAll();
  if (startThread) platform::Thread::start(threadName_, [state = state_] { run(state); });
}

void WorkerPool::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->idle;
    state->changed.wait(lock, [&] { return !state->jobs.empty() || state->stopping; });
    --state->idle;
    if (state->jobs.empty()) break;  // stopping, nothing left
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      platform::reportTaskException("gateway worker", std::current_exception());
    }
    // Destroys the job and what it captured while the lock is free, so a destructor may enqueue
    // without deadlock.
    job = nullptr;
    lock.lock();
  }
  --state->threads;
  state->changed.notifyAll();
}

// Must not be called from a job: it would wait for its own thread to end. A second call, such as
// the destructor's, finds no threads and returns.
void WorkerPool::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notifyAll();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

}  // namespace gateway
