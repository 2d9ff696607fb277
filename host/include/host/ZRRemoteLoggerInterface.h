#pragma once
// The logging facade as the network library sees it. The logging library
// implements this interface over its ZRRemoteLogger; the host application,
// which links both libraries, installs that implementation
// (HostServices::remoteLogger). The network library never links the logging
// library: this lookup is its only way there, and when it answers empty the
// steps that need it are skipped.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Value.h"

namespace host {

class ZRRemoteLoggerInterface {
 public:
  virtual ~ZRRemoteLoggerInterface() = default;

  /// The time stamp of the current action token, milliseconds since 1970.
  virtual std::uint64_t tokenTimestamp() = 0;

  /// `writeWithType:subType:paramArray:perUploadNum:` — a performance record:
  /// `type` a log type number (its business type follows from it), `subType`
  /// the sub-type text (nothing and "" write alike), `paramArray` the list of
  /// up to four extension values (anything but an array counts as an empty
  /// list), `perUploadNum` the upload trigger count (0: the file's own).
  virtual void writeWithType(std::int32_t type, std::string_view subType, const platform::Value& paramArray,
                             std::uint64_t perUploadNum) = 0;
};

/// The logging facade in force, or empty (the default). Looked up afresh on each call.
std::shared_ptr<ZRRemoteLoggerInterface> getZRRemoteLogger();

}  // namespace host
