#include "dnssec/ds_lookup.h"

#include <utility>

namespace quillon {

Result<std::vector<DsData>> LookupDS(const std::string& name, SteadyDeadline deadline) {
  auto answer = LookupRecords(name, kDnsTypeDS, deadline);
  if (!answer && answer.error().Is(kErrDnsNoSuchName)) return std::vector<DsData>{};
  if (!answer) return Fail(std::move(answer.error()));
  return DsSetOf(name, *answer);
}

Result<std::vector<DsData>> DsSetOf(const std::string& name, const TypedRecords& answer) {
  std::vector<DsData> ds;
  if (answer.alias_target) return ds;
  for (const auto& rr : answer.records) {
    auto decoded = DecodeDs(rr);
    if (!decoded) return Fail("DNS lookup of " + name + ": " + decoded.error().message());
    ds.push_back(std::move(*decoded));
  }
  return ds;
}

}  // namespace quillon
