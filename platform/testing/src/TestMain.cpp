// The main of every test program: each test case runs with a fresh temporary
// home of its own (platform::homeDirectory() points into it), removed when the
// test ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/testing/TemporaryHome.h"

namespace {

class TemporaryHomeListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    home_ = std::make_unique<platform::testing::TemporaryHome>();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { home_.reset(); }

 private:
  std::unique_ptr<platform::testing::TemporaryHome> home_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TemporaryHomeListener);
  return RUN_ALL_TESTS();
}
