// The doctor's DNSSEC judgement over answers made in the test, with keys
// and signatures made by OpenSSL: the cases the stand-in cannot serve (an
// unsigned zone with a DS left at its parent, a key roll-over whose new key
// the DS names before it signs the key set, a nameserver without the keys
// its peers serve, a zone signed only with an algorithm not checked here,
// answers that never came, a DS look-up that failed, a DS set validators
// cannot follow, signatures just outside their window, a revoked key).
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "debug.h"
#include "dnssec/dnssec_records.h"
#include "doctor/dnssec_checks.h"
#include "doctor/findings.h"
#include "support/capture_stream.h"
#include "support/dnssec_signer_posix.h"
#include "support/dnssec_vectors.h"

namespace quillon {
namespace {

using testing::MakeKey;
using testing::NameOf;
using testing::SignRRset;
using testing::TestKey;
using Records = std::vector<DnsWireRecord>;

constexpr std::uint32_t kNow = 1700000000;
const char* const kZone = "example.test.";
const char* const kName = "_acme-challenge.www.example.test.";

DnsExchangeResult Answer(const Records& answers) {
  DnsExchangeResult r;
  r.has_reply = true;
  r.reply = MakeDnsReply(MakeDnsQuery(7, NameOf(kZone), kDnsTypeSOA, false, kDnsEdnsUdpSize));
  r.reply.header.aa = true;
  r.reply.answers = answers;
  return r;
}

DnsWireRecord Rrsig(const RrsigData& rrsig) { return *MakeRrsigRecord(NameOf(kZone), 300, rrsig); }

// A nameserver's answers: the SOA signed with `data_key`, the key set
// signed with each of `set_signers`.
ZoneSignatureAnswers Served(const std::string& where, const std::vector<const TestKey*>& keys,
                            const TestKey& data_key, const std::vector<const TestKey*>& set_signers) {
  const DnsName zone = NameOf(kZone);
  ZoneSignatureAnswers a;
  a.where = where;
  DnsSoaData soa{NameOf("ns1.example.test."), NameOf("admin.example.test."), 1, 3600, 600, 86400, 60};
  const Records soa_set = {*MakeSoaRecord(zone, 300, soa)};
  a.soa = Answer({soa_set[0], Rrsig(SignRRset(data_key, soa_set, zone, 2, kNow - 3600, kNow + 7 * 86400))});
  Records key_set;
  for (const TestKey* k : keys) key_set.push_back(MakeDnskeyRecord(zone, 300, k->dnskey));
  Records answer = key_set;
  for (const TestKey* k : set_signers) {
    answer.push_back(Rrsig(SignRRset(*k, key_set, zone, 2, kNow - 3600, kNow + 7 * 86400)));
  }
  a.dnskey = Answer(answer);
  return a;
}

DsData DsOf(const TestKey& key) { return *MakeDsData(NameOf(kZone), key.dnskey, kDsDigestSha256); }

// The lines, without the printer's prefix, key tags as K and durations as T.
std::vector<std::string> Report(const std::vector<ZoneSignatureAnswers>& answers,
                                const Result<std::vector<DsData>>& ds, int* problems = nullptr) {
  auto stream = std::make_shared<testing::CaptureStream>();
  const DebugPrintfFunc printer = MakeDebugFunc(true, stream);
  Findings findings(printer);
  ReportZoneSignatures(kName, NameOf(kZone), answers, ds, kNow, findings);
  if (problems != nullptr) *problems = findings.problems();
  static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // Not the hours of the clock skew's allowance ("1 h to 24 h").
  static const std::regex tag(R"((key|keys|for key|,) \d+(?! h))");
  static const std::regex time(R"((expires in) [0-9hms]+)");
  std::vector<std::string> lines;
  const std::string text = stream->text();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line = std::regex_replace(text.substr(start, end - start), prefix, "");
    lines.push_back(std::regex_replace(std::regex_replace(line, tag, "$1 K"), time, "$1 T"));
    start = end + 1;
  }
  return lines;
}

const std::string kAt = std::string("[") + kName + "] ";

TEST(DoctorDnssecTest, UnsignedZoneWithADsLeftAtItsParent) {
  ZoneSignatureAnswers a;
  a.where = "ns1.example.test.";
  a.soa = Answer({});
  a.dnskey = Answer({});
  // A second nameserver's key set cannot be read: its line still comes.
  ZoneSignatureAnswers garbled = a;
  garbled.where = "ns2.example.test.";
  DnsWireRecord bad_key = MakeDnskeyRecord(NameOf(kZone), 300, DnskeyData{});
  bad_key.rdata.resize(2);
  garbled.dnskey = Answer({bad_key});
  const TestKey old = MakeKey(kDnssecAlgEcdsaP256Sha256);
  int problems = 0;
  const auto lines = Report({a, garbled}, std::vector<DsData>{DsOf(old)}, &problems);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "ℹ️ " + kAt + "zone example.test. is not signed: no nameserver serves a DNSKEY at its apex");
  EXPECT_EQ(lines[1].rfind("💀 ns2.example.test.: the DNSKEY answer of example.test.", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 31), ": validators reject its answers") << lines[1];
  EXPECT_EQ(lines[2],
            "💀 " + kAt +
                "zone example.test. is not signed, but its parent has a DS record for it: validators "
                "reject its answers");
  EXPECT_EQ(problems, 2);
}

TEST(DoctorDnssecTest, DsOfANewKeyThatDoesNotSignTheKeySetYet) {
  const TestKey ksk_old = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const TestKey ksk_new = MakeKey(kDnssecAlgEcdsaP256Sha256);
  // Both keys published, the set signed by the old one only; the parent
  // already names the new one.
  const auto a = Served("ns1.example.test.", {&ksk_old, &ksk_new}, ksk_old, {&ksk_old});
  const auto b = Served("ns2.example.test.", {&ksk_old, &ksk_new}, ksk_old, {&ksk_old, &ksk_new});
  int problems = 0;
  const auto lines = Report({a, b}, std::vector<DsData>{DsOf(ksk_new)}, &problems);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ℹ️ " + kAt +
                          "zone example.test. is signed with keys K (ECDSAP256SHA256), K (ECDSAP256SHA256)");
  EXPECT_EQ(lines[1],
            "✅ ns1.example.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T");
  EXPECT_EQ(lines[3],
            "💀 " + kAt +
                "the parent's DS record matches key K (ECDSAP256SHA256) of zone example.test., but the "
                "DNSKEY set that ns1.example.test. serves is not signed with it: validators reject its "
                "answers");
  EXPECT_EQ(problems, 1);
  // Once every nameserver's set carries the new key's signature, it holds.
  EXPECT_EQ(Report({b}, std::vector<DsData>{DsOf(ksk_new), DsOf(ksk_old)}).back(),
            "✅ " + kAt +
                "the parent's DS record matches keys K (ECDSAP256SHA256), K (ECDSAP256SHA256) of zone "
                "example.test., which signs its DNSKEY set");
}

TEST(DoctorDnssecTest, NameserversThatLackTheKeysOrDoNotAnswer) {
  const TestKey key = MakeKey(kDnssecAlgEd25519);
  const auto good = Served("ns1.example.test.", {&key}, key, {&key});
  ZoneSignatureAnswers bare;
  bare.where = "ns2.example.test.";
  bare.soa = Answer({});
  bare.dnskey = Answer({});
  ZoneSignatureAnswers silent;
  silent.where = "ns3.example.test. at 192.0.2.3:53";
  silent.dnskey.error = Error("read: timed out");
  ZoneSignatureAnswers no_address;
  no_address.where = "ns4.example.test.";
  no_address.not_asked = Error("no such name");
  int problems = 0;
  const auto lines = Report({good, bare, silent, no_address},
                            Fail("DNS lookup of example.test.: the servers failed"), &problems);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "ℹ️ " + kAt + "zone example.test. is signed with key K (ED25519)",
          "✅ ns1.example.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
          "💀 ns2.example.test. serves no DNSKEY for zone example.test., which its other nameservers "
          "sign: validators reject its answers",
          "⚠️ ns3.example.test. at 192.0.2.3:53: signatures not checked: no answer to the DNSKEY "
          "question (read: timed out)",
          "⚠️ ns4.example.test.: signatures not checked: no address (no such name)",
          "⚠️ " + kAt +
              "the DS set of zone example.test. could not be looked up: "
              "DNS lookup of example.test.: the servers failed",
      }));
  EXPECT_EQ(problems, 1);

  // Nobody answered: nothing is judged.
  EXPECT_EQ(
      Report({silent}, std::vector<DsData>{}).front(),
      "⚠️ " + kAt + "whether zone example.test. is signed could not be checked: no nameserver answered");
}

// Validators follow only DS records of digest types and algorithms they
// know: a set of others is as none, so the zone counts as unsigned, signed
// or not.
TEST(DoctorDnssecTest, DsSetOfDigestTypesOrAlgorithmsValidatorsDoNotKnow) {
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const auto served = Served("ns1.example.test.", {&key}, key, {&key});
  DsData unknown_digest = DsOf(key);
  unknown_digest.digest_type = 200;
  DsData unknown_algorithm = DsOf(key);
  unknown_algorithm.algorithm = 253;
  const std::string warning =
      "⚠️ " + kAt +
      "the parent's DS records for zone example.test. (DS for key K, K) have only digest types or algorithms "
      "validators do not know: validators treat it as unsigned";
  int problems = -1;
  auto lines = Report({served}, std::vector<DsData>{unknown_digest, unknown_algorithm}, &problems);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], warning);
  EXPECT_EQ(problems, 0);

  ZoneSignatureAnswers bare;
  bare.where = "ns1.example.test.";
  bare.soa = Answer({});
  bare.dnskey = Answer({});
  lines = Report({bare}, std::vector<DsData>{unknown_digest, unknown_algorithm}, &problems);
  EXPECT_EQ(lines.back(), warning);
  EXPECT_EQ(problems, 0);
  // One DS they can follow among them, and it must match.
  lines = Report({served}, std::vector<DsData>{unknown_digest, DsOf(MakeKey(kDnssecAlgEcdsaP256Sha256))},
                 &problems);
  EXPECT_EQ(lines.back().rfind("💀 " + kAt +
                                   "no DS record of the parent matches a key of zone example.test. (DS "
                                   "for key K;",
                               0),
            0u)
      << lines.back();
  EXPECT_EQ(problems, 1);
}

// A signature just outside its window: strict validators reject it, those
// that allow clock skew (Unbound: a tenth of its lifetime, 1 h to 24 h)
// do not, so the line warns; beyond that allowance it is a failure.
TEST(DoctorDnssecTest, SignaturesJustOutsideTheirWindowAndRevokedKeys) {
  const DnsName zone = NameOf(kZone);
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const auto with_soa_window = [&](const TestKey& signer, std::uint32_t inception, std::uint32_t expiration) {
    ZoneSignatureAnswers a = Served("ns1.example.test.", {&key}, key, {&key});
    DnsSoaData soa{NameOf("ns1.example.test."), NameOf("admin.example.test."), 1, 3600, 600, 86400, 60};
    const Records soa_set = {*MakeSoaRecord(zone, 300, soa)};
    a.soa = Answer({soa_set[0], Rrsig(SignRRset(signer, soa_set, zone, 2, inception, expiration))});
    return a;
  };
  const std::string skew =
      ": strict validators reject it now; validators that allow clock skew (Unbound: 10 % of the signature's "
      "lifetime, 1 h to 24 h) still accept it";
  const std::string keys_ok = "; DNSKEY signature valid, expires in T";
  struct Case {
    const char* what;
    std::uint32_t inception, expiration;
    std::string line;
    int problems;
  } cases[] = {
      // Seven days of lifetime allow 16.8 h.
      {"expired half an hour ago", kNow - 7 * 86400, kNow - 1800,
       "⚠️ ns1.example.test.: SOA signature expired 30m0s ago" + keys_ok + skew, 0},
      {"expired 20 hours ago", kNow - 7 * 86400, kNow - 20 * 3600,
       "💀 ns1.example.test.: SOA signature expired 20h0m0s ago" + keys_ok + ": validators reject its answers",
       1},
      // Two hours of lifetime allow the smallest skew, an hour.
      {"expired 50 minutes ago after two hours", kNow - 7200 - 3000, kNow - 3000,
       "⚠️ ns1.example.test.: SOA signature expired 50m0s ago" + keys_ok + skew, 0},
      {"expired 70 minutes ago after two hours", kNow - 7200 - 4200, kNow - 4200,
       "💀 ns1.example.test.: SOA signature expired 1h10m0s ago" + keys_ok + ": validators reject its answers",
       1},
      {"valid in ten minutes", kNow + 600, kNow + 7 * 86400,
       "⚠️ ns1.example.test.: SOA signature not valid yet" + keys_ok + skew, 0},
      {"valid in two days", kNow + 2 * 86400, kNow + 9 * 86400,
       "💀 ns1.example.test.: SOA signature not valid yet" + keys_ok + ": validators reject its answers", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int problems = -1;
    const auto lines =
        Report({with_soa_window(key, c.inception, c.expiration)}, std::vector<DsData>{DsOf(key)}, &problems);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
    EXPECT_EQ(problems, c.problems);
  }

  // The SOA signed with a key of the set that carries the REVOKE flag.
  TestKey revoked = MakeKey(kDnssecAlgEcdsaP256Sha256);
  revoked.dnskey.flags |= kDnskeyFlagRevoke;
  auto a = Served("ns1.example.test.", {&key, &revoked}, revoked, {&key});
  const auto lines = Report({a}, std::vector<DsData>{DsOf(key)});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      "💀 ns1.example.test.: SOA signed with key K, which is revoked; DNSKEY signature valid, expires in T: "
      "validators reject its answers");
}

TEST(DoctorDnssecTest, ZoneSignedOnlyWithAnAlgorithmNotCheckedHere) {
  const DnsName zone = NameOf(kZone);
  DnskeyData ed448;
  ed448.flags = 257;
  ed448.algorithm = 16;
  ed448.public_key = DnsBytes(57, 7);
  const Records key_set = {MakeDnskeyRecord(zone, 300, ed448)};
  ZoneSignatureAnswers a;
  a.where = "ns1.example.test.";
  a.soa = Answer({});
  a.dnskey = Answer(key_set);
  const auto ds = *MakeDsData(zone, ed448, kDsDigestSha256);
  EXPECT_EQ(Report({a}, std::vector<DsData>{ds}),
            (std::vector<std::string>{
                "⚠️ " + kAt +
                    "zone example.test. is signed with ED448 only, which this program does not check: its "
                    "signatures are not checked",
                "✅ " + kAt + "the parent's DS record matches key K (ED448) of zone example.test."}));
}

}  // namespace
}  // namespace quillon
