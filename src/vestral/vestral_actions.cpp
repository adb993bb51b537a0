#include "vestral/vestral_actions.h"

#include <cmath>
#include <functional>
#include <limits>

#include "text/ascii.h"
#include "vestral/vestral_ta_generators.h"

namespace quillon {
namespace {

// ---- Decoding result elements into records -----------------------------------

using Failures = std::vector<std::string>;

std::string Kind(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return "a boolean";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
      return "a number";
    case JsonValue::value_t::string:
      return "a string";
    case JsonValue::value_t::array:
      return "an array";
    case JsonValue::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

void Fails(Failures& failures, const std::string& path, const std::string& reason) {
  failures.push_back("'" + path + "' " + reason);
}

std::string NumberText(const JsonValue& v) { return EncodeJSON(v); }

// Keys match without regard to letter case when no key matches exactly.
// Besides ASCII, the Kelvin sign and the long s fold to k and s.
std::string FoldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c == 0xE2 && key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (c == 0xC5 && key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      out += AsciiLower(key[i]);
    }
  }
  return out;
}

const JsonValue* FindMember(const JsonValue& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  const std::string folded = FoldKey(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (FoldKey(it.key()) == folded) return &*it;
  }
  return nullptr;
}

// Each decoder leaves its target at its empty value for null.
bool DecodeText(const JsonValue& v, const std::string& path, std::string& out, Failures& failures) {
  if (v.is_null()) return true;
  if (!v.is_string()) {
    Fails(failures, path, "expected a string, got " + Kind(v));
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool DecodeFlag(const JsonValue& v, const std::string& path, bool& out, Failures& failures) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) {
    Fails(failures, path, "expected true or false, got " + Kind(v));
    return false;
  }
  out = v.get<bool>();
  return true;
}

// A number of at least 0, its fraction dropped. A value beyond the field's
// range is held at the field's largest value: the answer's values are not
// used, only its shape is checked.
template <typename U>
bool DecodeUnsigned(const JsonValue& v, const std::string& path, U& out, Failures& failures) {
  if (v.is_null()) return true;
  if (!v.is_number()) {
    Fails(failures, path, "expected an unsigned number, got " + Kind(v));
    return false;
  }
  const double f = v.get<double>();
  if (f < 0) {
    Fails(failures, path, "expected an unsigned number, got the negative number " + NumberText(v));
    return false;
  }
  const double t = std::trunc(f);
  out = t >= static_cast<double>(std::numeric_limits<U>::max()) ? std::numeric_limits<U>::max()
                                                                : static_cast<U>(t);
  return true;
}

template <typename T, typename Decode>
void DecodeOptional(const JsonValue& v, const std::string& path, std::optional<T>& out, Failures& failures,
                    Decode decode) {
  if (v.is_null()) return;
  T value{};
  if (decode(v, path, value, failures)) out = std::move(value);
}

bool DecodeTextList(const JsonValue& v, const std::string& path, std::vector<std::string>& out,
                    Failures& failures) {
  if (v.is_null()) return true;
  if (!v.is_array()) {
    Fails(failures, path, "expected an array of strings, got " + Kind(v));
    return false;
  }
  bool ok = true;
  out.assign(v.size(), std::string());
  for (size_t i = 0; i < v.size(); ++i) {
    ok = DecodeText(v[i], path + "[" + std::to_string(i) + "]", out[i], failures) && ok;
  }
  return ok;
}

// An address with zone decodes only from an object with the members IP
// (a list of bytes) and Zone; a textual address is not accepted.
bool DecodeIPAddr(const JsonValue& v, const std::string& path, IPAddrWithZone& out, Failures& failures) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    Fails(failures, path, "expected an object with the members IP and Zone, got " + Kind(v));
    return false;
  }
  bool ok = true;
  if (const JsonValue* ip = FindMember(v, "IP"); ip != nullptr && !ip->is_null()) {
    if (!ip->is_array()) {
      Fails(failures, path + ".IP", "expected an array of bytes, got " + Kind(*ip));
      ok = false;
    } else {
      out.IP.assign(ip->size(), 0);
      for (size_t i = 0; i < ip->size(); ++i) {
        ok = DecodeUnsigned((*ip)[i], path + ".IP[" + std::to_string(i) + "]", out.IP[i], failures) && ok;
      }
    }
  }
  if (const JsonValue* zone = FindMember(v, "Zone"))
    ok = DecodeText(*zone, path + ".Zone", out.Zone, failures) && ok;
  return ok;
}

struct Field {
  const char* key;
  std::function<void(const JsonValue&, const std::string&, DnsRecord&, Failures&)> decode;
};

template <typename U>
auto UnsignedDecoder() {
  return [](const JsonValue& v, const std::string& p, U& out, Failures& f) {
    return DecodeUnsigned(v, p, out, f);
  };
}

const std::vector<Field>& RecordFields() {
  static const std::vector<Field> fields = {
      {"gpk", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeText(v, p, r.Gpk, f); }},
      {"ttl", [](auto& v, auto& p, DnsRecord& r,
                 Failures& f) { DecodeOptional(v, p, r.Ttl, f, UnsignedDecoder<uint32_t>()); }},
      {"data",
       [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeOptional(v, p, r.Data, f, DecodeText); }},
      {"fqdn", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeText(v, p, r.Fqdn, f); }},
      {"type", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeText(v, p, r.Type, f); }},
      {"zone", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeText(v, p, r.Zone, f); }},
      {"is_own", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeFlag(v, p, r.IsOwn, f); }},
      {"is_auth", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeFlag(v, p, r.IsAuth, f); }},
      {"fqdn_type", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeText(v, p, r.FqdnType, f); }},
      {"host_is_nws", [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeFlag(v, p, r.HostIsNws, f); }},
      {"target_fqdn", [](auto& v, auto& p, DnsRecord& r,
                         Failures& f) { DecodeOptional(v, p, r.TargetFqdn, f, DecodeText); }},
      {"target_ipaddr", [](auto& v, auto& p, DnsRecord& r,
                           Failures& f) { DecodeOptional(v, p, r.TargetIpaddr, f, DecodeIPAddr); }},
      {"ttl_reset_date", [](auto& v, auto& p, DnsRecord& r,
                            Failures& f) { DecodeOptional(v, p, r.TtlResetDate, f, DecodeText); }},
      {"ttl_reset_days",
       [](auto& v, auto& p, DnsRecord& r, Failures& f) {
         DecodeOptional(v, p, r.TtlResetDays, f, UnsignedDecoder<uint8_t>());
       }},
      {"fqdn_description", [](auto& v, auto& p, DnsRecord& r,
                              Failures& f) { DecodeOptional(v, p, r.FqdnDescription, f, DecodeText); }},
      {"target_fqdn_type", [](auto& v, auto& p, DnsRecord& r,
                              Failures& f) { DecodeOptional(v, p, r.TargetFqdnType, f, DecodeText); }},
      {"ttl_zone_default",
       [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeUnsigned(v, p, r.TtlZoneDefault, f); }},
      {"target_ipaddr_type", [](auto& v, auto& p, DnsRecord& r,
                                Failures& f) { DecodeOptional(v, p, r.TargetIpaddrType, f, DecodeText); }},
      {"target_is_singleton",
       [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeFlag(v, p, r.TargetIsSingleton, f); }},
      {"target_is_reverse_unique",
       [](auto& v, auto& p, DnsRecord& r, Failures& f) { DecodeFlag(v, p, r.TargetIsReverseUnique, f); }},
      {"rr_chain_target_subnet_gfk_list",
       [](auto& v, auto& p, DnsRecord& r, Failures& f) {
         DecodeOptional(v, p, r.RrChainTargetSubnetGfkList, f, DecodeTextList);
       }},
  };
  return fields;
}

Error DecodingFailed(const Failures& failures) {
  std::string text = "decoding failed due to the following error(s):\n";
  for (const auto& line : failures) {
    text += '\n';
    text += line;
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::vector<DnsRecord>> DecodeDnsRecords(const JsonValue& element) {
  std::vector<DnsRecord> records;
  if (element.is_null()) return records;
  Failures failures;
  if (!element.is_array()) {
    Fails(failures, "", "expected an array, got " + Kind(element));
    return Fail(DecodingFailed(failures));
  }
  records.resize(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    const JsonValue& entry = element[i];
    // Appended piece by piece: "[" + std::to_string(i) trips a false
    // -Wrestrict of GCC 12 at -O3.
    std::string position = "[";
    position += std::to_string(i);
    position += ']';
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      Fails(failures, position, "expected an object, got " + Kind(entry));
      continue;
    }
    for (const Field& field : RecordFields()) {
      if (const JsonValue* member = FindMember(entry, field.key)) {
        field.decode(*member, position + "." + field.key, records[i], failures);
      }
    }
  }
  if (!failures.empty()) return Fail(DecodingFailed(failures));
  return records;
}

Result<std::vector<int64_t>> DecodeIntegerList(const JsonValue& element) {
  std::vector<int64_t> numbers;
  if (element.is_null()) return numbers;
  Failures failures;
  if (!element.is_array()) {
    Fails(failures, "", "expected an array, got " + Kind(element));
    return Fail(DecodingFailed(failures));
  }
  numbers.assign(element.size(), 0);
  for (size_t i = 0; i < element.size(); ++i) {
    const JsonValue& entry = element[i];
    if (entry.is_null()) continue;
    if (!entry.is_number()) {
      Fails(failures, "[" + std::to_string(i) + "]", "expected a number, got " + Kind(entry));
      continue;
    }
    const double t = std::trunc(entry.get<double>());
    constexpr auto kMax = std::numeric_limits<int64_t>::max();
    constexpr auto kMin = std::numeric_limits<int64_t>::min();
    numbers[i] = t >= static_cast<double>(kMax)   ? kMax
                 : t <= static_cast<double>(kMin) ? kMin
                                                  : static_cast<int64_t>(t);
  }
  if (!failures.empty()) return Fail(DecodingFailed(failures));
  return numbers;
}

Status DeployChallenge(VESTRALClient& client, const std::string& name, const std::string& content) {
  TransactionList ta;
  CreateChallengeTA(ta, name, content);
  auto result = client.ExecuteTA(ta);
  if (!result) return Fail(std::move(result.error()));
  return {};
}

Status CleanChallenge(VESTRALClient& client, const std::string& name, const std::string& content) {
  TransactionList ta;
  DeleteChallengeTA(ta, name, content);
  auto result = client.ExecuteTA(ta);
  if (!result) return Fail(std::move(result.error()));
  // One result per statement is what the service promises; a shorter
  // answer cannot be checked and is not taken for a success.
  if (result->NumResults() < 2) {
    return Fail("unexpected answer to the delete transaction: " + std::to_string(result->NumResults()) +
                " result(s) for 2 statements");
  }
  if (auto records = DecodeDnsRecords((*result)[0]); !records) return Fail(std::move(records.error()));
  if (auto numbers = DecodeIntegerList((*result)[1]); !numbers) return Fail(std::move(numbers.error()));
  return {};
}

Result<std::vector<DnsRecord>> ListChallengeRecords(VESTRALClient& client, const std::string& name) {
  TransactionList ta;
  ListChallengeTA(ta, name);
  auto result = client.ExecuteTA(ta);
  if (!result) return Fail(std::move(result.error()));
  if (result->NumResults() < 1) {
    return Fail(std::string("unexpected answer to the list transaction: no result"));
  }
  return DecodeDnsRecords((*result)[0]);
}

}  // namespace quillon
