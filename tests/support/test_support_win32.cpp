// Test helpers on Windows: programs started with CreateProcessW, their
// output read through pipes, a time limit enforced through a job object
// that also takes down anything the program started.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "os/text_win32.h"
#include "support/test_support.h"

namespace quillon::testing {
namespace {

// Paths compiled in by the build are those of the build machine; under
// Wine a POSIX path "/x/y" is the same file as "Z:\x\y".
std::wstring NativePath(const std::string& path) {
  std::wstring w = WideFromUTF8(path);
  if (!w.empty() && w[0] == L'/') {
    std::replace(w.begin(), w.end(), L'/', L'\\');
    w = L"Z:" + w;
  }
  return w;
}

std::filesystem::path FsPath(const std::string& utf8) { return std::filesystem::path(NativePath(utf8)); }

std::wstring Upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Environment names are case-insensitive on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return Upper(a) < Upper(b); }
};

std::wstring BuildEnvironmentBlock(const RunOptions& options) {
  std::map<std::wstring, std::wstring, NameLess> vars;
  if (!options.clear_env) {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring kv(e);
      // Entries such as "=C:=C:\dir" carry a leading '='.
      const auto eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (block != nullptr) FreeEnvironmentStringsW(block);
  } else {
    // Without SystemRoot many system libraries fail to load.
    for (const wchar_t* keep : {L"SystemRoot", L"windir"}) {
      wchar_t buf[MAX_PATH];
      const DWORD n = GetEnvironmentVariableW(keep, buf, MAX_PATH);
      if (n > 0 && n < MAX_PATH) vars[keep] = std::wstring(buf, n);
    }
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      vars.erase(WideFromUTF8(k));
      vars[WideFromUTF8(k)] = WideFromUTF8(*v);
    } else {
      vars.erase(WideFromUTF8(k));
    }
  }
  std::wstring out;
  for (const auto& [k, v] : vars) {
    out += k;
    out += L'=';
    out += v;
    out += L'\0';
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// Quotes one argument so that the C runtime's command-line splitting
// gives it back unchanged.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

struct Child {
  Handle process;
  Handle job;
  DWORD pid = 0;
};

// Inheritable handles exist only while this lock is held, so a program
// started by another thread at the same moment cannot inherit them.
std::mutex& SpawnLock() {
  static std::mutex m;
  return m;
}

Handle Inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

// Starts the program with its standard output and error on the handles
// and its standard input on NUL.
Child Spawn(const std::vector<std::string>& argv, const RunOptions& options, HANDLE out, HANDLE err) {
  Child child;
  if (argv.empty()) return child;
  const std::wstring program = NativePath(argv[0]);
  std::wstring line;
  AppendQuoted(line, program);
  for (size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    AppendQuoted(line, WideFromUTF8(argv[i]));
  }
  std::wstring env = BuildEnvironmentBlock(options);
  const std::wstring cwd = options.cwd.empty() ? std::wstring() : NativePath(options.cwd);

  std::lock_guard<std::mutex> lock(SpawnLock());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle in(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  Handle out_i = Inheritable(out);
  Handle err_i = Inheritable(err);
  if (!in || !out_i || !err_i) return child;

  HANDLE list[3] = {in.get(), out_i.get(), err_i.get()};
  const DWORD count = 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                          UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                                    count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = have_attrs ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out_i.get();
  si.StartupInfo.hStdError = err_i.get();
  si.lpAttributeList = have_attrs ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                      (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                 cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  if (!ok) return child;
  Handle thread(pi.hThread);
  child.process = Handle(pi.hProcess);
  child.pid = pi.dwProcessId;
  child.job = Handle(CreateJobObjectW(nullptr, nullptr));
  if (child.job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!AssignProcessToJobObject(child.job.get(), child.process.get())) child.job.reset();
  }
  ResumeThread(thread.get());
  return child;
}

void Kill(Child& child) {
  if (child.job) TerminateJobObject(child.job.get(), 137);
  if (child.process) TerminateProcess(child.process.get(), 137);
}

int ExitCode(const Child& child) {
  DWORD code = 0;
  if (!child.process || !GetExitCodeProcess(child.process.get(), &code)) return -1;
  return static_cast<int>(code);
}

// Reads a pipe to its end on a thread of its own. The state is shared
// with the thread, so a thread that cannot be stopped never touches freed
// memory.
class PipeReader {
 public:
  explicit PipeReader(HANDLE pipe) : state_(std::make_shared<State>()) {
    state_->pipe = pipe;
    auto* arg = new std::shared_ptr<State>(state_);
    thread_ = Handle(CreateThread(nullptr, 0, &PipeReader::Loop, arg, 0, nullptr));
    if (!thread_) {
      delete arg;
      state_->done.store(true);
    }
  }
  ~PipeReader() { Finish(std::chrono::milliseconds(2000)); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for the end of the pipe; a writer that never closes it is cut
  // off after the grace period.
  std::string Finish(std::chrono::milliseconds grace) {
    if (thread_) {
      if (WaitForSingleObject(thread_.get(), static_cast<DWORD>(grace.count())) != WAIT_OBJECT_0) {
        CancelSynchronousIo(thread_.get());
        WaitForSingleObject(thread_.get(), 1000);
      }
      thread_.reset();
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->data;
  }

 private:
  struct State {
    HANDLE pipe = nullptr;
    std::mutex mu;
    std::string data;  // guarded by mu
    std::atomic<bool> done{false};
  };

  static DWORD WINAPI Loop(void* arg) {
    std::unique_ptr<std::shared_ptr<State>> owner(static_cast<std::shared_ptr<State>*>(arg));
    State& st = **owner;
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(st.pipe, buf, sizeof buf, &n, nullptr) || n == 0) break;
      std::lock_guard<std::mutex> lock(st.mu);
      st.data.append(buf, n);
    }
    st.done.store(true);
    return 0;
  }

  std::shared_ptr<State> state_;
  Handle thread_;
};

// Process handles of the background programs, by process id.
std::mutex& BackgroundLock() {
  static std::mutex m;
  return m;
}
std::map<int, Child>& BackgroundChildren() {
  static std::map<int, Child> children;
  return children;
}

std::string TempRoot() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string root = n > 0 && n <= MAX_PATH ? UTF8FromWide(std::wstring_view(buf, n)) : std::string("C:\\");
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
}

std::string UniqueName(const char* prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(GetTickCount64() % 100000);
}

// A copy of the test binary under another name (explorer.exe, say) can
// stand in as the parent of a program: with QUILLON_TEST_LAUNCH set it runs
// that command line with its own standard handles, waits for it and exits
// with its status, before any test starts.
const bool kLauncherMode = [] {
  wchar_t probe[1];
  const DWORD n = GetEnvironmentVariableW(L"QUILLON_TEST_LAUNCH", probe, 1);
  if (n == 0) return false;
  std::wstring line(n, L'\0');
  line.resize(GetEnvironmentVariableW(L"QUILLON_TEST_LAUNCH", line.data(), n));
  SetEnvironmentVariableW(L"QUILLON_TEST_LAUNCH", nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    ExitProcess(126);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  ExitProcess(code);
}();

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r;
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, nullptr, 0)) return r;
  if (!CreatePipe(&err_read, &err_write, nullptr, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return r;
  }
  Handle out_r(out_read);
  Handle out_w(out_write);
  Handle err_r(err_read);
  Handle err_w(err_write);
  const auto start = std::chrono::steady_clock::now();
  Child child = Spawn(argv, options, out_w.get(), err_w.get());
  out_w.reset();
  err_w.reset();
  if (!child.process) return r;
  PipeReader out_reader(out_r.get());
  PipeReader err_reader(err_r.get());
  const DWORD wait = WaitForSingleObject(child.process.get(), static_cast<DWORD>(options.timeout.count()));
  if (wait != WAIT_OBJECT_0) {
    r.timed_out = true;
    Kill(child);
    WaitForSingleObject(child.process.get(), 5000);
  } else if (child.job) {
    // Whatever the program left running would hold the pipes open.
    TerminateJobObject(child.job.get(), 137);
  }
  r.out = out_reader.Finish(std::chrono::milliseconds(2000));
  r.err = err_reader.Finish(std::chrono::milliseconds(2000));
  r.status = ExitCode(child);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  log_path_ = TempRoot() + "\\" + UniqueName("quillon-bg-") + ".log";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  Handle log(CreateFileW(NativePath(log_path_).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log) return;
  Child child = Spawn(argv, options, log.get(), log.get());
  if (!child.process) return;
  pid_ = static_cast<int>(child.pid);
  std::lock_guard<std::mutex> lock(BackgroundLock());
  BackgroundChildren()[pid_] = std::move(child);
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
  DeleteFileW(NativePath(log_path_).c_str());
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  std::lock_guard<std::mutex> lock(BackgroundLock());
  auto it = BackgroundChildren().find(pid_);
  if (it == BackgroundChildren().end()) return false;
  return WaitForSingleObject(it->second.process.get(), 0) == WAIT_TIMEOUT;
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  Child child;
  {
    std::lock_guard<std::mutex> lock(BackgroundLock());
    auto it = BackgroundChildren().find(pid_);
    if (it != BackgroundChildren().end()) {
      child = std::move(it->second);
      BackgroundChildren().erase(it);
    }
  }
  pid_ = -1;
  if (!child.process) return;
  // Windows has no polite termination signal for a console program that
  // shares no console with us: end it and what it started.
  Kill(child);
  WaitForSingleObject(child.process.get(), 5000);
}

TempDir::TempDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string p = TempRoot() + "\\" + UniqueName("quillon-test-");
    if (CreateDirectoryW(NativePath(p).c_str(), nullptr)) {
      path_ = p;
      return;
    }
  }
  path_ = TempRoot();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != TempRoot()) std::filesystem::remove_all(FsPath(path_), ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "\\" + name;
  std::error_code ec;
  std::filesystem::create_directories(FsPath(p).parent_path(), ec);
  std::ofstream f(FsPath(p), std::ios::binary);
  f << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(FsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string NetnsUnavailableReason() { return "private network namespaces exist only on Linux"; }

bool WaitForTcpPort(const std::string& address, int port, std::chrono::milliseconds timeout) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  bool ok = false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ok && std::chrono::steady_clock::now() < end) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    closesocket(s);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  WSACleanup();
  return ok;
}

}  // namespace quillon::testing
