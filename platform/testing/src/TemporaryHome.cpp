/*
 * Swaps the process's home setting for a new directory while the object lives. The previous
 * setting is saved before the swap, so nested homes must end in reverse order to restore the right
 * one.
 */
#include "platform/testing/TemporaryHome.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Sandbox.h"

namespace platform::testing {
namespace {

std::string temporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = (tmp && *tmp) ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool keepRequested() {
  const char* keep = std::getenv("ORSALO_KEEP_TEST_HOME");
  return keep && std::string_view(keep) == "1";
}

}  // namespace

TemporaryHome::TemporaryHome() {
  std::string pattern = temporaryRoot() + "/orsalo-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = buffer.data();
  previousHome_ = platform::hostHomeDirectory();
  platform::setHomeDirectory(path_);
}

TemporaryHome::~TemporaryHome() {
  platform::setHomeDirectory(previousHome_);
  if (keepRequested()) {
    std::fprintf(stderr, "[ TemporaryHome ] kept %s\n", path_.c_str());
    return;
  }
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace platform::testing
