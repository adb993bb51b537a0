// The probe as tasks on a loop: one server asked with its judge, every
// question over UDP and then TCP (dns_ask.h), follow-ups within what is
// left of the probe's bound; every address as the same probe per address,
// in rounds, so that each round's answers are all taken before any judge
// is asked for its step.
#include "wait/probe.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "challenge_names.h"
#include "dns/dns_ask.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "os/secure_random.h"

namespace quillon {

Result<DnsBytes> ProbeQuery(const DnsName& qname, std::uint16_t type, bool dnssec_ok) {
  auto id = BufferedSecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  DnsMessage query = MakeDnsQuery(*id, qname, type, true, kDnsEdnsUdpSize);
  if (dnssec_ok) {
    DnsOptData opt;
    opt.dnssec_ok = true;
    query.additional = {MakeOptRecord(opt)};
  }
  return EncodeDnsMessage(query);
}

Status RenewQueryId(std::span<std::uint8_t> query) {
  auto id = BufferedSecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  if (query.size() < 2) return Fail("a query without its ID");
  query[0] = static_cast<std::uint8_t>(*id >> 8);
  query[1] = static_cast<std::uint8_t>(*id);
  return {};
}

Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name) {
  return ChallengeQuery(name, false);
}

Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name, bool dnssec_ok) {
  auto qname = QueryName(name);
  if (!qname) return Fail(std::move(qname.error()));
  return ProbeQuery(*qname, kDnsTypeTXT, dnssec_ok);
}

Duration ProbeBound() {
  const DnsExchangeLimits limits;
  return 2 * (limits.setup + limits.exchange);
}

namespace {

// The first question with the usual limits of an exchange; a follow-up
// within a share of what is left of the probe's bound, so that a probe with
// follow-ups takes no longer than one without.
DnsAskBound BoundOf(bool follow_up, LoopClock::TimePoint deadline) {
  if (!follow_up) return {};
  return {DnsAskBound::Share::kShareOfLeft, deadline};
}

// Every address side by side, each with its own judge, in rounds: the
// judges' questions to every address not judged yet, then their answers.
class AddressesProbe final : public LoopTask {
 public:
  AddressesProbe(DnsLoop& loop, AddressJudges judges, EveryAddressProbeDone done)
      : loop_(loop),
        judges_(std::move(judges)),
        done_(std::move(done)),
        report_(loop, [this] { Report(); }) {}

  void Start(std::span<const DnsServerAddress> addresses) {
    deadline_ = loop_.Now() + ProbeBound();
    servers_.resize(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      Server& s = servers_[i];
      s.address = addresses[i];
      s.host = DnsServerAddressHost(addresses[i]);
      s.judge = &judges_(DnsServerAddressText(addresses[i]));
      s.ask = std::make_unique<DnsAsk>(loop_);
      auto first = s.judge->Begin();
      if (!first) {
        s.verdict = ProbeVerdict{};
        continue;
      }
      s.question = *first;
    }
    Round(false);
  }

 private:
  struct Server {
    DnsServerAddress address;
    std::string host;
    ChallengeJudge* judge = nullptr;
    std::unique_ptr<DnsAsk> ask;
    std::span<const std::uint8_t> question;  // the one to ask this round
    std::optional<DnsExchangeResult> answer;
    std::optional<std::string> unreachable;  // why this host cannot send to it
    std::optional<ProbeVerdict> verdict;
  };

  // The addresses without a verdict are asked, the first round with the
  // rules of one address among several (ExchangeDnsEach).
  void Round(bool follow_up) {
    follow_up_ = follow_up;
    left_ = 0;
    for (Server& s : servers_) {
      if (s.verdict) continue;
      ++left_;
      DnsAskTarget target = DnsAskTarget::At(std::span<const DnsServerAddress>(&s.address, 1));
      target.bad_datagram = DnsBadDatagram::kIsDropped;
      target.unreachable_ends = !follow_up;
      s.ask->Start(target, s.question, BoundOf(follow_up, deadline_), [this, &s](DnsExchangeResult r) {
        s.answer = std::move(r);
        if (--left_ == 0) Judge();
      });
    }
    if (left_ == 0) report_.ArmNow();
  }

  void Judge() {
    // An address this host cannot send to is left out; TCP could not reach
    // it either.
    for (Server& s : servers_) {
      if (s.verdict || follow_up_ || s.ask->transport() != DnsTransport::kUdp || !s.answer->error) continue;
      if (const Error* cause = s.answer->error->Find(kErrAddressUnreachable)) {
        s.unreachable = cause->message();
        s.verdict = ProbeVerdict{};
      }
    }
    for (Server& s : servers_) {
      if (!s.verdict) s.judge->Take(std::move(*s.answer));
      s.answer.reset();
    }
    bool again = false;
    for (Server& s : servers_) {
      if (s.verdict) continue;
      JudgeStep step = s.judge->Step();
      if (step.verdict) {
        s.verdict = std::move(step.verdict);
      } else {
        s.question = step.follow_up;
        again = true;
      }
    }
    if (again) return Round(true);
    Report();
  }

  void Report() {
    EveryAddressProbe probe;
    for (Server& s : servers_) {
      if (s.unreachable) {
        probe.unreachable.emplace_back(std::move(s.host), std::move(*s.unreachable));
        continue;
      }
      ProbeVerdict& verdict = *s.verdict;
      probe.unchecked_algorithms = probe.unchecked_algorithms || verdict.unchecked_algorithms;
      if (!verdict.zone_fault.empty() && std::find(probe.zone_faults.begin(), probe.zone_faults.end(),
                                                   verdict.zone_fault) == probe.zone_faults.end()) {
        probe.zone_faults.push_back(verdict.zone_fault);
      }
      if (verdict.found() && verdict.unchecked_decides)
        probe.unchecked_decides.emplace_back(s.host, verdict.reason);
      switch (verdict.outcome) {
        case ProbeVerdict::Outcome::kServed:
          probe.served.push_back(std::move(s.host));
          break;
        case ProbeVerdict::Outcome::kBadlySigned:
          probe.badly_signed.emplace_back(std::move(s.host), std::move(verdict.reason));
          break;
        case ProbeVerdict::Outcome::kNotServed:
          probe.not_served.push_back(std::move(s.host));
          break;
      }
    }
    done_(std::move(probe));
  }

  DnsLoop& loop_;
  AddressJudges judges_;
  EveryAddressProbeDone done_;
  std::vector<Server> servers_;
  std::size_t left_ = 0;  // questions of this round still under way
  bool follow_up_ = false;
  LoopTimer report_;  // no address to ask
  LoopClock::TimePoint deadline_{};
};

// The addresses looked up anew, within the set-up limit of one exchange,
// then every one of them asked.
class EveryAddressTask final : public LoopTask {
 public:
  EveryAddressTask(DnsLoop& loop, AddressJudges judges, EveryAddressProbeDone done)
      : loop_(loop), judges_(std::move(judges)), done_(std::move(done)) {}

  void Start(const std::string& nameserver) {
    task_ =
        StartResolveDnsServer(loop_, NameserverAddress(nameserver), loop_.Now() + DnsExchangeLimits{}.setup,
                              [this](Result<std::vector<DnsServerAddress>> found) {
                                loop_.Dispose(std::move(task_));
                                if (!found) return done_({});
                                auto asking = std::make_unique<AddressesProbe>(
                                    loop_, std::move(judges_), [this](EveryAddressProbe probe) {
                                      loop_.Dispose(std::move(task_));
                                      done_(std::move(probe));
                                    });
                                asking->Start(*found);
                                task_ = std::move(asking);
                              });
  }

 private:
  DnsLoop& loop_;
  AddressJudges judges_;
  EveryAddressProbeDone done_;
  std::unique_ptr<LoopTask> task_;
};

}  // namespace

// The judge's questions one after the other.
Probe::Probe(DnsLoop& loop, const std::string& nameserver, ChallengeJudge& judge)
    : loop_(loop), address_(NameserverAddress(nameserver)), judge_(judge), ask_(loop), unasked_(loop, [this] {
        End(ProbeVerdict{});
      }) {}

void Probe::Start(VerdictDone done) {
  done_ = std::move(done);
  unasked_.Disarm();
  deadline_ = loop_.Now() + ProbeBound();
  auto first = judge_.Begin();
  if (!first) return unasked_.ArmNow();
  Ask(*first, false);
}

void Probe::Ask(std::span<const std::uint8_t> question, bool follow_up) {
  ask_.Start(DnsAskTarget::Named(address_, StartResolveDnsServer), question, BoundOf(follow_up, deadline_),
             [this](DnsExchangeResult r) { Answered(std::move(r)); });
}

void Probe::Answered(DnsExchangeResult answer) {
  judge_.Take(std::move(answer));
  JudgeStep step = judge_.Step();
  if (step.verdict) return End(std::move(*step.verdict));
  Ask(step.follow_up, true);
}

void Probe::End(ProbeVerdict verdict) {
  // The callback may start the next probe, or end this one.
  VerdictDone done = std::move(done_);
  done(std::move(verdict));
}

std::unique_ptr<LoopTask> StartProbe(DnsLoop& loop, const std::string& nameserver, ChallengeJudge& judge,
                                     VerdictDone done) {
  auto probe = std::make_unique<Probe>(loop, nameserver, judge);
  probe->Start(std::move(done));
  return probe;
}

std::unique_ptr<LoopTask> StartEveryAddressProbe(DnsLoop& loop, const std::string& nameserver,
                                                 AddressJudges judges, EveryAddressProbeDone done) {
  auto task = std::make_unique<EveryAddressTask>(loop, std::move(judges), std::move(done));
  task->Start(nameserver);
  return task;
}

ProbeVerdict ProbeNameserver(const std::string& nameserver, ChallengeJudge& judge) {
  return RunOnOwnLoop<ProbeVerdict>(
      [&](DnsLoop& loop, VerdictDone done) { return StartProbe(loop, nameserver, judge, std::move(done)); },
      {});
}

EveryAddressProbe ProbeEveryAddress(const std::string& nameserver, AddressJudges judges) {
  return RunOnOwnLoop<EveryAddressProbe>(
      [&](DnsLoop& loop, EveryAddressProbeDone done) {
        return StartEveryAddressProbe(loop, nameserver, std::move(judges), std::move(done));
      },
      {});
}

EveryAddressProbe ProbeAddresses(std::span<const DnsServerAddress> addresses, AddressJudges judges) {
  return RunOnOwnLoop<EveryAddressProbe>(
      [&](DnsLoop& loop, EveryAddressProbeDone done) {
        auto probe = std::make_unique<AddressesProbe>(loop, std::move(judges), std::move(done));
        probe->Start(addresses);
        return probe;
      },
      {});
}

}  // namespace quillon
