// The DNS client service: DnsQuery_W in its standard mode, so the
// service's cache and configured servers apply. The service has no time
// limit to set per query, so each query runs as an abandonable call under
// the caller's deadline.
#include <windows.h>
#include <winsock2.h>
// After windows.h, which it builds on.
#include <windns.h>

#include <optional>
#include <string>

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
  // What the answer section said, as (owner, type, data) triples; the
  // record list itself stays on the querying thread.
  struct Record {
    std::string owner;
    WORD type = 0;
    std::string target;  // CNAME, NS
    DnsBytes rdata;      // the other types read, in wire form
    DWORD ttl = 0;
  };
  std::vector<Record> records;
};

// The service decodes the data of these types into structures of its own
// (the members of DNS_RECORD's Data); those of other types it hands over as
// they came (DNS_UNKNOWN_DATA).
bool ServiceDecodes(WORD type) {
  return type <= DNS_TYPE_TLSA || type == DNS_TYPE_TKEY || type == DNS_TYPE_TSIG || type == DNS_TYPE_WINS ||
         type == DNS_TYPE_WINSR;
}

// Whether the records of the type can be had in wire form: DS, which is
// put back into it, and the types the service does not decode.
bool ReadableInWireForm(WORD type) { return type == DNS_TYPE_DS || !ServiceDecodes(type); }

// The record's data in wire form; nullopt when its length does not hold
// what it says it holds.
std::optional<DnsBytes> WireData(const DNS_RECORDW& r) {
  if (r.wType == DNS_TYPE_DS) {
    // The digest follows the fixed fields in the record's own allocation.
    const DNS_DS_DATA& d = r.Data.DS;
    const std::size_t fixed = FIELD_OFFSET(DNS_DS_DATA, Digest);
    if (r.wDataLength < fixed || d.wDigestLength > r.wDataLength - fixed) return std::nullopt;
    DnsBytes rdata;
    PutU16(rdata, d.wKeyTag);
    rdata.push_back(d.chAlgorithm);
    rdata.push_back(d.chDigestType);
    rdata.insert(rdata.end(), d.Digest, d.Digest + d.wDigestLength);
    return rdata;
  }
  const DNS_UNKNOWN_DATA& u = r.Data.Unknown;
  const std::size_t fixed = FIELD_OFFSET(DNS_UNKNOWN_DATA, bData);
  if (r.wDataLength < fixed || u.dwByteCount > r.wDataLength - fixed) return std::nullopt;
  return DnsBytes(u.bData, u.bData + u.dwByteCount);
}

QueryResult RunQuery(const std::wstring& name, WORD type) {
  QueryResult result;
  RecordList list;
  result.status = DnsQuery_W(name.c_str(), type, DNS_QUERY_STANDARD, nullptr, list.out(), nullptr);
  if (result.status != ERROR_SUCCESS) return result;
  for (const DNS_RECORDW* r = list.head(); r != nullptr; r = r->pNext) {
    if (r->Flags.S.Section != DnsSectionAnswer || r->pName == nullptr) continue;
    if (r->wType == DNS_TYPE_CNAME || r->wType == DNS_TYPE_NS) {
      const wchar_t* target = r->wType == DNS_TYPE_CNAME ? r->Data.CNAME.pNameHost : r->Data.NS.pNameHost;
      if (target == nullptr) continue;
      result.records.push_back({UTF8FromWide(r->pName), r->wType, UTF8FromWide(target), {}, r->dwTtl});
      continue;
    }
    if (r->wType != type || !ReadableInWireForm(r->wType)) continue;
    auto rdata = WireData(*r);
    if (!rdata) continue;
    result.records.push_back({UTF8FromWide(r->pName), r->wType, {}, std::move(*rdata), r->dwTtl});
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

Result<TypedRecords> SystemLookupRecords(const std::string& name, std::uint16_t type,
                                         SteadyDeadline deadline) {
  if (auto asked = ParseDnsName(name); !asked)
    return Fail("DNS lookup of " + name + ": " + asked.error().message());
  if (!ReadableInWireForm(type)) {
    return Fail("DNS lookup of " + name + ": the DNS client service does not hand over records of type " +
                std::to_string(type) + " in wire form");
  }
  auto result = Query(name, type, deadline);
  if (!result) return Fail(result.error());
  TypedRecords out;
  // The name exists without records of the type.
  if (result->status == DNS_INFO_NO_RECORDS) return out;
  if (result->status != ERROR_SUCCESS) return Fail(StatusError(name, result->status));
  const std::string owner = ServiceAliasEnd(*result, name);
  for (auto& r : result->records) {
    if (r.type != type || !SameName(r.owner, owner)) continue;
    auto parsed = ParseDnsName(AbsoluteAsReturned(r.owner));
    if (!parsed) return Fail("DNS lookup of " + name + ": " + parsed.error().message());
    out.records.push_back(DnsWireRecord{std::move(*parsed), type, kDnsClassIN, r.ttl, std::move(r.rdata)});
  }
  if (!SameName(owner, name)) {
    auto target = ParseDnsName(AbsoluteAsReturned(owner));
    if (!target) return Fail("DNS lookup of " + name + ": " + target.error().message());
    out.alias_target = std::move(*target);
  }
  return out;
}

}  // namespace quillon
