#pragma once
// Encoding and sealing helpers of Trelwick: the hexadecimal MD5 digest behind
// the action token, Base64 with its line-wrap rule and a tolerant decoder, and
// the two ciphers that seal diagnose messages: AES-128-CBC of the message under
// a per-process key, and RSA (PKCS#1 v1.5) of that key under the sealing
// certificate, whose private key only the log receiving side holds.
//
// Everything runs on OpenSSL's libcrypto (EVP interfaces). Random bytes (RSA
// padding) come from OpenSSL's generator, which is cryptographically secure.
//
// No function here throws or reports errors: bad input or a failure answers
// nothing (std::nullopt). All of them may run on any thread at the same time,
// also while the host replaces the sealing certificate.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace trelwick {

/// `ZRLogMD5String`: the MD5 digest of the text's bytes (UTF-8) as 32
/// lower-case hexadecimal digits ("%02x" per byte). Answers "" only when the
/// crypto library cannot compute MD5 at all (a library built without it).
std::string ZRLogMD5String(std::string_view text);

/// `ZRLogBase64EncodedString`: Base64 (standard alphabet, "=" padding) of
/// `data`, or nothing when the data is empty.
///
/// Line breaks: the effective width w is `wrapWidth` / 4 (truncated toward
/// zero) * 4; wrapping is on when wrapWidth >= 4 or <= -4. After each full
/// group of four symbols, when (output length + 2) is a multiple of (w + 2),
/// "\r\n" is appended. So a positive width gives lines of w symbols separated
/// by CR LF, with a CR LF after the last line only when the last full group
/// ends a line (57 bytes at width 76: 76 symbols and CR LF; 56 bytes: 76
/// symbols and no break). The arithmetic is signed, so a negative width gives
/// lines of |w| - 4 symbols (-76: 72) and -4 a break after every group.
/// Width 0 never wraps (the form every caller here uses).
std::optional<std::string> ZRLogBase64EncodedString(std::span<const std::uint8_t> data, std::int32_t wrapWidth);

/// `ZRLogBase64DecodedString`: the bytes of a Base64 text, or nothing when
/// they are empty. Tolerant: every byte that is not one of the 64 alphabet
/// symbols is skipped ("=", spaces, line breaks, other punctuation, and every
/// byte of a non-ASCII character); every four symbols give three bytes, a
/// final three two bytes, a final two one byte, a final single symbol nothing.
std::optional<platform::Bytes> ZRLogBase64DecodedString(std::string_view text);

/// `ZRLogAESEncrypt`: the Base64 text (no line breaks) of `text`'s bytes
/// encrypted with AES-128 in CBC mode, an all-zero IV and PKCS#7 padding under
/// `key`; a text of n bytes gives (n / 16 + 1) * 16 cipher bytes.
///
/// The key must be exactly 16 characters whose UTF-8 form fits the 16-byte key
/// buffer, that is 16 ASCII characters; any other key answers nothing (a
/// 16-character key with a non-ASCII character is longer than 16 bytes). A
/// missing key or text answers nothing; an empty text gives one padding block
/// (24 characters ending with "==").
std::optional<std::string> ZRLogAESEncrypt(std::optional<std::string_view> key, std::optional<std::string_view> text);

/// `ZRLogRSAEncrypt`: `data` encrypted in one block with the public key of the
/// sealing certificate and PKCS#1 v1.5 padding: 256 bytes for the 2048-bit
/// built-in key (in general the key's size), different at every call (random
/// padding). Data longer than the block size minus 11 (245 bytes for 2048 bits)
/// answers nothing; there is no splitting into several blocks.
std::optional<platform::Bytes> ZRLogRSAEncrypt(std::span<const std::uint8_t> data);

// --- Sealing certificate --------------------------------------------------------
//
// The certificate whose public key ZRLogRSAEncrypt uses is deployment material:
// a self-signed X.509 certificate with a 2048-bit RSA key is built in (953 DER
// bytes, kept as one Base64 text), and a host whose receiving side holds
// another key pair installs that certificate once at start-up, before the first
// diagnose message is sealed. The sealed format stays the same either way. The
// certificate's trust is not evaluated (self-signed certificates are the rule),
// nor its dates.

/// Installs the sealing certificate, in PEM ("-----BEGIN CERTIFICATE-----") or
/// DER form. The certificate must parse completely (no bytes after it) and
/// carry an RSA public key of at least 2048 bits. Answers false, keeps the
/// certificate in force and writes one line to the diagnostic log ("LogMonitor")
/// when it does not. Thread-safe; calls already encrypting finish with the
/// previous key.
bool ZRLogSetSealingCertificate(std::string_view pemOrDer);
bool ZRLogSetSealingCertificate(std::span<const std::uint8_t> pemOrDer);

/// Puts the built-in certificate back in force.
void ZRLogResetSealingCertificate();

/// The DER bytes of the certificate in force (the built-in one by default).
platform::Bytes ZRLogSealingCertificate();

}  // namespace trelwick
