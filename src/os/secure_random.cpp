// What the secure random source offers on top of the platform's generator
// (secure_random_posix.cpp, secure_random_win32.cpp).
#include "os/secure_random.h"

namespace quillon {

Result<std::uint16_t> SecureRandomU16() {
  std::uint8_t b[2];
  if (auto ok = FillSecureRandom(b); !ok) return Fail(ok.error());
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace quillon
