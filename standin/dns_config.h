// The DNS side's configuration: the nameservers with their behaviour for
// tests, and the zones they serve.
//
// For tests each nameserver can misbehave: truncate every UDP answer (the
// client must ask again over TCP), never answer over UDP, send a datagram
// with a wrong ID before the right one, or answer late; in a signed zone,
// serve new records unsigned for a while or sign badly.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/duration.h"
#include "text/error.h"

namespace quillon::standin {

enum class UdpFault {
  kNone,
  kTruncate,     // TC set, answer and authority left out
  kDrop,         // no answer over UDP
  kWrongIdFirst  // a copy with another ID first, then the answer
};

// How a nameserver of a signed zone signs badly.
enum class SignatureFault {
  kNone,
  kExpired,       // every RRSIG's validity ended a day ago
  kNotYetValid,   // every RRSIG's validity begins in a day
  kUnknownKey,    // data signed with a key that is not in the DNSKEY set (the DNSKEY set itself is not)
  kCorrupt,       // every signature has one bit changed
  kCorruptFirst,  // the signatures of the zone's first key have one bit changed, its second key's not
  kRevoked        // data signed with a revoked key (REVOKE flag) that the DNSKEY set holds beside its own
};

struct DnsNameserverConfig {
  std::string name;     // host name, absolute: ns1.example.test.
  std::string address;  // IPv4 address to listen on
  std::uint16_t port = 53;
  // How long after its creation a record written through the API is
  // served here; nullopt: never.
  std::optional<Duration> publish_delay = Duration(0);
  UdpFault udp_fault = UdpFault::kNone;
  Duration answer_delay{0};  // every answer, UDP and TCP
  // In a signed zone: how long after its creation a record written through
  // the API is served with its RRSIG (before that: without); nullopt: never.
  std::optional<Duration> sign_delay = Duration(0);
  SignatureFault signature_fault = SignatureFault::kNone;
  // In a signed zone: false answers the DNSKEY question without keys (the
  // other answers still signed), as a server with a stale copy of the keys.
  bool serves_dnskey = true;
  // The zones it serves (absolute names); nullopt: every zone. A name in a
  // zone below one of them gets a referral to that zone, as from its
  // parent; other names are refused.
  std::optional<std::vector<std::string>> zones;
  // false: its name has its address, but nothing answers there (a
  // nameserver that is gone).
  bool listens = true;
};

// Whether the stand-in signs a zone, and how.
struct DnssecZoneConfig {
  std::uint8_t algorithm = 13;                     // ECDSA P-256 with SHA-256
  std::optional<std::uint8_t> second_algorithm;    // a second key, of this algorithm, signs as well
  Duration validity = std::chrono::hours(24 * 7);  // of each RRSIG, from the moment of signing
  // The DS set a query for the zone's DS gets, as the parent would serve it.
  enum class Ds {
    kMatch,             // the SHA-256 DS of each of the zone's keys
    kMismatch,          // the DS of a key the zone does not publish
    kNone,              // none
    kUnknownDigest,     // the zone key's DS with digest type 200, which no validator knows
    kUnknownAlgorithm,  // the zone key's DS naming algorithm 200, which no validator knows
    kServfail           // the DS question is answered SERVFAIL
  } ds = Ds::kMatch;
  // false: the zone publishes no DNSKEY and signs nothing, while its parent
  // keeps its DS (signing switched off, the DS left behind).
  bool signing = true;
};

// What a question for the CAA records at one name gets.
struct CaaConfig {
  std::string owner;  // absolute: example.test.
  // Presentation form: 0 issue "letsencrypt.org"
  std::vector<std::string> records;
  enum class Fault {
    kNone,      // the records, or none
    kServfail,  // SERVFAIL, as from a resolver that could not get the set
    kDrop       // no answer at all
  } fault = Fault::kNone;
};

struct DnsZoneConfig {
  std::string origin;                                       // absolute: example.test.
  std::uint32_t ttl = 60;                                   // of every record of the zone
  std::vector<std::string> nameservers;                     // host names of its NS records, in order
  std::vector<std::pair<std::string, std::string>> cnames;  // owner, target
  std::vector<std::pair<std::string, std::string>> txt;     // owner, text
  std::vector<CaaConfig> caa;
  std::optional<DnssecZoneConfig> dnssec;  // absent: unsigned
  // The NS set of the referral the parent's nameservers give for the zone
  // (host names, in order); empty: the zone's own nameservers.
  std::vector<std::string> delegation;
};

struct DnsServerConfig {
  std::vector<DnsNameserverConfig> nameservers;
  std::vector<DnsZoneConfig> zones;
};

// Reads the DNS side's part of the stand-in's configuration document: the
// zones, with members that only the DNS side reads, and the "dns" object
// with the behaviour of each nameserver:
//   "zones": [{"name": "example.test.", "ttl": 60,
//              "nameservers": [{"name": "ns1.example.test.", "address": "127.0.0.11"}],
//              "cnames": {"_acme-challenge.www.example.test.": "_acme-challenge.alias.example.test."},
//              "txt": {"static.example.test.": "text"},
//              "caa": {"example.test.": ["0 issue \"letsencrypt.org\"", "128 tbs \"x\""],
//                      "broken.example.test.": "servfail", "silent.example.test.": "drop"},
//              "dnssec": true | {"algorithm": "ecdsap256sha256" | "ecdsap384sha384" | "rsasha256" |
//                                             "rsasha512" | "ed25519",
//                                "second_algorithm": the same names or "ed448",
//                                "signature_validity": "7d",
//                                "ds": "match" | "mismatch" | "none" | "unknown_digest" |
//                                      "unknown_algorithm" | "servfail",
//                                "signing": true | false},
//              "delegation": [{"name": "old.example.test.", "address": "127.0.0.19"}, ...]}],
//   "dns": {"nameservers": {"ns1.example.test.": {"publish_delay": "2s" | "never",
//                                                 "udp_fault": "truncate" | "drop" | "wrong_id_first",
//                                                 "answer_delay": "300ms",
//                                                 "sign_delay": "2s" | "never",
//                                                 "signature_fault": "expired" | "not_yet_valid" |
//                                                                    "unknown_key" | "corrupt" |
//                                                                    "corrupt_first" | "revoked",
//                                                 "dnskey_answer": "keys" | "empty",
//                                                 "zones": ["test."],
//                                                 "listen": true | false}}}
// An address is IPv4, optionally with ":port" (53 otherwise). A nameserver
// named by several zones (or delegations) is one listener. No zones: no
// nameservers.
Result<DnsServerConfig> ParseDnsServerConfig(const nlohmann::json& document);

}  // namespace quillon::standin
