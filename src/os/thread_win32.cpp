// Threads over _beginthreadex, whose stack size is a reservation.
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "os/thread.h"

namespace quillon {
namespace {

// A reservation on Windows is only address space (pages are committed as
// the stack grows), and the depth of the DNS client service's and the
// Winsock providers' calls is not measured here: small-stack threads keep
// the executable's default reservation too.
constexpr unsigned kSmallStackBytes = 0;

unsigned __stdcall Entry(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

// The thread's handle; the error's text is the system's reason.
Result<HANDLE> StartWin32Thread(ThreadStack stack, std::function<void()> fn) {
  const unsigned stack_bytes = stack == ThreadStack::kSmall ? kSmallStackBytes : 0;
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  const uintptr_t h =
      _beginthreadex(nullptr, stack_bytes, Entry, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) return Fail(std::generic_category().message(errno));
  (void)owned.release();  // the thread owns it now
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

std::size_t SmallThreadStackBytes() { return kSmallStackBytes; }

struct Thread::Handle {
  HANDLE h;
};

Result<Thread> Thread::Start(ThreadStack stack, std::function<void()> fn) {
  auto h = StartWin32Thread(stack, std::move(fn));
  if (!h) return Fail(std::move(h.error()));
  return Thread(std::make_unique<Handle>(Handle{*h}));
}

Thread::Thread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  Join();
  handle_ = std::move(other.handle_);
  return *this;
}
Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!handle_) return;
  WaitForSingleObject(handle_->h, INFINITE);
  CloseHandle(handle_->h);
  handle_.reset();
}

Status StartDetachedThread(ThreadStack stack, std::function<void()> fn) {
  auto h = StartWin32Thread(stack, std::move(fn));
  if (!h) return Fail(std::move(h.error()));
  CloseHandle(*h);
  return {};
}

}  // namespace quillon
