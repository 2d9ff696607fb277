#pragma once
// One download: a GET of a URL into a temporary file beside the final one,
// resumed with "Range: bytes=N-" when the temporary file holds N bytes
// already, then moved into place. ZRDownloadManager makes, starts and
// cancels tasks; a task runs once and is never restarted.
//
// Threads: start() and cancel() may be called from any thread; the work and
// every connection callback run on the manager's download thread, the
// request's callbacks on the main thread. fileSize() and totalBytesRead() may
// be read anywhere.
//
// Outcomes (the completion is called exactly once, unless the task was never
// started nor cancelled):
//   200        the temporary file is written from its start; the final file
//              holds the body once.
//   206        appended when its "Content-Range" starts at the temporary
//              file's size; one from offset 0 is taken as a whole body; any
//              other offset empties the temporary file and asks again for the
//              whole file (once).
//   416        "Content-Range: bytes */N" with a temporary file of exactly N
//              bytes: moved into place, success; otherwise the temporary file
//              is deleted and the completion gets an error.
//   other      the completion gets an error of kZRDownloadErrorDomain whose
//              code is the status; the temporary file stays for a later resume.
//   transport failures and cancelling (kURLErrorCancelled) keep the temporary
//   file too; a move into place that fails is an error.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nembril/HttpClient/ZRDownloadRequest.h"
#include "platform/Error.h"
#include "platform/Locks.h"
#include "platform/OutputStream.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "platform/URLRequest.h"

namespace nembril {

class ZRDownloadTask;

/// Errors of a download that the transfer itself did not raise.
inline constexpr std::string_view kZRDownloadErrorDomain = "ZRDownloadErrorDomain";
/// The HTTP status of a refused answer, in the user information of its error.
inline constexpr std::string_view kZRDownloadStatusCodeKey = "statusCode";

enum ZRDownloadErrorCode : long {
  /// The finished temporary file could not be moved to the final path.
  kZRDownloadErrorMoveFailed = -3001,
  /// The temporary file could not be written.
  kZRDownloadErrorWriteFailed = -3002,
  /// The transfer ended before the announced size was reached.
  kZRDownloadErrorIncomplete = -3003,
  /// A partial answer that does not continue the temporary file, twice in a row.
  kZRDownloadErrorBadRange = -3004,
  // A refused HTTP answer carries its status (404, 416, 500, ...) as the code.
};

/// `ZRDownloadTaskDelegate`: told on the download thread when a task has ended.
class ZRDownloadTaskDelegate {
 public:
  virtual ~ZRDownloadTaskDelegate() = default;
  virtual void onTaskFinsihed(const std::shared_ptr<ZRDownloadTask>& task) {}
};

class ZRDownloadTask final : public platform::URLConnectionDelegate,
                             public std::enable_shared_from_this<ZRDownloadTask> {
 public:
  /// `initWithFileAtURL:timeoutInterval:`
  static std::shared_ptr<ZRDownloadTask> initWithFileAtURL(const platform::URL& url, double timeoutInterval);
  /// `initWithDownloadReq:` — takes over the request's URL, time-out and callbacks. Null for a
  /// request without a URL.
  static std::shared_ptr<ZRDownloadTask> initWithDownloadReq(std::shared_ptr<ZRDownloadRequest> request);

  /// Starts the transfer on the download thread (once; later calls do nothing).
  void start();
  /// Stops the task: the completion gets kURLErrorCancelled (-999) with the failing URL, once. A
  /// task cancelled before it started never touches its files. Does nothing once it has ended.
  void cancel();
  bool isStarted() const { return executing_.load(std::memory_order_acquire); }
  /// True once the task has ended (completion handed to the main thread).
  bool isFinished() const { return finished_.load(std::memory_order_acquire); }

  // URL connection callbacks (download thread).
  void didReceiveResponse(platform::URLConnection& connection, const platform::URLResponse& response) override;
  void didReceiveData(platform::URLConnection& connection, const platform::Bytes& data) override;
  void didFinishLoading(platform::URLConnection& connection) override;
  void didFailWithError(platform::URLConnection& connection, const platform::Error& error) override;

  /// `pathForURL:` — the download directory + the MD5 text of the URL's absolute string.
  static std::string pathForURL(const platform::URL& url);
  /// `tempPathForURL:` — pathForURL + ".tmp".
  static std::string tempPathForURL(const platform::URL& url);
  /// `fileReadForPath:` — the size of the file at `path`, 0 when it does not exist or cannot be read.
  static std::uint64_t fileReadForPath(const std::string& path);

  /// Expected size of the whole file; 0 while unknown.
  std::uint64_t fileSize() const { return fileSize_.load(std::memory_order_relaxed); }
  /// Bytes of the file held so far, resumed bytes included.
  std::uint64_t totalBytesRead() const { return totalBytesRead_.load(std::memory_order_relaxed); }
  /// Size of the temporary file when the task was made, then when it started.
  std::uint64_t existFileSize() const { return existFileSize_.load(std::memory_order_relaxed); }
  /// The failure, once there was one.
  std::optional<platform::Error> error() const;
  /// The final file's path.
  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return tempPath_; }
  const platform::URL& url() const { return url_; }
  /// The request the task came from; null for one made from a URL.
  const std::shared_ptr<ZRDownloadRequest>& downloadReq() const { return downloadReq_; }
  /// The transport kind: "http", "spdy" or "asi".
  const std::string& tag() const { return tag_; }
  /// The HTTP request as it is sent (its "Range" follows the temporary file when the task starts).
  platform::URLRequest req() const;

  void setDelegate(std::weak_ptr<ZRDownloadTaskDelegate> delegate);
  void setCompletionBlock(ZRDownloadCompletionBlock block);
  void setProgressBlock(ZRDownloadProgressBlock block);

  ZRDownloadTask(const platform::URL& url, double timeoutInterval);
  ~ZRDownloadTask() override;

 private:
  void startImpl();
  void cancelImpl();
  void beginTransfer();
  bool openOutput(bool append);
  void answerWithTemporaryFile(const platform::URLResponse& response);
  void restartFromZero();
  void resourceLog(int statusCode);
  void succeed();
  void fail(platform::Error error);
  void finish();
  platform::Error statusError(int statusCode) const;
  platform::Error taskError(long code, std::string_view text) const;
  bool isCurrent(const platform::URLConnection& connection) const;

  const platform::URL url_;
  const std::string path_;
  const std::string tempPath_;
  std::shared_ptr<ZRDownloadRequest> downloadReq_;
  std::string tag_ = "http";

  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> fileSize_{0};
  std::atomic<std::uint64_t> totalBytesRead_{0};
  std::atomic<std::uint64_t> existFileSize_{0};

  mutable platform::Mutex mutex_;
  platform::URLRequest req_ GUARDED_BY(mutex_);
  std::optional<platform::Error> error_ GUARDED_BY(mutex_);
  std::weak_ptr<ZRDownloadTaskDelegate> delegate_ GUARDED_BY(mutex_);
  ZRDownloadCompletionBlock internalCompletionBlock_ GUARDED_BY(mutex_);
  ZRDownloadProgressBlock internalProgressBlock_ GUARDED_BY(mutex_);

  // Download thread only.
  std::shared_ptr<platform::URLConnection> connection_;
  std::shared_ptr<platform::OutputStream> outputStream_;
  int statusCode_ = 0;
  bool restarted_ = false;
  bool ended_ = false;
};

}  // namespace nembril
