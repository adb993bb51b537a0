#include "probe.h"

#include <optional>
#include <utility>

#include "challenge_names.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "os/secure_random.h"

namespace quillon {

std::string NameserverAddress(const std::string& nameserver) {
  return nameserver.find(':') == std::string::npos ? nameserver + ":53" : nameserver;
}

Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name) {
  auto qname = ParseDnsName(CanonicalName(name));
  if (!qname) return Fail(std::move(qname.error()));
  auto id = SecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  return EncodeDnsMessage(MakeDnsQuery(*id, *qname, kDnsTypeTXT, true, kDnsEdnsUdpSize));
}

Duration ProbeBound() {
  const DnsExchangeLimits limits;
  return 2 * (limits.setup + limits.exchange);
}

namespace {

// UDP first; TCP when no reply came or it was truncated.
bool NeedsTcp(const DnsExchangeResult& udp) { return !udp.has_reply || udp.reply.header.tc; }

// Only the answer section counts: not the RCODE, the AA bit, nor the owner,
// class or type of a record.
bool ServesChallenge(const DnsExchangeResult& result, const std::string& content) {
  if (!result.ok()) return false;
  for (const auto& rr : result.reply.answers) {
    const auto text = FirstFieldText(rr);
    if (text && *text == content) return true;
  }
  return false;
}

}  // namespace

bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content) {
  const std::string address = NameserverAddress(nameserver);
  const auto wire = ChallengeQuery(name);
  if (!wire) return false;
  DnsExchangeResult result = ExchangeDns(address, *wire, DnsTransport::kUdp);
  if (NeedsTcp(result)) result = ExchangeDns(address, *wire, DnsTransport::kTcp);
  return ServesChallenge(result, content);
}

EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content) {
  // The lookup has the set-up limit of a single exchange.
  auto addresses =
      ResolveDnsServer(NameserverAddress(nameserver), DnsClock::now() + DnsExchangeLimits{}.setup);
  if (!addresses) return {};
  return AddressesHaveChallenge(*addresses, name, content);
}

EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content) {
  EveryAddressProbe probe;
  const auto wire = ChallengeQuery(name);
  if (!wire) {
    for (const auto& a : addresses) probe.not_served.push_back(DnsServerAddressHost(a));
    return probe;
  }
  std::vector<DnsExchangeResult> results = ExchangeDnsEach(addresses, *wire, DnsTransport::kUdp);
  // An address this host cannot send to is left out; TCP could not reach it
  // either.
  std::vector<std::optional<std::string>> unreachable(addresses.size());
  std::vector<std::size_t> again;
  std::vector<DnsServerAddress> again_addresses;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const Error* cause = results[i].error ? results[i].error->Find(kErrAddressUnreachable) : nullptr;
    if (cause != nullptr) unreachable[i] = cause->message();
    if (!unreachable[i] && NeedsTcp(results[i])) {
      again.push_back(i);
      again_addresses.push_back(addresses[i]);
    }
  }
  std::vector<DnsExchangeResult> tcp = ExchangeDnsEach(again_addresses, *wire, DnsTransport::kTcp);
  for (std::size_t k = 0; k < again.size(); ++k) results[again[k]] = std::move(tcp[k]);

  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string host = DnsServerAddressHost(addresses[i]);
    if (unreachable[i]) {
      probe.unreachable.emplace_back(std::move(host), std::move(*unreachable[i]));
    } else if (ServesChallenge(results[i], content)) {
      probe.served.push_back(std::move(host));
    } else {
      probe.not_served.push_back(std::move(host));
    }
  }
  return probe;
}

}  // namespace quillon
