#include <fstream>

#include "support/standin_dns_fixture.h"

namespace quillon::testing {

StandinWithDns::StandinWithDns(const std::vector<NameserverSpec>& nameservers,
                               const std::vector<ZoneSpec>& zones, const std::string& resolver) {
  auto ca = MakeTestCA(dir_.path());
  if (!ca) {
    error_ = ca.error().message();
    return;
  }
  ca_ = *ca;

  JsonValue config = JsonValue::object();
  config["tokens"] = JsonValue::array({kToken});
  config["zones"] = JsonValue::array();
  JsonValue behaviour = JsonValue::object();
  for (const auto& z : zones) {
    JsonValue zone = {{"name", z.name}, {"nameservers", JsonValue::array()}, {"cnames", z.cnames}};
    if (!z.dnssec.is_null()) zone["dnssec"] = z.dnssec;
    // The outer loop runs over the zone's own names, so the NS order is the zone's; a name without
    // a matching spec adds nothing.
    for (const auto& name : z.nameservers) {
      for (const auto& ns : nameservers) {
        if (ns.name == name) zone["nameservers"].push_back({{"name", ns.name}, {"address", ns.address}});
      }
    }
    config["zones"].push_back(zone);
  }
  for (const auto& ns : nameservers) {
    if (!ns.behaviour.empty()) behaviour[ns.name] = ns.behaviour;
  }
  config["dns"] = {{"nameservers", behaviour}};

  // The resolver is read when the first lookup of this process is made,
  // and again whenever the file changes.
  std::ofstream("/etc/resolv.conf") << "nameserver " << resolver << "\noptions timeout:1 attempts:2\n";

  service_ = std::make_unique<StandinService>(*ca_, config, dir_.path());
  if (!service_->error().empty()) {
    error_ = service_->error();
    return;
  }
  trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_->ca_file);
  no_proxy_ = std::make_unique<ScopedEnv>("NO_PROXY", "*");
}

StandinWithDns::~StandinWithDns() = default;

VESTRALConfig StandinWithDns::ApiConfig() const {
  VESTRALConfig config;
  config.BaseURI = service_ ? service_->authority() : "";
  config.APIVersion = "4.2";
  // The lambda captures nothing, so the configuration may outlive the fixture.
  config.SessionToken = [] { return std::string(kToken); };
  return config;
}

}  // namespace quillon::testing
