/*
 * Checks how the home directory is chosen, how the standard directories below it are created, and
 * how temporary homes come and go. The getters return a path and also create the directory, so
 * cases compare the string and then look at the disk. Home setting, application name and
 * environment are shared by the whole process; the fixture resets the first two around its cases,
 * and a scoped object restores the variables.
 */
#include "platform/Sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/testing/TemporaryHome.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // No value unsets the variable, while an empty string sets it to empty; the precedence table
  // needs both states. The name is kept as a pointer, so it must outlive the object, as a literal
  // does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because the pointer from getenv may not survive the setenv or unsetenv
    // that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means that the variable did not exist, so it is removed again instead of being
  // left set to an empty value.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs with the sandbox settings cleared and the base of the test's own
// temporary home at hand for paths.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the reset, which clears the home setting this path comes from.
    base_ = hostHomeDirectory();
    ASSERT_FALSE(base_.empty()) << "the test main sets a temporary home";
    resetForTesting();
  }
  void TearDown() override { resetForTesting(); }

  std::string base_;
};

// Symbolic links are resolved so that the result can be compared with a canonical path. An unset
// or empty TMPDIR falls back to /tmp.
std::string temporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::weakly_canonical((tmp && *tmp) ? tmp : "/tmp").string();
}

// The mask drops the file type and keeps the permission and special bits: a directory with mode
// 040700 gives 0700. A failed stat gives 0, which cannot pass for 0700.
mode_t permissions(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST_F(SandboxTest, HomePrecedence) {
  using Env = std::optional<std::string>;
  struct Case {
    const char* what;
    std::string host;  // relative to the test's base; empty: none
    Env orsaloHome, xdgDataHome, home;
    std::string expected;
  };
  const Env none;
  // Lower-ranked candidates stay set in the rows to show that they lose. The trailing slash of
  // "host/", "env/" and "xdg/" must be gone from the result, and only the XDG and HOME rows append
  // the application name.
  const std::vector<Case> cases = {
      {"host setting wins", "host/", "env", "xdg", "user", "host"},
      {"then ORSALO_HOME", "", "env/", "xdg", "user", "env"},
      {"empty ORSALO_HOME is unset", "", "", "xdg", "user", "xdg/orsalo/demo"},
      {"then XDG_DATA_HOME", "", none, "xdg/", "user", "xdg/orsalo/demo"},
      {"relative XDG_DATA_HOME is ignored", "", none, "relative", "user", "user/.local/share/orsalo/demo"},
      {"then HOME", "", none, none, "user", "user/.local/share/orsalo/demo"},
  };
  setApplicationName("demo");
  // Unset, empty and "relative" pass through unchanged because those states are what their rows
  // test; "xdg/" becomes base_ + "/xdg/".
  auto underBase = [&](const Env& relative) -> Env {
    if (!relative || relative->empty() || *relative == "relative") return relative;
    return base_ + "/" + *relative;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so the variables are restored before the next row sets its own.
    ScopedEnv orsalo("ORSALO_HOME", underBase(c.orsaloHome));
    ScopedEnv xdg("XDG_DATA_HOME", underBase(c.xdgDataHome));
    ScopedEnv home("HOME", underBase(c.home));
    setHomeDirectory(c.host.empty() ? std::string() : base_ + "/" + c.host);
    std::string expected = base_ + "/" + c.expected;
    EXPECT_EQ(homeDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

TEST_F(SandboxTest, ApplicationNameDefaultsToTheExecutable) {
  EXPECT_EQ(applicationName(), "platform_SandboxTest");
  setApplicationName("a/b");
  // The slash is replaced, so the name stays a single path component.
  EXPECT_EQ(applicationName(), "a_b");
  setApplicationName("");
  EXPECT_EQ(applicationName(), "platform_SandboxTest");
}

TEST_F(SandboxTest, DirectoriesAreCreatedUnderTheHomeWithOwnerOnlyAccess) {
  const std::string home = base_ + "/new/home";  // neither level exists yet
  setHomeDirectory(home);
  struct Case {
    std::string (*getter)();
    const char* relative;
  };
  const Case cases[] = {
      {libraryDirectory, "/Library"},
      {cachesDirectory, "/Library/Caches"},
      {preferencesDirectory, "/Library/Preferences"},
      {documentsDirectory, "/Documents"},
      {temporaryDirectory, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    std::string path = c.getter();
    EXPECT_EQ(path, home + c.relative);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(permissions(path), 0700u);
  }
  // The parent levels made along the way get the same restricted mode as the final directories.
  EXPECT_EQ(permissions(base_ + "/new"), 0700u);
  EXPECT_EQ(permissions(home), 0700u);
  EXPECT_EQ(homeDirectory(), home);
}

TEST_F(SandboxTest, UncreatableDirectoryIsReportedAndStillReturnsItsPath) {
  std::vector<std::string> reports;
  setDiagnosticHook([&](std::string_view tag, std::string_view message) {
    reports.push_back(std::string(tag) + ": " + std::string(message));
  });
  // The temporary stream closes at the end of the statement, leaving a regular file where the home
  // path needs a directory.
  std::ofstream(base_ + "/file") << "in the way";
  setHomeDirectory(base_ + "/file/home");
  EXPECT_EQ(cachesDirectory(), base_ + "/file/home/Library/Caches");
  // The hook refers to the local reports vector, so it is removed before that goes out of scope.
  setDiagnosticHook({});
  EXPECT_FALSE(fs::exists(base_ + "/file/home"));
  // Several levels are missing below the file, yet one call gives one report, naming the wanted
  // directory and the ancestor that stopped it.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "sandbox: cannot create directory " + base_ + "/file/home/Library/Caches (at " + base_ +
                            "/file): Not a directory");
}

TEST(TemporaryHomeTest, NestedHomeIsFreshAndRemovedWithItsTree) {
  const std::string outer = homeDirectory();
  std::string inner;
  {
    testing::TemporaryHome home;
    inner = home.path();
    EXPECT_NE(inner, outer);
    EXPECT_EQ(homeDirectory(), inner);
    std::ofstream(documentsDirectory() + "/note.txt") << "kept until the home goes";
    EXPECT_TRUE(fs::exists(inner + "/Documents/note.txt"));
  }
  EXPECT_FALSE(fs::exists(inner));
  EXPECT_EQ(homeDirectory(), outer);  // the previous setting is back
}

TEST(TemporaryHomeTest, KeptOnRequest) {
  std::string path;
  {
    // Declared before the home and so destroyed after it: the variable is still set while the
    // home's destructor runs.
    ScopedEnv keep("ORSALO_KEEP_TEST_HOME", "1");
    testing::TemporaryHome home;
    path = home.path();
  }
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove_all(path);
}

// The test main gives each test case a home of its own: new, empty, in the
// temporary directory. When the cases run in one process, the second also sees
// that the first one's home is gone.
class PerTestHome : public ::testing::TestWithParam<int> {
 protected:
  // Static because each case gets a new fixture object; it carries the home path from the first
  // case to the second.
  static inline std::string previous_;
};

TEST_P(PerTestHome, IsFreshAndEmpty) {
  const std::string home = homeDirectory();
  const fs::path canonical = fs::canonical(home);
  EXPECT_EQ(canonical.parent_path().string(), temporaryRoot());
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
  EXPECT_EQ(canonical.filename().string().rfind("orsalo-test-", 0), 0u) << canonical;
  EXPECT_TRUE(fs::is_empty(home));

  std::ofstream(home + "/marker") << "written by one test";
  EXPECT_TRUE(fs::exists(canonical / "marker"));

  // Empty in the first case, and also in the second when each case runs in its own process; then
  // there is nothing to compare.
  if (!previous_.empty()) {
    EXPECT_NE(home, previous_);
    EXPECT_FALSE(fs::exists(previous_));
  }
  previous_ = home;
}

// The values themselves are not read; two of them simply make the test run twice.
INSTANTIATE_TEST_SUITE_P(TwoCases, PerTestHome, ::testing::Values(1, 2));

}  // namespace
}  // namespace platform
