#include "wait/probe.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "challenge_names.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/dnssec_names.h"
#include "dns/server_lookup.h"
#include "os/secure_random.h"

namespace quillon {

namespace {

Result<std::vector<std::uint8_t>> ProbeQuery(const DnsName& qname, std::uint16_t type, bool dnssec_ok) {
  auto id = SecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  DnsMessage query = MakeDnsQuery(*id, qname, type, true, kDnsEdnsUdpSize);
  if (dnssec_ok) {
    DnsOptData opt;
    opt.dnssec_ok = true;
    query.additional = {MakeOptRecord(opt)};
  }
  return EncodeDnsMessage(query);
}

}  // namespace

Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name) {
  return ChallengeQuery(name, false);
}

Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name, bool dnssec_ok) {
  auto qname = ParseDnsName(CanonicalName(name));
  if (!qname) return Fail(std::move(qname.error()));
  return ProbeQuery(*qname, kDnsTypeTXT, dnssec_ok);
}

Result<std::vector<std::uint8_t>> ZoneKeysQuery(const DnsName& zone) {
  return ProbeQuery(CanonicalDnsName(zone), kDnsTypeDNSKEY, true);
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
    exchange_ = StartExchangeDns(loop_, StartResolveDnsServer, address_, wire_, transport, {},
                                 [this, transport](DnsExchangeResult r) {
                                   loop_.Dispose(std::move(exchange_));
                                   if (transport == DnsTransport::kUdp && NeedsTcp(r))
                                     return Ask(DnsTransport::kTcp);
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

// The limits of a question for the zone's keys: it must fit in what is
// left of the probe's bound, so that a check with signatures takes no
// longer than one without. Over UDP (TCP may follow) a quarter of it for
// the set-up and a quarter for the exchange, over TCP half and half, never
// more than an exchange's own; absent when too little is left.
std::optional<DnsExchangeLimits> KeyLimits(LoopClock::TimePoint deadline, LoopClock::TimePoint now,
                                           DnsTransport transport) {
  if (deadline <= now) return std::nullopt;
  const auto share = std::chrono::duration_cast<std::chrono::milliseconds>(
      (deadline - now) / (transport == DnsTransport::kUdp ? 4 : 2));
  if (share < std::chrono::milliseconds(1)) return std::nullopt;
  DnsExchangeLimits limits;
  limits.setup = std::min(limits.setup, share);
  limits.exchange = std::min(limits.exchange, share);
  return limits;
}

DnsExchangeResult NoTimeLeft() {
  DnsExchangeResult r;
  r.error = Error("no time was left in this check");
  return r;
}

// The nameserver by its name with signatures checked: the TXT query, then
// the DNSKEY query when the judgement asks for keys, each over UDP and
// then TCP when needed, all within one probe's bound.
class SignedNameserverProbe final : public LoopTask {
 public:
  SignedNameserverProbe(DnsLoop& loop, std::string address, std::vector<std::uint8_t> wire,
                        std::string content, SignatureCheck& check, ZoneKeyState& keys, SignedProbeDone done)
      : loop_(loop),
        address_(std::move(address)),
        txt_wire_(std::move(wire)),
        content_(std::move(content)),
        check_(check),
        keys_(keys),
        done_(std::move(done)) {}

  void Start() {
    deadline_ = loop_.Now() + ProbeBound();
    Ask(txt_wire_, DnsTransport::kUdp, false, [this](DnsExchangeResult r) {
      txt_ = std::move(r);
      Judge();
    });
  }

 private:
  using Then = std::function<void(DnsExchangeResult)>;

  void Ask(const std::vector<std::uint8_t>& wire, DnsTransport transport, bool keys, Then then) {
    DnsExchangeLimits limits;
    if (keys) {
      auto within = KeyLimits(deadline_, loop_.Now(), transport);
      if (!within) return then(NoTimeLeft());
      limits = *within;
    }
    exchange_ =
        StartExchangeDns(loop_, StartResolveDnsServer, address_, wire, transport, limits,
                         [this, &wire, transport, keys, then = std::move(then)](DnsExchangeResult r) mutable {
                           loop_.Dispose(std::move(exchange_));
                           if (transport == DnsTransport::kUdp && NeedsTcp(r))
                             return Ask(wire, DnsTransport::kTcp, keys, std::move(then));
                           then(std::move(r));
                         });
  }

  void Judge() {
    auto judged =
        JudgeChallengeAnswer(txt_, content_, check_, keys_.keys ? &*keys_.keys : nullptr, check_.now());
    if (!judged.needs_keys || !keys_.WantsFetch(judged.missing_key_tag))
      return Done(std::move(judged.result));
    keys_.NoteFetch(judged.missing_key_tag);
    auto wire = ZoneKeysQuery(check_.zone);
    if (!wire) return Done(Unreadable(wire.error()));
    keys_wire_ = std::move(*wire);
    Ask(keys_wire_, DnsTransport::kUdp, true, [this](DnsExchangeResult r) {
      auto keys = ZoneKeysFromReply(r, check_.zone, check_.now());
      if (!keys) return Done(Unreadable(keys.error()));
      keys_.Keep(std::move(*keys), check_);
      Judge();
    });
  }

  // Keys that cannot be read matter only for a record that is there.
  SignedProbeResult Unreadable(const Error& why) const {
    return ServesChallenge(txt_, content_) ? KeysUnreadable(why) : SignedProbeResult{};
  }

  void Done(SignedProbeResult result) {
    keys_.EndProbe();
    done_(std::move(result));
  }

  DnsLoop& loop_;
  const std::string address_;
  const std::vector<std::uint8_t> txt_wire_;
  std::vector<std::uint8_t> keys_wire_;
  const std::string content_;
  SignatureCheck& check_;
  ZoneKeyState& keys_;
  SignedProbeDone done_;
  DnsExchangeResult txt_;
  LoopClock::TimePoint deadline_{};
  std::unique_ptr<LoopTask> exchange_;
};

// Every address side by side: UDP to each, then TCP to those that sent no
// reply or a truncated one.
class AddressesProbe final : public LoopTask {
 public:
  AddressesProbe(DnsLoop& loop, std::span<const DnsServerAddress> addresses, std::vector<std::uint8_t> wire,
                 std::string content, EveryAddressProbeDone done, SignatureCheck* check = nullptr,
                 AddressKeyStates* keys = nullptr)
      : loop_(loop),
        addresses_(addresses.begin(), addresses.end()),
        wire_(std::move(wire)),
        content_(std::move(content)),
        done_(std::move(done)),
        check_(check),
        keys_(keys) {}

  void Start() {
    deadline_ = loop_.Now() + ProbeBound();
    exchange_ = StartExchangeDnsEach(loop_, addresses_, wire_, DnsTransport::kUdp, {},
                                     [this](std::vector<DnsExchangeResult> r) { Udp(std::move(r)); });
  }

 private:
  void Udp(std::vector<DnsExchangeResult> results) {
    loop_.Dispose(std::move(exchange_));
    results_ = std::move(results);
    // An address this host cannot send to is left out; TCP could not reach
    // it either.
    unreachable_.resize(addresses_.size());
    std::vector<DnsServerAddress> again_addresses;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      const Error* cause = results_[i].error ? results_[i].error->Find(kErrAddressUnreachable) : nullptr;
      if (cause != nullptr) unreachable_[i] = cause->message();
      if (!unreachable_[i] && NeedsTcp(results_[i])) {
        again_.push_back(i);
        again_addresses.push_back(addresses_[i]);
      }
    }
    if (again_.empty()) return Report();
    exchange_ = StartExchangeDnsEach(loop_, again_addresses, wire_, DnsTransport::kTcp, {},
                                     [this](std::vector<DnsExchangeResult> tcp) {
                                       loop_.Dispose(std::move(exchange_));
                                       for (std::size_t k = 0; k < again_.size(); ++k)
                                         results_[again_[k]] = std::move(tcp[k]);
                                       Report();
                                     });
  }

  void Report() {
    if (check_ != nullptr) return JudgeSigned();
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

  // With signatures checked: each address that served the record is
  // judged with the keys it served, asked for them first where needed.
  void JudgeSigned() {
    if (judged_.empty()) {
      judged_.resize(addresses_.size());
      for (std::size_t i = 0; i < addresses_.size(); ++i) {
        if (!unreachable_[i]) pending_.push_back(i);
      }
    }
    std::vector<std::size_t> fetch;
    for (std::size_t i : pending_) {
      ZoneKeyState& state = (*keys_)[DnsServerAddressHost(addresses_[i])];
      auto judged = JudgeChallengeAnswer(results_[i], content_, *check_, state.keys ? &*state.keys : nullptr,
                                         check_->now());
      if (judged.needs_keys && state.WantsFetch(judged.missing_key_tag)) {
        state.NoteFetch(judged.missing_key_tag);
        fetch.push_back(i);
        continue;
      }
      judged_[i] = std::move(judged.result);
      state.EndProbe();
    }
    pending_ = fetch;
    if (fetch.empty()) return ReportSigned();
    auto wire = ZoneKeysQuery(check_->zone);
    const auto limits = KeyLimits(deadline_, loop_.Now(), DnsTransport::kUdp);
    if (!wire || !limits) {
      const Error why = wire ? *NoTimeLeft().error : wire.error();
      for (std::size_t i : fetch) judged_[i] = Unreadable(i, why);
      pending_.clear();
      return ReportSigned();
    }
    keys_wire_ = std::move(*wire);
    fetch_addresses_.clear();
    for (std::size_t i : fetch) fetch_addresses_.push_back(addresses_[i]);
    exchange_ = StartExchangeDnsEach(loop_, fetch_addresses_, keys_wire_, DnsTransport::kUdp, *limits,
                                     [this](std::vector<DnsExchangeResult> r) { KeysUdp(std::move(r)); });
  }

  void KeysUdp(std::vector<DnsExchangeResult> results) {
    loop_.Dispose(std::move(exchange_));
    key_results_ = std::move(results);
    key_again_.clear();
    std::vector<DnsServerAddress> again;
    for (std::size_t k = 0; k < key_results_.size(); ++k) {
      if (NeedsTcp(key_results_[k])) {
        key_again_.push_back(k);
        again.push_back(fetch_addresses_[k]);
      }
    }
    if (key_again_.empty()) return KeysRead();
    const auto limits = KeyLimits(deadline_, loop_.Now(), DnsTransport::kTcp);
    if (!limits) {
      for (std::size_t k : key_again_) key_results_[k] = NoTimeLeft();
      return KeysRead();
    }
    exchange_ = StartExchangeDnsEach(loop_, again, keys_wire_, DnsTransport::kTcp, *limits,
                                     [this](std::vector<DnsExchangeResult> tcp) {
                                       loop_.Dispose(std::move(exchange_));
                                       for (std::size_t k = 0; k < key_again_.size(); ++k)
                                         key_results_[key_again_[k]] = std::move(tcp[k]);
                                       KeysRead();
                                     });
  }

  void KeysRead() {
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < pending_.size(); ++k) {
      const std::size_t i = pending_[k];
      auto keys = ZoneKeysFromReply(key_results_[k], check_->zone, check_->now());
      if (!keys) {
        judged_[i] = Unreadable(i, keys.error());
        continue;
      }
      (*keys_)[DnsServerAddressHost(addresses_[i])].Keep(std::move(*keys), *check_);
      still.push_back(i);
    }
    pending_ = std::move(still);
    JudgeSigned();
  }

  // Keys that cannot be read matter only for a record that is there.
  SignedProbeResult Unreadable(std::size_t i, const Error& why) const {
    return ServesChallenge(results_[i], content_) ? KeysUnreadable(why) : SignedProbeResult{};
  }

  void ReportSigned() {
    EveryAddressProbe probe;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      std::string host = DnsServerAddressHost(addresses_[i]);
      if (unreachable_[i]) {
        probe.unreachable.emplace_back(std::move(host), std::move(*unreachable_[i]));
        continue;
      }
      SignedProbeResult& judged = judged_[i];
      probe.unchecked_algorithms = probe.unchecked_algorithms || judged.unchecked_algorithms;
      if (!judged.zone_fault.empty() && std::find(probe.zone_faults.begin(), probe.zone_faults.end(),
                                                  judged.zone_fault) == probe.zone_faults.end()) {
        probe.zone_faults.push_back(judged.zone_fault);
      }
      if (judged.found() && judged.unchecked_decides)
        probe.unchecked_decides.emplace_back(host, judged.reason);
      switch (judged.outcome) {
        case SignedProbeResult::Outcome::kServed:
          probe.served.push_back(std::move(host));
          break;
        case SignedProbeResult::Outcome::kBadlySigned:
          probe.badly_signed.emplace_back(std::move(host), std::move(judged.reason));
          break;
        case SignedProbeResult::Outcome::kNotServed:
          probe.not_served.push_back(std::move(host));
          break;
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
  // With signatures checked.
  SignatureCheck* check_;
  AddressKeyStates* keys_;
  std::vector<SignedProbeResult> judged_;
  std::vector<std::size_t> pending_;  // addresses not judged yet
  std::vector<std::uint8_t> keys_wire_;
  std::vector<DnsServerAddress> fetch_addresses_;  // asked for their keys, one per entry of pending_
  std::vector<DnsExchangeResult> key_results_;
  std::vector<std::size_t> key_again_;  // key questions asked again over TCP
  LoopClock::TimePoint deadline_{};     // of the whole probe
};

std::unique_ptr<LoopTask> StartAddressesProbeWith(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                                  const std::string& name, const std::string& content,
                                                  EveryAddressProbeDone done, SignatureCheck* check,
                                                  AddressKeyStates* keys);

// The addresses looked up anew, within the set-up limit of one exchange,
// then every one of them asked.
class NameserverAddressesProbe final : public LoopTask {
 public:
  NameserverAddressesProbe(DnsLoop& loop, std::string name, std::string content, EveryAddressProbeDone done,
                           SignatureCheck* check = nullptr, AddressKeyStates* keys = nullptr)
      : loop_(loop),
        name_(std::move(name)),
        content_(std::move(content)),
        done_(std::move(done)),
        check_(check),
        keys_(keys) {}

  void Start(const std::string& nameserver) {
    task_ = StartResolveDnsServer(
        loop_, NameserverAddress(nameserver), loop_.Now() + DnsExchangeLimits{}.setup,
        [this](Result<std::vector<DnsServerAddress>> found) {
          loop_.Dispose(std::move(task_));
          if (!found) return done_({});
          EveryAddressProbeDone done = [this](EveryAddressProbe probe) {
            loop_.Dispose(std::move(task_));
            done_(std::move(probe));
          };
          task_ = check_ != nullptr ? StartAddressesProbeWith(loop_, *found, name_, content_, std::move(done),
                                                              check_, keys_)
                                    : StartAddressesProbe(loop_, *found, name_, content_, std::move(done));
        });
  }

 private:
  DnsLoop& loop_;
  const std::string name_;
  const std::string content_;
  EveryAddressProbeDone done_;
  SignatureCheck* check_;
  AddressKeyStates* keys_;
  std::unique_ptr<LoopTask> task_;
};

std::unique_ptr<LoopTask> StartAddressesProbeWith(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                                  const std::string& name, const std::string& content,
                                                  EveryAddressProbeDone done, SignatureCheck* check,
                                                  AddressKeyStates* keys) {
  auto wire = ChallengeQuery(name, check != nullptr);
  if (!wire) {
    EveryAddressProbe probe;
    for (const auto& a : addresses) probe.not_served.push_back(DnsServerAddressHost(a));
    return DeliverLater(loop, std::move(probe), std::move(done));
  }
  auto probe = std::make_unique<AddressesProbe>(loop, addresses, std::move(*wire), content, std::move(done),
                                                check, keys);
  probe->Start();
  return probe;
}

}  // namespace

std::unique_ptr<LoopTask> StartNameserverProbe(DnsLoop& loop, const std::string& nameserver,
                                               const std::string& name, const std::string& content,
                                               ProbeDone done) {
  auto wire = ChallengeQuery(name);
  if (!wire) return DeliverLater(loop, false, std::move(done));
  auto probe = std::make_unique<NameserverProbe>(loop, NameserverAddress(nameserver), std::move(*wire),
                                                 content, std::move(done));
  probe->Start();
  return probe;
}

std::unique_ptr<LoopTask> StartNameserverAddressesProbe(DnsLoop& loop, const std::string& nameserver,
                                                        const std::string& name, const std::string& content,
                                                        EveryAddressProbeDone done) {
  auto probe = std::make_unique<NameserverAddressesProbe>(loop, name, content, std::move(done));
  probe->Start(nameserver);
  return probe;
}

std::unique_ptr<LoopTask> StartAddressesProbe(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                              const std::string& name, const std::string& content,
                                              EveryAddressProbeDone done) {
  return StartAddressesProbeWith(loop, addresses, name, content, std::move(done), nullptr, nullptr);
}

std::unique_ptr<LoopTask> StartSignedNameserverProbe(DnsLoop& loop, const std::string& nameserver,
                                                     const std::string& name, const std::string& content,
                                                     SignatureCheck& check, ZoneKeyState& keys,
                                                     SignedProbeDone done) {
  auto wire = ChallengeQuery(name, true);
  if (!wire) return DeliverLater(loop, SignedProbeResult{}, std::move(done));
  auto probe = std::make_unique<SignedNameserverProbe>(loop, NameserverAddress(nameserver), std::move(*wire),
                                                       content, check, keys, std::move(done));
  probe->Start();
  return probe;
}

std::unique_ptr<LoopTask> StartSignedNameserverAddressesProbe(DnsLoop& loop, const std::string& nameserver,
                                                              const std::string& name,
                                                              const std::string& content,
                                                              SignatureCheck& check, AddressKeyStates& keys,
                                                              EveryAddressProbeDone done) {
  auto probe =
      std::make_unique<NameserverAddressesProbe>(loop, name, content, std::move(done), &check, &keys);
  probe->Start(nameserver);
  return probe;
}

SignedProbeResult NameserverHasSignedChallenge(const std::string& nameserver, const std::string& name,
                                               const std::string& content, SignatureCheck& check,
                                               ZoneKeyState& keys) {
  return RunOnOwnLoop<SignedProbeResult>(
      [&](DnsLoop& loop, SignedProbeDone done) {
        return StartSignedNameserverProbe(loop, nameserver, name, content, check, keys, done);
      },
      {});
}

bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content) {
  return RunOnOwnLoop<bool>(
      [&](DnsLoop& loop, ProbeDone done) {
        return StartNameserverProbe(loop, nameserver, name, content, done);
      },
      false);
}

EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content) {
  return RunOnOwnLoop<EveryAddressProbe>(
      [&](DnsLoop& loop, EveryAddressProbeDone done) {
        return StartNameserverAddressesProbe(loop, nameserver, name, content, done);
      },
      {});
}

EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content) {
  return RunOnOwnLoop<EveryAddressProbe>(
      [&](DnsLoop& loop, EveryAddressProbeDone done) {
        return StartAddressesProbe(loop, addresses, name, content, done);
      },
      {});
}

}  // namespace quillon
