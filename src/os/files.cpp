// The parts of the file unit that are the same on every platform.
#include "os/files.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillon {

Result<size_t> StringReader::Read(std::span<char> buffer) {
  const size_t n = std::min(buffer.size(), bytes_.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buffer.data(), bytes_.data(), n);
  // The view doubles as the read position: it shrinks from the front, so SizeHint stays exact and
  // a used-up reader returns 0.
  bytes_.remove_prefix(n);
  return n;
}

Result<std::string> ReadAll(ByteReader& reader) {
  std::string data;
  const size_t size_hint = reader.SizeHint().value_or(0);
  // One read past the expected size finds the end without a copy; the
  // buffer grows geometrically when the file turns out larger.
  data.resize(std::max<size_t>(size_hint + 1, 64 * 1024));
  size_t used = 0;
  for (;;) {
    // A full buffer grows before the read, since an empty span would yield 0 bytes and pass for
    // the end of the stream.
    if (used == data.size()) data.resize(data.size() * 2);
    auto n = reader.Read(std::span<char>(data.data() + used, data.size() - used));
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  data.resize(used);
  return data;
}

std::string CleanPathElements(std::string_view path, bool rooted, bool (*is_separator)(char),
                              char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." already kept cannot be cancelled by another: relative "a/../../b" drops "a", keeps
      // the second ".." and gives "../b", while the same elements under a root give "b".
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
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> HomeDirectory(const EnvLookup& env) {
  auto non_empty = [&env](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto home = non_empty("HOME")) return home;
  if (auto profile = non_empty("USERPROFILE")) return profile;
  auto drive = non_empty("HOMEDRIVE");
  auto path = non_empty("HOMEPATH");
  // Joined with no separator between them, so "C:" and "\Users\me" give "C:\Users\me"; one without
  // the other counts as no home.
  if (drive && path) return *drive + *path;
  return std::nullopt;
}

}  // namespace quillon
