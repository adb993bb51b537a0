// glibc's stub resolver: res_nquery on a fresh resolver state per lookup,
// so each lookup reads the current /etc/resolv.conf and shares no state
// with lookups on other threads. glibc bounds UDP queries by its retrans and
// retry settings, which are cut down to the time left, but not every path
// (a TCP retry after a truncated answer) has a limit, so the query runs as
// an abandonable call under the deadline as well.
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/resolver.h"
#include "dns/resolver_answers.h"

namespace quillon {
namespace {

enum class QueryOutcome { kAnswer, kNoData, kFailed };

struct QueryResult {
  QueryOutcome outcome = QueryOutcome::kFailed;
  DnsBytes answer;
  std::string reason;
  const ErrorKind* kind = nullptr;  // of a failure callers tell apart
};

QueryResult RunQuery(const std::string& name, std::uint16_t type, int seconds_left) {
  QueryResult result;
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) {
    // Not closed: a state that failed early is still all zeros, and
    // res_nclose would take its socket field 0 for a socket of its own and
    // close standard input.
    result.reason = "resolver configuration could not be read";
    return result;
  }
  state.retrans = std::clamp(seconds_left, 1, std::max(state.retrans, 1));
  state.retry = std::clamp(state.retry, 1, 2);
  DnsBytes buffer(65535);
  const int n =
      res_nquery(&state, name.c_str(), ns_c_in, type, buffer.data(), static_cast<int>(buffer.size()));
  const int herrno = state.res_h_errno;
  res_nclose(&state);
  if (n >= 0) {
    buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size()));
    result.outcome = QueryOutcome::kAnswer;
    result.answer = std::move(buffer);
    return result;
  }
  switch (herrno) {
    case NO_DATA:
      result.outcome = QueryOutcome::kNoData;
      break;
    case HOST_NOT_FOUND:
      result.reason = "no such name";
      result.kind = &kErrDnsNoSuchName;
      break;
    case TRY_AGAIN:
      result.reason = "the servers failed or did not answer";
      result.kind = &kErrDnsServersFailed;
      break;
    default:
      result.reason = "the query failed";
  }
  return result;
}

Result<QueryResult> Query(const std::string& name, std::uint16_t type, SteadyDeadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fail("DNS lookup of " + name + ": deadline passed before the query");
  const int seconds_left = static_cast<int>(std::min<std::chrono::seconds::rep>(left.count(), 30));
  auto result = CallWithDeadline<QueryResult>(deadline, ThreadStack::kSmall, [name, type, seconds_left] {
    return RunQuery(name, type, seconds_left);
  });
  if (!result) {
    return Fail(Error::Of(kErrDnsServersFailed, "DNS lookup of " + name + ": no answer before the deadline"));
  }
  if (result->outcome == QueryOutcome::kFailed) {
    std::string message = "DNS lookup of " + name + ": " + result->reason;
    if (result->kind != nullptr) return Fail(Error::Of(*result->kind, std::move(message)));
    return Fail(std::move(message));
  }
  return std::move(*result);
}

Result<DnsMessage> DecodeAnswer(const std::string& name, const DnsBytes& answer) {
  auto decoded = DecodeDnsMessage(answer);
  if (!decoded.ok()) return Fail("DNS lookup of " + name + ": " + decoded.error->message());
  return std::move(decoded.message);
}

}  // namespace

Result<AliasLinks> SystemLookupCNAME(const std::string& name, SteadyDeadline deadline) {
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto result = Query(name, kDnsTypeCNAME, deadline);
  if (!result) return Fail(result.error());
  if (result->outcome == QueryOutcome::kNoData) return CnameLinksOf(*asked, nullptr);
  auto m = DecodeAnswer(name, result->answer);
  if (!m) return Fail(m.error());
  return CnameLinksOf(*asked, &*m);
}

Result<std::vector<std::string>> SystemLookupNS(const std::string& name, SteadyDeadline deadline) {
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto result = Query(name, kDnsTypeNS, deadline);
  if (!result) return Fail(result.error());
  if (result->outcome == QueryOutcome::kNoData) return NsHostsOf(name, *asked, nullptr);
  auto m = DecodeAnswer(name, result->answer);
  if (!m) return Fail(m.error());
  return NsHostsOf(name, *asked, &*m);
}

Result<TypedRecords> SystemLookupRecords(const std::string& name, std::uint16_t type,
                                         SteadyDeadline deadline) {
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto result = Query(name, type, deadline);
  if (!result) return Fail(result.error());
  if (result->outcome == QueryOutcome::kNoData) return TypedRecordsOf(*asked, type, nullptr);
  auto m = DecodeAnswer(name, result->answer);
  if (!m) return Fail(m.error());
  return TypedRecordsOf(*asked, type, &*m);
}

}  // namespace quillon
