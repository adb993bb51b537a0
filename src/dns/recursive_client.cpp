// The own stub resolver as tasks on a DnsLoop: the question to one server
// after the other, each over UDP and then, when needed, TCP (dns_ask.h);
// and the address lookup of a host name as its AAAA and A questions side by
// side.
#include "dns/recursive_client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "dns/dns_ask.h"
#include "dns/dns_exchange.h"
#include "dns/dns_exchange_socket.h"
#include "dns/dns_text.h"
#include "dns/resolver_answers.h"
#include "os/secure_random.h"

namespace quillon {
namespace {

using TimePoint = LoopClock::TimePoint;

Result<DnsBytes> QueryFor(const RecursiveQuestion& question) {
  auto id = BufferedSecureRandomU16();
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

// One question to the servers in their order, staggered: the next server
// is asked when the one before has failed or after a short while, and the
// servers asked earlier are still listened to, so a silent first server
// costs that while and not its whole limit. Each server is asked over UDP,
// then over TCP when its UDP reply is truncated or none came; each
// exchange gets the engine's usual limits, cut down to the time left.
class RecursiveQueryTask final : public LoopTask {
 public:
  // With `first_shared`, the first server's question over UDP is asked by
  // the owner, beside another one (SharedAnswered), and the rest by the
  // task itself.
  RecursiveQueryTask(DnsLoop& loop, std::span<const DnsServerAddress> servers, RecursiveQuestion question,
                     TimePoint deadline, RecursiveDone done, bool first_shared = false)
      : loop_(loop),
        first_shared_(first_shared),
        servers_(servers.begin(), servers.end()),
        question_(std::move(question)),
        deadline_at_(deadline),
        done_(std::move(done)),
        asked_(servers_.size()),
        deadline_(loop, [this] { End(Fail(Why("no answer in time"))); }),
        next_server_(loop, [this] { AskNextServer(); }),
        finish_(loop, [this] { done_(std::move(*result_)); }) {}
  RecursiveQueryTask(const RecursiveQueryTask&) = delete;
  RecursiveQueryTask& operator=(const RecursiveQueryTask&) = delete;

  void Start() {
    if (servers_.empty()) return End(Fail(Why("no servers to ask")));
    if (loop_.Now() >= deadline_at_) return End(Fail(Why("no answer in time")));
    deadline_.ArmAt(deadline_at_);
    AskNextServer();
  }

  // With the first question shared: its query, empty when it has none (the
  // task has ended, or its query could not be made).
  std::span<const std::uint8_t> FirstQuery() const {
    if (!first_shared_ || result_ || asked_.empty() || !asked_[0].failed.empty()) return {};
    return asked_[0].query;
  }
  // The same question with a new ID, so that two shared ones differ.
  bool RenewFirstQuery() {
    auto wire = QueryFor(question_);
    if (!wire) return false;
    asked_[0].query = std::move(*wire);
    return true;
  }
  // The first server asked by the task after all.
  void AskFirstAlone() {
    if (FirstQuery().empty()) return;
    StartAsk(0, false);
  }
  // The reply over UDP to the shared question (TCP follows as needed).
  void SharedAnswered(DnsExchangeResult r) {
    if (result_) return;
    if (!r.has_reply || r.reply.header.tc) return StartAsk(0, true);
    asked_[0].transport = DnsTransport::kUdp;
    Judge(0, std::move(r));
  }

 private:
  // What became of the question to one server.
  struct Asked {
    bool started = false;
    DnsBytes query;
    std::unique_ptr<DnsAsk> ask;  // while it runs
    DnsTransport transport = DnsTransport::kUdp;
    std::string failed;  // why it failed, once it has
  };

  // How long a server has the question to itself before the next is asked:
  // a few hundred milliseconds, as stub resolvers wait before they ask
  // again, and a share of the time left small enough that every server is
  // asked well inside the deadline.
  std::chrono::milliseconds NextServerDelay() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at_ - loop_.Now());
    const auto waiting = static_cast<std::chrono::milliseconds::rep>(servers_.size() - next_);
    return std::clamp(left / (2 * (waiting + 1)), std::chrono::milliseconds(1), kNextServerAfter);
  }

  std::string Why(const std::string& what) const {
    std::string text = DnsNameText(question_.name) + " " + DnsTypeText(question_.type) + ": " + what;
    std::string reasons;
    for (std::size_t i = 0; i < asked_.size(); ++i) {
      const Asked& a = asked_[i];
      if (!a.started) continue;
      std::string reason = a.failed;
      if (reason.empty()) reason = From(i, a.ask ? a.ask->transport() : a.transport) + "no reply";
      reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    if (!reasons.empty()) text += " (" + reasons + ")";
    return text;
  }

  std::string From(std::size_t server, DnsTransport transport) const {
    return DnsServerAddressText(servers_[server]) +
           (transport == DnsTransport::kUdp ? " over UDP: " : " over TCP: ");
  }

  void AskNextServer() {
    if (result_ || next_ >= servers_.size()) return;
    const std::size_t server = next_++;
    asked_[server].started = true;
    if (next_ < servers_.size()) {
      next_server_.ArmAt(loop_.Now() + NextServerDelay());
    } else {
      next_server_.Disarm();
    }
    Ask(server);
  }

  // Over UDP, then TCP, each exchange within what is left of the time.
  void Ask(std::size_t server) {
    Asked& a = asked_[server];
    auto wire = QueryFor(question_);
    if (!wire) return Failed(server, wire.error().message());
    a.query = std::move(*wire);
    // The owner asks the shared first question.
    if (server == 0 && first_shared_) return;
    StartAsk(server, false);
  }

  void StartAsk(std::size_t server, bool over_tcp) {
    Asked& a = asked_[server];
    a.ask = std::make_unique<DnsAsk>(loop_);
    const auto target = DnsAskTarget::At(std::span<const DnsServerAddress>(&servers_[server], 1));
    const DnsAskBound bound{DnsAskBound::Share::kAllLeft, deadline_at_};
    auto done = [this, server](DnsExchangeResult r) { Answered(server, std::move(r)); };
    if (over_tcp) {
      a.ask->StartOverTcp(target, a.query, bound, std::move(done));
    } else {
      a.ask->Start(target, a.query, bound, std::move(done));
    }
  }

  void Answered(std::size_t server, DnsExchangeResult r) {
    Asked& a = asked_[server];
    a.transport = a.ask->transport();
    loop_.Dispose(std::move(a.ask));
    Judge(server, std::move(r));
  }

  void Judge(std::size_t server, DnsExchangeResult r) {
    const Asked& a = asked_[server];
    const std::string from = From(server, a.transport);
    if (!r.ok()) return Failed(server, from + (r.error ? r.error->message() : "no reply"));
    if (!AnswersTheQuestion(r.reply, question_)) return Failed(server, from + "a reply to another question");
    if (r.reply.header.rcode != kDnsRcodeNoError && r.reply.header.rcode != kDnsRcodeNXDomain) {
      return Failed(server, from + "answers " + DnsRcodeText(r.reply.header.rcode));
    }
    End(std::move(r.reply));
  }

  // A server that failed hands the question on at once; when every server
  // has failed, so has the question.
  void Failed(std::size_t server, std::string why) {
    asked_[server].failed = std::move(why);
    if (next_ < servers_.size()) return AskNextServer();
    for (const Asked& a : asked_) {
      if (a.failed.empty()) return;  // still asked
    }
    End(Fail(Why("no server answered")));
  }

  // The result goes out at the loop's next turn, never from within Start.
  void End(Result<DnsMessage> result) {
    if (result_) return;
    result_ = std::move(result);
    deadline_.Disarm();
    next_server_.Disarm();
    for (Asked& a : asked_) {
      if (a.ask) loop_.Dispose(std::move(a.ask));
    }
    finish_.ArmNow();
  }

  static constexpr std::chrono::milliseconds kNextServerAfter{300};

  DnsLoop& loop_;
  const bool first_shared_;
  const std::vector<DnsServerAddress> servers_;
  const RecursiveQuestion question_;
  const TimePoint deadline_at_;
  RecursiveDone done_;
  std::vector<Asked> asked_;  // one per server, in their order
  std::size_t next_ = 0;      // the next server to ask
  std::optional<Result<DnsMessage>> result_;
  LoopTimer deadline_;
  LoopTimer next_server_;
  LoopTimer finish_;
};

// The AAAA and the A question side by side, to the first server over UDP
// on one socket; the addresses once both have ended.
class AddressLookupTask final : public LoopTask {
 public:
  AddressLookupTask(std::string host, std::string port, AddressesDone done)
      : host_(std::move(host)), port_(std::move(port)), done_(std::move(done)) {}

  void Start(DnsLoop& loop, std::span<const DnsServerAddress> servers, const DnsName& name,
             TimePoint deadline) {
    name_ = name;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint16_t type = i == 0 ? kDnsTypeAAAA : kDnsTypeA;
      tasks_[i] = std::make_unique<RecursiveQueryTask>(
          loop, servers, RecursiveQuestion{name, type}, deadline,
          [this, i](Result<DnsMessage> reply) {
            replies_[i] = std::move(reply);
            if (replies_[0] && replies_[1]) Report();
          },
          true);
      tasks_[i]->Start();
    }
    // Replies to the two are told apart by their IDs.
    for (int tries = 0; tries < 4 && Id(0) && Id(0) == Id(1); ++tries) {
      if (!tasks_[1]->RenewFirstQuery()) break;
    }
    if (!Id(0) || !Id(1) || Id(0) == Id(1)) {
      for (auto& task : tasks_) task->AskFirstAlone();
      return;
    }
    const auto limits =
        DnsAskLimits({DnsAskBound::Share::kAllLeft, deadline}, DnsTransport::kUdp, loop.Now());
    pair_ = StartExchangeDnsPair(
        loop, servers.front(), tasks_[0]->FirstQuery(), tasks_[1]->FirstQuery(), *limits,
        [this](DnsExchangeResult r) { tasks_[0]->SharedAnswered(std::move(r)); },
        [this](DnsExchangeResult r) { tasks_[1]->SharedAnswered(std::move(r)); });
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

  // The ID of the shared first query of the task, if it has one.
  std::optional<std::uint16_t> Id(std::size_t i) const {
    const auto query = tasks_[i]->FirstQuery();
    if (query.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((query[0] << 8) | query[1]);
  }

  const std::string host_;
  const std::string port_;
  AddressesDone done_;
  DnsName name_;
  std::unique_ptr<RecursiveQueryTask> tasks_[2];
  std::optional<Result<DnsMessage>> replies_[2];
  std::unique_ptr<LoopTask> pair_;  // the shared questions to the first server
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
      Fail(DnsNameText(question.name) + " " + DnsTypeText(question.type) +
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
