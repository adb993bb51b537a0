#include "http/trust_store_curl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "http/http_client_common.h"
#include "os/files.h"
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

// Buffers reused from one name to the next.
struct NameScratch {
  Bytes utf8;
  Bytes value;
};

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
bool AppendCanonicalName(ByteSpan der, Bytes* out, NameScratch& scratch) {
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
  NameScratch scratch;
  Bytes out;
  if (!AppendCanonicalName(der, &out, scratch)) return std::nullopt;
  return out;
}

namespace {

struct ParsedCertificate {
  ByteSpan subject;
  Bytes canonical_subject;
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
// TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
//   signature, issuer, validity, subject, subjectPublicKeyInfo,
//   [1] issuerUniqueID OPTIONAL, [2] subjectUniqueID OPTIONAL,
//   [3] extensions OPTIONAL }
// with the checks OpenSSL makes while decoding. It does not look inside the
// key, the times or the extensions' values; neither does OpenSSL then.
std::optional<ParsedCertificate> ParseCertificate(ByteSpan der, NameScratch& scratch) {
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

// ---- PEM -----------------------------------------------------------------------------

// What a byte is in a PEM line: a base64 digit's value, the padding, any
// other printable ASCII character, or anything else.
constexpr std::uint8_t kPadding = 64;
constexpr std::uint8_t kPrintable = 65;
constexpr std::uint8_t kOther = 66;

constexpr std::array<std::uint8_t, 256> kPemBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsAsciiPrint(static_cast<char>(c)) ? kPrintable : kOther;
  for (int i = 0; i < 26; ++i)
    t['A' + i] = static_cast<std::uint8_t>(i), t['a' + i] = static_cast<std::uint8_t>(26 + i);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = kPadding;
  return t;
}();

// The DER bytes of the blocks of a text in the plain form of nearly every
// bundle: "CERTIFICATE" blocks of standard base64 lines, between lines of
// other printable text. nullopt for any other text (other blocks, headers,
// blank or long lines in a block, white space after a marker, control or
// non-ASCII bytes), which OpenSSL's reader then reads by its many rules.
std::optional<std::vector<Bytes>> ReadPlainPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // OpenSSL reads lines in pieces of 254 bytes; below that a line is one.
  constexpr std::size_t kMaxLine = 200;
  std::vector<Bytes> blocks;
  bool in_block = false;
  Bytes der;
  std::uint32_t bits = 0;  // the digits of the quantum begun
  int digits = 0;
  int padding = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = newline != nullptr ? newline : end;
    std::string_view line(p, static_cast<std::size_t>(line_end - p));
    p = newline != nullptr ? newline + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return std::nullopt;
    if (!in_block) {
      if (line.starts_with("-----")) {
        if (line != kBegin) return std::nullopt;
        in_block = true;
        der.clear();
        der.reserve(2048);
        bits = 0, digits = 0, padding = 0;
        continue;
      }
      for (const char c : line) {
        if (kPemBytes[static_cast<std::uint8_t>(c)] == kOther) return std::nullopt;
      }
      continue;
    }
    if (line == kEnd) {
      // "xx==" and "xxx=" end the last quantum; nothing may follow them.
      if (padding == 2 && digits == 2) {
        der.push_back(static_cast<std::uint8_t>(bits >> 4));
      } else if (padding == 1 && digits == 3) {
        der.push_back(static_cast<std::uint8_t>(bits >> 10));
        der.push_back(static_cast<std::uint8_t>(bits >> 2));
      } else if (padding != 0 || digits != 0) {
        return std::nullopt;
      }
      if (der.empty()) return std::nullopt;
      blocks.push_back(std::move(der));
      der = Bytes();
      in_block = false;
      continue;
    }
    if (line.empty()) return std::nullopt;
    // Whole quanta four digits at a time; the slow loop below takes the
    // rest, padding and anything that is not a digit.
    std::size_t i = 0;
    if (digits == 0 && padding == 0) {
      const std::size_t quanta = line.size() / 4;
      const std::size_t start = der.size();
      der.resize(start + quanta * 3);
      std::uint8_t* out = der.data() + start;
      for (; i + 4 <= line.size(); i += 4) {
        const std::uint32_t a = kPemBytes[static_cast<std::uint8_t>(line[i])];
        const std::uint32_t b = kPemBytes[static_cast<std::uint8_t>(line[i + 1])];
        const std::uint32_t c = kPemBytes[static_cast<std::uint8_t>(line[i + 2])];
        const std::uint32_t d = kPemBytes[static_cast<std::uint8_t>(line[i + 3])];
        if ((a | b | c | d) >= kPadding) break;
        const std::uint32_t q = (a << 18) | (b << 12) | (c << 6) | d;
        *out++ = static_cast<std::uint8_t>(q >> 16);
        *out++ = static_cast<std::uint8_t>(q >> 8);
        *out++ = static_cast<std::uint8_t>(q);
      }
      der.resize(static_cast<std::size_t>(out - der.data()));
    }
    for (const char c : line.substr(i)) {
      const std::uint8_t v = kPemBytes[static_cast<std::uint8_t>(c)];
      if (v < kPadding && padding == 0) {
        bits = (bits << 6) | v;
        if (++digits == 4) {
          der.push_back(static_cast<std::uint8_t>(bits >> 16));
          der.push_back(static_cast<std::uint8_t>(bits >> 8));
          der.push_back(static_cast<std::uint8_t>(bits));
          bits = 0, digits = 0;
        }
      } else if (v == kPadding && padding < 2) {
        ++padding;
      } else {
        return std::nullopt;
      }
    }
  }
  if (in_block) return std::nullopt;
  return blocks;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The DER bytes of the blocks of a text as OpenSSL's PEM reader reads them;
// nullopt unless every block is a "CERTIFICATE" (or "X509 CERTIFICATE")
// without headers and the text ends where a block could start.
std::optional<std::vector<Bytes>> ReadPemWithOpenSsl(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<Bytes> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    // Trusted certificates, revocation lists, keys and headers take
    // libcurl's way.
    const bool certificate =
        std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0;
    const bool plain = header[0] == '\0';
    Bytes der;
    if (certificate && plain && length > 0) der.assign(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (der.empty()) return std::nullopt;
    blocks.push_back(std::move(der));
  }
  // The end of the text reads as a missing start line; anything else is a
  // block that did not read.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return std::nullopt;
  return blocks;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

X509Ptr DecodeCertificate(ByteSpan der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- The lookup ------------------------------------------------------------------------

// OpenSSL's errors of a lookup stay out of the queue that libcurl reads its
// error texts from.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// Puts a certificate of the store with the name into `ret` as OpenSSL's
// lookups do: a pointer to the store's own object, for which the caller
// takes a reference of its own.
bool Retrieve(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  if (!X509_STORE_lock(store)) return false;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  const bool ok = found != nullptr && X509_OBJECT_set1_X509(ret, X509_OBJECT_get0_X509(found)) == 1;
  if (ok) X509_free(X509_OBJECT_get0_X509(ret));  // the store's reference is the one that counts
  X509_STORE_unlock(store);
  return ok;
}

// The lookup of one handshake's store: the certificates of the file, each
// decoded when its subject is asked for, then the folders.
//
// OpenSSL asks a lookup only for a name its store has no certificate of.
// With the file loaded whole, as libcurl loads it, the file's certificates
// of a name are all in the store before a folder's; so they are added here
// for every name asked and for every name a folder's file brings, before
// that file's certificates go in.
class FileLookup {
 public:
  FileLookup(std::shared_ptr<const std::vector<PemCertificate>> certificates,
             std::vector<std::string> folders)
      : certificates_(std::move(certificates)),
        folders_(std::move(folders)),
        decoded_(certificates_->size()),
        subjects_(certificates_->size()),
        added_(certificates_->size(), false) {}
  FileLookup(const FileLookup&) = delete;
  FileLookup& operator=(const FileLookup&) = delete;

  bool BySubject(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    if (AddFromFile(store, name) > 0) return Retrieve(store, name, ret);
    // The folders as OpenSSL's hashed-folder lookup reads them: in each,
    // the files HASH.0, HASH.1, ... up to the first that is missing or
    // does not load; the first folder that yields the name ends the search.
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return false;
    for (const std::string& folder : folders_) {
      for (int k = 0;; ++k) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.%d", hash, k);
        const std::string path = folder + leaf;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !LoadFolderFile(store, path)) break;
      }
      if (Retrieve(store, name, ret)) return true;
    }
    return false;
  }

 private:
  // Adds the file's certificates with the name to the store; returns how
  // many the file has, added now or before.
  std::size_t AddFromFile(X509_STORE* store, const X509_NAME* name) {
    const unsigned char* der = nullptr;
    std::size_t size = 0;
    std::optional<Bytes> canonical;
    if (X509_NAME_get0_der(name, &der, &size) == 1) canonical = CanonicalName(ByteSpan(der, size));
    std::size_t matched = 0;
    for (std::size_t i = 0; i < certificates_->size(); ++i) {
      const auto& subject = (*certificates_)[i].canonical_subject;
      const bool same = canonical && subject ? *canonical == *subject : SameSubject(i, name);
      if (!same) continue;
      ++matched;
      if (added_[i]) continue;
      added_[i] = true;
      if (X509* x = Decoded(i)) X509_STORE_add_cert(store, x);
    }
    return matched;
  }

  // Loads a folder's file as OpenSSL does: its PEM certificates one after
  // another, until the text ends after at least one.
  bool LoadFolderFile(X509_STORE* store, const std::string& path) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
    if (!in) return false;
    // An empty pass phrase: an encrypted block fails instead of asking the
    // terminal for one.
    static char no_pass_phrase[] = "";
    for (int count = 0;; ++count) {
      X509Ptr x(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, no_pass_phrase));
      if (!x) return count > 0 && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      AddFromFile(store, X509_get_subject_name(x.get()));
      if (X509_STORE_add_cert(store, x.get()) != 1) return false;
    }
  }

  // OpenSSL's comparison, for a name in a form CanonicalName leaves to it.
  bool SameSubject(std::size_t i, const X509_NAME* name) {
    if (!(*certificates_)[i].canonical_subject) {
      X509* x = Decoded(i);
      return x != nullptr && X509_NAME_cmp(X509_get_subject_name(x), name) == 0;
    }
    if (!subjects_[i]) {
      NameScratch scratch;
      const auto parsed = ParseCertificate((*certificates_)[i].der, scratch);
      if (!parsed) return false;
      const unsigned char* p = parsed->subject.data();
      subjects_[i].reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(parsed->subject.size())));
    }
    return subjects_[i] && X509_NAME_cmp(subjects_[i].get(), name) == 0;
  }

  X509* Decoded(std::size_t i) {
    if (!decoded_[i]) decoded_[i] = DecodeCertificate((*certificates_)[i].der);
    return decoded_[i].get();
  }

  std::shared_ptr<const std::vector<PemCertificate>> certificates_;
  std::vector<std::string> folders_;
  std::vector<X509Ptr> decoded_;
  std::vector<NamePtr> subjects_;
  std::vector<bool> added_;
};

int LookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* file = static_cast<FileLookup*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || file == nullptr || name == nullptr) return 0;
  ErrorMark mark;
  try {
    return file->BySubject(X509_LOOKUP_get_store(lookup), name, ret) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void FreeLookup(X509_LOOKUP* lookup) {
  delete static_cast<FileLookup*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Made once and kept for the life of the process, as OpenSSL's own methods.
X509_LOOKUP_METHOD* FileLookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("quillon certificate file, read on demand");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, LookupBySubject);
      X509_LOOKUP_meth_set_free(m, FreeLookup);
    }
    return m;
  }();
  return method;
}

// ---- Choosing ----------------------------------------------------------------------------

// libcurl's built-in bundle or folder; empty when it was built without one.
std::string BuiltIn(CURL* curl, CURLINFO what) {
  char* path = nullptr;
  if (curl_easy_getinfo(curl, what, &path) != CURLE_OK || path == nullptr) return {};
  return path;
}

// The folders of a CAPATH as OpenSSL splits it: at colons, each once, empty
// ones left out.
std::vector<std::string> SplitFolders(std::string_view list) {
  std::vector<std::string> folders;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) colon = list.size();
    const std::string folder(list.substr(start, colon - start));
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
    start = colon + 1;
  }
  return folders;
}

bool LibcurlUsesLinkedOpenSsl(CURL* curl) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return false;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  return version != nullptr && version->ssl_version != nullptr &&
         IsLinkedOpenSsl(info->backend, version->ssl_version);
}

std::optional<std::string> ReadFileText(const std::string& path) {
  auto file = InputFile::Open(path);
  if (!file) return std::nullopt;
  auto text = ReadAll(**file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> CertificateSubject(std::span<const std::uint8_t> der) {
  NameScratch scratch;
  auto parsed = ParseCertificate(der, scratch);
  if (!parsed) return std::nullopt;
  return std::move(parsed->canonical_subject);
}

std::optional<std::vector<PemCertificate>> ReadPemCertificates(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  ErrorMark mark;
  auto blocks = ReadPlainPem(text);
  if (!blocks) blocks = ReadPemWithOpenSsl(text);
  if (!blocks || blocks->empty()) return std::nullopt;
  std::vector<PemCertificate> certificates;
  certificates.reserve(blocks->size());
  NameScratch scratch;
  for (Bytes& der : *blocks) {
    PemCertificate c;
    if (auto parsed = ParseCertificate(der, scratch)) {
      c.canonical_subject = std::move(parsed->canonical_subject);
    } else if (!DecodeCertificate(der)) {
      // libcurl fails on a file with a certificate OpenSSL does not
      // decode, and so must the lookup: such a file takes libcurl's way.
      return std::nullopt;
    }
    c.der = std::move(der);
    certificates.push_back(std::move(c));
  }
  return certificates;
}

bool IsLinkedOpenSsl(curl_sslbackend backend, std::string_view ssl_version) {
  // BoringSSL, LibreSSL and others share OpenSSL's number; their version
  // texts differ. A libcurl with several TLS libraries names each, those
  // not in use in parentheses.
  if (backend != CURLSSLBACKEND_OPENSSL) return false;
  const std::string linked = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
  for (std::size_t start = 0; start <= ssl_version.size();) {
    std::size_t space = ssl_version.find(' ', start);
    if (space == std::string_view::npos) space = ssl_version.size();
    if (ssl_version.substr(start, space - start) == linked) return true;
    start = space + 1;
  }
  return false;
}

void TrustStore::Apply(CURL* curl, bool tls_proxy) {
  file_.reset();
  folders_.clear();
  const auto cert_file = NonEmptyEnv("SSL_CERT_FILE");
  const auto cert_dir = NonEmptyEnv("SSL_CERT_DIR");
  const std::string file = cert_file ? *cert_file : BuiltIn(curl, CURLINFO_CAINFO);
  const std::string folder = cert_dir ? *cert_dir : BuiltIn(curl, CURLINFO_CAPATH);
  // libcurl's own loading; the lazy lookup below takes the file's place.
  if (cert_file) curl_easy_setopt(curl, CURLOPT_CAINFO, cert_file->c_str());
  if (cert_dir) curl_easy_setopt(curl, CURLOPT_CAPATH, cert_dir->c_str());
  // Without a folder libcurl would have neither file nor folder set, and one
  // built with its CA fall-back would add OpenSSL's default paths.
  if (tls_proxy || file.empty() || folder.empty() || FileLookupMethod() == nullptr ||
      !LibcurlUsesLinkedOpenSsl(curl)) {
    return;
  }
  const auto text = ReadFileText(file);
  auto certificates = text ? ReadPemCertificates(*text) : std::nullopt;
  if (!certificates) return;
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext) != CURLE_OK) return;
  file_ = std::make_shared<const std::vector<PemCertificate>>(std::move(*certificates));
  folders_ = SplitFolders(folder);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
  // A store kept from an earlier connection would hold the lookups of an
  // earlier environment.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // The folder stays with libcurl: it then adds no default paths, and its
  // own folder lookup, asked after this one, finds nothing this one did not.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
}

bool TrustStore::Install(ssl_ctx_st* ctx) const {
  if (!file_) return false;
  // libcurl 7.88 sets its store's flags and loads its folder after this
  // callback, into the store the context then has; later versions before
  // it, into the store replaced here. The flags are kept either way.
  X509_STORE* old = SSL_CTX_get_cert_store(ctx);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  if (old != nullptr && X509_STORE_set1_param(store, X509_STORE_get0_param(old)) != 1) {
    X509_STORE_free(store);
    return false;
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, FileLookupMethod());
  FileLookup* data = nullptr;
  try {
    if (lookup != nullptr) data = new FileLookup(file_, folders_);
  } catch (const std::bad_alloc&) {
    data = nullptr;
  }
  if (data == nullptr) {
    X509_STORE_free(store);
    return false;
  }
  X509_LOOKUP_set_method_data(lookup, data);
  SSL_CTX_set_cert_store(ctx, store);  // frees the old one
  return true;
}

CURLcode TrustStore::OnSslContext(CURL* /*curl*/, void* ssl_ctx, void* self) {
  const auto* trust = static_cast<const TrustStore*>(self);
  return trust->Install(static_cast<ssl_ctx_st*>(ssl_ctx)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

}  // namespace quillon
