#pragma once
// The demo's downloads: each URL through the network library's download
// manager into the application's caches, asked again after a failure (the
// download then resumes from its temporary file).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace demo {

struct DownloadResult {
  std::string url;
  bool ok = false;
  /// The final file, when the download completed.
  std::string path;
  std::uint64_t bytes = 0;
  /// MD5 of the final file, lower-case hexadecimal; empty without one.
  std::string md5;
  int attempts = 0;
  /// The last failure ("" when none).
  std::string error;
};

struct DownloadPlan {
  std::string url;
  /// The MD5 the file must have, when the demo knows it (its own gateway's sample).
  std::optional<std::string> expectedMd5;
};

struct DownloadReporter {
  /// A progress line; `milestone` lines are shown off a terminal too.
  std::function<void(const std::string& text, bool milestone)> update;
  /// A line that stays.
  std::function<void(const std::string& text)> note;
};

/// Downloads every plan in turn, each tried at most 1 + `retries` times. Stops early (with
/// what was reached) once `interrupted` is set.
std::vector<DownloadResult> runDownloads(const std::vector<DownloadPlan>& plans, int retries,
                                         const DownloadReporter& reporter, const std::atomic<bool>& interrupted);

/// MD5 of the file at `path` in lower-case hexadecimal; "" when it cannot be read.
std::string md5OfFile(const std::string& path);

/// Writes `size` bytes of a fixed pseudo-random pattern to `path`; false when it cannot.
bool writeSampleFile(const std::string& path, std::uint64_t size);

/// The URL without its query and fragment, as the demo prints it.
std::string shownURL(const std::string& url);

}  // namespace demo
