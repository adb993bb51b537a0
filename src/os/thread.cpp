/*
 * Starts joinable and detached threads through the same Launch, told apart by its last argument; a
 * failed launch comes back as the error.
 */
#include "os/thread.h"

namespace quillon {

Result<Thread> Thread::Start(ThreadStack stack, std::function<void()> fn) {
  auto handle = Launch(stack, std::move(fn), false);
  if (!handle) return Fail(std::move(handle.error()));
  return Thread(std::move(*handle));
}

Status StartDetachedThread(ThreadStack stack, std::function<void()> fn) {
  auto handle = Thread::Launch(stack, std::move(fn), true);
  if (!handle) return Fail(std::move(handle.error()));
  return {};
}

}  // namespace quillon
