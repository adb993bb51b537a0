// Threads with a stack of a chosen kind, started by the platform's own call
// (pthread_create, _beginthreadex) since std::thread cannot set a stack
// size. With the default stack every thread reserves 8 MiB of address space
// on Linux, and hundreds of them reserve gigabytes, which a host with strict
// overcommit refuses. Implemented in thread_posix.cpp and thread_win32.cpp,
// which say how large each kind is and why.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "text/error.h"

namespace quillon {

enum class ThreadStack {
  // The platform's default, for calls into libraries of unknown depth (a
  // whole HTTPS request in the system's HTTP stack).
  kPlatformDefault,
  // For the system resolver's lookups, DNS exchanges over sockets and the
  // lines they print.
  kSmall,
};

// The bytes of stack a kSmall thread gets; 0 when it is the platform's
// default.
std::size_t SmallThreadStackBytes();

// A thread that is joined: by Join, or else by the destructor.
class Thread {
 public:
  // Starts fn on a new thread. The error's text is the system's reason, as
  // std::thread gives it ("Resource temporarily unavailable").
  static Result<Thread> Start(ThreadStack stack, std::function<void()> fn);

  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  void Join();

  struct Handle;

 private:
  explicit Thread(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Starts fn on a thread that nobody joins: fn must own everything it
// touches, so that it is harmless while it runs on and when the process
// ends under it.
Status StartDetachedThread(ThreadStack stack, std::function<void()> fn);

}  // namespace quillon
