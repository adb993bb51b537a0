// Files and paths on Windows. Paths are UTF-8 in the program and UTF-16 for
// the system; both separators are accepted and "\" is written.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/files.h"

namespace quillon {
namespace {

// Two calls: the first, given no buffer, returns the number of UTF-16 units, the second fills a
// string of that size. The empty text returns early because the system call rejects a length of 0.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* s, size_t len) {
  if (len == 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for an error code, without its line end.
std::string Reason(DWORD err) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, since
  // no arguments are passed.
  const DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A code the system has no text for still gives a message, such as "error 12345".
  std::string text = len > 0 ? Narrow(buffer, len) : "error " + std::to_string(err);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume name at the front: "C:" or "\\host\share".
size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // For "\\srv\pub\a" the host ends at 5 and the share at 9, so 9 is returned. Without a share, as
  // in "\\srv", the result is 0 and CleanPath treats the text as a plain rooted path.
  if (path.size() >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !IsSeparator(path[n])) ++n;  // host
    if (n + 1 < path.size() && !IsSeparator(path[n + 1])) {
      ++n;
      while (n < path.size() && !IsSeparator(path[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  const std::wstring wide = Wide(path);
  // A folder opens like a file and fails at the first read, as on POSIX.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // This must come before CreateFileW, which refuses a folder when opened with these flags. The
  // null handle left in the object is what marks a folder for Read and the destructor. Failed
  // attributes are not reported here; CreateFileW then gives the error.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unique_ptr<InputFile>(new InputFile(path, std::nullopt));
  }
  // Sharing all three ways lets other processes write, rename or delete the file while it is open
  // here.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("open " + path + ": " + Reason(GetLastError()));
  std::optional<size_t> size_hint;
  LARGE_INTEGER size;
  // Only a hint: the file may change size while it is read, and a failed query leaves it unset
  // without failing the open.
  if (GetFileSizeEx(h, &size) && size.QuadPart >= 0) size_hint = static_cast<size_t>(size.QuadPart);
  std::unique_ptr<InputFile> file(new InputFile(path, size_hint));
  file->handle_ = h;
  return file;
}

InputFile::~InputFile() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

Result<size_t> InputFile::Read(std::span<char> buffer) {
  if (handle_ == nullptr) return Fail("read " + path_ + ": is a directory");
  // ReadFile counts in a DWORD, so one call asks for at most 1 GiB. A larger buffer comes back
  // partly filled, and callers must go on until 0.
  const DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), buffer.data(), want, &got, nullptr)) {
    const DWORD err = GetLastError();
    // A pipe whose writer has closed reports an error where a file reports 0 bytes; both become 0,
    // the end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail("read " + path_ + ": " + Reason(err));
  }
  return static_cast<size_t>(got);
}

// Works on the text alone, without asking the file system: names go on a stack and ".." takes the
// last one off, so "a/b/../c" gives "a\c".
std::string CleanPath(std::string_view path) {
  const size_t volume_length = VolumeNameLength(path);
  std::string volume(path.substr(0, volume_length));
  for (char& c : volume) c = c == '/' ? '\\' : c;
  const std::string_view rest = path.substr(volume_length);
  // "C:" becomes "C:.", the current folder of that drive, and "" becomes "."; a share name stands
  // as it is.
  if (rest.empty()) return volume_length > 2 ? volume : volume + ".";

  const bool rooted = IsSeparator(rest[0]);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." with no name to remove stays in a relative path ("../../a" gives "..\..\a") and
      // vanishes at a root ("/../a" gives "\a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = volume + (rooted ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

// Empty elements add no separator, and if all are empty the result is "", not the "." that
// CleanPath would give.
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    // A bare drive is joined without a separator: "C:" and "a" give "C:a".
    if (any && !(joined.size() == 2 && joined[1] == ':')) joined += '\\';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace quillon
