// The DNS client service: DnsQuery_W in its standard mode, so the
// service's cache and configured servers apply. The service has no time
// limit to set per query, so each query runs as an abandonable call under
// the caller's deadline.
#include <windows.h>
#include <winsock2.h>
// After windows.h, which it builds on.
#include <windns.h>

#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/resolver.h"
#include "dns/resolver_answers.h"
#include "os/text_win32.h"

namespace quillon {
namespace {

// The record list of one answer; frees itself.
class RecordList {
 public:
  RecordList() = default;
  ~RecordList() {
    if (head_ != nullptr) DnsRecordListFree(head_, DnsFreeRecordList);
  }
  RecordList(RecordList&& o) noexcept : head_(o.head_) { o.head_ = nullptr; }
  RecordList& operator=(RecordList&&) = delete;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  PDNS_RECORDW* out() { return &head_; }
  const DNS_RECORDW* head() const { return head_; }

 private:
  PDNS_RECORDW head_ = nullptr;
};

struct QueryResult {
  DNS_STATUS status = ERROR_SUCCESS;
  // What the answer section said, as (owner, type, target) triples; the
  // record list itself stays on the querying thread.
  struct Record {
    std::string owner;
    WORD type = 0;
    std::string target;  // CNAME, NS
    DsData ds;           // DS
  };
  std::vector<Record> records;
};

QueryResult RunQuery(const std::wstring& name, WORD type) {
  QueryResult result;
  RecordList list;
  result.status = DnsQuery_W(name.c_str(), type, DNS_QUERY_STANDARD, nullptr, list.out(), nullptr);
  if (result.status != ERROR_SUCCESS) return result;
  for (const DNS_RECORDW* r = list.head(); r != nullptr; r = r->pNext) {
    if (r->Flags.S.Section != DnsSectionAnswer) continue;
    if (r->wType == DNS_TYPE_DS && r->pName != nullptr) {
      // The service hands the record data over decoded; the digest follows
      // the fixed fields in the record's own allocation.
      const DNS_DS_DATA& d = r->Data.DS;
      const std::size_t fixed = FIELD_OFFSET(DNS_DS_DATA, Digest);
      if (r->wDataLength < fixed || d.wDigestLength > r->wDataLength - fixed) continue;
      DsData ds;
      ds.key_tag = d.wKeyTag;
      ds.algorithm = d.chAlgorithm;
      ds.digest_type = d.chDigestType;
      ds.digest.assign(d.Digest, d.Digest + d.wDigestLength);
      result.records.push_back({UTF8FromWide(r->pName), r->wType, {}, std::move(ds)});
      continue;
    }
    if (r->wType != DNS_TYPE_CNAME && r->wType != DNS_TYPE_NS) continue;
    const wchar_t* target = r->wType == DNS_TYPE_CNAME ? r->Data.CNAME.pNameHost : r->Data.NS.pNameHost;
    if (r->pName == nullptr || target == nullptr) continue;
    result.records.push_back({UTF8FromWide(r->pName), r->wType, UTF8FromWide(target), {}});
  }
  return result;
}

std::string Describe(DNS_STATUS status) {
  switch (status) {
    case DNS_ERROR_RCODE_NAME_ERROR:
      return "no such name";
    case DNS_INFO_NO_RECORDS:
      return "no records of that type";
    case DNS_ERROR_RCODE_NOT_IMPLEMENTED:
      return "the servers or the DNS client service do not support this kind of query";
    case DNS_ERROR_RCODE_SERVER_FAILURE:
    case ERROR_TIMEOUT:
    case DNS_ERROR_NO_DNS_SERVERS:
      return "the servers failed or did not answer";
    default:
      return SystemErrorText(static_cast<DWORD>(status));
  }
}

// The failure of a lookup, with the kind callers tell apart where it has one.
Error StatusError(const std::string& name, DNS_STATUS status) {
  std::string message = "DNS lookup of " + name + ": " + Describe(status);
  switch (status) {
    case DNS_ERROR_RCODE_NAME_ERROR:
      return Error::Of(kErrDnsNoSuchName, std::move(message));
    case DNS_ERROR_RCODE_SERVER_FAILURE:
    case ERROR_TIMEOUT:
    case DNS_ERROR_NO_DNS_SERVERS:
      return Error::Of(kErrDnsServersFailed, std::move(message));
    default:
      return Error(std::move(message));
  }
}

Result<QueryResult> Query(const std::string& name, WORD type, SteadyDeadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) {
    return Fail("DNS lookup of " + name + ": deadline passed before the query");
  }
  auto result = CallWithDeadline<QueryResult>(
      deadline, ThreadStack::kSmall, [wide = WideFromUTF8(name), type] { return RunQuery(wide, type); });
  if (!result) {
    return Fail(Error::Of(kErrDnsServersFailed, "DNS lookup of " + name + ": no answer before the deadline"));
  }
  return std::move(*result);
}

bool SameName(const std::string& a, const std::string& b) {
  auto x = ParseDnsName(AbsoluteAsReturned(a));
  auto y = ParseDnsName(AbsoluteAsReturned(b));
  return x && y && SameDnsName(*x, *y);
}

// The names the alias chain from the name leads to in the answer, link by
// link, at most kMaxAliasLinks.
std::vector<std::string> ServiceAliasPath(const QueryResult& answer, const std::string& start) {
  std::vector<std::string> path;
  while (path.size() < static_cast<std::size_t>(kMaxAliasLinks)) {
    const std::string& current = path.empty() ? start : path.back();
    const QueryResult::Record* next = nullptr;
    for (const auto& r : answer.records) {
      if (r.type == DNS_TYPE_CNAME && SameName(r.owner, current)) {
        next = &r;
        break;
      }
    }
    if (next == nullptr) break;
    path.push_back(next->target);
  }
  return path;
}

// The end of the alias chain from the name in the answer.
std::string ServiceAliasEnd(const QueryResult& answer, const std::string& start) {
  std::vector<std::string> path = ServiceAliasPath(answer, start);
  return path.empty() ? start : path.back();
}

}  // namespace

Result<AliasLinks> SystemLookupCNAME(const std::string& name, SteadyDeadline deadline) {
  if (auto asked = ParseDnsName(name); !asked)
    return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto result = Query(name, DNS_TYPE_CNAME, deadline);
  if (!result) return Fail(result.error());
  AliasLinks links;
  // The name exists and is no alias.
  if (result->status == DNS_INFO_NO_RECORDS) return links;
  if (result->status != ERROR_SUCCESS) return Fail(StatusError(name, result->status));
  for (std::string& target : ServiceAliasPath(*result, name))
    links.push_back(AbsoluteAsReturned(std::move(target)));
  return links;
}

Result<std::vector<std::string>> SystemLookupNS(const std::string& name, SteadyDeadline deadline) {
  if (auto asked = ParseDnsName(name); !asked)
    return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto result = Query(name, DNS_TYPE_NS, deadline);
  if (!result) return Fail(result.error());
  if (result->status != ERROR_SUCCESS) return Fail(StatusError(name, result->status));
  const std::string owner = ServiceAliasEnd(*result, name);
  std::vector<std::string> hosts;
  for (const auto& r : result->records) {
    if (r.type == DNS_TYPE_NS && SameName(r.owner, owner)) hosts.push_back(AbsoluteAsReturned(r.target));
  }
  return hosts;
}

Result<std::vector<DsData>> SystemLookupDS(const std::string& name, SteadyDeadline deadline) {
  if (auto asked = ParseDnsName(name); !asked)
    return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto result = Query(name, DNS_TYPE_DS, deadline);
  if (!result) return Fail(result.error());
  std::vector<DsData> ds;
  if (result->status == DNS_INFO_NO_RECORDS || result->status == DNS_ERROR_RCODE_NAME_ERROR) return ds;
  if (result->status != ERROR_SUCCESS) return Fail(StatusError(name, result->status));
  // A DS set has no aliases to follow: it is the parent's data at the apex.
  for (auto& r : result->records) {
    if (r.type == DNS_TYPE_DS && SameName(r.owner, name)) ds.push_back(std::move(r.ds));
  }
  return ds;
}

}  // namespace quillon
