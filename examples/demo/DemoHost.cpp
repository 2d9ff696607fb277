/*
 * Builds the demo application's host side: it fills in the bundle information, keeps the
 * identifiers in the preferences, and hands one set of services to the logging library. Diagnostic
 * lines then arrive in the log object, which the caller shares and can query for counts and the
 * last failed upload.
 */
#include "DemoHost.h"

#include <cstdio>

#include "platform/Bundle.h"
#include "platform/Preferences.h"
#include "platform/Random.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace demo {

void DemoDiagnosticLog::write(std::string_view tag, int level, std::string_view line) {
  // Counted outside the mutex because the counter is atomic and lineCount() reads it without
  // locking.
  lines_.fetch_add(1);
  std::lock_guard lock(mutex_);
  ++byTag_[std::string(tag)];
  // Without " UserInfo=" find() gives npos, and substr then keeps the whole line.
  if (line.starts_with("LogUpload,failed,")) {
    // The error's own dictionary repeats the address and the text: one line is enough.
    lastUploadFailure_ = std::string(line.substr(0, line.find(" UserInfo=")));
  }
  if (echo_) {
    // A string_view need not end in a zero byte, so the precision bounds what is printed.
    std::fprintf(stderr, "  [%.*s] (%d) %.*s\n", static_cast<int>(tag.size()), tag.data(), level,
                 static_cast<int>(line.size()), line.data());
  }
}

std::string DemoDiagnosticLog::lastUploadFailure() const {
  std::lock_guard lock(mutex_);
  return lastUploadFailure_;
}

std::map<std::string, std::size_t> DemoDiagnosticLog::countsByTag() const {
  std::lock_guard lock(mutex_);
  return byTag_;
}

namespace {

// The identifier kept under `key`, made on first use.
std::string persistentIdentifier(std::string_view key, std::string_view prefix) {
  auto& preferences = platform::Preferences::standard();
  // An empty stored value counts as missing and is replaced.
  if (auto kept = preferences.stringForKey(key); kept && !kept->empty()) return *kept;
  std::string made = std::string(prefix) + platform::createUUIDString();
  preferences.set(std::string(key), platform::Value(made));
  preferences.synchronize();
  return made;
}

}  // namespace

// Reads, and on a first run writes, the preferences during construction, which
// installDemoHostServices triggers through DemoIdentifierService.
DemoIdentifiers::DemoIdentifiers()
    : installation_(persistentIdentifier("demo.installationId", "")),
      device_(persistentIdentifier("demo.deviceId", "DEMO-")),
      client_(persistentIdentifier("demo.clientId", "client-")) {}

void installBundleInformation() {
  platform::Bundle::main().setInfoDictionary({
      {"CFBundleName", platform::Value("OrsaloDemo")},
      {"CFBundleShortVersionString", platform::Value("1.4")},
      {"CFBundleVersion", platform::Value("27")},
      {"Product ID", platform::Value(DemoSettings::kProductId)},
      {"Product Version", platform::Value("1.4.0.27")},
      {"Channels", platform::Value("demo")},
  });
}

void installDemoHostServices(const std::shared_ptr<DemoDiagnosticLog>& log, const std::string& logGateway) {
  host::HostServices services;
  services.sink = log;
  services.settings = std::make_shared<DemoSettings>(logGateway);
  services.mobileIdentifier = std::make_shared<DemoIdentifierService>();
  // An application that links the network library too hands it the facade this way.
  services.remoteLogger = trelwick::ZRRemoteLogger::hostInterface();
  host::installHostServices(std::move(services));
}

}  // namespace demo
