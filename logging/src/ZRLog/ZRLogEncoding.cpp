#include "trelwick/ZRLog/ZRLogEncoding.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Format.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"

namespace trelwick {
namespace {

// The built-in sealing certificate: self-signed X.509, 2048-bit RSA public key,
// 953 DER bytes as one Base64 text of 1,272 characters. Public material only:
// the private key belongs to the log receiving side.
constexpr std::string_view kBuiltInSealingCertificate =
    "MIIDtTCCAp2gAwIBAgIUSo+eHIgMDmAP0JSFLNJsGKtaDUQwDQYJKoZIhvcNAQELBQAwaTELMAkGA1UEBhMCQ04xDzANBgNV"
    "BAoMBk9yc2FsbzEZMBcGA1UECwwQVHJlbHdpY2sgbG9nZ2luZzEuMCwGA1UEAwwlVHJlbHdpY2sgZGlhZ25vc2UgbWVzc2Fn"
    "ZSBzZWFsaW5nIGtleTAgFw0yNjEyMTgxMTA3NDNaGA8yMTI2MTEyNDExMDc0M1owaTELMAkGA1UEBhMCQ04xDzANBgNVBAoM"
    "Bk9yc2FsbzEZMBcGA1UECwwQVHJlbHdpY2sgbG9nZ2luZzEuMCwGA1UEAwwlVHJlbHdpY2sgZGlhZ25vc2UgbWVzc2FnZSBz"
    "ZWFsaW5nIGtleTCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBALcrcLVoamVX8uCEuTLoh8jlQc9uK8Pb/v3cI27a"
    "r2VObVaN2n+2p+sQd6kTNsq+r/fzFesepPm3Csx2Kp/xV912h/Z6nSPLm5Gr2T01aTO3u0hwA+fXkMASnlfKVHIVHAsdarTo"
    "Z2hCq6ss0UKo95OtZ/UZ2mWNDO5R865T75sheAxk7EPRqtU9doyLhTuM3j6Mq0kNYjhv4RCMlOMs5cYMIpHnST3ssAuOud8f"
    "gF195iQboQPr10tM5iYlSVCdAsIKZDDCYdccnVB4YEEjt953aKPiLftwDsbknSxY55E6OkMkX0kK8ejQdsFkh729rj0Hn8pp"
    "5cDeXzAb/bM/M7cCAwEAAaNTMFEwHQYDVR0OBBYEFCIKeaE8yXFH2Kg3tQavYLc9xh+tMB8GA1UdIwQYMBaAFCIKeaE8yXFH"
    "2Kg3tQavYLc9xh+tMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQELBQADggEBAKiC55vWTqKmeZv9baknmrS3PSHwT4or"
    "KrUtkYSoIYlpRdYJP+joB8ZZ9CMMi+tgsd5Iej1RRPi1Un1d8mZdyIiMA1tFckZWnYe3AiGscq3xL1b7e4cgwGUhtQzhnOMZ"
    "liS8bJXtvUCVSWe/dTiXUQjZsakhqHGCGPlQSZ1bCRSfQpgh2ywxDQ+C1XRm4CsU2Rhrxe3kFERJOIU+TSR/RZ8zqkb93szm"
    "RfnapcdFvWb+dUpEnPVRHWJXB/GJjlsndEpfBDn07RGS95gQIKgBszA5Cs+TuZwk0va60pAzJAE8cExa3zIFzlpxkEXG3497"
    "9TYQhOVCIS6zqll9ZBV3sZ8=";

constexpr std::string_view kLogTag = internal::kZRLogDiagnosticTag;
constexpr int kLogLevel = internal::kZRLogDiagnosticLevel;

// PKCS#1 v1.5 encryption padding takes 11 bytes of every block.
constexpr std::size_t kPkcs1PaddingSize = 11;
// Sealing keys below this size are refused.
constexpr int kMinimumSealingKeyBits = 2048;

constexpr std::size_t kAESKeySize = 16;
constexpr std::size_t kAESBlockSize = 16;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotASymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> makeBase64DecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotASymbol;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kBase64DecodeTable = makeBase64DecodeTable();

// OpenSSL objects, freed on every path.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Whatever OpenSSL queues on this thread's error stack while one of these
// lives is dropped when it goes: failures here are answered as nothing, and
// the host's own OpenSSL calls must not find our errors on the stack.
class OpenSSLErrorScope {
 public:
  OpenSSLErrorScope() { ERR_set_mark(); }
  ~OpenSSLErrorScope() { ERR_pop_to_mark(); }
  OpenSSLErrorScope(const OpenSSLErrorScope&) = delete;
  OpenSSLErrorScope& operator=(const OpenSSLErrorScope&) = delete;
};

// Key buffers are wiped when they go out of scope.
template <std::size_t N>
struct SecretBuffer {
  std::array<unsigned char, N> bytes{};
  ~SecretBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The parsed sealing certificate: its DER bytes and its RSA public key. An
// EVP_PKEY is only read once made, so one may serve many threads at once
// (each encryption makes its own context).
struct SealingKey {
  platform::Bytes der;
  PkeyPtr publicKey;
  std::size_t blockSize = 0;
};

// A non-empty pointer for OpenSSL calls that are handed zero bytes.
const unsigned char* bytesOrEmpty(const void* data) {
  static constexpr unsigned char kNone = 0;
  return data != nullptr ? static_cast<const unsigned char*>(data) : &kNone;
}

bool looksLikePEM(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  return text.find("-----BEGIN") != std::string_view::npos;
}

X509Ptr parseCertificate(std::span<const std::uint8_t> input) {
  if (input.empty() || input.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  if (looksLikePEM(input)) {
    BioPtr bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  const unsigned char* cursor = input.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(input.size())));
  // DER must be the certificate and nothing else.
  if (certificate && cursor != input.data() + input.size()) return nullptr;
  return certificate;
}

// Parses and checks a sealing certificate; on failure answers nothing and
// names the problem in `problem`.
std::shared_ptr<const SealingKey> makeSealingKey(std::span<const std::uint8_t> input, std::string_view& problem) {
  const OpenSSLErrorScope errors;
  X509Ptr certificate = parseCertificate(input);
  if (!certificate) {
    problem = "not an X.509 certificate in PEM or DER form";
    return nullptr;
  }
  PkeyPtr publicKey(X509_get_pubkey(certificate.get()));
  if (!publicKey || EVP_PKEY_get_base_id(publicKey.get()) != EVP_PKEY_RSA) {
    problem = "the certificate's key is not an RSA key";
    return nullptr;
  }
  if (EVP_PKEY_get_bits(publicKey.get()) < kMinimumSealingKeyBits) {
    problem = "the certificate's RSA key is shorter than 2048 bits";
    return nullptr;
  }
  const int derLength = i2d_X509(certificate.get(), nullptr);
  const int blockSize = EVP_PKEY_get_size(publicKey.get());
  if (derLength <= 0 || blockSize <= static_cast<int>(kPkcs1PaddingSize)) {
    problem = "the certificate cannot be used";
    return nullptr;
  }
  auto key = std::make_shared<SealingKey>();
  key->der.resize(static_cast<std::size_t>(derLength));
  unsigned char* out = key->der.data();
  if (i2d_X509(certificate.get(), &out) != derLength) {
    problem = "the certificate cannot be used";
    return nullptr;
  }
  key->publicKey = std::move(publicKey);
  key->blockSize = static_cast<std::size_t>(blockSize);
  return key;
}

// The built-in certificate, decoded and parsed once per process.
const std::shared_ptr<const SealingKey>& builtInSealingKey() {
  static const platform::NoDestructor<std::shared_ptr<const SealingKey>> key([] {
    const auto der = ZRLogBase64DecodedString(kBuiltInSealingCertificate);
    std::string_view problem;
    return der ? makeSealingKey(*der, problem) : nullptr;
  }());
  return *key;
}

// The certificate installed by the host (empty: the built-in one). Never
// destroyed, so sealing from a thread that outlives static destruction is safe.
struct InstalledSealingKey {
  platform::ReadWriteLock lock;
  std::shared_ptr<const SealingKey> key GUARDED_BY(lock);
};

InstalledSealingKey& installedSealingKey() {
  static platform::NoDestructor<InstalledSealingKey> installed;
  return *installed;
}

std::shared_ptr<const SealingKey> currentSealingKey() {
  {
    auto& installed = installedSealingKey();
    const platform::ReadWriteLock::ReadGuard guard(installed.lock);
    if (installed.key) return installed.key;
  }
  return builtInSealingKey();
}

}  // namespace

std::string ZRLogMD5String(std::string_view text) {
  try {
    const OpenSSLErrorScope errors;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(bytesOrEmpty(text.data()), text.size(), digest.data(), &digestLength, EVP_md5(), nullptr) != 1 ||
        digestLength != 16) {
      return {};
    }
    std::string hex;
    hex.reserve(32);
    for (unsigned int i = 0; i < digestLength; ++i)
      hex += platform::stringWithFormat("%02x", static_cast<unsigned int>(digest[i]));
    return hex;
  } catch (...) {
    return {};
  }
}

std::optional<std::string> ZRLogBase64EncodedString(std::span<const std::uint8_t> data, std::int32_t wrapWidth) {
  if (data.empty()) return std::nullopt;
  try {
    // Signed arithmetic throughout, as the wrap rule is defined on it.
    const std::int64_t width = static_cast<std::int64_t>(wrapWidth / 4) * 4;
    const bool wrap = wrapWidth >= 4 || wrapWidth <= -4;
    const std::int64_t modulus = width + 2;

    const std::size_t fullGroups = data.size() / 3;
    const std::size_t symbols = (data.size() + 2) / 3 * 4;
    // Symbols of a line: w for a positive width, |w| - 4 (at least one group)
    // for a negative one; at most one break per line is added.
    std::size_t lineSymbols = 0;
    if (wrap)
      lineSymbols =
          width > 0 ? static_cast<std::size_t>(width) : static_cast<std::size_t>(std::max<std::int64_t>(4, -width - 4));
    const std::size_t breaks = wrap ? fullGroups * 4 / lineSymbols + 1 : 0;

    std::string out;
    out.reserve(symbols + 2 * breaks);
    std::size_t i = 0;
    for (std::size_t group = 0; group < fullGroups; ++group, i += 3) {
      const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
      out += kBase64Alphabet[(n >> 18) & 63];
      out += kBase64Alphabet[(n >> 12) & 63];
      out += kBase64Alphabet[(n >> 6) & 63];
      out += kBase64Alphabet[n & 63];
      if (wrap && (static_cast<std::int64_t>(out.size()) + 2) % modulus == 0) out += "\r\n";
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
      const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
      out += kBase64Alphabet[(n >> 18) & 63];
      out += kBase64Alphabet[(n >> 12) & 63];
      out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<platform::Bytes> ZRLogBase64DecodedString(std::string_view text) {
  try {
    platform::Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t accumulated = 0;
    int pending = 0;
    for (const char c : text) {
      // Bytes of non-ASCII characters are not symbols (they would have been
      // replaced by an ASCII stand-in that is not one either).
      const std::uint8_t value = kBase64DecodeTable[static_cast<unsigned char>(c)];
      if (value == kNotASymbol) continue;
      accumulated = (accumulated << 6) | value;
      if (++pending == 4) {
        out.push_back(static_cast<std::uint8_t>(accumulated >> 16));
        out.push_back(static_cast<std::uint8_t>(accumulated >> 8));
        out.push_back(static_cast<std::uint8_t>(accumulated));
        accumulated = 0;
        pending = 0;
      }
    }
    if (pending == 3) {
      out.push_back(static_cast<std::uint8_t>(accumulated >> 10));
      out.push_back(static_cast<std::uint8_t>(accumulated >> 2));
    } else if (pending == 2) {
      out.push_back(static_cast<std::uint8_t>(accumulated >> 4));
    }
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ZRLogAESEncrypt(std::optional<std::string_view> key, std::optional<std::string_view> text) {
  if (!key || !text) return std::nullopt;
  // 16 characters whose UTF-8 form fits the 16-byte key buffer: 16 ASCII
  // characters. Any non-ASCII character makes the UTF-8 form longer than its
  // character count, so every other key fails the one check or the other.
  if (key->size() != kAESKeySize) return std::nullopt;
  for (const char c : *key) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  // EVP lengths are ints.
  if (text->size() > static_cast<std::size_t>(INT_MAX) - 2 * kAESBlockSize) return std::nullopt;
  try {
    const OpenSSLErrorScope errors;
    SecretBuffer<kAESKeySize> keyBytes;
    for (std::size_t i = 0; i < kAESKeySize; ++i) keyBytes.bytes[i] = static_cast<unsigned char>((*key)[i]);
    // The receiving side decrypts AES-128-CBC with an all-zero IV and PKCS#7
    // padding, so that is what is sent. It is weak: the message key is kept
    // for the whole process, so messages that begin alike give cipher texts
    // that begin alike, and nothing authenticates the cipher text. Changing
    // it (a random IV sent along, an authenticated mode) needs the receiver
    // to change with it.
    const std::array<unsigned char, kAESBlockSize> iv{};
    CipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_EncryptInit_ex2(context.get(), EVP_aes_128_cbc(), keyBytes.bytes.data(), iv.data(), nullptr) != 1) {
      return std::nullopt;
    }
    platform::Bytes cipher(text->size() + kAESBlockSize);
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), cipher.data(), &written, bytesOrEmpty(text->data()),
                          static_cast<int>(text->size())) != 1) {
      return std::nullopt;
    }
    int finalWritten = 0;
    if (EVP_EncryptFinal_ex(context.get(), cipher.data() + written, &finalWritten) != 1) return std::nullopt;
    cipher.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
    return ZRLogBase64EncodedString(cipher, 0);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<platform::Bytes> ZRLogRSAEncrypt(std::span<const std::uint8_t> data) {
  try {
    const std::shared_ptr<const SealingKey> key = currentSealingKey();
    if (!key) return std::nullopt;
    // One block only: the data must leave room for the padding.
    if (data.size() > key->blockSize - kPkcs1PaddingSize) return std::nullopt;

    const OpenSSLErrorScope errors;
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key->publicKey.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
      return std::nullopt;
    }
    const unsigned char* in = bytesOrEmpty(data.data());
    std::size_t length = 0;
    if (EVP_PKEY_encrypt(context.get(), nullptr, &length, in, data.size()) <= 0) return std::nullopt;
    platform::Bytes cipher(length);
    if (EVP_PKEY_encrypt(context.get(), cipher.data(), &length, in, data.size()) <= 0) return std::nullopt;
    cipher.resize(length);
    return cipher;
  } catch (...) {
    return std::nullopt;
  }
}

bool ZRLogSetSealingCertificate(std::span<const std::uint8_t> pemOrDer) {
  try {
    std::string_view problem;
    std::shared_ptr<const SealingKey> key = makeSealingKey(pemOrDer, problem);
    if (!key) {
      host::ZRLogToFile(kLogTag, kLogLevel, "sealing certificate refused (%lu bytes): %@",
                        static_cast<unsigned long>(pemOrDer.size()), problem);
      return false;
    }
    auto& installed = installedSealingKey();
    const platform::ReadWriteLock::WriteGuard guard(installed.lock);
    installed.key = std::move(key);
    return true;
  } catch (...) {
    return false;
  }
}

bool ZRLogSetSealingCertificate(std::string_view pemOrDer) {
  return ZRLogSetSealingCertificate(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pemOrDer.data()), pemOrDer.size()));
}

void ZRLogResetSealingCertificate() {
  auto& installed = installedSealingKey();
  std::shared_ptr<const SealingKey> previous;  // released after the lock
  {
    const platform::ReadWriteLock::WriteGuard guard(installed.lock);
    previous = std::move(installed.key);
  }
}

platform::Bytes ZRLogSealingCertificate() {
  try {
    const std::shared_ptr<const SealingKey> key = currentSealingKey();
    return key ? key->der : platform::Bytes{};
  } catch (...) {
    return {};
  }
}

}  // namespace trelwick
