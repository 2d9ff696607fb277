#include "host/HostServices.h"

#include <mutex>
#include <string>
#include <utility>

#include "HostState.h"
#include "host/Answer.h"
#include "host/DiagnosticSink.h"
#include "platform/Diagnostics.h"
#include "platform/Locks.h"

namespace host {
namespace internal {
namespace {

struct State {
  platform::Mutex mutex;  // held only to copy or swap the pointer
  std::shared_ptr<const HostServices> current GUARDED_BY(mutex) = std::make_shared<const HostServices>();
  std::mutex installMutex;  // orders installs and resets, with their platform hook changes
};

// Lives for the process: lookups may run during static destruction.
State& state() {
  static auto* s = new State;
  return *s;
}

}  // namespace

std::shared_ptr<const HostServices> servicesInForce() {
  State& s = state();
  platform::MutexLock lock(s.mutex);
  return s.current;
}

}  // namespace internal

std::mutex& hostServicesLockForTesting() { return internal::state().mutex.native(); }

namespace {

void replaceServices(HostServices services, bool hookPlatform) {
  internal::State& s = internal::state();
  auto next = std::make_shared<const HostServices>(std::move(services));
  // Declared before the lock: the previous set (and host objects only it held) goes away
  // after both locks are released, so their destructors may use this layer.
  std::shared_ptr<const HostServices> previous;
  std::lock_guard install(s.installMutex);
  {
    platform::MutexLock lock(s.mutex);
    previous = std::exchange(s.current, std::move(next));
  }
  if (hookPlatform) {
    platform::setDiagnosticHook([](std::string_view tag, std::string_view message) {
      writeDiagnosticLine(tag, kDiagnosticLevelWarning, message);
    });
  } else {
    platform::setDiagnosticHook({});
  }
}

}  // namespace

void installHostServices(HostServices services) { replaceServices(std::move(services), true); }

HostServices currentHostServices() { return *internal::servicesInForce(); }

void resetHostServicesForTesting() { replaceServices(HostServices{}, false); }

std::shared_ptr<ZRMobileIdentifierService> getZRMobileIdentifier() {
  return internal::servicesInForce()->mobileIdentifier;
}

std::shared_ptr<ZRTVLiteSettingService> getTVLiteSettingService() { return internal::servicesInForce()->settings; }

std::shared_ptr<ZRLanguageSetting> getZRLanguageSetting() { return internal::servicesInForce()->language; }

std::shared_ptr<ZRRemoteLoggerInterface> getZRRemoteLogger() { return internal::servicesInForce()->remoteLogger; }

std::shared_ptr<ZRDynamicReleaseService> getDynamicRelease() { return internal::servicesInForce()->dynamicRelease; }

std::shared_ptr<ZRLogMgr> ZRLogMgr::sharedInstance() { return internal::servicesInForce()->logMgr; }

namespace detail {

void reportServiceException(std::exception_ptr error) noexcept {
  try {
    std::string text = "host service operation threw: ";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text += e.what();
    } catch (...) {
      text += "an exception not derived from std::exception";
    }
    writeDiagnosticLine("host", kDiagnosticLevelWarning, text);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace host
