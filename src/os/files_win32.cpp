// Files and paths on Windows. Paths are UTF-8 in the program and UTF-16 at
// the system; both separators are accepted and "\" is written. Path
// cleaning keeps the volume (a drive "C:" or a UNC share "\\host\share")
// in front and works lexically on the rest.
#include <windows.h>

#include "os/files.h"
#include "os/text_win32.h"
#include "text/ascii.h"

namespace quillon {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume at the front of the path: "C:" (2), a UNC share
// "\\host\share" or a device path "\\.\X" / "\\?\X" (up to the separator
// after the share or device), or 0.
size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsAsciiAlpha(path[0])) return 2;
  if (path.size() < 3 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsSeparator(path[2])) return 0;
  // Host (or "." / "?"), then the share (or device) name.
  size_t i = 2;
  while (i < path.size() && !IsSeparator(path[i])) ++i;
  if (i >= path.size()) return path.size();  // "\\host" alone
  ++i;
  const size_t share_start = i;
  while (i < path.size() && !IsSeparator(path[i])) ++i;
  if (i == share_start) return share_start - 1;  // "\\host\" without a share
  return i;
}

// A path in the device namespace: "\\.\X" or "\\?\X".
bool IsDevicePath(std::string_view path) {
  return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
         (path[2] == '.' || path[2] == '?') && IsSeparator(path[3]);
}

std::string WithBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string Reason(DWORD code) { return SystemErrorText(code); }

}  // namespace

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  const std::wstring wide = WideFromUTF8(path);
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) {
    return Fail("open " + path + ": " + Reason(ERROR_INVALID_NAME));
  }
  // A device path with nothing below the device ("\\.\C:",
  // "\\.\PhysicalDrive0", "\\?\C:") opens a whole volume or disk.
  if (IsDevicePath(path) && VolumeNameLength(path) == path.size()) {
    return Fail("open " + path + ": not a regular file");
  }
  // Others may read and even replace the file while it is open here.
  const HANDLE h =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("open " + path + ": " + Reason(GetLastError()));
  // A console (CON), NUL, a serial port or a named pipe opens at once, but
  // a read from it may wait for ever; as a FIFO or a device on POSIX
  // systems, it is no credentials file.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Fail("open " + path + ": not a regular file");
  }
  std::optional<size_t> size_hint;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart >= 0) {
    size_hint = static_cast<size_t>(size.QuadPart);
  }
  std::unique_ptr<InputFile> file(new InputFile(path, size_hint));
  file->handle_ = h;
  return file;
}

InputFile::~InputFile() {
  // Nothing was written, so a failure to close loses nothing.
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

Result<size_t> InputFile::Read(std::span<char> buffer) {
  const DWORD want = buffer.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), buffer.data(), want, &got, nullptr)) {
    const DWORD err = GetLastError();
    // The writer of a pipe closed it: the end of the stream.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail("read " + path_ + ": " + Reason(err));
  }
  return static_cast<size_t>(got);
}

std::string CleanPath(std::string_view path) {
  const size_t volume_length = VolumeNameLength(path);
  const std::string volume = WithBackslashes(path.substr(0, volume_length));
  const std::string_view rest = path.substr(volume_length);
  if (rest.empty()) {
    // A UNC share stays as it is; "C:" means the current folder on C:.
    if (volume_length > 1 && IsSeparator(path[0])) return volume;
    return volume + ".";
  }
  const bool rooted = IsSeparator(rest[0]);
  std::string out = volume;
  if (rooted) out += '\\';
  out += CleanPathElements(rest, rooted, IsSeparator, '\\');
  if (out.empty()) return ".";
  if (volume.empty() && !rooted) {
    // "c:x" from ".\c:x" would name a drive-relative path on c:.
    if (out.size() >= 2 && out[1] == ':' && IsAsciiAlpha(out[0])) return ".\\" + out;
  }
  if (out == volume) return volume + ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (joined.empty()) {
      joined = std::string(e);
      continue;
    }
    const char last = joined.back();
    if (IsSeparator(last)) {
      // Leading separators of the next element would turn "C:\" + "\x"
      // into something that reads as a share.
      while (!e.empty() && IsSeparator(e.front())) e.remove_prefix(1);
    } else if (last != ':') {
      // After "C:" the next element stays relative to that drive's
      // current folder unless it is rooted itself.
      joined += '\\';
    }
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace quillon
