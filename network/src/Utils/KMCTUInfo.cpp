/*
 * Collects device, Wi-Fi and identity values and reports those that differ from the last snapshot
 * marked as done. The constructor fills the fields, dictionaryOfDeference compares them with the
 * shared snapshot, and markAsDone makes a copy of the object the new snapshot. Until markAsDone is
 * called the baseline stays put, so the same differences come back on the next call.
 */
#include "nembril/Utils/KMCTUInfo.h"

#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "host/Answer.h"
#include "host/ZRMobileIdentifier.h"
#include "platform/ClassRegistry.h"
#include "platform/Device.h"
#include "platform/Diagnostics.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

// The last reported snapshot; replaced and read as one whole under the lock.
struct LastReported {
  platform::Mutex mutex;
  std::shared_ptr<const KMCTUInfo> snapshot GUARDED_BY(mutex);
};

LastReported& lastReported() {
  static platform::NoDestructor<LastReported> last;
  return *last;
}

// The lock covers just the pointer copy; a snapshot replaced meanwhile lives on until its reader
// lets go.
std::shared_ptr<const KMCTUInfo> lastReportedSnapshot() {
  LastReported& last = lastReported();
  platform::MutexLock lock(last.mutex);
  return last.snapshot;
}

// The security utility's answer for "is this device jailbroken"; false when anything is missing
// or the utility fails.
bool deviceIsJailbroken() {
  const auto utility = platform::classFromString(kKMSecurityUtilClassName);
  if (!utility) return false;
  try {
    const std::optional<platform::Value> table = utility->callClassOperation(kKMSecurityUtilSharedOperation);
    if (!table) return false;
    const auto functions = table->asObject();
    if (!functions) return false;
    // The question goes to the object the shared operation returned, with 0 as its single
    // argument; no answer counts as false.
    const std::optional<platform::Value> answer =
        utility->callInstanceOperation(*functions, kKMSecurityUtilJailbrokenOperation, {platform::Value(0)});
    return answer && answer->boolValue();
  } catch (...) {
    platform::reportTaskException("KMCTUInfo security utility", std::current_exception());
    return false;
  }
}

std::string orEmpty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// Two unset values count as different, so an unset field is written as "" even right after
// markAsDone. "a" against unset writes "a"; "a" against "a" writes nothing.
void addChangedText(platform::Dictionary& out, std::string_view key, const std::optional<std::string>& mine,
                    const std::optional<std::string>& last) {
  if (!mine || !last || *mine != *last) out.set(std::string(key), platform::Value(orEmpty(mine)));
}

void addChangedSize(platform::Dictionary& out, std::string_view key, float mine, float last) {
  // The comparison is exact, and a NaN is reported each time, even against a NaN in the snapshot.
  if (std::isnan(mine) || mine != last) out.set(std::string(key), platform::Value(mine));
}

}  // namespace

KMCTUInfo::KMCTUInfo() {
  setKMWirelessInfo(KMWirelessInfo());
  const auto identifier = host::ask(host::getZRMobileIdentifier(), &host::ZRMobileIdentifierService::shareIdentifier);
  // Without an identifier these fields and userAgent stay unset and are reported as "" each time.
  // With one, a value it doesn't answer becomes "", which can match the snapshot later.
  if (identifier) {
    zrDid = identifier.then(&host::ZRMobileIdentifier::deviceFingerprint).valueOr("");
    tid = identifier.then(&host::ZRMobileIdentifier::TID).valueOr("");
    userAgent = deviceVersion();
    imsi = identifier.then(&host::ZRMobileIdentifier::IMSI).valueOr("");
    imei = identifier.then(&host::ZRMobileIdentifier::IMEI).valueOr("");
  }
  clientPostion = "";
  systemType = "iphone";
  screenWidth = static_cast<float>(platform::Screen::width());
  screenHigh = static_cast<float>(platform::Screen::height());
}

// Missing texts become "" and not unset, so a device that stays without Wi-Fi stops being reported
// after markAsDone. The jailbreak flag is asked for again on each call.
void KMCTUInfo::setKMWirelessInfo(const KMWirelessInfo& info) {
  wifiMac = orEmpty(info.wirelessMac);
  wifiNodeName = orEmpty(info.wifiNodeName);
  lacId = orEmpty(info.lacId);
  cellId = orEmpty(info.cellId);
  jailbreaked = deviceIsJailbroken();
}

std::string KMCTUInfo::deviceVersion() { return platform::Device::machine(); }

platform::Value KMCTUInfo::dictionaryOfDeference() const {
  // No reported snapshot counts as one whose strings are nothing, flag false and sizes 0.
  const std::shared_ptr<const KMCTUInfo> reported = lastReportedSnapshot();
  // Static because text() returns a reference, which must not point to a temporary.
  static const std::optional<std::string> kNothing;
  // The references point into the snapshot; `reported` keeps it alive here even if another thread
  // replaces it.
  const auto text = [&](std::optional<std::string> KMCTUInfo::*field) -> const std::optional<std::string>& {
    return reported ? (*reported).*field : kNothing;
  };

  platform::Dictionary out;
  addChangedText(out, "wifiMac", wifiMac, text(&KMCTUInfo::wifiMac));
  addChangedText(out, "wifiNodeName", wifiNodeName, text(&KMCTUInfo::wifiNodeName));
  addChangedText(out, "lacId", lacId, text(&KMCTUInfo::lacId));
  addChangedText(out, "cellId", cellId, text(&KMCTUInfo::cellId));
  // Without a snapshot the baseline is false, so a first report has this key just for a jailbroken
  // device; a later change from true to false gives "F".
  if (jailbreaked != (reported ? reported->jailbreaked : false)) {
    out.set("isPrisonBreak", platform::Value(jailbreaked ? "T" : "F"));
  }
  addChangedText(out, "zrdid", zrDid, text(&KMCTUInfo::zrDid));
  addChangedText(out, "tid", tid, text(&KMCTUInfo::tid));
  addChangedText(out, "clientPostion", clientPostion, text(&KMCTUInfo::clientPostion));
  addChangedText(out, "systemType", systemType, text(&KMCTUInfo::systemType));
  addChangedSize(out, "screenWidth", screenWidth, reported ? reported->screenWidth : 0.0f);
  addChangedSize(out, "screenHigh", screenHigh, reported ? reported->screenHigh : 0.0f);
  addChangedText(out, "userAgent", userAgent, text(&KMCTUInfo::userAgent));
  addChangedText(out, "imsi", imsi, text(&KMCTUInfo::imsi));
  addChangedText(out, "imei", imei, text(&KMCTUInfo::imei));
  return platform::Value(std::move(out));
}

void KMCTUInfo::markAsDone() const {
  // The copy is built before locking, so other threads wait only for the pointer swap.
  auto snapshot = std::make_shared<const KMCTUInfo>(copy());
  LastReported& last = lastReported();
  platform::MutexLock lock(last.mutex);
  last.snapshot = std::move(snapshot);
}

// Goes back to the state before the first markAsDone, where strings compare with unset values
// again.
void KMCTUInfo::resetLastReportedForTesting() {
  LastReported& last = lastReported();
  platform::MutexLock lock(last.mutex);
  last.snapshot.reset();
}

}  // namespace nembril
