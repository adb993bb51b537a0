// The stand-in service's DNS side: authoritative DNS over UDP and TCP for
// its zones, one listener per configured nameserver address.
#pragma once

#include <cstdint>
#include <memory>

#include "dns_authority.h"
#include "dns_config.h"
#include "text/error.h"

namespace quillon::standin {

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
