// The DNS side's configuration: the nameservers with their behaviour for
// tests, and the zones they serve.
//
// For tests each nameserver can misbehave: truncate every UDP answer (the
// client must ask again over TCP), never answer over UDP, send a datagram
// with a wrong ID before the right one, or answer late.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace quillon::standin {

enum class UdpFault {
  kNone,
  kTruncate,     // TC set, answer and authority left out
  kDrop,         // no answer over UDP
  kWrongIdFirst  // a copy with another ID first, then the answer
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
};

struct DnsZoneConfig {
  std::string origin;                                       // absolute: example.test.
  std::uint32_t ttl = 60;                                   // of every record of the zone
  std::vector<std::string> nameservers;                     // host names of its NS records, in order
  std::vector<std::pair<std::string, std::string>> cnames;  // owner, target
  std::vector<std::pair<std::string, std::string>> txt;     // owner, text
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
//              "txt": {"static.example.test.": "text"}}],
//   "dns": {"nameservers": {"ns1.example.test.": {"publish_delay": "2s" | "never",
//                                                 "udp_fault": "truncate" | "drop" | "wrong_id_first",
//                                                 "answer_delay": "300ms"}}}
// An address is IPv4, optionally with ":port" (53 otherwise). A nameserver
// named by several zones is one listener. No zones: no nameservers.
Result<DnsServerConfig> ParseDnsServerConfig(const nlohmann::json& document);

}  // namespace quillon::standin
