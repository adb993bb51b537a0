#include <chrono>
#include <cstdio>

#include "dns/dns_exchange.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "dnssec/dnssec_records.h"
#include "support/unbound_server.h"

namespace quillon::testing {
namespace {

Result<DnsMessage> AskOnce(const std::string& server, const std::string& name, std::uint16_t type, bool rd) {
  auto qname = ParseDnsName(name);
  if (!qname) return Fail(qname.error());
  auto wire = EncodeDnsMessage(MakeDnsQuery(0x7E57, *qname, type, rd, kDnsEdnsUdpSize));
  if (!wire) return Fail(wire.error());
  DnsExchangeLimits limits;
  limits.exchange = std::chrono::seconds(10);
  auto r = ExchangeDns(server + ":53", *wire, DnsTransport::kTcp, limits);
  if (!r.ok()) return Fail(r.error ? *r.error : Error("no reply from " + server));
  return std::move(r.reply);
}

}  // namespace

Result<std::unique_ptr<UnboundServer>> UnboundServer::Start(const UnboundOptions& options) {
  std::unique_ptr<UnboundServer> server(new UnboundServer());
  server->address_ = options.address;
  const std::string& d = server->dir_.path();
  std::string conf = "server:\n";
  conf += "  interface: " + options.address + "\n  port: 53\n";
  conf += "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + d + "\"\n";
  conf += "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  val-log-level: 2\n";
  conf += "  do-ip6: no\n  do-not-query-localhost: no\n  access-control: 127.0.0.0/8 allow\n";
  conf +=
      std::string("  module-config: \"") + (options.validate ? "validator iterator" : "iterator") + "\"\n";
  conf += "  qname-minimisation: no\n  cache-max-ttl: 0\n  cache-max-negative-ttl: 0\n";
  conf += "  local-zone: \"test.\" nodefault\n  domain-insecure: \"test.\"\n";
  for (const auto& anchor : options.trust_anchors) conf += "  trust-anchor: \"" + anchor + "\"\n";
  for (const auto& stub : options.stubs) {
    conf += "stub-zone:\n  name: \"" + stub.zone + "\"\n";
    for (const auto& a : stub.addresses) conf += "  stub-addr: " + a + "\n";
  }
  server->dir_.Write("unbound.conf", conf);
  server->process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", d + "/unbound.conf"});
  if (!WaitForTcpPort(options.address, 53, std::chrono::seconds(15)))
    return Fail("unbound does not listen on " + options.address + ":53\n" + server->log());
  return server;
}

UnboundServer::~UnboundServer() {
  if (process_) process_->Stop();
}

Result<DnsMessage> UnboundServer::Ask(const std::string& name, std::uint16_t type) const {
  return AskOnce(address_, name, type, true);
}

std::string UnboundServer::log() const { return process_ ? process_->output() : ""; }

Result<std::vector<std::string>> DsTrustAnchors(const std::string& zone, const std::string& server) {
  auto reply = AskOnce(server, zone, kDnsTypeDS, false);
  if (!reply) return Fail(reply.error());
  std::vector<std::string> anchors;
  for (const auto& rr : reply->answers) {
    auto ds = DecodeDs(rr);
    if (!ds) continue;
    std::string hex;
    for (std::uint8_t b : ds->digest) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", b);
      hex += two;
    }
    anchors.push_back(zone + " DS " + std::to_string(ds->key_tag) + " " + std::to_string(ds->algorithm) +
                      " " + std::to_string(ds->digest_type) + " " + hex);
  }
  return anchors;
}

}  // namespace quillon::testing
