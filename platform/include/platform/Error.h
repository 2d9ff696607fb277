#pragma once
// Error objects: a domain, an integer code and user information, as the
// design passes them around (URL-loading failures, RPC errors).

#include <string>
#include <string_view>

#include "platform/Value.h"

namespace platform {

class Error {
 public:
  Error() = default;
  Error(std::string domain, long code, Dictionary userInfo = {})
      : domain_(std::move(domain)), code_(code), userInfo_(std::make_shared<Dictionary>(std::move(userInfo))) {}

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  /// Never null.
  const Dictionary& userInfo() const { return userInfo_ ? *userInfo_ : empty(); }
  /// The text under kLocalizedDescriptionKey, else "The operation couldn't be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;
  /// "Error Domain=<domain> Code=<code> \"<localizedDescription>\" UserInfo={...}"
  std::string description() const;

  friend bool operator==(const Error& a, const Error& b) { return a.domain_ == b.domain_ && a.code_ == b.code_; }

 private:
  static const Dictionary& empty();
  std::string domain_;
  long code_ = 0;
  std::shared_ptr<const Dictionary> userInfo_;
};

inline constexpr std::string_view kLocalizedDescriptionKey = "LocalizedDescription";

// URL loading.
inline constexpr std::string_view kURLErrorDomain = "URLErrorDomain";
/// The failing URL's absolute string in an error's user information.
inline constexpr std::string_view kURLErrorFailingURLStringErrorKey = "ErrorFailingURLStringKey";

enum URLErrorCode : long {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorBadServerResponse = -1011,
  kURLErrorCannotDecodeContentData = -1016,
  kURLErrorCannotParseResponse = -1017,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
};

}  // namespace platform
