// The parent's delegation of a zone, asked of the parent's nameservers side by side on one loop.
#include "wait/delegation.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "challenge_names.h"
#include "dns/dns_address.h"
#include "dns/dns_ask.h"
#include "dns/dns_loop.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "os/secure_random.h"
#include "wait/nameservers.h"
#include "wait/probe.h"

namespace quillon {
namespace {

// Both sides are put in canonical form for each comparison, so callers may pass names as they
// came, such as an operator's own list or the hosts of a look-up.
bool HasName(const std::vector<std::string>& names, const std::string& name) {
  const std::string canonical = CanonicalName(name);
  return std::any_of(names.begin(), names.end(),
                     [&canonical](const std::string& n) { return CanonicalName(n) == canonical; });
}

// The targets of the zone's NS records in the section, canonical, each
// once; whether the section holds NS records at another owner.
std::vector<std::string> NsTargets(const std::vector<DnsWireRecord>& section, const DnsName& zone,
                                   std::optional<DnsName>& other_owner) {
  std::vector<std::string> out;
  for (const auto& rr : section) {
    if (rr.type != kDnsTypeNS || rr.klass != kDnsClassIN) continue;
    if (!SameDnsName(rr.owner, zone)) {
      // Only the first other owner is kept. It serves the failure text of a reply that holds no NS
      // set for the zone itself.
      if (!other_owner) other_owner = rr.owner;
      continue;
    }
    auto target = TargetName(rr);
    // A record whose target cannot be read is skipped, so a section with nothing but such records
    // yields an empty set, which the caller turns into a failure.
    if (!target) continue;
    std::string text = DnsNameText(CanonicalDnsName(*target));
    if (!HasName(out, text)) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

bool Delegation::Complete() const {
  // The test for empty is needed because all_of holds for an empty list, which would make a
  // delegation without a single answer complete.
  return !failure && !answers.empty() &&
         std::all_of(answers.begin(), answers.end(), [](const ParentAnswer& a) { return !a.failure; });
}

Error Delegation::Why() const {
  if (failure) return *failure;
  for (const auto& a : answers) {
    // The first failed answer in the walk's order is given even when other servers named the set,
    // so this also explains a delegation that was found but is not complete.
    if (a.failure) return Error::Wrap(a.nameserver + ": " + a.failure->message(), {*a.failure});
  }
  return Error("no nameserver of the parent named the zone's nameservers");
}

Duration DelegationQuestionsBound() { return ProbeBound(); }

namespace {

// The set as the walk takes one: every name a host name, or none of them.
void KeepHostNames(ParentAnswer& answer) {
  for (const auto& ns : answer.nameservers) {
    if (IsValidHostName(ns)) continue;
    answer.failure = Error("names " + ns + ", which is no host name");
    // The name in the message refers into this vector, so the message has to be built before the
    // clear, and the loop has to end right after it.
    answer.nameservers.clear();
    return;
  }
}

}  // namespace

// Each path out leaves either a non-empty set or a failure, never both. The server's name is left
// blank for the caller, since the reply does not tell who was asked.
ParentAnswer ReadDelegationReply(const DnsName& zone, const DnsExchangeResult& result) {
  ParentAnswer answer;
  if (!result.has_reply) {
    answer.failure = Error::Wrap("no answer (" + (result.error ? result.error->message() : "") + ")",
                                 result.error ? std::vector<Error>{*result.error} : std::vector<Error>{});
    return answer;
  }
  // An error counts even when a reply came with it; the reply is then not read.
  if (result.error) {
    answer.failure = *result.error;
    return answer;
  }
  const DnsMessage& reply = result.reply;
  if (reply.header.rcode != kDnsRcodeNoError) {
    answer.failure = Error("answers " + DnsRcodeText(reply.header.rcode));
    return answer;
  }
  // The reply has to repeat exactly one question, the one for this zone's NS records; a reply with
  // none or with several fails as well.
  const bool asked_for_zone = reply.questions.size() == 1 && SameDnsName(reply.questions[0].name, zone) &&
                              reply.questions[0].type == kDnsTypeNS;
  if (!asked_for_zone) {
    answer.failure = Error("answers another question");
    return answer;
  }
  std::optional<DnsName> other_owner;
  if (reply.header.aa) {
    // A server of the parent that serves the zone too answers from the
    // zone: its NS set is the one it gives resolvers.
    answer.nameservers = NsTargets(reply.answers, zone, other_owner);
    // This stays set when the set turns out empty or is dropped for a bad name, so it tells where
    // the answer came from, not that it was usable.
    answer.authoritative = true;
    if (answer.nameservers.empty()) {
      answer.failure =
          Error("answers with authority that the name has no NS records: the zone is not delegated");
    }
    // For an empty set this does nothing, and the failure set just above stands.
    KeepHostNames(answer);
    return answer;
  }
  answer.nameservers = NsTargets(reply.authority, zone, other_owner);
  if (!answer.nameservers.empty()) {
    KeepHostNames(answer);
    return answer;
  }
  // For a question about a.example.com., an authority section with only the NS records of
  // example.com. ends here, and the message names example.com.
  if (other_owner) {
    answer.failure = Error("refers to " + DnsNameText(*other_owner) + " instead of giving the delegation");
  } else {
    answer.failure = Error("answers without authority and without a referral");
  }
  return answer;
}

// Blocks until each started question has ended. Result i belongs to server i, also when its
// question could not be built or sent.
std::vector<DnsExchangeResult> AskEachWithoutRecursion(const std::vector<std::string>& servers,
                                                       const DnsName& qname, std::uint16_t type,
                                                       std::chrono::steady_clock::time_point deadline) {
  // The vectors keep their size from here on, so the slot a callback writes to by index stays in
  // place while the loop runs.
  std::vector<DnsExchangeResult> results(servers.size());
  std::vector<DnsBytes> queries(servers.size());
  std::vector<std::unique_ptr<DnsAsk>> asks(servers.size());
  DnsLoop loop;
  std::size_t pending = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto id = BufferedSecureRandomU16();
    if (!id) {
      results[i].error = std::move(id.error());
      continue;
    }
    auto wire = EncodeDnsMessage(MakeDnsQuery(*id, CanonicalDnsName(qname), type, false, kDnsEdnsUdpSize));
    if (!wire) {
      results[i].error = std::move(wire.error());
      continue;
    }
    queries[i] = std::move(*wire);
    asks[i] = StartDnsAsk(loop, DnsAskTarget::Named(servers[i], StartResolveDnsServer), queries[i],
                          {DnsAskBound::Share::kShareOfLeft, deadline},
                          [&results, &pending, i](DnsExchangeResult r) {
                            results[i] = std::move(r);
                            --pending;
                          });
    // Only started questions count. With three servers and one failed query ID, two are waited
    // for, and the third already has its error as its result.
    ++pending;
  }
  loop.RunUntil([&pending] { return pending == 0; });
  return results;
}

namespace {

// Walks to the parent, asks its nameservers, then merges their sets. A failure before the
// questions returns early with no answers; a failure of one server stays in its own answer.
Delegation LookupDelegationBy(const std::string& zone, std::optional<SteadyDeadline> deadline) {
  Delegation d;
  d.zone = CanonicalName(zone);
  auto zone_name = QueryName(d.zone);
  if (!zone_name) {
    d.failure = std::move(zone_name.error());
    return d;
  }
  // For com. the parent would be the root, where the walk never looks; example.com. has two labels
  // and goes on.
  if (zone_name->labels.size() < 2) {
    d.failure = Error("it is a top-level domain, delegated by the root, which is not asked");
    return d;
  }
  const std::vector<std::string> labels = SplitLabels(d.zone);
  // For a.b.example.com. the walk starts at b.example.com. and may stop higher, at example.com.,
  // so the parent recorded below comes from the walk and not from this name.
  const std::string parent_name = CanonicalName(JoinLabels(labels, 1));
  auto parent = deadline ? ZoneNameserversForFQDN(parent_name, nullptr, *deadline)
                         : ZoneNameserversForFQDN(parent_name);
  if (!parent) {
    d.failure = Error::Wrap("its parent zone was not found: " + parent.error().message(), {parent.error()});
    return d;
  }
  d.parent = parent->zone;
  std::vector<std::string> servers;
  for (const auto& ns : parent->nameservers) servers.push_back(NameserverAddress(ns));
  // Counted from the end of the walk, so a slow walk does not shorten it; a caller's deadline
  // still wins when it comes earlier.
  const auto bound = std::chrono::steady_clock::now() + DelegationQuestionsBound();
  const auto results =
      AskEachWithoutRecursion(servers, *zone_name, kDnsTypeNS, deadline ? std::min(*deadline, bound) : bound);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ParentAnswer a = ReadDelegationReply(*zone_name, results[i]);
    a.nameserver = parent->nameservers[i];
    for (const auto& ns : a.nameservers) {
      // Answers of ns1, ns2 and of ns2, ns3 merge to ns1, ns2, ns3. Failed answers add nothing, as
      // their sets are empty.
      if (!HasName(d.nameservers, ns)) d.nameservers.push_back(ns);
    }
    d.answers.push_back(std::move(a));
  }
  return d;
}

}  // namespace

Delegation LookupDelegation(const std::string& zone) { return LookupDelegationBy(zone, std::nullopt); }

Delegation LookupDelegation(const std::string& zone, SteadyDeadline deadline) {
  return LookupDelegationBy(zone, deadline);
}

std::vector<std::string> NamesNotIn(const std::vector<std::string>& delegated,
                                    const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (const auto& name : delegated) {
    // With a, b, a delegated and b among the own names, the result is a single a, spelled as it
    // first came.
    if (!HasName(own, name) && !HasName(out, name)) out.push_back(name);
  }
  return out;
}

}  // namespace quillon
