#include "platform/Random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/Diagnostics.h"

namespace platform {
namespace {

[[noreturn]] void failNoRandomness(int error) {
  reportDiagnostic("platform",
                   std::string("no secure random source available (errno ") + std::to_string(error) + "); stopping");
  std::abort();
}

// For kernels without getrandom(2): the same pool through the device file.
void readDeviceRandom(std::uint8_t* out, std::size_t size) {
  int fd = -1;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failNoRandomness(errno);
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;
      ::close(fd);
      failNoRandomness(error);
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  ::close(fd);
}

}  // namespace

void secureRandomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    // Without flags getrandom blocks only until the pool is first seeded and
    // may return fewer bytes than asked for large requests or on a signal.
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) {
        readDeviceRandom(out, size);
        return;
      }
      failNoRandomness(errno);
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

Bytes secureRandomBytes(std::size_t count) {
  Bytes bytes(count);
  if (count > 0) secureRandomBytes(bytes.data(), count);
  return bytes;
}

std::uint32_t secureRandomUniform(std::uint32_t upperBound) {
  if (upperBound < 2) return 0;
  // 2^32 mod upperBound values at the bottom of the range would make the
  // low results more likely; draw again when one comes up.
  const std::uint32_t threshold = static_cast<std::uint32_t>(-upperBound) % upperBound;
  for (;;) {
    std::uint32_t r = 0;
    secureRandomBytes(&r, sizeof r);
    if (r >= threshold) return r % upperBound;
  }
}

std::string createUUIDString() {
  std::uint8_t b[16];
  secureRandomBytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1 (RFC 4122)
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0F]);
  }
  return text;
}

}  // namespace platform
