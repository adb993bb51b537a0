// The credentials reader.
//
// The file is read line by line into sections of keys with their values as
// written (after quoting, continuation and comment handling); the three keys
// the program uses are then looked up with inheritance by dotted section
// names and with "%(name)s" references expanded. Names and values point into
// the file's bytes where they can; joined values live in an arena.
//
// Nothing limits the file, so every step stays linear in its size, also for
// files made to defeat it. Two places need more than the obvious: the parent
// of a long dotted name is found with the hashes of all its prefixes from one
// pass over it (hashing each prefix anew is quadratic in the name), and the
// occurrences of a reference are found from the ")" that ends each of them
// (a plain search is quadratic in the reference on text that nearly matches
// it). bench/parse_ini_bench.cpp times both kinds of file.
#include "vestral/parse_ini.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "build_config.h"
#include "text/utf8.h"

namespace quillon {
namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";
constexpr std::string_view kEndpointKey = "endpoint";
constexpr std::string_view kTokenKey = "token";
constexpr std::string_view kBaseURLKey = "base_url";

// Reference expansion stops after this many replacements.
constexpr int kMaxReferenceSteps = 99;
// A value never grows past this by expansion (or past its own size, when
// larger): references that double a value at every step would otherwise
// need memory beyond any machine's.
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr size_t kMaxExpandedSize = size_t{16} << 20;
#else
// The fuzz targets meet the bound in many of their inputs; a small one takes
// them down the same path without building values of megabytes each time.
constexpr size_t kMaxExpandedSize = size_t{64} << 10;
#endif

// A value of at least two characters that begins and ends with the quote and
// holds no other instance of it.
bool HasSurroundingQuote(std::string_view v, char quote) {
  return v.size() >= 2 && v.front() == quote && v.back() == quote && v.find(quote, 1) == v.size() - 1;
}

// ---- Names -----------------------------------------------------------------------

// FNV-1a. Unlike std::hash it is taken byte by byte, so one pass over a
// dotted name gives the hash of each of its prefixes.
constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

uint64_t HashStep(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kFNVPrime; }

uint64_t HashName(std::string_view s) {
  uint64_t h = kFNVOffset;
  for (char c : s) h = HashStep(h, c);
  return h;
}

// The first position of either character, or npos.
size_t FindEither(std::string_view s, char a, char b, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b) return i;
  }
  return std::string_view::npos;
}

// ---- Substitution ----------------------------------------------------------------

// Start positions of the reference in the text, left to right. An occurrence
// ends at the first ")" after its start, so only a ")s" whose stretch back to
// the previous ")" holds the whole reference can end one; each comparison
// stays within its own stretch, which keeps the search linear.
std::vector<size_t> FindAll(std::string_view text, std::string_view reference) {
  std::vector<size_t> found;
  const std::string_view head = reference.substr(0, reference.size() - 2);  // without ")s"
  size_t stretch = 0;  // where the text after the previous ")" begins
  for (size_t close = text.find(')'); close != std::string_view::npos; close = text.find(')', close + 1)) {
    if (close - stretch >= head.size() && close + 1 < text.size() && text[close + 1] == 's' &&
        text.compare(close - head.size(), head.size(), head) == 0) {
      found.push_back(close - head.size());
    }
    stretch = close + 1;
  }
  return found;
}

// The first reference "%(name)s" in the text: a percent sign, an opening
// parenthesis, one or more characters other than ")", then ")s".
struct Reference {
  std::string_view text;  // the whole reference
  std::string_view name;
};

std::optional<Reference> FindReference(std::string_view text) {
  size_t close = std::string_view::npos;
  for (size_t i = text.find("%("); i != std::string_view::npos; i = text.find("%(", i + 1)) {
    // The name runs to the first ")" after the parenthesis; that search only
    // moves forward as the start does.
    if (close == std::string_view::npos || close < i + 2) {
      close = text.find(')', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
    }
    if (close > i + 2 && close + 1 < text.size() && text[close + 1] == 's') {
      return Reference{text.substr(i, close + 2 - i), text.substr(i + 2, close - i - 2)};
    }
  }
  return std::nullopt;
}

// ---- Lines -------------------------------------------------------------------------

// Hands out the lines of the text, each with its line feed, and counts them.
// At the end it hands out empty lines.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool at_end() const { return at_end_; }
  // Lines count as in an editor: from 1, one per line feed (CR LF is one), and
  // the empty rest after a final line feed is no line.
  size_t number() const { return number_; }

  std::string_view Next() {
    if (at_end_) return {};
    const size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      at_end_ = true;
      const std::string_view line = text_.substr(pos_);
      pos_ = text_.size();
      if (!line.empty()) ++number_;
      return line;
    }
    const std::string_view line = text_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    ++number_;
    return line;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;  // of the last line handed out
  bool at_end_ = false;
};

// How errors name a line of the file: by number, since any key line may hold
// a token and the error text reaches the screen and the client's log.
std::string LineName(size_t number) { return "line " + std::to_string(number); }

// ---- Sections ------------------------------------------------------------------------

constexpr int kParentUnknown = -2;
constexpr int kNoParent = -1;

struct Section {
  std::string_view name;
  int parent;                                                   // nearest existing dotted prefix, once known
  std::unordered_map<std::string_view, std::string_view> keys;  // a repeated key takes the later value
};

class CredentialsReader {
 public:
  explicit CredentialsReader(std::string_view text) : lines_(text) {
    sections_.push_back(Section{kDefaultSection, kNoParent, {}});
  }

  Status ReadSections();
  Result<std::shared_ptr<const VESTRALCredentialINI>> BuildRecord();

 private:
  struct KeyName {
    std::string_view name;
    size_t value_start;
  };

  // The key of the line just read.
  Result<KeyName> ReadKeyName(std::string_view line) const;
  Result<std::string_view> ReadValue(std::string_view rest);
  Result<std::string_view> ReadQuotedLines(std::string_view first_line, std::string_view quote);
  std::string_view ReadContinuedLines(std::string_view start);
  std::string_view Keep(std::string value) {
    arena_.push_back(std::move(value));
    return arena_.back();
  }

  size_t SectionFor(std::string_view name);
  // The section of that name and hash, or npos.
  size_t FindSection(std::string_view name, uint64_t hash) const;
  // The key's value in the section itself.
  std::optional<std::string_view> FindKey(size_t section, std::string_view name) const;
  int Parent(size_t section);
  // The value of the key in the section or, by dotted names, its nearest
  // ancestor that has it, with the section that holds it.
  std::optional<std::pair<size_t, std::string_view>> Lookup(size_t section, std::string_view key);
  // The value of the key with its references expanded; empty when absent.
  std::string Resolve(size_t section, std::string_view key, bool default_section_present);
  std::string Expand(std::string_view value, size_t owner, std::string_view key,
                     bool default_section_present);

  LineReader lines_;
  size_t endpoint_line_ = 0;       // of the endpoint key that counts
  std::vector<Section> sections_;  // DEFAULT first, then in order of first appearance
  // All sections but DEFAULT, by HashName of their names.
  std::unordered_multimap<uint64_t, size_t> section_index_;
  std::deque<std::string> arena_;
};

Status CredentialsReader::ReadSections() {
  size_t current = 0;
  while (!lines_.at_end()) {
    const std::string_view line = TrimUnicodeSpaceLeft(lines_.Next());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      // The name ends at the last "]"; blanks inside belong to it.
      const size_t close = line.rfind(']');
      if (close == std::string_view::npos) return Fail("unclosed section: " + std::string(line));
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return Fail("empty section name");
      current = SectionFor(name);
      continue;
    }

    const size_t number = lines_.number();
    auto key = ReadKeyName(line);
    if (!key) return Fail(std::move(key.error()));
    auto value = ReadValue(line.substr(key->value_start));
    if (!value) return Fail(std::move(value.error()));
    if (key->name.empty()) return Fail("error creating new key: empty key name");
    sections_[current].keys[key->name] = *value;
    if (current == 0 && key->name == kEndpointKey) endpoint_line_ = number;
  }
  return {};
}

size_t CredentialsReader::SectionFor(std::string_view name) {
  if (name == kDefaultSection) return 0;
  const uint64_t hash = HashName(name);
  if (const size_t found = FindSection(name, hash); found != std::string_view::npos) return found;
  section_index_.emplace(hash, sections_.size());
  sections_.push_back(Section{name, kParentUnknown, {}});
  return sections_.size() - 1;
}

size_t CredentialsReader::FindSection(std::string_view name, uint64_t hash) const {
  for (auto [it, end] = section_index_.equal_range(hash); it != end; ++it) {
    if (sections_[it->second].name == name) return it->second;
  }
  return std::string_view::npos;
}

std::optional<std::string_view> CredentialsReader::FindKey(size_t section, std::string_view name) const {
  const auto& keys = sections_[section].keys;
  const auto it = keys.find(name);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

Result<CredentialsReader::KeyName> CredentialsReader::ReadKeyName(std::string_view line) const {
  std::string_view quote;
  if (line.starts_with("\"\"\"")) {
    quote = "\"\"\"";
  } else if (line[0] == '"') {
    quote = "\"";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    const size_t start = quote.size();
    const size_t close = line.find(quote, start);
    if (close == std::string_view::npos) {
      return Fail("missing closing key quote: " + LineName(lines_.number()));
    }
    // Whatever stands between the closing quote and the delimiter is ignored.
    const size_t delimiter = FindEither(line, '=', ':', close + quote.size());
    if (delimiter == std::string_view::npos) {
      return Fail("key-value delimiter not found: " + LineName(lines_.number()));
    }
    return KeyName{TrimUnicodeSpace(line.substr(start, close - start)), delimiter + 1};
  }
  const size_t delimiter = FindEither(line, '=', ':');
  if (delimiter == std::string_view::npos) {
    return Fail("key-value delimiter not found: " + LineName(lines_.number()));
  }
  if (delimiter == 0) return Fail("empty key name: " + LineName(lines_.number()));
  return KeyName{TrimUnicodeSpace(line.substr(0, delimiter)), delimiter + 1};
}

Result<std::string_view> CredentialsReader::ReadValue(std::string_view rest) {
  const std::string_view line = TrimUnicodeSpaceLeft(rest);
  if (line.empty()) return std::string_view();

  std::string_view quote;
  if (line.starts_with("\"\"\"")) {
    quote = "\"\"\"";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    // Verbatim up to the last closing quote on the line.
    const size_t close = line.rfind(quote);
    if (close != std::string_view::npos && close >= quote.size()) {
      return line.substr(quote.size(), close - quote.size());
    }
    return ReadQuotedLines(line, quote);
  }

  std::string_view value = TrimUnicodeSpaceRight(line);
  // Continuation is decided before comments are cut: a backslash after a
  // comment continues the value too.
  if (!value.empty() && value.back() == '\\') return ReadContinuedLines(value.substr(0, value.size() - 1));
  // No blank is needed before an inline comment, and the comment is cut
  // before surrounding quotes are removed, so quotes do not protect # or ;.
  if (const size_t comment = FindEither(value, '#', ';'); comment != std::string_view::npos) {
    value = TrimUnicodeSpace(value.substr(0, comment));
  }
  if (HasSurroundingQuote(value, '\'') || HasSurroundingQuote(value, '"')) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

Result<std::string_view> CredentialsReader::ReadQuotedLines(std::string_view first_line,
                                                            std::string_view quote) {
  const size_t first = lines_.number();  // the value opens on the key's line
  std::string value(first_line.substr(quote.size()));
  for (;;) {
    const std::string_view next = lines_.Next();
    const size_t close = next.rfind(quote);
    if (close != std::string_view::npos) {
      // A closing quote followed by a trailing backslash does not close.
      const std::string_view after = TrimUnicodeSpaceRight(next.substr(close + quote.size()));
      if (after.empty() || after.back() != '\\') {
        value += next.substr(0, close);
        return Keep(std::move(value));
      }
    }
    value += next;
    if (lines_.at_end()) {
      return Fail("missing closing key quote from " + LineName(first) + " to " + LineName(lines_.number()));
    }
  }
}

std::string_view CredentialsReader::ReadContinuedLines(std::string_view start) {
  std::string value(start);
  for (;;) {
    const std::string_view next = TrimUnicodeSpace(lines_.Next());
    if (next.empty()) break;  // a blank line (or the end) ends the value
    value += next;
    if (value.back() != '\\') break;
    value.pop_back();
  }
  return Keep(std::move(value));
}

int CredentialsReader::Parent(size_t section) {
  Section& s = sections_[section];
  if (s.parent != kParentUnknown) return s.parent;
  // The hashes of the prefixes before each ".", longest tried first.
  std::vector<std::pair<size_t, uint64_t>> prefixes;
  uint64_t h = kFNVOffset;
  for (size_t i = 0; i < s.name.size(); ++i) {
    if (s.name[i] == '.') prefixes.emplace_back(i, h);
    h = HashStep(h, s.name[i]);
  }
  s.parent = kNoParent;
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
    if (const size_t found = FindSection(s.name.substr(0, it->first), it->second);
        found != std::string_view::npos) {
      s.parent = static_cast<int>(found);
      break;
    }
  }
  return s.parent;
}

std::optional<std::pair<size_t, std::string_view>> CredentialsReader::Lookup(size_t section,
                                                                             std::string_view key) {
  for (int s = static_cast<int>(section); s >= 0; s = s == 0 ? kNoParent : Parent(static_cast<size_t>(s))) {
    if (const auto value = FindKey(static_cast<size_t>(s), key))
      return std::make_pair(static_cast<size_t>(s), *value);
  }
  return std::nullopt;
}

std::string CredentialsReader::Resolve(size_t section, std::string_view key, bool default_section_present) {
  auto found = Lookup(section, key);
  if (!found) return {};
  return Expand(found->second, found->first, key, default_section_present);
}

std::string CredentialsReader::Expand(std::string_view value, size_t owner, std::string_view key,
                                      bool default_section_present) {
  std::string text(value);
  if (text.find('%') == std::string::npos) return text;
  const size_t limit = std::max(kMaxExpandedSize, text.size());
  for (int step = 0; step < kMaxReferenceSteps; ++step) {
    const auto ref = FindReference(text);
    if (!ref) break;
    // References resolve in the section that holds the key (and its
    // ancestors); a reference to the key itself, or to one not found there,
    // goes to the DEFAULT section while that still exists.
    std::optional<std::string_view> replacement;
    if (ref->name != key) {
      if (auto found = Lookup(owner, ref->name)) replacement = found->second;
    }
    if (!replacement && default_section_present) {
      replacement = FindKey(0, ref->name);
    }
    if (!replacement) break;  // this reference and all later ones stay as written

    const std::string pattern(ref->text);
    const std::vector<size_t> at = FindAll(text, pattern);
    const size_t grown = text.size() - at.size() * pattern.size() + at.size() * replacement->size();
    if (grown > limit) break;
    std::string next;
    next.reserve(grown);
    size_t from = 0;
    for (size_t pos : at) {
      next.append(text, from, pos - from);
      next += *replacement;
      from = pos + pattern.size();
    }
    next.append(text, from, std::string::npos);
    text = std::move(next);
  }
  return text;
}

Result<std::shared_ptr<const VESTRALCredentialINI>> CredentialsReader::BuildRecord() {
  auto record = std::make_shared<VESTRALCredentialINI>();
  // References in the endpoint may use the other keys of DEFAULT. DEFAULT is
  // then set aside: the named sections resolve only among themselves.
  record->Endpoint = Resolve(0, kEndpointKey, true);
  if (record->Endpoint.empty()) return Fail(Error::Of(kErrNoEndpointInDefault));

  for (size_t i = 1; i < sections_.size(); ++i) {
    const std::string_view name = sections_[i].name;
    std::string base_url = Resolve(i, kBaseURLKey, false);
    std::string token = Resolve(i, kTokenKey, false);
    if (token.empty()) {
      return Fail(Error::Wrap(std::string(kErrNoTokenInSection.text()) + ": " + std::string(name),
                              {Error::Of(kErrNoTokenInSection)}));
    }
    VESTRALCredentialSection entry;
    entry.BaseURL = base_url.empty() ? std::string(name) : std::move(base_url);
    entry.Token = std::move(token);
    // Sections written in sorted order, as generated files often are, go in
    // at the end without a search.
    record->Sections.emplace_hint(record->Sections.end(), std::string(name), std::move(entry));
  }

  // The endpoint is named by its line: a quoted value left open or a
  // continuation can take in the lines after it, and references the values
  // of other keys.
  if (!record->Sections.contains(record->Endpoint)) {
    return Fail(Error::Wrap(std::string(kErrNoSuchEndpointSection.text()) + ": " + LineName(endpoint_line_),
                            {Error::Of(kErrNoSuchEndpointSection)}));
  }
  return std::shared_ptr<const VESTRALCredentialINI>(std::move(record));
}

std::string_view SkipByteOrderMark(std::string_view bytes) {
  // A UTF-16 mark is skipped too, but the rest is still read as UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) return bytes.substr(2);
  return bytes;
}

}  // namespace

Result<std::shared_ptr<const VESTRALCredentialINI>> ParseVESTRALCredentialsINI(std::string_view bytes) {
  CredentialsReader reader(SkipByteOrderMark(bytes));
  if (auto read = reader.ReadSections(); !read) return Fail(std::move(read.error()));
  return reader.BuildRecord();
}

Result<std::shared_ptr<const VESTRALCredentialINI>> ParseVESTRALCredentialsINI(ByteReader& stream) {
  auto bytes = ReadAll(stream);
  if (!bytes) return Fail(std::move(bytes.error()));
  return ParseVESTRALCredentialsINI(std::string_view(*bytes));
}

VESTRALConfig VESTRALCredentialINI::ToVESTRALConfig(const std::string& endpoint,
                                                    const std::string& api_version) const {
  std::string name = endpoint.empty() ? Endpoint : endpoint;
  VESTRALConfig config;
  const auto it = Sections.find(name);
  config.BaseURI = it != Sections.end() ? it->second.BaseURL : std::string(QUILLON_PROD_HOST);
  config.APIVersion = api_version;
  // The provider keeps the record alive; a record not owned by a shared
  // pointer is copied for it.
  std::shared_ptr<const VESTRALCredentialINI> self = weak_from_this().lock();
  if (!self) self = std::make_shared<const VESTRALCredentialINI>(*this);
  config.SessionToken = [self = std::move(self), name = std::move(name)]() -> std::string {
    const auto entry = self->Sections.find(name);
    return entry != self->Sections.end() ? entry->second.Token : std::string();
  };
  return config;
}

}  // namespace quillon
