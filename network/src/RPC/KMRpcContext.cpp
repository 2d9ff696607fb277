/*
 * Passes call settings to RPC code through the current thread's dictionary, so a value set on one
 * thread is not seen on another. shouldShowFlow is the exception: one atomic flag shared by the
 * whole process.
 */
#include "nembril/RPC/KMRpcContext.h"

#include <atomic>
#include <string>

#include "platform/Thread.h"

namespace nembril {

namespace {

constexpr std::string_view kRpcHeaderKey = "rpc-header";
constexpr std::string_view kForegroundRpcKey = "is_foreground_rpc";

std::atomic<bool> gShouldShowFlow{true};

platform::Dictionary& threadDictionary() { return platform::Thread::current().threadDictionary(); }

}  // namespace

void KMRpcContext::setRpcHeader(const platform::Value& headers) {
  if (!headers.isDictionary()) return;
  threadDictionary().set(std::string(kRpcHeaderKey), headers);
}

platform::Value KMRpcContext::getRpcHeader() { return threadDictionary().get(kRpcHeaderKey); }

void KMRpcContext::removeRpcHeader() { threadDictionary().remove(kRpcHeaderKey); }

void KMRpcContext::setForegroundRPC(bool foreground) {
  threadDictionary().set(std::string(kForegroundRpcKey), platform::Value(foreground));
}

// Reading uses the mark up: setForegroundRPC(false) makes the next call on this thread give false,
// and the one after it true, the default when no number is stored.
bool KMRpcContext::isForegroundRPC() {
  platform::Dictionary& dictionary = threadDictionary();
  const platform::Value value = dictionary.get(kForegroundRpcKey);
  dictionary.remove(kForegroundRpcKey);
  return value.isNumber() ? value.boolValue() : true;
}

void KMRpcContext::setShouldShowFlow(bool show) { gShouldShowFlow.store(show); }

bool KMRpcContext::shouldShowFlow() { return gShouldShowFlow.load(); }

}  // namespace nembril
