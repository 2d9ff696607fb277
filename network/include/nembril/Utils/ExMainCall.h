#pragma once
// Running a callback on the main thread, or handing it to the host application's own dispatch
// functions when it registered them:
//
//   nembril::gExMainACallFunc_Nembril = &myHostAsyncMainCall;   // optional, before first use
//   nembril::ExMainACall_Nembril(__func__, 0, [] { ... }, 0);
//
// Without a host function the callback goes to the platform's main queue. A positive delay is
// taken as seconds below 1,000,000 and as nanoseconds from 1,000,000 on (so 3 and 3e9 both wait
// three seconds on the platform clock).
//
// Thread-safe: call from any thread. The globals may be set at any time; a call reads each once.

#include <atomic>
#include <cstdint>
#include <functional>

namespace nembril {

/// The callback handed to the main thread.
using ExMainCallBlock = std::function<void()>;

/// A host dispatch function: business type (gExMainCallBizType_Nembril), caller name, the
/// caller's value, the callback and the delay, as given to ExMainCall_Nembril / ExMainACall_Nembril.
using ExMainCallFunc = void (*)(std::int32_t bizType, const char* name, std::uint64_t value, ExMainCallBlock callback,
                                double delay);

/// The host's function for ExMainCall_Nembril; null (the default): the library dispatches itself.
extern std::atomic<ExMainCallFunc> gExMainCallFunc_Nembril;
/// The host's function for ExMainACall_Nembril; null (the default): the library dispatches itself.
extern std::atomic<ExMainCallFunc> gExMainACallFunc_Nembril;
/// Passed through to the host functions as their first argument (0 by default).
extern std::atomic<std::int32_t> gExMainCallBizType_Nembril;

/// Runs `callback` on the main thread: at once when called there with a delay of 0 or less,
/// otherwise queued on the main queue (after the delay, when positive). With
/// gExMainCallFunc_Nembril set, hands everything to it instead and does nothing else.
void ExMainCall_Nembril(const char* name, std::uint64_t value, ExMainCallBlock callback, double delay);

/// As ExMainCall_Nembril, but always asynchronous: with a delay of 0 or less the callback is
/// queued on the main queue even when called on the main thread. Uses gExMainACallFunc_Nembril.
void ExMainACall_Nembril(const char* name, std::uint64_t value, ExMainCallBlock callback, double delay);

/// The delay in seconds that a positive `delay` stands for (seconds below 1e6, else nanoseconds).
double ExMainCallDelaySeconds(double delay);

}  // namespace nembril
