#pragma once
// File descriptors and directory listings that close themselves.
//
// FileDescriptor owns one descriptor; DirectoryReader lists one directory.
// Both are move-only and never throw. Everything opened here is opened with
// O_CLOEXEC and retried when interrupted; a failed open gives an invalid
// object and leaves errno as the call set it.
//
// The `At` forms work relative to an open directory descriptor (openat), so a
// walk down a tree never resolves the same path twice; with
// `Follow::NoLinks` a symbolic link in the last component is not followed
// (O_NOFOLLOW): the open fails instead, with ELOOP (ENOTDIR where a directory
// was asked for).

#include <dirent.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

/// Whether the last component of a path may be a symbolic link that is followed.
enum class Follow { Links, NoLinks };

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  /// Takes ownership of `fd` (a negative value is an invalid descriptor).
  explicit FileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~FileDescriptor() { reset(); }

  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  /// open(2) with O_CLOEXEC added.
  static FileDescriptor open(const std::string& path, int flags, mode_t mode = 0) noexcept;
  /// openat(2) with O_CLOEXEC added, and O_NOFOLLOW for `Follow::NoLinks`.
  static FileDescriptor openAt(int directory, const std::string& name, int flags, Follow follow = Follow::NoLinks,
                               mode_t mode = 0) noexcept;
  /// A directory opened read-only (O_DIRECTORY), for the `At` calls and fsync.
  static FileDescriptor openDirectory(const std::string& path, Follow follow = Follow::Links) noexcept;
  static FileDescriptor openDirectoryAt(int parent, const std::string& name, Follow follow = Follow::NoLinks) noexcept;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  /// Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  /// Closes the descriptor now; 0, or the errno of close(2). The descriptor is
  /// given up either way (a close that fails is not retried on Linux).
  int close() noexcept;

 private:
  int fd_ = -1;
};

/// The kind of a directory entry, as lstat sees it: a link is a link, never its target.
enum class FileType { Regular, Directory, SymbolicLink, FIFO, Socket, CharacterDevice, BlockDevice, Unknown };

struct DirectoryEntry {
  std::string name;
  FileType type = FileType::Unknown;
};

/// Reads the entries of one directory, "." and ".." left out, in directory order.
class DirectoryReader {
 public:
  DirectoryReader() noexcept = default;
  ~DirectoryReader();
  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  static DirectoryReader open(const std::string& path, Follow follow = Follow::Links) noexcept;
  /// The directory `name` inside the open directory `parent`.
  static DirectoryReader openAt(int parent, const std::string& name, Follow follow = Follow::NoLinks) noexcept;
  /// Lists the directory `directory` stands for from its start; the
  /// descriptor stays the caller's (the reader works on a copy of its own).
  static DirectoryReader of(int directory) noexcept;
  /// Takes ownership of a directory descriptor.
  static DirectoryReader adopt(FileDescriptor directory) noexcept;

  bool valid() const noexcept { return dir_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  /// The descriptor of the directory being read, for openat and fstatat on its
  /// entries; -1 when invalid. It stays the reader's.
  int fd() const noexcept;

  /// The next entry, or nothing at the end (or on a read error, errno set).
  /// A type the file system does not report with the name is looked up with
  /// fstatat, without following links.
  std::optional<DirectoryEntry> next();
  /// Every entry that is left.
  std::vector<DirectoryEntry> entries();
  /// The names of every entry that is left.
  std::vector<std::string> names();

 private:
  explicit DirectoryReader(DIR* dir) noexcept : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace platform
