// Signature checks: the worked examples of RFC 5702, 6605 and 8080 verify
// with the platform's crypto (OpenSSL, or BCrypt and our Ed25519 under
// Windows), damaged ones do not; each reason a signature can fail; the
// canonical form of RRsets as a table of cases; and keys that cannot be
// used.
#include "dnssec/dnssec_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dns/dns_text.h"
#include "dnssec/dnssec_crypto.h"
#include "support/dnssec_vectors.h"
#include "text/ascii.h"

namespace quillon {
namespace {

using testing::DnssecExample;
using testing::DnssecExamples;
using testing::NameOf;
using Sigs = std::vector<RrsigData>;
using Keys = std::vector<DnskeyData>;
using Records = std::vector<DnsWireRecord>;

DnssecStatus Judge(const DnssecExample& ex, const std::vector<DnsWireRecord>& rrset,
                   const std::vector<RrsigData>& rrsigs, const std::vector<DnskeyData>& keys,
                   std::uint32_t now) {
  return VerifyRRset(rrset, rrsigs, keys, NameOf(ex.zone), now).status;
}

// Each example must verify as given and in other letter cases or with another TTL, then fail after
// one change at a time. Every change starts from a fresh copy, so a failure has just one cause.
TEST(DnssecVerifyTest, WorkedExamplesVerifyAndDamagedOnesDoNot) {
  for (const auto& ex : DnssecExamples()) {
    SCOPED_TRACE(ex.source);
    const auto rrset = ex.RRset();
    const RrsigData rrsig = ex.Rrsig();
    const DnskeyData key = ex.Key();
    const std::uint32_t now = ex.During();
    // VerifyRrsig judges one signature with one key, VerifyRRset picks among lists of both; on the
    // same single pair they must agree.
    const auto one = VerifyRrsig(rrsig, rrset, key, NameOf(ex.zone), now);
    EXPECT_EQ(one.status, DnssecStatus::kValid) << one.detail;
    const auto verdict = VerifyRRset(rrset, Sigs{rrsig}, Keys{key}, NameOf(ex.zone), now);
    EXPECT_TRUE(verdict.valid()) << verdict.detail;
    ASSERT_TRUE(verdict.rrsig.has_value());
    EXPECT_EQ(verdict.rrsig->key_tag, ex.key_tag);

    // Owner and zone in other letter cases, and the TTL counted down by a
    // cache: the canonical form makes them the same.
    auto shouting = rrset;
    for (auto& rr : shouting) {
      rr.owner = NameOf(std::string(ex.owner) == "example.com." ? "EXAMPLE.com." : "WWW.Example.NET.");
      rr.ttl = 42;
    }
    EXPECT_EQ(Judge(ex, shouting, {rrsig}, {key}, now), DnssecStatus::kValid);
    DnsName upper = NameOf(ex.zone);
    for (auto& label : upper.labels) label = AsciiUpper(label);
    EXPECT_TRUE(VerifyRRset(rrset, Sigs{rrsig}, Keys{key}, upper, now).valid());

    // Each kind of damage: the signature, the data, another original TTL.
    RrsigData bad = rrsig;
    // For a 64-byte ECDSA or Ed25519 signature this is byte 32, the first of its second half. The
    // size stays right, so the arithmetic has to notice the change.
    bad.signature[bad.signature.size() / 2] ^= 0x01;
    EXPECT_EQ(Judge(ex, rrset, {bad}, {key}, now), DnssecStatus::kBogus);
    auto changed = rrset;
    changed.front().rdata.back() ^= 0x01;
    EXPECT_EQ(Judge(ex, changed, {rrsig}, {key}, now), DnssecStatus::kBogus);
    bad = rrsig;
    // The original TTL is among the signed fields and also replaces the TTL of each record, so one
    // second more changes the hashed bytes in both places.
    bad.original_ttl += 1;
    EXPECT_EQ(Judge(ex, rrset, {bad}, {key}, now), DnssecStatus::kBogus);
    bad = rrsig;
    bad.signature.pop_back();
    EXPECT_EQ(Judge(ex, rrset, {bad}, {key}, now), DnssecStatus::kBogus);

    // The window's edges belong to it.
    EXPECT_EQ(Judge(ex, rrset, {rrsig}, {key}, rrsig.inception), DnssecStatus::kValid);
    EXPECT_EQ(Judge(ex, rrset, {rrsig}, {key}, rrsig.expiration), DnssecStatus::kValid);
    EXPECT_EQ(Judge(ex, rrset, {rrsig}, {key}, rrsig.expiration + 1), DnssecStatus::kExpired);
    EXPECT_EQ(Judge(ex, rrset, {rrsig}, {key}, rrsig.inception - 1), DnssecStatus::kNotYetValid);
  }
}

TEST(DnssecVerifyTest, EachReasonASignatureFails) {
  const auto& ex = DnssecExamples()[2];  // ECDSA P-256
  const auto rrset = ex.RRset();
  const RrsigData good = ex.Rrsig();
  const DnskeyData key = ex.Key();
  const std::uint32_t now = ex.During();
  // Applies one change to a copy, so that good stays whole for the other cases; key_with does the
  // same for the key.
  const auto with = [&](auto change) {
    RrsigData r = good;
    change(r);
    return r;
  };
  const auto key_with = [&](auto change) {
    DnskeyData k = key;
    change(k);
    return k;
  };
  const DnskeyData other_key = DnssecExamples()[3].Key();
  struct Case {
    const char* what;
    std::vector<RrsigData> rrsigs;
    std::vector<DnskeyData> keys;
    DnssecStatus status;
  };
  const Case cases[] = {
      {"no RRSIG", {}, {key}, DnssecStatus::kMissingSignature},
      {"the signer in capitals",
       {with([](RrsigData& r) { r.signer = NameOf("EXAMPLE.net."); })},
       {key},
       DnssecStatus::kValid},
      {"the signer another zone",
       {with([](RrsigData& r) { r.signer = NameOf("example.org."); })},
       {key},
       DnssecStatus::kWrongSigner},
      {"the signer the parent",
       {with([](RrsigData& r) { r.signer = NameOf("net."); })},
       {key},
       DnssecStatus::kWrongSigner},
      {"an algorithm not supported",
       {with([](RrsigData& r) { r.algorithm = 16; })},
       {key},
       DnssecStatus::kUnsupportedAlgorithm},
      {"no key with the tag", {with([](RrsigData& r) { r.key_tag ^= 1; })}, {key}, DnssecStatus::kUnknownKey},
      {"the key's zone bit clear",
       {good},
       {key_with([](DnskeyData& k) { k.flags = 1; })},
       DnssecStatus::kUnknownKey},
      {"the key's protocol not 3",
       {good},
       {key_with([](DnskeyData& k) { k.protocol = 2; })},
       DnssecStatus::kUnknownKey},
      {"the key of another algorithm",
       {good},
       {key_with([](DnskeyData& k) { k.algorithm = 8; })},
       DnssecStatus::kUnknownKey},
      {"no keys at all", {good}, {}, DnssecStatus::kUnknownKey},
      {"another key first, then the right one", {good}, {other_key, key}, DnssecStatus::kValid},
      {"labels above the owner's", {with([](RrsigData& r) { r.labels = 4; })}, {key}, DnssecStatus::kBogus},
      {"an expired RRSIG beside a valid one",
       {with([](RrsigData& r) { r.expiration = r.inception + 1; }), good},
       {key},
       DnssecStatus::kValid},
      {"an unsupported RRSIG beside an expired one",
       {with([](RrsigData& r) { r.algorithm = 253; }),
        with([](RrsigData& r) { r.expiration = r.inception + 1; })},
       {key},
       DnssecStatus::kExpired},
      {"an expired RRSIG beside one of an unknown key",
       {with([](RrsigData& r) { r.expiration = r.inception + 1; }),
        with([](RrsigData& r) { r.key_tag ^= 1; })},
       {key},
       DnssecStatus::kUnknownKey},
      {"another zone's RRSIG beside an unsupported one",
       {with([](RrsigData& r) { r.signer = NameOf("example.org."); }),
        with([](RrsigData& r) { r.algorithm = 16; })},
       {key},
       DnssecStatus::kUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verdict = VerifyRRset(rrset, c.rrsigs, c.keys, NameOf(ex.zone), now);
    EXPECT_EQ(verdict.status, c.status) << verdict.detail;
    EXPECT_EQ(verdict.detail.empty(), c.status == DnssecStatus::kValid) << verdict.detail;
    // The verdict names an RRSIG whenever there was one to judge, even if all failed; only the
    // case without RRSIGs has none.
    EXPECT_EQ(verdict.rrsig.has_value(), !c.rrsigs.empty());
  }
  // The owner must lie in the zone that signed.
  auto outside = rrset;
  outside.front().owner = NameOf("www.example.org.");
  EXPECT_EQ(VerifyRRset(outside, Sigs{good}, Keys{key}, NameOf("example.net."), now).status,
            DnssecStatus::kWrongSigner);
  EXPECT_EQ(DnssecStatusText(DnssecStatus::kBogus), "does not verify");
  EXPECT_EQ(DnssecStatusText(DnssecStatus::kUnknownKey), "unknown key");
}

TEST(DnssecVerifyTest, ValidityWindowsCountInSerialNumberArithmetic) {
  // With the times changed the signature no longer verifies: "does not
  // verify" means the window was passed, the other two that it was not.
  const auto& ex = DnssecExamples()[2];
  struct Case {
    std::uint32_t inception, expiration, now;
    DnssecStatus status;
    std::int64_t seconds_left;
  };
  // The seconds left are expiration minus now, taken modulo 2^32 and read as a signed number:
  // 0x100 - 0xFFFFFFF0 gives 0x110, or 272 seconds, across the wrap. In the last case now is
  // 0x80000001 past the expiration, which reads as 0x7FFFFFFF before it, so the window seems still
  // to come.
  const Case cases[] = {
      {1000, 2000, 1500, DnssecStatus::kBogus, 500},
      {1000, 2000, 2001, DnssecStatus::kExpired, -1},
      {1000, 2000, 999, DnssecStatus::kNotYetValid, 1001},
      // Across the wrap of the 32-bit counter (2106).
      {0xFFFFFF00u, 0x00000100u, 0xFFFFFFF0u, DnssecStatus::kBogus, 0x110},
      {0xFFFFFF00u, 0x00000100u, 0x00000050u, DnssecStatus::kBogus, 0xB0},
      {0xFFFFFF00u, 0x00000100u, 0x00000101u, DnssecStatus::kExpired, -1},
      {0xFFFFFF00u, 0x00000100u, 0xFFFFFE00u, DnssecStatus::kNotYetValid, 0x300},
      // A moment more than 68 years away counts from the other side.
      {1000, 2000, 2000u + 0x80000001u, DnssecStatus::kNotYetValid, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inception) + ".." + std::to_string(c.expiration) + " at " +
                 std::to_string(c.now));
    RrsigData rrsig = ex.Rrsig();
    rrsig.inception = c.inception;
    rrsig.expiration = c.expiration;
    const auto verdict = VerifyRRset(ex.RRset(), Sigs{rrsig}, Keys{ex.Key()}, NameOf(ex.zone), c.now);
    EXPECT_EQ(verdict.status, c.status) << verdict.detail;
    EXPECT_EQ(DnssecSecondsToExpiry(rrsig, c.now), c.seconds_left);
  }
  // The detail gives the expiration, not the moment of the check, which is one second later. The
  // time is written in digits from year to second, and is the same second as 1284026679 below.
  const auto expired =
      VerifyRRset(ex.RRset(), Sigs{ex.Rrsig()}, Keys{ex.Key()}, NameOf(ex.zone), ex.Rrsig().expiration + 1);
  EXPECT_EQ(expired.detail, "the RRSIG of key 55648 (algorithm 13) expired at 20100909100439");
  EXPECT_EQ(DnssecTime(std::chrono::system_clock::time_point(std::chrono::seconds(1284026679))), 1284026679u);
}

// ---- Canonical form ------------------------------------------------------------------------

DnsBytes Txt(std::string_view s) {
  // One character string: a length byte, then the bytes as given. The length is cast to a single
  // byte, so s may have at most 255. The length byte also counts in sorting: Txt("ab") is 2, a, b
  // and comes after Txt("b"), which is 1, b.
  DnsBytes b(s.size() + 1);
  b[0] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// Writes a name in full wire form, without compression and with its letters as given: NS1.Example.
// becomes 3 NS1 7 Example 0, and the root a single zero.
DnsBytes Wire(std::string_view name) {
  DnsBytes b;
  for (const auto& label : NameOf(name).labels) {
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  b.push_back(0);
  return b;
}

DnsBytes Cat(std::initializer_list<DnsBytes> parts) {
  DnsBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Checks two steps of verification without any key: CanonicalRRset, which rewrites and sorts the
// records, and DnssecSignedData, which lays the same records out as the bytes to be hashed.
TEST(DnssecVerifyTest, CanonicalFormOfRRsets) {
  struct Case {
    const char* what;
    const char* owner;  // of every record
    std::uint16_t type;
    std::vector<DnsBytes> rdata;
    std::uint8_t labels;
    const char* signed_owner;
    std::vector<DnsBytes> canonical;  // in order
  };
  // The five 32-bit numbers that follow the two names in SOA data; they must pass through
  // unchanged.
  const DnsBytes soa_tail = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5};
  // The sorting case turns on the length byte: the empty string starts with 0, a, b and 0x80 with
  // 1, ab with 2, hence that order. Within length 1, 0x80 comes after b only if bytes are compared
  // as unsigned. In the wildcard cases a labels field below the owner's count keeps that many
  // labels from the right: a.B.example.com. with 2 becomes *.example.com. The asterisk of a
  // wildcard owner is not counted, so *.Example.com. with 2 stays a wildcard. The MX records
  // become equal only once lowered, so duplicates must be removed after that step.
  const Case cases[] = {
      {"owner in lower case", "WWW.Example.NET.", kDnsTypeTXT, {Txt("x")}, 3, "www.example.net.", {Txt("x")}},
      {"TXT data keeps its case", "a.example.", kDnsTypeTXT, {Txt("MiXeD")}, 2, "a.example.", {Txt("MiXeD")}},
      {"data sorted as unsigned bytes, shorter first",
       "a.example.",
       kDnsTypeTXT,
       {Txt("\x80"), Txt("b"), Txt("ab"), Txt("a"), Txt("")},
       2,
       "a.example.",
       {Txt(""), Txt("a"), Txt("b"), Txt("\x80"), Txt("ab")}},
      {"a missing byte sorts before a zero byte",
       "a.example.",
       65280,
       {{1, 0}, {1}},
       2,
       "a.example.",
       {{1}, {1, 0}}},
      {"duplicates removed",
       "a.example.",
       kDnsTypeTXT,
       {Txt("b"), Txt("a"), Txt("b")},
       2,
       "a.example.",
       {Txt("a"), Txt("b")}},
      {"names in MX data lowered, then equal ones merged",
       "example.",
       kDnsTypeMX,
       {Cat({{0, 10}, Wire("Mail.EXAMPLE.")}), Cat({{0, 10}, Wire("mail.example.")})},
       1,
       "example.",
       {Cat({{0, 10}, Wire("mail.example.")})}},
      {"names in NS data lowered",
       "example.",
       kDnsTypeNS,
       {Wire("NS1.Example."), Wire("ns0.example.")},
       1,
       "example.",
       {Wire("ns0.example."), Wire("ns1.example.")}},
      {"names in SOA data lowered",
       "example.",
       kDnsTypeSOA,
       {Cat({Wire("NS1.Example."), Wire("HostMaster.Example."), soa_tail})},
       1,
       "example.",
       {Cat({Wire("ns1.example."), Wire("hostmaster.example."), soa_tail})}},
      {"names in SRV data lowered",
       "_sip._tcp.example.",
       33,
       {Cat({{0, 1, 0, 2, 0x13, 0xC4}, Wire("SIP.Example.")})},
       3,
       "_sip._tcp.example.",
       {Cat({{0, 1, 0, 2, 0x13, 0xC4}, Wire("sip.example.")})}},
      {"NSEC data keeps its case",
       "a.example.",
       kDnsTypeNSEC,
       {Cat({Wire("B.Example."), {0, 1, 0x40}})},
       2,
       "a.example.",
       {Cat({Wire("B.Example."), {0, 1, 0x40}})}},
      {"the signer in RRSIG data lowered",
       "a.example.",
       kDnsTypeRRSIG,
       {Cat({DnsBytes(18, 7), Wire("EXAMPLE."), {9, 9}})},
       2,
       "a.example.",
       {Cat({DnsBytes(18, 7), Wire("example."), {9, 9}})}},
      {"a wildcard expansion signed as its wildcard",
       "a.B.example.com.",
       kDnsTypeTXT,
       {Txt("w")},
       2,
       "*.example.com.",
       {Txt("w")}},
      {"a wildcard expansion one label deep",
       "x.Example.com.",
       kDnsTypeTXT,
       {Txt("w")},
       2,
       "*.example.com.",
       {Txt("w")}},
      {"the wildcard owner itself",
       "*.Example.com.",
       kDnsTypeTXT,
       {Txt("w")},
       2,
       "*.example.com.",
       {Txt("w")}},
      {"the labels field of the whole owner",
       "x.example.com.",
       kDnsTypeTXT,
       {Txt("w")},
       3,
       "x.example.com.",
       {Txt("w")}},
      {"a wildcard at the root's child", "a.b.com.", kDnsTypeTXT, {Txt("w")}, 1, "*.com.", {Txt("w")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DnsWireRecord> rrset;
    for (const auto& d : c.rdata) rrset.push_back(DnsWireRecord{NameOf(c.owner), c.type, kDnsClassIN, 42, d});
    RrsigData rrsig;
    rrsig.type_covered = c.type;
    rrsig.labels = c.labels;
    rrsig.original_ttl = 3600;
    // Capitals here test that the signer is lowered in the signed data. The fields not set stay
    // zero, which the expected bytes rely on.
    rrsig.signer = NameOf("Example.");
    auto canonical = CanonicalRRset(rrset, rrsig);
    ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
    ASSERT_EQ(canonical->size(), c.canonical.size());
    for (std::size_t i = 0; i < c.canonical.size(); ++i) {
      EXPECT_EQ((*canonical)[i].owner, NameOf(c.signed_owner)) << DnsNameText((*canonical)[i].owner);
      EXPECT_EQ((*canonical)[i].ttl, 3600u);
      EXPECT_EQ((*canonical)[i].rdata, c.canonical[i]) << i;
    }
    // The signed data: the RRSIG's fields with the signer lowered, then the
    // records in that order.
    auto data = DnssecSignedData(rrsig, rrset);
    ASSERT_TRUE(data.has_value());
    // Type covered, algorithm 0, labels, then the original TTL, where 0x0E10 is 3600. The ten zero
    // bytes are expiration, inception and key tag, of 4, 4 and 2 bytes. The signature itself is
    // left out, as it cannot cover itself.
    DnsBytes expected = Cat({{static_cast<std::uint8_t>(c.type >> 8), static_cast<std::uint8_t>(c.type), 0,
                              c.labels, 0, 0, 0x0E, 0x10},
                             DnsBytes(10, 0),
                             Wire("example.")});
    for (const auto& d : c.canonical) {
      // Per record: owner, type, class 1, original TTL, a two-byte data length and the data. The
      // length is that of the canonical data, and a merged duplicate appears once.
      expected =
          Cat({expected,
               Wire(c.signed_owner),
               {static_cast<std::uint8_t>(c.type >> 8), static_cast<std::uint8_t>(c.type), 0, 1, 0, 0, 0x0E,
                0x10, static_cast<std::uint8_t>(d.size() >> 8), static_cast<std::uint8_t>(d.size())},
               d});
    }
    EXPECT_EQ(*data, expected);
  }
}

// CanonicalRRset must refuse records that cannot be one signed RRset rather than produce bytes for
// them, and CanonicalRdata must refuse data whose fields do not read to the end.
TEST(DnssecVerifyTest, RRsetsTheCanonicalFormRefuses) {
  const auto txt = [](const char* owner, std::uint16_t type, DnsBytes rdata) {
    return DnsWireRecord{NameOf(owner), type, kDnsClassIN, 60, std::move(rdata)};
  };
  struct Case {
    const char* what;
    std::vector<DnsWireRecord> rrset;
    std::uint8_t labels;
    const char* error;
  };
  // The wildcard owner *.example. counts as one label without its asterisk, so 2 is already too
  // many; a.example. has two, so 3 is.
  const Case cases[] = {
      {"no records", {}, 1, "the RRset is empty"},
      {"labels above the owner's", {txt("a.example.", kDnsTypeTXT, Txt("x"))}, 3, "counts 3 labels"},
      {"labels above a wildcard owner's", {txt("*.example.", kDnsTypeTXT, Txt("x"))}, 2, "counts 2 labels"},
      {"two owners",
       {txt("a.example.", kDnsTypeTXT, Txt("x")), txt("b.example.", kDnsTypeTXT, Txt("y"))},
       2,
       "mixes owners"},
      {"another type than covered",
       {txt("a.example.", kDnsTypeMX, Cat({{0, 1}, Wire("m.example.")}))},
       2,
       "is not the type the RRSIG covers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RrsigData rrsig;
    rrsig.type_covered = kDnsTypeTXT;
    rrsig.labels = c.labels;
    auto canonical = CanonicalRRset(c.rrset, rrsig);
    ASSERT_FALSE(canonical.has_value());
    EXPECT_NE(canonical.error().message().find(c.error), std::string::npos) << canonical.error().message();
  }
  // Data with names that does not read.
  struct Bad {
    std::uint16_t type;
    DnsBytes rdata;
    const char* error;
  };
  // Offsets count from the start of the record data. The name a.example. takes 2 + 8 + 1 = 11
  // bytes, so the stray byte after it is at 11. In the data of type 35 two 2-byte fields fill
  // bytes 0 to 3 and the string u bytes 4 and 5; the 5 at byte 6 promises a string of 6 bytes with
  // its length, and nothing follows. SOA needs 20 bytes after its names and gets 19.
  const Bad bad[] = {
      {kDnsTypeMX, {0}, "record data of type 15: ends inside a field of 2 bytes at byte 0"},
      {kDnsTypeNS, {0xC0, 0x0C}, "record data of type 2: name is compressed at byte 0"},
      {kDnsTypeCNAME, Cat({Wire("a.example."), {0}}), "has bytes after its last field at byte 11"},
      {kDnsTypeSOA, Cat({Wire("a."), Wire("b."), DnsBytes(19, 0)}), "ends inside a field of 20 bytes"},
      {35, {0, 1, 0, 2, 1, 'u', 5}, "record data of type 35: ends inside a field of 6 bytes at byte 6"},
      {38, {129}, "prefix length above 128"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.type);
    auto out = CanonicalRdata(b.type, b.rdata);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message().find(b.error), std::string::npos) << out.error().message();
  }
  // NAPTR and A6 read through to their names.
  auto naptr = CanonicalRdata(35, Cat({{0, 1, 0, 2, 1, 'U', 0, 0}, Wire("A.Example.")}));
  ASSERT_TRUE(naptr.has_value()) << naptr.error().message();
  EXPECT_EQ(*naptr, Cat({{0, 1, 0, 2, 1, 'U', 0, 0}, Wire("a.example.")}));
  // A prefix length of 64 leaves 128 - 64 = 64 bits of address, the eight bytes that stand between
  // it and the name.
  auto a6 = CanonicalRdata(38, Cat({{64}, DnsBytes(8, 1), Wire("P.Example.")}));
  ASSERT_TRUE(a6.has_value()) << a6.error().message();
  EXPECT_EQ(*a6, Cat({{64}, DnsBytes(8, 1), Wire("p.example.")}));
}

// ---- Finding the records in a reply -------------------------------------------------------------

TEST(DnssecVerifyTest, FindsTheRRsetAndItsSignaturesInASection) {
  // The section mixes the wanted A records with an RRSIG over another type, an A record of another
  // owner and the right RRSIG last, so owner, type and type covered must all be matched.
  const auto& ex = DnssecExamples()[2];
  auto rrsig = MakeRrsigRecord(NameOf("WWW.example.net."), 3600, ex.Rrsig());
  ASSERT_TRUE(rrsig.has_value());
  RrsigData other_type = ex.Rrsig();
  other_type.type_covered = kDnsTypeTXT;
  auto rrsig_txt = MakeRrsigRecord(NameOf("www.example.net."), 3600, other_type);
  ASSERT_TRUE(rrsig_txt.has_value());
  std::vector<DnsWireRecord> section = ex.RRset();
  section.push_back(*rrsig_txt);
  section.push_back(DnsWireRecord{NameOf("other.example.net."), kDnsTypeA, kDnsClassIN, 60, {192, 0, 2, 2}});
  section.push_back(*rrsig);
  auto found = FindSignedRRset(section, NameOf("www.EXAMPLE.net."), kDnsTypeA);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->records, ex.RRset());
  ASSERT_EQ(found->rrsigs.size(), 1u);
  EXPECT_EQ(found->rrsigs[0], ex.Rrsig());
  EXPECT_TRUE(
      VerifyRRset(found->records, found->rrsigs, Keys{ex.Key()}, NameOf(ex.zone), ex.During()).valid());

  // The first two bytes would read as type 258, not A, yet the whole search fails: an RRSIG at the
  // owner that does not decode is reported, not skipped.
  section.push_back(DnsWireRecord{NameOf("www.example.net."), kDnsTypeRRSIG, kDnsClassIN, 60, {1, 2, 3}});
  auto broken = FindSignedRRset(section, NameOf("www.example.net."), kDnsTypeA);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("RRSIG record data ends inside"), std::string::npos);

  // A record of another type, here the A record, is passed over, while a DNSKEY that does not
  // decode makes the call fail.
  auto keys = DecodeDnskeys(Records{MakeDnskeyRecord(NameOf(ex.zone), 60, ex.Key()), section.front()});
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front(), ex.Key());
  EXPECT_FALSE(DecodeDnskeys(Records{DnsWireRecord{NameOf(ex.zone), kDnsTypeDNSKEY, kDnsClassIN, 60, {1}}})
                   .has_value());
}

// ---- Keys that cannot be used -----------------------------------------------------------------------

TEST(DnssecVerifyTest, KeysThatCannotBeUsedAreRefused) {
  const DnsBytes data = {1, 2, 3};
  // 64 bytes would be 512 bits; the top byte 0x7F has its highest bit clear, which leaves 511, one
  // below the least size allowed.
  const DnsBytes modulus_511 = [] {
    DnsBytes m(64, 0xFF);
    m[0] = 0x7F;
    return m;
  }();
  // Builds the short key form: one length byte, exponent, modulus. The exponent may be at most 255
  // bytes, as its size is cast to that one byte.
  const auto rsa = [](DnsBytes exponent, DnsBytes modulus) {
    DnsBytes key = {static_cast<std::uint8_t>(exponent.size())};
    key.insert(key.end(), exponent.begin(), exponent.end());
    key.insert(key.end(), modulus.begin(), modulus.end());
    return key;
  };
  struct Case {
    const char* what;
    std::uint8_t algorithm;
    DnsBytes key;
    const char* error;  // empty: the key is taken, the signature does not verify
  };
  // In the long form a leading 0 announces a two-byte length: {0, 1} has just one of them, and {0,
  // 0, 0, 1} gives a length of zero. In {1, 3} the exponent 3 uses up the data. Sizes count bits
  // of the modulus: 513 bytes are 4104, and 127 bytes are 1016, which is too small only because
  // algorithm 10 asks for 1024.
  const Case cases[] = {
      {"RSA: empty", 8, {}, "is empty"},
      {"RSA: long exponent length cut", 8, {0, 1}, "ends inside its exponent length"},
      {"RSA: exponent of zero bytes", 8, {0, 0, 0, 1}, "has an empty exponent"},
      {"RSA: no modulus", 8, {1, 3}, "has no modulus"},
      {"RSA: leading zero in the modulus", 8, rsa({3}, DnsBytes(65, 0)), "leading zero"},
      {"RSA: 511 bits", 8, rsa({3}, modulus_511), "511 bits, outside 512 to 4096"},
      {"RSA: 4104 bits", 8, rsa({3}, DnsBytes(513, 0xFF)), "4104 bits, outside 512 to 4096"},
      {"RSA/SHA-512: 1016 bits", 10, rsa({3}, DnsBytes(127, 0xFF)), "1016 bits, outside 1024 to 4096"},
      {"RSA: exponent longer than the modulus", 8, rsa(DnsBytes(65, 1), DnsBytes(64, 0xFF)), "longer"},
      {"ECDSA P-256: 63 bytes", 13, DnsBytes(63, 1), "63 bytes, not 64"},
      {"ECDSA P-384: 64 bytes", 14, DnsBytes(64, 1), "64 bytes, not 96"},
      {"Ed25519: 31 bytes", 15, DnsBytes(31, 1), "31 bytes, not 32"},
      {"unsupported", 16, DnsBytes(57, 1), "DNSSEC algorithm 16 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = VerifyDnssecSignature(c.algorithm, c.key, data, DnsBytes(64, 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
  }
  auto unsupported = VerifyDnssecSignature(16, DnsBytes(57, 1), data, DnsBytes(114, 1));
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_TRUE(unsupported.error().Is(kDnssecUnsupportedAlgorithm));

  // A point off the curve, and signatures of the wrong size or out of
  // range: never valid, whether the library refuses the key or only the
  // signature.
  const auto& ex = DnssecExamples()[2];
  const auto off_curve = VerifyDnssecSignature(13, DnsBytes(64, 1), data, DnsBytes(64, 1));
  EXPECT_FALSE(off_curve.has_value() && *off_curve);
  // Too short, too long, both numbers zero, and both above the order of the curve. The key is
  // good, so each must give false and not an error.
  for (const DnsBytes& sig : {DnsBytes(63, 1), DnsBytes(65, 1), DnsBytes(64, 0), DnsBytes(64, 0xFF)}) {
    auto r = VerifyDnssecSignature(13, ex.Key().public_key, data, sig);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(*r);
  }
  const auto& ed = DnssecExamples()[4];
  // Here 0xFF makes S larger than the order of the group, which Ed25519 must refuse.
  for (const DnsBytes& sig : {DnsBytes(63, 1), DnsBytes(64, 0xFF)}) {
    auto r = VerifyDnssecSignature(15, ed.Key().public_key, data, sig);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(*r);
  }
  // Through the judgement, a key that cannot be used is a signature that
  // does not verify. (The key ends in a zero byte, so its key tag stays.)
  DnskeyData broken = ex.Key();
  ASSERT_EQ(broken.public_key.back(), 0);
  broken.public_key.pop_back();
  // The tag is a sum over byte positions: a zero byte at the end adds nothing, so the shorter key
  // is still found by its tag. With another tag the verdict would be kUnknownKey and the check of
  // the key's size would not be reached.
  ASSERT_EQ(DnskeyKeyTag(broken), ex.key_tag);
  const auto verdict = VerifyRRset(ex.RRset(), Sigs{ex.Rrsig()}, Keys{broken}, NameOf(ex.zone), ex.During());
  EXPECT_EQ(verdict.status, DnssecStatus::kBogus);
  EXPECT_NE(verdict.detail.find("cannot be used: ECDSA key of algorithm 13 is 63 bytes, not 64"),
            std::string::npos)
      << verdict.detail;
  const auto one = VerifyRrsig(ex.Rrsig(), ex.RRset(), broken, NameOf(ex.zone), ex.During());
  EXPECT_EQ(one.status, DnssecStatus::kBogus);
}

// Known digests of the message abc, one for each hash listed. A mix-up between the values of
// DnssecHash would show at once, as the digests are 20, 32, 48 and 64 bytes long.
TEST(DnssecVerifyTest, DigestsOfTheDsTypes) {
  const DnsBytes abc = {'a', 'b', 'c'};
  struct Case {
    DnssecHash hash;
    const char* hex;
  };
  const Case cases[] = {
      {DnssecHash::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DnssecHash::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DnssecHash::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {DnssecHash::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto digest = DnssecDigest(c.hash, abc);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, testing::FromHex(c.hex)) << c.hex;
  }
}

}  // namespace
}  // namespace quillon
