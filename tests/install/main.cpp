// A program outside the tree that uses the installed libraries: it writes one behavior record
// through the logging facade and checks that the record reached a log file in its home directory
// (ORSALO_HOME). Uploads stay off, so nothing is sent anywhere. From the network library it takes
// the device extra parameters and finds a message class of the protocol-buffer runtime by name.
//
// Prints the log file's path and exits 0 when the record is there and the network library
// answers, 1 otherwise.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "nembril/RPC/KMPBMessageClass.h"
#include "nembril/Utils/KMCTUInfo.h"
#include "platform/Sandbox.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace {

constexpr const char* kSeed = "install-consumer-record";

// The first ".log" file under `dir` that holds `text`; "" when none does.
std::string logFileHolding(const std::filesystem::path& dir, const std::string& text) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.find(text) != std::string::npos) return entry.path().string();
  }
  return {};
}

}  // namespace

int main() {
  const platform::Value extra = nembril::KMCTUInfo().dictionaryOfDeference();
  if (extra.asDictionary()->get("systemType") != platform::Value("iphone") ||
      !nembril::KMPBIsMessageClass("google.protobuf.Any")) {
    std::fprintf(stderr, "the network library did not answer: %s\n", extra.description().c_str());
    return 1;
  }
  trelwick::ZRLogManager::sharedInstance().setUploadableByUser(false);
  trelwick::ZRRemoteLogger::writeLogWithActionId("clicked", platform::Value(), "consumer", kSeed, "");
  // The write is queued on the pipeline's executor: wait until it has run.
  trelwick::ZRLogSerialExecutor::executeTaskSync([] {});

  const std::string file = logFileHolding(trelwick::ZRLogDir(), kSeed);
  if (file.empty()) {
    std::fprintf(stderr, "no log file under %s holds the record (home %s)\n", trelwick::ZRLogDir().c_str(),
                 platform::homeDirectory().c_str());
    return 1;
  }
  std::printf("%s\n", file.c_str());
  return 0;
}
