// Interrupts caught for a stretch of the program: while an InterruptCatcher
// lives, the first SIGINT, SIGTERM or SIGHUP (on Windows: Ctrl+C, Ctrl+Break
// or closing the console window) runs an action on a thread of its own
// instead of ending the process, and the action ends the process. Outside
// that stretch, and for a second interrupt while the action runs, the
// system's default holds: the process ends at once. An interrupt the
// process was started to ignore stays ignored. Implemented in
// interrupt_posix.cpp and interrupt_win32.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "text/error.h"

namespace quillon {

struct Interrupt {
  // "SIGINT", "SIGTERM", "SIGHUP"; on Windows "Ctrl+C", "Ctrl+Break", "closing the console".
  std::string name;
  // What a process ended by it reports: 128 and the signal's number on
  // POSIX systems, STATUS_CONTROL_C_EXIT on Windows.
  int exit_status = 1;
};

class InterruptCatcher {
 public:
  // The action must end the process (ExitProcessNow); it runs on a thread
  // with the platform's default stack, for calls into libraries of any
  // depth. The error is the system's reason when nothing could be set up.
  static Result<std::unique_ptr<InterruptCatcher>> Start(std::function<void(const Interrupt&)> action);

  // Gives the interrupts back to the system's default. When the action is
  // under way this waits for it, and it ends the process.
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  struct State;

 private:
  explicit InterruptCatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillon
