/*
 * Converts CAA records between wire bytes, presentation text and CaaRecord, and takes issue and
 * issuewild values apart into issuer, parameters and limits. A reply goes through CaaAnswerOf,
 * which follows aliases, then CaaRecordsOf, which filters by type and owner, then the wire
 * decoder. A decoded record's value stays raw text until a caller hands it to ParseCaaIssueValue,
 * whose result CaaLimitsOf searches for the two parameters it knows. The functions share no state:
 * each parser carries its own position and stops at the first fault.
 */
#include "dns/caa_record.h"

#include <limits>
#include <utility>

#include "dns/dns_text.h"
#include "dns/resolver_answers.h"
#include "text/ascii.h"
#include "text/url_syntax.h"

namespace quillon {
namespace {

// The upper bound is what the one-byte tag length of the wire form can state, so CaaRdata may
// narrow the size to a byte once this has passed.
bool IsCaaTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 255) return false;
  for (char c : tag) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

// Space and tab: the only white space the value grammar knows.
constexpr bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// What a parameter's value may hold: printable ASCII without the space
// and ";".
constexpr bool IsParameterValueChar(char c) { return c >= '!' && c <= '~' && c != ';'; }

// One byte of a text as an error shows it: between double quotes, escaped
// as a value is in the presentation form.
std::string ShownChar(char c) { return "\"" + TxtStringText(std::string_view(&c, 1)) + "\""; }

// Offsets count from zero; a fault found at the end of the input names its size, one past the last
// byte.
std::string At(std::size_t i) { return " at byte " + std::to_string(i); }

// ---- The value grammar ---------------------------------------------------------

// A reader of an issue or issuewild value with its position; the faults
// say what stood where, and what belonged there.
class ValueReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit ValueReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  // Needs AtEnd() to be false, as the index is not checked here.
  char Peek() const { return text_[pos_]; }
  std::size_t pos() const { return pos_; }
  void Skip() { ++pos_; }
  void SkipWsp() {
    while (!AtEnd() && IsWsp(Peek())) ++pos_;
  }
  std::string_view From(std::size_t start) const { return text_.substr(start, pos_ - start); }

  tl::unexpected<Error> Expected(std::string_view what) const {
    if (AtEnd()) return Fail("the value ends" + At(pos_) + " where " + std::string(what) + " belongs");
    return Fail(ShownChar(Peek()) + At(pos_) + " where " + std::string(what) + " belongs");
  }
  // Shows the current byte without testing for the end, unlike Expected, so callers rule out the
  // end first.
  tl::unexpected<Error> NotIn(std::string_view what) const {
    return Fail(ShownChar(Peek()) + At(pos_) + ", which " + std::string(what) + " may not hold");
  }

  // (ALPHA / DIGIT) *( *("-") (ALPHA / DIGIT)): a label of the issuer's
  // name, or a parameter's tag.
  Status Word(std::string_view what) {
    // Insisting on a letter or digit first also guarantees that at least one byte is consumed,
    // which makes pos_ - 1 below a valid index.
    if (AtEnd() || !IsAsciiAlnum(Peek())) return Expected(what);
    while (!AtEnd() && (IsAsciiAlnum(Peek()) || Peek() == '-')) ++pos_;
    // The loop takes hyphens freely, and only the last byte tells whether one was inner: "a-b"
    // passes, while "ab-" stops at 3 and fails naming byte 2.
    if (text_[pos_ - 1] == '-') return Fail(ShownChar('-') + At(pos_ - 1) + " ends " + std::string(what));
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// scheme ":" and then only what a URI may hold (RFC 3986: unreserved and
// reserved characters, "%" with two hexadecimal digits).
bool IsUri(std::string_view text) {
  const auto colon = text.find(':');
  // Only the first colon ends the scheme; later ones are checked as ordinary reserved characters.
  if (colon == std::string_view::npos || !IsUrlScheme(text.substr(0, colon))) return false;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a:%4" the "%" is at 2 and the size is 4, so it
      // is refused before text[4] is read.
      if (i + 2 >= text.size() || AsciiHexValue(text[i + 1]) < 0 || AsciiHexValue(text[i + 2]) < 0)
        return false;
      // Steps over the two digits; the loop's own increment steps over the "%".
      i += 2;
      continue;
    }
    if (IsAsciiAlnum(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// One or more names of letters, digits and hyphens, separated by commas.
std::optional<std::vector<std::string>> MethodList(std::string_view text) {
  std::vector<std::string> methods;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const auto name =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // An empty name covers empty text and a leading, doubled or final comma. For "dns-01," the
    // comma is at 6, start becomes 7, the size, and substr yields an empty name there.
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!IsAsciiAlnum(c) && c != '-') return std::nullopt;
    }
    methods.emplace_back(name);
    if (comma == std::string_view::npos) return methods;
    start = comma + 1;
  }
}

// Reads a presentation-form value at `i`: quoted, or a run without blanks.
Result<std::string> ReadValueText(std::string_view text, std::size_t& i) {
  // Needs `i` to be inside the text, which ParseCaaRecordText checks. On success `i` stands just
  // past the value, including its closing quote. Only a quoted value can come out empty, since an
  // unquoted one starts at a byte that is not blank.
  const bool quoted = text[i] == '"';
  if (quoted) ++i;
  std::string out;
  for (;;) {
    if (i >= text.size()) {
      if (quoted) return Fail("CAA text ends" + At(i) + " inside its quoted value");
      break;
    }
    const char c = text[i];
    if (quoted && c == '"') {
      ++i;
      break;
    }
    if (!quoted && IsAsciiBlank(c)) break;
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail("CAA text ends in a lone backslash" + At(i));
      if (IsAsciiDigit(text[i + 1])) {
        // A digit after the backslash always starts a three-digit decimal escape: \065 adds the
        // byte 65 and moves `i` by 4, while \300 is refused because it does not fit a byte.
        const int v = DecimalEscapeValue(text.substr(i + 1));
        if (v < 0) return Fail("CAA text has a short \\DDD escape" + At(i));
        if (v > 255) return Fail("CAA text has a \\DDD escape above 255" + At(i));
        out += static_cast<char>(v);
        i += 4;
      } else {
        // Any other escaped byte is taken as it stands, before the tests below see it, so \; or an
        // escaped blank may appear even in an unquoted value.
        out += text[i + 1];
        i += 2;
      }
      continue;
    }
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // lets them through as data. A raw tab between quotes is refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return Fail("CAA text has an unescaped control character" + At(i));
    if (!quoted && (c == '"' || c == ';'))
      return Fail("CAA text has " + ShownChar(c) + At(i) + " outside quotes");
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

// ---- Wire form -----------------------------------------------------------------

Result<CaaRecord> DecodeCaaRdata(std::span<const std::uint8_t> rdata) {
  if (rdata.size() < 2) {
    return Fail("CAA record data of " + std::to_string(rdata.size()) + " byte(s) ends before its tag length" +
                At(rdata.size()));
  }
  CaaRecord caa;
  caa.flags = rdata[0];
  const std::size_t tag_length = rdata[1];
  if (tag_length == 0) return Fail("CAA tag length is zero" + At(1));
  // The size is at least 2 here, so the subtraction cannot wrap. With 5 bytes of data and a tag
  // length of 4, 3 < 4 fails before any tag byte is read.
  if (rdata.size() - 2 < tag_length) {
    return Fail("CAA tag of " + std::to_string(tag_length) + " bytes runs past the end of the record data" +
                At(2));
  }
  for (std::size_t i = 2; i < 2 + tag_length; ++i) {
    if (!IsAsciiAlnum(static_cast<char>(rdata[i]))) {
      return Fail("CAA tag holds a byte other than a letter or digit" + At(i));
    }
  }
  caa.tag.assign(reinterpret_cast<const char*>(rdata.data() + 2), tag_length);
  // The value has no length of its own: it is whatever follows the tag, possibly nothing.
  // Assigning by length keeps zero bytes in it.
  caa.value.assign(reinterpret_cast<const char*>(rdata.data() + 2 + tag_length),
                   rdata.size() - 2 - tag_length);
  return caa;
}

Result<CaaRecord> DecodeCaa(const DnsWireRecord& rr) {
  if (rr.type != kDnsTypeCAA) return Fail("record is not of type CAA");
  return DecodeCaaRdata(rr.rdata);
}

Result<DnsBytes> CaaRdata(const CaaRecord& caa) {
  if (!IsCaaTag(caa.tag)) return Fail("CAA tag is not 1 to 255 letters and digits");
  // The length of record data is a 16-bit field in a DNS message. With the tag "issue" that leaves
  // 65535 - 2 - 5 = 65528 bytes for the value.
  if (2 + caa.tag.size() + caa.value.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Fail("CAA record data is longer than 65535 bytes");
  }
  DnsBytes out;
  out.reserve(2 + caa.tag.size() + caa.value.size());
  out.push_back(caa.flags);
  out.push_back(static_cast<std::uint8_t>(caa.tag.size()));
  out.insert(out.end(), caa.tag.begin(), caa.tag.end());
  out.insert(out.end(), caa.value.begin(), caa.value.end());
  return out;
}

Result<DnsWireRecord> MakeCaaRecord(const DnsName& owner, std::uint32_t ttl, const CaaRecord& caa) {
  auto rdata = CaaRdata(caa);
  if (!rdata) return Fail(std::move(rdata.error()));
  return DnsWireRecord{owner, kDnsTypeCAA, kDnsClassIN, ttl, std::move(*rdata)};
}

// ---- Presentation form -----------------------------------------------------------

std::string CaaRecordText(const CaaRecord& caa) {
  // A tag from the wire holds letters and digits only; escaped all the
  // same, so that no record can put a quote or a control character into
  // the line that shows it.
  return std::to_string(caa.flags) + " " + TxtStringText(caa.tag) + " \"" + TxtStringText(caa.value) + "\"";
}

Result<CaaRecord> ParseCaaRecordText(std::string_view text) {
  std::size_t i = 0;
  // Tells whether it moved, so the same step serves as optional padding at both ends and as the
  // required separator between fields.
  const auto skip_blanks = [&] {
    const std::size_t start = i;
    while (i < text.size() && IsAsciiBlank(text[i])) ++i;
    return i > start;
  };
  skip_blanks();
  CaaRecord caa;
  const std::size_t flags_start = i;
  unsigned flags = 0;
  while (i < text.size() && IsAsciiDigit(text[i])) {
    flags = flags * 10 + static_cast<unsigned>(text[i] - '0');
    // Testing after each digit keeps the number at 2559 or less before the test, so a long run of
    // digits cannot overflow. Leading zeros are accepted.
    if (flags > 255) return Fail("CAA flags are above 255" + At(flags_start));
    ++i;
  }
  if (i == flags_start) return Fail("CAA text has no flags" + At(i));
  caa.flags = static_cast<std::uint8_t>(flags);
  if (!skip_blanks()) return Fail("CAA text has no blank after its flags" + At(i));
  const std::size_t tag_start = i;
  while (i < text.size() && IsAsciiAlnum(text[i])) ++i;
  caa.tag = std::string(text.substr(tag_start, i - tag_start));
  if (caa.tag.empty()) return Fail("CAA text has no tag of letters and digits" + At(tag_start));
  if (caa.tag.size() > 255) return Fail("CAA tag is longer than 255 letters and digits" + At(tag_start));
  // Also catches a tag with a foreign character: in "0 is-sue x" the tag loop stops at the hyphen,
  // and the error names that byte.
  if (!skip_blanks()) return Fail("CAA text has no blank after its tag" + At(i));
  // ReadValueText reads text[i] at once, so the end must be ruled out here.
  if (i >= text.size()) return Fail("CAA text has no value" + At(i));
  auto value = ReadValueText(text, i);
  if (!value) return Fail(std::move(value.error()));
  caa.value = std::move(*value);
  skip_blanks();
  // Reached with bytes left over by a second value, or by text placed directly after a closing
  // quote.
  if (i != text.size()) return Fail("CAA text goes on after its value" + At(i));
  return caa;
}

// ---- A resolver's answer -----------------------------------------------------------

Result<std::vector<CaaRecord>> CaaRecordsOf(std::span<const DnsWireRecord> records, const DnsName& owner) {
  std::vector<CaaRecord> out;
  for (const auto& rr : records) {
    // Alias records and CAA records of other owners are passed over before decoding, so a
    // malformed one among them does not fail the set.
    if (rr.type != kDnsTypeCAA || !SameDnsName(rr.owner, owner)) continue;
    auto caa = DecodeCaa(rr);
    if (!caa)
      return Fail("a CAA record of " + DnsNameText(owner) + " cannot be read: " + caa.error().message());
    out.push_back(std::move(*caa));
  }
  return out;
}

Result<CaaAnswer> CaaAnswerOf(const DnsMessage& reply, const DnsName& asked) {
  const std::uint8_t rcode = reply.header.rcode;
  // NXDOMAIN is let through as an answer: with no matching records it gives an empty set, not an
  // error.
  if (rcode != kDnsRcodeNoError && rcode != kDnsRcodeNXDomain) {
    return Fail("the answer's response code is " + DnsRcodeText(rcode));
  }
  CaaAnswer answer;
  const DnsName owner = FollowAliases(reply, asked);
  auto records = CaaRecordsOf(reply.answers, owner);
  if (!records) return Fail(std::move(records.error()));
  answer.records = std::move(*records);
  // Left unset when the chain ends at the name asked, so callers can tell an alias from a direct
  // answer.
  if (!SameDnsName(owner, asked)) answer.alias_target = owner;
  return answer;
}

// ---- Properties ------------------------------------------------------------------------

CaaProperty CaaPropertyOf(std::string_view tag) {
  if (EqualsIgnoringAsciiCase(tag, "issue")) return CaaProperty::kIssue;
  if (EqualsIgnoringAsciiCase(tag, "issuewild")) return CaaProperty::kIssueWild;
  if (EqualsIgnoringAsciiCase(tag, "iodef")) return CaaProperty::kIodef;
  return CaaProperty::kUnknown;
}

// Reads an optional issuer, then an optional ";", then parameters. "ca.example; a=b" gives the
// issuer "ca.example" and the parameter a with value b; empty text and ";" both give an empty
// CaaIssueValue.
Result<CaaIssueValue> ParseCaaIssueValue(std::string_view text) {
  CaaIssueValue value;
  ValueReader r(text);
  r.SkipWsp();
  if (!r.AtEnd() && IsAsciiAlnum(r.Peek())) {
    const std::size_t start = r.pos();
    for (;;) {
      // After each dot another label must follow, which is how "ca." and "ca..example" are
      // refused.
      if (auto ok = r.Word("a label of the issuer domain name"); !ok) return Fail(std::move(ok.error()));
      if (r.AtEnd() || r.Peek() != '.') break;
      r.Skip();
    }
    value.issuer = std::string(r.From(start));
    // Separates two faults: in "ca_x" the underscore is reported as not allowed in the name, while
    // in "ca x" the blank ends the name and the x is reported where ";" belongs.
    if (!r.AtEnd() && !IsWsp(r.Peek()) && r.Peek() != ';') return r.NotIn("an issuer domain name");
    r.SkipWsp();
  }
  if (r.AtEnd()) return value;
  if (r.Peek() != ';') return r.Expected(value.issuer.empty() ? "an issuer domain name or \";\"" : "\";\"");
  r.Skip();
  r.SkipWsp();
  // A ";" with nothing after it is accepted here, but not after a parameter: in "ca; a=b;" the
  // loop comes round and Word finds the end where a tag belongs.
  if (r.AtEnd()) return value;
  for (;;) {
    CaaParameter p;
    const std::size_t tag_start = r.pos();
    if (auto ok = r.Word("a parameter tag"); !ok) return Fail(std::move(ok.error()));
    p.tag = std::string(r.From(tag_start));
    if (!r.AtEnd() && !IsWsp(r.Peek()) && r.Peek() != '=') return r.NotIn("a parameter tag");
    r.SkipWsp();
    if (r.AtEnd() || r.Peek() != '=') return r.Expected("\"=\"");
    r.Skip();
    r.SkipWsp();
    // The value may be empty, as in "a=", and may itself hold "=": "a=b=c" gives the value "b=c".
    const std::size_t value_start = r.pos();
    while (!r.AtEnd() && IsParameterValueChar(r.Peek())) r.Skip();
    p.value = std::string(r.From(value_start));
    if (!r.AtEnd() && !IsWsp(r.Peek()) && r.Peek() != ';') return r.NotIn("a parameter value");
    value.parameters.push_back(std::move(p));
    r.SkipWsp();
    if (r.AtEnd()) return value;
    if (r.Peek() != ';') return r.Expected("\";\"");
    r.Skip();
    r.SkipWsp();
  }
}

std::string CaaIssueValueText(const CaaIssueValue& value) {
  // Without parameters the ";" is needed only when there is no issuer. With parameters and no
  // issuer the text starts with it, as in "; a=b". Nothing is validated, so reading back relies on
  // parts that fit the grammar.
  if (value.parameters.empty()) return value.issuer.empty() ? ";" : value.issuer;
  std::string text = value.issuer;
  for (const auto& p : value.parameters) text += "; " + p.tag + "=" + p.value;
  return text;
}

bool CaaIssueLimits::AllowsMethod(std::string_view method) const {
  if (!validation_methods) return true;
  for (const auto& m : *validation_methods) {
    // Compared byte for byte, unlike the tags: a list with "dns-01" does not allow "DNS-01".
    if (m == method) return true;
  }
  return false;
}

// Parameters with other tags are ignored and set no limit. Since tags compare without case,
// "accounturi" and "AccountURI" together count as one given twice.
Result<CaaIssueLimits> CaaLimitsOf(const CaaIssueValue& value) {
  CaaIssueLimits limits;
  for (const auto& p : value.parameters) {
    const std::string shown = "\"" + TxtStringText(p.value) + "\"";
    if (EqualsIgnoringAsciiCase(p.tag, "accounturi")) {
      if (limits.account_uri) return Fail("accounturi is given twice");
      if (!IsUri(p.value)) return Fail("accounturi " + shown + " is not a URI");
      limits.account_uri = p.value;
    } else if (EqualsIgnoringAsciiCase(p.tag, "validationmethods")) {
      if (limits.validation_methods) return Fail("validationmethods is given twice");
      auto methods = MethodList(p.value);
      if (!methods) return Fail("validationmethods " + shown + " is not a list of method names");
      limits.validation_methods = std::move(*methods);
    }
  }
  return limits;
}

bool IsCaaIssuerDomainName(std::string_view text) {
  auto parsed = ParseCaaIssueValue(text);
  // The issuer is an unbroken run of the text, so equal sizes mean nothing else was there: "
  // ca.example" has 11 bytes against an issuer of 10 and is refused.
  return parsed && !parsed->issuer.empty() && parsed->issuer.size() == text.size();
}

}  // namespace quillon
