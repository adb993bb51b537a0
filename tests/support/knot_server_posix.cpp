/*
 * Runs a private knotd: the configuration and zone files are written first, then the daemon is
 * started, then it is polled over UDP until its answers prove the data is loaded. One serial
 * counter per server ties these steps together. A zone file is written with a serial, and the wait
 * for it ends only when an authoritative SOA answer carries that same number. Start and UpdateZone
 * both follow this order, so a caller that gets success can query the new records at once. Two
 * free helpers redirect the system resolver and pick a local port.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "support/knot_server.h"

namespace quillon::testing {
namespace {

// Keeps a path with spaces as one configuration value. Nothing inside is escaped, so the path
// itself must hold no double quote.
std::string Quote(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

Result<std::unique_ptr<KnotServer>> KnotServer::Start(const std::string& ip, int port,
                                                      const std::vector<KnotZone>& zones) {
  // The constructor is private, which std::make_unique cannot reach. From here on, each early
  // return destroys the server and so stops a knotd that was already started.
  std::unique_ptr<KnotServer> server(new KnotServer());
  server->ip_ = ip;
  server->port_ = port;
  const std::string& d = server->dir_.path();
  std::string conf;
  conf += "server:\n";
  conf += "    rundir: " + Quote(d) + "\n";
  conf += "    listen: " + ip + "@" + std::to_string(port) + "\n";
  conf += "    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n";
  conf += "control:\n    listen: " + Quote(d + "/knot.sock") + "\n";
  conf += "log:\n  - target: stderr\n    any: info\n";
  conf += "database:\n    storage: " + Quote(d + "/db") + "\n";
  conf += "template:\n  - id: default\n";
  conf += "    storage: " + Quote(d + "/zones") + "\n";
  // Knot puts the zone name in place of %s, so example.org is read from zones/example.org.zone,
  // the name WriteZone uses. With no sync back and no journal content, the file stays the only
  // source of a zone's records.
  conf += "    file: \"%s.zone\"\n    zonefile-sync: -1\n    zonefile-load: whole\n";
  conf += "    journal-content: none\n    semantic-checks: off\n";
  conf += "zone:\n";
  for (const auto& z : zones) conf += "  - domain: " + z.origin + "\n";
  server->dir_.Write("knot.conf", conf);
  for (const auto& z : zones) {
    if (auto ok = server->WriteZone(z, server->serial_); !ok) return Fail(ok.error());
  }
  server->process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/knotd", "-c", d + "/knot.conf"});
  // The limit applies to each zone in turn, so a start with three zones can take up to about 30
  // seconds before it fails.
  for (const auto& z : zones) {
    if (auto ok = server->WaitForSerial(z.origin, server->serial_, std::chrono::seconds(10)); !ok) {
      // The log has to be copied into the error here, because returning destroys the server and
      // the process object that holds the output.
      return Fail("knotd did not serve " + z.origin + ": " + ok.error().message() + "\n" + server->log());
    }
  }
  return server;
}

KnotServer::~KnotServer() {
  // process_ is null when Start failed before the launch. Stopping here, before the members are
  // destroyed, means knotd is told to stop while its folder still exists.
  if (process_) process_->Stop();
}

std::string KnotServer::address() const {
  if (ip_.find(':') != std::string::npos) return "[" + ip_ + "]:" + std::to_string(port_);
  return ip_ + ":" + std::to_string(port_);
}

std::string KnotServer::log() const { return process_ ? process_->output() : std::string(); }

Status KnotServer::WriteZone(const KnotZone& zone, unsigned serial) {
  std::string text = "$ORIGIN " + zone.origin + ".\n$TTL 60\n";
  // The final dots make the names absolute; without them $ORIGIN would be appended again, giving
  // ns1.example.org.example.org. For serial 2 the line starts "@ SOA ns1.example.org.
  // hostmaster.example.org. 2".
  text += "@ SOA ns1." + zone.origin + ". hostmaster." + zone.origin + ". " + std::to_string(serial) +
          " 3600 600 86400 60\n";
  text += zone.body;
  if (!text.empty() && text.back() != '\n') text += '\n';
  // Written beside and renamed, so knotd never reads half a file.
  const std::string name = "zones/" + zone.origin + ".zone";
  const std::string tmp = dir_.Write(name + ".tmp", text);
  if (::rename(tmp.c_str(), (dir_.path() + "/" + name).c_str()) != 0) return Fail("cannot write " + name);
  return {};
}

Status KnotServer::UpdateZone(const KnotZone& zone) {
  // The counter is shared by all zones: after updating one zone to 2, the next update of another
  // gives it 3. It also moves on when a later step fails, so a retry never reuses a number.
  ++serial_;
  if (auto ok = WriteZone(zone, serial_); !ok) return ok;
  RunOptions options;
  options.timeout = std::chrono::seconds(10);
  auto r = Run({"/usr/sbin/knotc", "-s", dir_.path() + "/knot.sock", "zone-reload", zone.origin}, options);
  if (r.status != 0) return Fail("knotc zone-reload failed: " + r.out + r.err);
  // A successful knotc call is not taken as proof that the new version is served; only the answer
  // with the new serial is.
  return WaitForSerial(zone.origin, serial_, std::chrono::seconds(10));
}

Status KnotServer::WaitForSerial(const std::string& origin, unsigned serial,
                                 std::chrono::milliseconds timeout) {
  auto name = ParseDnsName(origin);
  if (!name) return Fail(name.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Becomes the error text at the deadline: the last serial seen or the last exchange error. It
  // keeps this value if replies came but none was authoritative.
  std::string last = "no answer";
  std::uint16_t id = 1;
  DnsExchangeLimits limits;
  limits.setup = std::chrono::milliseconds(500);
  limits.exchange = std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    // Ends the wait at once when knotd has died, for example on a configuration error, instead of
    // using up the whole timeout.
    if (!process_->running()) return Fail("knotd exited");
    // Each try has its own ID. The 50 ms pause allows at most about 200 tries in 10 seconds, so
    // the 16-bit counter does not wrap.
    auto wire = EncodeDnsMessage(MakeDnsQuery(id++, *name, kDnsTypeSOA, false, kDnsEdnsUdpSize));
    if (!wire) return Fail(wire.error());
    auto r = ExchangeDns(address(), *wire, DnsTransport::kUdp, limits);
    if (r.ok() && r.reply.header.aa) {
      for (const auto& rr : r.reply.answers) {
        auto soa = SoaData(rr);
        // The match is exact. After an update from 1 to 2, an answer with serial 1 is still the
        // old zone and polling goes on.
        if (soa && soa->serial == serial) return {};
        if (soa) last = "serial " + std::to_string(soa->serial);
      }
    } else if (r.error) {
      last = r.error->message();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(last);
}

Status WriteResolvConf(const std::string& content) {
  // Checked before the file is opened, since opening it truncates it and outside the namespace
  // that would be the machine's own file.
  if (!NetnsUnavailableReason().empty()) return Fail("not in the private network namespace");
  std::ofstream f("/etc/resolv.conf", std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  // Covers a failed open, write or flush alike: each leaves the stream in a failed state, and the
  // close above has already flushed.
  if (!f) return Fail("cannot write /etc/resolv.conf");
  return {};
}

int FreeLocalPort() {
  // Bound to port 0 to let the kernel pick, for UDP and TCP alike.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (u < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (u >= 0) ::close(u);
      continue;
    }
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    // getsockname has put the kernel's choice into a, so TCP tries the very port that the UDP
    // socket still holds. If TCP cannot have it, the next attempt starts with a new port; after 20
    // attempts the result is 0.
    const bool tcp_free = t >= 0 && ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int port = ntohs(a.sin_port);
    ::close(u);
    if (t >= 0) ::close(t);
    if (tcp_free) return port;
  }
  return 0;
}

}  // namespace quillon::testing
