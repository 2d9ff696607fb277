/*
 * Opens files and directories as owned handles and lists directories through them.
 * FileDescriptor's opens go through openRetrying(); DirectoryReader's opens build on
 * FileDescriptor and end in adopt(), which hands the descriptor over to a directory stream. A
 * failed open is not thrown but comes back as an empty handle. next() pulls one entry at a time,
 * and entries() and names() drain the stream through it.
 */
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

// Retries an open that a signal cut short. O_CLOEXEC goes in with the open itself, so a fork and
// exec in another thread cannot inherit the descriptor in between.
int openRetrying(int directory, const char* name, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = directory == AT_FDCWD ? ::open(name, flags | O_CLOEXEC, mode)
                               : ::openat(directory, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// O_NOFOLLOW refuses a symbolic link in the last path component; links earlier in the path are
// still followed.
int withFollow(int flags, Follow follow) { return follow == Follow::NoLinks ? flags | O_NOFOLLOW : flags; }

FileType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::SymbolicLink;
  if (S_ISFIFO(mode)) return FileType::FIFO;
  if (S_ISSOCK(mode)) return FileType::Socket;
  if (S_ISCHR(mode)) return FileType::CharacterDevice;
  if (S_ISBLK(mode)) return FileType::BlockDevice;
  return FileType::Unknown;
}

FileType typeOfEntry(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::SymbolicLink;
    case DT_FIFO: return FileType::FIFO;
    case DT_SOCK: return FileType::Socket;
    case DT_CHR: return FileType::CharacterDevice;
    case DT_BLK: return FileType::BlockDevice;
    default: break;
  }
  // Some file systems leave the type out of the listing.
  struct stat info {};
  // Looks at the entry itself and not at a link's target, to agree with DT_LNK above. An entry
  // that is gone by now comes back as Unknown.
  if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return FileType::Unknown;
  return typeOfMode(info.st_mode);
}

}  // namespace

// --- FileDescriptor ------------------------------------------------------------------------

FileDescriptor FileDescriptor::open(const std::string& path, int flags, mode_t mode) noexcept {
  return FileDescriptor(openRetrying(AT_FDCWD, path.c_str(), flags, mode));
}

FileDescriptor FileDescriptor::openAt(int directory, const std::string& name, int flags, Follow follow,
                                      mode_t mode) noexcept {
  return FileDescriptor(openRetrying(directory, name.c_str(), withFollow(flags, follow), mode));
}

FileDescriptor FileDescriptor::openDirectory(const std::string& path, Follow follow) noexcept {
  return open(path, withFollow(O_RDONLY | O_DIRECTORY, follow));
}

FileDescriptor FileDescriptor::openDirectoryAt(int parent, const std::string& name, Follow follow) noexcept {
  return openAt(parent, name, O_RDONLY | O_DIRECTORY, follow);
}

void FileDescriptor::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  // Resetting to the descriptor already held must not close it, since it stays in fd_.
  if (old >= 0 && old != fd_) {
    const int saved = errno;  // a close in a destructor leaves errno as it was
    ::close(old);
    errno = saved;
  }
}

int FileDescriptor::close() noexcept {
  // Ownership ends before ::close runs, so after a failed close the destructor does not try again
  // on a number that may already belong to another file.
  const int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

// --- DirectoryReader -----------------------------------------------------------------------

DirectoryReader::~DirectoryReader() {
  if (dir_) ::closedir(dir_);
}

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirectoryReader& DirectoryReader::operator=(DirectoryReader&& other) noexcept {
  if (this != &other) {
    if (dir_) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirectoryReader DirectoryReader::adopt(FileDescriptor directory) noexcept {
  if (!directory) return DirectoryReader();
  DIR* dir = ::fdopendir(directory.get());
  if (!dir) return DirectoryReader();  // the descriptor closes with `directory`
  directory.release();                 // now the stream's
  return DirectoryReader(dir);
}

DirectoryReader DirectoryReader::open(const std::string& path, Follow follow) noexcept {
  return adopt(FileDescriptor::openDirectory(path, follow));
}

DirectoryReader DirectoryReader::openAt(int parent, const std::string& name, Follow follow) noexcept {
  return adopt(FileDescriptor::openDirectoryAt(parent, name, follow));
}

DirectoryReader DirectoryReader::of(int directory) noexcept {
  // A fresh open of "." rather than dup: a duplicate would share the read
  // position with `directory` and any other reader of it.
  return openAt(directory, ".", Follow::Links);
}

// Still owned by the stream, so the caller must not close it.
int DirectoryReader::fd() const noexcept { return dir_ ? ::dirfd(dir_) : -1; }

std::optional<DirectoryEntry> DirectoryReader::next() {
  if (!dir_) return std::nullopt;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first lets a caller tell
    // them apart, with 0 meaning the end.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (!entry) return std::nullopt;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    return DirectoryEntry{std::string(name), typeOfEntry(dir_, *entry)};
  }
}

// Starts at the stream's current position, so a second call finds nothing left.
std::vector<DirectoryEntry> DirectoryReader::entries() {
  std::vector<DirectoryEntry> all;
  while (auto entry = next()) all.push_back(std::move(*entry));
  return all;
}

std::vector<std::string> DirectoryReader::names() {
  std::vector<std::string> all;
  while (auto entry = next()) all.push_back(std::move(entry->name));
  return all;
}

}  // namespace platform
