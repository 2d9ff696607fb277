// The start-up checks of the housekeeping (ZRLogHousekeeping.h): 8 s after
// the log manager's creation, the crash files and then the other log files
// of earlier runs are opened, a record cut short at the end of one is cut
// off, and their undelivered records are handed to the upload engine.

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
#include "platform/FileDescriptor.h"
#include "platform/NoDestructor.h"
#include "trelwick/Auto/ZRLogAutoPageInfoManager.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSwitch.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick {
namespace {

constexpr std::string_view kTag = internal::kZRLogDiagnosticTag;
constexpr int kLevel = internal::kZRLogDiagnosticLevel;
constexpr std::string_view kLogExtension = ".log";
constexpr std::string_view kCrashName = "crash";

/// The ".log" file names directly in the log directory, in directory order.
std::vector<std::string> logFileNames() {
  std::vector<std::string> names;
  // The directory as the files are opened: below the library directory, never through a link.
  auto reader = platform::DirectoryReader::adopt(ZRLogOpenLogDirectory(false));
  while (auto entry = reader.next()) {
    const std::string& name = entry->name;
    if (name.size() > kLogExtension.size() && name.ends_with(kLogExtension) && name.front() != '.') {
      names.push_back(std::move(entry->name));
    }
  }
  return names;
}

std::string withoutExtension(const std::string& name) { return name.substr(0, name.size() - kLogExtension.size()); }

/// Whether a sound record starts anywhere after `from` (and before `end`).
/// The bytes are read in blocks; a position that looks like a record header
/// (flag, and '_' at 1, 10 and 28) is checked in full by indexFromOffset.
/// When the answer cannot be read, the answer is yes: nothing is cut then.
bool soundRecordAfter(ZRLogFile& file, std::uint64_t from, std::uint64_t end) {
  constexpr std::uint64_t kBlock = 64 * 1024;
  constexpr std::uint64_t kHeader = ZRLogFile::kRecordHeaderSize;
  for (std::uint64_t start = from + 1; start < end && end - start >= kHeader + 1; start += kBlock) {
    // Each block holds the headers that start in it, whole.
    const auto bytes = file.bytesAt(start, static_cast<std::size_t>(std::min(end - start, kBlock + kHeader - 1)));
    if (!bytes) return true;
    for (std::size_t i = 0; i < kBlock && i + kHeader <= bytes->size(); ++i) {
      if (ZRLogFile::looksLikeRecordHeader(std::string_view(*bytes).substr(i)) && file.indexFromOffset(start + i)) {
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
  const auto length = file.lengthOnDisk();
  if (!length) return;
  const std::uint64_t end = *length;
  std::uint64_t sound = ZRLogFile::kFileHeaderSize;
  if (end <= sound) return;
  while (const auto index = file.indexFromOffset(sound)) sound = index->offset + index->length;
  if (sound >= end) return;

  bool torn = end - sound < ZRLogFile::kRecordHeaderSize + 1;
  if (!torn) {
    // The time field does not matter here: only the length says how far the record runs.
    const auto header = file.recordHeaderAt(sound);
    if (!header) return;
    torn = sound + ZRLogFile::kRecordHeaderSize + header->length > end && !soundRecordAfter(file, sound, end);
  }
  if (!torn) return;
  if (file.truncate(sound)) {
    host::ZRLogToFile(kTag, kLevel, "cut a record cut short, %lu bytes at the end of %@",
                      static_cast<unsigned long>(end - sound), file.filePath());
  }
}

}  // namespace

namespace internal {

// --- Start-up checks ------------------------------------------------------------

ZRLogHousekeeping& ZRLogHousekeeping::shared() {
  static platform::NoDestructor<ZRLogHousekeeping> housekeeping;  // never destroyed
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
    // A file's state is the executor's: the checks of each file run there.
    ZRLogSerialExecutor::executeTaskSync([&] {
      file->setUploadable(true);
      file->setEditable(true);
      if (!file->isUsing()) cutTornTail(*file);
      manager.uploadCrashLogInFile(file);
    });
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
    ZRLogManager::IndexFilter filter;
    const auto [low, high] = ZRLogTimeFilterForFile(bizType);
    if (low != 0 && high != 0) {
      filter = [low = low, high = high](const ZRLogIndex& index) { return index.time > low && index.time < high; };
    }
    // A file's state is the executor's: the checks of each file run there.
    ZRLogSerialExecutor::executeTaskSync([&] {
      file->setUploadable(true);
      if (file->isMarked() || file->isUsing()) return;
      if (ZRLogBizTypeIsRefused(bizType)) {
        // Never sendable: finished once here rather than tried again by every run.
        file->markFile();
        return;
      }
      cutTornTail(*file);
      manager.uploadUnsyncLogInFile(file, bizType, filter);
    });
  }
  historyLogFileChecked_.store(true);
}

}  // namespace internal

void ZRLogCheckCrashLogFile() { internal::ZRLogHousekeeping::shared().checkCrashLogFiles(); }

void ZRLogCheckLogFile() { internal::ZRLogHousekeeping::shared().checkLogFiles(); }

// --- The manager's start-up check selectors (ZRLogManager.h) ---------------------
//
// Defined beside the housekeeping: the manager's own unit does not include its
// header, so that the two units do not include each other.

void ZRLogManager::scheduleStartUpChecks() { internal::ZRLogHousekeeping::shared().scheduleStartUpChecks(); }

void ZRLogManager::checkLogs() { internal::ZRLogHousekeeping::shared().checkLogs(); }

bool ZRLogManager::isHistoryLogFileChecked() const {
  return internal::ZRLogHousekeeping::shared().historyLogFileChecked();
}

}  // namespace trelwick
