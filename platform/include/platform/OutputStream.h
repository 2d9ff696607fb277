#pragma once
// Output streams: where a load writes the bytes it receives. A memory stream
// keeps them (data()); a file stream writes them to a file, from its start or
// after what the file holds already (append, for resumed downloads).
//
// Writes are synchronous and never block on a consumer; every member may be
// called from any thread. Scheduling in a run loop is accepted for the design's
// shape and changes nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Locks.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace platform {

enum class StreamStatus { NotOpen, Open, Closed, Error };

class OutputStream {
 public:
  /// A stream that keeps what is written in memory.
  static std::shared_ptr<OutputStream> toMemory();
  /// A stream that writes to the file at `path` once opened: truncated first, or
  /// with writes going after its current end when `append`.
  static std::shared_ptr<OutputStream> toFile(std::string path, bool append);

  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  /// Opens the stream (a file stream opens or creates its file now; a failure
  /// leaves the stream in StreamStatus::Error with streamError() set). Opening
  /// an open or closed stream does nothing.
  void open();
  /// Closes the stream; later writes return -1. A memory stream keeps its bytes.
  void close();

  /// Writes `length` bytes; the number written (all of them), or -1 when the
  /// stream is not open or the write failed.
  long long write(const std::uint8_t* bytes, std::size_t length);
  long long write(const Bytes& bytes) { return write(bytes.data(), bytes.size()); }

  /// True while the stream is open.
  bool hasSpaceAvailable() const;
  StreamStatus streamStatus() const;
  std::optional<Error> streamError() const;

  /// A memory stream: the bytes written so far (also after close). A file stream: empty.
  Bytes data() const;
  /// The number of bytes written through this stream.
  std::uint64_t bytesWritten() const;

  void scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop, const RunLoopModes& modes = {}) {}
  void removeFromRunLoop(const std::shared_ptr<RunLoop>& loop, const RunLoopModes& modes = {}) {}

 private:
  OutputStream() = default;

  // Set before the stream is handed out, then only read.
  bool toFile_ = false;
  std::string path_;
  bool append_ = false;
  mutable Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  StreamStatus status_ GUARDED_BY(mutex_) = StreamStatus::NotOpen;
  std::optional<Error> error_ GUARDED_BY(mutex_);
  Bytes data_ GUARDED_BY(mutex_);
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
