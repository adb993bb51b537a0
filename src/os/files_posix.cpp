// Files and paths on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/files.h"
#include "text/ascii.h"

namespace quillon {
namespace {

// The system's text for an error number, starting in lower case as the
// rest of the program's messages do ("no such file or directory").
std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && !(text.size() > 1 && IsAsciiUpper(text[1]))) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; a FIFO or a device (/dev/zero, a terminal) is no credentials file
  // and is refused. A folder opens and fails at its first read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open " + path + ": " + Reason(errno));
  std::optional<size_t> size_hint;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("open " + path + ": " + Reason(err));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (S_ISREG(st.st_mode) && st.st_size >= 0) size_hint = static_cast<size_t>(st.st_size);
  std::unique_ptr<InputFile> file(new InputFile(path, size_hint));
  file->fd_ = fd;
  return file;
}

InputFile::~InputFile() {
  // Nothing was written, so a failure to close loses nothing.
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> InputFile::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail("read " + path_ + ": " + Reason(errno));
  }
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  const std::string elements = CleanPathElements(
      path, rooted, [](char c) { return c == '/'; }, '/');
  if (elements.empty()) return rooted ? "/" : ".";
  std::string out;
  if (rooted) out += '/';
  out += elements;
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

Result<std::string> OthersWhoMayRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail("stat " + path + ": " + Reason(errno));
  const bool group = (st.st_mode & S_IRGRP) != 0;
  const bool others = (st.st_mode & S_IROTH) != 0;
  if (!group && !others) return std::string();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
  const char* who = group && others ? "its group and other users" : group ? "its group" : "other users";
  return std::string(who) + " (mode " + mode + ")";
}

std::string RestrictReadingAdvice(const std::string& path) {
  // A relative path that begins with "-" would be taken for an option.
  const std::string operand = path.starts_with("-") ? "./" + path : path;
  // Quoted for a shell unless it holds only characters no shell treats
  // specially.
  bool plain = !operand.empty();
  for (const char c : operand) {
    plain = plain && (IsAsciiAlpha(c) || IsAsciiDigit(c) ||
                      std::string_view("/._-+,:@%=").find(c) != std::string_view::npos);
  }
  std::string quoted = plain ? operand : "'";
  if (!plain) {
    for (const char c : operand) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  return "leave it to its owner alone: chmod 600 " + quoted;
}

}  // namespace quillon
