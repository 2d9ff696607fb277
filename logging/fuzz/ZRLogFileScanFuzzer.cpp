// libFuzzer target for the log file scan: each input becomes the body of a log
// file after an open header; the file is reopened, scanned, read, marked and
// appended to, and checked against a plain reading of the bytes
// (ZRLogFileScanCheck.h). A broken check aborts with what broke.
//
// Build (clang only):
//   CXX=clang++ cmake --preset default -DORSALO_FUZZ=ON
//   cmake --build build/default --target trelwick_ZRLogFileScanFuzzer
//   build/default/logging/fuzz/trelwick_ZRLogFileScanFuzzer -max_total_time=60 CORPUS_DIR logging/fuzz/corpus

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ZRLogFileScanCheck.h"
#include "host/HostServices.h"
#include "platform/Sandbox.h"

namespace {

std::string& fuzzHome() {
  static std::string home;
  return home;
}

void removeFuzzHome() {
  std::error_code ignored;
  if (!fuzzHome().empty()) std::filesystem::remove_all(fuzzHome(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orsalo-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  fuzzHome() = pattern;
  std::atexit(removeFuzzHome);
  platform::setHomeDirectory(pattern);
  host::HostServices services;
  services.sink = std::make_shared<trelwick::fuzzing::DiscardingSink>();
  host::installHostServices(services);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto outcome = trelwick::fuzzing::checkScanInput(data, size);
  if (!outcome.broken.empty()) {
    std::fprintf(stderr, "ZRLogFile scan check broken: %s\n", outcome.broken.c_str());
    std::abort();
  }
  return 0;
}
