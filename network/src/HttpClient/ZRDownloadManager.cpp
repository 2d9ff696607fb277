/*
 * Queues file downloads, starts them up to a limit and removes old files in the background. An
 * accepted request becomes a task in taskQueue_, where it stays while it runs; finishing or
 * cancelling takes it out and gives the next one a chance to start. mutex_ guards the queue, and
 * the clean-up looks there before it deletes, so files of queued tasks stay. The clean-up needs
 * its switch turned on first and then runs once per process.
 */
#include "nembril/HttpClient/ZRDownloadManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "ZRDownloadSupport.h"
#include "nembril/HttpClient/ZRDownloadClearExpiredFileOperation.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileDescriptor.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"
#include "platform/RunLoop.h"
#include "platform/Sandbox.h"

namespace nembril {

namespace {

// Directories below the download directory that the clean-up still enters.
constexpr int kMaxCleanUpDepth = 32;

// Set by the first clean-up and never cleared, which limits the process to one run.
std::atomic<bool>& cleanUpDispatched() {
  static std::atomic<bool> dispatched{false};
  return dispatched;
}

}  // namespace

std::shared_ptr<ZRDownloadManager> ZRDownloadManager::sharedDownloadMgr() {
  static platform::NoDestructor<std::shared_ptr<ZRDownloadManager>> manager(
      std::shared_ptr<ZRDownloadManager>(new ZRDownloadManager()));
  return *manager;
}

std::string ZRDownloadManager::downloadDirectory() {
  const std::string directory = platform::cachesDirectory() + "/" + std::string(kZRDownloadDirectoryName);
  // An existing directory is the normal case and no error. mkdir makes only the last level, so the
  // caches directory must exist. After a failure the path is still returned.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    internal::downloadConsole(platform::stringWithFormat("zrDownloadMng---cannot make %@", directory));
  }
  return directory;
}

bool ZRDownloadManager::isDownloadableURL(const std::optional<platform::URL>& url) {
  if (!url || url->absoluteString().empty() || url->host().empty()) return false;
  return url->scheme() == "http" || url->scheme() == "https";
}

std::shared_ptr<ZRDownloadTask> ZRDownloadManager::downloadFileWithAppKey(std::string appKey,
                                                                          std::optional<platform::URL> url,
                                                                          ZRDownloadCompletionBlock completion,
                                                                          double timeoutInterval) {
  auto request = std::make_shared<ZRDownloadRequest>(std::move(appKey), std::move(url), std::move(completion));
  request->timeoutInterval = timeoutInterval;
  return downloadFileWithReq(std::move(request));
}

std::shared_ptr<ZRDownloadTask> ZRDownloadManager::downloadFileWithReq(std::shared_ptr<ZRDownloadRequest> request) {
  if (!request || !isDownloadableURL(request->downloadURL)) return nullptr;
  // Points into the request, so it must not be used once the request has been moved into the task.
  const std::string& absolute = request->downloadURL->absoluteString();
  std::shared_ptr<ZRDownloadTask> task;
  {
    // One critical section for the duplicate check and the append: two callers racing on one
    // URL get one task.
    platform::MutexLock lock(mutex_);
    for (const auto& queued : taskQueue_) {
      // The caller gets null for a URL already queued, not the existing task. URLs are compared as
      // text, so two spellings of one address count as different.
      if (queued->url().absoluteString() == absolute) return nullptr;
    }
    task = ZRDownloadTask::initWithDownloadReq(std::move(request));
    if (!task) return nullptr;
    // A new download replaces the file of an earlier one.
    if (::unlink(task->path().c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
      internal::downloadConsole("zrDownloadMng---cannot remove the earlier file");
    }
    // A weak reference, since the manager already owns the task through taskQueue_.
    task->setDelegate(weak_from_this());
    taskQueue_.push_back(task);
  }
  // Both calls come after the lock has ended, because checkAndStartTask() takes mutex_ again.
  clearExpiredFile();
  checkAndStartTask();
  return task;
}

void ZRDownloadManager::cancelTaskForTag(const std::shared_ptr<ZRDownloadTask>& task) {
  if (!task) return;
  {
    // Off the queue first, so a queued task cannot be started while it is being cancelled.
    platform::MutexLock lock(mutex_);
    const auto found = std::find(taskQueue_.begin(), taskQueue_.end(), task);
    // A task no longer queued has finished or been cancelled already, so it is not cancelled
    // twice.
    if (found == taskQueue_.end()) return;
    taskQueue_.erase(found);
  }
  // Called without mutex_, since a task that reports its end to the manager leads to removeTask(),
  // which takes it.
  task->cancel();
  checkAndStartTask();
}

bool ZRDownloadManager::isFileExistedForURL(const std::optional<platform::URL>& url) const {
  if (!isDownloadableURL(url)) return false;
  struct stat info {};
  // Something other than a regular file at this path, such as a directory, counts as no file.
  return ::stat(ZRDownloadTask::pathForURL(*url).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void ZRDownloadManager::checkAndStartTask() {
  platform::MutexLock lock(mutex_);
  checkAndStartTaskLocked();
}

// The caller holds mutex_. At most one task is started per call, the oldest waiting one; every
// add, cancel and finish calls in here, which keeps the queue moving. start() runs under the lock,
// so it must not call straight back into a method that takes mutex_.
void ZRDownloadManager::checkAndStartTaskLocked() {
  const auto running = static_cast<std::size_t>(
      std::count_if(taskQueue_.begin(), taskQueue_.end(), [](const auto& task) { return task->isStarted(); }));
  if (running >= kZRDownloadMaxRunningTasks) return;
  const auto next =
      std::find_if(taskQueue_.begin(), taskQueue_.end(), [](const auto& task) { return !task->isStarted(); });
  if (next != taskQueue_.end()) (*next)->start();
}

void ZRDownloadManager::removeTask(const std::shared_ptr<ZRDownloadTask>& task) {
  platform::MutexLock lock(mutex_);
  const auto found = std::find(taskQueue_.begin(), taskQueue_.end(), task);
  // A cancelled task is already gone from the queue; the next one is still given its chance to
  // start.
  if (found != taskQueue_.end()) taskQueue_.erase(found);
  checkAndStartTaskLocked();
}

void ZRDownloadManager::onTaskFinsihed(const std::shared_ptr<ZRDownloadTask>& task) { removeTask(task); }

std::vector<std::shared_ptr<ZRDownloadTask>> ZRDownloadManager::taskQueue() const {
  platform::MutexLock lock(mutex_);
  return taskQueue_;
}

std::shared_ptr<platform::Thread> ZRDownloadManager::downloadThread() {
  // A mutex of its own, because mutex_ is held while tasks are started and the thread may be asked
  // for then.
  platform::MutexLock lock(threadMutex_);
  if (!downloadThread_) {
    // The platform's run-loop thread keeps its loop running for ever.
    auto thread = platform::Thread::startRunLoopThread("ZRDownloadThread");
    const std::string name = platform::stringWithFormat("ZRDownloadThread:%p", static_cast<const void*>(thread.get()));
    // The name contains the thread's address, so it can be set only after the thread exists. The
    // weak reference keeps this task from holding the thread alive.
    thread->runLoop()->perform([thread = std::weak_ptr<platform::Thread>(thread), name] {
      if (auto self = thread.lock()) self->setName(name);
    });
    downloadThread_ = std::move(thread);
  }
  return downloadThread_;
}

// --- Clean-up --------------------------------------------------------------------

void ZRDownloadManager::clearExpiredFile() {
  if (!fileClearSwitch()) {
    internal::downloadConsole("zrDownloadMng---file clean switch not ready");
    return;
  }
  internal::downloadConsole("zrDownloadMng---file clean start");
  // Checked after the switch, so a call made while the switch is off does not use up the single
  // run.
  if (cleanUpDispatched().exchange(true)) return;
  platform::DispatchQueue::global(platform::QueuePriority::Background)->async([self = shared_from_this()] {
    self->removeExpiredFiles();
  });
}

// The caller must hold mutex_. Both the temporary and the final path of a task count as in use.
bool ZRDownloadManager::isLiveTaskFile(const std::string& path) const {
  return std::any_of(taskQueue_.begin(), taskQueue_.end(),
                     [&](const auto& task) { return task->tempPath() == path || task->path() == path; });
}

void ZRDownloadManager::removeExpiredFiles() {
  const std::string root = downloadDirectory();
  const double cutoff = platform::wallTime() - kZRDownloadExpirySeconds;
  struct Level {
    platform::FileDescriptor directory;
    std::string path;
    int depth;
  };
  // A stack of open directories instead of recursion. The root has depth 0, and directories down
  // to depth kMaxCleanUpDepth are entered.
  std::vector<Level> pending;
  pending.push_back({platform::FileDescriptor::openDirectory(root, platform::Follow::NoLinks), root, 0});
  while (!pending.empty()) {
    Level level = std::move(pending.back());
    pending.pop_back();
    // A directory that could not be opened is skipped, and the others are still cleaned.
    if (!level.directory) continue;
    auto reader = platform::DirectoryReader::of(level.directory.get());
    // Names are collected first and removed after the reading, so the directory does not change
    // under its reader.
    std::vector<std::string> expired;
    while (auto entry = reader.next()) {
      if (entry->type == platform::FileType::Directory) {
        // Entered without following links; a link in the tree is neither entered nor removed.
        if (level.depth < kMaxCleanUpDepth) {
          pending.push_back({platform::FileDescriptor::openDirectoryAt(level.directory.get(), entry->name),
                             level.path + "/" + entry->name, level.depth + 1});
        }
        continue;
      }
      if (entry->type != platform::FileType::Regular) continue;
      struct stat info {};
      if (::fstatat(level.directory.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(info.st_mode)) continue;
      const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
      // A file exactly at the cutoff is already expired.
      if (modified <= cutoff) expired.push_back(entry->name);
    }
    for (const auto& name : expired) {
      // Checked and removed under the lock: a task queued meanwhile keeps its files.
      platform::MutexLock lock(mutex_);
      if (isLiveTaskFile(level.path + "/" + name)) continue;
      ::unlinkat(level.directory.get(), name.c_str(), 0);
    }
  }
}

namespace internal {
std::shared_ptr<platform::Thread> downloadThread() { return ZRDownloadManager::sharedDownloadMgr()->downloadThread(); }
}  // namespace internal

void ZRDownloadClearExpiredFileOperation::main() {
  auto manager = ZRDownloadManager::sharedDownloadMgr();
  // The switch must be on before the next call, which otherwise returns without cleaning.
  manager->setFileClearSwitch(true);
  manager->clearExpiredFile();
}

}  // namespace nembril
