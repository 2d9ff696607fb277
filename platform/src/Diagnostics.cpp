/*
 * Routes diagnostic messages to a single replaceable hook, falling back to standard error when
 * none is set or the hook throws; a task's exception is first turned into text and then takes the
 * same route.
 */
#include "platform/Diagnostics.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/NoDestructor.h"

namespace platform {
namespace {

std::mutex& hookMutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}
std::shared_ptr<const DiagnosticHook>& hookSlot() {
  static NoDestructor<std::shared_ptr<const DiagnosticHook>> slot;
  return *slot;
}

}  // namespace

void setDiagnosticHook(DiagnosticHook hook) {
  // An empty hook is stored as null, which sends later reports to standard error.
  auto next = hook ? std::make_shared<const DiagnosticHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hookMutex());
  hookSlot() = std::move(next);
}

void reportDiagnostic(std::string_view tag, std::string_view message) noexcept {
  std::shared_ptr<const DiagnosticHook> hook;
  {
    // The lock covers just the pointer copy. The hook then runs unlocked, so it may report or
    // replace the hook itself, and the copy keeps it alive meanwhile.
    std::lock_guard lock(hookMutex());
    hook = hookSlot();
  }
  try {
    if (hook) {
      (*hook)(tag, message);
      return;
    }
  } catch (...) {
    // A failing hook falls back to standard error below.
  }
  // The views need not end in a null character, so their lengths are passed as precisions.
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(tag.size()), tag.data(), static_cast<int>(message.size()),
               message.data());
}

void reportTaskException(std::string_view where, std::exception_ptr error) noexcept {
  std::string text = "task on '" + std::string(where) + "' threw: ";
  try {
    if (error) std::rethrow_exception(error);
    text += "(no exception)";
  } catch (const std::exception& e) {
    text += e.what();
  } catch (...) {
    text += "an exception not derived from std::exception";
  }
  reportDiagnostic("platform", text);
}

}  // namespace platform
