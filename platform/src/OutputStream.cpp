/*
 * Collects written bytes in memory or sends them to a file, depending on which factory made the
 * stream. A stream starts as NotOpen, takes bytes only while Open and ends as Closed or, after a
 * failed file open or write, as Error. One mutex covers status, descriptor, buffer and counter, so
 * calls from several threads take turns.
 */
#include "platform/OutputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr std::string_view kPOSIXErrorDomain = "POSIXErrorDomain";

Error posixError(int code, const std::string& path) {
  return Error(std::string(kPOSIXErrorDomain), code,
               Dictionary{{std::string(kLocalizedDescriptionKey), Value(std::string(std::strerror(code)))},
                          {"FilePath", Value(path)}});
}

}  // namespace

std::shared_ptr<OutputStream> OutputStream::toMemory() { return std::shared_ptr<OutputStream>(new OutputStream()); }

std::shared_ptr<OutputStream> OutputStream::toFile(std::string path, bool append) {
  std::shared_ptr<OutputStream> stream(new OutputStream());
  stream->toFile_ = true;
  stream->path_ = std::move(path);
  stream->append_ = append;
  return stream;
}

OutputStream::~OutputStream() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputStream::open() {
  MutexLock lock(mutex_);
  // Opening happens once: after a close or an error this does nothing, so a file is not truncated
  // a second time.
  if (status_ != StreamStatus::NotOpen) return;
  if (toFile_) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC);
    fd_ = ::open(path_.c_str(), flags, 0644);
    if (fd_ < 0) {
      error_ = posixError(errno, path_);
      status_ = StreamStatus::Error;
      return;
    }
  }
  status_ = StreamStatus::Open;
}

void OutputStream::close() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Error is kept through a close, so the caller can still ask what failed.
  if (status_ == StreamStatus::Open || status_ == StreamStatus::NotOpen) status_ = StreamStatus::Closed;
}

long long OutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  MutexLock lock(mutex_);
  if (status_ != StreamStatus::Open) return -1;
  if (!toFile_) {
    data_.insert(data_.end(), bytes, bytes + length);
  } else {
    std::size_t done = 0;
    // The kernel may take part of the data: if 4 of 10 bytes go out, the next call offers the 6
    // bytes from offset 4.
    while (done < length) {
      const ssize_t n = ::write(fd_, bytes + done, length - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = posixError(errno, path_);
        status_ = StreamStatus::Error;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  written_ += length;
  return static_cast<long long>(length);
}

bool OutputStream::hasSpaceAvailable() const {
  MutexLock lock(mutex_);
  return status_ == StreamStatus::Open;
}

StreamStatus OutputStream::streamStatus() const {
  MutexLock lock(mutex_);
  return status_;
}

std::optional<Error> OutputStream::streamError() const {
  MutexLock lock(mutex_);
  return error_;
}

Bytes OutputStream::data() const {
  MutexLock lock(mutex_);
  // Copied under the lock; stays empty for a file stream.
  return data_;
}

std::uint64_t OutputStream::bytesWritten() const {
  MutexLock lock(mutex_);
  return written_;
}

}  // namespace platform
