/*
 * Starts programs with fork and execve and follows them to their end. Run and BackgroundProcess
 * share Spawn, which puts the child in a process group of its own. Run collects output through two
 * pipes while it polls for the exit, whereas BackgroundProcess sends both streams to one log file
 * that can be read at any time. There pid_ becomes -1 as soon as the child has been reaped, and
 * running() and Stop() rely on that to leave a finished process alone.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace quillon::testing {
namespace {

std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      // Split at the first '=', so a value may contain more of them: "A=b=c" gives A and "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers reach into v, which must outlive them unchanged; execve needs the null at the end.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts the program with stdout and stderr on the given descriptors.
int Spawn(const std::vector<std::string>& argv, const RunOptions& options, int out_fd, int err_fd) {
  // The strings and arrays are built before fork: another thread may hold the allocator's lock at
  // that moment, and the child could then hang on an allocation.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnv(options);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group lets kill(-pid) reach programs that the child starts itself.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // dup2 clears close-on-exec on the copies, so 1 and 2 survive execve while the original
    // descriptors close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // _exit skips the exit handlers and stdio buffers copied from the test process. 126 tells of a
    // folder that could not be entered, 127 of a program that could not be started.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r;
  int out_pipe[2];
  int err_pipe[2];
  // Closed on exec: a run started beside this one from another thread
  // must not inherit them, or this run would see the end of its output
  // only when that one ends.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  const auto start = std::chrono::steady_clock::now();
  const int pid = Spawn(argv, options, out_pipe[1], err_pipe[1]);
  // As long as this process held the write ends, read would never return 0.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Without O_NONBLOCK a read on a quiet pipe would hold up the other pipe and the time limit.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  bool out_open = true;
  bool err_open = true;
  int status = 0;
  bool exited = false;
  char buf[65536];
  while (out_open || err_open || !exited) {
    if (std::chrono::steady_clock::now() - start > options.timeout && !r.timed_out) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      // Covers a child that has not yet reached setpgid and so has no group to signal.
      kill(pid, SIGKILL);
    }
    bool got = false;
    for (auto [fd, open_flag, dest] :
         {std::tuple{out_pipe[0], &out_open, &r.out}, std::tuple{err_pipe[0], &err_open, &r.err}}) {
      if (!*open_flag) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        dest->append(buf, static_cast<size_t>(n));
        got = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        *open_flag = false;
      }
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    // After a timeout the end of output is not awaited, since a process that left the group may
    // still hold the pipes open.
    if (exited && r.timed_out) break;
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  r.status = DecodeStatus(status);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  char tmpl[] = "/tmp/quillon-bg-XXXXXX";
  int fd = mkostemp(tmpl, O_CLOEXEC);
  log_path_ = tmpl;
  // One descriptor serves both streams, so they share a file offset and do not overwrite each
  // other.
  pid_ = Spawn(argv, options, fd, fd);
  close(fd);
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
  std::remove(log_path_.c_str());
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGTERM went to the program alone; SIGKILL goes to its group too and cannot be ignored, so the
  // wait below has no time limit.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/quillon-test-XXXXXX";
  const char* p = mkdtemp(tmpl);
  path_ = p != nullptr ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string NetnsUnavailableReason() {
  if (const char* r = std::getenv("QUILLON_NO_NETNS")) return r;
  if (std::getenv("QUILLON_IN_NETNS") == nullptr) {
    return "not started through scripts/in-netns.sh";
  }
  return "";
}

bool WaitForTcpPort(const std::string& address, int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // A new socket for each attempt, because POSIX leaves the state of a socket unspecified after
    // a failed connect.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quillon::testing
