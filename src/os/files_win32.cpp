// Files and paths on Windows. Paths are UTF-8 in the program and UTF-16 at
// the system; both separators are accepted and "\" is written. Path
// cleaning keeps the volume (a drive "C:" or a UNC share "\\host\share")
// in front and works lexically on the rest.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>

#include <array>
#include <memory>
#include <vector>

#include "os/access_win32.h"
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

namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The groups every local account belongs to, by their well-known SIDs:
// the same in every language of Windows, unlike their names.
struct BroadGroup {
  WELL_KNOWN_SID_TYPE type;
  const char* name;
};
constexpr std::array<BroadGroup, 3> kBroadGroups = {{
    {WinWorldSid, "Everyone"},
    {WinBuiltinUsersSid, "Users"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
}};

}  // namespace

Result<std::string> BroadGroupsThatMayRead(const ACL* dacl) {
  // No access list at all lets everybody do everything.
  if (dacl == nullptr) return std::string("Everyone (the file has no access list)");
  std::vector<std::vector<BYTE>> sids;
  for (const auto& group : kBroadGroups) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<BYTE> sid(size);
    if (!CreateWellKnownSid(group.type, nullptr, sid.data(), &size)) {
      return Fail("CreateWellKnownSid: " + Reason(GetLastError()));
    }
    sids.push_back(std::move(sid));
  }
  // As the system checks an ordinary account, which holds all three
  // groups: the first entry for one of them that mentions reading the data
  // decides; a denial ends the list.
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  std::string who;
  std::array<bool, kBroadGroups.size()> named{};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Only for what a folder passes on to new files in it.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (!allow && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Both kinds have the same layout: header, mask, SID.
    const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((entry->Mask & kRead) == 0) continue;
    for (std::size_t g = 0; g < kBroadGroups.size(); ++g) {
      if (!EqualSid(const_cast<DWORD*>(&entry->SidStart), sids[g].data())) continue;
      if (!allow) return who;
      if (named[g]) continue;
      named[g] = true;
      who += (who.empty() ? "" : ", ") + std::string(kBroadGroups[g].name);
    }
  }
  return who;
}

Result<std::string> OthersWhoMayRead(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = WideFromUTF8(path);
  const DWORD rc = GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Fail("reading the access list of " + path + ": " + Reason(rc));
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  return BroadGroupsThatMayRead(dacl);
}

std::string RestrictReadingAdvice(const std::string& path) {
  // SYSTEM (S-1-5-18) and the Administrators (S-1-5-32-544) keep full
  // control; the entries inherited from the folder and those of the three
  // broad groups go.
  return "leave it to SYSTEM and the Administrators: icacls \"" + path +
         "\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F /remove:g *S-1-1-0 *S-1-5-32-545 *S-1-5-11";
}

}  // namespace quillon
