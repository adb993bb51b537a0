/*
 * Turns DNS messages from wire bytes into a structured model and back. Decoding walks a
 * bounds-checked reader over the message, header first, then questions, then the three record
 * sections, and rewrites names inside the record data of the types it knows without compression.
 * Stored record data therefore stands on its own: the encoder writes it out byte for byte, and the
 * functions that later read targets, SOA fields or TXT strings need no access to the message it
 * came from. The functions keep no state between calls and report bad input through their result,
 * with a byte offset where a message is being decoded.
 */
#include "dns/dns_message.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "text/ascii.h"

namespace quillon {
namespace {

// Compression pointers followed while reading one name. Each pointer must
// also point strictly before the start of the part of the name that holds
// it, so the parts move towards the message start and no loop can form;
// the bound keeps the work small on a hostile message.
constexpr int kMaxPointerJumps = 64;

// A defect of the bytes, with the message offset at which decoding stopped.
tl::unexpected<Error> WireFault(std::string_view what, std::size_t at) {
  return Fail(std::string(what) + " at byte " + std::to_string(at));
}

// ---- Reading -------------------------------------------------------------------

// A bounds-checked reader with an explicit position; a read that does not
// fit fails and leaves the position where it was.
class WireReader {
 public:
  // The reader holds a view, not a copy: the bytes must outlive it and the spans that Bytes hands
  // out.
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  // Cannot wrap below zero, because no read moves pos_ past the end of data_.
  std::size_t remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  bool U8(std::uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    // Each byte is widened to unsigned first: promoted to int, a byte of 0x80 or more shifted by
    // 24 would not fit.
    v = (static_cast<std::uint32_t>(data_[pos_]) << 24) |
        (static_cast<std::uint32_t>(data_[pos_ + 1]) << 16) |
        (static_cast<std::uint32_t>(data_[pos_ + 2]) << 8) | static_cast<std::uint32_t>(data_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    // Compares n with what is left rather than adding it to pos_, so a huge n cannot overflow the
    // check.
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // Reads a name at the current position, following compression pointers
  // into the whole message `message` (this reader may see only a part of it,
  // starting at message offset `base`).
  Result<DnsName> Name(std::span<const std::uint8_t> message, std::size_t base) {
    // The reader's span must be the part of the message that starts at base, since the bytes are
    // indexed in the message and not in data_. pos_ is set only at the end, so a name that fails
    // leaves the reader where it was.
    DnsName name;
    // Counts the uncompressed form, starting with the closing zero byte: labels of 3 and 7 bytes
    // give 1 + 4 + 8 = 13.
    std::size_t wire_length = 1;
    std::size_t at = base + pos_;  // position in the message
    bool jumped = false;
    int jumps = 0;
    std::size_t part_start = at;
    // Where the reader continues after the name (end of the first pointer).
    std::size_t resume = 0;
    for (;;) {
      // A name read through this reader may not run past its own span.
      const std::size_t limit = jumped ? message.size() : base + data_.size();
      if (at >= limit) return WireFault("DNS name runs past the end of the data", at);
      const std::uint8_t len = message[at];
      if (len == 0) {
        ++at;
        break;
      }
      // Both top bits set mark a pointer; the other 6 bits and the next byte give a 14-bit message
      // offset. C0 0C yields 12, the first byte after the header.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= limit) return WireFault("DNS compression pointer runs past the end of the data", at);
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | message[at + 1];
        // Measured from the start of the part, not from the pointer: with a part that starts at 20
        // and a pointer at 22, a target of 20 would read the same label again and again.
        if (target >= part_start) return WireFault("DNS compression pointer does not point backwards", at);
        if (++jumps > kMaxPointerJumps) return WireFault("DNS name has too many compression pointers", at);
        // Only the first pointer counts here. Later ones lie in other places of the message, and
        // what follows them is not what follows this name.
        if (!jumped) resume = at + 2;
        jumped = true;
        at = target;
        part_start = target;
        continue;
      }
      // Refuses the prefixes 01 and 10. From here on len is at most 63, so the label limit needs
      // no check of its own.
      if ((len & 0xC0) != 0) return WireFault("DNS name has a label of an unknown kind", at);
      // A label that ends exactly at the limit passes; the next turn then fails because the
      // closing zero byte is missing.
      if (at + 1 + len > limit) return WireFault("DNS label runs past the end of the data", at);
      wire_length += 1 + len;
      if (wire_length > kDnsMaxNameLength) return WireFault("DNS name is longer than 255 bytes", at);
      // Most names have a few labels: room for them at once.
      if (name.labels.empty()) name.labels.reserve(4);
      // Labels keep their raw bytes with an explicit length, so a dot or a zero byte inside one
      // stays part of it.
      name.labels.emplace_back(reinterpret_cast<const char*>(message.data() + at + 1), len);
      at += 1 + len;
    }
    // Back from message offsets to the reader's own: with base 40 and the first pointer at 45,
    // resume is 47 and pos_ becomes 7.
    pos_ = (jumped ? resume : at) - base;
    return name;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Keeps the label bytes unambiguous on the wire. An empty label would write a zero length and end
// the name early; one over 63 bytes would set the top bits of its length byte, which mark pointers
// and unknown kinds.
Status CheckName(const DnsName& name) {
  for (const auto& label : name.labels) {
    if (label.empty()) return Fail("DNS name has an empty label");
    if (label.size() > kDnsMaxLabelLength) return Fail("DNS label is longer than 63 bytes");
  }
  if (name.WireLength() > kDnsMaxNameLength) return Fail("DNS name is longer than 255 bytes");
  return {};
}

}  // namespace

// ---- Writing -------------------------------------------------------------------

void PutU16(DnsBytes& out, std::uint16_t v) {
  // High byte first, the order of the wire: 0x1234 becomes 12 34.
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutU32(DnsBytes& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v));
}

// Checks the name before it writes, so a refused name leaves out unchanged. Names are written
// without compression; the root, which has no labels, is a single zero byte.
Status PutName(DnsBytes& out, const DnsName& name) {
  if (auto ok = CheckName(name); !ok) return ok;
  // Room for the whole name at once, still growing by doubling, so that a
  // name costs at most one allocation and a message of many stays linear.
  const std::size_t needed = out.size() + name.WireLength();
  // With a capacity of 512 and 520 bytes needed, this reserves 1024; reserving just 520 would make
  // the next name allocate again.
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
  for (const auto& label : name.labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return {};
}

namespace {

// Writes the record data as it stands, so names in it must already be uncompressed. A failure can
// leave part of the record in out; the caller has to drop the buffer, as EncodeDnsMessage does.
Status PutRecord(DnsBytes& out, const DnsWireRecord& rr) {
  if (auto ok = PutName(out, rr.owner); !ok) return ok;
  PutU16(out, rr.type);
  PutU16(out, rr.klass);
  PutU32(out, rr.ttl);
  // Must come before the cast below, which would turn a length of 65536 into 0.
  if (rr.rdata.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Fail("DNS record data is longer than 65535 bytes");
  }
  PutU16(out, static_cast<std::uint16_t>(rr.rdata.size()));
  out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
  return {};
}

// ---- Record data ---------------------------------------------------------------

bool TypeHasOneName(std::uint16_t type) {
  // The same four types share one case in ReadRecordData; a type added here needs its names
  // expanded there too, or TargetName would meet a pointer and fail.
  return type == kDnsTypeNS || type == kDnsTypeCNAME || type == kDnsTypePTR || type == kDnsTypeDNAME;
}

// Checks record data read from a message and expands the names in it.
// `rdata_offset` is where the data starts in the message.
Result<DnsBytes> ReadRecordData(std::uint16_t type, std::span<const std::uint8_t> message,
                                std::size_t rdata_offset, std::size_t rdlength) {
  // subspan checks nothing: the caller must have made sure that the data lies within the message,
  // as ReadRecord does.
  const auto rdata = message.subspan(rdata_offset, rdlength);
  // The reader is confined to the record data, so a name cannot run on into the next record, while
  // its pointers may still reach back into the whole message.
  WireReader r(rdata);
  // Where the reader stands in the message.
  const auto here = [&] { return rdata_offset + r.pos(); };
  DnsBytes out;
  // Reads a name that may be compressed and appends it in full, so out can grow longer than
  // rdlength: a lone 2-byte pointer becomes the whole name it stands for.
  auto name = [&]() -> Status {
    auto n = r.Name(message, rdata_offset);
    if (!n) return Fail(n.error());
    return PutName(out, *n);
  };
  // Copies n bytes unchanged; when they are not there, it returns false and adds nothing to out.
  auto fixed = [&](std::size_t n) -> bool {
    std::span<const std::uint8_t> b;
    if (!r.Bytes(n, b)) return false;
    // Grown, then filled: with an insert at the end, GCC 12 at -O3 sees a
    // move of elements behind the insertion point, which cannot happen
    // here, and warns of an overflow (-Wstringop-overflow).
    const std::size_t at = out.size();
    out.resize(at + n);
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  };
  switch (type) {
    case kDnsTypeA:
      if (rdlength != 4) return WireFault("A record data is not 4 bytes", rdata_offset);
      return DnsBytes(rdata.begin(), rdata.end());
    case kDnsTypeAAAA:
      if (rdlength != 16) return WireFault("AAAA record data is not 16 bytes", rdata_offset);
      return DnsBytes(rdata.begin(), rdata.end());
    case kDnsTypeNS:
    case kDnsTypeCNAME:
    case kDnsTypePTR:
    case kDnsTypeDNAME:
      if (auto ok = name(); !ok) return Fail(ok.error());
      break;
    case kDnsTypeMX:
      if (!fixed(2)) return WireFault("MX record data is truncated", here());
      if (auto ok = name(); !ok) return Fail(ok.error());
      break;
    // Two names, then five 32-bit numbers, which make the 20 bytes.
    case kDnsTypeSOA:
      if (auto ok = name(); !ok) return Fail(ok.error());
      if (auto ok = name(); !ok) return Fail(ok.error());
      if (!fixed(20)) return WireFault("SOA record data is truncated", here());
      break;
    case kDnsTypeTXT:
      // This loop only checks that the length-prefixed strings fill the data exactly; the bytes
      // are then kept as they came. Empty data passes as no strings.
      while (!r.AtEnd()) {
        // Remembered before the reads, so that the error points at the string's length byte and
        // not somewhere behind it.
        const std::size_t start = here();
        std::uint8_t len = 0;
        std::span<const std::uint8_t> b;
        if (!r.U8(len) || !r.Bytes(len, b)) {
          return WireFault("TXT string runs past the end of the record data", start);
        }
      }
      return DnsBytes(rdata.begin(), rdata.end());
    case kDnsTypeOPT:
      // Each option is a 2-byte code, a 2-byte length and that many bytes. As with TXT, the walk
      // only checks the framing.
      while (!r.AtEnd()) {
        const std::size_t start = here();
        std::uint16_t code = 0;
        std::uint16_t len = 0;
        std::span<const std::uint8_t> b;
        if (!r.U16(code) || !r.U16(len) || !r.Bytes(len, b)) {
          return WireFault("EDNS option runs past the end of the record data", start);
        }
      }
      return DnsBytes(rdata.begin(), rdata.end());
    // Other types are kept byte for byte, with no look at their content.
    default:
      return DnsBytes(rdata.begin(), rdata.end());
  }
  // Reached only by the types rebuilt field by field. NS data of 10 bytes whose name takes 8 fails
  // here, where the two extra bytes would otherwise be lost silently.
  if (!r.AtEnd()) return WireFault("record data has bytes after its last field", here());
  return out;
}

// The reader must cover the message from its first byte: the base of 0 and the use of pos() as a
// message offset depend on it.
Result<DnsWireRecord> ReadRecord(WireReader& r, std::span<const std::uint8_t> message) {
  DnsWireRecord rr;
  auto owner = r.Name(message, 0);
  if (!owner) return Fail(owner.error());
  rr.owner = std::move(*owner);
  std::uint16_t rdlength = 0;
  // The chain reads the fields in wire order and stops at the first that does not fit, so the
  // offset in the error is that field's.
  if (!r.U16(rr.type) || !r.U16(rr.klass) || !r.U32(rr.ttl) || !r.U16(rdlength)) {
    return WireFault("DNS record is truncated", r.pos());
  }
  // This check is what makes the unchecked subspan in ReadRecordData valid.
  if (r.remaining() < rdlength) return WireFault("DNS record data runs past the end of the message", r.pos());
  const std::size_t offset = r.pos();
  std::span<const std::uint8_t> skipped;
  // Moves the reader to the next record by the announced length, however the data is then
  // interpreted. It cannot fail after the check above, hence the ignored result.
  r.Bytes(rdlength, skipped);
  auto rdata = ReadRecordData(rr.type, message, offset, rdlength);
  if (!rdata) return Fail(rdata.error());
  rr.rdata = std::move(*rdata);
  return rr;
}

// Reads a name that fills the rest of the record data (no compression:
// record data in the model is uncompressed).
Result<DnsName> ReadOwnName(WireReader& r, std::span<const std::uint8_t> rdata) {
  // Pointers could only point into the record data itself; the model never
  // holds them, so they are an error here.
  const std::size_t start = r.pos();
  // Indexes rdata directly, so the reader must have been made over these same bytes. Since the
  // reader moves past the name at the end, a second call reads the name that follows, as SoaData
  // needs.
  std::size_t at = start;
  DnsName name;
  std::size_t wire_length = 1;
  for (;;) {
    if (at >= rdata.size()) return Fail("DNS name runs past the end of the record data");
    const std::uint8_t len = rdata[at];
    if (len == 0) {
      ++at;
      break;
    }
    // Catches pointers and the unknown label kinds alike, and leaves len at no more than 63.
    if ((len & 0xC0) != 0) return Fail("DNS name in record data is compressed");
    if (at + 1 + len > rdata.size()) return Fail("DNS label runs past the end of the record data");
    wire_length += 1 + len;
    if (wire_length > kDnsMaxNameLength) return Fail("DNS name is longer than 255 bytes");
    name.labels.emplace_back(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
    at += 1 + len;
  }
  std::span<const std::uint8_t> skipped;
  // Takes the reader past the closing zero byte; the checks in the loop guarantee that these bytes
  // exist.
  r.Bytes(at - start, skipped);
  return name;
}

}  // namespace

// ---- Names -----------------------------------------------------------------------

std::size_t DnsName::WireLength() const {
  // One byte for the closing zero, and a length byte for each label: www, example and com give 1 +
  // 4 + 8 + 4 = 17.
  std::size_t n = 1;
  for (const auto& label : labels) n += 1 + label.size();
  return n;
}

bool SameDnsName(const DnsName& a, const DnsName& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (!EqualsIgnoringAsciiCase(a.labels[i], b.labels[i])) return false;
  }
  return true;
}

DnsName CanonicalDnsName(const DnsName& name) {
  DnsName out;
  out.labels.reserve(name.labels.size());
  for (const auto& label : name.labels) out.labels.push_back(AsciiLower(label));
  return out;
}

// Lines the names up at their right ends and compares whole labels. For a.b.example.com and the
// zone example.com, skip is 2 and labels 2 and 3 are compared; badexample.com does not match, as
// its label differs. A zone without labels, the root, matches every name.
bool IsAtOrBelowDnsName(const DnsName& name, const DnsName& zone) {
  if (name.labels.size() < zone.labels.size()) return false;
  const std::size_t skip = name.labels.size() - zone.labels.size();
  for (std::size_t i = 0; i < zone.labels.size(); ++i) {
    if (!EqualsIgnoringAsciiCase(name.labels[skip + i], zone.labels[i])) return false;
  }
  return true;
}

// ---- Header ----------------------------------------------------------------------

std::uint16_t DnsHeader::Flags() const {
  // The bit positions must mirror SetFlags. A response with rd, ra and rcode 3 gives 0x8000 +
  // 0x0100 + 0x0080 + 3 = 0x8183.
  std::uint16_t f = 0;
  if (qr) f |= 0x8000;
  f |= static_cast<std::uint16_t>((opcode & 0x0F) << 11);
  if (aa) f |= 0x0400;
  if (tc) f |= 0x0200;
  if (rd) f |= 0x0100;
  if (ra) f |= 0x0080;
  if (z) f |= 0x0040;
  if (ad) f |= 0x0020;
  if (cd) f |= 0x0010;
  // The mask keeps a larger rcode from spilling into the flag bits; the header has room for four
  // bits, and the OPT record carries the extended part.
  f |= static_cast<std::uint16_t>(rcode & 0x0F);
  return f;
}

void DnsHeader::SetFlags(std::uint16_t f) {
  qr = (f & 0x8000) != 0;
  // The shift leaves qr just above the opcode, and the mask removes it: 0x8183 shifted by 11 is
  // 0x10, which gives opcode 0.
  opcode = static_cast<std::uint8_t>((f >> 11) & 0x0F);
  aa = (f & 0x0400) != 0;
  tc = (f & 0x0200) != 0;
  rd = (f & 0x0100) != 0;
  ra = (f & 0x0080) != 0;
  z = (f & 0x0040) != 0;
  ad = (f & 0x0020) != 0;
  cd = (f & 0x0010) != 0;
  rcode = static_cast<std::uint8_t>(f & 0x0F);
}

// ---- Encoding ----------------------------------------------------------------------

Result<DnsBytes> EncodeDnsMessage(const DnsMessage& m) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
  // The header's counts have 16 bits: without this check the casts below would announce fewer
  // entries than are written.
  if (m.questions.size() > kMaxCount || m.answers.size() > kMaxCount || m.authority.size() > kMaxCount ||
      m.additional.size() > kMaxCount) {
    return Fail("DNS message section holds more than 65535 entries");
  }
  DnsBytes out;
  // Only a starting capacity, not a limit on the message.
  out.reserve(512);
  PutU16(out, m.header.id);
  PutU16(out, m.header.Flags());
  PutU16(out, static_cast<std::uint16_t>(m.questions.size()));
  PutU16(out, static_cast<std::uint16_t>(m.answers.size()));
  PutU16(out, static_cast<std::uint16_t>(m.authority.size()));
  PutU16(out, static_cast<std::uint16_t>(m.additional.size()));
  for (const auto& q : m.questions) {
    if (auto ok = PutName(out, q.name); !ok) return Fail(ok.error());
    PutU16(out, q.type);
    PutU16(out, q.klass);
  }
  // The sections must follow in the order of their counts above, as nothing else on the wire tells
  // them apart.
  for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
    for (const auto& rr : *section) {
      if (auto ok = PutRecord(out, rr); !ok) return Fail(ok.error());
    }
  }
  return out;
}

Result<DnsBytes> EncodeDnsMessageLimited(const DnsMessage& m, std::size_t max_size) {
  auto full = EncodeDnsMessage(m);
  // An encoding error is returned here as well, not just a message that fits.
  if (!full || full->size() <= max_size) return full;
  DnsMessage cut;
  cut.header = m.header;
  // Tells the receiver that records were left out. All answers and authority records go, rather
  // than as many as would fit.
  cut.header.tc = true;
  cut.questions = m.questions;
  if (const auto* opt = FindOptRecord(m)) cut.additional.push_back(*opt);
  return EncodeDnsMessage(cut);
}

// ---- Decoding ----------------------------------------------------------------------

DnsDecodeResult DecodeDnsMessage(std::span<const std::uint8_t> wire) {
  DnsDecodeResult result;
  // Ends decoding with an error while keeping what was read so far. It moves result out, so each
  // call must be returned at once.
  auto fail = [&](std::string why) {
    result.error = Error(std::move(why));
    return std::move(result);
  };
  WireReader r(wire);
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t counts[4] = {};
  if (!r.U16(id) || !r.U16(flags) || !r.U16(counts[0]) || !r.U16(counts[1]) || !r.U16(counts[2]) ||
      !r.U16(counts[3])) {
    return fail("DNS message of " + std::to_string(wire.size()) +
                " bytes is shorter than its 12-byte header");
  }
  result.message.header.id = id;
  result.message.header.SetFlags(flags);
  // From here on a failure still hands back a usable header, so a caller can tell such a message
  // from one too short to have an id.
  result.header_complete = true;
  // Room for what the counts announce, as far as the bytes left could hold
  // it (a question takes at least 5 bytes, a record 11).
  result.message.questions.reserve(std::min<std::size_t>(counts[0], r.remaining() / 5));
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    auto name = r.Name(wire, 0);
    if (!name) return fail("DNS question: " + name.error().message());
    q.name = std::move(*name);
    if (!r.U16(q.type) || !r.U16(q.klass))
      return fail("DNS question is truncated at byte " + std::to_string(r.pos()));
    result.message.questions.push_back(std::move(q));
  }
  std::vector<DnsWireRecord>* sections[3] = {&result.message.answers, &result.message.authority,
                                             &result.message.additional};
  static constexpr const char* kSectionNames[3] = {"answer", "authority", "additional"};
  // The index ties three things together: sections[s], its name for errors, and counts[s + 1],
  // since counts[0] belongs to the questions.
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(std::min<std::size_t>(counts[s + 1], r.remaining() / 11));
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rr = ReadRecord(r, wire);
      if (!rr) return fail(std::string("DNS ") + kSectionNames[s] + " record: " + rr.error().message());
      sections[s]->push_back(std::move(*rr));
    }
  }
  // The counts must account for the whole input; bytes left over make the message an error, though
  // its records stay in the result.
  if (!r.AtEnd())
    return fail("DNS message has bytes after its last record at byte " + std::to_string(r.pos()));
  return result;
}

// ---- Record data ---------------------------------------------------------------------

Result<DnsWireRecord> MakeTxtRecord(const DnsName& owner, std::uint32_t ttl,
                                    const std::vector<std::string>& strings) {
  // Each string becomes a length byte and its bytes, so abc is stored as 03 61 62 63. Longer text
  // must be split by the caller, and the total size is checked only when the record is encoded.
  DnsWireRecord rr{owner, kDnsTypeTXT, kDnsClassIN, ttl, {}};
  for (const auto& s : strings) {
    if (s.size() > 255) return Fail("TXT string is longer than 255 bytes");
    rr.rdata.push_back(static_cast<std::uint8_t>(s.size()));
    rr.rdata.insert(rr.rdata.end(), s.begin(), s.end());
  }
  return rr;
}

Result<DnsWireRecord> MakeNsRecord(const DnsName& owner, std::uint32_t ttl, const DnsName& target) {
  DnsWireRecord rr{owner, kDnsTypeNS, kDnsClassIN, ttl, {}};
  // Stored uncompressed, the form TargetName reads back.
  if (auto ok = PutName(rr.rdata, target); !ok) return Fail(ok.error());
  return rr;
}

Result<DnsWireRecord> MakeCnameRecord(const DnsName& owner, std::uint32_t ttl, const DnsName& target) {
  DnsWireRecord rr{owner, kDnsTypeCNAME, kDnsClassIN, ttl, {}};
  if (auto ok = PutName(rr.rdata, target); !ok) return Fail(ok.error());
  return rr;
}

// The fixed extent of the span settles the length at compile time, so unlike the builders that
// take names this one cannot fail.
DnsWireRecord MakeARecord(const DnsName& owner, std::uint32_t ttl, std::span<const std::uint8_t, 4> address) {
  return DnsWireRecord{owner, kDnsTypeA, kDnsClassIN, ttl, DnsBytes(address.begin(), address.end())};
}

DnsWireRecord MakeAaaaRecord(const DnsName& owner, std::uint32_t ttl,
                             std::span<const std::uint8_t, 16> address) {
  return DnsWireRecord{owner, kDnsTypeAAAA, kDnsClassIN, ttl, DnsBytes(address.begin(), address.end())};
}

Result<DnsWireRecord> MakeSoaRecord(const DnsName& owner, std::uint32_t ttl, const DnsSoaData& soa) {
  DnsWireRecord rr{owner, kDnsTypeSOA, kDnsClassIN, ttl, {}};
  if (auto ok = PutName(rr.rdata, soa.mname); !ok) return Fail(ok.error());
  if (auto ok = PutName(rr.rdata, soa.rname); !ok) return Fail(ok.error());
  // The order is that of the wire, and SoaData reads the numbers back in the same one.
  for (std::uint32_t v : {soa.serial, soa.refresh, soa.retry, soa.expire, soa.minimum}) PutU32(rr.rdata, v);
  return rr;
}

// An OPT record has no class or lifetime of its own: the class holds the UDP size, and the ttl
// packs the extended rcode, version and flags. An extended rcode of 1, version 0 and dnssec_ok
// give 0x01008000. The owner keeps no labels, which is the root name.
DnsWireRecord MakeOptRecord(const DnsOptData& opt) {
  DnsWireRecord rr;
  rr.type = kDnsTypeOPT;
  rr.klass = opt.udp_payload_size;
  rr.ttl = (static_cast<std::uint32_t>(opt.extended_rcode) << 24) |
           (static_cast<std::uint32_t>(opt.version) << 16) | (opt.dnssec_ok ? 0x8000u : 0u);
  rr.rdata = opt.options;
  return rr;
}

// Checks the framing again, because a record may have been built by hand and not come from the
// decoder.
Result<std::vector<std::string>> TxtStrings(const DnsWireRecord& rr) {
  if (rr.type != kDnsTypeTXT) return Fail("record is not of type TXT");
  std::vector<std::string> strings;
  WireReader r(rr.rdata);
  while (!r.AtEnd()) {
    std::uint8_t len = 0;
    std::span<const std::uint8_t> b;
    if (!r.U8(len) || !r.Bytes(len, b)) return Fail("TXT string runs past the end of the record data");
    strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return strings;
}

Result<DnsName> TargetName(const DnsWireRecord& rr) {
  if (!TypeHasOneName(rr.type)) return Fail("record has no target name");
  WireReader r(rr.rdata);
  auto name = ReadOwnName(r, rr.rdata);
  if (!name) return name;
  if (!r.AtEnd()) return Fail("record data has bytes after its target name");
  return name;
}

Result<DnsSoaData> SoaData(const DnsWireRecord& rr) {
  if (rr.type != kDnsTypeSOA) return Fail("record is not of type SOA");
  WireReader r(rr.rdata);
  DnsSoaData soa;
  auto mname = ReadOwnName(r, rr.rdata);
  if (!mname) return Fail(mname.error());
  auto rname = ReadOwnName(r, rr.rdata);
  if (!rname) return Fail(rname.error());
  soa.mname = std::move(*mname);
  soa.rname = std::move(*rname);
  // The reads run left to right in wire order; the closing AtEnd also refuses data that goes on
  // after the last number.
  if (!r.U32(soa.serial) || !r.U32(soa.refresh) || !r.U32(soa.retry) || !r.U32(soa.expire) ||
      !r.U32(soa.minimum) || !r.AtEnd()) {
    return Fail("SOA record data is malformed");
  }
  return soa;
}

Result<DnsOptData> OptData(const DnsWireRecord& rr) {
  if (rr.type != kDnsTypeOPT) return Fail("record is not of type OPT");
  DnsOptData opt;
  opt.udp_payload_size = rr.klass;
  opt.extended_rcode = static_cast<std::uint8_t>(rr.ttl >> 24);
  // The cast keeps the low byte only: 0x01008000 shifted by 16 is 0x0100, which leaves version 0
  // and drops the extended rcode.
  opt.version = static_cast<std::uint8_t>(rr.ttl >> 16);
  opt.dnssec_ok = (rr.ttl & 0x8000u) != 0;
  opt.options = rr.rdata;
  return opt;
}

// Returns the first match, or null without one. The pointer leads into the message's own vector
// and goes stale when that vector changes or the message is destroyed.
const DnsWireRecord* FindOptRecord(const DnsMessage& message) {
  for (const auto& rr : message.additional) {
    if (rr.type == kDnsTypeOPT) return &rr;
  }
  return nullptr;
}

// ---- Messages --------------------------------------------------------------------------

DnsMessage MakeDnsQuery(std::uint16_t id, const DnsName& name, std::uint16_t type, bool recursion_desired,
                        std::optional<std::uint16_t> edns_udp_size) {
  DnsMessage m;
  m.header.id = id;
  m.header.rd = recursion_desired;
  m.questions.push_back(DnsQuestion{name, type, kDnsClassIN});
  // Without a size the query carries no OPT record at all, so it is a plain query without EDNS.
  if (edns_udp_size) {
    DnsOptData opt;
    opt.udp_payload_size = *edns_udp_size;
    m.additional.push_back(MakeOptRecord(opt));
  }
  return m;
}

DnsMessage MakeDnsReply(const DnsMessage& query) {
  // Copies what ties a reply to its query: id, opcode, the rd and cd bits and the questions. The
  // other header fields keep their defaults for the caller to set, and an OPT record of the query
  // is not carried over.
  DnsMessage m;
  m.header.id = query.header.id;
  m.header.qr = true;
  m.header.opcode = query.header.opcode;
  m.header.rd = query.header.rd;
  m.header.cd = query.header.cd;
  m.questions = query.questions;
  return m;
}

}  // namespace quillon
