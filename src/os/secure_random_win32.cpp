// BCryptGenRandom with the system's preferred generator: no algorithm
// handle to open or share, so concurrent callers share nothing.
#include <windows.h>
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <string>

#include "os/secure_random.h"

namespace quillon {

Status FillSecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t left = out.size() - done;
    const ULONG chunk = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    const NTSTATUS rc = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (rc < 0)
      return Fail("secure random source failed: NTSTATUS " + std::to_string(static_cast<unsigned long>(rc)));
    done += chunk;
  }
  return {};
}

}  // namespace quillon
