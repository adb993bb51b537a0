// The doctor's DNS checks: the nameservers' addresses looked up and asked side by side, and a line for each.
#include "doctor/nameserver_checks.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "nameservers.h"
#include "os/thread.h"
#include "probe.h"
#include "propagation_wait.h"

namespace quillon {
namespace {

// Runs the tasks side by side, each on a thread of its own, and returns
// when all have ended. Every task is bounded by its own limits. The tasks
// ask nameservers and the system resolver, as the wait's workers do, and
// get the same small stacks. A task whose thread could not be started has
// not run: its entry holds the system's reason, and is empty for the
// others.
std::vector<std::optional<std::string>> RunSideBySide(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::optional<std::string>> not_started(tasks.size());
  std::vector<Thread> threads;
  threads.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto thread = Thread::Start(ThreadStack::kSmall, tasks[i]);
    if (thread) {
      threads.push_back(std::move(*thread));
    } else {
      not_started[i] = thread.error().message();
    }
  }
  for (auto& t : threads) t.Join();
  return not_started;
}

// The exchanges with one address of a nameserver and how long each took.
struct AddressCheck {
  std::string address;  // "192.0.2.1:53"
  // Why the check did not run: no thread could be started for it.
  std::optional<std::string> not_started;
  DnsExchangeResult udp;
  DnsExchangeResult tcp;
  Duration udp_time{};
  Duration tcp_time{};
};

struct NameserverCheck {
  std::string nameserver;
  std::string address;  // "host:53", as a probe contacts it
  // Why the check did not run: no thread could be started for it.
  std::optional<std::string> not_started;
  std::optional<Error> no_address;
  std::vector<AddressCheck> addresses;
};

// The probe's query to one address, once over UDP and once over TCP,
// whatever the UDP answer: both transports must work for the wait.
AddressCheck CheckAddress(const DnsServerAddress& address, const std::string& name) {
  AddressCheck check;
  check.address = DnsServerAddressText(address);
  auto query = ChallengeQuery(name);
  if (!query) {
    check.udp.error = check.tcp.error = query.error();
    return check;
  }
  const std::span<const DnsServerAddress> one(&address, 1);
  auto started = DnsClock::now();
  check.udp = ExchangeDnsWith(one, *query, DnsTransport::kUdp);
  check.udp_time = DnsClock::now() - started;
  started = DnsClock::now();
  check.tcp = ExchangeDnsWith(one, *query, DnsTransport::kTcp);
  check.tcp_time = DnsClock::now() - started;
  return check;
}

// Looks the nameserver's addresses up within a probe's set-up limit, then
// checks them all side by side: one probe's bound in all.
NameserverCheck CheckNameserver(const std::string& nameserver, const std::string& name) {
  NameserverCheck check;
  check.nameserver = nameserver;
  check.address = NameserverAddress(nameserver);
  auto addresses = ResolveDnsServer(check.address, DnsClock::now() + DnsExchangeLimits{}.setup);
  if (!addresses) {
    check.no_address = std::move(addresses.error());
    return check;
  }
  check.addresses.resize(addresses->size());
  std::vector<std::function<void()>> tasks;
  for (size_t i = 0; i < addresses->size(); ++i) {
    tasks.emplace_back(
        [&check, &addresses, &name, i] { check.addresses[i] = CheckAddress((*addresses)[i], name); });
  }
  const auto not_started = RunSideBySide(tasks);
  for (size_t i = 0; i < addresses->size(); ++i) {
    if (!not_started[i]) continue;
    check.addresses[i].address = DnsServerAddressText((*addresses)[i]);
    check.addresses[i].not_started = not_started[i];
  }
  return check;
}

std::string RcodeText(std::uint8_t rcode) {
  switch (rcode) {
    case kDnsRcodeFormErr:
      return "FORMERR";
    case kDnsRcodeServFail:
      return "SERVFAIL";
    case kDnsRcodeNotImp:
      return "NOTIMP";
    default:
      return "RCODE " + std::to_string(rcode);
  }
}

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
    return "answers " + RcodeText(h.rcode) + " over " + std::string(transport);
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

// The line of a check that could not run, without a thread of its own.
constexpr std::string_view kNotChecked = "💀 %s at %s: not checked, no thread could be started for it (%s)";

void ReportAddress(const NameserverCheck& ns, const AddressCheck& a, Findings& findings) {
  if (a.not_started) {
    findings.Problem(kNotChecked, ns.nameserver, a.address, *a.not_started);
    return;
  }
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

void CheckNameservers(const std::string& name, Findings& findings) {
  auto found = FindNameserversToProbe(name);
  if (!found) {
    findings.Problem(kNameserverLookupFailed, name, name, found.error());
    return;
  }
  PrintHasNameservers(findings.printer(), name, found->hosts, found->given);
  const std::vector<std::string>* nameservers = &found->hosts;
  if (auto query = ChallengeQuery(name); !query) {
    findings.Problem("💀 [%s] cannot be asked for in DNS: %s", name, query.error());
    return;
  }
  std::vector<NameserverCheck> checks(nameservers->size());
  std::vector<std::function<void()>> tasks;
  for (size_t i = 0; i < nameservers->size(); ++i) {
    tasks.emplace_back(
        [&checks, &nameservers, &name, i] { checks[i] = CheckNameserver((*nameservers)[i], name); });
  }
  const auto not_started = RunSideBySide(tasks);
  for (size_t i = 0; i < checks.size(); ++i) {
    if (!not_started[i]) continue;
    checks[i].nameserver = (*nameservers)[i];
    checks[i].address = NameserverAddress((*nameservers)[i]);
    checks[i].not_started = not_started[i];
  }
  // In the order found, whatever order the checks ended in.
  for (const auto& ns : checks) {
    if (ns.not_started) {
      findings.Problem(kNotChecked, ns.nameserver, ns.address, *ns.not_started);
      continue;
    }
    if (ns.no_address) {
      findings.Problem("💀 %s at %s: no address (%s)", ns.nameserver, ns.address, *ns.no_address);
      continue;
    }
    for (const auto& a : ns.addresses) ReportAddress(ns, a, findings);
  }
}

}  // namespace quillon
