// Console control events on Windows. The system runs the handler routine
// on a thread of its own for each event, so the action runs right there;
// a routine that returns FALSE hands the event on to the default, which
// ends the process.
#include <windows.h>

#include <mutex>
#include <utility>

#include "os/interrupt.h"
#include "os/process.h"
#include "os/text_win32.h"

namespace quillon {

struct InterruptCatcher::State {
  // Held by the action while it runs.
  std::mutex mutex;
  bool armed = false;  // guarded by mutex
  std::function<void(const Interrupt&)> action;
};

namespace {

// What the system reports for a process ended by Ctrl+C.
constexpr int kStatusControlCExit = static_cast<int>(0xC000013AU);

// One for the process: a routine the system started just before a
// catcher ended must still find it.
InterruptCatcher::State& CatcherState() {
  static InterruptCatcher::State state;
  return state;
}

BOOL WINAPI OnControl(DWORD type) {
  const char* name = nullptr;
  switch (type) {
    case CTRL_C_EVENT:
      name = "Ctrl+C";
      break;
    case CTRL_BREAK_EVENT:
      name = "Ctrl+Break";
      break;
    case CTRL_CLOSE_EVENT:
      name = "closing the console";
      break;
    default:
      return FALSE;
  }
  InterruptCatcher::State& s = CatcherState();
  // A second event while the action runs, or one after the catcher
  // ended, goes to the default at once.
  std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !s.armed) return FALSE;
  s.action(Interrupt{name, kStatusControlCExit});
  ExitProcessNow(kStatusControlCExit);
}

}  // namespace

InterruptCatcher::InterruptCatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<InterruptCatcher>> InterruptCatcher::Start(
    std::function<void(const Interrupt&)> action) {
  State& s = CatcherState();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.action = std::move(action);
    s.armed = true;
  }
  if (!SetConsoleCtrlHandler(OnControl, TRUE)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
    return Fail("SetConsoleCtrlHandler: " + SystemErrorText(GetLastError()));
  }
  // The state is the process's own; the catcher only marks the stretch.
  return std::unique_ptr<InterruptCatcher>(new InterruptCatcher(nullptr));
}

InterruptCatcher::~InterruptCatcher() {
  State& s = CatcherState();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
  }
  SetConsoleCtrlHandler(OnControl, FALSE);
}

}  // namespace quillon
