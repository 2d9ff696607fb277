/*
 * Signs request parameters with a secret kept per app key. A caller packs key, parameters and
 * request type into a context, gets the signature component in force from the manager, and
 * receives a lowercase hex digest. The reference component picks HMAC-SHA256 or MD5 by request
 * type and guards its secrets with a mutex.
 */
#include "host/OpenWardexManager.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "HostState.h"

namespace host {

namespace {

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half of the byte first, so 0x3f becomes "3f" and the output is twice the input's
    // length.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

OpenWardexParamContext OpenWardexParamContext::createParamContextWithAppKey(
    std::string appKey, std::map<std::string, std::string> paramDict, int requestType) {
  OpenWardexParamContext context;
  context.appKey_ = std::move(appKey);
  context.paramDict_ = std::move(paramDict);
  context.requestType_ = requestType;
  return context;
}

OpenWardexManager& OpenWardexManager::getInstance() {
  static OpenWardexManager instance;
  return instance;
}

std::shared_ptr<OpenWardexSecureSignatureComp> OpenWardexManager::getSecureSignatureComp() const {
  // Looked up on each call, so newly installed services take effect although the manager itself
  // lives on.
  return internal::servicesInForce()->signatureComp;
}

void ReferenceSignatureComp::setSecret(const std::string& appKey, std::string secret) {
  std::lock_guard lock(mutex_);
  secrets_[appKey] = std::move(secret);
}

void ReferenceSignatureComp::removeSecret(const std::string& appKey) {
  std::lock_guard lock(mutex_);
  secrets_.erase(appKey);
}

bool ReferenceSignatureComp::hasSecret(const std::string& appKey) const {
  std::lock_guard lock(mutex_);
  return secrets_.count(appKey) != 0;
}

std::optional<std::string> ReferenceSignatureComp::signRequest(const OpenWardexParamContext& context,
                                                               const std::optional<std::string>&) {
  std::string secret;
  {
    std::lock_guard lock(mutex_);
    const auto found = secrets_.find(context.appKey());
    if (found == secrets_.end()) return std::nullopt;
    // Copied so that hashing runs outside the lock and a concurrent setSecret or removeSecret
    // cannot change the text in use.
    secret = found->second;
  }
  const auto input = context.paramDict().find(std::string(OPEN_KEY_SIGN_INPUT));
  if (input == context.paramDict().end()) return std::nullopt;
  switch (context.requestType()) {
    case OPEN_ENUM_SIGN_ATLAS: return atlasSignature(input->second, secret);
    case OPEN_ENUM_SIGN_COMMON_MD5: return commonSignature(input->second, secret);
    // No signature for other request types, just as for an unknown app key or a missing sign
    // input.
    default: return std::nullopt;
  }
}

std::string ReferenceSignatureComp::atlasSignature(std::string_view text, std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The secret is the HMAC key and the text the message; the 32-byte digest becomes 64 hex
  // characters.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size);
  return lowerHex(digest, size);
}

std::string ReferenceSignatureComp::commonSignature(std::string_view text, std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The secret is hashed straight after the text, so "ab" with secret "cd" digests "abcd"; the
  // order decides the result. The first failing step stops the chain and yields an empty string.
  const bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, text.data(), text.size()) == 1 &&
                  EVP_DigestUpdate(md, secret.data(), secret.size()) == 1 && EVP_DigestFinal_ex(md, digest, &size) == 1;
  // Freeing a null context does nothing, so a failed allocation needs no separate branch.
  EVP_MD_CTX_free(md);
  return ok ? lowerHex(digest, size) : std::string();
}

}  // namespace host
