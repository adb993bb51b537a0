#include "dnssec/ds_lookup.h"

#include <utility>

namespace quillon {
namespace {

// The DS records of the answer to the DS question for `name`, decoded. A DS
// set has no aliases to follow: it is the parent's data at the apex, so an
// answer that leads to another name holds none. A record that does not
// decode fails the lookup of `name`.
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

}  // namespace

Result<std::vector<DsData>> LookupDS(const std::string& name, SteadyDeadline deadline) {
  auto answer = LookupRecords(name, kDnsTypeDS, deadline);
  if (!answer && answer.error().Is(kErrDnsNoSuchName)) return std::vector<DsData>{};
  if (!answer) return Fail(std::move(answer.error()));
  return DsSetOf(name, *answer);
}

}  // namespace quillon
