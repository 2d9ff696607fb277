#pragma once
// The one set-up call through which a host application wires its services in:
//
//   host::HostServices services;
//   services.sink = std::make_shared<MyDeveloperLog>();
//   services.settings = std::make_shared<MySettings>();
//   services.remoteLogger = myLoggingFacadeAdapter;
//   host::installHostServices(services);
//
// installHostServices replaces the whole set: a field left at its default
// means "not offered" — the lookups answer empty, or the stand-in serves where
// there is one (sink, logger object, serial queue, start-up time). To change
// one service later, start from currentHostServices(). It also routes the
// platform's diagnostic reports (platform::setDiagnosticHook) into the sink in
// force, tag as reported, at kDiagnosticLevelWarning.
//
// Thread-safe: install from any thread at any time. Every lookup reads the set
// in force at the moment of the call; nothing is cached, so a lookup made
// after an install sees the new service. A caller that already holds a service
// keeps it alive and may go on using it.

#include <memory>
#include <mutex>
#include <optional>

#include "host/DiagnosticSink.h"
#include "host/OpenWardexManager.h"
#include "host/VeskLogSerialQueue.h"
#include "host/ZRDynamicRelease.h"
#include "host/ZRLanguageSetting.h"
#include "host/ZRLogMgr.h"
#include "host/ZRLogOCWrapper.h"
#include "host/ZRMobileIdentifier.h"
#include "host/ZRRemoteLoggerInterface.h"
#include "host/ZRTVLiteSettingService.h"

namespace host {

struct HostServices {
  /// The diagnostic log. Empty: the standard-error stand-in.
  std::shared_ptr<DiagnosticSink> sink;
  /// The logger object of getZRLogOCWrapper. Not set: the stand-in, which
  /// forwards to the sink. Set to an empty pointer: getZRLogOCWrapper answers
  /// empty and the network library's traces are not delivered.
  std::optional<std::shared_ptr<ZRLogOCWrapper>> logWrapper;

  /// getZRMobileIdentifier. Empty: absent.
  std::shared_ptr<ZRMobileIdentifierService> mobileIdentifier;
  /// getTVLiteSettingService. Empty: absent.
  std::shared_ptr<ZRTVLiteSettingService> settings;
  /// getZRLanguageSetting. Empty: absent.
  std::shared_ptr<ZRLanguageSetting> language;
  /// getZRRemoteLogger (the logging facade, as the network library sees it). Empty: absent.
  std::shared_ptr<ZRRemoteLoggerInterface> remoteLogger;

  /// VeskLogSerialQueue. Empty: the process-wide stand-in (RunLoopSerialQueue).
  std::shared_ptr<SerialTaskQueue> serialQueue;
  /// ZRLogMgr::sharedInstance. Empty: absent.
  std::shared_ptr<ZRLogMgr> logMgr;
  /// getDynamicRelease. Empty: absent.
  std::shared_ptr<ZRDynamicReleaseService> dynamicRelease;
  /// OpenWardexManager::getSecureSignatureComp (request signing). Empty: absent, requests go
  /// out unsigned. ReferenceSignatureComp is the reference signer.
  std::shared_ptr<OpenWardexSecureSignatureComp> signatureComp;
  /// globalMonitorStartUpTime, wall-clock seconds since 1970. Not set: the process start time.
  std::optional<double> startUpTime;
};

/// Makes `services` the set in force and plugs the platform's diagnostic hook into the sink.
void installHostServices(HostServices services);

/// A copy of the set in force (all defaults before any install).
HostServices currentHostServices();

/// Puts every default back and restores the platform's own diagnostic hook.
void resetHostServicesForTesting();

/// For tests: the lock behind the set in force, to stand for a thread stopped
/// while holding it (lock and unlock it on one thread).
std::mutex& hostServicesLockForTesting();

}  // namespace host
