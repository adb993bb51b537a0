// The stand-in's signed zones: its nameservers answer a query with the DO
// bit with RRSIGs that our verifier accepts and that a real validator from
// Debian (delv, of BIND 9) validates from the zone's key; each knob makes
// one nameserver fail in its own way (a new record unsigned for a while,
// expired or not yet valid signatures, a key outside the DNSKEY set, a
// damaged signature, the first of two keys' signatures damaged, a revoked
// key, a DNSKEY answer without keys); the DS set a query for the zone's DS
// gets; and what delv, starting from that DS set, makes of each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "dnssec/dnssec_verify.h"
#include "support/standin_dns_fixture.h"
#include "support/test_support.h"
#include "vestral/vestral_actions.h"
#include "vestral/vestral_client.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::NameserverSpec;
using testing::StandinWithDns;
using testing::ZoneSpec;

constexpr const char* kChallenge = "_acme-challenge.signed.test.";
constexpr const char* kContent = "signed-challenge-text";

std::vector<NameserverSpec> Nameservers() {
  return {
      {"ns1.signed.test.", "127.0.0.11"},
      {"ns2.signed.test.", "127.0.0.12", {{"sign_delay", "2s"}}},
      {"ns3.signed.test.", "127.0.0.13", {{"signature_fault", "expired"}}},
      {"ns4.signed.test.", "127.0.0.14", {{"signature_fault", "unknown_key"}}},
      {"ns5.signed.test.", "127.0.0.15", {{"signature_fault", "not_yet_valid"}}},
      {"ns6.signed.test.", "127.0.0.16", {{"signature_fault", "corrupt"}}},
      {"ns7.signed.test.", "127.0.0.17", {{"sign_delay", "never"}}},
      {"ns8.signed.test.", "127.0.0.18", {{"signature_fault", "corrupt_first"}}},
      {"ns9.signed.test.", "127.0.0.19", {{"signature_fault", "revoked"}}},
      {"ns10.signed.test.", "127.0.0.20", {{"dnskey_answer", "empty"}}},
  };
}

std::vector<ZoneSpec> Zones() {
  ZoneSpec signed_zone{
      "signed.test.",
      {"ns1.signed.test.", "ns2.signed.test.", "ns3.signed.test.", "ns4.signed.test.", "ns5.signed.test.",
       "ns6.signed.test.", "ns7.signed.test.", "ns9.signed.test.", "ns10.signed.test."}};
  signed_zone.dnssec = true;
  ZoneSpec rsa{"rsa.test.", {"ns1.signed.test."}};
  rsa.dnssec = {{"algorithm", "rsasha256"}};
  ZoneSpec child{"child.signed.test.", {"ns1.signed.test."}};
  child.dnssec = {{"algorithm", "ed25519"}, {"ds", "mismatch"}};
  ZoneSpec plain{"plain.test.", {"ns1.signed.test."}};
  ZoneSpec dual{"dual.test.", {"ns1.signed.test.", "ns8.signed.test."}};
  dual.dnssec = {{"second_algorithm", "ed448"}};
  ZoneSpec leftover{"leftover.test.", {"ns1.signed.test."}};
  leftover.dnssec = {{"signing", false}};
  ZoneSpec unknown_digest{"digest.signed.test.", {"ns1.signed.test."}};
  unknown_digest.dnssec = {{"ds", "unknown_digest"}};
  ZoneSpec unknown_algorithm{"algorithm.signed.test.", {"ns1.signed.test."}};
  unknown_algorithm.dnssec = {{"ds", "unknown_algorithm"}};
  ZoneSpec failing{"failing.test.", {"ns1.signed.test."}};
  failing.dnssec = {{"ds", "servfail"}};
  return {signed_zone, rsa, child, plain, dual, leftover, unknown_digest, unknown_algorithm, failing};
}

// One query to a nameserver of the stand-in, with the DO bit or without.
DnsMessage Ask(const std::string& address, const std::string& name, std::uint16_t type, bool dnssec_ok) {
  DnsMessage query = MakeDnsQuery(0x5151, *ParseDnsName(name), type, false, kDnsEdnsUdpSize);
  if (dnssec_ok) query.additional.front().ttl |= 0x8000u;
  auto wire = EncodeDnsMessage(query);
  EXPECT_TRUE(wire.has_value());
  auto result = ExchangeDns(address + ":53", *wire, DnsTransport::kTcp);
  EXPECT_TRUE(result.ok()) << (result.error ? result.error->message() : "");
  return result.reply;
}

// The verdict on the RRset of the name and type in a nameserver's answer,
// with the zone's DNSKEY set from the same nameserver.
DnssecVerdict Judge(const std::string& address, const std::string& zone_text, const std::string& name,
                    std::uint16_t type) {
  const DnsName zone = *ParseDnsName(zone_text);
  const DnsMessage keys = Ask(address, zone_text, kDnsTypeDNSKEY, true);
  auto key_set = FindSignedRRset(keys.answers, zone, kDnsTypeDNSKEY);
  EXPECT_TRUE(key_set.has_value());
  auto dnskeys = DecodeDnskeys(key_set->records);
  EXPECT_TRUE(dnskeys.has_value());
  const std::uint32_t now = DnssecTime(std::chrono::system_clock::now());
  const DnsMessage reply = Ask(address, name, type, true);
  auto rrset = FindSignedRRset(reply.answers, *ParseDnsName(name), type);
  EXPECT_TRUE(rrset.has_value());
  EXPECT_FALSE(rrset->records.empty()) << address << " " << name;
  return VerifyRRset(rrset->records, rrset->rrsigs, *dnskeys, zone, now);
}

class StandinDnssecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    standin_ = std::make_unique<StandinWithDns>(Nameservers(), Zones(), "127.0.0.11");
    ASSERT_EQ(standin_->error(), "") << standin_->output();
    client_ = NewVESTRALClient(standin_->ApiConfig());
  }

  void Deploy(const std::string& name) {
    auto deployed = DeployChallenge(*client_, name, kContent);
    ASSERT_TRUE(deployed) << (deployed ? "" : deployed.error().message()) << standin_->output();
  }

  std::unique_ptr<StandinWithDns> standin_;
  std::shared_ptr<VESTRALClient> client_;
};

TEST_F(StandinDnssecTest, EachNameserverSignsAsItsKnobsSay) {
  ASSERT_NO_FATAL_FAILURE(Deploy(kChallenge));
  struct Case {
    const char* address;
    DnssecStatus status;
  };
  const Case cases[] = {
      {"127.0.0.11", DnssecStatus::kValid},
      {"127.0.0.12", DnssecStatus::kMissingSignature},
      {"127.0.0.13", DnssecStatus::kExpired},
      {"127.0.0.14", DnssecStatus::kUnknownKey},
      {"127.0.0.15", DnssecStatus::kNotYetValid},
      {"127.0.0.16", DnssecStatus::kBogus},
      {"127.0.0.17", DnssecStatus::kMissingSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto verdict = Judge(c.address, "signed.test.", kChallenge, kDnsTypeTXT);
    EXPECT_EQ(verdict.status, c.status) << verdict.detail;
  }
  // What the knobs leave alone: the zone's own records are signed at once,
  // and the DNSKEY set of the key roll-over gone wrong still signs itself.
  EXPECT_TRUE(Judge("127.0.0.12", "signed.test.", "signed.test.", kDnsTypeSOA).valid());
  EXPECT_TRUE(Judge("127.0.0.14", "signed.test.", "signed.test.", kDnsTypeDNSKEY).valid());
  EXPECT_EQ(Judge("127.0.0.13", "signed.test.", "signed.test.", kDnsTypeDNSKEY).status,
            DnssecStatus::kExpired);

  // The new record is signed on ns2 two seconds after it was written.
  std::this_thread::sleep_for(2100ms);
  EXPECT_TRUE(Judge("127.0.0.12", "signed.test.", kChallenge, kDnsTypeTXT).valid());
  EXPECT_EQ(Judge("127.0.0.17", "signed.test.", kChallenge, kDnsTypeTXT).status,
            DnssecStatus::kMissingSignature);
}

TEST_F(StandinDnssecTest, SignaturesOnlyForTheDoBitAndOnlyInSignedZones) {
  ASSERT_NO_FATAL_FAILURE(Deploy(kChallenge));
  const DnsMessage plain = Ask("127.0.0.11", kChallenge, kDnsTypeTXT, false);
  ASSERT_EQ(plain.answers.size(), 1u);
  EXPECT_EQ(plain.answers[0].type, kDnsTypeTXT);
  auto opt = OptData(*FindOptRecord(plain));
  EXPECT_FALSE(opt->dnssec_ok);

  const DnsMessage asked = Ask("127.0.0.11", kChallenge, kDnsTypeTXT, true);
  ASSERT_EQ(asked.answers.size(), 2u);
  EXPECT_EQ(asked.answers[1].type, kDnsTypeRRSIG);
  EXPECT_TRUE(OptData(*FindOptRecord(asked))->dnssec_ok);
  // The DNSKEY is data of the zone, served with or without the DO bit.
  const DnsMessage keys = Ask("127.0.0.11", "signed.test.", kDnsTypeDNSKEY, false);
  ASSERT_EQ(keys.answers.size(), 1u);
  auto key = DecodeDnskey(keys.answers[0]);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->algorithm, kDnssecAlgEcdsaP256Sha256);
  EXPECT_EQ(key->flags, 257);

  // A negative answer: the SOA in the authority section, signed.
  const DnsMessage missing = Ask("127.0.0.11", "nothing.signed.test.", kDnsTypeTXT, true);
  EXPECT_EQ(missing.header.rcode, kDnsRcodeNXDomain);
  ASSERT_EQ(missing.authority.size(), 2u);
  EXPECT_EQ(missing.authority[1].type, kDnsTypeRRSIG);

  // An unsigned zone on the same nameserver: no DNSKEY, no RRSIG.
  const DnsMessage unsigned_zone = Ask("127.0.0.11", "plain.test.", kDnsTypeSOA, true);
  ASSERT_EQ(unsigned_zone.answers.size(), 1u);
  EXPECT_EQ(unsigned_zone.answers[0].type, kDnsTypeSOA);
  EXPECT_TRUE(Ask("127.0.0.11", "plain.test.", kDnsTypeDNSKEY, true).answers.empty());

  // The other algorithms verify as well.
  EXPECT_TRUE(Judge("127.0.0.11", "rsa.test.", "rsa.test.", kDnsTypeSOA).valid());
  EXPECT_TRUE(Judge("127.0.0.11", "child.signed.test.", "child.signed.test.", kDnsTypeNS).valid());
}

TEST_F(StandinDnssecTest, TheDsSetAsTheParentServesIt) {
  // signed.test.'s DS matches its key; child.signed.test.'s, signed by its
  // parent signed.test., names a key the child does not have.
  const DnsName zone = *ParseDnsName("signed.test.");
  const DnsMessage keys = Ask("127.0.0.11", "signed.test.", kDnsTypeDNSKEY, false);
  auto key = DecodeDnskey(keys.answers.at(0));
  ASSERT_TRUE(key.has_value());
  const DnsMessage ds = Ask("127.0.0.11", "signed.test.", kDnsTypeDS, true);
  ASSERT_EQ(ds.answers.size(), 1u);  // signed.test.'s parent is not served, so no RRSIG
  auto ds_data = DecodeDs(ds.answers[0]);
  ASSERT_TRUE(ds_data.has_value());
  EXPECT_TRUE(DsMatchesDnskey(*ds_data, zone, *key));

  const DnsName child = *ParseDnsName("child.signed.test.");
  const DnsMessage child_keys = Ask("127.0.0.11", "child.signed.test.", kDnsTypeDNSKEY, false);
  auto child_key = DecodeDnskey(child_keys.answers.at(0));
  ASSERT_TRUE(child_key.has_value());
  EXPECT_EQ(child_key->algorithm, kDnssecAlgEd25519);
  const DnsMessage child_ds = Ask("127.0.0.11", "child.signed.test.", kDnsTypeDS, true);
  auto child_ds_set = FindSignedRRset(child_ds.answers, child, kDnsTypeDS);
  ASSERT_TRUE(child_ds_set.has_value());
  ASSERT_EQ(child_ds_set->records.size(), 1u);
  auto child_ds_data = DecodeDs(child_ds_set->records[0]);
  ASSERT_TRUE(child_ds_data.has_value());
  EXPECT_FALSE(DsMatchesDnskey(*child_ds_data, child, *child_key));
  const auto parent_keys = DecodeDnskeys(keys.answers);
  EXPECT_TRUE(VerifyRRset(child_ds_set->records, child_ds_set->rrsigs, *parent_keys, zone,
                          DnssecTime(std::chrono::system_clock::now()))
                  .valid());
}

// The knobs for key sets: a zone signed with a second key (Ed448), one
// nameserver damaging only the first key's signatures; one signing with a
// revoked key it publishes; one answering the DNSKEY question without
// keys; a zone whose signing is off; and the DS answers of the other
// choices.
TEST_F(StandinDnssecTest, SecondKeysRevokedKeysMissingKeysAndOtherDsAnswers) {
  ASSERT_NO_FATAL_FAILURE(Deploy(kChallenge));
  ASSERT_NO_FATAL_FAILURE(Deploy("_acme-challenge.dual.test."));
  const std::uint32_t now = DnssecTime(std::chrono::system_clock::now());
  const DnsName dual = *ParseDnsName("dual.test.");
  const DnsMessage dual_keys = Ask("127.0.0.18", "dual.test.", kDnsTypeDNSKEY, true);
  auto dual_set = FindSignedRRset(dual_keys.answers, dual, kDnsTypeDNSKEY);
  ASSERT_TRUE(dual_set.has_value());
  auto dnskeys = DecodeDnskeys(dual_set->records);
  ASSERT_TRUE(dnskeys.has_value());
  ASSERT_EQ(dnskeys->size(), 2u);
  EXPECT_EQ((*dnskeys)[0].algorithm, kDnssecAlgEcdsaP256Sha256);
  EXPECT_EQ((*dnskeys)[1].algorithm, kDnssecAlgEd448);
  for (const char* server : {"127.0.0.11", "127.0.0.18"}) {
    SCOPED_TRACE(server);
    const DnsMessage reply = Ask(server, "_acme-challenge.dual.test.", kDnsTypeTXT, true);
    auto rrset = FindSignedRRset(reply.answers, *ParseDnsName("_acme-challenge.dual.test."), kDnsTypeTXT);
    ASSERT_TRUE(rrset.has_value());
    ASSERT_EQ(rrset->rrsigs.size(), 2u);
    const bool damaged = std::string(server) == "127.0.0.18";
    EXPECT_EQ(VerifyRRset(rrset->records, rrset->rrsigs, *dnskeys, dual, now).status,
              damaged ? DnssecStatus::kBogus : DnssecStatus::kValid);
    EXPECT_TRUE(UncheckedRrsigMayValidate(rrset->records, rrset->rrsigs, *dnskeys, dual, now));
  }
  const DnsMessage dual_ds = Ask("127.0.0.11", "dual.test.", kDnsTypeDS, false);
  EXPECT_EQ(dual_ds.answers.size(), 2u);

  // ns9: a revoked key beside the zone's, signing the record.
  const DnsMessage revoked_keys = Ask("127.0.0.19", "signed.test.", kDnsTypeDNSKEY, false);
  auto revoked_set = DecodeDnskeys(revoked_keys.answers);
  ASSERT_TRUE(revoked_set.has_value());
  ASSERT_EQ(revoked_set->size(), 2u);
  EXPECT_EQ((*revoked_set)[1].flags, 257 | kDnskeyFlagRevoke);
  EXPECT_EQ(Judge("127.0.0.19", "signed.test.", kChallenge, kDnsTypeTXT).status, DnssecStatus::kRevokedKey);
  EXPECT_TRUE(Judge("127.0.0.19", "signed.test.", "signed.test.", kDnsTypeDNSKEY).valid());

  // ns10: no keys, its answers signed all the same.
  EXPECT_TRUE(Ask("127.0.0.20", "signed.test.", kDnsTypeDNSKEY, true).answers.empty());
  const DnsMessage keyless = Ask("127.0.0.20", kChallenge, kDnsTypeTXT, true);
  ASSERT_EQ(keyless.answers.size(), 2u);
  EXPECT_EQ(keyless.answers[1].type, kDnsTypeRRSIG);

  // Signing off: no keys, no signatures, the DS still at the parent.
  EXPECT_TRUE(Ask("127.0.0.11", "leftover.test.", kDnsTypeDNSKEY, true).answers.empty());
  const DnsMessage leftover_soa = Ask("127.0.0.11", "leftover.test.", kDnsTypeSOA, true);
  ASSERT_EQ(leftover_soa.answers.size(), 1u);
  EXPECT_EQ(Ask("127.0.0.11", "leftover.test.", kDnsTypeDS, false).answers.size(), 1u);

  // DS records validators cannot follow, and a failing DS question.
  auto digest = DecodeDs(Ask("127.0.0.11", "digest.signed.test.", kDnsTypeDS, false).answers.at(0));
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->digest_type, 200);
  auto algorithm = DecodeDs(Ask("127.0.0.11", "algorithm.signed.test.", kDnsTypeDS, false).answers.at(0));
  ASSERT_TRUE(algorithm.has_value());
  EXPECT_EQ(algorithm->algorithm, 200);
  EXPECT_FALSE(DsUsableByValidators(*digest));
  EXPECT_FALSE(DsUsableByValidators(*algorithm));
  EXPECT_EQ(Ask("127.0.0.11", "failing.test.", kDnsTypeDS, false).header.rcode, kDnsRcodeServFail);
}

// delv, BIND's validating lookup, with the zone's key as its trust anchor:
// the stand-in's signatures are checked by a validator that is not ours.
std::string Delv(const testing::TempDir& dir, const std::string& zone, const std::string& server,
                 const std::string& name, const std::string& type) {
  const DnsMessage keys = Ask(server, zone, kDnsTypeDNSKEY, false);
  std::string anchors = "trust-anchors {\n";
  for (const auto& rr : keys.answers) {
    auto key = DecodeDnskey(rr);
    if (!key) continue;
    // The key in base64, as a zone file writes it.
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    const auto& b = key->public_key;
    for (std::size_t i = 0; i < b.size(); i += 3) {
      const std::uint32_t n = (std::uint32_t{b[i]} << 16) |
                              (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0) |
                              (i + 2 < b.size() ? b[i + 2] : 0u);
      text += kDigits[(n >> 18) & 63];
      text += kDigits[(n >> 12) & 63];
      text += i + 1 < b.size() ? kDigits[(n >> 6) & 63] : '=';
      text += i + 2 < b.size() ? kDigits[n & 63] : '=';
    }
    anchors += "  " + zone + " static-key " + std::to_string(key->flags) + " " +
               std::to_string(key->protocol) + " " + std::to_string(key->algorithm) + " \"" + text + "\";\n";
  }
  anchors += "};\n";
  const std::string file = dir.Write("anchors-" + server + ".conf", anchors);
  testing::RunOptions options;
  options.timeout = 30s;
  const auto run =
      testing::Run({"/usr/bin/delv", "-a", file, "+root=" + zone, "@" + server, "+tcp", name, type}, options);
  return run.out + run.err;
}

// The same, the trust anchor the DS set a zone's parent serves, as a
// validator that has followed the chain down to the parent has it.
std::string DelvFromDs(const testing::TempDir& dir, const std::string& anchor_zone, const std::string& server,
                       const std::string& name, const std::string& type) {
  const DnsMessage ds = Ask("127.0.0.11", anchor_zone, kDnsTypeDS, false);
  std::string anchors = "trust-anchors {\n";
  for (const auto& rr : ds.answers) {
    auto d = DecodeDs(rr);
    if (!d) continue;
    std::string hex;
    for (std::uint8_t b : d->digest) {
      static const char* kHex = "0123456789ABCDEF";
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    anchors += "  " + anchor_zone + " static-ds " + std::to_string(d->key_tag) + " " +
               std::to_string(d->algorithm) + " " + std::to_string(d->digest_type) + " \"" + hex + "\";\n";
  }
  anchors += "};\n";
  const std::string file = dir.Write("ds-anchors-" + anchor_zone + server + ".conf", anchors);
  testing::RunOptions options;
  options.timeout = 30s;
  const auto run = testing::Run(
      {"/usr/bin/delv", "-a", file, "+root=" + anchor_zone, "@" + server, "+tcp", name, type}, options);
  return run.out + run.err;
}

TEST_F(StandinDnssecTest, DelvValidatesTheSignedAnswers) {
  if (access("/usr/bin/delv", X_OK) != 0) {
    if (testing::NetnsRequired()) FAIL() << "delv (Debian package bind9-dnsutils) is not installed";
    GTEST_SKIP() << "delv (Debian package bind9-dnsutils) is not installed";
  }
  ASSERT_NO_FATAL_FAILURE(Deploy(kChallenge));
  ASSERT_NO_FATAL_FAILURE(Deploy("_acme-challenge.rsa.test."));
  testing::TempDir dir;
  struct Case {
    const char* zone;
    const char* server;
    const char* name;
    bool validates;
  };
  const Case cases[] = {
      {"signed.test.", "127.0.0.11", kChallenge, true},
      {"rsa.test.", "127.0.0.11", "_acme-challenge.rsa.test.", true},
      {"child.signed.test.", "127.0.0.11", "child.signed.test.", true},
      {"signed.test.", "127.0.0.13", kChallenge, false},  // expired
      {"signed.test.", "127.0.0.14", kChallenge, false},  // a key outside the set
      {"signed.test.", "127.0.0.16", kChallenge, false},  // damaged
      {"signed.test.", "127.0.0.17", kChallenge, false},  // unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.name);
    const std::string type = std::string(c.name) == "child.signed.test." ? "SOA" : "TXT";
    const std::string out = Delv(dir, c.zone, c.server, c.name, type);
    EXPECT_EQ(out.find("; fully validated") != std::string::npos, c.validates) << out;
    if (c.validates) {
      EXPECT_NE(out.find(type == "TXT" ? kContent : "SOA"), std::string::npos) << out;
    }
  }

  // From the parent's DS set: what the signature check of the wait is to
  // agree with. A child whose DS validators cannot follow is insecure
  // under its signed parent ("unsigned answer"), not bogus.
  ASSERT_NO_FATAL_FAILURE(Deploy("_acme-challenge.dual.test."));
  ASSERT_NO_FATAL_FAILURE(Deploy("_acme-challenge.leftover.test."));
  ASSERT_NO_FATAL_FAILURE(Deploy("_acme-challenge.digest.signed.test."));
  struct DsCase {
    const char* anchor;
    const char* server;
    const char* name;
    const char* verdict;
  };
  const DsCase ds_cases[] = {
      {"signed.test.", "127.0.0.11", kChallenge, "; fully validated"},
      {"signed.test.", "127.0.0.11", "child.signed.test.", "broken trust chain"},  // a DS of another key
      {"signed.test.", "127.0.0.11", "_acme-challenge.digest.signed.test.", "; unsigned answer"},
      {"leftover.test.", "127.0.0.11", "_acme-challenge.leftover.test.", "broken trust chain"},
      {"signed.test.", "127.0.0.20", kChallenge, "broken trust chain"},  // serves no keys
      {"signed.test.", "127.0.0.19", kChallenge, "resolution failed"},   // signed with a revoked key
      {"dual.test.", "127.0.0.11", "_acme-challenge.dual.test.", "; fully validated"},
      // The damaged ECDSA signature comes first: BIND gives up at it, where
      // unbound goes on to the Ed448 one and accepts.
      {"dual.test.", "127.0.0.18", "_acme-challenge.dual.test.", "resolution failed"},
  };
  for (const auto& c : ds_cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.name);
    const std::string type = std::string(c.name) == "child.signed.test." ? "SOA" : "TXT";
    const std::string out = DelvFromDs(dir, c.anchor, c.server, c.name, type);
    EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quillon
