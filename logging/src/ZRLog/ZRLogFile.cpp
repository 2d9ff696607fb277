// The log file store: the log directory, file naming, the byte layout of file
// and record headers, appends, scans, reads and sent flags.

#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Clock.h"
#include "platform/FileDescriptor.h"
#include "platform/Format.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/Sandbox.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogDigits.h"

namespace trelwick {

namespace {

constexpr std::string_view kTag = internal::kZRLogDiagnosticTag;
constexpr int kLevel = internal::kZRLogDiagnosticLevel;
constexpr std::string_view kFinishedHeader = "1000000000000000\n";
constexpr std::string_view kLogExtension = ".log";
constexpr std::string_view kDirectoryName = "log";
constexpr int kMaxStampAttempts = 1000;

/// The file cache, its lock and the run code: made together on first use and
/// kept for the life of the process.
struct FileStore {
  platform::RecursiveLock gFileLock{"gFileLock"};
  std::unordered_map<std::string, std::weak_ptr<ZRLogFile>> gFileCache;
  std::string gCheckCode;
  /// Escaped names refused as too long, each reported once (under gFileLock).
  std::unordered_set<std::string> unfitNames;
};

/// Names reported as unfit are remembered up to this many; later ones are still
/// refused, without a report.
constexpr std::size_t kMaxReportedUnfitNames = 1024;

/// The open descriptors of log files, most recently used first.
struct DescriptorSet {
  std::mutex mutex;
  std::list<ZRLogFile*> lru;
};

DescriptorSet& descriptorSet() {
  static platform::NoDestructor<DescriptorSet> set;  // never destroyed, like the file store
  return *set;
}

std::string makeCheckCode() {
  // The six characters after the last "." of "%.6f" of the current time.
  const std::string now = platform::stringWithFormat("%.6f", platform::wallTime());
  const auto dot = now.rfind('.');
  if (dot == std::string::npos || now.size() - dot - 1 < 6) return "000000";
  return now.substr(dot + 1, 6);
}

FileStore& fileStore() {
  static FileStore* const store = [] {
    static platform::NoDestructor<FileStore> storage;  // never destroyed: files may outlive static destruction
    auto* made = storage.get();
    made->gCheckCode = makeCheckCode();
    return made;
  }();
  return *store;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// mkdir -p with mode 0700 for what it creates. False when `path` is not a directory afterwards.
bool makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The stamp of a new file: "%.6f" of the wall time with the point removed.
std::string stampNow() {
  std::string stamp = platform::stringWithFormat("%.6f", platform::wallTime());
  std::erase(stamp, '.');
  return stamp;
}

/// Moves a stamp of digits on by one (one microsecond). False for any other stamp.
bool nextStamp(std::string& stamp) {
  if (stamp.empty()) return false;
  for (char c : stamp) {
    if (!isDigit(c)) return false;
  }
  for (auto it = stamp.rbegin(); it != stamp.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return true;
    }
    *it = '0';
  }
  stamp.insert(stamp.begin(), '1');
  return true;
}

/// The length of the valid UTF-8 sequence of two or more bytes at `pos`, or 0
/// (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const auto in = [](unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = byte(0);
  if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescapeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

/// pread until `size` bytes are in or the file ends. Answers the bytes read, -1 on error.
ssize_t readFully(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool writeFully(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> fileLength(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

/// The length field: leading blanks, then only digits (at least one).
std::optional<std::uint64_t> parseLengthField(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  if (i == field.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < field.size(); ++i) {
    if (!isDigit(field[i])) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return value;
}

/// The time field: leading blanks, an optional '-', digits (at least one), and
/// optionally a '.' followed by digits.
std::optional<double> parseTimeField(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  const std::size_t start = i;
  if (i < field.size() && field[i] == '-') ++i;
  const std::size_t intStart = i;
  while (i < field.size() && isDigit(field[i])) ++i;
  if (i == intStart) return std::nullopt;
  if (i < field.size() && field[i] == '.') {
    ++i;
    while (i < field.size() && isDigit(field[i])) ++i;
  }
  if (i != field.size()) return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(field.data() + start, field.data() + field.size(), value);
  if (result.ec != std::errc() || result.ptr != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string ZRLogFile::escapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      if (const std::size_t length = utf8SequenceLength(name, i)) {
        out.append(name.substr(i, length));
        i += length;
        continue;
      }
    }
    if (c < 0x20 || c >= 0x7F || c == '%' || c == '/' || c == '.') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(name[i]);
    }
    ++i;
  }
  return out;
}

// --- Bounded descriptors ------------------------------------------------------------

ZRLogFile::Descriptor::~Descriptor() {
  if (file_) file_->leases_.fetch_sub(1, std::memory_order_release);
}

ZRLogFile::Descriptor::Descriptor(Descriptor&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

ZRLogFile::Descriptor& ZRLogFile::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (file_) file_->leases_.fetch_sub(1, std::memory_order_release);
    file_ = std::exchange(other.file_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ZRLogFile::closeIdleDescriptors(std::size_t keep) {
  DescriptorSet& set = descriptorSet();
  for (auto it = set.lru.end(); it != set.lru.begin() && set.lru.size() >= keep;) {
    --it;
    ZRLogFile* file = *it;
    if (file->leases_.load(std::memory_order_acquire) != 0) continue;
    if (file->fd_ >= 0) ::close(file->fd_);
    file->fd_ = -1;
    file->inLru_ = false;
    it = set.lru.erase(it);
  }
}

namespace {

std::atomic<void (*)()> gDeferredAppendsDrain{nullptr};

// An index and its shared count are one block of this many bytes. Pending
// records hold one each, so they come from slabs of their own: the general
// allocator would round each up and add a header of its own. Blocks freed go
// back to the pool, which keeps its slabs for the process.
constexpr std::size_t kIndexBlockSize = sizeof(ZRLogIndex) + 2 * sizeof(void*);
// Slabs are carved as blocks are needed, so only what was used is resident.
constexpr std::size_t kIndexSlabBytes = std::size_t{1} << 20;

class IndexBlockPool {
 public:
  void* take() {
    platform::MutexLock lock(mutex_);
    if (free_) {
      FreeBlock* block = free_;
      free_ = block->next;
      return block;
    }
    if (static_cast<std::size_t>(slabEnd_ - slabNext_) < kIndexBlockSize) {
      slabNext_ = static_cast<unsigned char*>(::operator new(kIndexSlabBytes));
      slabEnd_ = slabNext_ + kIndexSlabBytes;
    }
    void* block = slabNext_;
    slabNext_ += kIndexBlockSize;
    return block;
  }
  void give(void* memory) noexcept {
    auto* block = static_cast<FreeBlock*>(memory);
    platform::MutexLock lock(mutex_);
    block->next = free_;
    free_ = block;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  platform::Mutex mutex_;
  FreeBlock* free_ GUARDED_BY(mutex_) = nullptr;
  unsigned char* slabNext_ GUARDED_BY(mutex_) = nullptr;
  unsigned char* slabEnd_ GUARDED_BY(mutex_) = nullptr;
};

IndexBlockPool& indexBlockPool() {
  // Never destroyed: indexes may be released while the process exits.
  static platform::NoDestructor<IndexBlockPool> pool;
  return *pool;
}

// The allocator of index blocks (std::allocate_shared): single objects that
// fit a block come from the pool, anything else from the general allocator.
template <class T>
struct IndexAllocator {
  using value_type = T;
  static constexpr bool kPooled = sizeof(T) <= kIndexBlockSize && alignof(T) <= alignof(void*);
  IndexAllocator() = default;
  template <class U>
  IndexAllocator(const IndexAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): rebinding
  T* allocate(std::size_t n) {
    if (kPooled && n == 1) return static_cast<T*>(indexBlockPool().take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (kPooled && n == 1) {
      indexBlockPool().give(p);
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const IndexAllocator<U>&) const noexcept {
    return true;
  }
};

std::shared_ptr<ZRLogIndex> makeIndex() { return std::allocate_shared<ZRLogIndex>(IndexAllocator<ZRLogIndex>()); }

}  // namespace

void ZRLogFile::setDeferredAppendsDrain(void (*drain)()) {
  gDeferredAppendsDrain.store(drain, std::memory_order_release);
}

ZRLogFile::Descriptor ZRLogFile::fd() {
  if (!deferredRecords_.empty()) {
    // Nothing reads, marks or cuts the file before the records taken are in it.
    if (void (*drain)() = gDeferredAppendsDrain.load(std::memory_order_acquire)) drain();
    if (!deferredRecords_.empty()) (void)flushAppends();
  }
  return descriptor();
}

ZRLogFile::Descriptor ZRLogFile::descriptor() {
  DescriptorSet& set = descriptorSet();
  std::lock_guard guard(set.mutex);
  if (fd_ < 0 && reopenDescriptor() < 0) return Descriptor();
  if (inLru_) {
    set.lru.splice(set.lru.begin(), set.lru, lruEntry_);
  }
  leases_.fetch_add(1, std::memory_order_relaxed);
  return Descriptor(this, fd_);
}

bool ZRLogFile::hasOpenDescriptor() const {
  std::lock_guard guard(descriptorSet().mutex);
  return fd_ >= 0;
}

void ZRLogFile::adoptDescriptor() {
  DescriptorSet& set = descriptorSet();
  std::lock_guard guard(set.mutex);
  closeIdleDescriptors(kMaxOpenDescriptors);
  set.lru.push_front(this);
  lruEntry_ = set.lru.begin();
  inLru_ = true;
}

int ZRLogFile::reopenDescriptor() {
  DescriptorSet& set = descriptorSet();
  closeIdleDescriptors(kMaxOpenDescriptors);
  platform::FileDescriptor fd;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = platform::FileDescriptor::open(filePath_, O_RDWR | O_NOFOLLOW);
    if (fd || (errno != EMFILE && errno != ENFILE)) break;
    // Out of descriptors: give back every idle one of the log files and try once more.
    closeIdleDescriptors(1);
  }
  if (!fd) {
    host::ZRLogToFile(kTag, kLevel, "reopen log file failed, path=%@, errno=%d", filePath_, errno);
    return -1;
  }
  struct stat st {};
  // The same regular file, with its one name, as when it was first opened: a
  // link planted in the path since then reaches nothing else.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_) {
    host::ZRLogToFile(kTag, kLevel, "reopen log file failed, not the file it was, path=%@", filePath_);
    return -1;
  }
  fd_ = fd.release();
  set.lru.push_front(this);
  lruEntry_ = set.lru.begin();
  inLru_ = true;
  return fd_;
}

std::string ZRLogIndex::description() const {
  return platform::stringWithFormat("%c_%16f_%8lu_%lu", flag, time, length, offset);
}

std::optional<std::string> ZRLogResolveLogDirectory(std::string_view libraryDirectory) {
  if (libraryDirectory.empty() || libraryDirectory.front() != '/') return std::nullopt;
  std::string dir;
  dir.reserve(libraryDirectory.size() + 1 + kDirectoryName.size());
  for (std::size_t start = 0; start < libraryDirectory.size();) {
    while (start < libraryDirectory.size() && libraryDirectory[start] == '/') ++start;
    if (start == libraryDirectory.size()) break;
    const std::size_t end = std::min(libraryDirectory.find('/', start), libraryDirectory.size());
    const std::string_view component = libraryDirectory.substr(start, end - start);
    if (component == "." || component == ".." || component.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    dir.push_back('/');
    dir.append(component);
    start = end;
  }
  if (dir.empty()) return std::nullopt;  // "/" itself
  dir.push_back('/');
  dir.append(kDirectoryName);
  return dir;
}

const std::optional<std::string>& ZRLogDirectoryPath() {
  struct Resolved {
    std::string libraryDirectory;
    std::optional<std::string> dir;
  };
  // Never destroyed: background work may still open files while the process exits.
  static const Resolved* const resolved = [] {
    static platform::NoDestructor<Resolved> storage;
    auto* made = storage.get();
    made->libraryDirectory = platform::libraryDirectory();
    made->dir = ZRLogResolveLogDirectory(made->libraryDirectory);
    return made;
  }();
  if (!resolved->dir) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
      host::ZRLogToFile(kTag, kLevel,
                        "log directory refused, the library directory \"%@\" is not an absolute path without \".\" "
                        "and \"..\" components; no record is kept",
                        resolved->libraryDirectory);
    }
  }
  return resolved->dir;
}

platform::FileDescriptor ZRLogOpenLogDirectory(bool create) {
  const auto& dir = ZRLogDirectoryPath();
  if (!dir) return {};
  const std::string library = dir->substr(0, dir->size() - kDirectoryName.size() - 1);
  if (create && !makeDirectories(library)) {
    host::ZRLogToFile(kTag, kLevel, "create log directory failed, path=%@, errno=%d", *dir, errno);
    return {};
  }
  const auto parent = platform::FileDescriptor::openDirectory(library);
  if (!parent) {
    if (create) host::ZRLogToFile(kTag, kLevel, "open log directory failed, path=%@, errno=%d", library, errno);
    return {};
  }
  const std::string name(kDirectoryName);
  if (create && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    host::ZRLogToFile(kTag, kLevel, "create log directory failed, path=%@, errno=%d", *dir, errno);
  }
  // A link in the place of the directory is never followed.
  auto fd = platform::FileDescriptor::openDirectoryAt(parent.get(), name, platform::Follow::NoLinks);
  if (!fd && create) {
    host::ZRLogToFile(kTag, kLevel, "open log directory failed, not a directory, path=%@, errno=%d", *dir, errno);
  }
  return fd;
}

std::string ZRLogDir() {
  // The design keeps the directory's file-protection attribute at "none"
  // (readable while the device is locked); Linux files have no protection
  // class, so there is nothing to set.
  ZRLogOpenLogDirectory(true);  // creates the directory; the descriptor closes at once
  const auto& dir = ZRLogDirectoryPath();
  return dir ? *dir : std::string();
}

std::shared_ptr<ZRLogFile> ZRLogFile::openFile(std::string name, std::string cacheKey, bool existing) {
  // Every file is opened relative to the log directory, by one path component,
  // without following links: nothing outside the directory is ever written.
  const platform::FileDescriptor dirGuard = ZRLogOpenLogDirectory(true);
  const int dirFd = dirGuard.get();
  if (dirFd < 0) return nullptr;  // reported where the directory was refused or opened
  const std::string dir = *ZRLogDirectoryPath();
  std::shared_ptr<ZRLogFile> file(new ZRLogFile);
  file->name_ = std::move(name);
  file->cacheKey_ = std::move(cacheKey);

  std::string fileName;
  int fd = -1;
  {
    // Room for one more descriptor within the bound.
    std::lock_guard guard(descriptorSet().mutex);
    closeIdleDescriptors(kMaxOpenDescriptors);
  }
  if (existing) {
    fileName = file->name_ + std::string(kLogExtension);
    // O_NONBLOCK: a FIFO in the directory does not hold the open up (it is refused below).
    fd = platform::FileDescriptor::openAt(dirFd, fileName, O_RDWR | O_NONBLOCK, platform::Follow::NoLinks).release();
  } else {
    // A stamped file is always a new one: when the name is taken (two files
    // within one microsecond, or a clock that stands still) the stamp moves on.
    std::string stamp = stampNow();
    for (int attempt = 0; attempt < kMaxStampAttempts; ++attempt) {
      fileName = file->cacheKey_ + "." + stamp + std::string(kLogExtension);
      fd = platform::FileDescriptor::openAt(dirFd, fileName, O_RDWR | O_CREAT | O_EXCL, platform::Follow::NoLinks, 0700)
               .release();
      if (fd >= 0 || errno != EEXIST || !nextStamp(stamp)) break;
    }
  }
  const int openError = errno;
  file->fd_ = fd;  // closed with the object from here on
  const std::string path = dir + "/" + fileName;
  if (fd < 0) {
    host::ZRLogToFile(kTag, kLevel, "open log file failed, path=%@, errno=%d", path, openError);
    return nullptr;
  }
  file->filePath_ = path;

  struct stat st {};
  // Only a regular file with this one name: a hard link to a file elsewhere is
  // refused like a symbolic one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    host::ZRLogToFile(kTag, kLevel, "open log file failed, not a regular file of the log directory, path=%@", path);
    return nullptr;
  }
  file->device_ = static_cast<std::uint64_t>(st.st_dev);
  file->inode_ = static_cast<std::uint64_t>(st.st_ino);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    host::ZRLogToFile(kTag, kLevel, "open log file failed, seek error, path=%@, errno=%d", path, errno);
    return nullptr;
  }
  file->appendPosition_ = static_cast<std::uint64_t>(end);
  if (end == 0) {
    // The open header "0000000000000000\n" with the run code over offsets 1 to 6.
    const std::string header = "0" + fileStore().gCheckCode + "000000000\n";
    if (header.size() != kFileHeaderSize || !writeFully(fd, header, 0) ||
        ::lseek(fd, static_cast<off_t>(kFileHeaderSize), SEEK_SET) < 0) {
      host::ZRLogToFile(kTag, kLevel, "write log file header failed, path=%@, errno=%d", path, errno);
      if (existing) {
        if (::ftruncate(fd, 0) != 0) {
          // The file stays damaged; the caller gets nothing.
        }
      } else {
        ::unlinkat(dirFd, fileName.c_str(), 0);
      }
      return nullptr;
    }
    file->appendPosition_ = kFileHeaderSize;
  }
  file->adoptDescriptor();
  return file;
}

std::shared_ptr<ZRLogFile> ZRLogFile::cachedOrOpened(const std::string& name, std::string key, bool existing) {
  try {
    FileStore& store = fileStore();
    std::lock_guard guard(store.gFileLock);
    if (auto it = store.gFileCache.find(key); it != store.gFileCache.end()) {
      if (auto cached = it->second.lock()) return cached;
    }
    auto file = openFile(name, key, existing);
    if (!file) return nullptr;
    std::erase_if(store.gFileCache, [](const auto& entry) { return entry.second.expired(); });
    store.gFileCache[std::move(key)] = file;
    return file;
  } catch (...) {
    host::ZRLogToFile(kTag, kLevel, "logFileWithName failed, out of memory");
    return nullptr;
  }
}

std::shared_ptr<ZRLogFile> ZRLogFile::logFileWithName(const std::string& name) {
  if (name.empty()) return nullptr;
  std::string key = escapeName(name);
  if (key.size() > kMaxEscapedNameLength) {
    // Never a file: nothing is opened, and the name is reported once.
    try {
      FileStore& store = fileStore();
      std::lock_guard guard(store.gFileLock);
      if (store.unfitNames.size() < kMaxReportedUnfitNames && store.unfitNames.insert(key).second) {
        host::ZRLogToFile(kTag, kLevel,
                          "log file name refused, %lu bytes escaped is longer than %lu bytes, its records are not "
                          "written, name=%@",
                          static_cast<unsigned long>(key.size()), static_cast<unsigned long>(kMaxEscapedNameLength),
                          std::string_view(key).substr(0, 64));
      }
    } catch (...) {
      internal::reportFailure("logFileWithName");
      // Out of memory: refused all the same.
    }
    return nullptr;
  }
  return cachedOrOpened(name, std::move(key), false);
}

std::shared_ptr<ZRLogFile> ZRLogFile::logFileWithExistingFileName(const std::string& fileName) {
  if (fileName.empty() || fileName.find('/') != std::string::npos || fileName.find("..") != std::string::npos ||
      fileName.find('\0') != std::string::npos) {
    host::ZRLogToFile(kTag, kLevel, "logFileWithName refused the file name %@", escapeName(fileName));
    return nullptr;
  }
  // Keys of reopened files end in ".log"; the write path's keys are escaped
  // names, which never hold a '.', so the two never meet.
  return cachedOrOpened(fileName, fileName + std::string(kLogExtension), true);
}

std::string ZRLogFile::nameForFileName(std::string_view fileName) {
  return unescapeName(fileName.substr(0, fileName.find('.')));
}

std::optional<std::string> ZRLogFile::stampForFileName(std::string_view fileName) {
  const auto first = fileName.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = fileName.substr(first + 1);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!isDigit(c)) return std::nullopt;
  }
  return std::string(rest);
}

const std::string& ZRLogFile::checkCode() { return fileStore().gCheckCode; }

ZRLogFile::~ZRLogFile() {
  DescriptorSet& set = descriptorSet();
  std::lock_guard guard(set.mutex);
  if (inLru_) set.lru.erase(lruEntry_);
  if (fd_ >= 0) ::close(fd_);
}

void ZRLogFile::removeWeakCache() {
  FileStore& store = fileStore();
  std::lock_guard guard(store.gFileLock);
  auto it = store.gFileCache.find(cacheKey_);
  if (it == store.gFileCache.end()) return;
  // A retired file leaves the entry of its successor alone.
  const auto cached = it->second.lock();
  if (!cached || cached.get() == this) store.gFileCache.erase(it);
}

std::string ZRLogIndex::uniqueId() const { return file ? file->uniqueIdFor(offset) : std::string(); }

std::string ZRLogFile::uniqueIdFor(std::uint64_t offset) const {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, offset).ptr;
  std::string id;
  id.reserve(filePath_.size() + 1 + static_cast<std::size_t>(end - digits));
  id.append(filePath_).push_back('_');
  id.append(digits, end);
  return id;
}

bool ZRLogFile::appendRecordBytes(std::string_view line, double time, std::string& out) const {
  const std::uint64_t lineLength = line.size();
  if (lineLength > kMaxLineLength) {
    host::ZRLogToFile(kTag, kLevel, "writeLog refused, line of %lu bytes is longer than %lu bytes, file=%@", lineLength,
                      kMaxLineLength, name_);
    return false;
  }
  // The record header of "%c_%8lu_%17f_%s\n"; the text goes in as bytes. The
  // header is on every record's path: written with digits straight into a
  // stack buffer.
  char header[internal::kZRLogRecordHeaderCapacity];
  const std::size_t headerLength =
      internal::ZRLogFormatRecordHeader(header, '0', static_cast<unsigned long>(lineLength + 1), time);
  if (headerLength != kRecordHeaderSize) {
    host::ZRLogToFile(kTag, kLevel, "writeLog error, record header \"%@\" is not 29 bytes, file=%@",
                      std::string_view(header, std::min<std::size_t>(headerLength, 63)), name_);
    return false;
  }
  out.reserve(out.size() + kRecordHeaderSize + lineLength + 1);
  out.append(header, kRecordHeaderSize);
  out.append(line);
  out.push_back('\n');
  return true;
}

bool ZRLogFile::excludedAt(double time) const {
  if (!uploadable_) return true;
  if (!timeFilter_) return false;
  try {
    return !timeFilter_(time);
  } catch (...) {
    return true;
  }
}

std::shared_ptr<ZRLogIndex> ZRLogFile::writeLog(std::string_view line) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  try {
    const std::uint64_t lineLength = line.size();
    const double time = platform::wallTime();
    std::string record;
    if (!appendRecordBytes(line, time, record)) return nullptr;
    const bool excluded = excludedAt(time);

    const Descriptor fd = this->fd();
    if (fd < 0) return nullptr;
    // One write at the tracked end of the file (the descriptor may be a
    // reopened one, whose own position means nothing).
    const std::uint64_t start = appendPosition_;
    ssize_t written = 0;
    do {
      written = ::pwrite(fd, record.data(), record.size(), static_cast<off_t>(start));
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(record.size())) {
      const int error = written < 0 ? errno : 0;
      // Cut the file back to its length before this append: the record is
      // lost, the records before it stay readable.
      const bool cut = ::ftruncate(fd, static_cast<off_t>(start)) == 0;
      host::ZRLogToFile(kTag, kLevel, "writeLog error, wrote %ld of %lu bytes, errno=%d, cut back=%d, file=%@",
                        static_cast<long>(written), static_cast<unsigned long>(record.size()), error, cut, filePath_);
      return nullptr;
    }
    appendPosition_ = start + record.size();
    size_ = static_cast<std::int64_t>(appendPosition_);
    if (excluded) return nullptr;

    auto index = makeIndex();
    index->flag = '0';
    index->offset = start + kRecordHeaderSize;
    index->length = lineLength + 1;
    index->time = time;
    index->file = shared_from_this();
    return index;
  } catch (...) {
    host::ZRLogToFile(kTag, kLevel, "writeLog failed, out of memory, file=%@", name_);
    return nullptr;
  }
}

bool ZRLogFile::appendDeferred(std::string_view line) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  try {
    const double time = platform::wallTime();
    const std::size_t before = deferredBytes_.size();
    if (!appendRecordBytes(line, time, deferredBytes_)) return false;
    try {
      deferredRecords_.push_back(DeferredRecord{deferredBytes_.size(), line.size(), time, excludedAt(time)});
    } catch (...) {
      deferredBytes_.resize(before);
      throw;
    }
    // The size counts what is taken: a file past its limit is retired on time.
    size_ = static_cast<std::int64_t>(appendPosition_ + deferredBytes_.size());
    return true;
  } catch (...) {
    host::ZRLogToFile(kTag, kLevel, "writeLog failed, out of memory, file=%@", name_);
    return false;
  }
}

std::vector<std::shared_ptr<ZRLogIndex>> ZRLogFile::flushAppends() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  std::vector<DeferredRecord> records;
  records.swap(deferredRecords_);
  std::string bytes;
  bytes.swap(deferredBytes_);
  std::vector<std::shared_ptr<ZRLogIndex>> indexes;
  if (records.empty()) return indexes;
  try {
    indexes.resize(records.size());
  } catch (...) {
    host::ZRLogToFile(kTag, kLevel, "writeLog failed, out of memory, %lu records not written, file=%@",
                      static_cast<unsigned long>(records.size()), name_);
    size_ = static_cast<std::int64_t>(appendPosition_);
    return {};
  }
  const std::uint64_t start = appendPosition_;
  std::uint64_t whole = 0;  // bytes of the records written whole
  int error = 0;
  ssize_t written = -1;
  {
    const Descriptor fd = descriptor();
    if (fd >= 0) {
      do {
        written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(start));
      } while (written < 0 && errno == EINTR);
      if (written < 0) error = errno;
      if (written == static_cast<ssize_t>(bytes.size())) {
        whole = bytes.size();
      } else {
        // A short write: back to the end of the last record written whole.
        for (const DeferredRecord& record : records) {
          if (written < 0 || record.end > static_cast<std::uint64_t>(written)) break;
          whole = record.end;
        }
        const bool cut = ::ftruncate(fd, static_cast<off_t>(start + whole)) == 0;
        std::size_t lost = 0;
        for (const DeferredRecord& record : records) lost += record.end > whole ? 1 : 0;
        host::ZRLogToFile(kTag, kLevel,
                          "writeLog error, wrote %ld of %lu bytes, errno=%d, cut back=%d, %lu records not written, "
                          "file=%@",
                          static_cast<long>(written), static_cast<unsigned long>(bytes.size()), error, cut,
                          static_cast<unsigned long>(lost), filePath_);
      }
    }
  }
  appendPosition_ = start + whole;
  size_ = static_cast<std::int64_t>(appendPosition_);
  std::uint64_t recordStart = start;
  try {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const DeferredRecord& record = records[i];
      if (record.end > whole) break;
      if (!record.excluded) {
        auto index = makeIndex();
        index->flag = '0';
        index->offset = recordStart + kRecordHeaderSize;
        index->length = record.lineLength + 1;
        index->time = record.time;
        index->file = shared_from_this();
        indexes[i] = std::move(index);
      }
      recordStart = start + record.end;
    }
  } catch (...) {
    host::ZRLogToFile(kTag, kLevel, "writeLog failed, out of memory, file=%@", name_);
  }
  return indexes;
}

bool ZRLogFile::looksLikeRecordHeader(std::string_view bytes) {
  return bytes.size() >= kRecordHeaderSize && (bytes[0] == '0' || bytes[0] == '1') && bytes[1] == '_' &&
         bytes[10] == '_' && bytes[28] == '_';
}

std::optional<ZRLogFile::RecordHeader> ZRLogFile::parseRecordHeader(std::string_view bytes) {
  if (!looksLikeRecordHeader(bytes)) return std::nullopt;
  const auto length = parseLengthField(bytes.substr(2, 8));
  if (!length) return std::nullopt;
  return RecordHeader{bytes[0], *length, parseTimeField(bytes.substr(11, 17))};
}

bool ZRLogFile::readRecordHeader(int fd, std::uint64_t recordStart, RecordHeader& header) {
  char bytes[kRecordHeaderSize];
  if (readFully(fd, bytes, sizeof bytes, recordStart) != static_cast<ssize_t>(sizeof bytes)) return false;
  auto parsed = parseRecordHeader(std::string_view(bytes, sizeof bytes));
  if (!parsed || !parsed->time) return false;
  header = *parsed;
  return true;
}

std::optional<ZRLogFile::RecordHeader> ZRLogFile::recordHeaderAt(std::uint64_t recordStart) {
  char bytes[kRecordHeaderSize];
  if (readFully(fd(), bytes, sizeof bytes, recordStart) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  return parseRecordHeader(std::string_view(bytes, sizeof bytes));
}

std::optional<std::string> ZRLogFile::bytesAt(std::uint64_t offset, std::size_t size) {
  try {
    std::string bytes(size, '\0');
    if (readFully(fd(), bytes.data(), size, offset) != static_cast<ssize_t>(size)) return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> ZRLogFile::lengthOnDisk() { return fileLength(fd()); }

bool ZRLogFile::truncate(std::uint64_t length) {
  const Descriptor fd = this->fd();
  return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

std::shared_ptr<ZRLogIndex> ZRLogFile::indexFromOffset(int fd, std::uint64_t recordStart, std::uint64_t fileEnd) {
  // The smallest record is its header and a line feed.
  if (recordStart > fileEnd || fileEnd - recordStart < kRecordHeaderSize + 1) return nullptr;
  RecordHeader header;
  if (!readRecordHeader(fd, recordStart, header) || header.length == 0) return nullptr;
  const std::uint64_t offset = recordStart + kRecordHeaderSize;
  if (header.length > fileEnd - offset) return nullptr;
  char last = 0;
  if (readFully(fd, &last, 1, offset + header.length - 1) != 1 || last != '\n') return nullptr;

  auto index = makeIndex();
  index->flag = header.flag;
  index->offset = offset;
  index->length = header.length;
  index->time = *header.time;
  index->file = shared_from_this();
  return index;
}

std::shared_ptr<ZRLogIndex> ZRLogFile::indexFromOffset(std::uint64_t recordStart) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  try {
    const Descriptor fd = this->fd();
    const auto end = fileLength(fd);
    if (!end) return nullptr;
    return indexFromOffset(fd, recordStart, *end);
  } catch (...) {
    return nullptr;
  }
}

std::vector<std::shared_ptr<ZRLogIndex>> ZRLogFile::makeUnSyncLogIndex() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  std::vector<std::shared_ptr<ZRLogIndex>> out;
  try {
    const Descriptor fd = this->fd();
    const auto end = fileLength(fd);
    if (!end) return out;
    std::uint64_t position = kFileHeaderSize;
    // Every sound record is at least 30 bytes long, so each step moves on.
    while (position <= *end && *end - position >= kRecordHeaderSize + 1) {
      auto index = indexFromOffset(fd, position, *end);
      if (!index) break;
      position = index->offset + index->length;
      if (index->flag == '0') out.push_back(std::move(index));
    }
  } catch (...) {
    host::ZRLogToFile(kTag, kLevel, "makeUnSyncLogIndex failed, out of memory, file=%@", name_);
  }
  return out;
}

std::optional<platform::Bytes> ZRLogFile::dataForIndex(const ZRLogIndex& index) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (index.length == 0) {
    host::ZRLogToFile(kTag, kLevel, "dataForIndex error, index.length - 1 < 0");
    return std::nullopt;
  }
  try {
    const Descriptor fd = this->fd();
    const auto end = fileLength(fd);
    const std::uint64_t size = index.length - 1;
    if (!end || index.offset > *end || size > *end - index.offset) return std::nullopt;
    platform::Bytes bytes(static_cast<std::size_t>(size));
    if (readFully(fd, bytes.data(), bytes.size(), index.offset) != static_cast<ssize_t>(bytes.size())) {
      return std::nullopt;
    }
    return bytes;
  } catch (...) {
    host::ZRLogToFile(kTag, kLevel, "dataForIndex failed, out of memory, file=%@", name_);
    return std::nullopt;
  }
}

void ZRLogFile::markIndex(ZRLogIndex& index) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (index.offset < kRecordHeaderSize) return;
  const std::uint64_t recordStart = index.offset - kRecordHeaderSize;
  const Descriptor fd = this->fd();
  RecordHeader header;
  if (!readRecordHeader(fd, recordStart, header) || header.length != index.length || header.flag != '0') return;
  if (writeFully(fd, "1", recordStart)) {
    index.flag = '1';
  } else {
    host::ZRLogToFile(kTag, kLevel, "markIndex error, errno=%d, file=%@", errno, name_);
  }
}

std::optional<char> ZRLogFile::sentFlagForIndex(const ZRLogIndex& index) {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (index.offset < kRecordHeaderSize) return std::nullopt;
  char flag = 0;
  if (readFully(fd(), &flag, 1, index.offset - kRecordHeaderSize) != 1) return std::nullopt;
  if (flag != '0' && flag != '1') return std::nullopt;
  return flag;
}

void ZRLogFile::markFile() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  if (!writeFully(fd(), kFinishedHeader, 0)) {
    host::ZRLogToFile(kTag, kLevel, "markFile error, errno=%d, file=%@", errno, name_);
  }
}

bool ZRLogFile::isMarked() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  char mark = 0;
  return readFully(fd(), &mark, 1, 0) == 1 && mark == '1';
}

bool ZRLogFile::isUsing() {
  TRELWICK_DCHECK_ON_EXECUTOR();
  // An open file (mark '0') whose run code is this process's: a finished file
  // ("1000000000000000\n") is never in use, whatever the run code.
  char bytes[7];
  if (readFully(fd(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  return bytes[0] == '0' && std::string_view(bytes + 1, 6) == fileStore().gCheckCode;
}

bool ZRLogFile::isExist() const {
  struct stat st {};
  return !filePath_.empty() && ::stat(filePath_.c_str(), &st) == 0;
}

std::string ZRLogFile::description() const {
  return platform::stringWithFormat("name = %@, uploadable = %d, triggerCount = %lu", name_, uploadable_,
                                    triggerCount_);
}

}  // namespace trelwick
