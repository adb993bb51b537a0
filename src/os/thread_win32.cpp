// Threads over _beginthreadex.
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "os/thread.h"

namespace quillon {
namespace {

// A Windows stack size is a reservation of address space, committed as the
// stack grows, and the depth of the DNS client service's and the Winsock
// providers' calls is not measured: small-stack threads keep the
// executable's default.
constexpr unsigned kSmallStackBytes = 0;

unsigned __stdcall Entry(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

std::size_t SmallThreadStackBytes() { return kSmallStackBytes; }

struct Thread::Handle {
  HANDLE h;
};

void Thread::Joiner::operator()(Handle* handle) const noexcept {
  WaitForSingleObject(handle->h, INFINITE);
  CloseHandle(handle->h);
  delete handle;
}

Result<Thread::OwnedHandle> Thread::Launch(ThreadStack stack, std::function<void()> fn, bool detached) {
  const unsigned stack_bytes = stack == ThreadStack::kSmall ? kSmallStackBytes : 0;
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  const uintptr_t h =
      _beginthreadex(nullptr, stack_bytes, Entry, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) return Fail(std::generic_category().message(errno));
  (void)owned.release();  // the thread owns it now
  if (detached) {
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return OwnedHandle();
  }
  return OwnedHandle(new Handle{reinterpret_cast<HANDLE>(h)});
}

int CurrentProcessor() { return -1; }

bool StayOnProcessor(int) { return false; }

}  // namespace quillon
