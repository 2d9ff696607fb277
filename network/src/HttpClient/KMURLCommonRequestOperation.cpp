/*
 * Reports the end of a request to a weakly held delegate, either as an error or as parsed JSON,
 * and keeps the parsed value so that later calls skip the parsing.
 */
#include "nembril/HttpClient/KMURLCommonRequestOperation.h"

namespace nembril {

void KMURLCommonRequestOperation::setDelegate(std::weak_ptr<KMURLCommonRequestOperationDelegate> delegate) {
  platform::MutexLock guard(mutex_);
  delegate_ = std::move(delegate);
}

platform::Value KMURLCommonRequestOperation::responseJSON() const {
  platform::MutexLock guard(mutex_);
  if (responseJSON_) return *responseJSON_;
  const auto text = responseString();
  if (!text) return {};
  auto parsed = platform::Value::fromJson(*text);
  // A failed or empty parse is not kept, so the next call tries again.
  if (!parsed || parsed.value().isNothing()) return {};
  responseJSON_ = parsed.value();
  return *responseJSON_;
}

void KMURLCommonRequestOperation::didFinish() {
  KMURLRequestOperation::didFinish();
  std::shared_ptr<KMURLCommonRequestOperationDelegate> delegate;
  {
    // Held only for this copy, because responseJSON() below takes mutex_ itself.
    platform::MutexLock guard(mutex_);
    delegate = delegate_.lock();
  }
  if (!delegate) return;
  const platform::URLRequest sent = request();
  if (const auto failure = error()) {
    delegate->connectionFailed(sent, *failure);
  } else {
    delegate->connectionFinished(sent, responseJSON());
  }
}

}  // namespace nembril
