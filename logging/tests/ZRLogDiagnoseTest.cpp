// Sealed diagnose records, opened with a key pair the test makes for itself:
// the record line, the message behind the AES part, the message key behind
// the RSA part, one sealed key for every record of a process and a new one in
// another process (this test program run again as a child), and ZRLogPrintf.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "LogTestSupport.h"
#include "helpers/TestProgramRun.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "platform/Sandbox.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"
#include "trelwick/Formatter/ZRLogFormatterDiagnose.h"
#include "trelwick/ZRLog/ZRLogDiagnose.h"
#include "trelwick/ZRLog/ZRLogEncoding.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace trelwick {
namespace {

using platform::Bytes;

// Set in the child run: the path of the certificate to seal with.
constexpr const char* kChildCertificateVariable = "TRELWICK_DIAGNOSE_CHILD_CERTIFICATE";
// Marks the sealed message in the child's output, which may hold other lines as well. The parent
// looks for this prefix and takes the text after it up to the next line feed.
constexpr std::string_view kChildLinePrefix = "SEALED:";

// --- The receiving side's key pair ------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// Plays the side that holds the private key. Its certificate goes to the sealing code as PEM;
// openKey then undoes the RSA part, and the key it returns is what openMessage needs for the AES
// part.
class Receiver {
 public:
  Receiver() : key_(EVP_RSA_gen(2048)), certificate_(X509_new()) {
    X509* cert = certificate_.get();
    // X.509 counts versions from zero, so 2 stands for version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Both offsets are seconds from now: valid at once, and for one day.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("diagnose test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key_.get());
    // Signing comes last because the signature covers the names, dates and public key set above; a
    // change after it would make the signature invalid. Issuer and subject are the same name and
    // the key is its own, so the certificate is self-signed.
    X509_sign(cert, key_.get(), EVP_sha256());
  }

  std::string certificatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate_.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
  }

  /// The message key behind a sealed key (Base64 of one RSA block).
  std::optional<std::string> openKey(std::string_view sealedKey) const {
    const std::optional<Bytes> block = ZRLogBase64DecodedString(sealedKey);
    if (!block) return std::nullopt;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_.get(), nullptr);
    std::optional<std::string> key;
    std::size_t length = 0;
    // The first decrypt call has no output buffer and answers the largest possible length, 256 for
    // this key; the second writes the text and sets the true length, 16 for a message key. If a
    // step fails, `key` stays empty and the context is still freed below.
    if (EVP_PKEY_decrypt_init(context) > 0 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_decrypt(context, nullptr, &length, block->data(), block->size()) > 0) {
      std::string out(length, '\0');
      if (EVP_PKEY_decrypt(context, reinterpret_cast<unsigned char*>(out.data()), &length, block->data(),
                           block->size()) > 0) {
        out.resize(length);
        key = out;
      }
    }
    EVP_PKEY_CTX_free(context);
    return key;
  }

  /// The message behind the AES part, under `key` (AES-128-CBC, zero IV, PKCS#7).
  static std::optional<std::string> openMessage(std::string_view cipherText, const std::string& key) {
    const std::optional<Bytes> cipher = ZRLogBase64DecodedString(cipherText);
    // AES-128 reads 16 bytes from the key pointer without knowing the string's length, so a
    // shorter key must be turned away first.
    if (!cipher || key.size() != 16) return std::nullopt;
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // One block of slack, since OpenSSL's decryption may need room for a block beyond the input
    // length.
    std::string out(cipher->size() + 16, '\0');
    int length = 0, tail = 0;
    std::optional<std::string> message;
    if (EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           iv) == 1 &&
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length, cipher->data(),
                          static_cast<int>(cipher->size())) == 1 &&
        EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length, &tail) == 1) {
      // Cuts off slack and padding. "second #2 of two" is 16 bytes: its cipher text is 32, the
      // buffer 48, the update writes 16 and the final step, finding a block of padding, adds 0.
      out.resize(static_cast<std::size_t>(length + tail));
      message = out;
    }
    EVP_CIPHER_CTX_free(context);
    return message;
  }

 private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::unique_ptr<X509, X509Free> certificate_;
};

// A sealed message, "cipher@sealedKey".
struct Sealed {
  std::string cipher;
  // Empty when the text has no "@".
  std::string sealedKey;
};

// Base64 has no "@" among its symbols, so the first one is the separator: "abc@def" gives "abc"
// and "def". Without one the whole text becomes the cipher part.
Sealed splitSealed(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

using Fields = testing::LineFields;

// The executor is drained before the records are read, so that work still queued there is not
// missed.
std::vector<Fields> diagnoseRecords() {
  testing::drainExecutor();
  return testing::recordFields("applog", ZRLogFormatterDiagnose::keyPaths());
}

// Compares with the ASCII ranges, so the locale plays no part. Empty text also passes, which is
// why the caller checks the size as well.
bool isLetters(const std::string& text) {
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

class ZRLogDiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identifiers = std::make_shared<host::testing::FakeMobileIdentifierService>();
    // The comma is there to show what a record makes of it: stayDuration is expected to read
    // "iPhone10 3".
    identifiers->identifier->deviceModelValue = "iPhone10,3";
    host::HostServices services;
    services.sink = sink_;
    services.mobileIdentifier = identifiers;
    host::installHostServices(services);
  }

  platform::testing::TestClock clock_;
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
};

TEST_F(ZRLogDiagnoseTest, RecordsOfOneProcessShareTheSealedKeyAndOpenWithTheReceiversKey) {
  Receiver receiver;
  // Must come before the first message, because a key sealed under another certificate would not
  // open with this receiver's private key.
  ASSERT_TRUE(ZRLogSetSealingCertificate(receiver.certificatePem()));
  ZRRemoteLogger::writeDiagnoseLog("first, with $ and\nline feed");
  ZRLogPrintf("%@ #%d of %s", "second", 2, std::string("two"));

  const std::vector<Fields> records = diagnoseRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const Fields& record : records) {
    EXPECT_EQ(record.at("header"), "D-DM");
    EXPECT_EQ(record.at("DiagnoseType"), "DevelopLog");
    EXPECT_EQ(record.at("stayDuration"), "iPhone10 3");
    for (const char* empty : {"ChannelID", "arg2", "renderConsume", "arg4"}) EXPECT_EQ(record.at(empty), "-");
  }
  const Sealed first = splitSealed(records[0].at("DiagnoseMessage"));
  const Sealed second = splitSealed(records[1].at("DiagnoseMessage"));
  ASSERT_FALSE(first.sealedKey.empty());
  // RSA padding is random, so sealing the same key twice would give two different texts. Equal
  // texts therefore show that the sealed form itself is kept and reused.
  EXPECT_EQ(first.sealedKey, second.sealedKey);
  EXPECT_NE(first.cipher, second.cipher);

  const std::optional<std::string> key = receiver.openKey(first.sealedKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  EXPECT_TRUE(isLetters(*key)) << *key;
  EXPECT_EQ(Receiver::openMessage(first.cipher, *key), "first, with $ and\nline feed");
  EXPECT_EQ(Receiver::openMessage(second.cipher, *key), "second #2 of two");
}

// Runs in two processes. The environment variable picks the role: without it the test is the
// parent, which starts this same test again with the variable set and compares the two keys.
TEST_F(ZRLogDiagnoseTest, SealedKeyIsNewInEveryProcess) {
  if (const char* certificatePath = std::getenv(kChildCertificateVariable)) {
    // The child run: seal one message under the parent's certificate and show it.
    std::ifstream file(certificatePath);
    std::stringstream pem;
    pem << file.rdbuf();
    ASSERT_TRUE(ZRLogSetSealingCertificate(pem.str()));
    ZRRemoteLogger::writeDiagnoseLog("from the child");
    const std::vector<Fields> records = diagnoseRecords();
    ASSERT_EQ(records.size(), 1u);
    // The leading line feed puts the marker at the start of a line. Passing data() to %s works
    // because the view covers a whole string literal, which ends in NUL.
    std::printf("\n%s%s\n", kChildLinePrefix.data(), records[0].at("DiagnoseMessage").c_str());
    std::fflush(stdout);
    return;
  }

  Receiver receiver;
  const std::string pem = receiver.certificatePem();
  ASSERT_TRUE(ZRLogSetSealingCertificate(pem));
  const std::string certificatePath = platform::homeDirectory() + "/receiver.pem";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the child opens it.
  std::ofstream(certificatePath) << pem;

  ZRRemoteLogger::writeDiagnoseLog("from the parent");
  const std::vector<Fields> records = diagnoseRecords();
  ASSERT_EQ(records.size(), 1u);
  const Sealed parent = splitSealed(records[0].at("DiagnoseMessage"));

  const testing::TestProgramRun child =
      testing::runThisTestAgain("ZRLogDiagnoseTest.SealedKeyIsNewInEveryProcess",
                                {std::string(kChildCertificateVariable) + "=" + certificatePath});
  // A failed assertion in the child makes its exit code non-zero, so its failure is reported here
  // together with its output.
  ASSERT_EQ(child.exitCode, 0) << child.output;
  const std::string& output = child.output;
  const std::size_t at = output.find(kChildLinePrefix);
  ASSERT_NE(at, std::string::npos) << output;
  const std::size_t end = output.find('\n', at);
  // The count leaves out the prefix and the line feed: with `at` 100, `end` 500 and a prefix of 7
  // characters, 393 remain.
  const Sealed other = splitSealed(output.substr(at + kChildLinePrefix.size(), end - at - kChildLinePrefix.size()));

  // Random padding alone would make the sealed texts differ, so the opened keys are compared below
  // too.
  EXPECT_NE(parent.sealedKey, other.sealedKey);
  const std::optional<std::string> parentKey = receiver.openKey(parent.sealedKey);
  const std::optional<std::string> otherKey = receiver.openKey(other.sealedKey);
  ASSERT_TRUE(parentKey && otherKey);
  EXPECT_NE(*parentKey, *otherKey);
  EXPECT_EQ(Receiver::openMessage(parent.cipher, *parentKey), "from the parent");
  EXPECT_EQ(Receiver::openMessage(other.cipher, *otherKey), "from the child");
}

}  // namespace
}  // namespace trelwick
