#include "dns_authority.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/ascii.h"

namespace quillon::standin {
namespace {

constexpr std::size_t kMaxCnameLinks = 10;
constexpr std::size_t kMaxTxtString = 255;

// True when name equals ancestor or lies below it.
bool IsAtOrBelow(const DnsName& name, const DnsName& ancestor) {
  if (name.labels.size() < ancestor.labels.size()) return false;
  const std::size_t skip = name.labels.size() - ancestor.labels.size();
  for (std::size_t i = 0; i < ancestor.labels.size(); ++i) {
    if (!EqualsIgnoringAsciiCase(name.labels[skip + i], ancestor.labels[i])) return false;
  }
  return true;
}

// A TXT text as character-strings of at most 255 bytes.
std::vector<std::string> TxtChunks(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += kMaxTxtString) out.push_back(text.substr(i, kMaxTxtString));
  if (out.empty()) out.emplace_back();
  return out;
}

Result<DnsName> ParseConfigName(const std::string& what, const std::string& text) {
  auto name = ParseDnsName(text);
  if (!name)
    return Fail(Error::Wrap("dns: " + what + " \"" + text + "\": " + name.error().message(), {name.error()}));
  return name;
}

// The character-strings of TXT data in presentation form: quoted strings
// with \X and \DDD escapes, or bare words. Data that does not read so is
// served as one string, as it stands.
std::vector<std::string> ParseTxtData(const std::string& data) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto bad = [&data] { return std::vector<std::string>{data}; };
  while (i < data.size()) {
    if (data[i] == ' ' || data[i] == '\t') {
      ++i;
      continue;
    }
    const bool quoted = data[i] == '"';
    if (quoted) ++i;
    std::string s;
    bool closed = !quoted;
    while (i < data.size()) {
      const char c = data[i];
      if (quoted && c == '"') {
        ++i;
        closed = true;
        break;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        if (i + 1 >= data.size()) return bad();
        if (i + 3 < data.size() && std::isdigit(static_cast<unsigned char>(data[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(data[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(data[i + 3]))) {
          const int v = (data[i + 1] - '0') * 100 + (data[i + 2] - '0') * 10 + (data[i + 3] - '0');
          if (v > 255) return bad();
          s += static_cast<char>(v);
          i += 4;
        } else {
          s += data[i + 1];
          i += 2;
        }
        continue;
      }
      s += c;
      ++i;
    }
    if (!closed) return bad();
    for (auto& chunk : TxtChunks(s)) out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace

Result<DnsAuthority> DnsAuthority::Make(const DnsServerConfig& config, TxtSource txt) {
  DnsAuthority a;
  a.config_ = config;
  a.txt_ = std::move(txt);
  for (const auto& ns : config.nameservers) {
    auto name = ParseConfigName("nameserver", ns.name);
    if (!name) return Fail(name.error());
    a.nameserver_names_.push_back(std::move(*name));
    in_addr addr{};
    if (inet_pton(AF_INET, ns.address.c_str(), &addr) != 1) return Fail("dns: bad address " + ns.address);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &addr.s_addr, 4);  // network order already
    a.nameserver_addresses_.push_back(bytes);
  }
  for (const auto& z : config.zones) {
    Zone zone;
    auto origin = ParseConfigName("zone", z.origin);
    if (!origin) return Fail(origin.error());
    zone.origin = std::move(*origin);
    zone.ttl = z.ttl;
    for (const auto& ns : z.nameservers) {
      auto name = ParseConfigName("nameserver", ns);
      if (!name) return Fail(name.error());
      zone.nameservers.push_back(std::move(*name));
    }
    for (const auto& [owner, target] : z.cnames) {
      auto o = ParseConfigName("CNAME owner", owner);
      if (!o) return Fail(o.error());
      auto t = ParseConfigName("CNAME target", target);
      if (!t) return Fail(t.error());
      a.cnames_.emplace_back(std::move(*o), std::move(*t));
    }
    for (const auto& [owner, text] : z.txt) {
      auto o = ParseConfigName("TXT owner", owner);
      if (!o) return Fail(o.error());
      a.static_txt_.emplace_back(std::move(*o), text);
    }
    a.zones_.push_back(std::move(zone));
  }
  return a;
}

const DnsAuthority::Zone* DnsAuthority::FindZone(const DnsName& name) const {
  const Zone* best = nullptr;
  for (const auto& z : zones_) {
    if (IsAtOrBelow(name, z.origin) &&
        (best == nullptr || z.origin.labels.size() > best->origin.labels.size())) {
      best = &z;
    }
  }
  return best;
}

const DnsName* DnsAuthority::CnameTarget(const DnsName& name) const {
  for (const auto& [owner, target] : cnames_) {
    if (SameDnsName(owner, name)) return &target;
  }
  return nullptr;
}

bool DnsAuthority::Published(const StoredTxt& txt, std::size_t nameserver, WallTime now) const {
  const auto& delay = config_.nameservers[nameserver].publish_delay;
  return delay.has_value() && now >= txt.created && now - txt.created >= *delay;
}

void DnsAuthority::AddRecordsAt(const DnsName& name, const Zone& zone, std::uint16_t type,
                                std::size_t nameserver, const std::vector<StoredTxt>& stored, WallTime now,
                                std::vector<DnsWireRecord>& out) const {
  const std::uint32_t ttl = zone.ttl;
  const auto wanted = [type](std::uint16_t t) { return type == t || type == kDnsTypeANY; };
  const auto add = [&out](Result<DnsWireRecord> rr) {
    if (rr) out.push_back(std::move(*rr));
  };
  if (SameDnsName(name, zone.origin)) {
    if (wanted(kDnsTypeSOA)) {
      DnsSoaData soa;
      soa.mname = zone.nameservers.front();
      soa.rname = zone.origin;
      soa.rname.labels.insert(soa.rname.labels.begin(), "hostmaster");
      soa.serial = 1;
      soa.refresh = 3600;
      soa.retry = 600;
      soa.expire = 86400;
      soa.minimum = ttl;
      add(MakeSoaRecord(name, ttl, soa));
    }
    if (wanted(kDnsTypeNS)) {
      for (const auto& ns : zone.nameservers) add(MakeNsRecord(name, ttl, ns));
    }
  }
  if (wanted(kDnsTypeA)) {
    for (std::size_t i = 0; i < nameserver_names_.size(); ++i) {
      if (SameDnsName(nameserver_names_[i], name))
        out.push_back(MakeARecord(name, ttl, nameserver_addresses_[i]));
    }
  }
  if (wanted(kDnsTypeCNAME)) {
    if (const DnsName* target = CnameTarget(name)) add(MakeCnameRecord(name, ttl, *target));
  }
  if (wanted(kDnsTypeTXT)) {
    for (const auto& [owner, text] : static_txt_) {
      if (SameDnsName(owner, name)) add(MakeTxtRecord(name, ttl, TxtChunks(text)));
    }
    for (const auto& s : stored) {
      auto owner = ParseDnsName(s.name);
      if (owner && SameDnsName(*owner, name) && Published(s, nameserver, now)) {
        add(MakeTxtRecord(name, ttl, ParseTxtData(s.data)));
      }
    }
  }
}

bool DnsAuthority::NameExists(const DnsName& name, std::size_t nameserver,
                              const std::vector<StoredTxt>& stored, WallTime now) const {
  // A name exists when something is stored at it or below it.
  for (const auto& z : zones_) {
    if (IsAtOrBelow(z.origin, name)) return true;
  }
  for (const auto& n : nameserver_names_) {
    if (IsAtOrBelow(n, name)) return true;
  }
  for (const auto& c : cnames_) {
    if (IsAtOrBelow(c.first, name)) return true;
  }
  for (const auto& t : static_txt_) {
    if (IsAtOrBelow(t.first, name)) return true;
  }
  for (const auto& s : stored) {
    auto owner = ParseDnsName(s.name);
    if (owner && IsAtOrBelow(*owner, name) && Published(s, nameserver, now)) return true;
  }
  return false;
}

std::optional<DnsMessage> DnsAuthority::Answer(const DnsDecodeResult& query, std::size_t nameserver,
                                               WallTime now) const {
  const DnsMessage& q = query.message;
  if (!query.header_complete || q.header.qr) return std::nullopt;

  DnsMessage reply = MakeDnsReply(q);
  reply.header.ra = q.header.rd;
  if (!query.ok() || q.questions.size() != 1) {
    // A query that cannot be read gets the bare header back: no questions
    // and no CD bit.
    reply.questions.clear();
    reply.header.cd = false;
    reply.header.rcode = kDnsRcodeFormErr;
    return reply;
  }
  std::vector<DnsWireRecord> opt;
  if (FindOptRecord(q) != nullptr) opt.push_back(MakeOptRecord(DnsOptData{}));
  const auto finish = [&]() -> std::optional<DnsMessage> {
    for (auto& o : opt) reply.additional.push_back(std::move(o));
    return reply;
  };
  if (q.header.opcode != 0) {
    reply.header.rcode = kDnsRcodeNotImp;
    return finish();
  }
  const DnsQuestion& question = q.questions.front();
  const Zone* zone = FindZone(question.name);
  if ((question.klass != kDnsClassIN && question.klass != kDnsTypeANY) || zone == nullptr) {
    reply.header.rcode = kDnsRcodeRefused;
    return finish();
  }
  reply.header.aa = true;
  const std::vector<StoredTxt> stored = txt_ ? txt_() : std::vector<StoredTxt>{};

  // Follow CNAMEs within the zones served here, as far as they lead.
  DnsName current = question.name;
  if (question.type != kDnsTypeCNAME && question.type != kDnsTypeANY) {
    for (std::size_t links = 0; links < kMaxCnameLinks; ++links) {
      const DnsName* target = CnameTarget(current);
      if (target == nullptr) break;
      auto rr = MakeCnameRecord(current, zone->ttl, *target);
      if (!rr) break;
      reply.answers.push_back(std::move(*rr));
      current = *target;
      zone = FindZone(current);
      if (zone == nullptr) return finish();
    }
  }

  const std::size_t before = reply.answers.size();
  AddRecordsAt(current, *zone, question.type, nameserver, stored, now, reply.answers);
  if (reply.answers.size() == before) {
    if (!NameExists(current, nameserver, stored, now)) reply.header.rcode = kDnsRcodeNXDomain;
    AddRecordsAt(zone->origin, *zone, kDnsTypeSOA, nameserver, stored, now, reply.authority);
  }
  // Addresses of the nameservers named in the answer.
  for (const auto& rr : reply.answers) {
    if (rr.type != kDnsTypeNS) continue;
    auto target = TargetName(rr);
    if (!target) continue;
    for (std::size_t i = 0; i < nameserver_names_.size(); ++i) {
      if (SameDnsName(nameserver_names_[i], *target)) {
        reply.additional.push_back(MakeARecord(nameserver_names_[i], zone->ttl, nameserver_addresses_[i]));
      }
    }
  }
  return finish();
}

}  // namespace quillon::standin
