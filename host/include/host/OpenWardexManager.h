#pragma once
// The outside security component that signs RPC requests, as the network
// library sees it, and the reference signer that tests, the demo and the
// reference gateway share.
//
//   auto comp = host::OpenWardexManager::getInstance().getSecureSignatureComp();
//   if (comp) {
//     auto context = host::OpenWardexParamContext::createParamContextWithAppKey(
//         appKey, {{std::string(host::OPEN_KEY_SIGN_INPUT), text}}, host::OPEN_ENUM_SIGN_COMMON_MD5);
//     std::optional<std::string> sign = comp->signRequest(context, std::nullopt);
//   }
//
// The component is installed with host::installHostServices (field
// `signatureComp`); without one getSecureSignatureComp answers empty and
// requests go out unsigned. Callers pass the OPEN_ constants through without
// relying on their values.
//
// Secrets never leave the signer: nothing here prints or describes them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace host {

/// Parameter key: the text to sign.
inline constexpr std::string_view OPEN_KEY_SIGN_INPUT = "input";
/// Parameter key: present ("a") for the new ("atlas") kind.
inline constexpr std::string_view OPEN_KEY_SIGN_ATLAS = "atlas";
/// Request types.
inline constexpr int OPEN_ENUM_SIGN_COMMON_MD5 = 1;
inline constexpr int OPEN_ENUM_SIGN_ATLAS = 2;

/// What one signature is asked of: the app key, the parameters and the request type.
class OpenWardexParamContext {
 public:
  /// Selector createParamContextWithAppKey:paramDict:requestType:
  static OpenWardexParamContext createParamContextWithAppKey(std::string appKey,
                                                             std::map<std::string, std::string> paramDict,
                                                             int requestType);

  const std::string& appKey() const { return appKey_; }
  const std::map<std::string, std::string>& paramDict() const { return paramDict_; }
  int requestType() const { return requestType_; }

 private:
  std::string appKey_;
  std::map<std::string, std::string> paramDict_;
  int requestType_ = 0;
};

/// The signing component. Thread-safe.
class OpenWardexSecureSignatureComp {
 public:
  virtual ~OpenWardexSecureSignatureComp() = default;
  /// Selector signRequest:authCode: — the signature text, or nothing when the
  /// component cannot sign for this context (unknown app key, no input, an
  /// unknown request type).
  virtual std::optional<std::string> signRequest(const OpenWardexParamContext& context,
                                                 const std::optional<std::string>& authCode) = 0;
};

class OpenWardexManager {
 public:
  static OpenWardexManager& getInstance();
  /// The component in force (HostServices::signatureComp), or empty. Looked up afresh on each call.
  std::shared_ptr<OpenWardexSecureSignatureComp> getSecureSignatureComp() const;
};

/// The reference signer. For an app key with secret S it signs text T
///   - new kind (OPEN_ENUM_SIGN_ATLAS): lower-case hex HMAC-SHA256 of T under S;
///   - common kind (OPEN_ENUM_SIGN_COMMON_MD5): lower-case hex MD5 of T followed by S.
/// An app key without a secret is not signed for.
class ReferenceSignatureComp final : public OpenWardexSecureSignatureComp {
 public:
  ReferenceSignatureComp() = default;
  explicit ReferenceSignatureComp(std::map<std::string, std::string> secrets) : secrets_(std::move(secrets)) {}

  void setSecret(const std::string& appKey, std::string secret);
  void removeSecret(const std::string& appKey);
  bool hasSecret(const std::string& appKey) const;

  std::optional<std::string> signRequest(const OpenWardexParamContext& context,
                                         const std::optional<std::string>& authCode) override;

  /// The two signatures by themselves (the gateway recomputes them).
  static std::string atlasSignature(std::string_view text, std::string_view secret);
  static std::string commonSignature(std::string_view text, std::string_view secret);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace host
