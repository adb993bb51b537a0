// Progress printer, version line and fatal log.
#include "debug.h"

#include <atomic>
#include <mutex>

namespace quillon {

// A text argument is a view of the caller's string, not a copy, so that string must live until
// this call is done. A duration is a type of its own in the variant and therefore prints as "10s",
// not as a bare count.
void FormatArg::AppendTo(std::string& out) const {
  if (const auto* s = std::get_if<std::string_view>(&value_)) {
    out += *s;
  } else if (const auto* n = std::get_if<int64_t>(&value_)) {
    out += std::to_string(*n);
  } else {
    out += FormatDuration(std::get<Duration>(value_));
  }
}

std::string FormatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign at the very end is copied as it stands. The length test also keeps the read
    // of the verb below inside the format.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // The verb is not checked against the argument: the argument's own type decides how it prints,
    // so "%s" and "%d" give the same result. The verb letter shows up only when the argument is
    // missing.
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      (next++)->AppendTo(out);
    }
  }
  // Arguments left over after the last verb are dropped without a mark.
  return out;
}

namespace {

void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendClock(std::string& out, const LocalDateTime& t) {
  AppendTwo(out, t.hour);
  out += ':';
  AppendTwo(out, t.minute);
  out += ':';
  AppendTwo(out, t.second);
}

void AppendDate(std::string& out, const LocalDateTime& t) {
  const int year = t.year;
  // Writing the digits one by one pads a short year with zeros, so 987 becomes "0987".
  out += std::to_string(year / 1000 % 10) + std::to_string(year / 100 % 10) + std::to_string(year / 10 % 10) +
         std::to_string(year % 10);
  out += '/';
  AppendTwo(out, t.month);
  out += '/';
  AppendTwo(out, t.day);
}

}  // namespace

// The copies of a printer share one of these through a shared_ptr, and with it the lock, the
// streams and the warning count.
class LineLogger {
 public:
  // Every line goes to stream, unless failures is set: then the failures
  // and warnings go there.
  LineLogger(std::string prefix, std::shared_ptr<OutputStream> stream,
             std::shared_ptr<OutputStream> failures = nullptr)
      : prefix_(std::move(prefix)), stream_(std::move(stream)), failures_(std::move(failures)) {}

  // A failure goes where failures go, whatever its marker.
  void Print(std::string_view message, const std::atomic<bool>* silenced, bool failure) {
    // The time is read under the lock so that the stamps of lines from
    // several threads never go backwards in the output.
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is read only after the lock is held, because it may be set while this thread is
    // still waiting for its turn.
    if (silenced != nullptr && silenced->load()) return;
    const LocalDateTime t = LocalTimeNow();
    std::string line = prefix_;
    // The 20 is the date (10), the clock (8) and the space after each; the 1 is for the newline.
    line.reserve(prefix_.size() + 20 + message.size() + 1);
    AppendDate(line, t);
    line += ' ';
    AppendClock(line, t);
    line += ' ';
    line += message;
    // A message that brings its own newline does not get a second one. The line cannot be empty
    // here, since the date and time are already in it.
    if (line.back() != '\n') line += '\n';
    (failures_ && (failure || IsFailureOrWarning(message)) ? failures_ : stream_)->Write(line);
    // Silenced lines have returned before this point and are not counted. Failures marked with 💀
    // are not counted either.
    if (IsWarning(message)) ++warnings_;
  }

  int warnings() {
    std::lock_guard<std::mutex> lock(mu_);
    return warnings_;
  }

 private:
  const std::string prefix_;
  std::mutex mu_;  // guards writes to stream_ and failures_
  const std::shared_ptr<OutputStream> stream_;
  const std::shared_ptr<OutputStream> failures_;
  int warnings_ = 0;  // guarded by mu_
};

bool IsWarning(std::string_view message) {
  // ⚠ U+26A0, which the variation selector may follow.
  return message.starts_with("\xe2\x9a\xa0");
}

bool IsFailureOrWarning(std::string_view message) {
  // 💀 U+1F480.
  return message.starts_with("\xf0\x9f\x92\x80") || IsWarning(message);
}

void DebugPrintfFunc::Verbatim(std::string_view message) const {
  // A default-made printer has no logger, so the pointer is tested as well as the switch.
  if (!enabled_ || !logger_) return;
  logger_->Print(message, silenced_.get(), false);
}

void DebugPrintfFunc::VerbatimFailure(std::string_view message) const {
  if (!enabled_ || !logger_) return;
  logger_->Print(message, silenced_.get(), true);
}

int DebugPrintfFunc::WarningsWritten() const { return logger_ ? logger_->warnings() : 0; }

DebugPrintfFunc DebugPrintfFunc::SilencedBy(std::shared_ptr<const std::atomic<bool>> silenced) const {
  // The copy keeps the same logger, so its warnings still count for the original. It holds one
  // flag only: silencing an already silenced copy replaces the earlier flag.
  DebugPrintfFunc f = *this;
  f.silenced_ = std::move(silenced);
  return f;
}

DebugPrintfFunc MakeDebugFunc(bool enabled, std::shared_ptr<OutputStream> stream) {
  DebugPrintfFunc f;
  f.enabled_ = enabled;
  // Without a failure stream, failures and warnings go to the same stream as everything else.
  f.logger_ = std::make_shared<LineLogger>("quillon ", std::move(stream));
  return f;
}

DebugPrintfFunc MakeSplitDebugFunc(bool enabled, std::shared_ptr<OutputStream> out,
                                   std::shared_ptr<OutputStream> err) {
  DebugPrintfFunc f;
  f.enabled_ = enabled;
  f.logger_ = std::make_shared<LineLogger>("quillon ", std::move(out), std::move(err));
  return f;
}

std::string ExecutableNameFromPath(std::string_view path) {
  // Both separators count on every platform. A path that ends in one gives an empty name, and a
  // path with none is returned whole.
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void DebugPrintVersion(const DebugPrintfFunc& printer, std::string_view version) {
  // Returning here spares a disabled printer the lookup of the executable's path.
  if (!printer.enabled()) return;
  const auto path = ExecutablePath();
  const std::string name = path ? ExecutableNameFromPath(*path) : "unknown_executable_name";
  printer("✨ Running hook %s, version %s", name, version);
}

namespace {
std::atomic<bool> fatal_configured{false};
std::mutex fatal_mu;
}  // namespace

void ConfigureFatalLog() { fatal_configured = true; }

void FatalMessage(const char* file, int line, std::string_view message) {
  const LocalDateTime t = LocalTimeNow();
  std::string out;
  if (fatal_configured) {
    AppendClock(out, t);
    out += ' ';
    // The file name comes from __FILE__, which may include directories; only its last element is
    // printed, as in "command_setup.cpp:".
    out += ExecutableNameFromPath(file);
    out += ':';
    out += std::to_string(line);
    out += ": ";
  } else {
    AppendDate(out, t);
    out += ' ';
    AppendClock(out, t);
    out += ' ';
  }
  out += message;
  if (out.back() != '\n') out += '\n';
  {
    // This mutex is separate from the loggers' locks, so a fatal line does not wait for a progress
    // line being written. The block releases it before the process ends.
    std::lock_guard<std::mutex> lock(fatal_mu);
    StandardError()->Write(out);
  }
  ExitProcessNow(1);
}

void FatalError(const char* file, int line, const Error& err) { FatalMessage(file, line, err.message()); }

}  // namespace quillon
