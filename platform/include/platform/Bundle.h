#pragma once
// The application bundle: its information dictionary ("Product ID",
// "Product Version", "CFBundleShortVersionString", "CFBundleVersion",
// "CFBundleName", "Channels", "PackageType", the dictionary "Tovra", ...) and
// its resource directory.
//
//   platform::Bundle::main().setInfoDictionary({{"Product ID", "IPHONE_1"}});
//   auto id = platform::Bundle::main().objectForInfoDictionaryKey("Product ID");
//   bool settings = platform::Bundle::main().pathForResource("Settings", "bundle").has_value();
//
// The host provides the information dictionary, either directly
// (setInfoDictionary) or as a JSON file holding one object
// (loadInfoDictionary). When the host has done neither by the time the main
// bundle's information is first read, the main bundle loads the file named by
// the environment variable ORSALO_BUNDLE_INFO (once; a file that cannot be
// loaded is reported through the diagnostic hook, tag "bundle", and the
// dictionary stays empty). Without any of these the dictionary is empty.
//
// Resources live in the directory set with setResourcePath; until one is
// set, no resource exists.
//
// Every member may be called from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/Result.h"
#include "platform/Value.h"

namespace platform {

/// Names the information file the main bundle loads when the host set none.
inline constexpr std::string_view kBundleInfoEnvironmentVariable = "ORSALO_BUNDLE_INFO";

class Bundle {
 public:
  /// The application's bundle; lives for the process.
  static Bundle& main();

  /// An empty bundle of its own (it never reads ORSALO_BUNDLE_INFO).
  Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  /// Replaces the information dictionary with a deep copy of `info`.
  void setInfoDictionary(const Dictionary& info);

  /// Replaces the information dictionary with the JSON object in the file at
  /// `path` and answers (a copy of) it. A file that cannot be read, is not
  /// JSON or does not hold an object gives an error and leaves the dictionary
  /// in force unchanged.
  Result<Dictionary> loadInfoDictionary(const std::string& path);

  /// A deep copy of the information dictionary.
  Dictionary infoDictionary() const;

  /// A deep copy of the entry under `key`, or nothing.
  Value objectForInfoDictionaryKey(std::string_view key) const;

  /// Sets the resource directory (an empty path: none).
  void setResourcePath(std::string directory);
  /// The resource directory, empty when none is set.
  std::string resourcePath() const;

  /// "<resource directory>/<name>.<type>" (or "<directory>/<name>" for an
  /// empty type) when that file or directory exists. Nothing when no
  /// directory is set, the entry does not exist, or the name or type would
  /// lead anywhere else: an empty name, a name or type holding "/", ".." or a
  /// NUL byte, and the names "." and "..".
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

 private:
  friend class NoDestructor<Bundle>;
  explicit Bundle(bool readsEnvironment);
  // Under mutex_: loads ORSALO_BUNDLE_INFO when nothing was set yet.
  void settleLocked() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  mutable Dictionary info_ GUARDED_BY(mutex_);       // under mutex_
  mutable bool settled_ GUARDED_BY(mutex_) = false;  // under mutex_: info_ set, loaded or environment consulted
  const bool readsEnvironment_;
  std::string resourcePath_ GUARDED_BY(mutex_);  // under mutex_
};

}  // namespace platform
