#pragma once
// Random identifiers and secure random numbers, drawn from the kernel's
// cryptographically secure generator (getrandom). Every function here is
// thread-safe and never throws.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Value.h"

namespace platform {

/// A new random (version 4, variant 1) UUID in canonical text form: 36
/// characters, upper-case hexadecimal digits in groups of 8-4-4-4-12 joined by
/// "-", e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Different at every call.
std::string createUUIDString();

/// Fills `size` bytes at `buffer` from the kernel generator. Retries when
/// interrupted and on short reads; a process that cannot obtain secure random
/// bytes at all is stopped rather than handed predictable ones.
void secureRandomBytes(void* buffer, std::size_t size);

/// `count` secure random bytes.
Bytes secureRandomBytes(std::size_t count);

/// A secure random number in [0, upperBound), every value equally likely (no
/// modulo bias). An upper bound of 0 or 1 gives 0.
std::uint32_t secureRandomUniform(std::uint32_t upperBound);

}  // namespace platform
