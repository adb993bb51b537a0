// The DER reader and the canonical form of X.509 names: what OpenSSL would
// decode of a certificate, checked without OpenSSL, and the bytes it
// compares names by.
#include "http/x509_name.h"

#include <algorithm>
#include <utility>

#include "text/ascii.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// ---- DER -------------------------------------------------------------------------

// One DER element: its tag, all its bytes and its contents.
struct DerElement {
  std::uint8_t tag = 0;
  ByteSpan whole;
  ByteSpan contents;
};

// The element at the start of the bytes in the strict form of DER: a tag of
// one byte, a definite length in its shortest form of at most four bytes.
// nullopt otherwise, or when it runs past the end.
std::optional<DerElement> ReadDer(ByteSpan in) {
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
  std::size_t pos = 2;
  std::size_t length = in[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() - pos < count || in[pos] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[pos++];
    if (length < 0x80) return std::nullopt;
  }
  if (in.size() - pos < length) return std::nullopt;
  return DerElement{in[0], in.first(pos + length), in.subspan(pos, length)};
}

// The elements of a constructed element's contents, one after another.
class DerReader {
 public:
  explicit DerReader(ByteSpan in) : rest_(in) {}
  bool done() const { return rest_.empty(); }
  // The next element, consumed when it is well formed.
  std::optional<DerElement> Next() {
    auto e = ReadDer(rest_);
    if (e) rest_ = rest_.subspan(e->whole.size());
    return e;
  }
  // The next element when it is well formed and has the tag; an optional
  // field that is absent leaves it in place.
  std::optional<DerElement> Next(std::uint8_t tag) {
    if (rest_.empty() || rest_[0] != tag) return std::nullopt;
    return Next();
  }
  std::optional<std::uint8_t> PeekTag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
  }

 private:
  ByteSpan rest_;
};

constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kUtf8String = 0x0c;
constexpr std::uint8_t kPrintableString = 0x13;
constexpr std::uint8_t kT61String = 0x14;
constexpr std::uint8_t kIa5String = 0x16;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kUniversalString = 0x1c;
constexpr std::uint8_t kBmpString = 0x1e;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kVersion = 0xa0;     // [0] EXPLICIT
constexpr std::uint8_t kIssuerUid = 0x81;   // [1] IMPLICIT BIT STRING
constexpr std::uint8_t kSubjectUid = 0x82;  // [2] IMPLICIT BIT STRING
constexpr std::uint8_t kExtensions = 0xa3;  // [3] EXPLICIT

// Larger certificates are left to OpenSSL (which caps a name at 1 MiB).
constexpr std::size_t kMaxCertificateSize = 64 * 1024;

// The contents rules OpenSSL applies when it decodes these types.
bool IsInteger(ByteSpan c) {
  // A first byte that only repeats the sign of the next one is refused.
  return c.size() == 1 ||
         (c.size() > 1 && !(c[0] == 0x00 && !(c[1] & 0x80)) && !(c[0] == 0xff && (c[1] & 0x80)));
}

bool IsObjectId(ByteSpan c) {
  if (c.empty() || (c.back() & 0x80)) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] == 0x80 && (i == 0 || !(c[i - 1] & 0x80))) return false;  // a sub-identifier padded with 0x80
  }
  return true;
}

bool IsBitString(ByteSpan c) { return !c.empty() && c[0] <= 7; }

// An AlgorithmIdentifier: an object identifier, then parameters that are
// absent, NULL, an object identifier or a SEQUENCE (which OpenSSL keeps as
// bytes). Other parameters are left to OpenSSL.
bool ReadAlgorithm(DerReader& in) {
  const auto algorithm = in.Next(kSequence);
  if (!algorithm) return false;
  DerReader r(algorithm->contents);
  const auto oid = r.Next(kObjectId);
  if (!oid || !IsObjectId(oid->contents)) return false;
  if (r.done()) return true;
  const std::uint8_t tag = *r.PeekTag();
  const auto parameters = r.Next();
  if (!parameters) return false;
  const bool known = (tag == kNull && parameters->contents.empty()) ||
                     (tag == kObjectId && IsObjectId(parameters->contents)) || tag == kSequence;
  return known && r.done();
}

// ---- Names ---------------------------------------------------------------------------

void PutLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t bytes[sizeof(std::size_t)];
  std::size_t count = 0;
  for (; n != 0; n >>= 8) bytes[count++] = static_cast<std::uint8_t>(n & 0xff);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

void PutElement(Bytes& out, std::uint8_t tag, ByteSpan contents) {
  out.push_back(tag);
  PutLength(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
}

bool IsUnicodeScalar(std::uint32_t cp) { return cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff); }

void PutUtf8(Bytes& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<std::uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<std::uint8_t>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3f)));
  }
}

// Well-formed UTF-8 of Unicode scalar values, shortest forms only: what
// OpenSSL accepts in a UTF8String.
bool IsUtf8(ByteSpan s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t b = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t least = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      n = 2, cp = b & 0x1f, least = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3, cp = b & 0x0f, least = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4, cp = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if (cp < least || !IsUnicodeScalar(cp)) return false;
    i += n;
  }
  return true;
}

// A name's string value in UTF-8, as OpenSSL converts it before comparing:
// the one-byte types read as Latin-1, BMP and Universal strings as UCS-2
// and UCS-4. The value itself where that is the same bytes, else put into
// `scratch`; nullopt for a value OpenSSL refuses, and for other types.
std::optional<ByteSpan> Utf8Value(std::uint8_t tag, ByteSpan c, Bytes& scratch) {
  switch (tag) {
    case kUtf8String:
      if (!IsUtf8(c)) return std::nullopt;
      return c;
    case kPrintableString:
    case kT61String:
    case kIa5String:
      if (std::all_of(c.begin(), c.end(), [](std::uint8_t b) { return b < 0x80; })) return c;
      scratch.clear();
      for (const std::uint8_t b : c) PutUtf8(scratch, b);
      return ByteSpan(scratch);
    case kBmpString:
    case kUniversalString: {
      const std::size_t width = tag == kBmpString ? 2 : 4;
      if (c.size() % width != 0) return std::nullopt;
      scratch.clear();
      for (std::size_t i = 0; i < c.size(); i += width) {
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < width; ++k) cp = (cp << 8) | c[i + k];
        if (!IsUnicodeScalar(cp)) return std::nullopt;
        PutUtf8(scratch, cp);
      }
      return ByteSpan(scratch);
    }
    default:
      return std::nullopt;
  }
}

// Appends OpenSSL's canonical value: white space dropped at both ends and
// each run of it inside made one space, ASCII letters in lower case, other
// bytes as they are.
void AppendCanonicalValue(ByteSpan v, Bytes& out) {
  std::size_t from = 0;
  std::size_t len = v.size();
  while (len > 0 && IsAsciiSpace(v[from])) ++from, --len;
  while (len > 0 && IsAsciiSpace(v[from + len - 1])) --len;
  for (std::size_t i = 0; i < len;) {
    const std::uint8_t c = v[from + i];
    if (IsAsciiSpace(c)) {
      out.push_back(' ');
      while (i < len && IsAsciiSpace(v[from + i])) ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(AsciiLower(static_cast<char>(c))));
    ++i;
  }
}

std::size_t LengthSize(std::size_t n) {
  std::size_t size = 1;
  if (n >= 0x80) {
    for (; n != 0; n >>= 8) ++size;
  }
  return size;
}

// Appends the canonical form of a DER name to `out` (when not null): each
// part re-encoded as a SET of one attribute whose value is its canonical
// UTF8String. false for a name left to OpenSSL.
bool AppendCanonicalName(ByteSpan der, Bytes* out, X509NameScratch& scratch) {
  const auto name = ReadDer(der);
  if (!name || name->tag != kSequence || name->whole.size() != der.size()) return false;
  DerReader parts(name->contents);
  while (!parts.done()) {
    // Each part a SET of one attribute: several are left to OpenSSL, which
    // sorts them.
    const auto part = parts.Next(kSet);
    if (!part) return false;
    DerReader attributes(part->contents);
    const auto attribute = attributes.Next(kSequence);
    if (!attribute || !attributes.done()) return false;
    DerReader fields(attribute->contents);
    const auto type = fields.Next(kObjectId);
    if (!type || !IsObjectId(type->contents)) return false;
    const auto value = fields.Next();
    if (!value || !fields.done()) return false;
    const auto utf8 = Utf8Value(value->tag, value->contents, scratch.utf8);
    if (!utf8) return false;
    if (out == nullptr) continue;
    scratch.value.clear();
    AppendCanonicalValue(*utf8, scratch.value);
    const std::size_t oid = type->contents.size();
    const std::size_t text = scratch.value.size();
    const std::size_t sequence = 1 + LengthSize(oid) + oid + 1 + LengthSize(text) + text;
    out->push_back(kSet);
    PutLength(*out, 1 + LengthSize(sequence) + sequence);
    out->push_back(kSequence);
    PutLength(*out, sequence);
    PutElement(*out, kObjectId, type->contents);
    PutElement(*out, kUtf8String, scratch.value);
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> CanonicalName(std::span<const std::uint8_t> der) {
  X509NameScratch scratch;
  Bytes out;
  if (!AppendCanonicalName(der, &out, scratch)) return std::nullopt;
  return out;
}

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
// TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
//   signature, issuer, validity, subject, subjectPublicKeyInfo,
//   [1] issuerUniqueID OPTIONAL, [2] subjectUniqueID OPTIONAL,
//   [3] extensions OPTIONAL }
// with the checks OpenSSL makes while decoding. It does not look inside the
// key, the times or the extensions' values; neither does OpenSSL then.
std::optional<ParsedCertificate> ParseCertificate(ByteSpan der, X509NameScratch& scratch) {
  if (der.size() > kMaxCertificateSize) return std::nullopt;
  const auto certificate = ReadDer(der);
  // Bytes after the certificate: OpenSSL reads past them, but a folder's
  // file would read them as trust settings; left to OpenSSL.
  if (!certificate || certificate->tag != kSequence || certificate->whole.size() != der.size()) {
    return std::nullopt;
  }
  DerReader outer(certificate->contents);
  const auto tbs = outer.Next(kSequence);
  if (!tbs || !ReadAlgorithm(outer)) return std::nullopt;
  const auto signature = outer.Next(kBitString);
  if (!signature || !IsBitString(signature->contents) || !outer.done()) return std::nullopt;

  DerReader in(tbs->contents);
  if (in.PeekTag() == kVersion) {
    const auto version = in.Next(kVersion);
    if (!version) return std::nullopt;
    DerReader v(version->contents);
    const auto number = v.Next(kInteger);
    if (!number || !IsInteger(number->contents) || !v.done()) return std::nullopt;
  }
  const auto serial = in.Next(kInteger);
  if (!serial || !IsInteger(serial->contents) || !ReadAlgorithm(in)) return std::nullopt;
  const auto issuer = in.Next(kSequence);
  if (!issuer || !AppendCanonicalName(issuer->whole, nullptr, scratch)) return std::nullopt;
  const auto validity = in.Next(kSequence);
  if (!validity) return std::nullopt;
  DerReader times(validity->contents);
  for (int i = 0; i < 2; ++i) {
    const auto tag = times.PeekTag();
    if (tag != kUtcTime && tag != kGeneralizedTime) return std::nullopt;
    if (!times.Next()) return std::nullopt;
  }
  if (!times.done()) return std::nullopt;
  const auto subject = in.Next(kSequence);
  if (!subject) return std::nullopt;
  ParsedCertificate parsed{subject->whole, {}};
  parsed.canonical_subject.reserve(subject->whole.size());
  if (!AppendCanonicalName(subject->whole, &parsed.canonical_subject, scratch)) return std::nullopt;
  const auto key = in.Next(kSequence);
  if (!key) return std::nullopt;
  DerReader k(key->contents);
  if (!ReadAlgorithm(k)) return std::nullopt;
  const auto bits = k.Next(kBitString);
  if (!bits || !IsBitString(bits->contents) || !k.done()) return std::nullopt;
  for (const std::uint8_t tag : {kIssuerUid, kSubjectUid}) {
    if (in.PeekTag() != tag) continue;
    const auto uid = in.Next(tag);
    if (!uid || !IsBitString(uid->contents)) return std::nullopt;
  }
  if (in.PeekTag() == kExtensions) {
    const auto wrapper = in.Next(kExtensions);
    if (!wrapper) return std::nullopt;
    DerReader w(wrapper->contents);
    const auto list = w.Next(kSequence);
    if (!list || !w.done()) return std::nullopt;
    DerReader extensions(list->contents);
    while (!extensions.done()) {
      const auto extension = extensions.Next(kSequence);
      if (!extension) return std::nullopt;
      DerReader e(extension->contents);
      const auto oid = e.Next(kObjectId);
      if (!oid || !IsObjectId(oid->contents)) return std::nullopt;
      if (e.PeekTag() == kBoolean) {
        const auto critical = e.Next(kBoolean);
        if (!critical || critical->contents.size() != 1) return std::nullopt;
      }
      if (!e.Next(kOctetString) || !e.done()) return std::nullopt;
    }
  }
  if (!in.done()) return std::nullopt;
  return parsed;
}

std::optional<std::vector<std::uint8_t>> CertificateSubject(std::span<const std::uint8_t> der) {
  X509NameScratch scratch;
  auto parsed = ParseCertificate(der, scratch);
  if (!parsed) return std::nullopt;
  return std::move(parsed->canonical_subject);
}

}  // namespace quillon
