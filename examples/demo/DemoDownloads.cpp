/*
 * Fetches a list of URLs one after another through the shared download manager and checks each
 * finished file against an expected MD5 and the reported size. The manager's callbacks fill a
 * shared attempt record, while the calling thread polls that record, passes progress to the
 * reporter and decides whether to try again. An interrupt flag is looked at between plans, between
 * attempts and during each wait. The file helpers hash a file in blocks and write a repeatable
 * sample file.
 */
#include "DemoDownloads.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "nembril/HttpClient/ZRDownloadManager.h"
#include "platform/Sync.h"
#include "platform/URL.h"

namespace demo {

namespace {

// How often the progress line is renewed while a download runs.
constexpr double kProgressEvery = 0.1;

// What one attempt came to, filled on the main thread.
struct Attempt {
  // Guards path and error only; the byte counters are atomics because the progress loop reads them
  // without the lock.
  std::mutex mutex;
  std::optional<std::string> path;
  std::optional<std::string> error;
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> total{0};
  platform::Event done;
};

// Counts in decimal megabytes: 2500000 bytes gives "2.5 MB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

// Without a "?" or "#" the search yields npos, and substr then keeps the whole URL.
std::string shownURL(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string md5OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return {};
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last block is usually short and sets the stream's fail state, yet gcount still tells how
    // many bytes arrived, so they are hashed before the loop tests the stream.
    if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Ending at end of file is normal; only a real read error makes the result empty.
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0xa7 becomes "a7".
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

bool writeSampleFile(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 16);
  // The fixed, nonzero seed makes each run write the same bytes; from zero, the shifts and xors
  // below would yield zeros forever.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; out && written < size;) {
    for (char& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    // Cuts the last block to size: for 100000 bytes the writes are 65536 and then 34464.
    const std::uint64_t count = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(count));
    written += count;
  }
  // Closing flushes what is still buffered, so a late write failure shows in the state returned
  // next.
  out.close();
  return static_cast<bool>(out);
}

std::vector<DownloadResult> runDownloads(const std::vector<DownloadPlan>& plans, int retries,
                                         const DownloadReporter& reporter, const std::atomic<bool>& interrupted) {
  auto manager = nembril::ZRDownloadManager::sharedDownloadMgr();
  std::vector<DownloadResult> results;
  for (const DownloadPlan& plan : plans) {
    if (interrupted.load()) break;
    DownloadResult result;
    result.url = plan.url;
    const std::string shown = shownURL(plan.url);
    const auto url = platform::URL::parse(plan.url);
    // With retries at 2 the body runs for attempts 0, 1 and 2, three tries at most.
    while (!result.ok && result.attempts <= retries && !interrupted.load()) {
      ++result.attempts;
      // Shared with both callbacks, so they still have a valid record if an interrupt ends the
      // wait first.
      auto attempt = std::make_shared<Attempt>();
      auto request = std::make_shared<nembril::ZRDownloadRequest>(
          "demo", url, [attempt](const std::optional<std::string>& path, const std::optional<platform::Error>& error) {
            {
              std::lock_guard lock(attempt->mutex);
              attempt->path = path;
              if (error)
                attempt->error =
                    error->localizedDescription() + " (" + error->domain() + " " + std::to_string(error->code()) + ")";
            }
            // Signalled after the fields are set, so the woken thread finds the outcome in place.
            attempt->done.signal();
          });
      request->progressBlock = [attempt](std::uint64_t read, std::uint64_t total, float) {
        attempt->read = read;
        attempt->total = total;
      };
      if (!manager->downloadFileWithReq(request)) {
        result.error = "refused: not an http or https URL, or already being downloaded";
        break;
      }
      // Off a terminal a line at every quarter of the file, and one where the attempt ended.
      auto line = [&] {
        const std::uint64_t read = attempt->read, total = attempt->total;
        return "download  " + shown + ": " + megabytes(read) + (total ? " of " + megabytes(total) : "") +
               (total ? " (" + std::to_string(read * 100 / total) + "%)" : "") + ", attempt " +
               std::to_string(result.attempts);
      };
      std::uint64_t quarterShown = 0;
      while (!attempt->done.waitFor(kProgressEvery) && !interrupted.load()) {
        const std::uint64_t read = attempt->read, total = attempt->total;
        // With 4100000 of 8000000 bytes read this is 2, a milestone if 0 or 1 was shown before; an
        // unknown total stays at 0.
        const std::uint64_t quarter = total ? read * 4 / total : 0;
        reporter.update(line(), quarter > quarterShown);
        quarterShown = std::max(quarterShown, quarter);
      }
      reporter.update(line(), true);
      // Tests the event, not the flag, so a download that finished just as the interrupt came is
      // still recorded.
      if (!attempt->done.isSignaled()) break;  // interrupted
      std::lock_guard lock(attempt->mutex);
      if (attempt->path) {
        result.path = *attempt->path;
        result.md5 = md5OfFile(result.path);
        std::error_code error;
        result.bytes = std::filesystem::file_size(result.path, error);
        const std::uint64_t total = attempt->total;
        if (plan.expectedMd5 && result.md5 != *plan.expectedMd5) {
          result.error = "the file's MD5 " + result.md5 + " is not the source's " + *plan.expectedMd5;
        } else if (total != 0 && result.bytes != total) {
          result.error = "the file has " + std::to_string(result.bytes) + " of " + std::to_string(total) + " bytes";
        } else {
          result.ok = true;
          // Drops the message left by an earlier failed attempt.
          result.error.clear();
        }
        // A complete file with wrong bytes is not asked for again: it would come the same way.
        break;
      }
      result.error = attempt->error.value_or("failed");
      const std::uint64_t held = attempt->read;
      reporter.note("download  " + shown + ": attempt " + std::to_string(result.attempts) + " failed: " + result.error +
                    (result.attempts <= retries ? "; asking again (" + megabytes(held) + " kept to resume from)" : ""));
    }
    reporter.note("download  " + shown + ": " +
                  (result.ok ? "complete, " + std::to_string(result.bytes) + " bytes, md5 " + result.md5 + ", " +
                                   std::to_string(result.attempts) + " attempt" + (result.attempts == 1 ? "" : "s")
                             : "NOT DOWNLOADED: " + result.error));
    // Failed and interrupted plans are recorded too; plans never begun have no entry, so the list
    // can be shorter than the plans.
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace demo
