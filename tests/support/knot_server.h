// A real authoritative DNS server for tests: Debian's Knot DNS (knotd),
// run in the foreground with a configuration, zone files and databases of
// its own in a temporary folder, on one address and port.
//
//   auto knot = KnotServer::Start("127.0.0.1", 53,
//       {KnotZone{"example.org", "@ NS ns1\nns1 A 127.0.0.1\nwww TXT \"hi\"\n"}});
//   ASSERT_TRUE(knot.has_value()) << knot.error().message();
//   (*knot)->address();   // "127.0.0.1:53", the nameserver text for a probe
//
// Each zone's file is "$ORIGIN origin.", "$TTL 60", an SOA record written
// by the fixture (primary ns1.origin., serial counted by the fixture) and
// then the body as given: the body holds every other record, NS records
// included, in zone-file syntax with names relative to the origin. Knot's
// semantic checks are off, so zones for odd cases (a CNAME target that is no
// host name, an apex without NS) load as written.
//
// Start waits, at most 10 seconds, until knotd answers an SOA query for
// every zone with authority. Port 53 needs the private network namespace
// (QUILLON_REQUIRE_NETNS); any free high port on 127.0.0.1 works outside it.
// UpdateZone rewrites a zone with the next serial and waits, again at most
// 10 seconds, until knotd serves it. The destructor stops knotd and removes
// the folder. knotd's own log is available through log().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "text/error.h"

namespace quillon::testing {

struct KnotZone {
  std::string origin;  // without the final dot: "example.org"
  std::string body;    // zone-file records after the SOA
};

class KnotServer {
 public:
  static Result<std::unique_ptr<KnotServer>> Start(const std::string& ip, int port,
                                                   const std::vector<KnotZone>& zones);
  ~KnotServer();
  KnotServer(const KnotServer&) = delete;
  KnotServer& operator=(const KnotServer&) = delete;

  // "ip:port" ("[ip]:port" for IPv6).
  std::string address() const;
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  std::string log() const;

  // Replaces the zone's records (same origin as at Start) and waits until
  // knotd serves the new version.
  Status UpdateZone(const KnotZone& zone);

 private:
  KnotServer() = default;
  Status WriteZone(const KnotZone& zone, unsigned serial);
  Status WaitForSerial(const std::string& origin, unsigned serial, std::chrono::milliseconds timeout);

  TempDir dir_;
  std::string ip_;
  int port_ = 0;
  unsigned serial_ = 1;
  std::unique_ptr<BackgroundProcess> process_;
};

// Replaces /etc/resolv.conf (only inside the private network namespace,
// where it is a file of the test's own) so that the system resolver asks
// the given servers.
Status WriteResolvConf(const std::string& content);

// A free UDP and TCP port on 127.0.0.1 for a server started right after.
int FreeLocalPort();

}  // namespace quillon::testing
