/*
 * Holds a bundle's info dictionary and finds files in its resource directory. The dictionary is
 * set directly, loaded from a JSON file, or, for the main bundle, read from a file named by an
 * environment variable on the first lookup. Whichever happens first settles the matter, so the
 * environment cannot override a value set earlier. Dictionaries are deep-copied on the way in and
 * out, so callers do not share nested values with the bundle, and a mutex guards the fields.
 */
#include "platform/Bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/Diagnostics.h"
#include "platform/NoDestructor.h"

namespace platform {
namespace {

constexpr std::string_view kDiagnosticTag = "bundle";

Dictionary deepCopyEntries(const Dictionary& entries) {
  Dictionary out;
  for (const auto& [key, value] : entries) out.set(key, value.deepCopy());
  return out;
}

Result<Dictionary> readInfoFile(const std::string& path) {
  using Failure = Result<Dictionary>;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Failure::failure("cannot read " + path + ": " + std::generic_category().message(errno));
  }
  // Checked before opening, since opening a pipe could block and a directory has no text to read.
  if (!S_ISREG(info.st_mode)) return Failure::failure("cannot read " + path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure::failure("cannot open " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failure::failure("cannot read " + path);
  auto parsed = Value::fromJson(text);
  if (!parsed) return Failure::failure(path + ": " + parsed.error());
  auto top = parsed.value().asDictionary();
  if (!top) {
    return Failure::failure(path + ": the top level is " + std::string(kindName(parsed.value().kind())) +
                            ", not an object");
  }
  return std::move(*top);
}

// A resource name part that stays inside the resource directory.
bool isSafeComponent(std::string_view part) {
  // Any ".." is refused, even inside "a..b". A NUL would cut the path short when it is passed to
  // stat as a C string.
  return part.find('/') == std::string_view::npos && part.find("..") == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

}  // namespace

Bundle& Bundle::main() {
  static NoDestructor<Bundle> instance(true);  // lives for the process
  return *instance;
}

Bundle::Bundle() : Bundle(false) {}

Bundle::Bundle(bool readsEnvironment) : readsEnvironment_(readsEnvironment) {}

void Bundle::settleLocked() const {
  if (settled_) return;
  // Set before the file is read, so a missing or broken file is reported once and not tried again.
  // The caller must hold the mutex.
  settled_ = true;
  if (!readsEnvironment_) return;
  const char* file = std::getenv(std::string(kBundleInfoEnvironmentVariable).c_str());
  if (!file || !*file) return;
  auto loaded = readInfoFile(file);
  if (!loaded) {
    reportDiagnostic(kDiagnosticTag, std::string(kBundleInfoEnvironmentVariable) + ": " + loaded.error());
    return;
  }
  info_ = std::move(loaded).value();
}

void Bundle::setInfoDictionary(const Dictionary& info) {
  Dictionary copy = deepCopyEntries(info);
  MutexLock guard(mutex_);
  info_ = std::move(copy);
  settled_ = true;
}

Result<Dictionary> Bundle::loadInfoDictionary(const std::string& path) {
  auto loaded = readInfoFile(path);
  // A failed load leaves the current dictionary, and whether it is settled, untouched.
  if (!loaded) return loaded;
  Dictionary answer = deepCopyEntries(loaded.value());
  MutexLock guard(mutex_);
  info_ = std::move(loaded).value();
  settled_ = true;
  return answer;
}

Dictionary Bundle::infoDictionary() const {
  MutexLock guard(mutex_);
  settleLocked();
  return deepCopyEntries(info_);
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  MutexLock guard(mutex_);
  settleLocked();
  const Value* value = info_.find(key);
  // A missing key answers a default-constructed Value.
  return value ? value->deepCopy() : Value();
}

void Bundle::setResourcePath(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  MutexLock guard(mutex_);
  resourcePath_ = std::move(directory);
}

std::string Bundle::resourcePath() const {
  MutexLock guard(mutex_);
  return resourcePath_;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  if (name.empty() || name == "." || !isSafeComponent(name) || !isSafeComponent(type)) return std::nullopt;
  std::string fileName(name);
  if (!type.empty()) {
    fileName += '.';
    fileName += type;
  }
  // "a." + ".b" and the like: the joined name must be safe too.
  if (!isSafeComponent(fileName)) return std::nullopt;
  // Takes the mutex itself, so it must be called without holding it.
  std::string directory = resourcePath();
  if (directory.empty()) return std::nullopt;
  // With directory "/res", name "logo" and type "png" this gives "/res/logo.png"; the root is
  // handled apart to avoid "//logo.png".
  std::string path = directory == "/" ? "/" + fileName : directory + "/" + fileName;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return path;
}

}  // namespace platform
