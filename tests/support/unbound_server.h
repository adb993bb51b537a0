// A real recursive resolver for tests: Debian's unbound, run in the
// foreground with a configuration of its own in a temporary folder, on one
// address and port 53, with stub zones to the test's authoritative servers
// and, to validate as a certificate authority's resolver does, trust
// anchors. It caches nothing, so each question reaches the servers.
//
//   UnboundOptions options;
//   options.address = "127.0.0.53";
//   options.stubs = {{"example.test.", {"127.0.0.11"}}};
//   options.trust_anchors = *DsTrustAnchors("example.test.", "127.0.0.11");
//   auto unbound = UnboundServer::Start(options);
//   ASSERT_TRUE(unbound.has_value()) << unbound.error().message();
//
// Names below "test." that no anchor covers are insecure: unbound answers
// them without validating, as for a zone whose parent has no DS. Needs the
// private network namespace (port 53).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns/dns_message.h"
#include "support/test_support.h"
#include "text/error.h"

namespace quillon::testing {

struct UnboundStub {
  std::string zone;                    // "example.test."
  std::vector<std::string> addresses;  // "127.0.0.11", port 53
};

struct UnboundOptions {
  std::string address;  // to listen on, port 53
  std::vector<UnboundStub> stubs;
  // Lines in the form of unbound's trust-anchor option: "zone. DS 1234 13 2 AB12...".
  std::vector<std::string> trust_anchors;
  bool validate = true;
};

class UnboundServer {
 public:
  // Starts unbound and waits, at most 15 seconds, until it takes TCP
  // connections.
  static Result<std::unique_ptr<UnboundServer>> Start(const UnboundOptions& options);
  ~UnboundServer();
  UnboundServer(const UnboundServer&) = delete;
  UnboundServer& operator=(const UnboundServer&) = delete;

  // Asks the resolver one question with recursion desired, over TCP.
  Result<DnsMessage> Ask(const std::string& name, std::uint16_t type) const;
  std::string log() const;

 private:
  UnboundServer() = default;
  TempDir dir_;
  std::string address_;
  std::unique_ptr<BackgroundProcess> process_;
};

// The DS records an authoritative server answers for the zone, as trust
// anchor lines: a validator that starts from them trusts the zone as one
// whose parent serves them.
Result<std::vector<std::string>> DsTrustAnchors(const std::string& zone, const std::string& server);

}  // namespace quillon::testing
