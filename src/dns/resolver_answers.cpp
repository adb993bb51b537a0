#include "dns/resolver_answers.h"

#include <utility>

#include "dns/dns_text.h"
#include "dns/resolver.h"

namespace quillon {

std::string ReturnedName(const DnsName& name) {
  std::string text = DnsNameText(name);
  text.pop_back();
  if (text.find('.') != std::string::npos) text += '.';
  return text;
}

DnsName FollowAliases(const DnsMessage& reply, DnsName start) {
  DnsName current = std::move(start);
  for (int link = 0; link < kMaxAliasLinks; ++link) {
    const DnsWireRecord* next = nullptr;
    for (const auto& rr : reply.answers) {
      if (rr.type == kDnsTypeCNAME && SameDnsName(rr.owner, current)) {
        next = &rr;
        break;
      }
    }
    if (next == nullptr) break;
    auto target = TargetName(*next);
    if (!target) break;
    current = std::move(*target);
  }
  return current;
}

std::string CnameTargetOf(const std::string& name, const DnsName& asked, const DnsMessage* reply) {
  if (reply == nullptr) {
    // The name exists and is no alias.
    if (name.find('.') != std::string::npos && name.back() != '.') return name + '.';
    return name;
  }
  return ReturnedName(FollowAliases(*reply, asked));
}

Result<std::vector<std::string>> NsHostsOf(const std::string& name, const DnsName& asked,
                                           const DnsMessage* reply) {
  if (reply == nullptr) return Fail("DNS lookup of " + name + ": no NS records");
  const DnsName owner = FollowAliases(*reply, asked);
  std::vector<std::string> hosts;
  for (const auto& rr : reply->answers) {
    if (rr.type != kDnsTypeNS || !SameDnsName(rr.owner, owner)) continue;
    auto target = TargetName(rr);
    if (!target) return Fail("DNS lookup of " + name + ": " + target.error().message());
    hosts.push_back(ReturnedName(*target));
  }
  return hosts;
}

Result<std::vector<DsData>> DsSetOf(const std::string& name, const DnsName& asked, const DnsMessage& reply) {
  std::vector<DsData> ds;
  for (const auto& rr : reply.answers) {
    if (rr.type != kDnsTypeDS || !SameDnsName(rr.owner, asked)) continue;
    auto decoded = DecodeDs(rr);
    if (!decoded) return Fail("DNS lookup of " + name + ": " + decoded.error().message());
    ds.push_back(std::move(*decoded));
  }
  return ds;
}

}  // namespace quillon
