// Files and paths on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace quillon
