#pragma once
// A ZRLogMgr for tests: keeps every callback handed to addExcuteBlockAfterUpload
// and runs them when the test says the host has uploaded its diagnosis logs.
//
//   auto mgr = std::make_shared<host::testing::RecordingLogMgr>();
//   services.logMgr = mgr;  host::installHostServices(services);
//   ...                               // the log manager registers its callback
//   ASSERT_EQ(mgr->callbackCount(), 1u);
//   mgr->simulateUpload();            // runs the callbacks on the calling thread

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "host/ZRLogMgr.h"

namespace host::testing {

class RecordingLogMgr final : public ZRLogMgr {
 public:
  void addExcuteBlockAfterUpload(std::function<void()> block) override {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
  }

  std::size_t callbackCount() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
  }

  /// Runs every recorded callback (the host finished a diagnosis upload).
  void simulateUpload() {
    std::vector<std::function<void()>> blocks;
    {
      std::lock_guard lock(mutex_);
      blocks = blocks_;
    }
    for (auto& block : blocks) {
      if (block) block();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> blocks_;
};

}  // namespace host::testing
