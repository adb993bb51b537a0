// The own stub resolver as tasks on a DnsLoop: the question to one server
// after the other, each over UDP and then, when needed, TCP, through the
// engine's exchange; and the address lookup of a host name as its AAAA and
// A questions side by side.
#include "dns/recursive_client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "dns/dns_exchange.h"
#include "dns/dns_exchange_socket.h"
#include "dns/dns_text.h"
#include "dns/resolver_answers.h"
#include "os/secure_random.h"

namespace quillon {
namespace {

using TimePoint = LoopClock::TimePoint;

std::string TypeText(std::uint16_t type) {
  switch (type) {
    case kDnsTypeA:
      return "A";
    case kDnsTypeNS:
      return "NS";
    case kDnsTypeCNAME:
      return "CNAME";
    case kDnsTypeSOA:
      return "SOA";
    case kDnsTypeAAAA:
      return "AAAA";
    case kDnsTypeDS:
      return "DS";
    case kDnsTypeDNSKEY:
      return "DNSKEY";
    default:
      return "type " + std::to_string(type);
  }
}

Result<DnsBytes> QueryFor(const RecursiveQuestion& question) {
  auto id = SecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  DnsMessage query = MakeDnsQuery(*id, question.name, question.type, true, kDnsEdnsUdpSize);
  if (question.dnssec_ok) {
    DnsOptData opt;
    opt.dnssec_ok = true;
    query.additional.back() = MakeOptRecord(opt);
  }
  return EncodeDnsMessage(query);
}

bool AnswersTheQuestion(const DnsMessage& reply, const RecursiveQuestion& question) {
  return reply.header.qr && reply.questions.size() == 1 && reply.questions[0].type == question.type &&
         SameDnsName(reply.questions[0].name, question.name);
}

// One question to the servers in their order. Each exchange gets the
// engine's usual limits, cut down to the time left.
class RecursiveQueryTask final : public LoopTask {
 public:
  RecursiveQueryTask(DnsLoop& loop, std::span<const DnsServerAddress> servers, RecursiveQuestion question,
                     TimePoint deadline, RecursiveDone done)
      : loop_(loop),
        servers_(servers.begin(), servers.end()),
        question_(std::move(question)),
        deadline_at_(deadline),
        done_(std::move(done)),
        deadline_(loop, [this] { End(Fail(Why("no answer in time"))); }),
        finish_(loop, [this] { done_(std::move(*result_)); }) {}
  RecursiveQueryTask(const RecursiveQueryTask&) = delete;
  RecursiveQueryTask& operator=(const RecursiveQueryTask&) = delete;

  void Start() {
    if (servers_.empty()) return End(Fail(Why("no servers to ask")));
    if (loop_.Now() >= deadline_at_) return End(Fail(Why("no answer in time")));
    deadline_.ArmAt(deadline_at_);
    Ask(0, DnsTransport::kUdp);
  }

 private:
  std::string Why(const std::string& what) const {
    std::string text = DnsNameText(question_.name) + " " + TypeText(question_.type) + ": " + what;
    if (!last_error_.empty()) text += " (" + last_error_ + ")";
    return text;
  }

  void Ask(std::size_t server, DnsTransport transport) {
    auto wire = QueryFor(question_);
    if (!wire) return End(Fail(Why(wire.error().message())));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at_ - loop_.Now());
    DnsExchangeLimits limits;
    limits.setup = std::clamp(left, std::chrono::milliseconds(1), limits.setup);
    limits.exchange = std::clamp(left, std::chrono::milliseconds(1), limits.exchange);
    exchange_ = StartExchangeDnsWith(loop_, std::span<const DnsServerAddress>(&servers_[server], 1), *wire,
                                     transport, limits, [this, server, transport](DnsExchangeResult r) {
                                       loop_.Dispose(std::move(exchange_));
                                       Answered(server, transport, std::move(r));
                                     });
  }

  void Answered(std::size_t server, DnsTransport transport, DnsExchangeResult r) {
    const bool udp = transport == DnsTransport::kUdp;
    if (udp && (!r.has_reply || r.reply.header.tc)) return Ask(server, DnsTransport::kTcp);
    const std::string from = DnsServerAddressText(servers_[server]) + (udp ? " over UDP: " : " over TCP: ");
    if (!r.ok()) {
      last_error_ = from + (r.error ? r.error->message() : "no reply");
    } else if (!AnswersTheQuestion(r.reply, question_)) {
      last_error_ = from + "a reply to another question";
    } else if (r.reply.header.rcode == kDnsRcodeNoError || r.reply.header.rcode == kDnsRcodeNXDomain) {
      return End(std::move(r.reply));
    } else {
      last_error_ = from + "answers " + DnsRcodeText(r.reply.header.rcode);
    }
    if (server + 1 < servers_.size()) return Ask(server + 1, DnsTransport::kUdp);
    End(Fail(Why("no server answered")));
  }

  // The result goes out at the loop's next turn, never from within Start.
  void End(Result<DnsMessage> result) {
    if (result_) return;
    result_ = std::move(result);
    deadline_.Disarm();
    if (exchange_) loop_.Dispose(std::move(exchange_));
    finish_.ArmNow();
  }

  DnsLoop& loop_;
  const std::vector<DnsServerAddress> servers_;
  const RecursiveQuestion question_;
  const TimePoint deadline_at_;
  RecursiveDone done_;
  std::string last_error_;
  std::unique_ptr<LoopTask> exchange_;
  std::optional<Result<DnsMessage>> result_;
  LoopTimer deadline_;
  LoopTimer finish_;
};

// The AAAA and the A question side by side; the addresses once both have
// ended.
class AddressLookupTask final : public LoopTask {
 public:
  AddressLookupTask(std::string host, std::string port, AddressesDone done)
      : host_(std::move(host)), port_(std::move(port)), done_(std::move(done)) {}

  void Start(DnsLoop& loop, std::span<const DnsServerAddress> servers, const DnsName& name,
             TimePoint deadline) {
    name_ = name;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint16_t type = i == 0 ? kDnsTypeAAAA : kDnsTypeA;
      tasks_[i] = StartRecursiveQuery(loop, servers, RecursiveQuestion{name, type}, deadline,
                                      [this, i](Result<DnsMessage> reply) {
                                        replies_[i] = std::move(reply);
                                        if (replies_[0] && replies_[1]) Report();
                                      });
    }
  }

 private:
  void Report() {
    std::vector<DnsServerAddress> addresses;
    std::string why;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint16_t type = i == 0 ? kDnsTypeAAAA : kDnsTypeA;
      const Result<DnsMessage>& reply = *replies_[i];
      if (!reply) {
        why = reply.error().message();
        continue;
      }
      const DnsName owner = FollowAliases(*reply, name_);
      for (const auto& rr : reply->answers) {
        if (rr.type != type || rr.klass != kDnsClassIN || !SameDnsName(rr.owner, owner)) continue;
        const auto text = FirstFieldText(rr);
        if (!text) continue;
        for (const auto& a : LookupDnsServerAddresses(*text, port_, true).addresses) addresses.push_back(a);
      }
    }
    if (!addresses.empty()) return done_(WithoutRepeats(std::move(addresses)));
    done_(Fail("lookup of " + host_ + ": " + (why.empty() ? "no addresses" : why)));
  }

  const std::string host_;
  const std::string port_;
  AddressesDone done_;
  DnsName name_;
  std::unique_ptr<LoopTask> tasks_[2];
  std::optional<Result<DnsMessage>> replies_[2];
};

}  // namespace

std::unique_ptr<LoopTask> StartRecursiveQuery(DnsLoop& loop, std::span<const DnsServerAddress> servers,
                                              const RecursiveQuestion& question,
                                              DnsClock::time_point deadline, RecursiveDone done) {
  auto task = std::make_unique<RecursiveQueryTask>(loop, servers, question, deadline, std::move(done));
  task->Start();
  return task;
}

Result<DnsMessage> RecursiveQuery(std::span<const DnsServerAddress> servers,
                                  const RecursiveQuestion& question, DnsClock::time_point deadline) {
  return RunOnOwnLoop<Result<DnsMessage>>(
      [&](DnsLoop& loop, RecursiveDone done) {
        return StartRecursiveQuery(loop, servers, question, deadline, std::move(done));
      },
      Fail(DnsNameText(question.name) + " " + TypeText(question.type) +
           ": the lookup ended without a result"));
}

std::unique_ptr<LoopTask> StartRecursiveAddressLookup(DnsLoop& loop,
                                                      std::span<const DnsServerAddress> servers,
                                                      const std::string& host, const std::string& port,
                                                      DnsClock::time_point deadline, AddressesDone done) {
  using Found = Result<std::vector<DnsServerAddress>>;
  auto name = ParseDnsName(host);
  if (!name)
    return DeliverLater<Found>(loop, Fail("lookup of " + host + ": " + name.error().message()), done);
  auto task = std::make_unique<AddressLookupTask>(host, port, std::move(done));
  task->Start(loop, servers, *name, deadline);
  return task;
}

}  // namespace quillon
