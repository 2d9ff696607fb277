/*
 * Downloads one URL into a temporary file named after the URL's digest and renames it into place
 * once complete, resuming from what the temporary file already holds. start() and cancel() queue
 * their work on the download thread's run loop, where the connection is scheduled too, so the
 * connection, the stream and ended_ are used without a lock. The blocks, request, error and
 * delegate are behind mutex_, and the byte counts are atomic. A response leads to receiving,
 * restarting, accepting the held file or failing; succeed() or fail() then ends the task through
 * finish().
 */
#include "nembril/HttpClient/ZRDownloadTask.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "ZRDownloadSupport.h"
#include "host/ZRLogOCWrapper.h"
#include "host/ZRRemoteLoggerInterface.h"
#include "nembril/HttpClient/ZRDownloadManager.h"
#include "nembril/Utils/ExMainCall.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace nembril {

namespace {

constexpr std::string_view kDiagnosticTag = "Nembril";
constexpr std::string_view kResourceLogSubType = "ZRDOWNLOAD";

// Blanks at both ends are dropped. An empty rest, a sign or another non-digit gives nothing, so a
// malformed number is not mistaken for 0.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The largest number of nineteen digits, 9999999999999999999, is below 2^64, so the loop cannot
  // overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "bytes A-B/T" or "bytes A-B/*": the first byte and the total (nothing for "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};

// "bytes 500-999/1000" gives first 500 and total 1000. The header is rejected as a whole when the
// last byte comes before the first or the total does not lie beyond the last byte, as in "bytes
// 500-999/999".
std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = parseUnsigned(text.substr(0, dash));
  const auto last = parseUnsigned(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, std::nullopt};
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = parseUnsigned(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

// "bytes */N" of a 416 answer.
std::optional<std::uint64_t> unsatisfiedTotal(std::string_view text) {
  constexpr std::string_view kPrefix = "bytes */";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return parseUnsigned(text.substr(kPrefix.size()));
}

// An unknown length, reported as a negative number, becomes 0, which fileSize_ also uses for a
// size that is not known.
std::uint64_t contentLength(const platform::URLResponse& response) {
  return response.expectedContentLength > 0 ? static_cast<std::uint64_t>(response.expectedContentLength) : 0;
}

void writeResourceRecord(platform::Dictionary record) {
  auto logger = host::getZRRemoteLogger();
  if (!logger) return;
  platform::Array params{platform::Value("-"), platform::Value("-"), platform::Value("-"),
                         platform::Value(std::move(record))};
  logger->writeWithType(1, kResourceLogSubType, platform::Value(std::move(params)), 1);
}

}  // namespace

ZRDownloadTask::ZRDownloadTask(const platform::URL& url, double timeoutInterval)
    : url_(url), path_(pathForURL(url)), tempPath_(tempPathForURL(url)) {
  existFileSize_.store(fileReadForPath(tempPath_), std::memory_order_relaxed);
  platform::URLRequest request(url);
  // One proxy at most is chosen: when the settings say yes to both, SPDY wins. tag_ keeps the
  // choice for the log records.
  if (internal::downloadUsesSPDYProxy()) {
    setShouldStartResourcesSPDYProxy(request, true);
    tag_ = "spdy";
  } else if (internal::downloadUsesASIProxy()) {
    setShouldStartResourcesASIProxy(request, true);
    tag_ = "asi";
  }
  request.httpMethod = "GET";
  request.timeoutInterval = timeoutInterval > 0 ? timeoutInterval : kZRDownloadDefaultTimeout;
  // A temporary file of 500 bytes asks for "bytes=500-", everything from offset 500 on. A missing
  // or empty one sends no Range and so asks for the whole file.
  if (const auto size = existFileSize(); size != 0) {
    request.setValue(platform::stringWithFormat("bytes=%lu-", size), "Range");
  }
  platform::MutexLock lock(mutex_);
  req_ = std::move(request);
}

ZRDownloadTask::~ZRDownloadTask() {
  // Covers a task dropped before it ended; finish() leaves no stream behind.
  if (outputStream_) outputStream_->close();
}

std::shared_ptr<ZRDownloadTask> ZRDownloadTask::initWithFileAtURL(const platform::URL& url, double timeoutInterval) {
  // The task has to be owned by a shared_ptr, because start(), cancel() and finish() call
  // shared_from_this().
  return std::make_shared<ZRDownloadTask>(url, timeoutInterval);
}

// Gives null for a missing request or one without a URL. The blocks are copied before the request
// is moved into the task, since the pointer is null after the move.
std::shared_ptr<ZRDownloadTask> ZRDownloadTask::initWithDownloadReq(std::shared_ptr<ZRDownloadRequest> request) {
  if (!request || !request->downloadURL) return nullptr;
  auto task = initWithFileAtURL(*request->downloadURL, request->timeoutInterval);
  task->setCompletionBlock(request->completionBlock);
  task->setProgressBlock(request->progressBlock);
  task->downloadReq_ = std::move(request);
  return task;
}

// The whole URL string is digested, query included, so URLs that differ only in their query get
// separate files, while two tasks for the same URL share both the final and the temporary path.
std::string ZRDownloadTask::pathForURL(const platform::URL& url) {
  return ZRDownloadManager::downloadDirectory() + "/" + internal::downloadDigest(url.absoluteString()).value_or("");
}

std::string ZRDownloadTask::tempPathForURL(const platform::URL& url) { return pathForURL(url) + ".tmp"; }

// Gives 0 for a missing file, a directory or a failed stat as well as for an empty file. Callers
// treat these alike: there is nothing to resume from.
std::uint64_t ZRDownloadTask::fileReadForPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<platform::Error> ZRDownloadTask::error() const {
  platform::MutexLock lock(mutex_);
  return error_;
}

platform::URLRequest ZRDownloadTask::req() const {
  platform::MutexLock lock(mutex_);
  return req_;
}

void ZRDownloadTask::setDelegate(std::weak_ptr<ZRDownloadTaskDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

void ZRDownloadTask::setCompletionBlock(ZRDownloadCompletionBlock block) {
  platform::MutexLock lock(mutex_);
  internalCompletionBlock_ = std::move(block);
}

void ZRDownloadTask::setProgressBlock(ZRDownloadProgressBlock block) {
  platform::MutexLock lock(mutex_);
  internalProgressBlock_ = std::move(block);
}

// --- Starting and cancelling ---------------------------------------------------

void ZRDownloadTask::start() {
  // The exchange lets a single caller through even when several threads call at once. The queued
  // work holds the task, which therefore outlives a caller that lets go of it.
  if (executing_.exchange(true, std::memory_order_acq_rel)) return;
  internal::downloadThread()->runLoop()->perform([self = shared_from_this()] { self->startImpl(); });
}

void ZRDownloadTask::cancel() {
  // A shortcut only: the task can still end before the queued work runs, so cancelImpl() looks at
  // ended_ again.
  if (isFinished()) return;
  internal::downloadThread()->runLoop()->perform([self = shared_from_this()] { self->cancelImpl(); });
}

void ZRDownloadTask::startImpl() {
  if (ended_) return;  // cancelled before it started
  // The temporary file as it is now: a clean-up or another task may have changed it since the
  // task was made.
  const std::uint64_t size = fileReadForPath(tempPath_);
  existFileSize_.store(size, std::memory_order_relaxed);
  {
    platform::MutexLock lock(mutex_);
    if (size != 0) {
      req_.setValue(platform::stringWithFormat("bytes=%lu-", size), "Range");
    } else {
      req_.headers.remove("Range");
    }
  }
  internal::downloadConsole(platform::stringWithFormat("url=%@", internal::displayURL(url_)));
  beginTransfer();
}

void ZRDownloadTask::beginTransfer() {
  auto connection = platform::URLConnection::create(req(), shared_from_this());
  // Stored before start(), so that isCurrent() recognises the first callback.
  connection_ = connection;
  connection->scheduleInRunLoop(internal::downloadThread()->runLoop(), {std::string(platform::kRunLoopCommonModes)});
  connection->start();
}

// A cancel ends the task as a failure with kURLErrorCancelled, so the completion block hears of it
// as it does of other errors. Before the start there is no connection to cancel; fail() still sets
// ended_ through finish(), and a start queued behind it returns at once.
void ZRDownloadTask::cancelImpl() {
  if (ended_) return;
  if (connection_) connection_->cancel();
  platform::Dictionary info;
  info.set(std::string(platform::kURLErrorFailingURLStringErrorKey), url_.absoluteString());
  info.set(std::string(platform::kLocalizedDescriptionKey), "cancelled");
  fail(platform::Error(std::string(platform::kURLErrorDomain), platform::kURLErrorCancelled, std::move(info)));
}

// Turns away callbacks from a connection that restartFromZero() has replaced and callbacks that
// come after the end. Otherwise late data of the old connection would land in the new download's
// file.
bool ZRDownloadTask::isCurrent(const platform::URLConnection& connection) const {
  return !ended_ && connection_.get() == &connection;
}

// --- Connection callbacks --------------------------------------------------------

bool ZRDownloadTask::openOutput(bool append) {
  if (outputStream_) outputStream_->close();
  // Appending keeps the held bytes in front of a continued 206 body; without it the file is
  // written from its start. This runs when the response arrives, so the stream is there before the
  // first data.
  outputStream_ = platform::OutputStream::toFile(tempPath_, append);
  outputStream_->scheduleInRunLoop(internal::downloadThread()->runLoop(), {std::string(platform::kRunLoopCommonModes)});
  outputStream_->open();
  if (outputStream_->streamStatus() == platform::StreamStatus::Open) return true;
  const auto streamError = outputStream_->streamError();
  // The cancel has to come before fail(), because finish() lets go of the connection.
  if (connection_) connection_->cancel();
  fail(taskError(kZRDownloadErrorWriteFailed,
                 "cannot open the temporary file: " + (streamError ? streamError->localizedDescription() : "")));
  return false;
}

// The first switch decides and the second acts. Between them resourceLog() writes the record of
// the answer, so it precedes the requests of a restart and the record that fail() writes.
void ZRDownloadTask::didReceiveResponse(platform::URLConnection& connection, const platform::URLResponse& response) {
  if (!isCurrent(connection) || !response.isHTTP) return;
  statusCode_ = response.statusCode;
  const std::uint64_t existing = existFileSize();
  enum class Next { Receive, Restart, Answered, Refused } next = Next::Refused;
  bool append = false;

  switch (response.statusCode) {
    case 200:
      // A whole body, asked for or not: written from the start of the temporary file.
      fileSize_.store(contentLength(response), std::memory_order_relaxed);
      totalBytesRead_.store(0, std::memory_order_relaxed);
      next = Next::Receive;
      break;
    case 206: {
      const std::string rangeText = response.headers.get("Content-Range").value_or("");
      const auto range = parseContentRange(rangeText);
      const std::uint64_t length = contentLength(response);
      // The answer continues the file exactly. With 500 bytes held, "bytes 500-999/1000" sets
      // fileSize_ to 1000 and starts the read count at 500, so progress goes on from one half.
      if (range && range->first == existing) {
        std::uint64_t total = range->total.value_or(0);
        // A total of "*" arrives here as 0 and is worked out instead: 500 bytes held and a
        // Content-Length of 500 make 1000.
        if (total == 0 || total < existing) total = length + existing;
        fileSize_.store(total, std::memory_order_relaxed);
        totalBytesRead_.store(existing, std::memory_order_relaxed);
        internal::downloadConsole(platform::stringWithFormat("_existFileSize = %lu, rangeStr = %@, lengStr = %@",
                                                             existing, rangeText,
                                                             response.headers.get("Content-Length").value_or("")));
        append = true;
        next = Next::Receive;
      } else if (range && range->first == 0) {
        // The file from its first byte: a whole body after all.
        fileSize_.store(range->total.value_or(length), std::memory_order_relaxed);
        totalBytesRead_.store(0, std::memory_order_relaxed);
        next = Next::Receive;
      } else {
        // A range that starts elsewhere or cannot be read would leave a gap or an overlap in the
        // file. The task starts over once; restarted_ turns a second such answer into an error, so
        // a server that keeps sending them cannot make it loop.
        next = restarted_ ? Next::Refused : Next::Restart;
      }
      break;
    }
    // The requested start is not inside the remote file. Either the held file is already complete
    // or it does not match; answerWithTemporaryFile() tells the two apart.
    case 416: next = Next::Answered; break;
    default: next = Next::Refused; break;
  }

  resourceLog(response.statusCode);

  switch (next) {
    case Next::Receive: openOutput(append); return;
    case Next::Restart: restartFromZero(); return;
    case Next::Answered:
      connection_->cancel();
      answerWithTemporaryFile(response);
      return;
    case Next::Refused:
      connection_->cancel();
      fail(response.statusCode == 206
               ? taskError(kZRDownloadErrorBadRange, "the partial answer does not continue the file")
               : statusError(response.statusCode));
      return;
  }
}

void ZRDownloadTask::restartFromZero() {
  // The answer does not continue what the temporary file holds: start the file over and ask
  // for all of it.
  connection_->cancel();
  // Cleared at once, so that the old connection no longer passes isCurrent().
  connection_.reset();
  restarted_ = true;
  // A file that is already gone serves as well as a deleted one, so ENOENT is no failure.
  if (::unlink(tempPath_.c_str()) != 0 && errno != ENOENT) {
    fail(taskError(kZRDownloadErrorWriteFailed,
                   std::string("cannot empty the temporary file: ") + std::strerror(errno)));
    return;
  }
  // The counts and the Range header are reset together. didReceiveResponse() compares
  // existFileSize_ with the first byte of the next answer, and an old value there would make it
  // reject a proper one.
  existFileSize_.store(0, std::memory_order_relaxed);
  totalBytesRead_.store(0, std::memory_order_relaxed);
  fileSize_.store(0, std::memory_order_relaxed);
  {
    platform::MutexLock lock(mutex_);
    req_.headers.remove("Range");
  }
  beginTransfer();
}

void ZRDownloadTask::answerWithTemporaryFile(const platform::URLResponse& response) {
  // Asked for the bytes after the end: the temporary file may be the whole file already.
  const auto total = unsatisfiedTotal(response.headers.get("Content-Range").value_or(""));
  const std::uint64_t held = fileReadForPath(tempPath_);
  if (total && *total == held && held != 0) {
    fileSize_.store(held, std::memory_order_relaxed);
    totalBytesRead_.store(held, std::memory_order_relaxed);
    succeed();
    return;
  }
  ::unlink(tempPath_.c_str());
  fail(statusError(416));
}

void ZRDownloadTask::didReceiveData(platform::URLConnection& connection, const platform::Bytes& data) {
  if (!isCurrent(connection)) return;
  // fetch_add returns the count before this piece, so its size is added once more to get the count
  // that includes it.
  const std::uint64_t read = totalBytesRead_.fetch_add(data.size(), std::memory_order_relaxed) + data.size();
  if (outputStream_ && outputStream_->hasSpaceAvailable()) {
    if (outputStream_->write(data) < 0) {
      const auto streamError = outputStream_->streamError();
      connection_->cancel();
      fail(taskError(kZRDownloadErrorWriteFailed,
                     "cannot write the temporary file: " + (streamError ? streamError->localizedDescription() : "")));
      return;
    }
  }
  ZRDownloadProgressBlock progressBlock;
  {
    platform::MutexLock lock(mutex_);
    // Copied rather than moved, since later pieces need the block too, and called outside the lock
    // so that it may use the task's own methods.
    progressBlock = internalProgressBlock_;
  }
  if (!progressBlock) return;
  const std::uint64_t total = fileSize();
  // An unknown total gives 0 instead of a division by zero; 250 of 1000 bytes give 0.25. The
  // division is done in double because a float cannot hold byte counts above 2^24 exactly.
  const float progress = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(read) / static_cast<double>(total));
  ExMainACall_Nembril(
      "-[ZRDownloadTask connection:didReceiveData:]", 0,
      [self = shared_from_this(), progressBlock = std::move(progressBlock), progress] {
        // Both counts are read when the block runs, while progress was computed when it was
        // queued, so the counts can be ahead of the fraction.
        progressBlock(self->totalBytesRead(), self->fileSize(), progress);
      },
      0);
}

void ZRDownloadTask::didFinishLoading(platform::URLConnection& connection) {
  if (!isCurrent(connection)) return;
  const std::uint64_t held = fileReadForPath(tempPath_);
  const std::uint64_t expected = fileSize();
  if (outputStream_) outputStream_->close();
  // An expected size of 0 means that none was announced, and the check is skipped. With 700 of
  // 1000 bytes the task fails but leaves the temporary file, so a later task can ask for
  // "bytes=700-".
  if (expected != 0 && held != expected) {
    fail(taskError(kZRDownloadErrorIncomplete,
                   platform::stringWithFormat("the file has %lu of %lu bytes", held, expected)));
    return;
  }
  succeed();
}

void ZRDownloadTask::didFailWithError(platform::URLConnection& connection, const platform::Error& error) {
  if (!isCurrent(connection)) return;
  fail(error);
}

// --- Ending ----------------------------------------------------------------------

void ZRDownloadTask::succeed() {
  if (outputStream_) outputStream_->close();
  // The rename comes before finish(), so the delegate and the completion block find the file at
  // path_. An older file of that name is replaced. When the rename fails, ended_ is still false
  // and fail() can end the task.
  if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    fail(
        taskError(kZRDownloadErrorMoveFailed, std::string("cannot move the file into place: ") + std::strerror(errno)));
    return;
  }
  finish();
  ZRDownloadCompletionBlock completion;
  {
    platform::MutexLock lock(mutex_);
    // Moved out, so the block is called no more than once and the task keeps nothing alive that
    // the block captured. The progress block is dropped for the same reason.
    completion = std::move(internalCompletionBlock_);
    internalProgressBlock_ = nullptr;
  }
  if (completion) {
    ExMainACall_Nembril(
        "-[ZRDownloadTask connectionDidFinishLoading:]", 0,
        [completion = std::move(completion), path = path_] { completion(path, std::nullopt); }, 0);
  }
}

void ZRDownloadTask::fail(platform::Error error) {
  // The first ending stands; a cancel that was queued before it and runs after it changes nothing.
  if (ended_) return;
  {
    platform::MutexLock lock(mutex_);
    // Stored before finish(), so error() already has the answer when the delegate is told.
    error_ = error;
  }
  finish();
  // The record first: it is written before the application hears of the failure.
  if (internal::downloadResourceLogPrint()) {
    const std::string errorText = platform::stringWithFormat("%@-%ld", error.domain(), error.code());
    platform::Dictionary record;
    record.set("URL", url_.absoluteString());
    record.set("ERROR", errorText);
    record.set("SPAS", tag_);
    if (auto log = host::getZRLogOCWrapper()) {
      log->ZRLogInfo(kDiagnosticTag, "url:%@,error:%@,pr:%@", internal::displayURL(url_), errorText, tag_);
    }
    writeResourceRecord(std::move(record));
  }
  ZRDownloadCompletionBlock completion;
  {
    platform::MutexLock lock(mutex_);
    completion = std::move(internalCompletionBlock_);
    internalProgressBlock_ = nullptr;
  }
  if (completion) {
    ExMainACall_Nembril(
        "-[ZRDownloadTask connection:didFailWithError:]", 0,
        [completion = std::move(completion), error] { completion(std::nullopt, error); }, 0);
  }
}

void ZRDownloadTask::finish() {
  // Set first, so that callbacks still on their way fail isCurrent() while the stream and the
  // connection are taken down.
  ended_ = true;
  if (outputStream_) {
    outputStream_->close();
    outputStream_.reset();
  }
  connection_.reset();
  // The flag is set before the delegate is told. Release order makes the error and the moved file
  // visible to a thread that reads the flag with acquire.
  finished_.store(true, std::memory_order_release);
  std::shared_ptr<ZRDownloadTaskDelegate> delegate;
  {
    platform::MutexLock lock(mutex_);
    // The strong pointer keeps the delegate alive during the call, and the call is made outside
    // the lock so that the delegate may use the task's locked methods without a deadlock. It hears
    // of the end before the completion block is queued.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->onTaskFinsihed(shared_from_this());
}

void ZRDownloadTask::resourceLog(int statusCode) {
  if (!internal::downloadResourceLogPrint()) return;
  platform::Dictionary record;
  record.set("URL", url_.absoluteString());
  record.set("CODE", platform::stringWithFormat("%ld", statusCode));
  record.set("SPAS", tag_);
  if (auto log = host::getZRLogOCWrapper()) {
    log->ZRLogInfo(kDiagnosticTag, "url:%@,code:%ld,pr:%@", internal::displayURL(url_), statusCode, tag_);
  }
  writeResourceRecord(std::move(record));
}

// The HTTP status serves as the error's code and is repeated under kZRDownloadStatusCodeKey: a 404
// gives code 404.
platform::Error ZRDownloadTask::statusError(int statusCode) const {
  platform::Dictionary info;
  info.set(std::string(kZRDownloadStatusCodeKey), statusCode);
  info.set(std::string(platform::kURLErrorFailingURLStringErrorKey), url_.absoluteString());
  info.set(std::string(platform::kLocalizedDescriptionKey), platform::stringWithFormat("HTTP status %d", statusCode));
  return platform::Error(std::string(kZRDownloadErrorDomain), statusCode, std::move(info));
}

platform::Error ZRDownloadTask::taskError(long code, std::string_view text) const {
  platform::Dictionary info;
  // A status of 0 counts as no answer yet and is left out. A 200 whose body stopped early thus
  // carries kZRDownloadErrorIncomplete as its code and 200 as its status.
  if (statusCode_ != 0) info.set(std::string(kZRDownloadStatusCodeKey), statusCode_);
  info.set(std::string(platform::kURLErrorFailingURLStringErrorKey), url_.absoluteString());
  info.set(std::string(platform::kLocalizedDescriptionKey), std::string(text));
  return platform::Error(std::string(kZRDownloadErrorDomain), code, std::move(info));
}

}  // namespace nembril
