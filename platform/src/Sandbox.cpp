/*
 * Works out where the application keeps its data and creates those directories when they are asked
 * for. A home set by the host wins, then the environment override, then a directory named after
 * the application under the user's data directory. The settings are shared under one mutex and
 * read afresh on each call, so a change affects only later calls. Failure to create a directory is
 * reported, and the path is returned all the same.
 */
#include "platform/Sandbox.h"
#include "platform/Locks.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/NoDestructor.h"

namespace platform {
namespace {

constexpr std::string_view kDiagnosticTag = "sandbox";
constexpr std::string_view kDefaultApplicationName = "app";
// Access for the owner only.
constexpr mode_t kDirectoryMode = 0700;

struct Settings {
  Mutex mutex;
  std::string home GUARDED_BY(mutex);             // the host's setting, empty if none
  std::string applicationName GUARDED_BY(mutex);  // empty: the default
};

Settings& settings() {
  static NoDestructor<Settings> s;
  return *s;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The root is special: "/" and "tmp" give "/tmp", not "//tmp".
std::string join(const std::string& base, std::string_view relative) {
  if (base == "/") return "/" + std::string(relative);
  return base + "/" + std::string(relative);
}

std::string executableName() {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink neither terminates the string nor signals truncation, so a completely filled buffer
  // is treated as a cut-off path and rejected.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix when the running binary has been removed or replaced; it is not part
  // of the name.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tries HOME, then the password database, then TMPDIR, and ends at /tmp, so the result is not
// empty.
std::string userHome() {
  if (auto home = environment("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return result->pw_dir;
  }
  auto tmp = environment("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string userDataDirectory() {
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  if (auto xdg = environment("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
    return withoutTrailingSlashes(std::move(xdg));
  }
  return join(withoutTrailingSlashes(userHome()), ".local/share");
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes one level of `target`; reports a failure in terms of both.
bool makeOne(const std::string& path, const std::string& target) {
  if (::mkdir(path.c_str(), kDirectoryMode) == 0) return true;
  // Saved at once, because the stat call in isDirectory can overwrite errno.
  int error = errno;
  if (isDirectory(path)) return true;    // there already, or made by another thread meanwhile
  if (error == EEXIST) error = ENOTDIR;  // something else is in the way
  try {
    std::string message = "cannot create directory " + target;
    if (path != target) message += " (at " + path + ")";
    message += ": " + std::error_code(error, std::generic_category()).message();
    reportDiagnostic(kDiagnosticTag, message);
  } catch (...) {
  }
  return false;
}

// Creates `path` and its missing parents, each with kDirectoryMode.
void ensureDirectory(const std::string& path) {
  if (path.empty() || isDirectory(path)) return;
  // Starts at index 1 to skip the root slash. For "/a//b" it makes "/a", skips the second slash of
  // the pair, and leaves the full path to the call after the loop.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    if (!makeOne(path.substr(0, slash), path)) return;
  }
  makeOne(path, path);
}

std::string resolvedApplicationName(const std::string& set) {
  if (!set.empty()) return set;
  auto name = executableName();
  return name.empty() ? std::string(kDefaultApplicationName) : name;
}

// The settings are copied under the lock, and the environment and file system are consulted after
// it is released. With HOME=/home/u, nothing else set and the name "demo", the result ends in
// "/demo" below /home/u/.local/share.
std::string resolvedHome() {
  std::string host;
  std::string name;
  {
    auto& s = settings();
    MutexLock lock(s.mutex);
    host = s.home;
    name = s.applicationName;
  }
  if (!host.empty()) return host;
  if (auto env = environment("ORSALO_HOME"); !env.empty()) return withoutTrailingSlashes(std::move(env));
  return join(userDataDirectory(), "orsalo/" + resolvedApplicationName(name));
}

std::string directoryUnderHome(std::string_view relative) {
  try {
    auto path = join(resolvedHome(), relative);
    ensureDirectory(path);
    return path;
  } catch (...) {
    return {};  // only on allocation failure
  }
}

}  // namespace

// An empty path removes the host's setting and brings back the environment and default lookup.
// Nothing is created until a directory is requested.
void setHomeDirectory(std::string path) {
  path = withoutTrailingSlashes(std::move(path));
  auto& s = settings();
  MutexLock lock(s.mutex);
  s.home = std::move(path);
}

// Returns the raw setting, empty if there is none, without resolving or creating anything.
std::string hostHomeDirectory() {
  auto& s = settings();
  MutexLock lock(s.mutex);
  return s.home;
}

std::string homeDirectory() {
  try {
    auto path = resolvedHome();
    ensureDirectory(path);
    return path;
  } catch (...) {
    return {};  // only on allocation failure
  }
}

// Keeps the name to a single path component, since it becomes a directory name: "a/b" turns into
// "a_b". The names "." and ".." would point elsewhere, so they are cleared, which selects the
// executable's name.
void setApplicationName(std::string name) {
  for (auto& c : name) {
    if (c == '/') c = '_';
  }
  if (name == "." || name == "..") name.clear();
  auto& s = settings();
  MutexLock lock(s.mutex);
  s.applicationName = std::move(name);
}

std::string applicationName() {
  std::string name;
  {
    auto& s = settings();
    MutexLock lock(s.mutex);
    name = s.applicationName;
  }
  return resolvedApplicationName(name);
}

std::string libraryDirectory() { return directoryUnderHome("Library"); }
std::string cachesDirectory() { return directoryUnderHome("Library/Caches"); }
std::string preferencesDirectory() { return directoryUnderHome("Library/Preferences"); }
std::string documentsDirectory() { return directoryUnderHome("Documents"); }
std::string temporaryDirectory() { return directoryUnderHome("tmp"); }

void resetForTesting() {
  auto& s = settings();
  MutexLock lock(s.mutex);
  s.home.clear();
  s.applicationName.clear();
}

}  // namespace platform
