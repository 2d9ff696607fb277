// Keeping the log directory healthy: the path of a file in it, removals that
// never reach outside it, the newest-first order of log file names, and the
// size check that runs every two minutes (age, count and size limits).
//
// Every removal here goes through a descriptor of the log directory (or of
// the library directory, for the log directory itself) and *at() calls on
// single path components, without following symbolic links: whatever the
// names in the directory or the paths handed in, nothing outside the log
// directory is removed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZRLogHousekeeping.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/FileDescriptor.h"
#include "platform/NoDestructor.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

constexpr std::string_view kDirectoryName = "log";
constexpr std::string_view kCheckOnlyActiveSwitch = "checkOnlyActive";
/// The directory walk that records sizes goes no deeper than this.
constexpr int kMaxWalkDepth = 16;
/// File mark and run code: the first seven bytes of a log file.
constexpr std::size_t kHeaderPrefixSize = 7;

using platform::FileDescriptor;
using platform::Follow;

bool isSingleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

/// The process's one log directory, as the file store worked it out.
const std::optional<std::string>& logDirectory() { return ZRLogDirectoryPath(); }

/// The names in the directory `fd` stands for, "." and ".." left out.
std::vector<std::string> namesIn(int fd) { return platform::DirectoryReader::of(fd).names(); }

/// Removes `name` in the directory `parent`: a file or link, or a directory
/// with everything in it. Links are removed, never followed. True when
/// nothing is left under that name.
bool removeTreeAt(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    const auto dir = FileDescriptor::openDirectoryAt(parent, name, Follow::NoLinks);
    if (!dir) return false;
    for (const std::string& child : namesIn(dir.get())) removeTreeAt(dir.get(), child);
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  }
  return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
}

/// The log directory opened without following a link in its place.
FileDescriptor openLogDirectory() { return ZRLogOpenLogDirectory(false); }

/// Deletes the regular file `name` of the log directory `dir`.
bool removeLogFile(int dir, const std::string& name) {
  if (!isSingleComponent(name)) return false;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

/// The first seven bytes of the regular file `name` in `dir`; nothing when it
/// cannot be opened or is shorter.
std::optional<std::string> headerPrefix(int dir, const std::string& name) {
  const auto file = FileDescriptor::openAt(dir, name, O_RDONLY | O_NONBLOCK, Follow::NoLinks);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(kHeaderPrefixSize, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

/// The digits of a stamp without leading zeros ("0" stays "0").
std::string_view significantDigits(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.empty() ? 0 : digits.size() - 1) : digits.substr(first);
}

/// -1, 0 or 1 as the decimal numbers `a` and `b` (digits only) compare.
int compareDecimal(std::string_view a, std::string_view b) {
  a = significantDigits(a);
  b = significantDigits(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

/// The creation stamp as a number of microseconds; 0 without a stamp of digits.
double stampValue(std::string_view fileName) {
  const std::optional<std::string> stamp = ZRLogFile::stampForFileName(fileName);
  if (!stamp) return 0;
  double value = 0;
  for (char c : *stamp) value = value * 10 + (c - '0');
  return value;
}

/// gFileSizeDict: path -> size in bytes, as the last walk found it. Created on
/// first use, entries replaced at each walk, never cleared. Executor only.
std::unordered_map<std::string, std::uint64_t>& fileSizeDict() {
  static platform::NoDestructor<std::unordered_map<std::string, std::uint64_t>> sizes;
  return *sizes;
}

/// Records the size of every entry below `dir` whose name does not start with ".".
void recordSizes(int dir, const std::string& path, int depth) {
  for (const std::string& name : namesIn(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string full = path + "/" + name;
    if (name.front() != '.') fileSizeDict()[full] = static_cast<std::uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
      const auto child = FileDescriptor::openDirectoryAt(dir, name, Follow::NoLinks);
      if (child) recordSizes(child.get(), full, depth + 1);
    }
  }
}

struct Candidate {
  std::string name;
  double stamp = 0;
  bool finished = false;
  std::uint64_t size = 0;
};

void subtract(std::uint64_t& total, std::uint64_t size) { total -= std::min(total, size); }

}  // namespace

// --- Paths and removals -------------------------------------------------------------

std::string ZRLogPathForFile(std::string_view name) {
  const auto& dir = logDirectory();
  if (!dir) return {};
  if (name.empty()) return *dir;
  if (!isSingleComponent(name)) return {};
  return *dir + "/" + std::string(name);
}

bool ZRLogRemoveItemInLogDirectory(const std::string& path) {
  const auto& dir = logDirectory();
  if (!dir) return false;
  if (path == *dir) {
    const std::string parent = dir->substr(0, dir->size() - kDirectoryName.size() - 1);
    const auto library = FileDescriptor::openDirectory(parent);
    return library && removeTreeAt(library.get(), std::string(kDirectoryName));
  }
  if (path.size() <= dir->size() + 1 || path.compare(0, dir->size(), *dir) != 0 || path[dir->size()] != '/') {
    return false;
  }
  std::vector<std::string> components;
  for (std::size_t start = dir->size() + 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string component = path.substr(start, end - start);
    if (!isSingleComponent(component)) return false;
    components.push_back(std::move(component));
    start = end + 1;
  }
  FileDescriptor current = openLogDirectory();
  if (!current) return false;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = FileDescriptor::openDirectoryAt(current.get(), components[i], Follow::NoLinks);
    if (!next) return errno == ENOENT;
    current = std::move(next);
  }
  return removeTreeAt(current.get(), components.back());
}

bool ZRLogFileNameIsNewer(std::string_view a, std::string_view b) {
  const std::optional<std::string> stampA = ZRLogFile::stampForFileName(a);
  const std::optional<std::string> stampB = ZRLogFile::stampForFileName(b);
  if (stampA.has_value() != stampB.has_value()) return !stampA.has_value();
  if (stampA) {
    const int order = compareDecimal(*stampA, *stampB);
    if (order != 0) return order > 0;
  }
  return a < b;
}

// --- The size check ---------------------------------------------------------------

namespace internal {

void ZRLogHousekeeping::scheduleFileSizeChecks(const ZRLogManager& manager) {
  ZRLogSerialExecutor::scheduleTask(
      [&manager] {
        if (manager.switchWithKey(kCheckOnlyActiveSwitch) &&
            platform::Application::shared().applicationState() == platform::ApplicationState::Background) {
          return;
        }
        try {
          ZRLogCheckFileSize(kZRLogMaxFileAge);
        } catch (...) {
          internal::reportFailure("setupTimeForCheckFileSize");
          // The check reports nothing; the next run starts afresh.
        }
      },
      kZRLogCheckFileSizeInterval, 0, true);
}

void ZRLogHousekeeping::checkFileSize(double maxAgeSeconds) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  // Without a run code of its own the process cannot tell its files from
  // earlier runs' ones: nothing is a candidate until it has opened a log file.
  if (logFileBuffer().empty() && !checksOpenedLogFile_.load()) return;
  const std::string& runCode = ZRLogFile::checkCode();
  const std::string dirPath = ZRLogPathForFile("");
  const FileDescriptor dir = openLogDirectory();
  if (dirPath.empty() || !dir) return;

  // 1. Candidates: type.stamp.log files of other runs, and finished files.
  std::vector<Candidate> candidates;
  for (std::string& name : namesIn(dir.get())) {
    if (std::count(name.begin(), name.end(), '.') != 2) continue;
    const std::optional<std::string> header = headerPrefix(dir.get(), name);
    if (!header) continue;
    const bool finished = (*header)[0] == '1';
    // A finished file is never written again, whatever run code it holds.
    if (!finished && header->compare(1, runCode.size(), runCode) == 0) continue;
    const double stamp = stampValue(name);
    candidates.push_back(Candidate{std::move(name), stamp, finished, 0});
  }

  // 2. Age.
  const double now = platform::wallTime();
  std::erase_if(candidates, [&](const Candidate& c) {
    return now - c.stamp / 1000000 > maxAgeSeconds && removeLogFile(dir.get(), c.name);
  });

  // 3. Sizes, newest first.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return ZRLogFileNameIsNewer(a.name, b.name); });
  recordSizes(dir.get(), dirPath, 0);
  std::uint64_t total = 0;
  for (Candidate& c : candidates) {
    const auto found = fileSizeDict().find(dirPath + "/" + c.name);
    c.size = found == fileSizeDict().end() ? 0 : found->second;
    total += c.size;
  }

  // 4. Finished files, newest first, until fewer than 280 remain under 35 MB.
  for (auto it = candidates.begin(); it != candidates.end();) {
    if (candidates.size() < kZRLogMaxFileCount && total < kZRLogMaxTotalFileSize) break;
    if (!it->finished) {
      ++it;
      continue;
    }
    subtract(total, it->size);
    if (removeLogFile(dir.get(), it->name)) {
      it = candidates.erase(it);
    } else {
      ++it;
    }
  }

  // 5.
  if (total < kZRLogMaxTotalFileSize) return;

  // 6. Groups: the candidates whose names contain the first component of the
  // first one left, in order.
  std::vector<std::vector<Candidate>> groups;
  while (!candidates.empty()) {
    const std::string type = candidates.front().name.substr(0, candidates.front().name.find('.'));
    std::vector<Candidate> group;
    std::vector<Candidate> rest;
    for (Candidate& c : candidates) {
      (c.name.find(type) != std::string::npos ? group : rest).push_back(std::move(c));
    }
    groups.push_back(std::move(group));
    candidates = std::move(rest);
  }

  // 7. Trimming: the largest group loses its oldest file.
  while (total > kZRLogMaxTotalFileSize) {
    std::vector<Candidate>* largest = nullptr;
    std::uint64_t largestSum = 0;
    for (auto& group : groups) {
      if (group.empty()) continue;
      std::uint64_t sum = 0;
      for (const Candidate& c : group) sum += c.size;
      if (!largest || sum > largestSum) {
        largest = &group;
        largestSum = sum;
      }
    }
    if (!largest) break;
    const auto oldest = std::min_element(largest->begin(), largest->end(),
                                         [](const Candidate& a, const Candidate& b) { return a.stamp < b.stamp; });
    removeLogFile(dir.get(), oldest->name);
    subtract(total, oldest->size);
    largest->erase(oldest);
  }
}

}  // namespace internal

void ZRLogCheckFileSize(double maxAgeSeconds) { internal::ZRLogHousekeeping::shared().checkFileSize(maxAgeSeconds); }

void ZRLogManager::setupTimeForCheckFileSize() { internal::ZRLogHousekeeping::shared().scheduleFileSizeChecks(*this); }

}  // namespace trelwick
