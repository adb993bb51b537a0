// The parent's delegation of a zone: the nameservers that the parent
// zone's nameservers name for it, as resolvers that follow the delegation
// (a certificate authority's among them) meet them. The parent is found by
// the NS walk from the zone's name minus its first label; each of its
// nameservers is asked for the zone's NS set without recursion, side by
// side through the program's own client (UDP, then TCP), all within one
// bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/duration.h"
#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "os/deadline_call.h"
#include "text/error.h"

namespace quillon {

// What one of the parent's nameservers said of the zone.
struct ParentAnswer {
  std::string nameserver;  // as the walk names it
  // The NS set it names for the zone: canonical absolute names, in its
  // order, each once. Empty when it gave none (`failure`).
  std::vector<std::string> nameservers;
  // It answered from the zone itself (it serves the zone as well as its
  // parent), not with a referral.
  bool authoritative = false;
  std::optional<Error> failure;
};

struct Delegation {
  std::string zone;    // canonical absolute, as asked
  std::string parent;  // the parent zone; empty when the walk did not find it
  // The parent zone or its nameservers could not be found.
  std::optional<Error> failure;
  std::vector<ParentAnswer> answers;  // one per parent nameserver, in the walk's order
  // The NS sets of the answers, each name once, in the order first named.
  std::vector<std::string> nameservers;

  // Some parent nameserver named the zone's nameservers.
  bool Found() const { return !nameservers.empty(); }
  // Every parent nameserver did.
  bool Complete() const;
  // Why there is no set at all: the failure, or the first answer's.
  Error Why() const;
};

// How long the questions to the parent's nameservers may take together,
// after the walk found them (which has its own bound): one probe's time.
Duration DelegationQuestionsBound();

// Reads a reply to the NS question for `zone` asked without recursion: a
// referral (the NS set in the authority section, AA clear) or an
// authoritative answer (the NS set in the answer section, AA set); any
// other reply is a failure that says what came back, as is a set with a
// name that is no host name (the walk skips such a set too).
ParentAnswer ReadDelegationReply(const DnsName& zone, const DnsExchangeResult& result);

// The question for `qname` of the type, without recursion and with EDNS(0),
// to each server ("host:port"; names looked up by the route in use), side
// by side on one loop, each ending by the deadline: one result per server.
std::vector<DnsExchangeResult> AskEachWithoutRecursion(const std::vector<std::string>& servers,
                                                       const DnsName& qname, std::uint16_t type,
                                                       std::chrono::steady_clock::time_point deadline);

// The delegation of the zone (absolute) as its parent's nameservers give
// it: the walk within the nameserver search's time (kDnsLookupDeadline),
// the questions within DelegationQuestionsBound() after it.
Delegation LookupDelegation(const std::string& zone);
// The same, all of it by the deadline (the wait's share of the search's
// time).
Delegation LookupDelegation(const std::string& zone, SteadyDeadline deadline);

// The names of `delegated` that `own` lacks, compared as DNS compares
// names, each once, in the order of `delegated`.
std::vector<std::string> NamesNotIn(const std::vector<std::string>& delegated,
                                    const std::vector<std::string>& own);

}  // namespace quillon
