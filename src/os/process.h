// os/: files, processes, threads, random, deadlines, interrupts; on text/ only; no network, VESTRAL or hook.
//
// What the program needs from the operating system about its own process:
// the environment, the standard streams (made safe at start-up), the
// running executable, the parent process, the local time, and ending the
// process at once. Implemented per platform in
// process_posix.cpp and process_win32.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// An output stream that takes each piece of output in one call.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all bytes; errors are ignored by the callers of this program.
  virtual void Write(std::string_view bytes) = 0;
  // Why output given to the stream has not all arrived (the system's
  // reason for the first write that failed, or that the stream was closed
  // when the process started), or nothing when it has. For a caller whose
  // output is its result.
  virtual std::optional<std::string> WriteFailure() const { return std::nullopt; }
};

// Called first thing at start-up: each standard stream the process was
// started without is put on the null device, so that no file or socket the
// program opens later takes its place and receives its output; and a write
// into a pipe whose reader has gone fails (and is ignored) instead of
// ending the process. A stream put on the null device reports that as
// its WriteFailure. False when a stream cannot be put there: then a
// line "PROGRAM: cannot start: ..." with the reason has gone to whichever
// of standard error and standard output is open, and the run must end
// before it opens anything.
bool PrepareStandardStreams(std::string_view program);

// Called next: the core size limit goes to zero, hard and soft, so the
// token and proxy passwords the process holds in memory never land in a
// core file (after a crash, or SIGQUIT from Ctrl+\ where core dumps are
// switched on; a core dump handler such as systemd-coredump honours the
// limit too). Nothing on Windows.
void KeepSecretsOutOfCoreDumps();

// The process's standard output and standard error (UTF-8 bytes).
std::shared_ptr<OutputStream> StandardOutput();
std::shared_ptr<OutputStream> StandardError();

// The value of an environment variable, or nullopt when it does not exist.
std::optional<std::string> GetEnvironment(const std::string& name);

// Full path of the running executable, or nullopt when the system cannot say.
std::optional<std::string> ExecutablePath();

// File name of the parent process's executable (for example "explorer.exe"),
// or nullopt where unknown.
std::optional<std::string> ParentProcessName();

// A calendar date and time of day, to the second.
struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The machine's local date and time now: the system's time zone, which on
// Windows a TZ environment variable does not change.
LocalDateTime LocalTimeNow();

// Ends the process with the status at once: no destructors, no atexit
// handlers. The standard streams take whole writes, so nothing is pending.
[[noreturn]] void ExitProcessNow(int status);

}  // namespace quillon
