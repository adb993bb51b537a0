// The progress printer and the fatal log.
//
// A progress line is "quillon YYYY/MM/DD HH:MM:SS message", written whole in
// one call under the printer's lock, so lines from several threads never
// mix. A disabled printer returns before formatting anything. A split
// printer sends failures and warnings to one stream and the rest to
// another, under the same lock. The fatal log
// writes "HH:MM:SS file:LINE: message" to standard error and ends the
// process with status 1 at once.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/duration.h"
#include "os/process.h"
#include "text/error.h"

namespace quillon {

// One argument of a message: a text, an error (its text), a duration (in
// compact form) or a whole number.
class FormatArg {
 public:
  FormatArg(std::string_view s) : value_(s) {}                          // NOLINT(google-explicit-constructor)
  FormatArg(const std::string& s) : value_(std::string_view(s)) {}      // NOLINT
  FormatArg(const char* s) : value_(std::string_view(s)) {}             // NOLINT
  FormatArg(const Error& e) : value_(std::string_view(e.message())) {}  // NOLINT
  FormatArg(Duration d) : value_(d) {}                                  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T n)
      : value_(static_cast<int64_t>(n)) {}  // NOLINT

  // Appends the argument as "%s" or "%d" prints it.
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string_view, int64_t, Duration> value_;
};

// Fills "%s" and "%d" of a message format with the arguments, in order.
// "%%" is a percent sign. A missing argument prints as "%!s(MISSING)".
std::string FormatMessage(std::string_view format, std::initializer_list<FormatArg> args);

// A line logger: prefix, local date and time, one whole write per line.
class LineLogger;

// The progress printer. Cheap to copy; copies share one logger and lock.
class DebugPrintfFunc {
 public:
  // A printer that prints nothing.
  DebugPrintfFunc() = default;

  template <typename... Args>
  void operator()(std::string_view format, const Args&... args) const {
    if (!enabled_) return;
    Verbatim(FormatMessage(format, {FormatArg(args)...}));
  }

  // Prints a finished message as it stands; it is never used as a format.
  void Verbatim(std::string_view message) const;
  // The same for a message that explains a failure: a split printer writes
  // it to its failure stream whatever its marker.
  void VerbatimFailure(std::string_view message) const;

  bool enabled() const { return enabled_; }

  // A copy that prints nothing once *silenced is true. The flag is read
  // under the lock the lines share, so a line printed after setting it
  // is followed by no line of the copy.
  DebugPrintfFunc SilencedBy(std::shared_ptr<const std::atomic<bool>> silenced) const;

  // The ⚠️ lines written so far by this printer and every copy of it.
  int WarningsWritten() const;

 private:
  friend DebugPrintfFunc MakeDebugFunc(bool enabled, std::shared_ptr<OutputStream> stream);
  friend DebugPrintfFunc MakeSplitDebugFunc(bool enabled, std::shared_ptr<OutputStream> out,
                                            std::shared_ptr<OutputStream> err);
  bool enabled_ = false;
  std::shared_ptr<LineLogger> logger_;
  std::shared_ptr<const std::atomic<bool>> silenced_;
};

// Makes a printer bound to the stream; when not enabled it prints nothing.
DebugPrintfFunc MakeDebugFunc(bool enabled, std::shared_ptr<OutputStream> stream);

// Makes a printer that writes the lines whose message begins with 💀 or ⚠️
// to err and every other line to out; when not enabled it prints nothing.
DebugPrintfFunc MakeSplitDebugFunc(bool enabled, std::shared_ptr<OutputStream> out,
                                   std::shared_ptr<OutputStream> err);

// Whether a split printer writes the message to its err stream: it begins
// with 💀 or ⚠️ (with or without the emoji variation selector).
bool IsFailureOrWarning(std::string_view message);
// Whether the message begins with ⚠️ (with or without the variation selector).
bool IsWarning(std::string_view message);

// Prints "✨ Running hook NAME, version VERSION" with the file name of the
// running executable, or "unknown_executable_name".
void DebugPrintVersion(const DebugPrintfFunc& printer, std::string_view version);

// The last element of a path (either separator), as the version line shows it.
std::string ExecutableNameFromPath(std::string_view path);

// Switches the fatal log to its run-time header: time and source position.
void ConfigureFatalLog();

// Writes the fatal line and ends the process with status 1.
[[noreturn]] void FatalMessage(const char* file, int line, std::string_view message);
[[noreturn]] void FatalError(const char* file, int line, const Error& err);

}  // namespace quillon

// Fatal exits that record the position of the statement that issued them.
#define QUILLON_FATAL_ERROR(err) ::quillon::FatalError(__FILE__, __LINE__, (err))
#define QUILLON_FATALF(...) ::quillon::FatalMessage(__FILE__, __LINE__, ::quillon::FormatFatal(__VA_ARGS__))

namespace quillon {
template <typename... Args>
std::string FormatFatal(std::string_view format, const Args&... args) {
  return FormatMessage(format, {FormatArg(args)...});
}
}  // namespace quillon
