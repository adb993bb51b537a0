// Threads with a stack of a chosen kind, started by the platform's own call
// (pthread_create, _beginthreadex), since std::thread cannot set a stack
// size: hundreds of threads with Linux's default 8 MiB reserve gigabytes,
// which a host with strict overcommit refuses.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "text/error.h"

namespace quillon {

enum class ThreadStack {
  // For calls into libraries of unknown depth (a whole HTTPS request in the
  // system's HTTP stack).
  kPlatformDefault,
  // For the system resolver's lookups, DNS exchanges over sockets and the
  // lines they print.
  kSmall,
};

// The bytes of stack a kSmall thread gets; 0 when it is the platform's
// default.
std::size_t SmallThreadStackBytes();

// A thread that is joined: by Join, by the destructor, or by a move
// assignment over it.
class Thread {
 public:
  // Starts fn on a new thread. The error's text is the system's reason, as
  // std::thread gives it ("Resource temporarily unavailable").
  static Result<Thread> Start(ThreadStack stack, std::function<void()> fn);

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() = default;

  void Join() { handle_.reset(); }

 private:
  friend Status StartDetachedThread(ThreadStack stack, std::function<void()> fn);

  struct Handle;
  struct Joiner {
    void operator()(Handle* handle) const noexcept;
  };
  using OwnedHandle = std::unique_ptr<Handle, Joiner>;

  // The platform's side (thread_posix.cpp, thread_win32.cpp): starts fn,
  // which the new thread owns from then on; a detached thread gives no
  // handle.
  static Result<OwnedHandle> Launch(ThreadStack stack, std::function<void()> fn, bool detached);

  explicit Thread(OwnedHandle handle) : handle_(std::move(handle)) {}
  OwnedHandle handle_;
};

// Starts fn on a thread that nobody joins: fn must own everything it
// touches, so that it is harmless while it runs on and when the process
// ends under it.
Status StartDetachedThread(ThreadStack stack, std::function<void()> fn);

// The processor the calling thread runs on at this moment, or -1 where the
// platform does not tell (Windows here).
int CurrentProcessor();
// Keeps the calling thread on that processor from now on; false where the
// platform does not allow it (Windows here: its threads stay where the
// scheduler puts them).
bool StayOnProcessor(int processor);

}  // namespace quillon
