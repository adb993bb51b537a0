// Interrupts on POSIX systems. The signal handler only writes the signal's
// number into a pipe and gives the signals back to their default, which
// is all a handler may safely do here; a thread of the catcher reads the
// pipe and runs the action.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "os/interrupt.h"
#include "os/process.h"
#include "os/thread.h"

namespace quillon {
namespace {

// SIGHUP too: the terminal or the session that ran the program has gone.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The pipe lives as long as the process: a handler that still runs on
// some thread when a catcher ends must never write into a descriptor that
// has been closed and given to a file or a socket since.
int wake_pipe[2] = {-1, -1};
// Which of the signals the catcher took over (those not ignored at start);
// the handler gives back only these.
std::atomic<bool> taken_over[kSignalCount];

void OnSignal(int sig) {
  const int saved_errno = errno;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (taken_over[i].load()) sigaction(kSignals[i], &default_action, nullptr);
  }
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

}  // namespace

struct InterruptCatcher::State {
  std::function<void(const Interrupt&)> action;
  std::mutex mutex;
  bool armed = true;  // guarded by mutex
  struct sigaction previous[kSignalCount] {};
  std::optional<Thread> watcher;

  // Waits for a byte in the pipe: 0 from the destructor, else a signal.
  void Watch() {
    for (;;) {
      pollfd p{wake_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char byte = 0;
      const ssize_t n = ::read(wake_pipe[0], &byte, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 || byte == 0) return;
      const int sig = byte;
      std::lock_guard<std::mutex> lock(mutex);
      if (!armed) {
        // It came while the catcher was ending: the default, at once.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        ExitProcessNow(128 + sig);
      }
      action(Interrupt{SignalName(sig), 128 + sig});
      ExitProcessNow(128 + sig);
    }
  }
};

InterruptCatcher::InterruptCatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<InterruptCatcher>> InterruptCatcher::Start(
    std::function<void(const Interrupt&)> action) {
  static std::once_flag pipe_once;
  static int pipe_error = 0;
  std::call_once(pipe_once, [] {
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) pipe_error = errno;
  });
  if (pipe_error != 0) return Fail(std::string("pipe: ") + std::strerror(pipe_error));
  // Bytes left from an earlier catcher mean nothing now.
  unsigned char stale[64];
  while (::read(wake_pipe[0], stale, sizeof stale) > 0) {
  }

  auto state = std::make_unique<State>();
  state->action = std::move(action);
  State* s = state.get();
  auto watcher = Thread::Start(ThreadStack::kPlatformDefault, [s] { s->Watch(); });
  if (!watcher) return Fail(std::move(watcher.error()));
  state->watcher.emplace(std::move(*watcher));

  struct sigaction catch_action {};
  catch_action.sa_handler = OnSignal;
  sigemptyset(&catch_action.sa_mask);
  catch_action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    taken_over[i] = false;
    ::sigaction(kSignals[i], nullptr, &state->previous[i]);
    // Started to ignore it (nohup, a background job): it stays ignored.
    if (state->previous[i].sa_handler == SIG_IGN) continue;
    taken_over[i] = true;
    ::sigaction(kSignals[i], &catch_action, nullptr);
  }
  return std::unique_ptr<InterruptCatcher>(new InterruptCatcher(std::move(state)));
}

InterruptCatcher::~InterruptCatcher() {
  {
    // Held by the action while it runs, which ends the process.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->armed = false;
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (taken_over[i].exchange(false)) ::sigaction(kSignals[i], &state_->previous[i], nullptr);
  }
  const unsigned char stop = 0;
  (void)!::write(wake_pipe[1], &stop, 1);
  state_->watcher->Join();
}

}  // namespace quillon
