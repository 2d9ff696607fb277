// The encoding and sealing helpers: MD5 known answers, the Base64 wrap rule and
// tolerant decoder, AES key checks and a cipher text that OpenSSL decrypts, and
// RSA sealing under a certificate whose private key the test makes for itself
// (nothing secret is kept in the tree).

#include "trelwick/ZRLog/ZRLogEncoding.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/RecordingSink.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace {

using platform::Bytes;
using trelwick::ZRLogAESEncrypt;
using trelwick::ZRLogBase64DecodedString;
using trelwick::ZRLogBase64EncodedString;
using trelwick::ZRLogMD5String;
using trelwick::ZRLogRSAEncrypt;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Repeatable test bytes: 11, 48, 85 and so on, modulo 256. As 37 is odd, the first 256 bytes are
// all different, so a lost or swapped byte shows up.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return out;
}

// Base64 by OpenSSL, no line breaks: the reference for the symbols.
std::string referenceBase64(const Bytes& data) {
  // Four symbols for each started group of three bytes, and one more byte because EVP_EncodeBlock
  // also writes a NUL. 57 bytes need 77 here; the returned count of 76 then drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Splits on "\r\n"; a text ending with a break gives a last empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each turn takes the text up to the next break and steps over its two characters. "ab\r\n"
  // leaves the loop with start at the end, so the last push adds an empty line.
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// --- OpenSSL fixtures ------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A key pair and a self-signed certificate for it, made now.
struct TestCertificate {
  PkeyPtr key;
  X509Ptr certificate;

  Bytes der() const {
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself and the caller owns it, hence
    // the OPENSSL_free after the copy.
    const int n = i2d_X509(certificate.get(), &out);
    Bytes bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
  }

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    char* data = nullptr;
    // The pointer belongs to the BIO, so the copy must be made before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
  }

  // Opens one RSA block with the private key. No value means a step failed, while an empty value
  // is a sealed empty message, so the two can be told apart.
  std::optional<Bytes> decrypt(const Bytes& cipher) const {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    std::optional<Bytes> plain;
    std::size_t length = 0;
    // The first decrypt call, without a buffer, asks for the room needed; the second sets the true
    // length, to which the result is then cut.
    if (EVP_PKEY_decrypt_init(context) > 0 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_decrypt(context, nullptr, &length, cipher.data(), cipher.size()) > 0) {
      Bytes out(length);
      if (EVP_PKEY_decrypt(context, out.data(), &length, cipher.data(), cipher.size()) > 0) {
        out.resize(length);
        plain = out;
      }
    }
    EVP_PKEY_CTX_free(context);
    return plain;
  }
};

// Takes over the key and signs with it, so the same steps serve RSA and EC keys. The caller gets
// both parts back in one owner.
TestCertificate makeCertificate(PkeyPtr key) {
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
  // This pointer is borrowed from the certificate; the entry added through it changes the subject
  // in place, and it is not freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sealing test"), -1, -1,
                             0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // The signature covers the fields set above, so it must be made after them.
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  return TestCertificate{std::move(key), std::move(certificate)};
}

TestCertificate makeRSACertificate(unsigned bits) { return makeCertificate(PkeyPtr(EVP_RSA_gen(bits))); }

X509Ptr parseDER(const Bytes& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy. Bytes that do not parse give a null
  // certificate.
  const unsigned char* cursor = der.data();
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// --- MD5 -------------------------------------------------------------------------

TEST(ZRLogMD5String, AnswersTheKnownDigestsInLowerCaseHex) {
  // The test suite of the MD5 definition.
  const struct {
    std::string_view text;
    std::string_view digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZRLogMD5String(c.text), c.digest) << '"' << c.text << '"';
  // UTF-8 bytes as they are, an embedded NUL included.
  EXPECT_EQ(ZRLogMD5String("\xc3\xa9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f") << "é";
  // The view has an explicit length of 3. Code that stopped at the NUL would hash "a" in both
  // calls and give equal digests.
  EXPECT_NE(ZRLogMD5String(std::string_view("a\0b", 3)), ZRLogMD5String("a"));
}

// --- Base64 ------------------------------------------------------------------------

TEST(ZRLogBase64EncodedString, WrapsLinesByTheSignedWidthRule) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // Line lengths after splitting on CR LF; a last 0 is a break at the very end.
  const struct {
    std::size_t size;
    std::int32_t width;
    // 57 bytes are 76 symbols. Width 75 is cut to 72 and gives lines of 72 and 4; width 76 is
    // filled exactly by whole groups and ends with a break, listed as 0. Width -76 gives 72 and 4
    // as well, by 76 - 4 = 72.
    std::vector<std::size_t> lines;
  } cases[] = {
      {1, 0, {4}},
      {3, 0, {4}},
      {200, 0, {268}},
      {56, 76, {76}},  // the tail group fills the line: no break after it
      {57, 76, {76, 0}},
      {58, 76, {76, 4}},
      {114, 76, {76, 76, 0}},
      {115, 76, {76, 76, 4}},
      {57, 77, {76, 0}},  // width truncated to a multiple of 4
      {57, 79, {76, 0}},
      {57, 75, {72, 4}},
      {54, 75, {72, 0}},
      {5, 4, {4, 4}},
      {6, 4, {4, 4, 0}},
      {57, 3, {76}},  // below 4: no wrapping
      {57, -3, {76}},
      {57, -76, {72, 4}},  // negative widths: lines of |w| - 4 symbols
      {9, -8, {4, 4, 4, 0}},
      {9, -4, {4, 4, 4, 0}},
      {57, kMax, {76}},
      {57, kMin, {76}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, width " << c.width);
    const Bytes data = pattern(c.size);
    const auto text = ZRLogBase64EncodedString(data, c.width);
    ASSERT_TRUE(text.has_value());
    const auto lines = splitLines(*text);
    // Line lengths and symbols are checked apart, so a break in the wrong place and a wrong symbol
    // show as different failures.
    std::vector<std::size_t> lengths;
    std::string symbols;
    for (const auto& line : lines) {
      lengths.push_back(line.size());
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "stray CR or LF";
      symbols += line;
    }
    EXPECT_EQ(lengths, c.lines);
    EXPECT_EQ(symbols, referenceBase64(data));
  }
}

// The tail of one or two bytes gets two or one "=". No data answers no value instead of an empty
// string, with or without wrapping.
TEST(ZRLogBase64EncodedString, PadsTheTailAndAnswersNothingForNoData) {
  EXPECT_EQ(ZRLogBase64EncodedString(bytesOf("f"), 0), "Zg==");
  EXPECT_EQ(ZRLogBase64EncodedString(bytesOf("fo"), 0), "Zm8=");
  EXPECT_EQ(ZRLogBase64EncodedString(bytesOf("foo"), 0), "Zm9v");
  // The 24 bits split into 62, 63, 62 and 63, the last two places of the alphabet, so this tells
  // standard Base64 from the URL variant.
  EXPECT_EQ(ZRLogBase64EncodedString(Bytes{0xfb, 0xff, 0xbf}, 0), "+/+/");
  EXPECT_EQ(ZRLogBase64EncodedString(Bytes{}, 0), std::nullopt);
  EXPECT_EQ(ZRLogBase64EncodedString(Bytes{}, 76), std::nullopt);
}

// The decoder keeps just the symbols and joins them: four give three bytes, a rest of three gives
// two, of two gives one, and a single one gives nothing. If no byte results, the answer is no
// value.
TEST(ZRLogBase64DecodedString, SkipsEverythingThatIsNotASymbol) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zg", "f"},  // missing padding
      {"Zm8=", "fo"},
      {"Zm8", "fo"},
      {"Zm9vY", "foo"},  // a single left-over symbol gives nothing
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {" Zm 9v\tYm\nFy ", "foobar"},
      {"Zm=9v", "foo"},  // "=" is skipped wherever it stands
      {"Zm9v!*#.YmFy", "foobar"},
      {"Zm9v\xc3\x81", "foo"},  // non-ASCII bytes (0xC3 0x81 = 'C' 0x01 in 7 bits) are skipped
      {"Zm9v\xff\xfe", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"", std::nullopt},
      {"====", std::nullopt},
      {"Z", std::nullopt},
      {"\r\n !", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = ZRLogBase64DecodedString(c.text);
    if (c.bytes) {
      EXPECT_EQ(decoded, bytesOf(*c.bytes)) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(decoded, std::nullopt) << '"' << c.text << '"';
    }
  }
}

// Sizes up to 130 cover all three tail lengths and, at width 76, up to three lines (130 bytes are
// 176 symbols: 76, 76 and 24). The count starts at 1 because empty data has no encoding.
TEST(ZRLogBase64, DecodingUndoesEncodingAtEveryWidth) {
  for (std::size_t size = 1; size <= 130; ++size) {
    const Bytes data = pattern(size);
    for (const std::int32_t width : {0, 4, 64, 76, -76}) {
      const auto text = ZRLogBase64EncodedString(data, width);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(ZRLogBase64DecodedString(*text), data) << size << " bytes, width " << width;
    }
  }
}

// --- AES -----------------------------------------------------------------------------

constexpr std::string_view kKey = "0123456789abcdef";

// An independent decryption by OpenSSL. The key must have 16 bytes, as the cipher reads that many
// without a check here.
std::optional<std::string> decryptAES(std::string_view key, const Bytes& cipher) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {};
  // One spare block, as decryption may need more room than the cipher text itself.
  Bytes out(cipher.size() + 16);
  int written = 0;
  int finalWritten = 0;
  // The steps must succeed in this order; the last one checks and removes the padding, so damaged
  // padding gives no value.
  const bool ok =
      EVP_DecryptInit_ex2(context, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(key.data()), iv,
                          nullptr) == 1 &&
      EVP_DecryptUpdate(context, out.data(), &written, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
      EVP_DecryptFinal_ex(context, out.data() + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  return std::string(out.begin(), out.begin() + written + finalWritten);
}

TEST(ZRLogAESEncrypt, AnswersNothingForAnyKeyButSixteenASCIICharacters) {
  const struct {
    const char* label;
    // An absent key is a case apart from an empty one. The literals with an accented letter are
    // split because a hex escape would take the digits after it as its own.
    std::optional<std::string_view> key;
  } cases[] = {
      {"15 characters", "0123456789abcde"},
      {"17 characters", "0123456789abcdefg"},
      {"no key", std::nullopt},
      {"empty key", ""},
      {"16 characters, one of them two bytes",
       "\xc3\xa9"
       "123456789abcdef"},
      {"16 bytes, 15 characters",
       "\xc3\xa9"
       "123456789abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZRLogAESEncrypt(c.key, "message"), std::nullopt) << c.label;
  // An absent text gives nothing, unlike an empty text, which the next test seals into one block
  // of padding.
  EXPECT_EQ(ZRLogAESEncrypt(kKey, std::nullopt), std::nullopt) << "no text";
}

TEST(ZRLogAESEncrypt, IsCBCWithAZeroIVAndPKCS7Padding) {
  // Known answers, and what OpenSSL decrypts them to.
  const struct {
    std::string_view text;
    // Padding is always added: empty text becomes 16 bytes and 24 symbols, and 16 characters
    // become 32 bytes and 44 symbols. The texts can be fixed because key and IV are the same in
    // each call, with nothing random.
    std::string_view sealed;
  } cases[] = {
      {"", "N3Ii4GGpJMWRzZwn6hY+1A=="},
      {"Trelwick diagnose message", "Sdgcs09kjTeAWE9XoyrGO5YcGPqltOB2HNgj/dg3eAA="},
      {"0123456789ABCDEF", "8tEfBieo2DtRkfT5WQkj0Oxai8LC1GQdT2SPz5V4/EY="},  // a full block adds a padding block
  };
  for (const auto& c : cases) {
    const auto sealed = ZRLogAESEncrypt(kKey, c.text);
    ASSERT_TRUE(sealed.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(*sealed, c.sealed);
    const auto cipher = ZRLogBase64DecodedString(*sealed);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(decryptAES(kKey, *cipher), std::string(c.text));
  }
  // A long text: no line breaks in the Base64, and it comes back whole.
  const std::string text(1000, 'x');
  const auto sealed = ZRLogAESEncrypt(kKey, text);
  ASSERT_TRUE(sealed.has_value());
  // 1000 bytes are padded to 1008, the next multiple of 16, which makes 336 groups and 1344
  // symbols.
  EXPECT_EQ(sealed->size(), (1008u + 2) / 3 * 4);
  EXPECT_EQ(sealed->find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decryptAES(kKey, *ZRLogBase64DecodedString(*sealed)), text);
}

// --- RSA and the sealing certificate ----------------------------------------------

TEST(ZRLogRSAEncrypt, BuiltInCertificateIsASelfSignedRSA2048Certificate) {
  const Bytes der = trelwick::ZRLogSealingCertificate();
  EXPECT_EQ(der.size(), 953u);
  // 953 bytes make 318 groups of up to three, at four symbols each.
  EXPECT_EQ(ZRLogBase64EncodedString(der, 0)->size(), 1272u);
  const X509Ptr certificate = parseDER(der);
  ASSERT_TRUE(certificate);
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  // This compares issuer and subject data and does not check the signature; the verification with
  // the certificate's own key after it does that.
  EXPECT_EQ(X509_check_issued(certificate.get(), certificate.get()), X509_V_OK);
  EXPECT_EQ(X509_verify(certificate.get(), key), 1);

  const auto first = ZRLogRSAEncrypt(pattern(16));
  const auto second = ZRLogRSAEncrypt(pattern(16));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 256u);
  EXPECT_EQ(second->size(), 256u);
  // The same input twice gives different blocks, because the padding holds random bytes.
  EXPECT_NE(*first, *second);
}

TEST(ZRLogRSAEncrypt, SealsOneBlockThatTheReceiversKeyOpens) {
  const TestCertificate receiver = makeRSACertificate(2048);
  ASSERT_TRUE(trelwick::ZRLogSetSealingCertificate(receiver.pem()));
  // The certificate was given as PEM and is answered as DER, so this also shows that the armour
  // was removed and the content kept.
  EXPECT_EQ(trelwick::ZRLogSealingCertificate(), receiver.der());

  // PKCS#1 v1.5 padding takes at least 11 bytes of the block, so a 2048-bit key seals at most 256
  // - 11 = 245 bytes; 246 is refused below. Empty data is sealed like any other.
  for (const std::size_t size : {0u, 1u, 16u, 245u}) {
    const Bytes data = pattern(size);
    // A set keeps equal blocks once, so three entries at the end prove three different cipher
    // texts.
    std::set<Bytes> ciphers;
    for (int i = 0; i < 3; ++i) {
      const auto cipher = ZRLogRSAEncrypt(data);
      ASSERT_TRUE(cipher.has_value()) << size << " bytes";
      EXPECT_EQ(cipher->size(), 256u);
      EXPECT_EQ(receiver.decrypt(*cipher), data) << size << " bytes";
      ciphers.insert(*cipher);
    }
    EXPECT_EQ(ciphers.size(), 3u) << "random padding: every call differs";
  }
  EXPECT_EQ(ZRLogRSAEncrypt(pattern(246)), std::nullopt) << "more than one block";
  EXPECT_EQ(ZRLogRSAEncrypt(pattern(1000)), std::nullopt);

  // DER works as well; a larger key gives its own block size.
  const TestCertificate larger = makeRSACertificate(3072);
  ASSERT_TRUE(trelwick::ZRLogSetSealingCertificate(larger.der()));
  // 300 bytes are too many for a 2048-bit key but fit here, where the limit is 384 - 11 = 373.
  const auto cipher = ZRLogRSAEncrypt(pattern(300));
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(cipher->size(), 384u);
  EXPECT_EQ(larger.decrypt(*cipher), pattern(300));

  // The certificate in force is shared by the whole process, so it is put back after use.
  trelwick::ZRLogResetSealingCertificate();
  EXPECT_EQ(trelwick::ZRLogSealingCertificate().size(), 953u);
  EXPECT_EQ(receiver.decrypt(*ZRLogRSAEncrypt(pattern(16))), std::nullopt) << "the built-in key seals again";
}

TEST(ZRLogSetSealingCertificate, RefusesWhatIsNotAUsableRSACertificateAndKeepsTheOneInForce) {
  auto sink = std::make_shared<host::testing::RecordingSink>();
  host::HostServices services;
  services.sink = sink;
  host::installHostServices(services);

  const TestCertificate receiver = makeRSACertificate(2048);
  // A known certificate is put in force first, so that the end of the test can show that the
  // refusals left it in place.
  ASSERT_TRUE(trelwick::ZRLogSetSealingCertificate(receiver.der()));

  Bytes truncated = receiver.der();
  truncated.resize(truncated.size() - 1);
  Bytes trailing = receiver.der();
  // A DER parser can read the certificate and leave the extra byte unread, so refusing this input
  // takes a check that all of it was used.
  trailing.push_back(0);
  std::string pemCutShort = receiver.pem();
  // Half the text keeps the opening line but loses the closing one.
  pemCutShort.resize(pemCutShort.size() / 2);
  const struct {
    const char* label;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"not a certificate", bytesOf("hello")},
      {"truncated DER", truncated},
      {"DER followed by a byte", trailing},
      {"PEM cut short", bytesOf(pemCutShort)},
      {"the certificate as Base64 without PEM armour", bytesOf(*ZRLogBase64EncodedString(receiver.der(), 0))},
      {"1024-bit RSA key", makeRSACertificate(1024).der()},
      {"EC key", makeCertificate(PkeyPtr(EVP_EC_gen("P-256"))).der()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(trelwick::ZRLogSetSealingCertificate(c.input)) << c.label;
    // Peeking leaves the error queue as it is, so an error left by one case would also show in the
    // cases after it.
    EXPECT_EQ(ERR_peek_error(), 0ul) << c.label << ": OpenSSL errors left on the thread's stack";
  }
  // One line for each refusal, eight in all, and none for the certificate that was accepted before
  // them.
  EXPECT_EQ(sink->texts("LogMonitor").size(), std::size(cases));
  EXPECT_TRUE(sink->containsFragment("LogMonitor", "sealing certificate refused"));

  const auto cipher = ZRLogRSAEncrypt(pattern(16));
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(receiver.decrypt(*cipher), pattern(16)) << "the certificate in force stays";
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(ZRLogRSAEncrypt, SealsFromManyThreadsWhileTheCertificateChanges) {
  const TestCertificate receiver = makeRSACertificate(2048);
  const std::string pem = receiver.pem();
  std::vector<std::shared_ptr<platform::DispatchQueue>> queues;
  // One counter for each queue, all created before the work starts, so the vector never moves and
  // no two queues write the same element.
  std::vector<int> failures(4, 0);
  for (std::size_t q = 0; q < failures.size(); ++q) {
    queues.push_back(platform::DispatchQueue::createSerial("seal." + std::to_string(q)));
    // The counters are captured by reference, which is sound because the test waits for the queues
    // before it returns; `q` is copied as it changes with the loop.
    queues.back()->async([&failures, q] {
      for (int i = 0; i < 50; ++i) {
        const auto cipher = ZRLogRSAEncrypt(pattern(16));
        const auto sealedKey = ZRLogAESEncrypt(kKey, "message");
        // Both certificates have 2048-bit keys, so a block is 256 bytes whichever is in force at
        // that moment. Failures are counted here and checked later on the test's own thread.
        if (!cipher || cipher->size() != 256 || !sealedKey || ZRLogMD5String("abc").size() != 32) ++failures[q];
      }
    });
  }
  // Switches the certificate while the queues seal. Each turn ends with the reset, so the built-in
  // certificate is in force afterwards.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(trelwick::ZRLogSetSealingCertificate(pem));
    trelwick::ZRLogResetSealingCertificate();
  }
  // Each queue is serial, so an empty block run with sync returns after the sealing work queued
  // before it, and the counters can then be read.
  for (const auto& queue : queues) queue->sync([] {});
  for (const int count : failures) EXPECT_EQ(count, 0);
}

}  // namespace
