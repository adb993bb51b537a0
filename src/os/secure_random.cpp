// What the secure random source offers on top of the platform's generator
// (secure_random_posix.cpp, secure_random_win32.cpp).
#include "os/secure_random.h"

#include <array>
#include <cstddef>

namespace quillon {

Result<std::uint16_t> SecureRandomU16() {
  std::uint8_t b[2];
  if (auto ok = FillSecureRandom(b); !ok) return Fail(ok.error());
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

Result<std::uint16_t> BufferedSecureRandomU16() {
  struct Buffer {
    std::array<std::uint8_t, 512> bytes;
    std::size_t used = sizeof bytes;
  };
  thread_local Buffer buffer;
  if (buffer.used + 2 > buffer.bytes.size()) {
    if (auto ok = FillSecureRandom(buffer.bytes); !ok) return Fail(ok.error());
    buffer.used = 0;
  }
  const std::uint8_t* b = buffer.bytes.data() + buffer.used;
  buffer.used += 2;
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace quillon
