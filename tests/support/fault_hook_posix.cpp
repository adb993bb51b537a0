#include "support/fault_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

extern char** environ;

namespace quillon::testing {

std::string WriteCredentials(const TempDir& dir, const std::string& base_url, const std::string& token) {
  return dir.Write("drumlin_client.ini",
                   "endpoint = fault\n\n[fault]\nbase_url = " + base_url + "\ntoken = " + token + "\n");
}

RunOptions HookEnvironment(const std::string& ca_file, std::chrono::milliseconds timeout,
                           std::map<std::string, std::optional<std::string>> extra) {
  RunOptions o;
  o.clear_env = true;
  o.timeout = timeout;
  o.env = std::move(extra);
  o.env.emplace("PATH", "/usr/bin:/bin");
  if (!ca_file.empty()) o.env.emplace("SSL_CERT_FILE", ca_file);
  return o;
}

RunResult RunHookAlongside(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{QUILLON_HOOK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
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
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> argp;
  std::vector<char*> envp;
  for (auto& a : argv) argp.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);

  RunResult r;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* dest[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const auto left = options.timeout - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::milliseconds(0)) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    if (poll(fds, 2, ms) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dest[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return r;
}

std::string FatalMessage(const std::string& err) {
  static const std::regex kFatal("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} [^ :]+:[0-9]+: ");
  std::smatch m;
  if (!std::regex_search(err, m, kFatal)) return "";
  std::string rest = err.substr(static_cast<size_t>(m.position(0) + m.length(0)));
  // A fatal message may span lines (an answer body); it ends the output.
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

std::string Transcript(const RunResult& r) {
  std::ostringstream s;
  s << "status " << r.status << (r.timed_out ? " (killed at the time limit)" : "") << " after "
    << r.elapsed.count() << " ms\n--- stdout\n"
    << r.out << "--- stderr\n"
    << r.err << "---";
  return s.str();
}

}  // namespace quillon::testing
