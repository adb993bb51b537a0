// getrandom(2) from the kernel's pool; it blocks only until the pool is
// first seeded at boot. Each call stands alone, so concurrent callers share
// nothing.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/secure_random.h"

namespace quillon {

Status FillSecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("secure random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quillon
