/*
 * Creates the demo's RSA key pair and certificate, and opens messages sealed for that key. Opening
 * takes two stages: the RSA private key recovers a 16-byte message key, and AES-128-CBC with that
 * key recovers the text. unsealInLine finds candidates in a record's line and passes them to
 * unseal, which gets the message key through a cache guarded by the mutex. Failures along the way
 * come back as an empty optional.
 */
#include "DemoSealing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "trelwick/ZRLog/ZRLogEncoding.h"

namespace demo {
namespace {

// Includes the padding sign "=", but not "@", so a run of these symbols stops at the separator.
bool isBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The free function is a template argument, so the pointer aliases below need no deleter passed at
// construction.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// Borrows the key: the certificate holds its own reference, and the caller still has to free its
// own. Subject and issuer are the same name and the key signs its own certificate, which makes it
// self-signed.
std::optional<std::string> selfSignedCertificate(EVP_PKEY* key) {
  X509Ptr certificate(X509_new());
  if (!certificate) return std::nullopt;
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  // The offset is in seconds from now: 86400 is one day of validity.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orsalo demo receiver"),
                             -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  if (X509_set_pubkey(certificate.get(), key) != 1) return std::nullopt;
  if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) return std::nullopt;

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) return std::nullopt;
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) return std::nullopt;
  // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
  // is freed on return.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// Until the constructor takes the raw key, this function must free it on failure; afterwards the
// destructor does.
std::unique_ptr<ReceivingKey> ReceivingKey::create() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return nullptr;
  std::optional<std::string> pem = selfSignedCertificate(key);
  if (!pem) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<ReceivingKey>(new ReceivingKey(key, std::move(*pem)));
}

ReceivingKey::~ReceivingKey() { EVP_PKEY_free(key_); }

// Keeps each opened key under its sealed text, so messages that share one cost a single RSA
// decryption. Failures are not kept and are tried again. The lock is held throughout, covering
// both the lookup and the insertion.
std::optional<std::string> ReceivingKey::messageKey(std::string_view sealedKey) {
  std::lock_guard lock(mutex_);
  if (auto found = messageKeys_.find(sealedKey); found != messageKeys_.end()) return found->second;

  const std::optional<platform::Bytes> block = trelwick::ZRLogBase64DecodedString(sealedKey);
  if (!block) return std::nullopt;
  PkeyCtxPtr context(EVP_PKEY_CTX_new(key_, nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::nullopt;
  }
  std::size_t length = 0;
  // With no output buffer this call only reports the largest possible size; the second call sets
  // length to the real one.
  if (EVP_PKEY_decrypt(context.get(), nullptr, &length, block->data(), block->size()) <= 0) return std::nullopt;
  std::vector<unsigned char> plain(length);
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &length, block->data(), block->size()) <= 0) return std::nullopt;
  // unseal passes the key to AES-128 as a bare pointer, which reads exactly 16 bytes, so other
  // lengths must stop here.
  if (length != 16) return std::nullopt;  // the message key is 16 letters
  std::string key(reinterpret_cast<const char*>(plain.data()), length);
  messageKeys_.emplace(std::string(sealedKey), key);
  return key;
}

std::optional<std::string> ReceivingKey::unseal(std::string_view sealed) {
  const std::size_t at = sealed.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> key = messageKey(sealed.substr(at + 1));
  if (!key) return std::nullopt;
  const std::optional<platform::Bytes> cipher = trelwick::ZRLogBase64DecodedString(sealed.substr(0, at));
  // Padded CBC output is at least one block and a whole number of 16-byte blocks.
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) return std::nullopt;

  CipherCtxPtr context(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key->data()), iv) != 1) {
    return std::nullopt;
  }
  // The spare block is there because EVP_DecryptUpdate may need room for one block beyond its
  // input.
  std::vector<unsigned char> plain(cipher->size() + 16);
  int written = 0;
  int last = 0;
  // The final call checks and strips the padding. A 20-byte message arrives as 32 bytes: the
  // update writes 16, the final call 4, and the sum gives the length.
  if (EVP_DecryptUpdate(context.get(), plain.data(), &written, cipher->data(), static_cast<int>(cipher->size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(written + last));
}

std::optional<std::string> ReceivingKey::unsealInLine(std::string_view line) {
  // A candidate that does not open is no reason to stop: "me@host" earlier in a line fails in
  // unseal, and the search goes on at the next "@".
  for (std::size_t at = line.find('@'); at != std::string_view::npos; at = line.find('@', at + 1)) {
    // Widens from the "@" in both directions: in ",QUJD@REVG," the candidate is "QUJD@REVG".
    std::size_t begin = at;
    while (begin > 0 && isBase64Symbol(line[begin - 1])) --begin;
    std::size_t end = at + 1;
    while (end < line.size() && isBase64Symbol(line[end])) ++end;
    if (begin == at || end == at + 1) continue;
    if (auto message = unseal(line.substr(begin, end - begin))) return message;
  }
  return std::nullopt;
}

}  // namespace demo
