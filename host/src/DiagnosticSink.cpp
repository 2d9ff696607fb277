/*
 * Carries each diagnostic line, with its tag and level, to the sink of the host services in force,
 * or to standard error when that set has none. The log wrapper at the end feeds the same path, so
 * wrapper lines reach whatever sink is installed at the time of writing.
 */
#include "host/DiagnosticSink.h"

#include <cstdio>
#include <string>

#include "HostState.h"
#include "host/ZRLogOCWrapper.h"

namespace host {
namespace {

class StandardErrorSink final : public DiagnosticSink {
 public:
  void write(std::string_view tag, int level, std::string_view line) override {
    std::string text;
    // The 16 spare bytes cover 7 of punctuation and newline and leave 9 for the level; tag "host",
    // level 2 and line "x" give "[host] (2) x".
    text.reserve(tag.size() + line.size() + 16);
    text += '[';
    text += tag;
    text += "] (";
    text += std::to_string(level);
    text += ") ";
    text += line;
    text += '\n';
    // One call per line: stdio locks the stream, so concurrent lines do not interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
};

class SinkLogWrapper final : public ZRLogOCWrapper {
 public:
  void writeInfo(std::string_view tag, std::string_view line) override {
    writeDiagnosticLine(tag, kDiagnosticLevelInfo, line);
  }
  void writeDebug(std::string_view tag, std::string_view line) override {
    writeDiagnosticLine(tag, kDiagnosticLevelDebug, line);
  }
};

}  // namespace

std::shared_ptr<DiagnosticSink> standardErrorSink() {
  // The holder is never deleted, so lines can still be written during static destruction.
  static auto* sink = new std::shared_ptr<DiagnosticSink>(std::make_shared<StandardErrorSink>());
  return *sink;
}

std::shared_ptr<DiagnosticSink> currentDiagnosticSink() {
  auto sink = internal::servicesInForce()->sink;
  return sink ? sink : standardErrorSink();
}

void writeDiagnosticLine(std::string_view tag, int level, std::string_view line) noexcept {
  try {
    currentDiagnosticSink()->write(tag, level, line);
  } catch (...) {
    // A failing sink loses the line; the caller goes on.
  }
}

std::shared_ptr<ZRLogOCWrapper> sinkLogWrapper() {
  static auto* wrapper = new std::shared_ptr<ZRLogOCWrapper>(std::make_shared<SinkLogWrapper>());
  return *wrapper;
}

std::shared_ptr<ZRLogOCWrapper> getZRLogOCWrapper() {
  const auto services = internal::servicesInForce();
  // Only an unset wrapper falls back; one explicitly set to null is returned as null.
  return services->logWrapper ? *services->logWrapper : sinkLogWrapper();
}

}  // namespace host
