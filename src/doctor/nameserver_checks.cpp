// The doctor's DNS checks: the nameservers' addresses looked up and asked side by side on one loop, and a
// line for each.
#include "doctor/nameserver_checks.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "wait/nameservers.h"
#include "wait/probe.h"
#include "wait/propagation_wait.h"

namespace quillon {
namespace {

// The exchanges with one address of a nameserver and how long each took.
struct AddressCheck {
  std::string address;  // "192.0.2.1:53"
  DnsExchangeResult udp;
  DnsExchangeResult tcp;
  Duration udp_time{};
  Duration tcp_time{};
};

struct NameserverCheck {
  std::string nameserver;
  std::string address;  // "host:53", as a probe contacts it
  std::optional<Error> no_address;
  std::vector<AddressCheck> addresses;
};

// The checks of one nameserver as a task on the doctor's loop: its
// addresses looked up within a probe's set-up limit, then the probe's
// query to each of them side by side, once over UDP and then once over
// TCP, whatever the UDP answer (both transports must work for the wait).
// So every nameserver and address is checked at once on one thread, within
// one probe's bound in all.
class NameserverCheckTask final : public LoopTask {
 public:
  NameserverCheckTask(DnsLoop& loop, const std::string& nameserver, const std::string& name,
                      NameserverCheck& check, std::function<void()> ended)
      : loop_(loop), name_(name), check_(check), ended_(std::move(ended)) {
    check_.nameserver = nameserver;
    check_.address = NameserverAddress(nameserver);
  }
  NameserverCheckTask(const NameserverCheckTask&) = delete;
  NameserverCheckTask& operator=(const NameserverCheckTask&) = delete;

  void Start() {
    lookup_ = StartResolveDnsServer(loop_, check_.address, loop_.Now() + DnsExchangeLimits{}.setup,
                                    [this](Result<std::vector<DnsServerAddress>> found) {
                                      loop_.Dispose(std::move(lookup_));
                                      Found(std::move(found));
                                    });
  }

 private:
  struct Asking {
    std::vector<std::uint8_t> query;
    LoopClock::TimePoint started{};
    std::unique_ptr<LoopTask> exchange;
  };

  void Found(Result<std::vector<DnsServerAddress>> found) {
    if (!found) {
      check_.no_address = std::move(found.error());
      return ended_();
    }
    addresses_ = std::move(*found);
    check_.addresses.resize(addresses_.size());
    asking_.resize(addresses_.size());
    left_ = addresses_.size();
    if (left_ == 0) return ended_();
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      check_.addresses[i].address = DnsServerAddressText(addresses_[i]);
      auto query = ChallengeQuery(name_);
      if (!query) {
        check_.addresses[i].udp.error = check_.addresses[i].tcp.error = query.error();
        AddressDone();
        continue;
      }
      asking_[i].query = std::move(*query);
      Ask(i, DnsTransport::kUdp);
    }
  }

  void Ask(std::size_t i, DnsTransport transport) {
    Asking& a = asking_[i];
    a.started = loop_.Now();
    a.exchange = StartExchangeDnsWith(
        loop_, std::span<const DnsServerAddress>(&addresses_[i], 1), a.query, transport, {},
        [this, i, transport](DnsExchangeResult r) { Asked(i, transport, std::move(r)); });
  }

  void Asked(std::size_t i, DnsTransport transport, DnsExchangeResult result) {
    Asking& a = asking_[i];
    loop_.Dispose(std::move(a.exchange));
    AddressCheck& check = check_.addresses[i];
    const Duration took = loop_.Now() - a.started;
    if (transport == DnsTransport::kUdp) {
      check.udp = std::move(result);
      check.udp_time = took;
      return Ask(i, DnsTransport::kTcp);
    }
    check.tcp = std::move(result);
    check.tcp_time = took;
    AddressDone();
  }

  void AddressDone() {
    if (--left_ == 0) ended_();
  }

  DnsLoop& loop_;
  const std::string& name_;
  NameserverCheck& check_;
  std::function<void()> ended_;
  std::unique_ptr<LoopTask> lookup_;
  std::vector<DnsServerAddress> addresses_;
  std::vector<Asking> asking_;
  std::size_t left_ = 0;
};

// What is wrong with one exchange for the probe: no answer, a refusal, an
// error code, or an answer without authority. NXDOMAIN is a fine answer:
// the challenge name need not exist yet.
std::optional<std::string> ExchangeFault(const DnsExchangeResult& r, std::string_view transport) {
  if (!r.has_reply) {
    return "no answer over " + std::string(transport) + " (" + (r.error ? r.error->message() : "") + ")";
  }
  const DnsHeader& h = r.reply.header;
  if (h.rcode == kDnsRcodeRefused) return "not authoritative for the zone (REFUSED)";
  if (h.rcode != kDnsRcodeNoError && h.rcode != kDnsRcodeNXDomain) {
    return "answers " + DnsRcodeText(h.rcode) + " over " + std::string(transport);
  }
  if (!h.aa) return "not authoritative for the zone (AA clear)";
  return std::nullopt;
}

// The system's reason when this host cannot send to the address at all
// (no route to it, no address of its family here) over either transport;
// nothing otherwise. Such an address is no fault of the nameserver.
std::optional<std::string> UnreachableFromHere(const AddressCheck& check) {
  const Error* udp = check.udp.error ? check.udp.error->Find(kErrAddressUnreachable) : nullptr;
  const Error* tcp = check.tcp.error ? check.tcp.error->Find(kErrAddressUnreachable) : nullptr;
  if (udp == nullptr || tcp == nullptr) return std::nullopt;
  return udp->message();
}

void ReportAddress(const NameserverCheck& ns, const AddressCheck& a, Findings& findings) {
  if (auto reason = UnreachableFromHere(a)) {
    findings.Line("⚠️ %s at %s cannot be reached from this host (%s)", ns.nameserver, a.address, *reason);
    return;
  }
  std::vector<std::string> faults;
  for (auto fault : {ExchangeFault(a.udp, "UDP"), ExchangeFault(a.tcp, "TCP")}) {
    if (fault && std::find(faults.begin(), faults.end(), *fault) == faults.end()) faults.push_back(*fault);
  }
  if (faults.empty()) {
    findings.Line("✅ %s at %s answers over UDP in %s and TCP in %s%s", ns.nameserver, a.address, a.udp_time,
                  a.tcp_time, a.udp.reply.header.aa && a.tcp.reply.header.aa ? " (authoritative)" : "");
    return;
  }
  std::string why;
  for (const auto& fault : faults) why += (why.empty() ? "" : "; ") + fault;
  findings.Problem("💀 %s at %s: %s", ns.nameserver, a.address, why);
}

}  // namespace

std::optional<NameserversToProbe> CheckNameservers(const std::string& name, Findings& findings) {
  auto found = FindNameserversToProbe(name);
  if (!found) {
    findings.Problem(kNameserverLookupFailed, name, name, found.error());
    return std::nullopt;
  }
  PrintHasNameservers(findings.printer(), name, found->hosts, found->given);
  const std::vector<std::string>* nameservers = &found->hosts;
  if (auto query = ChallengeQuery(name); !query) {
    findings.Problem("💀 [%s] cannot be asked for in DNS: %s", name, query.error());
    return std::move(*found);
  }
  std::vector<NameserverCheck> checks(nameservers->size());
  {
    DnsLoop loop;
    std::size_t ended = 0;
    std::vector<std::unique_ptr<NameserverCheckTask>> tasks;
    tasks.reserve(checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
      tasks.push_back(std::make_unique<NameserverCheckTask>(loop, (*nameservers)[i], name, checks[i],
                                                            [&ended] { ++ended; }));
    }
    for (auto& t : tasks) t->Start();
    loop.RunUntil([&] { return ended == tasks.size(); });
  }
  // In the order found, whatever order the checks ended in.
  for (const auto& ns : checks) {
    if (ns.no_address) {
      findings.Problem("💀 %s at %s: no address (%s)", ns.nameserver, ns.address, *ns.no_address);
      continue;
    }
    for (const auto& a : ns.addresses) ReportAddress(ns, a, findings);
  }
  return std::move(*found);
}

}  // namespace quillon
