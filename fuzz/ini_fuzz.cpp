// The credentials file is written by hand, copied between machines and
// saved by every kind of editor. Over arbitrary bytes the reader must not
// crash, and must either give a record that keeps its promises (a default
// endpoint that names a section, a token in every section, a host for every
// section, a configuration that answers with that host and token) or fail
// with one of its documented errors. Errors name the faulty line by a number
// within the file and quote nothing of it, except an unclosed section header,
// which they quote. Reading through a stream in small pieces gives the same
// outcome as reading the bytes at once, and a file without quoted values
// reads alike with LF and with CR LF line ends, errors included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "fuzz_check.h"
#include "os/files.h"
#include "vestral/parse_ini.h"

namespace {

using quillon::VESTRALCredentialINI;

// Hands out the bytes a few at a time, as a slow file would.
class TrickleReader final : public quillon::ByteReader {
 public:
  explicit TrickleReader(std::string_view bytes) : bytes_(bytes) {}
  quillon::Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = std::min({buffer.size(), bytes_.size(), 1 + (step_++ % 7)});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t step_ = 0;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lines of the file as its errors count them: after a byte-order mark,
// one per line feed, the empty rest after a final line feed being none.
std::vector<std::string_view> Lines(std::string_view input) {
  for (std::string_view mark : {"\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"}) {
    if (StartsWith(input, mark)) {
      input.remove_prefix(mark.size());
      break;
    }
  }
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    const size_t end = nl == std::string_view::npos ? input.size() : nl + 1;
    lines.push_back(input.substr(0, end));
    input.remove_prefix(end);
  }
  return lines;
}

// The line that "line N" at the start of the text names; the text after the
// number is left in rest. Fails the run when there is no such line.
std::string_view NamedLine(std::string_view text, const std::vector<std::string_view>& lines,
                           std::string_view* rest, const std::string& message) {
  QUILLON_FUZZ_CHECK(StartsWith(text, "line "), message);
  text.remove_prefix(5);
  size_t digits = 0;
  uint64_t n = 0;
  while (digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9') {
    n = n * 10 + static_cast<uint64_t>(text[digits++] - '0');
  }
  QUILLON_FUZZ_CHECK(digits > 0 && text[0] != '0' && n >= 1 && n <= lines.size(), message);
  *rest = text.substr(digits);
  return lines[n - 1];
}

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The outcome in one text, for comparisons.
std::string Describe(const quillon::Result<std::shared_ptr<const VESTRALCredentialINI>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s = "endpoint " + (*r)->Endpoint + "\n";
  for (const auto& [name, section] : (*r)->Sections)
    s += "[" + name + "] " + section.BaseURL + " " + section.Token + "\n";
  return s;
}

void CheckError(const quillon::Error& e, std::string_view input) {
  const std::string& m = e.message();
  if (m == "empty section name" || m == "error creating new key: empty key name") return;
  if (e.Is(quillon::kErrNoEndpointInDefault)) {
    QUILLON_FUZZ_CHECK(m == quillon::kErrNoEndpointInDefault.text(), m);
    return;
  }
  if (e.Is(quillon::kErrNoTokenInSection)) {
    QUILLON_FUZZ_CHECK(StartsWith(m, std::string(quillon::kErrNoTokenInSection.text()) + ": "), m);
    return;
  }
  // A section header is quoted from its first non-blank character, line end
  // included.
  if (constexpr std::string_view prefix = "unclosed section: "; StartsWith(m, prefix)) {
    const std::string_view line = std::string_view(m).substr(prefix.size());
    QUILLON_FUZZ_CHECK(!line.empty() && line[0] == '[' && input.find(line) != std::string_view::npos, m);
    QUILLON_FUZZ_CHECK(line.find('\n') == std::string_view::npos || line.find('\n') == line.size() - 1, m);
    return;
  }
  // The rest name lines by number, and nothing else follows.
  const std::vector<std::string_view> lines = Lines(input);
  std::string_view rest;
  if (e.Is(quillon::kErrNoSuchEndpointSection)) {
    const std::string prefix = std::string(quillon::kErrNoSuchEndpointSection.text()) + ": ";
    QUILLON_FUZZ_CHECK(StartsWith(m, prefix), m);
    const std::string_view line = NamedLine(std::string_view(m).substr(prefix.size()), lines, &rest, m);
    QUILLON_FUZZ_CHECK(rest.empty() && line.find("endpoint") != std::string_view::npos, m);
    return;
  }
  if (constexpr std::string_view prefix = "missing closing key quote from "; StartsWith(m, prefix)) {
    const std::string_view opened = NamedLine(std::string_view(m).substr(prefix.size()), lines, &rest, m);
    QUILLON_FUZZ_CHECK(opened.find("\"\"\"") != std::string_view::npos || HasAny(opened, "`"), m);
    QUILLON_FUZZ_CHECK(StartsWith(rest, " to "), m);
    const std::string_view last = NamedLine(rest.substr(4), lines, &rest, m);
    QUILLON_FUZZ_CHECK(rest.empty() && opened.data() <= last.data(), m);
    return;
  }
  const struct {
    std::string_view prefix;
    std::string_view holds_any;  // the named line holds one of these
  } named[] = {
      {"key-value delimiter not found: ", ""},
      {"empty key name: ", "=:"},
      {"missing closing key quote: ", "\"`"},
  };
  for (const auto& [prefix, holds_any] : named) {
    if (!StartsWith(m, prefix)) continue;
    const std::string_view line = NamedLine(std::string_view(m).substr(prefix.size()), lines, &rest, m);
    QUILLON_FUZZ_CHECK(rest.empty(), m);
    // A line without delimiter holds none, or holds it inside a quoted key.
    QUILLON_FUZZ_CHECK(
        holds_any.empty() ? !HasAny(line, "=:") || HasAny(line, "\"`") : HasAny(line, holds_any), m);
    return;
  }
  QUILLON_FUZZ_CHECK(false, "undocumented error: " + m);
}

void CheckRecord(const VESTRALCredentialINI& ini) {
  QUILLON_FUZZ_CHECK(!ini.Endpoint.empty(), "empty endpoint");
  QUILLON_FUZZ_CHECK(ini.Sections.count(ini.Endpoint) == 1, ini.Endpoint);
  for (const auto& [name, section] : ini.Sections) {
    QUILLON_FUZZ_CHECK(!name.empty() && !section.Token.empty() && !section.BaseURL.empty(), name);
    auto config = ini.ToVESTRALConfig(name, "4.2");
    QUILLON_FUZZ_CHECK(config.BaseURI == section.BaseURL && config.SessionToken() == section.Token, name);
  }
  auto fallback = ini.ToVESTRALConfig("", "9");
  QUILLON_FUZZ_CHECK(fallback.BaseURI == ini.Sections.at(ini.Endpoint).BaseURL && fallback.APIVersion == "9",
                     "default");
  const std::string missing = "\x01no such section";
  if (ini.Sections.count(missing) == 0) {
    auto none = ini.ToVESTRALConfig(missing, "4.2");
    QUILLON_FUZZ_CHECK(none.BaseURI == QUILLON_PROD_HOST && none.SessionToken().empty(), "missing section");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = quillon::ParseVESTRALCredentialsINI(input);
  if (parsed) {
    CheckRecord(**parsed);
  } else {
    CheckError(parsed.error(), input);
  }

  TrickleReader trickle(input);
  const auto streamed = quillon::ParseVESTRALCredentialsINI(trickle);
  QUILLON_FUZZ_CHECK(Describe(streamed) == Describe(parsed),
                     Describe(streamed) + "\n--\n" + Describe(parsed));

  // CR LF line ends. Quoted values keep their line ends, and so does the
  // quoted section header, so the comparison leaves those out.
  if (input.find('\r') == std::string_view::npos && input.find('`') == std::string_view::npos &&
      input.find("\"\"\"") == std::string_view::npos) {
    std::string crlf;
    for (const char c : input) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    const auto dos = quillon::ParseVESTRALCredentialsINI(crlf);
    QUILLON_FUZZ_CHECK(dos.has_value() == parsed.has_value(), Describe(dos) + "\n--\n" + Describe(parsed));
    if (parsed || !StartsWith(parsed.error().message(), "unclosed section: "))
      QUILLON_FUZZ_CHECK(Describe(dos) == Describe(parsed), Describe(dos) + "\n--\n" + Describe(parsed));
  }
  return 0;
}
