// Process services on POSIX systems.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"

namespace quillon {
namespace {

constexpr const char* kStreamNames[] = {"standard input", "standard output", "standard error"};

// Which of the descriptors 0, 1 and 2 were closed at start and now lead to
// the null device; set before any stream is written.
std::atomic<bool> closed_at_start[3];

class FdStream final : public OutputStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        NoteFailure(std::strerror(errno));
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::optional<std::string> WriteFailure() const override {
    if (fd_ <= 2 && closed_at_start[fd_].load()) return std::string(kStreamNames[fd_]) + " was closed";
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  void NoteFailure(std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::move(reason);
  }

  int fd_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;  // guarded by mutex_
};

}  // namespace

bool PrepareStandardStreams(std::string_view program) {
  // The writes then fail with EPIPE, which FdStream drops.
  ::signal(SIGPIPE, SIG_IGN);
  // A closed descriptor 0, 1 or 2 is the lowest free one, which the next
  // open or socket is given: progress lines written to it would go into a
  // credentials file or an HTTPS connection. Taken in order, each gap is
  // the lowest free descriptor when /dev/null is opened, so it fills it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null_fd < 0) {
      // The gap stays free, so nothing may be opened now; the line goes to
      // standard error, or to standard output when standard error is closed.
      const int err = errno;
      const std::string line = std::string(program) + ": cannot start: " + kStreamNames[fd] +
                               " is closed, and /dev/null cannot be opened in its place (" +
                               std::strerror(err) + ")\n";
      FdStream(::fcntl(STDERR_FILENO, F_GETFD) != -1 ? STDERR_FILENO : STDOUT_FILENO).Write(line);
      return false;
    }
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
    closed_at_start[fd] = true;
  }
  return true;
}

void KeepSecretsOutOfCoreDumps() {
  const struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

std::shared_ptr<OutputStream> StandardOutput() {
  static const auto stream = std::make_shared<FdStream>(STDOUT_FILENO);
  return stream;
}

std::shared_ptr<OutputStream> StandardError() {
  static const auto stream = std::make_shared<FdStream>(STDERR_FILENO);
  return stream;
}

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> ParentProcessName() { return std::nullopt; }

LocalDateTime LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void ExitProcessNow(int status) { ::_exit(status); }

}  // namespace quillon
