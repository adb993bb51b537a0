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

// The same from a buffer of the calling thread's that one call to the
// source fills for 256 values: for the IDs of DNS queries, of which a wait
// draws many. Each byte the source gave is handed out once only, so the
// values are as unpredictable as SecureRandomU16's and none comes back from
// the buffer.
Result<std::uint16_t> BufferedSecureRandomU16();

}  // namespace quillon
