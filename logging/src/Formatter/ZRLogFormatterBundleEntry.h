#pragma once
// The application bundle's information entries that several record kinds
// print ("Channels", "PackageType"): the entry as stored, "" when absent.

#include <string_view>

#include "platform/Bundle.h"
#include "platform/Value.h"

namespace trelwick::internal {

inline platform::Value ZRLogBundleEntry(std::string_view key) {
  platform::Value entry = platform::Bundle::main().objectForInfoDictionaryKey(key);
  if (entry.isNothing()) return platform::Value(std::string());
  return entry;
}

}  // namespace trelwick::internal
