// Sealed diagnose records: the per-process message key, its sealed copy and
// the diagnose write.
//
// About the sealed format. It is what the log receiving side decrypts, so it
// stays as it is, with these known weaknesses:
//   - AES-128-CBC with an all-zero IV under one key for the whole process:
//     equal messages give equal cipher texts, and messages that share their
//     first 16 bytes share their first cipher block, so an observer of the
//     records learns which messages repeat or begin alike;
//   - no integrity protection: neither part is authenticated, so a record can
//     be altered or a cipher text replaced without the receiver noticing
//     (only the RSA block's padding is checked there);
//   - PKCS#1 v1.5 padding for the key: a receiver that reveals whether the
//     padding of a submitted block was valid gives a padding oracle.
// The key itself comes from the kernel's secure generator (platform/Random.h)
// and is never stored; only its RSA-sealed copy leaves the process.

#include "trelwick/ZRLog/ZRLogDiagnose.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "host/ZRLogToFile.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"
#include "platform/Random.h"
#include "trelwick/Formatter/ZRLogFormatterDiagnose.h"
#include "trelwick/ZRLog/ZRLogEncoding.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSetting.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"
#include "trelwick/ZRLog/internal/ZRLogDiagnostic.h"
#include "trelwick/ZRLog/internal/ZRLogFailure.h"

namespace trelwick {
namespace {

constexpr std::size_t kMessageKeyLength = 16;

// The message key: 16 letters. Each 32-bit secure random value r is taken
// when r AND 95 is an upper-case letter (65 to 90); the letter is r AND 127,
// upper or lower case by bit 5.
std::string makeMessageKey() {
  std::string key;
  key.reserve(kMessageKeyLength);
  while (key.size() < kMessageKeyLength) {
    std::uint32_t r = 0;
    platform::secureRandomBytes(&r, sizeof r);
    const std::uint32_t letter = r & 95u;
    if (letter >= 65 && letter <= 90) key.push_back(static_cast<char>(r & 127u));
  }
  return key;
}

// What the first diagnose write makes, once per process.
struct DiagnoseSeal {
  std::shared_ptr<ZRLogFormatter> formatter;
  std::string key;
  std::optional<std::string> sealedKey;  // Base64 of the RSA block; nothing when sealing failed
};

const DiagnoseSeal& diagnoseSeal() {
  // Made on first use (thread-safe) and kept for the process.
  static const DiagnoseSeal* seal = [] {
    static platform::NoDestructor<DiagnoseSeal> storage;
    auto* made = storage.get();
    made->formatter = std::make_shared<ZRLogFormatterDiagnose>();
    made->key = makeMessageKey();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(made->key.data());
    if (const std::optional<platform::Bytes> sealed = ZRLogRSAEncrypt(std::span(bytes, made->key.size()))) {
      made->sealedKey = ZRLogBase64EncodedString(*sealed, 0);
    }
    if (!made->sealedKey) {
      internal::ZRLogDiagnosticLine("%@", "diagnose key could not be sealed; diagnose records are off");
    }
    return made;
  }();
  return *seal;
}

}  // namespace

void ZRRemoteLogger::writeDiagnoseLog(std::string_view message) noexcept {
  try {
    const DiagnoseSeal& seal = diagnoseSeal();
    if (!seal.sealedKey) return;
    const std::optional<std::string> cipher = ZRLogAESEncrypt(seal.key, message);
    std::string sealedMessage;
    if (cipher) sealedMessage = platform::stringWithFormat("%@@%@", *cipher, *seal.sealedKey);

    auto context = std::make_shared<ZRLoggingContext>();
    context->logDict = std::make_shared<platform::Dictionary>();
    context->logDict->set("DiagnoseType", platform::Value("DevelopLog"));
    context->logDict->set("DiagnoseMessage", platform::Value(std::move(sealedMessage)));
    context->logDict->set("stayDuration", platform::Value(ZRLogGetDeviceMode()));
    context->formatter = seal.formatter;
    context->logType = kZRLogTypeApplog;
    ZRLogManager::sharedInstance().writeLogWithContext(std::move(context));
  } catch (...) {
    internal::reportFailure("writeDiagnoseLog");
    // Dropped, as any record that cannot be built.
  }
}

}  // namespace trelwick
