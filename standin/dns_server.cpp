// Authoritative DNS of the stand-in service: the answers (DnsAuthority) and
// the listeners with their single serving thread (DnsServer).
#include "dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <queue>
#include <thread>

#include "config_keys.h"
#include "platform/ascii.h"

namespace quillon::standin {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kMaxCnameLinks = 10;
constexpr std::size_t kMaxTcpConnections = 512;
constexpr auto kTcpIdleTimeout = std::chrono::seconds(10);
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

Result<std::optional<Duration>> ParseDelay(const nlohmann::json& value, const std::string& what) {
  if (value.is_string() && value.get<std::string>() == "never") return std::optional<Duration>{};
  if (!value.is_string()) return Fail("dns: " + what + " must be a duration text or \"never\"");
  auto d = ParseDuration(value.get<std::string>());
  if (!d) return Fail("dns: " + what + ": " + d.error().message());
  if (*d < Duration(0)) return Fail("dns: " + what + " must not be negative");
  return std::optional<Duration>{*d};
}

Result<std::string> RequiredText(const nlohmann::json& object, const char* key, const std::string& where) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string() ||
      object[key].get<std::string>().empty()) {
    return Fail("dns: " + where + " needs the text \"" + key + "\"");
  }
  return object[key].get<std::string>();
}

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

// "a.b.c.d" or "a.b.c.d:port".
Status ParseListenAddress(const std::string& text, DnsNameserverConfig& ns) {
  std::string host = text;
  if (const auto colon = text.find(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) > 65535) {
      return Fail("dns: nameserver " + ns.name +
                  ": only IPv4 addresses, optionally with :port, can be served: " + text);
    }
    ns.port = static_cast<std::uint16_t>(std::stoi(port));
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    return Fail("dns: nameserver " + ns.name +
                ": only IPv4 addresses, optionally with :port, can be served: " + text);
  }
  ns.address = host;
  return {};
}

Status ParseBehaviour(const nlohmann::json& item, DnsNameserverConfig& ns) {
  const std::string where = "dns.nameservers." + ns.name;
  if (!item.is_object()) return Fail("dns: " + where + " must be an object");
  if (auto keys = CheckKeys(item, where, {"publish_delay", "udp_fault", "answer_delay"}); !keys) {
    return Fail("dns: " + keys.error().message());
  }
  if (item.contains("publish_delay")) {
    auto delay = ParseDelay(item["publish_delay"], where + ".publish_delay");
    if (!delay) return Fail(delay.error());
    ns.publish_delay = *delay;
  }
  if (item.contains("answer_delay")) {
    auto delay = ParseDelay(item["answer_delay"], where + ".answer_delay");
    if (!delay) return Fail(delay.error());
    if (!*delay) return Fail("dns: " + where + ".answer_delay must be a duration");
    ns.answer_delay = **delay;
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

// The character-strings of TXT data in presentation form: quoted strings
// with \X and \DDD escapes, or bare words. Data that does not read so is
// served as one string, as it stands.
std::vector<std::string> TxtStrings(const std::string& data) {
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

// ---- Configuration -------------------------------------------------------------

Result<DnsServerConfig> ParseDnsServerConfig(const nlohmann::json& document) {
  DnsServerConfig config;
  if (!document.is_object()) return Fail("dns: the configuration must be an object");
  const auto zones = document.find("zones");
  if (zones == document.end() || zones->is_null()) return config;
  if (!zones->is_array()) return Fail("dns: zones must be a list");
  for (std::size_t i = 0; i < zones->size(); ++i) {
    const auto& item = (*zones)[i];
    const std::string where = "zones[" + std::to_string(i) + "]";
    DnsZoneConfig zone;
    auto origin = RequiredText(item, "name", where);
    if (!origin) return Fail(origin.error());
    zone.origin = *origin;
    if (item.contains("ttl") && item["ttl"].is_number_integer()) {
      const auto ttl = item["ttl"].get<long long>();
      if (ttl < 0 || ttl > 0x7fffffff) return Fail("dns: " + where + ".ttl is out of range");
      zone.ttl = static_cast<std::uint32_t>(ttl);
    }
    // A zone without a nameservers member is served by the API alone.
    if (!item.contains("nameservers")) continue;
    if (!item["nameservers"].is_array() || item["nameservers"].empty()) {
      return Fail("dns: " + where + " needs at least one nameserver");
    }
    for (const auto& n : item["nameservers"]) {
      auto name = RequiredText(n, "name", where + ".nameservers");
      if (!name) return Fail(name.error());
      auto address = RequiredText(n, "address", where + ".nameservers");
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
      zone.nameservers.push_back(ns.name);
    }
    auto cnames = TextMap(item, "cnames", where);
    if (!cnames) return Fail(cnames.error());
    zone.cnames = std::move(*cnames);
    auto txt = TextMap(item, "txt", where);
    if (!txt) return Fail(txt.error());
    zone.txt = std::move(*txt);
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
  if (const auto behaviour = has_behaviour ? dns->find("nameservers") : document.end();
      has_behaviour && behaviour != dns->end() && !behaviour->is_null()) {
    if (!behaviour->is_object()) return Fail("dns: dns.nameservers must be an object");
    for (const auto& item : behaviour->items()) {
      const auto ns = std::find_if(config.nameservers.begin(), config.nameservers.end(),
                                   [&](const DnsNameserverConfig& c) { return c.name == item.key(); });
      if (ns == config.nameservers.end()) {
        return Fail("dns: dns.nameservers names " + item.key() + ", which no zone has");
      }
      if (auto parsed = ParseBehaviour(item.value(), *ns); !parsed) return Fail(parsed.error());
    }
  }
  // Every name must be one that DNS can carry.
  if (auto names = DnsAuthority::Make(config, {}); !names) return Fail(names.error());
  return config;
}

// ---- Answers ---------------------------------------------------------------------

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
                                std::vector<DnsResourceRecord>& out) const {
  const std::uint32_t ttl = zone.ttl;
  const auto wanted = [type](std::uint16_t t) { return type == t || type == kDnsTypeANY; };
  const auto add = [&out](Result<DnsResourceRecord> rr) {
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
        add(MakeTxtRecord(name, ttl, TxtStrings(s.data)));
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

  DnsMessage reply;
  reply.header.id = q.header.id;
  reply.header.qr = true;
  reply.header.opcode = q.header.opcode;
  reply.header.rd = q.header.rd;
  reply.header.ra = q.header.rd;
  if (!query.ok() || q.questions.size() != 1) {
    reply.header.rcode = kDnsRcodeFormErr;
    return reply;
  }
  reply = MakeDnsReply(q);
  reply.header.ra = q.header.rd;
  std::vector<DnsResourceRecord> opt;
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

// ---- Listeners ---------------------------------------------------------------------

class DnsServer::Loop {
 public:
  explicit Loop(DnsAuthority authority) : authority_(std::move(authority)) {}

  ~Loop() {
    if (thread_.joinable()) {
      const char byte = 1;
      (void)!write(wake_[1], &byte, 1);
      thread_.join();
    }
    for (auto& c : connections_) close(c.second.fd);
    for (const auto& l : listeners_) {
      close(l.udp);
      close(l.tcp);
    }
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  Status Bind() {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
      return Fail(std::string("dns: pipe: ") + std::strerror(errno));
    const auto& nameservers = authority_.config().nameservers;
    for (std::size_t i = 0; i < nameservers.size(); ++i) {
      const auto& ns = nameservers[i];
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(ns.port);
      inet_pton(AF_INET, ns.address.c_str(), &addr.sin_addr);
      Listener l;
      l.nameserver = i;
      l.udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      l.tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      listeners_.push_back(l);  // closed by the destructor from here on
      if (l.udp < 0 || l.tcp < 0) return Fail(std::string("dns: socket: ") + std::strerror(errno));
      const int on = 1;
      setsockopt(l.udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(l.tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      auto* sa = reinterpret_cast<sockaddr*>(&addr);
      socklen_t len = sizeof addr;
      // With port 0 the UDP socket picks the port and TCP takes the same.
      if (bind(l.udp, sa, sizeof addr) != 0 || getsockname(l.udp, sa, &len) != 0 ||
          bind(l.tcp, sa, sizeof addr) != 0 || listen(l.tcp, 128) != 0) {
        return Fail("dns: cannot listen on " + ns.address + ":" + std::to_string(ns.port) + " for " +
                    ns.name + ": " + std::strerror(errno));
      }
      listeners_.back().port = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
    return {};
  }

 public:
  std::uint16_t Port(std::size_t nameserver) const { return listeners_.at(nameserver).port; }

 private:
  struct Listener {
    std::size_t nameserver = 0;
    std::uint16_t port = 0;
    int udp = -1;
    int tcp = -1;
  };
  struct Connection {
    int fd = -1;
    std::size_t nameserver = 0;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    SteadyTime last_active;
    int delayed = 0;  // answers not yet due
  };
  // An answer held back by a nameserver's answer delay.
  struct Delayed {
    SteadyTime due;
    std::uint64_t sequence = 0;  // keeps answers of equal due time in order
    int udp_fd = -1;             // UDP: the socket and the peer
    sockaddr_in peer{};
    std::uint64_t connection = 0;  // TCP: the connection
    std::vector<std::vector<std::uint8_t>> datagrams;
    bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : sequence > o.sequence; }
  };

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> conn_ids;
    for (;;) {
      fds.clear();
      conn_ids.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      for (const auto& l : listeners_) {
        fds.push_back({l.udp, POLLIN, 0});
        const bool room = connections_.size() < kMaxTcpConnections;
        fds.push_back({l.tcp, static_cast<short>(room ? POLLIN : 0), 0});
      }
      for (const auto& [id, c] : connections_) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        conn_ids.push_back(id);
      }
      if (poll(fds.data(), fds.size(), PollTimeout()) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;

      const SteadyTime now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (fds[1 + 2 * i].revents & POLLIN) ReadUdp(listeners_[i], now);
        if (fds[2 + 2 * i].revents & POLLIN) Accept(listeners_[i], now);
      }
      const std::size_t first_conn = 1 + 2 * listeners_.size();
      for (std::size_t i = 0; i < conn_ids.size(); ++i) {
        const short ev = fds[first_conn + i].revents;
        if (ev == 0) continue;
        auto it = connections_.find(conn_ids[i]);
        if (it == connections_.end()) continue;
        if (!ServeConnection(it->first, it->second, ev, now)) {
          close(it->second.fd);
          connections_.erase(it);
        }
      }
      SendDue(std::chrono::steady_clock::now());
      CloseIdle(std::chrono::steady_clock::now());
    }
  }

  int PollTimeout() const {
    SteadyTime next = SteadyTime::max();
    if (!delayed_.empty()) next = delayed_.top().due;
    for (const auto& [id, c] : connections_) next = std::min(next, c.last_active + kTcpIdleTimeout);
    if (next == SteadyTime::max()) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60000));
  }

  // The answer to a query, if there is one.
  std::optional<DnsMessage> AnswerBytes(std::span<const std::uint8_t> wire, std::size_t nameserver) const {
    return authority_.Answer(DecodeDnsMessage(wire), nameserver, std::chrono::system_clock::now());
  }

  static std::size_t UdpLimit(std::span<const std::uint8_t> wire) {
    const DnsDecodeResult q = DecodeDnsMessage(wire);
    if (const DnsResourceRecord* opt = FindOptRecord(q.message)) {
      return std::max<std::size_t>(512, opt->klass);
    }
    return 512;
  }

  void ReadUdp(const Listener& l, SteadyTime now) {
    const auto& ns = authority_.config().nameservers[l.nameserver];
    std::vector<std::uint8_t> buf(65535);
    for (int round = 0; round < 64; ++round) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      const ssize_t n =
          recvfrom(l.udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n < 0) return;
      const std::span<const std::uint8_t> wire(buf.data(), static_cast<std::size_t>(n));
      auto reply = AnswerBytes(wire, l.nameserver);
      if (!reply || ns.udp_fault == UdpFault::kDrop) continue;
      if (ns.udp_fault == UdpFault::kTruncate) {
        reply->header.tc = true;
        reply->answers.clear();
        reply->authority.clear();
        std::erase_if(reply->additional, [](const DnsResourceRecord& rr) { return rr.type != kDnsTypeOPT; });
      }
      auto bytes = EncodeDnsMessageLimited(*reply, UdpLimit(wire));
      if (!bytes) continue;
      Delayed d;
      d.udp_fd = l.udp;
      d.peer = peer;
      if (ns.udp_fault == UdpFault::kWrongIdFirst) {
        auto decoy = *bytes;
        decoy[0] ^= 0x5a;  // another ID, the same answer
        d.datagrams.push_back(std::move(decoy));
      }
      d.datagrams.push_back(std::move(*bytes));
      Schedule(std::move(d), now + ns.answer_delay);
    }
  }

  void Accept(const Listener& l, SteadyTime now) {
    while (connections_.size() < kMaxTcpConnections) {
      const int fd = accept4(l.tcp, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Connection c;
      c.fd = fd;
      c.nameserver = l.nameserver;
      c.last_active = now;
      connections_.emplace(next_connection_++, std::move(c));
    }
  }

  // Reads and answers what a connection sent, writes what is pending;
  // false when the connection is to be closed.
  bool ServeConnection(std::uint64_t id, Connection& c, short events, SteadyTime now) {
    if (events & (POLLERR | POLLNVAL)) return false;
    if (events & (POLLIN | POLLHUP)) {
      std::uint8_t buf[4096];
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) {
        c.in.insert(c.in.end(), buf, buf + n);
        c.last_active = now;
      }
      while (c.in.size() >= 2) {
        const std::size_t len = (std::size_t{c.in[0]} << 8) | c.in[1];
        if (c.in.size() < 2 + len) break;
        const std::span<const std::uint8_t> wire(c.in.data() + 2, len);
        const auto& ns = authority_.config().nameservers[c.nameserver];
        if (auto reply = AnswerBytes(wire, c.nameserver)) {
          if (auto bytes = EncodeDnsMessage(*reply)) {
            std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(bytes->size() >> 8),
                                             static_cast<std::uint8_t>(bytes->size() & 0xff)};
            framed.insert(framed.end(), bytes->begin(), bytes->end());
            Delayed d;
            d.connection = id;
            d.datagrams.push_back(std::move(framed));
            ++c.delayed;
            Schedule(std::move(d), now + ns.answer_delay);
          }
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(2 + len));
      }
    }
    return Flush(c);
  }

  static bool Flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
  }

  void Schedule(Delayed d, SteadyTime due) {
    d.due = due;
    d.sequence = next_sequence_++;
    delayed_.push(std::move(d));
    SendDue(std::chrono::steady_clock::now());
  }

  void SendDue(SteadyTime now) {
    while (!delayed_.empty() && delayed_.top().due <= now) {
      Delayed d = delayed_.top();
      delayed_.pop();
      if (d.udp_fd >= 0) {
        for (const auto& dg : d.datagrams) {
          sendto(d.udp_fd, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&d.peer),
                 sizeof d.peer);
        }
        continue;
      }
      auto it = connections_.find(d.connection);
      if (it == connections_.end()) continue;
      --it->second.delayed;
      for (const auto& bytes : d.datagrams) {
        it->second.out.insert(it->second.out.end(), bytes.begin(), bytes.end());
      }
      it->second.last_active = now;
      if (!Flush(it->second)) {
        close(it->second.fd);
        connections_.erase(it);
      }
    }
  }

  void CloseIdle(SteadyTime now) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      const Connection& c = it->second;
      if (c.delayed == 0 && c.out.empty() && now - c.last_active >= kTcpIdleTimeout) {
        close(c.fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  DnsAuthority authority_;
  std::vector<Listener> listeners_;
  int wake_[2] = {-1, -1};
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t next_connection_ = 1;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  std::uint64_t next_sequence_ = 0;
  std::thread thread_;
};

DnsServer::DnsServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
DnsServer::~DnsServer() = default;

std::uint16_t DnsServer::Port(std::size_t nameserver) const { return loop_->Port(nameserver); }

Result<std::unique_ptr<DnsServer>> DnsServer::Start(const DnsServerConfig& config, TxtSource txt) {
  auto authority = DnsAuthority::Make(config, std::move(txt));
  if (!authority) return Fail(authority.error());
  auto loop = std::make_unique<Loop>(std::move(*authority));
  if (auto bound = loop->Bind(); !bound) return Fail(bound.error());
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(loop)));
}

}  // namespace quillon::standin
