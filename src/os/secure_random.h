// The cryptographically secure random source: the operating system's own
// generator. Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "text/error.h"

namespace quillon {

// Fills the buffer with random bytes.
Status FillSecureRandom(std::span<std::uint8_t> out);

// A random 16-bit value, such as a DNS message ID.
Result<std::uint16_t> SecureRandomU16();

}  // namespace quillon
