/*
 * Asks nameservers for the TXT records of a challenge name and tells whether an answer holds the
 * expected content. Each probe is a task on a DnsLoop that keeps its running step in a member,
 * moves on in that step's callback, and reports once through its done callback. One kind asks a
 * nameserver by name, another asks a list of addresses in parallel, and a third looks the
 * addresses up and hands them to the second. The plain functions at the end run the same probes on
 * a loop of their own and return the result.
 */
#include "probe.h"

#include <optional>
#include <utility>

#include "challenge_names.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "os/secure_random.h"

namespace quillon {

// "ns1.example.org" becomes "ns1.example.org:53"; a text with any colon in it is passed on
// unchanged.
std::string NameserverAddress(const std::string& nameserver) {
  return nameserver.find(':') == std::string::npos ? nameserver + ":53" : nameserver;
}

// Each call draws a new random message id. A probe builds its query once, so its UDP and TCP
// attempts, and all addresses of one AddressesProbe, share the same bytes and id. A name that does
// not parse fails before anything is sent.
Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name) {
  auto qname = ParseDnsName(CanonicalName(name));
  if (!qname) return Fail(std::move(qname.error()));
  auto id = SecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  return EncodeDnsMessage(MakeDnsQuery(*id, *qname, kDnsTypeTXT, true, kDnsEdnsUdpSize));
}

Duration ProbeBound() {
  // Room for two full exchanges in a row, UDP and then TCP. With a setup limit of 2 s and an
  // exchange limit of 5 s it would be 14 s.
  const DnsExchangeLimits limits;
  return 2 * (limits.setup + limits.exchange);
}

namespace {

// UDP first; TCP when no reply came or it was truncated.
bool NeedsTcp(const DnsExchangeResult& udp) { return !udp.has_reply || udp.reply.header.tc; }

// Only the answer section counts: not the RCODE, the AA bit, nor the owner,
// class or type of a record.
bool ServesChallenge(const DnsExchangeResult& result, const std::string& content) {
  // One matching record among several is enough, so leftover values beside the right one do no
  // harm. The comparison is with the presentation form: a quote or backslash in `content` would
  // have to be escaped already to match.
  if (!result.ok()) return false;
  for (const auto& rr : result.reply.answers) {
    const auto text = FirstFieldText(rr);
    if (text && *text == content) return true;
  }
  return false;
}

// The nameserver by its name: over UDP, then over TCP when needed, each
// exchange looking the name up anew.
class NameserverProbe final : public LoopTask {
 public:
  NameserverProbe(DnsLoop& loop, std::string address, std::vector<std::uint8_t> wire, std::string content,
                  ProbeDone done)
      : loop_(loop),
        address_(std::move(address)),
        wire_(std::move(wire)),
        content_(std::move(content)),
        done_(std::move(done)) {}

  void Start() { Ask(DnsTransport::kUdp); }

 private:
  void Ask(DnsTransport transport) {
    exchange_ =
        StartExchangeDns(loop_, address_, wire_, transport, {}, [this, transport](DnsExchangeResult r) {
          // The finished exchange goes to the loop instead of being destroyed here, because this
          // callback is still running and reads its captures below. It must leave exchange_ before
          // Ask puts the TCP exchange there.
          loop_.Dispose(std::move(exchange_));
          // The transport check limits the probe to two exchanges: a TCP result is final, even
          // when it failed or is truncated.
          if (transport == DnsTransport::kUdp && NeedsTcp(r)) return Ask(DnsTransport::kTcp);
          // Kept as the last step, since the owner may give up this probe inside done_, as
          // NameserverAddressesProbe does with the task it holds.
          done_(ServesChallenge(r, content_));
        });
  }

  DnsLoop& loop_;
  const std::string address_;
  const std::vector<std::uint8_t> wire_;
  const std::string content_;
  ProbeDone done_;
  std::unique_ptr<LoopTask> exchange_;
};

// Every address side by side: UDP to each, then TCP to those that sent no
// reply or a truncated one.
class AddressesProbe final : public LoopTask {
 public:
  // The addresses are copied because the span may not outlive the call that starts the probe:
  // NameserverAddressesProbe passes a list that lives only during its callback.
  AddressesProbe(DnsLoop& loop, std::span<const DnsServerAddress> addresses, std::vector<std::uint8_t> wire,
                 std::string content, EveryAddressProbeDone done)
      : loop_(loop),
        addresses_(addresses.begin(), addresses.end()),
        wire_(std::move(wire)),
        content_(std::move(content)),
        done_(std::move(done)) {}

  void Start() {
    exchange_ = StartExchangeDnsEach(loop_, addresses_, wire_, DnsTransport::kUdp, {},
                                     [this](std::vector<DnsExchangeResult> r) { Udp(std::move(r)); });
  }

 private:
  void Udp(std::vector<DnsExchangeResult> results) {
    loop_.Dispose(std::move(exchange_));
    // From here on results_, unreachable_ and addresses_ share one index: entry i of each belongs
    // to address i.
    results_ = std::move(results);
    // An address this host cannot send to is left out; TCP could not reach
    // it either.
    unreachable_.resize(addresses_.size());
    std::vector<DnsServerAddress> again_addresses;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      const Error* cause = results_[i].error ? results_[i].error->Find(kErrAddressUnreachable) : nullptr;
      if (cause != nullptr) unreachable_[i] = cause->message();
      // An unreachable address has no usable reply either, so NeedsTcp alone would send it to TCP;
      // the first test keeps it out.
      if (!unreachable_[i] && NeedsTcp(results_[i])) {
        // again_ maps the shorter TCP list back to the full one. If addresses 1 and 2 of three
        // need TCP, again_ is {1, 2} and tcp[0] replaces results_[1].
        again_.push_back(i);
        again_addresses.push_back(addresses_[i]);
      }
    }
    if (again_.empty()) return Report();
    exchange_ = StartExchangeDnsEach(loop_, again_addresses, wire_, DnsTransport::kTcp, {},
                                     [this](std::vector<DnsExchangeResult> tcp) {
                                       loop_.Dispose(std::move(exchange_));
                                       // The TCP result replaces the UDP one even when it is a
                                       // failure. unreachable_ is not worked out again, so such an
                                       // address ends up in not_served.
                                       for (std::size_t k = 0; k < again_.size(); ++k)
                                         results_[again_[k]] = std::move(tcp[k]);
                                       Report();
                                     });
  }

  // Puts every address into exactly one of the three lists, in the order given. not_served takes
  // wrong content as well as failed exchanges. It may run only once, as it moves the texts out of
  // unreachable_.
  void Report() {
    EveryAddressProbe probe;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      std::string host = DnsServerAddressHost(addresses_[i]);
      if (unreachable_[i]) {
        probe.unreachable.emplace_back(std::move(host), std::move(*unreachable_[i]));
      } else if (ServesChallenge(results_[i], content_)) {
        probe.served.push_back(std::move(host));
      } else {
        probe.not_served.push_back(std::move(host));
      }
    }
    done_(std::move(probe));
  }

  DnsLoop& loop_;
  const std::vector<DnsServerAddress> addresses_;
  const std::vector<std::uint8_t> wire_;
  const std::string content_;
  EveryAddressProbeDone done_;
  std::unique_ptr<LoopTask> exchange_;
  std::vector<DnsExchangeResult> results_;
  std::vector<std::optional<std::string>> unreachable_;
  std::vector<std::size_t> again_;  // asked again over TCP
};

// The addresses looked up anew, within the set-up limit of one exchange,
// then every one of them asked.
class NameserverAddressesProbe final : public LoopTask {
 public:
  NameserverAddressesProbe(DnsLoop& loop, std::string name, std::string content, EveryAddressProbeDone done)
      : loop_(loop), name_(std::move(name)), content_(std::move(content)), done_(std::move(done)) {}

  void Start(const std::string& nameserver) {
    // task_ holds the lookup first and the address probe afterwards; each callback empties it
    // before the next step or done_ uses it.
    task_ = StartResolveDnsServer(
        loop_, NameserverAddress(nameserver), loop_.Now() + DnsExchangeLimits{}.setup,
        [this](Result<std::vector<DnsServerAddress>> found) {
          loop_.Dispose(std::move(task_));
          // A failed lookup reports three empty lists, so the caller sees no address at all rather
          // than addresses that do not serve the content.
          if (!found) return done_({});
          task_ = StartAddressesProbe(loop_, *found, name_, content_, [this](EveryAddressProbe probe) {
            loop_.Dispose(std::move(task_));
            done_(std::move(probe));
          });
        });
  }

 private:
  DnsLoop& loop_;
  const std::string name_;
  const std::string content_;
  EveryAddressProbeDone done_;
  std::unique_ptr<LoopTask> task_;
};

}  // namespace

std::unique_ptr<LoopTask> StartNameserverProbe(DnsLoop& loop, const std::string& nameserver,
                                               const std::string& name, const std::string& content,
                                               ProbeDone done) {
  auto wire = ChallengeQuery(name);
  // The failure is delivered through the loop, not by calling `done` here: the caller must first
  // store the returned task, which its callback may want to dispose of.
  if (!wire) return DeliverLater(loop, false, std::move(done));
  auto probe = std::make_unique<NameserverProbe>(loop, NameserverAddress(nameserver), std::move(*wire),
                                                 content, std::move(done));
  probe->Start();
  return probe;
}

std::unique_ptr<LoopTask> StartNameserverAddressesProbe(DnsLoop& loop, const std::string& nameserver,
                                                        const std::string& name, const std::string& content,
                                                        EveryAddressProbeDone done) {
  // The query is built only after the lookup, in StartAddressesProbe, so a name that does not
  // parse shows up late, as every found address in not_served.
  auto probe = std::make_unique<NameserverAddressesProbe>(loop, name, content, std::move(done));
  probe->Start(nameserver);
  return probe;
}

std::unique_ptr<LoopTask> StartAddressesProbe(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                              const std::string& name, const std::string& content,
                                              EveryAddressProbeDone done) {
  auto wire = ChallengeQuery(name);
  if (!wire) {
    // Without a query nothing can be sent, so every address counts as not serving the content and
    // none as unreachable.
    EveryAddressProbe probe;
    for (const auto& a : addresses) probe.not_served.push_back(DnsServerAddressHost(a));
    return DeliverLater(loop, std::move(probe), std::move(done));
  }
  auto probe = std::make_unique<AddressesProbe>(loop, addresses, std::move(*wire), content, std::move(done));
  probe->Start();
  return probe;
}

// For callers without a loop: RunOnOwnLoop supplies the loop and the callback. Capturing by
// reference works because the arguments outlive this call, which returns only with the result.
bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content) {
  return RunOnOwnLoop<bool>(
      [&](DnsLoop& loop, ProbeDone done) {
        return StartNameserverProbe(loop, nameserver, name, content, done);
      },
      false);
}

// Looks the addresses up on each call, so two calls may cover different addresses. An empty result
// must not be read as success, since a failed lookup gives the same.
EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content) {
  return RunOnOwnLoop<EveryAddressProbe>(
      [&](DnsLoop& loop, EveryAddressProbeDone done) {
        return StartNameserverAddressesProbe(loop, nameserver, name, content, done);
      },
      {});
}

// Takes addresses the caller already has and does no lookup, so repeated calls ask the same set.
EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content) {
  return RunOnOwnLoop<EveryAddressProbe>(
      [&](DnsLoop& loop, EveryAddressProbeDone done) {
        return StartAddressesProbe(loop, addresses, name, content, done);
      },
      {});
}

}  // namespace quillon
