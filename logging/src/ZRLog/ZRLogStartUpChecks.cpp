// The start-up checks of the housekeeping (ZRLogHousekeeping.h): 8 s after
// the log manager's creation, the crash files and then the other log files
// of earlier runs are opened, a record cut short at the end of one is cut
// off, and their undelivered records are handed to the upload engine.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "ZRLogHousekeeping.h"
#include "host/ZRLogToFile.h"
#include "platform/DispatchQueue.h"
#include "trelwick/Auto/ZRLogAutoPageInfoManager.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"

namespace trelwick {
namespace {

constexpr std::string_view kTag = "LogMonitor";
constexpr int kLevel = 20000;
constexpr std::string_view kLogExtension = ".log";
constexpr std::string_view kCrashName = "crash";

/// The ".log" file names directly in the log directory, in directory order.
std::vector<std::string> logFileNames() {
  std::vector<std::string> names;
  // The directory as the files are opened: below the library directory, never through a link.
  const int dir = ZRLogOpenLogDirectory(false);
  if (dir < 0) return names;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return names;
  }
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.size() > kLogExtension.size() && name.ends_with(kLogExtension) && name.front() != '.') {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  return names;
}

std::string withoutExtension(const std::string& name) { return name.substr(0, name.size() - kLogExtension.size()); }

bool isDigitOrBlank(char c) { return c == ' ' || (c >= '0' && c <= '9'); }

/// pread until `size` bytes are in; false on an error or an early end.
bool readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

/// Whether a sound record starts anywhere after `from` (and before `end`).
/// The bytes are read in blocks; a position that looks like a record header
/// (flag, and '_' at 1, 10 and 28) is checked in full by indexFromOffset.
/// When the answer cannot be read, the answer is yes: nothing is cut then.
bool soundRecordAfter(ZRLogFile& file, std::uint64_t from, std::uint64_t end) {
  constexpr std::uint64_t kBlock = 64 * 1024;
  constexpr std::uint64_t kHeader = ZRLogFile::kRecordHeaderSize;
  std::string bytes;
  for (std::uint64_t start = from + 1; start < end && end - start >= kHeader + 1; start += kBlock) {
    // Each block holds the headers that start in it, whole.
    bytes.resize(static_cast<std::size_t>(std::min(end - start, kBlock + kHeader - 1)));
    if (!readAt(file.fd(), bytes.data(), bytes.size(), start)) return true;
    for (std::size_t i = 0; i < kBlock && i + kHeader <= bytes.size(); ++i) {
      if ((bytes[i] == '0' || bytes[i] == '1') && bytes[i + 1] == '_' && bytes[i + 10] == '_' && bytes[i + 28] == '_' &&
          file.indexFromOffset(start + i)) {
        return true;
      }
    }
  }
  return false;
}

/// A process killed while it appended can leave its last record cut short
/// (a write that crosses a page boundary stops there). Such a tail is never
/// a record anyone can read: it is cut off, so an earlier run's file holds
/// whole records only. A tail is torn when it is too short for a record, or
/// when its record header's length runs past the end of the file and no
/// sound record follows it; a damaged length field in the middle of a file
/// looks the same up to that point, and the records after it keep it from
/// being cut. Damage anywhere else is left as it is. Only for files no
/// process appends to any more.
void cutTornTail(ZRLogFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return;
  const auto end = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t sound = ZRLogFile::kFileHeaderSize;
  if (end <= sound) return;
  while (const auto index = file.indexFromOffset(sound)) sound = index->offset + index->length;
  if (sound >= end) return;

  bool torn = end - sound < ZRLogFile::kRecordHeaderSize + 1;
  if (!torn) {
    char header[ZRLogFile::kRecordHeaderSize];
    if (!readAt(file.fd(), header, sizeof header, sound)) return;
    const std::string_view lengthField(header + 2, 8);
    if ((header[0] != '0' && header[0] != '1') || header[1] != '_' || header[10] != '_' || header[28] != '_' ||
        !std::all_of(lengthField.begin(), lengthField.end(), isDigitOrBlank) || lengthField.back() == ' ') {
      return;
    }
    std::uint64_t length = 0;
    for (char c : lengthField) {
      if (c != ' ') length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    torn = sound + ZRLogFile::kRecordHeaderSize + length > end && !soundRecordAfter(file, sound, end);
  }
  if (!torn) return;
  if (::ftruncate(file.fd(), static_cast<off_t>(sound)) == 0) {
    host::ZRLogToFile(kTag, kLevel, "cut a record cut short, %lu bytes at the end of %@",
                      static_cast<unsigned long>(end - sound), file.filePath());
  }
}

}  // namespace

namespace internal {

// --- Start-up checks ------------------------------------------------------------

ZRLogHousekeeping& ZRLogHousekeeping::shared() {
  static auto* housekeeping = new ZRLogHousekeeping();  // never destroyed
  return *housekeeping;
}

void ZRLogHousekeeping::scheduleStartUpChecks() {
  platform::DispatchQueue::global(platform::QueuePriority::Background)->after(kZRLogStartUpCheckDelay, [this] {
    checkLogs();
    ZRLogAutoPageInfoManager::startCleanUpPageInfos();
  });
}

void ZRLogHousekeeping::checkLogs() {
  if (checkLogsStarted_.exchange(true)) return;
  checkCrashLogFiles();
  checkLogFiles();
}

void ZRLogHousekeeping::checkCrashLogFiles() {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  for (const std::string& name : logFileNames()) {
    if (ZRLogFile::nameForFileName(name) != kCrashName) continue;
    std::shared_ptr<ZRLogFile> file = ZRLogFile::logFileWithExistingFileName(withoutExtension(name));
    if (!file) continue;
    checksOpenedLogFile_.store(true);
    file->setUploadable(true);
    file->setEditable(true);
    if (!file->isUsing()) cutTornTail(*file);
    manager.uploadCrashLogInFile(file);
  }
}

void ZRLogHousekeeping::checkLogFiles() {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  std::vector<std::string> names = logFileNames();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return ZRLogFileNameIsNewer(a, b); });
  for (const std::string& name : names) {
    // The write path escapes business types in file names; the upload carries
    // the business type as it was written.
    const std::string bizType = ZRLogFile::nameForFileName(name);
    if (bizType.empty() || !ZRLogSendStatusForType(bizType)) continue;
    std::shared_ptr<ZRLogFile> file = ZRLogFile::logFileWithExistingFileName(withoutExtension(name));
    if (!file) continue;
    checksOpenedLogFile_.store(true);
    file->setUploadable(true);
    if (file->isMarked() || file->isUsing()) continue;
    if (ZRLogBizTypeIsRefused(bizType)) {
      // Never sendable: finished once here rather than tried again by every run.
      file->markFile();
      continue;
    }
    cutTornTail(*file);

    ZRLogManager::IndexFilter filter;
    const auto [low, high] = ZRLogTimeFilterForFile(bizType);
    if (low != 0 && high != 0) {
      filter = [low = low, high = high](const ZRLogIndex& index) { return index.time > low && index.time < high; };
    }
    manager.uploadUnsyncLogInFile(file, bizType, filter);
  }
  historyLogFileChecked_.store(true);
}

}  // namespace internal

void ZRLogCheckCrashLogFile() { internal::ZRLogHousekeeping::shared().checkCrashLogFiles(); }

void ZRLogCheckLogFile() { internal::ZRLogHousekeeping::shared().checkLogFiles(); }

}  // namespace trelwick
