/*
 * Turns a parsed JSON document into a DnsServerConfig, or into the text of the first problem met.
 * The zones are read first, and the nameservers they and their delegations name are gathered into
 * one list shared by all zones. The "dns" member is read after that, since its entries only change
 * the behaviour of nameservers already in that list. As a last step the finished configuration is
 * tried on DnsAuthority::Make, which reads the names and CAA records that the parsers here keep as
 * plain text. The helpers report failure through Result or Status, and their callers hand the
 * error on at once, so no half-read configuration gets out.
 */
#include "dns_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "config_keys.h"
#include "dns_authority.h"
#include "text/ascii.h"

namespace quillon::standin {
namespace {

// The result has two layers: the Result fails on bad input, while the optional inside it is empty
// for the word "never". A caller that has no use for "never" must therefore test the inner
// optional as well before it reads the duration. Zero is accepted, a negative duration is not.
Result<std::optional<Duration>> ParseDelay(const nlohmann::json& value, const std::string& what) {
  if (value.is_string() && value.get<std::string>() == "never") return std::optional<Duration>{};
  if (!value.is_string()) return Fail("dns: " + what + " must be a duration text or \"never\"");
  auto d = ParseDuration(value.get<std::string>());
  if (!d) return Fail("dns: " + what + ": " + d.error().message());
  if (*d < Duration(0)) return Fail("dns: " + what + " must not be negative");
  return std::optional<Duration>{*d};
}

Result<std::string> RequiredText(const nlohmann::json& object, const char* key, const std::string& where) {
  // The order of these tests matters: operator[] on a const object must not be asked for a missing
  // key, so contains comes first, and the type is known before get reads the text. A list element
  // that is no object at all ends in the same error.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string() ||
      object[key].get<std::string>().empty()) {
    return Fail("dns: " + where + " needs the text \"" + key + "\"");
  }
  return object[key].get<std::string>();
}

// Gives the members of object[key] as pairs of name and text. A missing or null member counts as
// an empty map, and empty texts are let through, unlike in RequiredText.
Result<std::vector<std::pair<std::string, std::string>>> TextMap(const nlohmann::json& object,
                                                                 const char* key, const std::string& where) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.contains(key) || object[key].is_null()) return out;
  if (!object[key].is_object()) return Fail("dns: " + where + "." + key + " must be an object");
  for (const auto& item : object[key].items()) {
    if (!item.value().is_string()) return Fail("dns: values of " + where + "." + key + " must be texts");
    out.emplace_back(item.key(), item.value().get<std::string>());
  }
  return out;
}

// "caa": owner → a list of records in presentation form, or the fault of
// the CAA question at the owner ("servfail", "drop"). The records are read
// by DnsAuthority::Make, as the names are.
Result<std::vector<CaaConfig>> ParseCaa(const nlohmann::json& object, const std::string& where) {
  std::vector<CaaConfig> out;
  if (!object.contains("caa") || object["caa"].is_null()) return out;
  const std::string at = where + ".caa";
  if (!object["caa"].is_object()) return Fail("dns: " + at + " must be an object");
  for (const auto& item : object["caa"].items()) {
    CaaConfig caa;
    caa.owner = item.key();
    const auto& value = item.value();
    // A text other than the two fault words is no array either, so it falls through to the error.
    // An empty list passes all_of and gives an owner with no records and its fault left at the
    // default.
    if (value.is_string() && value.get<std::string>() == "servfail") {
      caa.fault = CaaConfig::Fault::kServfail;
    } else if (value.is_string() && value.get<std::string>() == "drop") {
      caa.fault = CaaConfig::Fault::kDrop;
    } else if (value.is_array() && std::all_of(value.begin(), value.end(),
                                               [](const nlohmann::json& r) { return r.is_string(); })) {
      for (const auto& r : value) caa.records.push_back(r.get<std::string>());
    } else {
      return Fail("dns: " + at + "." + caa.owner +
                  " must be a list of CAA records in presentation form, \"servfail\" or \"drop\"");
    }
    out.push_back(std::move(caa));
  }
  return out;
}

// "a.b.c.d" or "a.b.c.d:port".
Status ParseListenAddress(const std::string& text, DnsNameserverConfig& ns) {
  std::string host = text;
  if (const auto colon = text.find(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // At most five digits reach std::stoi, so it can neither throw nor overflow: "99999" is
    // converted and then refused as above 65535, while "100000" is already refused by its length.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), IsAsciiDigit) ||
        std::stoi(port) > 65535) {
      return Fail("dns: nameserver " + ns.name +
                  ": only IPv4 addresses, optionally with :port, can be served: " + text);
    }
    ns.port = static_cast<std::uint16_t>(std::stoi(port));
  }
  // Only the verdict of inet_pton is used; the parsed bytes are dropped and the address is kept as
  // text. It takes four decimal parts and nothing else, so host names and short forms such as
  // "127.1" fail.
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    return Fail("dns: nameserver " + ns.name +
                ": only IPv4 addresses, optionally with :port, can be served: " + text);
  }
  ns.address = host;
  return {};
}

// Writes straight into the shared entry of the nameserver, so a setting holds for each zone that
// names it. Members that are absent leave their fields alone. After an error ns may be partly
// changed, which does no harm as long as the caller gives up the whole configuration.
Status ParseBehaviour(const nlohmann::json& item, DnsNameserverConfig& ns) {
  const std::string where = "dns.nameservers." + ns.name;
  if (!item.is_object()) return Fail("dns: " + where + " must be an object");
  if (auto keys = CheckKeys(item, where,
                            {"publish_delay", "udp_fault", "answer_delay", "sign_delay", "signature_fault",
                             "dnskey_answer", "zones", "listen"});
      !keys) {
    return Fail("dns: " + keys.error().message());
  }
  if (item.contains("publish_delay")) {
    auto delay = ParseDelay(item["publish_delay"], where + ".publish_delay");
    if (!delay) return Fail(delay.error());
    // "never" is kept as an empty optional, which stands for a nameserver that does not publish
    // the API's records.
    ns.publish_delay = *delay;
  }
  if (item.contains("answer_delay")) {
    auto delay = ParseDelay(item["answer_delay"], where + ".answer_delay");
    if (!delay) return Fail(delay.error());
    // An answer delay has to be a real length of time, so "never" is turned down here; the double
    // dereference below goes through the Result and then the optional.
    if (!*delay) return Fail("dns: " + where + ".answer_delay must be a duration");
    ns.answer_delay = **delay;
  }
  if (item.contains("sign_delay")) {
    auto delay = ParseDelay(item["sign_delay"], where + ".sign_delay");
    if (!delay) return Fail(delay.error());
    ns.sign_delay = *delay;
  }
  if (item.contains("signature_fault")) {
    // The type is asked before get, which would throw on a value that is not a text. The word
    // "none" is accepted and changes nothing.
    const auto& f = item["signature_fault"];
    const std::string fault = f.is_string() ? f.get<std::string>() : "";
    if (fault == "expired") {
      ns.signature_fault = SignatureFault::kExpired;
    } else if (fault == "not_yet_valid") {
      ns.signature_fault = SignatureFault::kNotYetValid;
    } else if (fault == "unknown_key") {
      ns.signature_fault = SignatureFault::kUnknownKey;
    } else if (fault == "corrupt") {
      ns.signature_fault = SignatureFault::kCorrupt;
    } else if (fault == "corrupt_first") {
      ns.signature_fault = SignatureFault::kCorruptFirst;
    } else if (fault == "revoked") {
      ns.signature_fault = SignatureFault::kRevoked;
    } else if (fault != "none") {
      return Fail("dns: " + where +
                  ".signature_fault must be expired, not_yet_valid, unknown_key, corrupt, corrupt_first, "
                  "revoked or none");
    }
  }
  if (item.contains("dnskey_answer")) {
    const auto& a = item["dnskey_answer"];
    const std::string answer = a.is_string() ? a.get<std::string>() : "";
    if (answer != "keys" && answer != "empty")
      return Fail("dns: " + where + ".dnskey_answer must be keys or empty");
    ns.serves_dnskey = answer == "keys";
  }
  if (item.contains("zones")) {
    const auto& z = item["zones"];
    if (!z.is_array() ||
        !std::all_of(z.begin(), z.end(), [](const nlohmann::json& n) { return n.is_string(); }))
      return Fail("dns: " + where + ".zones must be a list of zone names");
    // The optional is filled before the loop so that an empty list still counts as given: [] means
    // a nameserver that serves no zone, whereas a missing member means one that serves every zone.
    ns.zones.emplace();
    for (const auto& n : z) ns.zones->push_back(n.get<std::string>());
  }
  if (item.contains("listen")) {
    if (!item["listen"].is_boolean()) return Fail("dns: " + where + ".listen must be true or false");
    ns.listens = item["listen"].get<bool>();
  }
  if (item.contains("udp_fault")) {
    const auto& f = item["udp_fault"];
    const std::string fault = f.is_string() ? f.get<std::string>() : "";
    if (fault == "truncate") {
      ns.udp_fault = UdpFault::kTruncate;
    } else if (fault == "drop") {
      ns.udp_fault = UdpFault::kDrop;
    } else if (fault == "wrong_id_first") {
      ns.udp_fault = UdpFault::kWrongIdFirst;
    } else if (fault != "none") {
      return Fail("dns: " + where + ".udp_fault must be truncate, drop, wrong_id_first or none");
    }
  }
  return {};
}

// "dnssec": true, or an object with the algorithm, the validity of
// signatures and the DS set.
Result<std::optional<DnssecZoneConfig>> ParseDnssec(const nlohmann::json& item, const std::string& where) {
  // Missing, null and false all mean an unsigned zone. An object starts from the same defaults as
  // true and overrides only what it names, so {} and true give equal settings.
  if (!item.contains("dnssec") || item["dnssec"].is_null()) return std::optional<DnssecZoneConfig>{};
  const auto& d = item["dnssec"];
  if (d.is_boolean())
    return d.get<bool>() ? std::optional<DnssecZoneConfig>{DnssecZoneConfig{}} : std::nullopt;
  const std::string at = where + ".dnssec";
  if (!d.is_object()) return Fail("dns: " + at + " must be true, false or an object");
  if (auto keys = CheckKeys(d, at, {"algorithm", "second_algorithm", "signature_validity", "ds", "signing"});
      !keys) {
    return Fail("dns: " + keys.error().message());
  }
  DnssecZoneConfig config;
  // Ed448 only as a second key: this program does not check it, so a zone
  // signed with it alone tests nothing the other algorithms do not.
  static const std::pair<const char*, std::uint8_t> kNames[] = {
      {"rsasha256", 8},        {"rsasha512", 10}, {"ecdsap256sha256", 13},
      {"ecdsap384sha384", 14}, {"ed25519", 15},   {"ed448", 16}};
  // Looks up the algorithm named by d[key], which must exist, so callers test contains first. The
  // flag ed448 decides both whether number 16 may be returned and which names the error lists:
  // "ed448" is refused for "algorithm" but gives 16 for "second_algorithm".
  const auto algorithm = [&](const char* key, bool ed448) -> Result<std::uint8_t> {
    const std::string name = d[key].is_string() ? d[key].get<std::string>() : "";
    const auto* found = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&name](const auto& n) { return name == n.first; });
    if (found == std::end(kNames) || (found->second == 16 && !ed448)) {
      return Fail("dns: " + at + "." + key +
                  " must be rsasha256, rsasha512, ecdsap256sha256, ecdsap384sha384" +
                  (ed448 ? ", ed25519 or ed448" : " or ed25519"));
    }
    return found->second;
  };
  if (d.contains("algorithm")) {
    auto a = algorithm("algorithm", false);
    if (!a) return Fail(a.error());
    config.algorithm = *a;
  }
  if (d.contains("second_algorithm")) {
    auto a = algorithm("second_algorithm", true);
    if (!a) return Fail(a.error());
    config.second_algorithm = *a;
  }
  if (d.contains("signing")) {
    if (!d["signing"].is_boolean()) return Fail("dns: " + at + ".signing must be true or false");
    // This differs from "dnssec": false: the zone keeps its DNSSEC settings and may have keys, but
    // Zone::Signs() is false for it.
    config.signing = d["signing"].get<bool>();
  }
  if (d.contains("signature_validity")) {
    auto validity = ParseDelay(d["signature_validity"], at + ".signature_validity");
    if (!validity) return Fail(validity.error());
    // The test for "never" comes first because the two comparisons read the inner optional. The
    // upper bound is 24 * 365 = 8760 hours, the figure given in the message.
    if (!*validity || **validity < std::chrono::seconds(1) || **validity > std::chrono::hours(24 * 365)) {
      return Fail("dns: " + at + ".signature_validity must be a duration from 1s to 8760h");
    }
    config.validity = **validity;
  }
  if (d.contains("ds")) {
    // Here "none" is a setting of its own, unlike in the fault members of a nameserver, where it
    // leaves the field untouched. Only leaving "ds" out keeps the default.
    const std::string ds = d["ds"].is_string() ? d["ds"].get<std::string>() : "";
    if (ds == "match") {
      config.ds = DnssecZoneConfig::Ds::kMatch;
    } else if (ds == "mismatch") {
      config.ds = DnssecZoneConfig::Ds::kMismatch;
    } else if (ds == "none") {
      config.ds = DnssecZoneConfig::Ds::kNone;
    } else if (ds == "unknown_digest") {
      config.ds = DnssecZoneConfig::Ds::kUnknownDigest;
    } else if (ds == "unknown_algorithm") {
      config.ds = DnssecZoneConfig::Ds::kUnknownAlgorithm;
    } else if (ds == "servfail") {
      config.ds = DnssecZoneConfig::Ds::kServfail;
    } else {
      return Fail("dns: " + at +
                  ".ds must be match, mismatch, none, unknown_digest, unknown_algorithm or servfail");
    }
  }
  return std::optional<DnssecZoneConfig>{config};
}

}  // namespace

Result<DnsServerConfig> ParseDnsServerConfig(const nlohmann::json& document) {
  DnsServerConfig config;
  if (!document.is_object()) return Fail("dns: the configuration must be an object");
  const auto zones = document.find("zones");
  // Without zones there are no nameservers to configure, so the default configuration is returned
  // before the "dns" member is looked at.
  if (zones == document.end() || zones->is_null()) return config;
  if (!zones->is_array()) return Fail("dns: zones must be a list");
  for (std::size_t i = 0; i < zones->size(); ++i) {
    const auto& item = (*zones)[i];
    // Errors point to a zone by its position, as in "zones[0]", since its name may be the very
    // thing that is missing.
    const std::string where = "zones[" + std::to_string(i) + "]";
    DnsZoneConfig zone;
    auto origin = RequiredText(item, "name", where);
    if (!origin) return Fail(origin.error());
    zone.origin = *origin;
    if (item.contains("ttl") && item["ttl"].is_number_integer()) {
      // Read in a wide signed type so that the range test sees the value before it is narrowed to
      // 32 bits. The limit, 2147483647, is the largest TTL that DNS allows.
      const auto ttl = item["ttl"].get<long long>();
      if (ttl < 0 || ttl > 0x7fffffff) return Fail("dns: " + where + ".ttl is out of range");
      zone.ttl = static_cast<std::uint32_t>(ttl);
    }
    // A zone without a nameservers member is served by the API alone.
    if (!item.contains("nameservers")) continue;
    // Only a missing member makes a zone one for the API alone; null or an empty list is an error.
    if (!item["nameservers"].is_array() || item["nameservers"].empty()) {
      return Fail("dns: " + where + " needs at least one nameserver");
    }
    // The zone's nameservers, and those of its delegation.
    for (const char* member : {"nameservers", "delegation"}) {
      // Only "delegation" can be missing at this point, as "nameservers" was checked above.
      if (!item.contains(member)) continue;
      if (!item[member].is_array()) return Fail("dns: " + where + "." + member + " must be a list");
      for (const auto& n : item[member]) {
        auto name = RequiredText(n, "name", where + "." + member);
        if (!name) return Fail(name.error());
        auto address = RequiredText(n, "address", where + "." + member);
        if (!address) return Fail(address.error());
        DnsNameserverConfig ns;
        ns.name = *name;
        if (auto parsed = ParseListenAddress(*address, ns); !parsed) return Fail(parsed.error());
        const auto same = std::find_if(config.nameservers.begin(), config.nameservers.end(),
                                       [&](const DnsNameserverConfig& c) { return c.name == ns.name; });
        if (same == config.nameservers.end()) {
          config.nameservers.push_back(ns);
        } else if (same->address != ns.address || same->port != ns.port) {
          return Fail("dns: nameserver " + ns.name + " has two addresses");
        }
        (std::string_view(member) == "nameservers" ? zone.nameservers : zone.delegation).push_back(ns.name);
      }
    }
    auto cnames = TextMap(item, "cnames", where);
    if (!cnames) return Fail(cnames.error());
    zone.cnames = std::move(*cnames);
    auto txt = TextMap(item, "txt", where);
    if (!txt) return Fail(txt.error());
    zone.txt = std::move(*txt);
    auto caa = ParseCaa(item, where);
    if (!caa) return Fail(caa.error());
    zone.caa = std::move(*caa);
    auto dnssec = ParseDnssec(item, where);
    if (!dnssec) return Fail(dnssec.error());
    zone.dnssec = *dnssec;
    config.zones.push_back(std::move(zone));
  }

  const auto dns = document.find("dns");
  if (dns != document.end() && !dns->is_null() && !dns->is_object())
    return Fail("dns: dns must be an object");
  const bool has_behaviour = dns != document.end() && dns->is_object();
  if (has_behaviour) {
    if (auto keys = CheckKeys(*dns, "dns", {"nameservers"}); !keys) {
      return Fail("dns: " + keys.error().message());
    }
  }
  // The conditional keeps dns from being dereferenced when it is missing or null; document.end()
  // only fills the place, and has_behaviour is tested before the iterator is compared with
  // dns->end().
  if (const auto behaviour = has_behaviour ? dns->find("nameservers") : document.end();
      has_behaviour && behaviour != dns->end() && !behaviour->is_null()) {
    if (!behaviour->is_object()) return Fail("dns: dns.nameservers must be an object");
    for (const auto& item : behaviour->items()) {
      // The iterator refers to the entry inside config, so ParseBehaviour changes it in place. A
      // name that no zone introduced is an error, which catches misspelt names.
      const auto ns = std::find_if(config.nameservers.begin(), config.nameservers.end(),
                                   [&](const DnsNameserverConfig& c) { return c.name == item.key(); });
      if (ns == config.nameservers.end()) {
        return Fail("dns: dns.nameservers names " + item.key() + ", which no zone has");
      }
      if (auto parsed = ParseBehaviour(item.value(), *ns); !parsed) return Fail(parsed.error());
    }
  }
  // Every name must be one that DNS can carry.
  if (auto names = DnsAuthority::Make(config, {}, false); !names) return Fail(names.error());
  // The authority made above was a trial run with an empty TXT source and no keys; only its error
  // was of interest, and config itself is unchanged by it.
  return config;
}

}  // namespace quillon::standin
