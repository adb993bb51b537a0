// Files and paths as the program needs them: a byte stream to read from, a
// file opened for reading, path joining and cleaning as the platform does
// it, and the user's home directory. Implemented per platform in
// files_posix.cpp and files_win32.cpp; the parts that do not differ are in
// files.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "text/error.h"

namespace quillon {

// A source of bytes read front to back.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buffer.size() bytes into the buffer; 0 means the end.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // How many bytes are left, when known in advance; lets ReadAll size its
  // buffer once.
  virtual std::optional<size_t> SizeHint() const { return std::nullopt; }
};

// Reads the rest of the stream into memory. A read error is returned as the
// stream reported it.
Result<std::string> ReadAll(ByteReader& reader);

// Bytes held in memory, read as a stream.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> buffer) override;
  std::optional<size_t> SizeHint() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// A file opened for reading; the destructor closes it.
class InputFile final : public ByteReader {
 public:
  // Opens the file at the path as given. The error reads
  // "open PATH: REASON" with the operating system's reason.
  static Result<std::unique_ptr<InputFile>> Open(const std::string& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // A failure reads "read PATH: REASON" (a folder fails here).
  Result<size_t> Read(std::span<char> buffer) override;
  // The size the file had when it was opened, when the system knows it.
  std::optional<size_t> SizeHint() const override { return size_hint_; }

 private:
  InputFile(std::string path, std::optional<size_t> size_hint)
      : path_(std::move(path)), size_hint_(size_hint) {}
  std::string path_;
  std::optional<size_t> size_hint_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The platform's path separator.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The shortest path naming the same file by lexical processing alone:
// repeated separators become one, "." elements go, ".." removes the element
// before it (and is dropped right after the root), and an empty result is
// ".". Nothing is looked up on disk.
std::string CleanPath(std::string_view path);

// The elements of a path below its root (or volume) as CleanPath keeps
// them, joined by `separator`: empty and "." elements go, ".." removes the
// element before it, and is kept at the front of a relative path but
// dropped at the root. `is_separator` tells where elements end. Both
// platforms' CleanPath build on it.
std::string CleanPathElements(std::string_view path, bool rooted, bool (*is_separator)(char), char separator);

// Joins the non-empty elements with the separator and cleans the result;
// all elements empty give "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Who besides the file's owner may read it, in words: empty when nobody
// may. On POSIX systems the group and other users by the file's mode
// ("other users (mode 644)"); on Windows the groups every local account
// belongs to, Everyone, Users and Authenticated Users, by the file's
// access list in the order the system checks it ("Everyone, Users"). The
// error when the file's permissions cannot be read.
Result<std::string> OthersWhoMayRead(const std::string& path);

// How to leave the file readable by its owner alone (POSIX) or by the
// system and the administrators (Windows), with the command that does it.
std::string RestrictReadingAdvice(const std::string& path);

// Looks up an environment variable; nullopt when it does not exist.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The user's home directory: HOME if non-empty, else USERPROFILE if
// non-empty, else HOMEDRIVE followed by HOMEPATH when both are non-empty.
// Whether the folder exists is not tested.
std::optional<std::string> HomeDirectory(const EnvLookup& env);

}  // namespace quillon
