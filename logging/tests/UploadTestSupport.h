#pragma once
// Helpers for the upload engine's tests: an in-process reference gateway the
// uploads go to, and a collector of batch outcomes to wait on.
//
// Waiting: an upload's answer comes back over a real socket, so the tests wait
// for the engine's own report (ZRLogManager::setUploadObserver) with a bound
// in real time; nothing sleeps. Time-based behaviour (pauses, scripted
// delays) runs on the test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/Gateway.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"

namespace trelwick::testing {

/// The reference gateway on 127.0.0.1 (an ephemeral port, its database in the
/// test's home), and every upload of the process pointed at it through the
/// configured log server address.
class TestGateway {
 public:
  /// With `pointUploadsHere` NO the gateway runs but the addresses are left alone.
  explicit TestGateway(bool pointUploadsHere = true) {
    auto port = gateway_.start();
    if (!port) throw std::runtime_error("gateway did not start: " + port.error());
    if (pointUploadsHere) ZRLogSetLogServerURL(uploadURL());
  }

  gateway::Gateway& operator*() { return gateway_; }
  gateway::Gateway* operator->() { return &gateway_; }
  std::string uploadURL() const { return gateway_.url("/loggw/logUpload.do"); }

 private:
  gateway::Gateway gateway_;
};

/// Every batch outcome the manager reports, in order.
class UploadOutcomes {
 public:
  UploadOutcomes() {
    ZRLogManager::sharedInstance().setUploadObserver([this](const ZRLogUploadOutcome& outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(outcome);
      changed_.notify_all();
    });
  }
  ~UploadOutcomes() { ZRLogManager::sharedInstance().setUploadObserver({}); }
  UploadOutcomes(const UploadOutcomes&) = delete;
  UploadOutcomes& operator=(const UploadOutcomes&) = delete;

  /// Waits until `count` batches have ended in all; false after `seconds` of real time.
  bool waitFor(std::size_t count, double seconds = 30) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return outcomes_.size() >= count; });
  }

  std::vector<ZRLogUploadOutcome> all() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }

  std::size_t successes() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& outcome : outcomes_) n += outcome.success ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ZRLogUploadOutcome> outcomes_;
};

/// The texts of `records` joined as the engine sent them: each with its "$$".
inline std::string joinedRecords(const std::vector<gateway::Record>& records) {
  std::string text;
  for (const auto& record : records) {
    text += record.text;
    if (record.complete) text += "$$";
  }
  return text;
}

}  // namespace trelwick::testing
