#pragma once
// A fresh home directory for one test. The common test main gives every test
// case one of its own; a test that needs another (say, to see what survives a
// change of home) makes one itself:
//
//   platform::testing::TemporaryHome home;   // platform::homeDirectory() == home.path()
//
// The constructor makes a new directory "orsalo-test-XXXXXX" under $TMPDIR (or
// /tmp) and makes it the host's home setting; the destructor puts the previous
// setting back and removes the tree, unless ORSALO_KEEP_TEST_HOME=1, in which
// case it prints the path to standard error and keeps it.

#include <string>

namespace platform::testing {

class TemporaryHome {
 public:
  /// Throws std::system_error when the directory cannot be made.
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previousHome_;
};

}  // namespace platform::testing
