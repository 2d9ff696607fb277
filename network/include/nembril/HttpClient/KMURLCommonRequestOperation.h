#pragma once
// A plain JSON request with a delegate: after the load the delegate gets the parsed body, or the
// error.
//
// Threads: the delegate is told on the operation's running thread.

#include <memory>
#include <optional>

#include "nembril/HttpClient/KMURLRequestOperation.h"
#include "platform/Error.h"
#include "platform/URLRequest.h"
#include "platform/Value.h"

namespace nembril {

/// Both operations are optional.
class KMURLCommonRequestOperationDelegate {
 public:
  virtual ~KMURLCommonRequestOperationDelegate() = default;
  /// `connectionFinished:WithResponseJSON:` — the request and the parsed body (nothing when the
  /// body is not JSON).
  virtual void connectionFinished(const platform::URLRequest& request, const platform::Value& responseJSON) {}
  /// `connectionFailed:WithError:`
  virtual void connectionFailed(const platform::URLRequest& request, const platform::Error& error) {}
};

class KMURLCommonRequestOperation : public KMURLRequestOperation {
 public:
  using KMURLRequestOperation::KMURLRequestOperation;

  void setDelegate(std::weak_ptr<KMURLCommonRequestOperationDelegate> delegate);
  /// The response text parsed as JSON, once; nothing when it is not JSON.
  platform::Value responseJSON() const;
  platform::Value responseObject() const override { return responseJSON(); }

  void didFinish() override;

 private:
  mutable platform::Mutex mutex_;
  std::weak_ptr<KMURLCommonRequestOperationDelegate> delegate_ GUARDED_BY(mutex_);
  mutable std::optional<platform::Value> responseJSON_ GUARDED_BY(mutex_);
};

}  // namespace nembril
