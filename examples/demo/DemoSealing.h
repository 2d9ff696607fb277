#pragma once
// The receiving side of sealed diagnose messages, played by the demo: a fresh
// RSA key pair with a self-signed certificate. The application installs the
// certificate (ZRLogSetSealingCertificate) before its first diagnose message;
// the demo then opens the sealed messages it finds in delivered records with
// the private key, as the log server would.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace demo {

class ReceivingKey {
 public:
  /// A new 2048-bit key pair and its certificate; nothing when OpenSSL fails.
  static std::unique_ptr<ReceivingKey> create();
  ~ReceivingKey();
  ReceivingKey(const ReceivingKey&) = delete;
  ReceivingKey& operator=(const ReceivingKey&) = delete;

  /// The certificate in PEM form.
  const std::string& certificatePem() const { return certificatePem_; }

  /// The message of a sealed text "Base64(AES(message))@Base64(RSA(key))";
  /// nothing when it does not open with this key.
  std::optional<std::string> unseal(std::string_view sealed);

  /// The sealed message inside a record's line (the first "...@..." run of
  /// Base64 text), opened; nothing when the line holds none that opens.
  std::optional<std::string> unsealInLine(std::string_view line);

 private:
  ReceivingKey(evp_pkey_st* key, std::string certificatePem) : key_(key), certificatePem_(std::move(certificatePem)) {}
  std::optional<std::string> messageKey(std::string_view sealedKey);

  evp_pkey_st* key_;
  std::string certificatePem_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> messageKeys_;  // sealed key -> key; under mutex_
};

}  // namespace demo
