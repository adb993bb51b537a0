// Process services on Windows.
//
// Output: the program's texts are UTF-8. On a console the bytes are turned
// into UTF-16 and written with WriteConsoleW, so the markers and "»«" show
// correctly whatever the console's code page; into a pipe or a file the
// UTF-8 bytes go unchanged, which is what a caller capturing the output
// (simple-acme, a log file) reads.
#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "os/process.h"
#include "os/text_win32.h"

namespace quillon {
namespace {

// Which standard handles were missing at start and now lead to NUL or to
// nothing; set before any stream is written.
std::atomic<bool> out_closed_at_start{false};
std::atomic<bool> err_closed_at_start{false};

class StdHandleStream final : public OutputStream {
 public:
  explicit StdHandleStream(DWORD which) : which_(which) {}

  void Write(std::string_view bytes) override {
    const HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || bytes.empty()) return;
    DWORD mode = 0;
    const bool ok = GetConsoleMode(h, &mode) ? WriteToConsole(h, bytes) : WriteBytes(h, bytes);
    if (!ok) NoteFailure(SystemErrorText(GetLastError()));
  }

  std::optional<std::string> WriteFailure() const override {
    if (which_ == STD_OUTPUT_HANDLE && out_closed_at_start.load())
      return std::string("standard output was closed");
    if (which_ == STD_ERROR_HANDLE && err_closed_at_start.load())
      return std::string("standard error was closed");
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  // False when a write failed; GetLastError says why.
  static bool WriteBytes(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
      if (written == 0) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      bytes.remove_prefix(written);
    }
    return true;
  }

  static bool WriteToConsole(HANDLE h, std::string_view bytes) {
    const std::wstring wide = WideFromUTF8(bytes);
    std::wstring_view rest(wide);
    // Older consoles refuse very large writes; pieces never split a
    // surrogate pair.
    constexpr size_t kPiece = 8192;
    while (!rest.empty()) {
      size_t n = rest.size() < kPiece ? rest.size() : kPiece;
      if (n < rest.size() && IS_HIGH_SURROGATE(rest[n - 1])) --n;
      DWORD written = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr)) return false;
      if (written == 0) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      rest.remove_prefix(written);
    }
    return true;
  }

  void NoteFailure(std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::move(reason);
  }

  DWORD which_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;  // guarded by mutex_
};

class SnapshotHandle {
 public:
  SnapshotHandle() : h_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}
  ~SnapshotHandle() {
    if (valid()) CloseHandle(h_);
  }
  SnapshotHandle(const SnapshotHandle&) = delete;
  SnapshotHandle& operator=(const SnapshotHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::optional<FILETIME> CreationTime(DWORD pid) {
  const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return std::nullopt;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  const bool ok = GetProcessTimes(p, &created, &exited, &kernel, &user) != 0;
  CloseHandle(p);
  if (!ok) return std::nullopt;
  return created;
}

}  // namespace

void KeepSecretsOutOfCoreDumps() {}

bool PrepareStandardStreams(std::string_view) {
  // A standard handle the process did not get is null, or a value a parent
  // named without letting the child inherit it, which the next file or
  // socket the program opens may be given. The C runtime takes a handle
  // whose type the system cannot tell for absent; so does this program,
  // and points it at NUL, or at nothing (writes are then dropped).
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN) continue;
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(which, nul == INVALID_HANDLE_VALUE ? nullptr : nul);
    if (which == STD_OUTPUT_HANDLE) out_closed_at_start = true;
    if (which == STD_ERROR_HANDLE) err_closed_at_start = true;
  }
  // Windows has no SIGPIPE: a write into a pipe without a reader fails
  // with ERROR_NO_DATA, which StdHandleStream drops. A null handle is no
  // handle value the system hands out again, so nothing stops the run.
  return true;
}

std::shared_ptr<OutputStream> StandardOutput() {
  static const auto stream = std::make_shared<StdHandleStream>(STD_OUTPUT_HANDLE);
  return stream;
}

std::shared_ptr<OutputStream> StandardError() {
  static const auto stream = std::make_shared<StdHandleStream>(STD_ERROR_HANDLE);
  return stream;
}

std::optional<std::string> GetEnvironment(const std::string& name) {
  const std::wstring wname = WideFromUTF8(name);
  if (wname.empty() || wname.find(L'=') != std::wstring::npos) return std::nullopt;
  std::vector<wchar_t> buf(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Zero means either a missing variable or an empty value.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return UTF8FromWide(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n is the size needed, terminator included
  }
}

std::optional<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return UTF8FromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> ParentProcessName() {
  SnapshotHandle snapshot;
  if (!snapshot.valid()) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  std::vector<PROCESSENTRY32W> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entries.push_back(entry);
  }
  DWORD parent = 0;
  bool found = false;
  for (const auto& e : entries) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  for (const auto& e : entries) {
    if (e.th32ProcessID != parent) continue;
    // The parent may have ended and its id been given to a younger
    // process, which is then not our parent.
    const auto parent_created = CreationTime(parent);
    const auto self_created = CreationTime(self);
    if (parent_created && self_created && CompareFileTime(&*parent_created, &*self_created) > 0) {
      return std::nullopt;
    }
    return UTF8FromWide(e.szExeFile);
  }
  return std::nullopt;
}

LocalDateTime LocalTimeNow() {
  // The system's time zone. The C runtime's localtime would take a TZ
  // environment variable instead, and read one it does not understand
  // (such as "Europe/Berlin", which POSIX shells on Windows pass on) as UTC.
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

void ExitProcessNow(int status) {
  // TerminateProcess ends every thread at once, without DLL detach
  // notifications that could wait on a lock held by a worker thread.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace quillon
