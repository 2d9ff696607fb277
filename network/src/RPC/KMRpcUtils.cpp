/*
 * Supplies the small services that RPC requests draw on: host settings, hashing, gzip compression,
 * compact timestamps, host lookup and request fields. Most settings are read from the shared
 * KMRpcInterface at each call, while the product ID, the cookie decision and the product version
 * are settled once and then reused. The product ID, cookie decision and online suffix share one
 * mutex-guarded store; the version has its own once-flag. Request keys are built by turning
 * parameters into JSON and passing the text through the same MD5 path as the public digest
 * functions.
 */
#include "nembril/RPC/KMRpcUtils.h"

#include <openssl/md5.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "nembril/Base/KMNetworkConsole.h"
#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/Format.h"
#include "platform/Locks.h"
#include "platform/NoDestructor.h"
#include "platform/Preferences.h"
#include "platform/Random.h"

namespace nembril {

namespace {

// A digit's position is its value, so 0 to 9 come first, unlike standard Base64, where A is zero.
// Reordering this would change every string c10to64 produces.
constexpr std::string_view kBase64Digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
constexpr std::uint32_t kCookieSwitchScale = 10000;
constexpr std::size_t kGzipChunk = 1024;

// An empty productID or cookieSwitch means not yet settled; an empty onlineSuffix means that no
// URL counts as online.
struct OnceValues {
  platform::Mutex mutex;
  std::optional<std::string> productID GUARDED_BY(mutex);
  std::optional<bool> cookieSwitch GUARDED_BY(mutex);
  std::optional<std::string> onlineSuffix GUARDED_BY(mutex);
};

OnceValues& onceValues() {
  // Built on first use and never destroyed, so code that runs during process exit can still lock
  // the mutex.
  static platform::NoDestructor<OnceValues> values;
  return *values;
}

bool decideCookieSwitch() {
  const platform::Value config = platform::Preferences::standard().get(kKMCookieSwitchPreferenceKey);
  const auto dictionary = config.asDictionary();
  // Without a dictionary under the preference key the switch is off, and no random number is
  // drawn.
  if (!dictionary) return false;
  const std::int64_t rate = dictionary->get(kKMCookieSwitchRateKey).integerValue();
  const std::int64_t draw = platform::secureRandomUniform(kCookieSwitchScale + 1);
  return draw < rate;
}

std::string hexDigest(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High nibble first, so the byte 0x3f becomes "3f"; a 16-byte MD5 digest gives 32 lowercase
    // characters.
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

std::optional<std::string> md5Text(const void* data, std::size_t size) {
  // Empty input has no digest here, so callers get nullopt instead of the MD5 of zero bytes.
  if (size == 0) return std::nullopt;
  std::array<unsigned char, MD5_DIGEST_LENGTH> digest{};
  // The one-shot digest; deprecated in OpenSSL 3 in favour of EVP, which computes the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(static_cast<const unsigned char*>(data), size, digest.data());
#pragma GCC diagnostic pop
  return hexDigest(digest.data(), digest.size());
}

}  // namespace

void KMRpcSetOnlineDomainSuffix(std::optional<std::string> suffix) {
  OnceValues& values = onceValues();
  platform::MutexLock lock(values.mutex);
  // An empty suffix is stored as none, because a search for an empty string succeeds in any URL
  // and would make isRpcURLOnline true for all of them.
  values.onlineSuffix = suffix && !suffix->empty() ? std::move(suffix) : std::nullopt;
}

double KMRpcUtils::requestTimeout() { return KMRpcInterface::sharedInstance()->timeoutInterval(); }

std::string KMRpcUtils::productID() {
  OnceValues& values = onceValues();
  {
    platform::MutexLock lock(values.mutex);
    if (values.productID) return *values.productID;
  }
  // Asked outside the lock (the host's answer may take its own locks); the first answer stays.
  std::string answer = KMRpcInterface::sharedInstance()->productId();
  platform::MutexLock lock(values.mutex);
  // Two threads may both reach this point with an answer. The second finds the value set, drops
  // its own and returns the stored one, so all callers see the same ID.
  if (!values.productID) values.productID = std::move(answer);
  return *values.productID;
}

bool KMRpcUtils::hxrpcSwitch() { return KMRpcInterface::sharedInstance()->isHXRPCEnabled(); }
bool KMRpcUtils::storageCookie() { return KMRpcInterface::sharedInstance()->storePersistentCookies(); }
bool KMRpcUtils::useNewSign() { return KMRpcInterface::sharedInstance()->useAtlasSignMethod(); }

bool KMRpcUtils::cookieSwitch() {
  OnceValues& values = onceValues();
  platform::MutexLock lock(values.mutex);
  // Decided under the lock, so concurrent first callers share one draw and the result holds until
  // resetCookieSwitchForTesting clears it.
  if (!values.cookieSwitch) values.cookieSwitch = decideCookieSwitch();
  return *values.cookieSwitch;
}

void KMRpcUtils::resetCookieSwitchForTesting() {
  OnceValues& values = onceValues();
  platform::MutexLock lock(values.mutex);
  values.cookieSwitch.reset();
}

bool KMRpcUtils::isRpcURLOnline(std::string_view url) {
  OnceValues& values = onceValues();
  platform::MutexLock lock(values.mutex);
  return values.onlineSuffix && url.find(*values.onlineSuffix) != std::string_view::npos;
}

std::optional<std::string> KMRpcUtils::rpcKeyWithMethod(const KMRpcMethod& method, const platform::Value& params) {
  std::string json;
  if (!params.isNothing()) {
    if (auto encoded = params.toJson()) json = std::move(encoded).value();
  }
  // Absent parameters and parameters that fail to encode both become "[]", so they give the same
  // key for a given operation type.
  if (json.empty()) json = "[]";
  const platform::Value type = method.operationType ? platform::Value(*method.operationType) : platform::Value();
  // The "&" is present even when the type is missing, so the hashed text is not empty and a digest
  // always results.
  return MD5String(platform::stringWithFormat("%@&%@", type, platform::Value(json)));
}

std::optional<std::string> KMRpcUtils::MD5String(const platform::Bytes& data) {
  return md5Text(data.data(), data.size());
}

std::optional<std::string> KMRpcUtils::MD5String(std::string_view data) { return md5Text(data.data(), data.size()); }

std::optional<platform::Bytes> KMRpcUtils::compressGZip(const platform::Bytes& data) {
  // zlib's avail_in is a 32-bit count on common platforms, so larger input would be cut short by
  // the cast below.
  if (data.empty() || data.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
  z_stream stream{};
  // Window bits of 31 are 15 for the largest window plus 16 to ask for a gzip header and trailer
  // instead of the zlib wrapper; 9 is the strongest compression level.
  int status = deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    KMConsolePrint("%s: deflateInit2() failed with error %i", "+[KMRpcUtils compressGZip:]", status);
    return std::nullopt;
  }
  platform::Bytes out;
  out.reserve(data.size() / 4);
  // deflate only reads its input; the cast is needed because next_in is declared non-const by
  // default.
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::array<Bytef, kGzipChunk> piece{};
  // All input is supplied at once, so each pass only drains output until Z_STREAM_END. A 2500-byte
  // result arrives as 1024, 1024 and 452 bytes; avail_out tells how much of the piece stayed
  // unused.
  do {
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    status = deflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      KMConsolePrint("%s: deflate() failed with error %i", "+[KMRpcUtils compressGZip:]", status);
      // Once deflateInit2 has succeeded, each way out must call deflateEnd, or zlib's internal
      // state leaks.
      deflateEnd(&stream);
      return std::nullopt;
    }
    out.insert(out.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
  } while (status != Z_STREAM_END);
  deflateEnd(&stream);
  return out;
}

std::string KMRpcUtils::c10to64(std::uint64_t value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Remainders come out lowest digit first, so each goes to the front. For 75, 75 % 64 = 11
    // gives "B", then 1 gives "1", making "1B".
    digits.insert(digits.begin(), kBase64Digits[value % 64]);
    value /= 64;
  }
  return digits;
}

std::string KMRpcUtils::timestampLogger() {
  const double milliseconds = std::floor(platform::wallTime() * 1000);
  // A clock at or before the epoch gives 0, since converting a negative double to an unsigned
  // integer is undefined.
  const std::uint64_t stamp = milliseconds <= 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
  return c10to64(stamp);
}

// Falls back to the host name itself when the lookup has no answer or throws, so callers always
// get a string back; an exception is reported, not passed on.
std::string KMRpcUtils::hostToIP(std::string_view host) {
  try {
    if (auto ip = networkHTTPDNS()->ipForHost(host)) return *ip;
  } catch (...) {
    platform::reportTaskException("hostToIP", std::current_exception());
  }
  return std::string(host);
}

void KMRpcUtils::addProductVersion(platform::URLRequest& request) {
  static platform::OnceFlag once;
  static platform::NoDestructor<std::optional<std::string>> version;
  // The first answer is kept for the life of the process, even when it is empty; in that case no
  // later request gets a clientVersion.
  platform::callOnce(once, [] { *version = KMRpcInterface::sharedInstance()->productVersion(); });
  if (*version) request.setValue(**version, "clientVersion");
}

void KMRpcUtils::adduserId(platform::URLRequest& request) {
  // Asked anew for each request, unlike the version, so a changed user takes effect at once; with
  // no user the request is left untouched.
  if (const auto userId = KMRpcInterface::sharedInstance()->userId()) request.setValue(*userId, "userId");
}

void KMRpcUtils::addRetryableOperationType(std::optional<std::string_view> operationType,
                                           std::optional<std::string_view> value) {
  KMRpcConfigManager::defaultManager().addRetryableOperationType(operationType, value);
}

}  // namespace nembril
