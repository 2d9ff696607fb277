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
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/Gateway.h"
#include "platform/testing/TestClock.h"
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
  bool started() const { return gateway_.isRunning(); }

  /// The texts the gateway stored for `bizCode` (and `event`, when given).
  std::vector<std::string> texts(const std::string& bizCode, std::optional<std::string> event = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& record : gateway_.records({.bizCode = bizCode, .event = std::move(event)})) {
      out.push_back(record.text);
    }
    return out;
  }

 private:
  gateway::Gateway gateway_;
};

/// Every batch outcome the manager reports, in order. What it collects lives
/// as long as the observer does, so a batch ending while a test winds down
/// finds it still there.
class UploadOutcomes {
 public:
  UploadOutcomes() : state_(std::make_shared<State>()) {
    ZRLogManager::sharedInstance().setUploadObserver([state = state_](const ZRLogUploadOutcome& outcome) {
      std::lock_guard lock(state->mutex);
      state->outcomes.push_back(outcome);
      state->changed.notify_all();
    });
  }
  ~UploadOutcomes() { ZRLogManager::sharedInstance().setUploadObserver({}); }
  UploadOutcomes(const UploadOutcomes&) = delete;
  UploadOutcomes& operator=(const UploadOutcomes&) = delete;

  /// Waits until `count` batches have ended in all; false after `seconds` of real time.
  bool waitFor(std::size_t count, double seconds = 30) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->outcomes.size() >= count; });
  }

  std::vector<ZRLogUploadOutcome> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcomes;
  }

  std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcomes.size();
  }

  std::size_t successes() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& outcome : state_->outcomes) n += outcome.success ? 1 : 0;
    return n;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ZRLogUploadOutcome> outcomes;
  };
  std::shared_ptr<State> state_;
};

/// Moves the test clock a second at a time until `count` batches have ended.
/// For answers the gateway holds on the test clock: it starts holding one a
/// moment after it has counted the request, so a single step could come too
/// early.
inline bool advanceUntilEnded(platform::testing::TestClock& clock, UploadOutcomes& outcomes, std::size_t count) {
  for (int step = 0; step < 300; ++step) {
    clock.advance(1);
    if (outcomes.waitFor(count, 0.1)) return true;
  }
  return false;
}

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
