// The doctor's checks, in the order they are printed: configuration, API,
// alias, nameservers, time limits, the write test, the count of problems.
// A problem is a 💀 line and counts; a ⚠️ line is worth knowing and does
// not.
#include "doctor/doctor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "challenge_names.h"
#include "cli/cli.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "endpoint_selection.h"
#include "http/http_client.h"
#include "nameservers.h"
#include "os/secure_random.h"
#include "os/thread.h"
#include "probe.h"
#include "propagation_wait.h"
#include "text/shown_text.h"
#include "vestral_actions.h"
#include "vestral_client.h"

namespace quillon {
namespace {

using std::chrono::seconds;

// Prints the lines of a run and counts its problems.
class Findings {
 public:
  explicit Findings(const DebugPrintfFunc& printer) : printer_(printer) {}

  template <typename... Args>
  void Line(std::string_view format, const Args&... args) const {
    printer_(format, args...);
  }
  // A 💀 line.
  template <typename... Args>
  void Problem(std::string_view format, const Args&... args) {
    ++problems_;
    printer_(format, args...);
  }
  // Problems whose 💀 lines someone else printed (the wait's time-outs).
  void Count(int n) { problems_ += n; }

  const DebugPrintfFunc& printer() const { return printer_; }
  int problems() const { return problems_; }

 private:
  const DebugPrintfFunc& printer_;
  int problems_ = 0;
};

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

// ---- API ------------------------------------------------------------------------

// The client's error text and, for the four failures an administrator can
// mend from here, what it means and what to do.
std::string ApiTrouble(const Error& error) {
  std::string_view advice;
  if (error.Is(AuthorizationError)) {
    advice = "the token was not accepted: check the token";
  } else if (error.Is(kHttpUntrustedCertificate)) {
    advice = "the API host's certificate is not trusted: trust the CA that signed it";
  } else if (error.Is(kHttpProxyFailed)) {
    advice = "the proxy failed: check HTTPS_PROXY";
  } else if (error.Is(kHttpTimedOut)) {
    advice = "no answer in time: check that this host can reach the API host";
  }
  if (advice.empty()) return error.message();
  if (error.message().empty()) return std::string(advice);
  return error.message() + " (" + std::string(advice) + ")";
}

void CheckApi(VESTRALClient& client, const std::string& name, Findings& findings) {
  const auto started = std::chrono::steady_clock::now();
  auto listed = ListChallengeRecords(client, name);
  const Duration elapsed = std::chrono::steady_clock::now() - started;
  // The host as the 🚀 line shows it: "***" for user information, line
  // breaks escaped.
  const std::string host = ShownUrl(client.BaseURI);
  if (listed) {
    findings.Line("✅ API %s answered in %s (token accepted)", host, elapsed);
  } else {
    findings.Problem("💀 API %s: %s", host, ApiTrouble(listed.error()));
  }
}

// ---- Nameservers ------------------------------------------------------------------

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

void CheckNameservers(const std::string& name, Findings& findings) {
  auto nameservers = NameserversForFQDN(name);
  if (!nameservers) {
    findings.Problem(kNameserverLookupFailed, name, name, nameservers.error());
    return;
  }
  PrintHasNameservers(findings.printer(), name, *nameservers);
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

// ---- Time limits -------------------------------------------------------------------

// a + b, held at the ends of the range.
Duration SaturatingSum(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

// The longest a create run takes besides dns-wait-timeout and
// dns-wait-after: the alias look-up, the API request, the nameserver
// search and the last probe, which the time-out does not cut short.
Duration CreateRunOverhead() {
  return kDnsLookupDeadline + VESTRALHttpOptions().overall_timeout + kDnsLookupDeadline + ProbeBound();
}

void CheckTimeLimits(Duration script_timeout, Findings& findings) {
  const Duration timeout = Options().OptionDuration("dns-wait-timeout");
  const Duration after = Options().OptionDuration("dns-wait-after");
  // A final wait of zero or less is no pause at all.
  const Duration pause = std::max(after, Duration(0));
  const Duration needed = SaturatingSum(SaturatingSum(timeout, pause), CreateRunOverhead());
  if (needed <= script_timeout) {
    findings.Line("✅ dns-wait-timeout %s and dns-wait-after %s fit a script time-out of %s", timeout, after,
                  script_timeout);
    return;
  }
  // simple-acme's Script.Timeout is a number of seconds.
  const auto needed_seconds = std::chrono::ceil<seconds>(needed).count();
  const Duration room =
      std::chrono::floor<seconds>(SaturatingSum(script_timeout, -SaturatingSum(pause, CreateRunOverhead())));
  std::string what;
  if (room >= kMinDnsWaitTimeout) {
    what = "set dns-wait-timeout to " + FormatDuration(room) + " or less, or raise Script.Timeout to " +
           std::to_string(needed_seconds) + " or more";
  } else {
    what = "no dns-wait-timeout fits with this dns-wait-after; raise Script.Timeout to " +
           std::to_string(needed_seconds) + " or more";
  }
  findings.Line("⚠️ dns-wait-timeout %s and dns-wait-after %s do not fit a script time-out of %s: %s",
                timeout, after, script_timeout, what);
}

// ---- The write test ------------------------------------------------------------------

constexpr std::string_view kTestTextPrefix = "quillon-doctor-";
constexpr size_t kTestTextRandomLength = 22;

// "quillon-doctor-" and 22 characters of the URL-safe Base64 alphabet from
// the secure random source: a challenge text no renewal will ever use.
Result<std::string> TestChallengeText() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<std::uint8_t, kTestTextRandomLength> random{};
  if (auto ok = FillSecureRandom(random); !ok) return Fail(std::move(ok.error()));
  std::string text(kTestTextPrefix);
  // 256 is a multiple of 64: every character is equally likely.
  for (const std::uint8_t b : random) text += kAlphabet[b % kAlphabet.size()];
  return text;
}

// Whether a failed create transaction may still have written the record:
// unless the service itself answered that the transaction failed, the
// answer may have been lost after the work was done.
bool MayHaveWritten(const Error& error) {
  return !error.Is(InvalidRequest) && !error.Is(AuthorizationError) && !error.Is(InternalServerError);
}

void WriteTest(VESTRALClient* client, const DoctorParams& params, const std::string& name,
               Findings& findings) {
  if (client == nullptr) {
    findings.Problem("💀 write test: not run, there is no VESTRAL client");
    return;
  }
  auto content = TestChallengeText();
  if (!content) {
    findings.Problem("💀 write test: not run, no random challenge text: %s", content.error());
    return;
  }
  const std::string remove_by_hand = params.program + " delete " + params.domain + " x " + *content;
  findings.Line("✨ [%s] write test with the challenge text %s", name, *content);
  const auto removal = [&]() -> std::string {
    auto removed = CleanChallenge(*client, name, *content);
    if (removed) return "removed";
    return "not removed: " + removed.error().message() +
           "; remove it with the delete command: " + remove_by_hand;
  };

  if (auto written = DeployChallenge(*client, name, *content); !written) {
    if (!MayHaveWritten(written.error())) {
      findings.Problem("💀 write test: writing the record failed: %s", written.error());
    } else {
      findings.Problem("💀 write test: writing the record failed: %s; in case it was written: %s",
                       written.error(), removal());
    }
    return;
  }
  auto waited = WaitForChallengeOnAllNS(*content, name, Options().OptionDuration("dns-wait-timeout"),
                                        Options().OptionDuration("dns-wait-between"),
                                        Options().OptionDuration("dns-wait-after"), findings.printer());
  // The record goes again whatever the wait found.
  const std::string removed = removal();
  const bool removed_ok = removed == "removed";
  if (!waited) {
    findings.Problem("💀 write test: written, but no nameserver to wait on (%s); %s", waited.error(), removed);
    return;
  }
  std::vector<std::string> missing;
  Duration slowest{};
  for (size_t i = 0; i < waited->nameservers.size(); ++i) {
    if (waited->served_after[i]) {
      slowest = std::max(slowest, *waited->served_after[i]);
    } else {
      missing.push_back(waited->nameservers[i]);
    }
  }
  // Each nameserver that timed out has its 💀 line from the wait.
  findings.Count(static_cast<int>(missing.size()));
  if (!missing.empty()) {
    findings.Problem("💀 write test: written, but not served by %s within %s; %s", JoinNames(missing),
                     Options().OptionDuration("dns-wait-timeout"), removed);
  } else if (!removed_ok) {
    findings.Problem("💀 write test: written, served by every nameserver after %s, but %s", slowest, removed);
  } else {
    findings.Line("✅ write test: written, served by every nameserver after %s, removed", slowest);
  }
}

}  // namespace

int RunDoctor(const DoctorParams& params, const DebugPrintfFunc& printer) {
  Findings findings(printer);

  std::shared_ptr<VESTRALClient> client;
  if (auto built = TryBuildLocalVestralClient(printer)) {
    client = std::move(*built);
  } else {
    findings.Problem("💀 VESTRAL client not created: %s", built.error());
  }

  const std::string challenge = BuildAcmeChallengeFQDN(params.domain);
  if (client) CheckApi(*client, challenge, findings);

  const std::string name = ResolveChallengeFQDN(challenge, printer);
  CheckNameservers(name, findings);
  CheckTimeLimits(params.script_timeout, findings);
  if (params.write_test) WriteTest(client.get(), params, name, findings);

  if (findings.problems() == 0) {
    printer("👍 doctor: no problems found");
  } else {
    printer("💀 doctor: %d problem(s) found", findings.problems());
  }
  return findings.problems();
}

std::unique_ptr<Command> NewDoctorCommand(const std::string& program, const std::string& release_version) {
  auto doctor = std::make_unique<Command>("doctor [flags] domain-name");
  doctor->SetShortDescription("Check the set-up before the first renewal");
  doctor->SetLongDescription(
      "\n"
      "doctor checks, before simple-acme runs create for the given domain, whether it would work from "
      "this host:\n"
      "the API answers and accepts the token, where the challenge name points, every address of every "
      "nameserver answers\n"
      "over UDP and TCP with authority, and the wait durations fit simple-acme's Script.Timeout.\n"
      "\n"
      "Nothing is written unless --write-test is given: then a test record is written, waited for on every "
      "nameserver\n"
      "as create waits for it (dns-wait-timeout applies), and removed again.\n"
      "\n"
      "Each line is one finding. The last line counts the problems (the lines marked 💀); the exit status "
      "is 1 when\n"
      "there is one. --quiet does not silence the doctor.\n");
  doctor->SetExample(program + " doctor --write-test --dns-wait-timeout 5m example.com");
  doctor->SetArgs(ExactArgs(1));
  doctor->SetHidden(true);
  doctor->SetPersistentPreRun(CheckTimeoutValues);
  CommonCommandSetup({doctor.get()});
  doctor->LocalOptions().AddDuration("script-timeout", '\0', std::chrono::minutes(10),
                                     "simple-acme's Script.Timeout, within which create has to finish");
  doctor->LocalOptions().AddSwitch(
      "write-test", '\0', false,
      "Also write a test record, wait until every nameserver serves it, and remove it again");

  // Made by the pre-run hook, used by the run.
  auto printer = std::make_shared<DebugPrintfFunc>();
  doctor->SetPreRun([printer, release_version](Command& command, const std::vector<std::string>&) {
    *printer = MakeDebugFunc(true, command.Out());
    DebugPrintVersion(*printer, release_version);
  });
  doctor->SetRun([printer, program](Command& command, const std::vector<std::string>& args) {
    DoctorParams params;
    params.domain = args[0];
    params.script_timeout = command.FindOption("script-timeout")->DurationValue();
    params.write_test = command.FindOption("write-test")->SwitchValue();
    params.program = program;
    if (RunDoctor(params, *printer) > 0) ExitProcessNow(1);
  });
  return doctor;
}

}  // namespace quillon
