// The stand-in service's DNS side: authoritative DNS over UDP and TCP for
// its zones, one listener per configured nameserver address.
//
// Every listener answers for every zone: SOA and NS at each zone's apex,
// A records of the nameservers, CNAMEs and TXT records from the
// configuration, and the TXT records written through the API once that
// nameserver's publication delay has passed (or never, for a nameserver
// set not to publish). Answers follow in-zone CNAME chains and carry RA
// when the query asked for recursion, so a test can name one of the
// listeners in /etc/resolv.conf and use it as its system resolver for
// these zones; names outside them are refused.
//
// For tests each nameserver can misbehave: truncate every UDP answer (the
// client must ask again over TCP), never answer over UDP, send a datagram
// with a wrong ID before the right one, or answer late.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dns_message.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace quillon::standin {

// Records carry the wall-clock time of their creation, as the API's store
// keeps it, so records loaded after a restart count as long published.
using WallTime = std::chrono::system_clock::time_point;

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

// A TXT record written through the API, with the moment it was written.
struct StoredTxt {
  std::string name;  // as written; compared without regard to case
  std::string data;  // presentation form, as the API keeps it: "\"text\""
  WallTime created;
};
// Every TXT record the API holds at this moment.
using TxtSource = std::function<std::vector<StoredTxt>()>;

// The answers of the nameservers, without sockets.
class DnsAuthority {
 public:
  static Result<DnsAuthority> Make(const DnsServerConfig& config, TxtSource txt);

  // The reply of the nameserver with the index (into the configuration's
  // nameservers) to a decoded query at the moment; nullopt: no reply.
  std::optional<DnsMessage> Answer(const DnsDecodeResult& query, std::size_t nameserver, WallTime now) const;

  const DnsServerConfig& config() const { return config_; }

 private:
  struct Zone {
    DnsName origin;
    std::uint32_t ttl = 60;
    std::vector<DnsName> nameservers;
  };
  DnsAuthority() = default;

  const Zone* FindZone(const DnsName& name) const;
  void AddRecordsAt(const DnsName& name, const Zone& zone, std::uint16_t type, std::size_t nameserver,
                    const std::vector<StoredTxt>& stored, WallTime now,
                    std::vector<DnsResourceRecord>& out) const;
  bool NameExists(const DnsName& name, std::size_t nameserver, const std::vector<StoredTxt>& stored,
                  WallTime now) const;
  const DnsName* CnameTarget(const DnsName& name) const;
  bool Published(const StoredTxt& txt, std::size_t nameserver, WallTime now) const;

  DnsServerConfig config_;
  TxtSource txt_;
  std::vector<Zone> zones_;
  std::vector<DnsName> nameserver_names_;
  std::vector<std::array<std::uint8_t, 4>> nameserver_addresses_;
  std::vector<std::pair<DnsName, DnsName>> cnames_;
  std::vector<std::pair<DnsName, std::string>> static_txt_;
};

// The listeners and the thread that serves them.
class DnsServer {
 public:
  // Binds every listener (UDP and TCP) and starts serving; fails when an
  // address cannot be bound.
  static Result<std::unique_ptr<DnsServer>> Start(const DnsServerConfig& config, TxtSource txt);
  ~DnsServer();  // stops serving and closes every socket
  // The port the nameserver with the index listens on (UDP and TCP); the
  // configured one, or the one picked for a configured port 0.
  std::uint16_t Port(std::size_t nameserver) const;
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

 private:
  class Loop;
  explicit DnsServer(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace quillon::standin
