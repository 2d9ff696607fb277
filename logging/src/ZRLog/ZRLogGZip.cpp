/*
 * Packs a whole byte span into one in-memory gzip stream in a single deflate session, giving
 * nullopt for empty or oversized input and any failure.
 */
#include "trelwick/ZRLog/ZRLogGZip.h"

#include <zlib.h>

#include <limits>
#include <new>

namespace trelwick {
namespace {

constexpr int kLevel = 9;
constexpr int kWindowBits = 31;  // 15 with a gzip wrapper
constexpr int kMemoryLevel = 8;
constexpr std::size_t kChunk = 1024;

}  // namespace

std::optional<platform::Bytes> ZRLogGZipCompress(std::span<const std::uint8_t> data) noexcept {
  // The upper limit keeps the cast to avail_in from cutting the length short.
  if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::optional<platform::Bytes> out;
  try {
    platform::Bytes buffer(data.size() / 4);
    // zlib does not write through next_in; the cast only fits its C signature.
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
      // Guarantees a full chunk of room: 10000 input bytes start with 2500, and at total_out 2048
      // only 452 remain, so the buffer grows to 3072.
      if (buffer.size() - stream.total_out < kChunk) buffer.resize(stream.total_out + kChunk);
      stream.next_out = buffer.data() + stream.total_out;
      stream.avail_out = static_cast<uInt>(kChunk);
      // Z_OK here means the output chunk filled up before the end, so the loop goes round again.
      status = deflate(&stream, Z_FINISH);
    }
    if (status == Z_STREAM_END) {
      buffer.resize(stream.total_out);
      out = std::move(buffer);
    }
  } catch (const std::bad_alloc&) {
    out.reset();
  }
  deflateEnd(&stream);
  return out;
}

}  // namespace trelwick
