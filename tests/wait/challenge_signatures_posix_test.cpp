// The judgement of a probe's answer with signatures checked, over answers
// and key sets signed by OpenSSL in the test: each reason a record that is
// there does not count, the zones that are checked as without the switch,
// answers that cannot be used; the chain of trust from the parent's DS; a
// server that serves no keys for a signed zone; signatures in algorithms
// checked here and not; revoked keys; what a worker keeps of the keys; and
// the probe's queries with and without the DO bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnssec/dnssec_crypto.h"
#include "support/dnssec_signer_posix.h"
#include "support/dnssec_vectors.h"
#include "wait/challenge_signatures.h"
#include "wait/probe.h"

namespace quillon {
namespace {

using testing::MakeKey;
using testing::NameOf;
using testing::SignRRset;
using testing::TestKey;
using Outcome = SignedProbeResult::Outcome;
using Records = std::vector<DnsWireRecord>;

constexpr std::uint32_t kNow = 1700000000;
const char* const kZone = "example.test.";
const char* const kName = "_acme-challenge.www.example.test.";
const std::string kContent = "challenge-T3xt";

Records Txt(const char* owner, std::initializer_list<const char*> texts) {
  Records out;
  for (const char* t : texts) out.push_back(*MakeTxtRecord(NameOf(owner), 60, {t}));
  return out;
}

DnsWireRecord Sig(const char* owner, const RrsigData& rrsig) {
  return *MakeRrsigRecord(NameOf(owner), 60, rrsig);
}

DnsExchangeResult Answer(const Records& answers) {
  DnsExchangeResult r;
  r.has_reply = true;
  r.reply = MakeDnsReply(MakeDnsQuery(1, NameOf(kName), kDnsTypeTXT, true, kDnsEdnsUdpSize));
  r.reply.answers = answers;
  return r;
}

// A zone key set signed by its one key.
DnssecZoneKeys Keys(const TestKey& key, std::uint32_t inception = kNow - 3600,
                    std::uint32_t expiration = kNow + 86400) {
  const Records set = {MakeDnskeyRecord(NameOf(kZone), 300, key.dnskey)};
  Records answers = set;
  answers.push_back(Sig(kZone, SignRRset(key, set, NameOf(kZone), 2, inception, expiration)));
  return *ReadDnssecZoneKeys(answers, NameOf(kZone), kNow);
}

// A key set of the DNSKEYs given, with the RRSIGs given over it.
DnssecZoneKeys KeySet(const std::vector<DnskeyData>& keys, const std::vector<const TestKey*>& signers,
                      std::vector<RrsigData> extra_rrsigs = {}) {
  Records set;
  for (const auto& k : keys) set.push_back(MakeDnskeyRecord(NameOf(kZone), 300, k));
  Records answers = set;
  for (const TestKey* k : signers)
    answers.push_back(Sig(kZone, SignRRset(*k, set, NameOf(kZone), 2, kNow - 3600, kNow + 86400)));
  for (const auto& r : extra_rrsigs) answers.push_back(Sig(kZone, r));
  return *ReadDnssecZoneKeys(answers, NameOf(kZone), kNow);
}

// The check of a wait on the zone, with the parent's DS records.
SignatureCheck Check(std::vector<DsData> ds = {}) {
  return SignatureCheck{NameOf(kZone), [] { return kNow; }, std::move(ds), false};
}

DsData DsOf(const DnskeyData& key) { return *MakeDsData(NameOf(kZone), key, kDsDigestSha256); }

// An RRSIG of algorithm 16 (Ed448, not checked here) by the key: all its
// fields are right, its signature bytes are not looked at.
RrsigData Ed448Rrsig(const DnskeyData& key, const Records& rrset, std::uint8_t labels,
                     std::uint32_t inception, std::uint32_t expiration) {
  RrsigData r;
  r.type_covered = rrset.front().type;
  r.algorithm = kDnssecAlgEd448;
  r.labels = labels;
  r.original_ttl = 300;
  r.inception = inception;
  r.expiration = expiration;
  r.key_tag = DnskeyKeyTag(key);
  r.signer = NameOf(kZone);
  r.signature = DnsBytes(114, 0x5A);
  return r;
}

TEST(ChallengeSignaturesTest, RecordCountsOnlyWithAValidSignatureOfTheZone) {
  const DnsName zone = NameOf(kZone);
  const SignatureCheck check = Check();
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const TestKey stranger = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const DnssecZoneKeys keys = Keys(key);
  // The challenge's RRset holds another token too: both are signed as one.
  const Records rrset = Txt(kName, {"other-token", kContent.c_str()});
  const auto signed_by = [&](const TestKey& k, std::uint32_t inception, std::uint32_t expiration) {
    return Sig(kName, SignRRset(k, rrset, zone, 3, inception, expiration));
  };
  RrsigData corrupt = SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60);
  corrupt.signature[3] ^= 0x40;
  RrsigData by_parent = SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60);
  by_parent.signer = NameOf("test.");
  // Signed over one record of the two only.
  const RrsigData partial = SignRRset(key, Txt(kName, {kContent.c_str()}), zone, 3, kNow - 60, kNow + 60);

  struct Case {
    const char* what;
    std::vector<DnsWireRecord> extra;
    Outcome outcome;
    std::string reason_starts;
    bool needs_keys;
  } cases[] = {
      {"valid", {signed_by(key, kNow - 60, kNow + 60)}, Outcome::kServed, "", false},
      {"valid among bad ones",
       {Sig(kName, corrupt), signed_by(stranger, kNow - 60, kNow + 60), signed_by(key, kNow - 60, kNow + 60)},
       Outcome::kServed,
       "",
       false},
      {"unsigned", {}, Outcome::kBadlySigned, "missing signature", false},
      {"expired", {signed_by(key, kNow - 7200, kNow - 1)}, Outcome::kBadlySigned, "expired (", false},
      {"not yet valid",
       {signed_by(key, kNow + 1, kNow + 7200)},
       Outcome::kBadlySigned,
       "not yet valid (",
       false},
      {"a key outside the set",
       {signed_by(stranger, kNow - 60, kNow + 60)},
       Outcome::kBadlySigned,
       "unknown key (",
       true},
      {"corrupt", {Sig(kName, corrupt)}, Outcome::kBadlySigned, "does not verify (", false},
      {"the parent's", {Sig(kName, by_parent)}, Outcome::kBadlySigned, "signed by another zone (", false},
      {"over part of the RRset", {Sig(kName, partial)}, Outcome::kBadlySigned, "does not verify (", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Records answers = rrset;
    answers.insert(answers.end(), c.extra.begin(), c.extra.end());
    const auto judged = JudgeChallengeAnswer(Answer(answers), kContent, check, &keys, kNow);
    EXPECT_EQ(judged.result.outcome, c.outcome) << judged.result.reason;
    EXPECT_EQ(judged.result.reason.rfind(c.reason_starts, 0), 0u) << judged.result.reason;
    EXPECT_EQ(judged.needs_keys, c.needs_keys);
    EXPECT_EQ(judged.missing_key_tag.has_value(), c.needs_keys);
    if (c.needs_keys) {
      EXPECT_EQ(*judged.missing_key_tag, DnskeyKeyTag(stranger.dnskey));
    }
    EXPECT_FALSE(judged.result.unchecked_algorithms);
  }

  // The same record with a key set whose own signature has expired.
  Records answers = rrset;
  answers.push_back(signed_by(key, kNow - 60, kNow + 60));
  const DnssecZoneKeys stale = Keys(key, kNow - 7200, kNow - 10);
  const auto judged = JudgeChallengeAnswer(Answer(answers), kContent, check, &stale, kNow);
  EXPECT_EQ(judged.result.outcome, Outcome::kBadlySigned);
  EXPECT_EQ(judged.result.reason.rfind("its zone's DNSKEY set is expired (", 0), 0u) << judged.result.reason;

  // Keys fetched while their own signature held, judged after it expired:
  // the judge keeps them for the wait, so the moment of judging counts.
  Records lasting = rrset;
  lasting.push_back(signed_by(key, kNow - 60, kNow + 86400));
  const DnssecZoneKeys kept = Keys(key, kNow - 7200, kNow + 100);
  EXPECT_EQ(JudgeChallengeAnswer(Answer(lasting), kContent, check, &kept, kNow).result.outcome,
            Outcome::kServed);
  const auto later = JudgeChallengeAnswer(Answer(lasting), kContent, check, &kept, kNow + 200);
  EXPECT_EQ(later.result.outcome, Outcome::kBadlySigned);
  EXPECT_EQ(later.result.reason.rfind("its zone's DNSKEY set is expired (", 0), 0u) << later.result.reason;
}

TEST(ChallengeSignaturesTest, ZonesCheckedAsWithoutTheSwitchAndAnswersThatDoNotCount) {
  const DnsName zone = NameOf(kZone);
  const SignatureCheck check = Check();
  const TestKey key = MakeKey(kDnssecAlgEd25519);
  const DnssecZoneKeys keys = Keys(key);
  const Records rrset = Txt(kName, {kContent.c_str()});
  const DnssecZoneKeys unsigned_zone = *ReadDnssecZoneKeys(Records{}, zone, kNow);
  const DnskeyData sha1{257, kDnskeyProtocol, kDnssecAlgRsaSha1, {3, 1, 0, 1, 0xC0, 0xFF, 0xEE}};
  const DnssecZoneKeys unchecked =
      *ReadDnssecZoneKeys(Records{MakeDnskeyRecord(zone, 300, sha1)}, zone, kNow);

  // Unsigned: as without the switch.
  auto judged = JudgeChallengeAnswer(Answer(rrset), kContent, check, &unsigned_zone, kNow);
  EXPECT_EQ(judged.result.outcome, Outcome::kServed);
  EXPECT_FALSE(judged.result.unchecked_algorithms);
  // Only algorithms not checked here: counts, flagged.
  judged = JudgeChallengeAnswer(Answer(rrset), kContent, check, &unchecked, kNow);
  EXPECT_EQ(judged.result.outcome, Outcome::kServed);
  EXPECT_TRUE(judged.result.unchecked_algorithms);
  // Keys not yet known: asked for, the record not counted yet.
  judged = JudgeChallengeAnswer(Answer(rrset), kContent, check, nullptr, kNow);
  EXPECT_TRUE(judged.needs_keys);
  EXPECT_FALSE(judged.missing_key_tag.has_value());
  EXPECT_EQ(judged.result.outcome, Outcome::kNotServed);

  // Not served, and no keys asked for: another text, an error, an RRSIG
  // at the record's owner that does not decode.
  Records broken = rrset;
  broken.push_back(Sig(kName, SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60)));
  broken.back().rdata.resize(12);
  DnsExchangeResult failed = Answer(rrset);
  failed.error = Error("the reply does not decode at byte 40");
  for (const auto& [what, answer] : std::vector<std::pair<std::string, DnsExchangeResult>>{
           {"another text", Answer(Txt(kName, {"challenge-t3xt"}))},
           {"no reply", DnsExchangeResult{}},
           {"a partly decoded reply", failed},
           {"an RRSIG cut short", Answer(broken)}}) {
    SCOPED_TRACE(what);
    for (const DnssecZoneKeys* k : {static_cast<const DnssecZoneKeys*>(nullptr), &keys}) {
      judged = JudgeChallengeAnswer(answer, kContent, check, k, kNow);
      EXPECT_EQ(judged.result.outcome, Outcome::kNotServed);
      EXPECT_FALSE(judged.needs_keys);
    }
  }
}

// As a validator follows it: a DS of the parent must name a key of the
// set the server serves, and that key must sign the set; where it breaks,
// nothing the server serves counts, and the zone's line says why even
// before the record is there.
TEST(ChallengeSignaturesTest, KeySetsJudgedByTheParentsDs) {
  const DnsName zone = NameOf(kZone);
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const TestKey next = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const TestKey stranger = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const Records rrset = Txt(kName, {kContent.c_str()});
  const DnsWireRecord sig = Sig(kName, SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60));
  RrsigData corrupt = SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60);
  corrupt.signature[5] ^= 0x10;
  const DnssecZoneKeys own = KeySet({key.dnskey}, {&key});
  // A roll-over: both keys published, the set signed by the old one only.
  const DnssecZoneKeys rolling = KeySet({key.dnskey, next.dnskey}, {&key});
  const DnssecZoneKeys stale =
      KeySet({key.dnskey}, {},
             {SignRRset(key, {MakeDnskeyRecord(zone, 300, key.dnskey)}, zone, 2, kNow - 7200, kNow - 60)});
  const DnssecZoneKeys none = *ReadDnssecZoneKeys(Records{}, zone, kNow);
  const std::string tag = std::to_string(DnskeyKeyTag(key.dnskey));
  const std::string next_tag = std::to_string(DnskeyKeyTag(next.dnskey));

  struct Case {
    const char* what;
    std::vector<DsData> ds;
    const DnssecZoneKeys* keys;
    std::vector<DnsWireRecord> txt;  // the answer; empty: the record is not there
    Outcome outcome;
    std::string reason_starts;
    std::string zone_fault;
  } cases[] = {
      {"the DS names the key", {DsOf(key.dnskey)}, &own, {rrset[0], sig}, Outcome::kServed, "", ""},
      {"one DS of two names it",
       {DsOf(stranger.dnskey), DsOf(key.dnskey)},
       &own,
       {rrset[0], sig},
       Outcome::kServed,
       "",
       ""},
      {"the DS vouches for the keys, not for the record",
       {DsOf(key.dnskey)},
       &own,
       {rrset[0], Sig(kName, corrupt)},
       Outcome::kBadlySigned,
       "does not verify (",
       ""},
      {"a DS of another key",
       {DsOf(stranger.dnskey)},
       &own,
       {rrset[0], sig},
       Outcome::kBadlySigned,
       "no DS record of the parent matches a key of its zone's DNSKEY set",
       "No DS record of the parent matches a key of zone example.test. (DS for key " +
           std::to_string(DnskeyKeyTag(stranger.dnskey)) + "; the zone has key " + tag +
           " (ECDSAP256SHA256)): validators reject its answers"},
      {"the same, the record not there yet",
       {DsOf(stranger.dnskey)},
       &own,
       {},
       Outcome::kNotServed,
       "",
       "No DS record of the parent matches a key of zone example.test. (DS for key " +
           std::to_string(DnskeyKeyTag(stranger.dnskey)) + "; the zone has key " + tag +
           " (ECDSAP256SHA256)): validators reject its answers"},
      {"a DS of the new key, which does not sign the set yet",
       {DsOf(next.dnskey)},
       &rolling,
       {rrset[0], sig},
       Outcome::kBadlySigned,
       "its zone's DNSKEY set is not signed with the key the parent's DS names",
       "The parent's DS record matches key " + next_tag +
           " (ECDSAP256SHA256) of zone example.test., but the zone's DNSKEY set is not signed with it: "
           "validators reject its answers"},
      // Signed with the DS's key, but no longer valid: the server's
      // signatures are stale, as its record's line says.
      {"the set's signature by the DS's key has expired",
       {DsOf(key.dnskey)},
       &stale,
       {rrset[0], sig},
       Outcome::kBadlySigned,
       "its zone's DNSKEY set is expired (the RRSIG of key " + tag,
       ""},
      {"a DS over a server without keys",
       {DsOf(key.dnskey)},
       &none,
       {rrset[0]},
       Outcome::kBadlySigned,
       "serves no DNSKEY for zone example.test., whose parent has a DS record for it",
       "Zone example.test. has a DS record at its parent, but a nameserver serves no DNSKEY for it: "
       "validators reject that nameserver's answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto judged = JudgeChallengeAnswer(Answer(c.txt), kContent, Check(c.ds), c.keys, kNow);
    EXPECT_EQ(judged.result.outcome, c.outcome) << judged.result.reason;
    EXPECT_EQ(judged.result.reason.rfind(c.reason_starts, 0), 0u) << judged.result.reason;
    EXPECT_EQ(judged.result.zone_fault.rfind(c.zone_fault, 0), 0u) << judged.result.zone_fault;
    EXPECT_EQ(judged.result.zone_fault.empty(), c.zone_fault.empty()) << judged.result.zone_fault;
    EXPECT_FALSE(judged.needs_keys);
  }
  // With the DS known, the keys are asked for at the first probe, the
  // record there or not; without it, once the record is there.
  EXPECT_TRUE(
      JudgeChallengeAnswer(Answer({}), kContent, Check({DsOf(key.dnskey)}), nullptr, kNow).needs_keys);
  EXPECT_FALSE(JudgeChallengeAnswer(Answer({}), kContent, Check(), nullptr, kNow).needs_keys);
  EXPECT_FALSE(JudgeChallengeAnswer(DnsExchangeResult{}, kContent, Check({DsOf(key.dnskey)}), nullptr, kNow)
                   .needs_keys);

  // Validators follow only DS records of digest types and algorithms they
  // know; a set without one is as none.
  DsData unknown_digest = DsOf(key.dnskey);
  unknown_digest.digest_type = 200;
  DsData unknown_algorithm = DsOf(key.dnskey);
  unknown_algorithm.algorithm = 200;
  DsData gost = DsOf(key.dnskey);
  gost.digest_type = 3;
  DsData sha384 = *MakeDsData(zone, key.dnskey, kDsDigestSha384);
  const std::vector<DsData> all = {unknown_digest, DsOf(key.dnskey), unknown_algorithm, gost, sha384};
  EXPECT_EQ(DsUsableByValidators(all), (std::vector<DsData>{DsOf(key.dnskey), sha384}));
  EXPECT_TRUE(DsUsableByValidators(std::vector<DsData>{unknown_digest, unknown_algorithm, gost}).empty());
}

// A server that answers the DNSKEY question without keys does not make the
// zone unsigned when its own answers carry the zone's signatures or its
// peers serve keys; and the empty set is asked for again at the next probe.
TEST(ChallengeSignaturesTest, AServerWithoutKeysForASignedZone) {
  const DnsName zone = NameOf(kZone);
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const Records rrset = Txt(kName, {kContent.c_str()});
  RrsigData corrupt = SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60);
  corrupt.signature[5] ^= 0x10;
  RrsigData by_parent = SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60);
  by_parent.signer = NameOf("test.");
  const DnssecZoneKeys none = *ReadDnssecZoneKeys(Records{}, zone, kNow);
  struct Case {
    const char* what;
    Records answer;
    bool peers_serve_keys;
    Outcome outcome;
    std::string reason;
  } cases[] = {
      {"its answers carry a signature of the zone, a broken one",
       {rrset[0], Sig(kName, corrupt)},
       false,
       Outcome::kBadlySigned,
       "serves no DNSKEY for zone example.test., whose answers are signed"},
      {"its peers serve keys",
       {rrset[0]},
       true,
       Outcome::kBadlySigned,
       "serves no DNSKEY for zone example.test., which its other nameservers sign"},
      {"unsigned, and nobody serves keys", {rrset[0]}, false, Outcome::kServed, ""},
      {"a signature of another zone only", {rrset[0], Sig(kName, by_parent)}, false, Outcome::kServed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignatureCheck check = Check();
    check.keys_served = c.peers_serve_keys;
    const auto judged = JudgeChallengeAnswer(Answer(c.answer), kContent, check, &none, kNow);
    EXPECT_EQ(judged.result.outcome, c.outcome);
    EXPECT_EQ(judged.result.reason, c.reason);
    EXPECT_EQ(judged.result.zone_fault, "");
  }

  SignatureCheck check = Check();
  ZoneKeyState state;
  state.Keep(none, check);
  EXPECT_FALSE(check.keys_served);
  state.EndProbe();
  EXPECT_FALSE(state.keys.has_value());
  EXPECT_TRUE(state.WantsFetch(std::nullopt));
  state.Keep(Keys(key), check);
  EXPECT_TRUE(check.keys_served);
  state.EndProbe();
  EXPECT_TRUE(state.keys.has_value());
}

// Validators accept an RRset when any one signature verifies: where the
// signature in an algorithm checked here does not, one in an algorithm not
// checked here whose key the set holds decides, flagged; a revoked key
// verifies nothing.
TEST(ChallengeSignaturesTest, SignaturesOfAlgorithmsCheckedAndNotAndRevokedKeys) {
  const DnsName zone = NameOf(kZone);
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  DnskeyData ed448{257, kDnskeyProtocol, kDnssecAlgEd448, DnsBytes(57, 0x42)};
  DnskeyData other448 = ed448;
  other448.public_key[0] = 0x43;
  const Records rrset = Txt(kName, {kContent.c_str()});
  const RrsigData good = SignRRset(key, rrset, zone, 3, kNow - 60, kNow + 60);
  RrsigData corrupt = good;
  corrupt.signature[5] ^= 0x10;
  const RrsigData by448 = Ed448Rrsig(ed448, rrset, 3, kNow - 60, kNow + 60);
  const Records key_set = {MakeDnskeyRecord(zone, 300, key.dnskey), MakeDnskeyRecord(zone, 300, ed448)};
  const DnssecZoneKeys both = KeySet({key.dnskey, ed448}, {&key});
  RrsigData set_corrupt = SignRRset(key, key_set, zone, 2, kNow - 3600, kNow + 86400);
  set_corrupt.signature[7] ^= 0x01;
  const DnssecZoneKeys both_set_broken = KeySet(
      {key.dnskey, ed448}, {}, {set_corrupt, Ed448Rrsig(ed448, key_set, 2, kNow - 3600, kNow + 86400)});

  struct Case {
    const char* what;
    const DnssecZoneKeys* keys;
    std::vector<RrsigData> rrsigs;
    Outcome outcome;
    bool unchecked_decides;
    std::string reason_starts;
  } cases[] = {
      {"the checked one verifies", &both, {good, by448}, Outcome::kServed, false, ""},
      {"it does not: the unchecked one decides",
       &both,
       {corrupt, by448},
       Outcome::kServed,
       true,
       "does not verify (the RRSIG of key "},
      {"the unchecked one names a key the set lacks",
       &both,
       {corrupt, Ed448Rrsig(other448, rrset, 3, kNow - 60, kNow + 60)},
       Outcome::kBadlySigned,
       false,
       "does not verify ("},
      {"the unchecked one has expired",
       &both,
       {corrupt, Ed448Rrsig(ed448, rrset, 3, kNow - 120, kNow - 60)},
       Outcome::kBadlySigned,
       false,
       "does not verify ("},
      {"the key set's own checked signature is broken",
       &both_set_broken,
       {good, by448},
       Outcome::kServed,
       true,
       "its zone's DNSKEY set does not verify ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Records answer = rrset;
    for (const auto& r : c.rrsigs) answer.push_back(Sig(kName, r));
    const auto judged = JudgeChallengeAnswer(Answer(answer), kContent, Check(), c.keys, kNow);
    EXPECT_EQ(judged.result.outcome, c.outcome) << judged.result.reason;
    EXPECT_EQ(judged.result.unchecked_decides, c.unchecked_decides);
    EXPECT_EQ(judged.result.reason.rfind(c.reason_starts, 0), 0u) << judged.result.reason;
    EXPECT_FALSE(judged.result.unchecked_algorithms);
  }

  // The record signed with a key of the set that carries the REVOKE flag.
  TestKey revoked = MakeKey(kDnssecAlgEcdsaP256Sha256);
  revoked.dnskey.flags |= kDnskeyFlagRevoke;
  const DnssecZoneKeys with_revoked = KeySet({key.dnskey, revoked.dnskey}, {&key, &revoked});
  Records answer = rrset;
  answer.push_back(Sig(kName, SignRRset(revoked, rrset, zone, 3, kNow - 60, kNow + 60)));
  const auto judged = JudgeChallengeAnswer(Answer(answer), kContent, Check(), &with_revoked, kNow);
  EXPECT_EQ(judged.result.outcome, Outcome::kBadlySigned);
  EXPECT_EQ(judged.result.reason, "revoked key (the DNSKEY key " +
                                      std::to_string(DnskeyKeyTag(revoked.dnskey)) +
                                      " (algorithm 13) is revoked)");
  EXPECT_FALSE(judged.needs_keys);
  // A set that only the revoked key signs does not vouch for itself.
  const DnssecZoneKeys signed_by_revoked = KeySet({key.dnskey, revoked.dnskey}, {&revoked});
  EXPECT_EQ(signed_by_revoked.self_signature.status, DnssecStatus::kRevokedKey);
}

TEST(ChallengeSignaturesTest, KeysAreFetchedOnceAndAgainOnlyForANewKeyTag) {
  ZoneKeyState state;
  EXPECT_TRUE(state.WantsFetch(std::nullopt));
  state.NoteFetch(std::nullopt);
  state.keys = DnssecZoneKeys{};
  EXPECT_FALSE(state.WantsFetch(std::nullopt));
  EXPECT_TRUE(state.WantsFetch(4711));
  state.NoteFetch(4711);
  EXPECT_FALSE(state.WantsFetch(4711));
  // A server that names a new tag with each answer is asked a few times only.
  std::uint16_t tag = 1;
  while (state.WantsFetch(tag)) state.NoteFetch(tag++);
  EXPECT_EQ(state.fetches, ZoneKeyState::kMaxKeyFetches);
}

TEST(ChallengeSignaturesTest, QueriesWithTheDoBitOnlyWhenAsked) {
  auto plain = ChallengeQuery(kName);
  auto with_do = ChallengeQuery(kName, true);
  auto keys = ZoneKeysQuery(NameOf("Example.TEST."));
  ASSERT_TRUE(plain && with_do && keys);
  // The OPT record's TTL is the last six bytes but the data length: DO is
  // its bit 15.
  const auto opt_ttl = [](const std::vector<std::uint8_t>& wire) {
    return std::vector<std::uint8_t>(wire.end() - 6, wire.end() - 2);
  };
  EXPECT_EQ(opt_ttl(*plain), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(opt_ttl(*with_do), (std::vector<std::uint8_t>{0, 0, 0x80, 0}));
  EXPECT_EQ(opt_ttl(*keys), (std::vector<std::uint8_t>{0, 0, 0x80, 0}));
  // Everything else as the probe's query: flags, counts, question.
  EXPECT_TRUE(std::equal(plain->begin() + 2, plain->end() - 6, with_do->begin() + 2));
  auto decoded = DecodeDnsMessage(*keys);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.message.header.Flags(), 0x0100);
  EXPECT_EQ(decoded.message.questions.at(0).type, kDnsTypeDNSKEY);
  EXPECT_EQ(decoded.message.questions.at(0).name, NameOf("example.test."));
}

}  // namespace
}  // namespace quillon
