#pragma once
// A diagnostic sink for tests of every layer: records each line it gets.
//
//   auto sink = std::make_shared<host::testing::RecordingSink>();
//   host::HostServices services;
//   services.sink = sink;
//   host::installHostServices(services);
//   ...
//   EXPECT_TRUE(sink->contains("LogMonitor", "trigger flush all log for diagnosis."));
//
// Safe for concurrent writes and reads.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/DiagnosticSink.h"

namespace host::testing {

class RecordingSink final : public DiagnosticSink {
 public:
  struct Line {
    std::string tag;
    int level = 0;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
  };

  void write(std::string_view tag, int level, std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{std::string(tag), level, std::string(line)});
  }

  /// Every line so far, in the order received.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  /// The texts of the lines with `tag`, in order.
  std::vector<std::string> texts(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.tag == tag) out.push_back(line.text);
    }
    return out;
  }

  /// True when a line with `tag` and exactly `text` arrived.
  bool contains(std::string_view tag, std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& line) { return line.tag == tag && line.text == text; });
  }

  /// True when a line with `tag` whose text contains `fragment` arrived.
  bool containsFragment(std::string_view tag, std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
      return line.tag == tag && line.text.find(fragment) != std::string::npos;
    });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace host::testing
