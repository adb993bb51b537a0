// The zone of a name: the rule, and the search as a task on a loop that
// asks one nameserver after the other.
#include "wait/zone_of_name.h"

#include <utility>

#include "challenge_names.h"
#include "dns/dns_ask.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "dnssec/dnssec_names.h"
#include "wait/probe.h"

namespace quillon {

std::optional<DnsName> ZoneOfSoaAnswer(const DnsMessage& reply, const DnsName& name) {
  for (const auto* section : {&reply.answers, &reply.authority}) {
    for (const auto& rr : *section) {
      if (rr.type == kDnsTypeSOA && rr.klass == kDnsClassIN && IsAtOrBelowDnsName(name, rr.owner))
        return CanonicalDnsName(rr.owner);
    }
  }
  return std::nullopt;
}

namespace {

// The nameservers in order, each exchange within what is left of the
// search's time: a quarter each for the set-up and the exchange over UDP,
// half each over TCP, never more than its own.
class ZoneSearch final : public LoopTask {
 public:
  ZoneSearch(DnsLoop& loop, const std::vector<std::string>& nameservers, DnsName name, ZoneDone done)
      : loop_(loop),
        nameservers_(nameservers),
        name_(std::move(name)),
        done_(std::move(done)),
        ask_(loop),
        end_(loop, [this] { done_(std::move(*result_)); }) {}

  void Start() {
    // The nameserver search's own deadline, which this search stands in for.
    deadline_ = loop_.Now() + kDnsLookupDeadline;
    AskNext();
  }

 private:
  void AskNext() {
    if (next_ >= nameservers_.size()) return End(Fail(Why()));
    auto query = ProbeQuery(name_, kDnsTypeSOA, false);
    if (!query) return End(Fail(std::move(query.error())));
    query_ = std::move(*query);
    address_ = NameserverAddress(nameservers_[next_]);
    ask_.Start(DnsAskTarget::Named(address_, StartResolveDnsServer), query_,
               {DnsAskBound::Share::kShareOfLeft, deadline_},
               [this](DnsExchangeResult r) { Answered(std::move(r)); });
  }

  void Answered(DnsExchangeResult r) {
    const std::string& ns = nameservers_[next_++];
    if (r.error && r.error->Is(kErrDnsNoTimeLeft)) {
      why_ = "no time was left for " + ns;
      return End(Fail(Why()));
    }
    if (!r.ok()) {
      why_ = ns + ": " + (r.error ? r.error->message() : "no reply");
      return AskNext();
    }
    if (auto zone = ZoneOfSoaAnswer(r.reply, name_)) return End(std::move(*zone));
    why_ = ns + ": the answer holds no SOA record of a zone above the name";
    AskNext();
  }

  std::string Why() const { return "cannot tell the zone of " + DnsNameText(name_) + " (" + why_ + ")"; }

  // The result goes out at the loop's next turn, never from within Start.
  void End(Result<DnsName> result) {
    result_ = std::move(result);
    end_.ArmNow();
  }

  DnsLoop& loop_;
  const std::vector<std::string> nameservers_;
  const DnsName name_;
  ZoneDone done_;
  DnsAsk ask_;
  std::size_t next_ = 0;
  std::string address_;
  DnsBytes query_;
  std::string why_ = "no nameserver was asked";
  LoopClock::TimePoint deadline_{};
  std::optional<Result<DnsName>> result_;
  LoopTimer end_;
};

}  // namespace

std::unique_ptr<LoopTask> StartZoneOfName(DnsLoop& loop, const std::vector<std::string>& nameservers,
                                          const std::string& name, ZoneDone done) {
  auto qname = QueryName(name);
  if (!qname) return DeliverLater<Result<DnsName>>(loop, Fail(std::move(qname.error())), std::move(done));
  auto search = std::make_unique<ZoneSearch>(loop, nameservers, std::move(*qname), std::move(done));
  search->Start();
  return search;
}

Result<DnsName> ZoneOfNameAt(const std::vector<std::string>& nameservers, const std::string& name) {
  return RunOnOwnLoop<Result<DnsName>>(
      [&](DnsLoop& loop, ZoneDone done) { return StartZoneOfName(loop, nameservers, name, std::move(done)); },
      Fail("cannot tell the zone of " + name + " (the search ended without a result)"));
}

}  // namespace quillon
