/*
 * Decides whether a DNS reply carries the challenge text and runs probes with that decision. In
 * the judge, Begin supplies the query bytes, Take turns the answer into a flag and Step reports
 * the flag as the verdict. The functions at the end probe one nameserver with a single judge, or
 * several addresses with one judge each.
 */
#include "wait/challenge_match.h"

#include <map>
#include <utility>

#include "dns/dns_text.h"

namespace quillon {

const DnsWireRecord* MatchingRecord(const DnsMessage& reply, const std::string& content) {
  // The text of each record in turn, in a buffer that keeps its room.
  thread_local std::string text;
  for (const auto& rr : reply.answers) {
    // A record that yields no text is skipped before the comparison, since the buffer outlives
    // each call and may still hold an earlier record's text.
    if (FirstFieldTextInto(rr, text) && text == content) return &rr;
  }
  return nullptr;
}

bool ServesChallenge(const DnsExchangeResult& answer, const std::string& content) {
  return answer.ok() && MatchingRecord(answer.reply, content) != nullptr;
}

MatchJudge::MatchJudge(std::string name, std::string content)
    : name_(std::move(name)), content_(std::move(content)) {}

Result<std::span<const std::uint8_t>> MatchJudge::Begin() {
  // Cleared for each probe; otherwise one that ends without a Take would repeat the last probe's
  // success.
  served_ = false;
  // Made at the first probe; each later one asks it with a new ID.
  if (query_.empty()) {
    auto query = ChallengeQuery(name_);
    if (!query) return Fail(std::move(query.error()));
    query_ = std::move(*query);
  } else if (auto renewed = RenewQueryId(query_); !renewed) {
    return Fail(std::move(renewed.error()));
  }
  // A view into the judge's own buffer: it must not be used after the judge is gone, and the next
  // Begin changes the bytes under it.
  return std::span<const std::uint8_t>(query_);
}

void MatchJudge::Take(DnsExchangeResult answer) { served_ = ServesChallenge(answer, content_); }

JudgeStep MatchJudge::Step() { return {ProbeVerdict::ServedIf(served_), {}}; }

namespace {

// A plain judge for each address, made as the probe names it.
class MatchEach {
 public:
  MatchEach(const std::string& name, const std::string& content) : name_(name), content_(content) {}
  AddressJudges Judges() {
    return [this](const std::string& address) -> ChallengeJudge& {
      // The first mention of an address makes its judge and later ones find it again. Map
      // insertions leave references valid, so judges already handed out survive new addresses.
      return judges_.try_emplace(address, name_, content_).first->second;
    };
  }

 private:
  const std::string& name_;
  const std::string& content_;
  std::map<std::string, MatchJudge> judges_;
};

}  // namespace

bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content) {
  MatchJudge judge(name, content);
  return ProbeNameserver(nameserver, judge).found();
}

EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content) {
  MatchEach judges(name, content);
  return ProbeEveryAddress(nameserver, judges.Judges());
}

EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content) {
  MatchEach judges(name, content);
  return ProbeAddresses(addresses, judges.Judges());
}

}  // namespace quillon
