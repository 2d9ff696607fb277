#pragma once
// Gzip compression of log upload bodies.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/Value.h"

namespace trelwick {

/// `ZRLogGZipCompress`: `data` as one gzip member (RFC 1952, default header):
/// one deflate stream, level 9, window bits 31, memory level 8, default
/// strategy, the whole input in finish mode, output collected 1,024 bytes at a
/// time. Nothing for an empty input, an input longer than 4,294,967,295
/// bytes, or any deflate failure. Any thread; never throws.
std::optional<platform::Bytes> ZRLogGZipCompress(std::span<const std::uint8_t> data) noexcept;

}  // namespace trelwick
