#pragma once
// The download manager: downloads files into the caches directory, at most
// eight at once, resuming from what an earlier attempt left.
//
//   auto manager = nembril::ZRDownloadManager::sharedDownloadMgr();
//   auto task = manager->downloadFileWithAppKey("key", platform::URL::parse("https://host/a.zip"),
//       [](const std::optional<std::string>& path, const std::optional<platform::Error>& error) {
//         // main thread: the file is at *path, or the download failed with *error
//       });
//   manager->cancelTaskForTag(task);   // the completion then gets kURLErrorCancelled (-999)
//
// Files: <caches>/com.orsalo.downloads/<32 hex digits of the URL's MD5> when
// complete, the same name + ".tmp" while arriving. A failed or cancelled
// download keeps its temporary file, and the next request for the URL asks
// only for the rest ("Range: bytes=N-").
//
// Rules: a URL without an http or https scheme is refused (nothing queued,
// no callback, no file touched); a request for a URL that has a task queued
// or running is refused (no task, its callbacks never called). The clean-up
// removes files older than three days from the download directory, once per
// process, once the host allowed it (setFileClearSwitch, or
// ZRDownloadClearExpiredFileOperation); the files of queued and running
// tasks are left alone.
//
// Thread-safe: call from any thread. Transfers run on one download thread,
// callbacks on the main thread; the clean-up walks the disk on a background
// queue.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nembril/HttpClient/ZRDownloadRequest.h"
#include "nembril/HttpClient/ZRDownloadTask.h"
#include "platform/Locks.h"
#include "platform/Thread.h"
#include "platform/URL.h"

namespace nembril {

/// The folder below the caches directory that holds the downloads.
inline constexpr std::string_view kZRDownloadDirectoryName = "com.orsalo.downloads";
/// How old a file of the download directory must be for the clean-up to remove it: 3 days.
inline constexpr double kZRDownloadExpirySeconds = 259200;
/// Transfers that run at once.
inline constexpr std::size_t kZRDownloadMaxRunningTasks = 8;

class ZRDownloadManager final : public ZRDownloadTaskDelegate, public std::enable_shared_from_this<ZRDownloadManager> {
 public:
  /// The manager of the process, made on first use.
  static std::shared_ptr<ZRDownloadManager> sharedDownloadMgr();

  /// `downloadFileWithAppKey:atURL:completionCallback:timeoutInterval:` — the task, or null when
  /// the request was refused (see above).
  std::shared_ptr<ZRDownloadTask> downloadFileWithAppKey(std::string appKey, std::optional<platform::URL> url,
                                                         ZRDownloadCompletionBlock completion,
                                                         double timeoutInterval = kZRDownloadDefaultTimeout);
  /// `downloadFileWithReq:` — queues the download of `request`; the task, or null when refused.
  std::shared_ptr<ZRDownloadTask> downloadFileWithReq(std::shared_ptr<ZRDownloadRequest> request);
  /// Cancels `task` and takes it off the queue; null and tasks of no queue are ignored.
  void cancelTaskForTag(const std::shared_ptr<ZRDownloadTask>& task);
  /// Whether the final file of `url` exists; false for a URL the manager would refuse.
  bool isFileExistedForURL(const std::optional<platform::URL>& url) const;

  /// The expiry clean-up (see above).
  void clearExpiredFile();
  /// Starts the first queued task when fewer than eight run.
  void checkAndStartTask();
  /// Takes `task` off the queue and starts the next one.
  void removeTask(const std::shared_ptr<ZRDownloadTask>& task);
  /// `onTaskFinsihed:` — removeTask.
  void onTaskFinsihed(const std::shared_ptr<ZRDownloadTask>& task) override;

  /// The thread every transfer runs on, "ZRDownloadThread:<address>" (started on first use).
  std::shared_ptr<platform::Thread> downloadThread();

  /// Allows the clean-up (NO until set).
  void setFileClearSwitch(bool on) { fileClearSwitch_.store(on); }
  bool fileClearSwitch() const { return fileClearSwitch_.load(); }

  /// The queued and running tasks, in order.
  std::vector<std::shared_ptr<ZRDownloadTask>> taskQueue() const;

  /// <caches>/com.orsalo.downloads, made when missing.
  static std::string downloadDirectory();
  /// True for a URL the manager downloads: an http or https URL.
  static bool isDownloadableURL(const std::optional<platform::URL>& url);

 private:
  ZRDownloadManager() = default;
  void checkAndStartTaskLocked() REQUIRES(mutex_);
  bool isLiveTaskFile(const std::string& path) const REQUIRES(mutex_);
  void removeExpiredFiles();

  mutable platform::Mutex mutex_;
  std::vector<std::shared_ptr<ZRDownloadTask>> taskQueue_ GUARDED_BY(mutex_);
  // Its own lock: tasks ask for the thread while the queue's lock is held.
  platform::Mutex threadMutex_;
  std::shared_ptr<platform::Thread> downloadThread_ GUARDED_BY(threadMutex_);
  std::atomic<bool> fileClearSwitch_{false};
};

}  // namespace nembril
