// The two API actions of the hook: write and remove the challenge record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/error.h"
#include "text/json_writer.h"
#include "vestral/vestral_client.h"

namespace quillon {

struct DnsRecord;

// Posts the create transaction of the TXT record; prints nothing.
Status DeployChallenge(VESTRALClient& client, const std::string& name, const std::string& content);
// Posts the delete transaction and checks the shape of its answer; prints
// nothing.
Status CleanChallenge(VESTRALClient& client, const std::string& name, const std::string& content);
// Posts the read-only list transaction of the TXT records at the name and
// decodes its answer; prints nothing.
Result<std::vector<DnsRecord>> ListChallengeRecords(VESTRALClient& client, const std::string& name);

// ---- The answer of the delete transaction --------------------------------------

struct IPAddrWithZone {
  std::vector<uint8_t> IP;
  std::string Zone;
};

// One DNS record as "dns.record.list" returns it.
struct DnsRecord {
  std::string Gpk;
  std::optional<uint32_t> Ttl;
  std::optional<std::string> Data;
  std::string Fqdn;
  std::string Type;
  std::string Zone;
  bool IsOwn = false;
  bool IsAuth = false;
  std::string FqdnType;
  bool HostIsNws = false;
  std::optional<std::string> TargetFqdn;
  std::optional<IPAddrWithZone> TargetIpaddr;
  std::optional<std::string> TtlResetDate;
  std::optional<uint8_t> TtlResetDays;
  std::optional<std::string> FqdnDescription;
  std::optional<std::string> TargetFqdnType;
  uint32_t TtlZoneDefault = 0;
  std::optional<std::string> TargetIpaddrType;
  bool TargetIsSingleton = false;
  bool TargetIsReverseUnique = false;
  std::optional<std::vector<std::string>> RrChainTargetSubnetGfkList;
};

// Decodes a result element into records by key: an array of objects (or
// null). Members are matched by key, exactly or else without regard to
// letter case; unknown members are ignored; null sets nothing. Every
// failure is listed in the error, one line each, after the line
// "decoding failed due to the following error(s):" and a blank line.
Result<std::vector<DnsRecord>> DecodeDnsRecords(const JsonValue& element);
// Decodes a result element into whole numbers (fractions dropped).
Result<std::vector<int64_t>> DecodeIntegerList(const JsonValue& element);

}  // namespace quillon
