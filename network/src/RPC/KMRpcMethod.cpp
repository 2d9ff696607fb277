/*
 * Gives a return type as a plain class name: @"NSString" becomes NSString; no type gives nothing.
 */
#include "nembril/RPC/KMRpcMethod.h"

namespace nembril {

std::optional<std::string> KMRpcMethod::returnClassName() const {
  if (!returnType) return std::nullopt;
  std::string name;
  name.reserve(returnType->size());
  for (const char c : *returnType) {
    if (c != '@' && c != '"') name += c;
  }
  return name;
}

}  // namespace nembril
