// Throughput of one large download to disk, from the reference gateway on 127.0.0.1:
//
//   manager   ZRDownloadManager: the transfer on the download thread, each chunk written
//             to the temporary file through the platform's output stream, then moved into
//             place; the iteration ends when the completion has run on the main thread
//   curl_o    the baseline: the curl program (`curl -s -o FILE URL`), started for each
//             download, the same file from the same gateway in the same run
//
// The file is 256 MiB (--size_mib=N for another size, at least 256 for the target). Each
// iteration downloads it once; the runs are interleaved repetitions (the shared run options),
// and their medians are compared:
//
//   ratio manager/curl -o: X.XX (target >= 0.95)
//
// Then the peak resident memory of this process during one download of a 32 MiB file and
// of the large file (the kernel's high-water mark, reset before each):
//
//   peak resident growth: 32 MiB file X MB, 256 MiB file Y MB (target: independent of the file's size)
//
// It is a measurement, not a test: it exits 0 whatever the figures are.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "RecordingReporter.h"
#include "gateway/Gateway.h"
#include "nembril/HttpClient/ZRDownloadManager.h"
#include "platform/Sync.h"

extern char** environ;

namespace {

constexpr const char* kManagerName = "manager";
constexpr const char* kCurlName = "curl_o";
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSmallBytes = 32 * kMiB;

std::uint64_t gFileBytes = 256 * kMiB;
std::unique_ptr<gateway::Gateway> gGateway;
std::string gFilesDirectory;

bool writePattern(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uint64_t written = 0; out && written < size; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
  return static_cast<bool>(out);
}

// One download through the manager; false when it failed.
bool managerDownload(const std::string& url) {
  platform::Event done;
  bool ok = false;
  auto task = nembril::ZRDownloadManager::sharedDownloadMgr()->downloadFileWithAppKey(
      "bench", platform::URL::parse(url),
      [&](const std::optional<std::string>& path, const std::optional<platform::Error>& error) {
        ok = path.has_value() && !error;
        done.signal();
      });
  if (!task) return false;
  done.wait();
  return ok;
}

void managerBench(benchmark::State& state) {
  const std::string url = gGateway->url("/files/large.bin");
  for (auto _ : state) {
    if (!managerDownload(url)) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gFileBytes));
}

void curlBench(benchmark::State& state) {
  const std::string url = gGateway->url("/files/large.bin");
  const std::string output = gFilesDirectory + "/../curl-output.bin";
  for (auto _ : state) {
    std::vector<std::string> arguments = {"curl", "-s", "-o", output, url};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed (is the curl program installed?)");
      break;
    }
  }
  std::remove(output.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gFileBytes));
}

// The process's peak resident size (VmHWM), in bytes.
std::uint64_t peakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

std::uint64_t currentResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// The growth of the peak resident size over one download of `url` (the peak reset first).
std::uint64_t peakGrowthDuring(const std::string& url) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = currentResident();
  managerDownload(url);
  const std::uint64_t peak = peakResident();
  return peak > before ? peak - before : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0) {
      gFileBytes = std::strtoull(argv[i] + 11, nullptr, 10) * kMiB;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  if (!bench::initialize(count, rest.data())) return 1;
  const auto home = bench::useTemporaryHome("download_bench");
  if (!home) return 1;
  gFilesDirectory = *home + "/files";
  std::filesystem::create_directories(gFilesDirectory);
  if (!writePattern(gFilesDirectory + "/large.bin", gFileBytes) ||
      !writePattern(gFilesDirectory + "/small.bin", kSmallBytes)) {
    std::fprintf(stderr, "download_bench: cannot write the files to download\n");
    return 1;
  }
  gateway::GatewayOptions options;
  options.filesDirectory = gFilesDirectory;
  options.databasePath = *home + "/gateway.db";
  gGateway = std::make_unique<gateway::Gateway>(options);
  if (!gGateway->start()) {
    std::fprintf(stderr, "download_bench: the gateway did not start\n");
    return 1;
  }

  benchmark::RegisterBenchmark(kCurlName, curlBench)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kManagerName, managerBench)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  const bench::RecordingReporter reporter = bench::RecordingReporter::runAll();

  const double manager = reporter.rate(kManagerName);
  const double curl = reporter.rate(kCurlName);
  std::printf("\nMB/s (%llu MiB file to disk): manager %.0f, curl -o %.0f\n",
              static_cast<unsigned long long>(gFileBytes / kMiB), manager / 1e6, curl / 1e6);
  std::printf("ratio manager/curl -o: %.2f (target >= 0.95)\n", curl > 0 ? manager / curl : 0.0);

  const std::uint64_t small = peakGrowthDuring(gGateway->url("/files/small.bin"));
  const std::uint64_t large = peakGrowthDuring(gGateway->url("/files/large.bin"));
  std::printf(
      "peak resident growth: %llu MiB file %.1f MB, %llu MiB file %.1f MB (target: independent of the file's size)\n",
      static_cast<unsigned long long>(kSmallBytes / kMiB), small / 1e6,
      static_cast<unsigned long long>(gFileBytes / kMiB), large / 1e6);

  gGateway->stop();
  std::filesystem::remove_all(*home);
  return 0;
}
