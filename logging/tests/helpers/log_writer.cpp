// A process of its own for the tests that need earlier runs: it writes records
// through the log manager (its own run code, its own files in the home named
// by ORSALO_HOME), or delivers what earlier runs left, and exits.
//
//   log_writer write [--server URL] --record TYPE,BIZ,COUNT,PREFIX ...
//       writes COUNT records "<PREFIX>-<i>$$" of log type TYPE and business
//       type BIZ ("-" for none), waits until they are on disk and exits.
//   log_writer stream --biz BIZ [--nonce TEXT] [--progress N] [--pad P]
//       writes records "<BIZ>-<nonce>-<i>:<padding>$$" (0 to P padding bytes,
//       so many records cross a page boundary) until it is killed, uploads
//       off; after every N records on disk prints a line "<records on disk>".
//       The nonce (default: the process id) keeps the texts of one writer
//       apart from every other's; a caller that runs many writers gives each
//       its own, as process ids are reused.
//   log_writer deliver --server URL
//       runs the start-up checks at once, flushes every list, waits until
//       nothing is pending or in flight, prints "delivered" and exits 0
//       (exit 3 when that takes longer than 30 s).
//
// It exits with _Exit: the log pipeline's threads are never torn down.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../LogTestSupport.h"
#include "platform/Sync.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace {

using trelwick::ZRLogManager;
using trelwick::testing::drainExecutor;
using trelwick::testing::makeContext;

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: log_writer write [--server URL] --record TYPE,BIZ,COUNT,PREFIX ...\n"
               "       log_writer stream --biz BIZ [--nonce TEXT] [--progress N] [--pad P]\n"
               "       log_writer deliver --server URL\n");
  finish(2);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

int writeRecords(const std::vector<std::string>& records) {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  for (const std::string& record : records) {
    const auto parts = split(record, ',');
    if (parts.size() != 4) usage();
    const int type = std::atoi(parts[0].c_str());
    const std::string biz = parts[1] == "-" ? std::string() : parts[1];
    const int count = std::atoi(parts[2].c_str());
    for (int i = 0; i < count; ++i) {
      manager.writeLogWithContext(makeContext(type, biz, parts[3] + "-" + std::to_string(i) + "$$"));
    }
  }
  drainExecutor();
  return 0;
}

[[noreturn]] void stream(const std::string& biz, const std::string& nonce, long progress, long pad) {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  manager.setUploadableByUser(false);
  const std::string prefix = biz + "-" + nonce + "-";
  // The padding lengths differ from run to run; the texts stay unique through the nonce.
  const std::uint64_t seed = std::hash<std::string>{}(nonce) ^ static_cast<std::uint64_t>(::getpid());
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull;
  for (long i = 0;; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const auto padding = pad > 0 ? static_cast<std::size_t>((state >> 33) % static_cast<std::uint64_t>(pad + 1)) : 0;
    manager.writeLogWithContext(
        makeContext(16, biz, prefix + std::to_string(i) + ":" + std::string(padding, 'x') + "$$"));
    if ((i + 1) % progress == 0) {
      drainExecutor();
      std::printf("%ld\n", i + 1);
      std::fflush(stdout);
    }
  }
}

bool nothingPending() {
  return trelwick::testing::onExecutor([] {
    ZRLogManager& manager = ZRLogManager::sharedInstance();
    if (!manager.indexArray()->empty() || !manager.uploadingIndex().empty()) return false;
    for (const auto& [biz, list] : manager.bizTypeDictionary()) {
      if (list && !list->empty()) return false;
    }
    return true;
  });
}

[[noreturn]] void deliver() {
  ZRLogManager& manager = ZRLogManager::sharedInstance();
  platform::Event batchEnded;
  manager.setUploadObserver([&batchEnded](const trelwick::ZRLogUploadOutcome&) { batchEnded.signal(); });
  manager.checkLogs();
  manager.flushAllLog();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    batchEnded.reset();
    if (nothingPending()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "log_writer: records still pending after 30 s\n");
      finish(3);
    }
    batchEnded.waitFor(1);
  }
  std::printf("delivered\n");
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string_view mode = argv[1];
  std::string server;
  std::string biz;
  std::string nonce = std::to_string(::getpid());
  long progress = 100;
  long pad = 0;
  std::vector<std::string> records;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    if (arg == "--server") {
      server = argv[++i];
    } else if (arg == "--record") {
      records.emplace_back(argv[++i]);
    } else if (arg == "--biz") {
      biz = argv[++i];
    } else if (arg == "--nonce") {
      nonce = argv[++i];
    } else if (arg == "--progress") {
      progress = std::max(1L, std::atol(argv[++i]));
    } else if (arg == "--pad") {
      pad = std::max(0L, std::atol(argv[++i]));
    } else {
      usage();
    }
  }
  if (!server.empty()) trelwick::ZRLogSetLogServerURL(server);

  if (mode == "write") finish(writeRecords(records));
  if (mode == "stream" && !biz.empty()) stream(biz, nonce, progress, pad);
  if (mode == "deliver" && !server.empty()) deliver();
  usage();
}
