/*
 * Turns a parsed reply into alias links, NS hosts or typed records. AliasPath walks the CNAME
 * records in memory and asks nothing further; the NS and typed readers take the end of its path as
 * the owner that records must have. A null reply stands for a name without such records, which is
 * a failure for NS and an empty result for the others.
 */
#include "dns/resolver_answers.h"

#include <utility>

#include "dns/dns_text.h"
#include "dns/resolver.h"

namespace quillon {

std::string ReturnedName(const DnsName& name) {
  std::string text = DnsNameText(name);
  // DnsNameText ends in a dot, which has to go first: otherwise the search below would find it in
  // a single label too.
  text.pop_back();
  if (text.find('.') != std::string::npos) text += '.';
  return text;
}

std::string AbsoluteAsReturned(std::string name) {
  // The search comes first, so back() is never called on an empty string.
  if (name.find('.') != std::string::npos && name.back() != '.') name += '.';
  return name;
}

std::vector<DnsName> AliasPath(const DnsMessage& reply, const DnsName& start) {
  std::vector<DnsName> path;
  // The cap is also what stops a loop: a to b to a ends after ten links, with names repeated in
  // the path.
  while (path.size() < static_cast<std::size_t>(kMaxAliasLinks)) {
    const DnsName& current = path.empty() ? start : path.back();
    const DnsWireRecord* next = nullptr;
    for (const auto& rr : reply.answers) {
      if (rr.type == kDnsTypeCNAME && SameDnsName(rr.owner, current)) {
        next = &rr;
        break;
      }
    }
    if (next == nullptr) break;
    auto target = TargetName(*next);
    // A malformed target ends the walk but keeps the links found so far.
    if (!target) break;
    path.push_back(std::move(*target));
  }
  return path;
}

DnsName FollowAliases(const DnsMessage& reply, DnsName start) {
  std::vector<DnsName> path = AliasPath(reply, start);
  return path.empty() ? std::move(start) : std::move(path.back());
}

std::vector<std::string> CnameLinksOf(const DnsName& asked, const DnsMessage* reply) {
  std::vector<std::string> links;
  if (reply == nullptr) return links;
  for (const DnsName& name : AliasPath(*reply, asked)) links.push_back(ReturnedName(name));
  return links;
}

Result<std::vector<std::string>> NsHostsOf(const std::string& name, const DnsName& asked,
                                           const DnsMessage* reply) {
  if (reply == nullptr) return Fail("DNS lookup of " + name + ": no NS records");
  const DnsName owner = FollowAliases(*reply, asked);
  std::vector<std::string> hosts;
  for (const auto& rr : reply->answers) {
    if (rr.type != kDnsTypeNS || !SameDnsName(rr.owner, owner)) continue;
    auto target = TargetName(rr);
    // One malformed NS target fails the whole lookup, so no partial list is returned.
    if (!target) return Fail("DNS lookup of " + name + ": " + target.error().message());
    hosts.push_back(ReturnedName(*target));
  }
  return hosts;
}

TypedRecords TypedRecordsOf(const DnsName& asked, std::uint16_t type, const DnsMessage* reply) {
  TypedRecords out;
  if (reply == nullptr) return out;
  DnsName owner = FollowAliases(*reply, asked);
  for (const auto& rr : reply->answers) {
    if (rr.type == type && SameDnsName(rr.owner, owner)) out.records.push_back(rr);
  }
  // Moved out only here, since the loop above still compares against owner.
  if (!SameDnsName(owner, asked)) out.alias_target = std::move(owner);
  return out;
}

}  // namespace quillon
