// The stand-in service with its authoritative nameservers, for tests in the
// private network namespace: the nameservers listen on 127.0.0.x:53, the
// system resolver of this process is pointed at one of them, and the
// service's CA is trusted for the API, so that the hook's own code can write
// a record through the API and then look for it in DNS.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/standin_fixture.h"
#include "support/test_support.h"
#include "text/json_writer.h"
#include "vestral/vestral_client.h"

namespace quillon::testing {

struct NameserverSpec {
  std::string name;     // ns1.example.test.
  std::string address;  // 127.0.0.11 (port 53)
  // The nameserver's behaviour: "publish_delay" ("2s", "never"),
  // "udp_fault" ("truncate", "drop", "wrong_id_first"), "answer_delay".
  JsonValue behaviour = JsonValue::object();
};

struct ZoneSpec {
  std::string name;                        // example.test.
  std::vector<std::string> nameservers;    // names of NameserverSpec entries, in NS order
  JsonValue cnames = JsonValue::object();  // owner → target
  // The zone's "dnssec" member (true, or an object with "algorithm",
  // "signature_validity", "ds"); null: the zone is not signed.
  JsonValue dnssec = nullptr;
};

class StandinWithDns {
 public:
  // Starts the service and writes /etc/resolv.conf to use the resolver
  // address; only inside the namespace of scripts/in-netns.sh.
  StandinWithDns(const std::vector<NameserverSpec>& nameservers, const std::vector<ZoneSpec>& zones,
                 const std::string& resolver);
  ~StandinWithDns();
  StandinWithDns(const StandinWithDns&) = delete;
  StandinWithDns& operator=(const StandinWithDns&) = delete;

  // Empty when the service is up.
  const std::string& error() const { return error_; }
  // A configuration for NewVESTRALClient that reaches the service.
  VESTRALConfig ApiConfig() const;
  std::string output() const { return service_ ? service_->output() : ""; }

  static constexpr const char* kToken = "standin-dns-fixture-token";

 private:
  TempDir dir_;
  std::optional<TestCA> ca_;
  std::unique_ptr<ScopedEnv> trust_;
  std::unique_ptr<ScopedEnv> no_proxy_;
  std::unique_ptr<StandinService> service_;
  std::string error_;
};

}  // namespace quillon::testing
