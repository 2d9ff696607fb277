/*
 * Runs callbacks on the main thread, through a function the host installed or else the platform's
 * main queue. Both public calls go through mainCall and differ in which host pointer it reads and
 * whether an undelayed callback may run inline. The host pointers are atomics read on each call.
 */
#include "nembril/Utils/ExMainCall.h"

#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/MainThread.h"

namespace nembril {

std::atomic<ExMainCallFunc> gExMainCallFunc_Nembril{nullptr};
std::atomic<ExMainCallFunc> gExMainACallFunc_Nembril{nullptr};
std::atomic<std::int32_t> gExMainCallBizType_Nembril{0};

namespace {

// A delay below this is in seconds, from here on in nanoseconds: 999'999 stays as it is, 1'000'000
// becomes 0.001 s.
constexpr double kNanosecondDelayThreshold = 1'000'000;

void dispatchToMain(ExMainCallBlock callback, double delay, bool runInlineOnMain) {
  if (!callback) return;
  if (delay <= 0) {
    if (runInlineOnMain && platform::isMainThread()) {
      callback();
      return;
    }
    platform::DispatchQueue::main()->async([callback = std::move(callback)] { callback(); });
    return;
  }
  platform::DispatchQueue::main()->after(ExMainCallDelaySeconds(delay),
                                         [callback = std::move(callback)] { callback(); });
}

void mainCall(const std::atomic<ExMainCallFunc>& hostFunction, const char* name, std::uint64_t value,
              ExMainCallBlock callback, double delay, bool runInlineOnMain) {
  // The host gets the delay unconverted and even an empty callback, since both are handled in
  // dispatchToMain.
  if (const ExMainCallFunc function = hostFunction.load(std::memory_order_acquire)) {
    function(gExMainCallBizType_Nembril.load(std::memory_order_relaxed), name, value, std::move(callback), delay);
    return;
  }
  dispatchToMain(std::move(callback), delay, runInlineOnMain);
}

}  // namespace

double ExMainCallDelaySeconds(double delay) { return delay < kNanosecondDelayThreshold ? delay : delay / 1e9; }

void ExMainCall_Nembril(const char* name, std::uint64_t value, ExMainCallBlock callback, double delay) {
  mainCall(gExMainCallFunc_Nembril, name, value, std::move(callback), delay, true);
}

void ExMainACall_Nembril(const char* name, std::uint64_t value, ExMainCallBlock callback, double delay) {
  mainCall(gExMainACallFunc_Nembril, name, value, std::move(callback), delay, false);
}

}  // namespace nembril
