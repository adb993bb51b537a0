// The judgement of a probe's answer with signatures checked, over answers
// and key sets signed by OpenSSL in the test: each reason a record that is
// there does not count, the zones that are checked as without the switch,
// answers that cannot be used; what a worker keeps of the keys; and the
// probe's queries with and without the DO bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "challenge_signatures.h"
#include "dns/dnssec_crypto.h"
#include "probe.h"
#include "support/dnssec_signer_posix.h"
#include "support/dnssec_vectors.h"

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

TEST(ChallengeSignaturesTest, RecordCountsOnlyWithAValidSignatureOfTheZone) {
  const DnsName zone = NameOf(kZone);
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
    const auto judged = JudgeChallengeAnswer(Answer(answers), kContent, zone, &keys, kNow);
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
  const auto judged = JudgeChallengeAnswer(Answer(answers), kContent, zone, &stale, kNow);
  EXPECT_EQ(judged.result.outcome, Outcome::kBadlySigned);
  EXPECT_EQ(judged.result.reason.rfind("its zone's DNSKEY set is expired (", 0), 0u) << judged.result.reason;
}

TEST(ChallengeSignaturesTest, ZonesCheckedAsWithoutTheSwitchAndAnswersThatDoNotCount) {
  const DnsName zone = NameOf(kZone);
  const TestKey key = MakeKey(kDnssecAlgEd25519);
  const DnssecZoneKeys keys = Keys(key);
  const Records rrset = Txt(kName, {kContent.c_str()});
  const DnssecZoneKeys unsigned_zone = *ReadDnssecZoneKeys(Records{}, zone, kNow);
  const DnskeyData sha1{257, kDnskeyProtocol, kDnssecAlgRsaSha1, {3, 1, 0, 1, 0xC0, 0xFF, 0xEE}};
  const DnssecZoneKeys unchecked =
      *ReadDnssecZoneKeys(Records{MakeDnskeyRecord(zone, 300, sha1)}, zone, kNow);

  // Unsigned: as without the switch.
  auto judged = JudgeChallengeAnswer(Answer(rrset), kContent, zone, &unsigned_zone, kNow);
  EXPECT_EQ(judged.result.outcome, Outcome::kServed);
  EXPECT_FALSE(judged.result.unchecked_algorithms);
  // Only algorithms not checked here: counts, flagged.
  judged = JudgeChallengeAnswer(Answer(rrset), kContent, zone, &unchecked, kNow);
  EXPECT_EQ(judged.result.outcome, Outcome::kServed);
  EXPECT_TRUE(judged.result.unchecked_algorithms);
  // Keys not yet known: asked for, the record not counted yet.
  judged = JudgeChallengeAnswer(Answer(rrset), kContent, zone, nullptr, kNow);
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
      judged = JudgeChallengeAnswer(answer, kContent, zone, k, kNow);
      EXPECT_EQ(judged.result.outcome, Outcome::kNotServed);
      EXPECT_FALSE(judged.needs_keys);
    }
  }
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
