/*
 * Answers DNS queries as one of several configured nameservers, each of which can be set to
 * publish late, to serve only some zones or to sign wrongly. Make parses the configuration into
 * names, records and fresh keys; the methods that answer are const and only read that state.
 * Answer picks the deepest zone for the question, refuses or refers when this nameserver does not
 * serve it, follows CNAMEs, collects records through AddRecordsAt and signs last, once the record
 * sets are complete. The nameserver lists run in parallel, and the nameserver number passed around
 * is the index into them.
 */
#include "dns_authority.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "dns/dns_text.h"
#include "dnssec/dnssec_names.h"
#include "dnssec/dnssec_verify.h"
#include "text/ascii.h"

namespace quillon::standin {
namespace {

// Ends a chain that runs in a circle: with a pointing to b and b back to a, the answer holds ten
// CNAME records and the walk stops.
constexpr std::size_t kMaxCnameLinks = 10;
// A character-string carries its length in a single byte, hence the limit.
constexpr std::size_t kMaxTxtString = 255;

// A TXT text as character-strings of at most 255 bytes.
std::vector<std::string> TxtChunks(const std::string& text) {
  // A text of 600 bytes becomes strings of 255, 255 and 90 bytes.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += kMaxTxtString) out.push_back(text.substr(i, kMaxTxtString));
  // TXT data must hold at least one string, so an empty text becomes one empty string and not an
  // empty list.
  if (out.empty()) out.emplace_back();
  return out;
}

// Puts the kind of name and its text in front of the parser's message, so that a bad entry can be
// found in the configuration, and passes the original error along as the cause.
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
  // Gives up on the presentation form: the strings gathered so far are dropped and the whole input
  // is returned as one.
  const auto bad = [&data] { return std::vector<std::string>{data}; };
  while (i < data.size()) {
    if (IsAsciiBlank(data[i])) {
      ++i;
      continue;
    }
    const bool quoted = data[i] == '"';
    if (quoted) ++i;
    std::string s;
    // A bare word may end with the data; a quoted string counts as complete only once its closing
    // quote has been seen.
    bool closed = !quoted;
    while (i < data.size()) {
      const char c = data[i];
      if (quoted && c == '"') {
        ++i;
        closed = true;
        break;
      }
      if (!quoted && IsAsciiBlank(c)) break;
      if (c == '\\') {
        if (i + 1 >= data.size()) return bad();
        // A decimal escape is the backslash and three digits, so "\065" adds the byte 65 and moves
        // on by four. Anything else after a backslash is taken literally: "\"" adds a quote, which
        // does not close the string, and moves on by two.
        if (const int v = DecimalEscapeValue(std::string_view(data).substr(i + 1)); v >= 0) {
          // Three digits can go up to 999, but only 0 to 255 fit in a byte.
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
    // Each word stays a string of its own, so "a" "b" gives two strings; only a word longer than
    // 255 bytes is split further. A quoted empty string is kept as an empty one.
    for (auto& chunk : TxtChunks(s)) out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace

// Everything that can be checked is checked here, and the first bad entry fails the whole set-up.
// With make_keys false the zones are served unsigned even where DNSSEC is configured.
Result<DnsAuthority> DnsAuthority::Make(const DnsServerConfig& config, TxtSource txt, bool make_keys) {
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
    // An entry is added for every nameserver, with or without a zone list, so that the index stays
    // the same across the lists. No list means that it serves all zones; an empty list means that
    // it serves none.
    auto& served = a.served_zones_.emplace_back();
    if (ns.zones) {
      served.emplace();
      for (const auto& z : *ns.zones) {
        auto zone = ParseConfigName("zone of nameserver " + ns.name, z);
        if (!zone) return Fail(zone.error());
        served->push_back(std::move(*zone));
      }
    }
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
    for (const auto& ns : z.delegation) {
      auto name = ParseConfigName("nameserver", ns);
      if (!name) return Fail(name.error());
      zone.delegation.push_back(std::move(*name));
    }
    // The NS names the parent hands out equal the zone's own unless the configuration sets them
    // apart, which makes a parent and child that disagree possible.
    if (zone.delegation.empty()) zone.delegation = zone.nameservers;
    // CNAMEs of all zones go into one list, as static TXT and CAA records do into theirs. Lookups
    // go by owner name alone, so an owner is not tied to the zone it was listed under.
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
    for (const auto& c : z.caa) {
      auto o = ParseConfigName("CAA owner", c.owner);
      if (!o) return Fail(o.error());
      // Kept apart from the records, so a fault works for an owner that has no CAA records at all.
      if (c.fault != CaaConfig::Fault::kNone) a.caa_faults_.emplace_back(*o, c.fault);
      for (const auto& text : c.records) {
        auto caa = ParseCaaRecordText(text);
        if (!caa)
          return Fail("dns: CAA record of " + c.owner + " \"" + text + "\": " + caa.error().message());
        // A trial encoding whose result is thrown away. AddRecordsAt silently leaves out a record
        // that cannot be built, so such a record has to be reported here.
        if (auto data = CaaRdata(*caa); !data) {
          return Fail("dns: CAA record of " + c.owner + " \"" + text + "\": " + data.error().message());
        }
        a.caa_.emplace_back(*o, std::move(*caa));
      }
    }
    if (z.dnssec && make_keys) {
      zone.dnssec = *z.dnssec;
      auto signer = ZoneSigner::Generate(z.dnssec->algorithm);
      if (!signer) return Fail(signer.error());
      // A second key of the same algorithm that PublishedKeys never lists. It serves for a DS that
      // matches no published key and for signatures by an unknown key.
      auto stranger = ZoneSigner::Generate(z.dnssec->algorithm);
      if (!stranger) return Fail(stranger.error());
      zone.signer = std::move(*signer);
      zone.stranger = std::move(*stranger);
      if (z.dnssec->second_algorithm) {
        auto second = ZoneSigner::Generate(*z.dnssec->second_algorithm);
        if (!second) return Fail(second.error());
        zone.second = std::move(*second);
      }
      // The revoked key is made only when some nameserver is set to use it, so users of
      // zone.revoked have to allow for its absence.
      const bool any_revoked =
          std::any_of(config.nameservers.begin(), config.nameservers.end(),
                      [](const auto& n) { return n.signature_fault == SignatureFault::kRevoked; });
      if (any_revoked) {
        // 257 is the zone key flag (256) with the secure entry point flag (1); the revoke flag
        // comes on top of them.
        auto revoked = ZoneSigner::Generate(z.dnssec->algorithm, 257 | kDnskeyFlagRevoke);
        if (!revoked) return Fail(revoked.error());
        zone.revoked = std::move(*revoked);
      }
      // While no zone has keys, Answer ignores the DO bit altogether.
      a.any_signed_ = true;
    }
    a.zones_.push_back(std::move(zone));
  }
  return a;
}

const DnsAuthority::Zone* DnsAuthority::FindZone(const DnsName& name) const {
  const Zone* best = nullptr;
  for (const auto& z : zones_) {
    if (IsAtOrBelowDnsName(name, z.origin) &&
        (best == nullptr || z.origin.labels.size() > best->origin.labels.size())) {
      best = &z;
    }
  }
  return best;
}

bool DnsAuthority::Serves(std::size_t nameserver, const Zone& zone) const {
  const auto& served = served_zones_[nameserver];
  return !served || std::any_of(served->begin(), served->end(),
                                [&zone](const DnsName& z) { return SameDnsName(z, zone.origin); });
}

// Refers to the zone cut nearest below the zone served, not to the deepest one. From test, a query
// for a.b.example.test goes to example.test even if b.example.test is a zone too, so a resolver
// meets every cut on its way down. When called from Answer there is such a cut, at the latest the
// zone that this nameserver does not serve.
void DnsAuthority::AddReferral(const Zone& above, const DnsName& name, DnsMessage& reply) const {
  const Zone* cut = nullptr;
  for (const auto& z : zones_) {
    if (IsAtOrBelowDnsName(name, z.origin) && z.origin.labels.size() > above.origin.labels.size() &&
        (cut == nullptr || z.origin.labels.size() < cut->origin.labels.size())) {
      cut = &z;
    }
  }
  if (cut == nullptr) return;
  for (const auto& ns : cut->delegation) {
    if (auto rr = MakeNsRecord(cut->origin, cut->ttl, ns)) reply.authority.push_back(std::move(*rr));
    // Addresses go along only for nameservers within the referring zone; a resolver has to look up
    // the others by itself.
    if (!IsAtOrBelowDnsName(ns, above.origin)) continue;
    for (std::size_t i = 0; i < nameserver_names_.size(); ++i) {
      if (SameDnsName(nameserver_names_[i], ns))
        reply.additional.push_back(MakeARecord(ns, cut->ttl, nameserver_addresses_[i]));
    }
  }
}

// The first entry for the owner wins. The pointer leads into cnames_, so it must not outlive this
// object.
const DnsName* DnsAuthority::CnameTarget(const DnsName& name) const {
  for (const auto& [owner, target] : cnames_) {
    if (SameDnsName(owner, name)) return &target;
  }
  return nullptr;
}

CaaConfig::Fault DnsAuthority::CaaFault(const DnsName& name) const {
  for (const auto& [owner, fault] : caa_faults_) {
    if (SameDnsName(owner, name)) return fault;
  }
  return CaaConfig::Fault::kNone;
}

// A nameserver without a publish delay never shows stored records. With a delay of 5 seconds, a
// record created at second 100 appears from second 105 on; one created after now is not shown.
bool DnsAuthority::Published(const StoredTxt& txt, std::size_t nameserver, WallTime now) const {
  const auto& delay = config_.nameservers[nameserver].publish_delay;
  return delay.has_value() && now >= txt.created && now - txt.created >= *delay;
}

// Appends what the name holds of the given type, or of all types handled here for ANY, and leaves
// what is already in out alone. The caller tells "nothing found" by an unchanged size. It neither
// follows CNAMEs nor checks whether the nameserver serves the zone.
void DnsAuthority::AddRecordsAt(const DnsName& name, const Zone& zone, std::uint16_t type,
                                std::size_t nameserver, const std::vector<StoredTxt>& stored, WallTime now,
                                std::vector<DnsWireRecord>& out, std::vector<DnsName>* unsigned_txt) const {
  const std::uint32_t ttl = zone.ttl;
  const auto wanted = [type](std::uint16_t t) { return type == t || type == kDnsTypeANY; };
  // A record that cannot be built is left out and the rest of the answer still goes out.
  const auto add = [&out](Result<DnsWireRecord> rr) {
    if (rr) out.push_back(std::move(*rr));
  };
  // SOA, NS and DNSKEY exist only at the zone's apex.
  if (SameDnsName(name, zone.origin)) {
    if (wanted(kDnsTypeSOA)) {
      DnsSoaData soa;
      soa.mname = zone.nameservers.front();
      soa.rname = zone.origin;
      // The mailbox is written as a name whose first label is the user, so example.test gives
      // hostmaster.example.test.
      soa.rname.labels.insert(soa.rname.labels.begin(), "hostmaster");
      soa.serial = 1;
      soa.refresh = 3600;
      soa.retry = 600;
      soa.expire = 86400;
      // Resolvers use this field, together with the SOA's own TTL, as the time to remember that a
      // name or type does not exist.
      soa.minimum = ttl;
      add(MakeSoaRecord(name, ttl, soa));
    }
    if (wanted(kDnsTypeNS)) {
      for (const auto& ns : zone.nameservers) add(MakeNsRecord(name, ttl, ns));
    }
    if (wanted(kDnsTypeDNSKEY)) {
      for (const ZoneSigner* key : PublishedKeys(zone, nameserver))
        out.push_back(MakeDnskeyRecord(name, ttl, key->dnskey()));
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
  if (wanted(kDnsTypeCAA)) {
    for (const auto& [owner, caa] : caa_) {
      if (SameDnsName(owner, name)) add(MakeCaaRecord(name, ttl, caa));
    }
  }
  if (wanted(kDnsTypeTXT)) {
    for (const auto& [owner, text] : static_txt_) {
      if (SameDnsName(owner, name)) add(MakeTxtRecord(name, ttl, TxtChunks(text)));
    }
    for (const auto& s : stored) {
      auto owner = ParseDnsName(s.name);
      if (owner && SameDnsName(*owner, name) && Published(s, nameserver, now)) {
        add(MakeTxtRecord(name, ttl, ParseTxtData(s.data)));
        const auto& delay = config_.nameservers[nameserver].sign_delay;
        // Signing can lag behind publishing, so a record may be visible for a while without a
        // signature; with no delay set it never gets one. The name is noted for SignSection, which
        // then leaves the name's whole TXT set unsigned, because a signature covers a set and not
        // single records.
        const bool signed_now = delay.has_value() && now >= s.created && now - s.created >= *delay;
        if (!signed_now && unsigned_txt != nullptr) unsigned_txt->push_back(name);
      }
    }
  }
}

bool DnsAuthority::NameExists(const DnsName& name, std::size_t nameserver,
                              const std::vector<StoredTxt>& stored, WallTime now) const {
  // A name exists when something is stored at it or below it.
  for (const auto& z : zones_) {
    if (IsAtOrBelowDnsName(z.origin, name)) return true;
  }
  for (const auto& n : nameserver_names_) {
    if (IsAtOrBelowDnsName(n, name)) return true;
  }
  for (const auto& c : cnames_) {
    if (IsAtOrBelowDnsName(c.first, name)) return true;
  }
  for (const auto& t : static_txt_) {
    if (IsAtOrBelowDnsName(t.first, name)) return true;
  }
  for (const auto& c : caa_) {
    if (IsAtOrBelowDnsName(c.first, name)) return true;
  }
  for (const auto& s : stored) {
    auto owner = ParseDnsName(s.name);
    if (owner && IsAtOrBelowDnsName(*owner, name) && Published(s, nameserver, now)) return true;
  }
  return false;
}

// An empty result means that nothing is to be sent at all, so the client runs into its timeout;
// errors the client should see are replies with an rcode.
std::optional<DnsMessage> DnsAuthority::Answer(const DnsDecodeResult& query, std::size_t nameserver,
                                               WallTime now) const {
  const DnsMessage& q = query.message;
  // Without a full header there is no ID to answer to, and answering a message that is itself a
  // reply could set two servers answering each other.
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
  const DnsWireRecord* query_opt = FindOptRecord(q);
  // The DO bit (RFC 3225): asked for signatures, answered in kind.
  const bool dnssec_ok = any_signed_ && query_opt != nullptr && (query_opt->ttl & 0x8000u) != 0;
  // The reply carries an OPT record only if the query did, since a client that sent none may not
  // understand it.
  if (query_opt != nullptr) {
    DnsOptData reply_opt;
    reply_opt.dnssec_ok = dnssec_ok;
    opt.push_back(MakeOptRecord(reply_opt));
  }
  // Every reply from here on leaves through this step, so the OPT record is not forgotten on an
  // early return. It is meant to run once, as it moves the record out.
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
  // Class ANY has the same number, 255, as type ANY, so the type's constant serves for both.
  if ((question.klass != kDnsClassIN && question.klass != kDnsTypeANY) || zone == nullptr) {
    reply.header.rcode = kDnsRcodeRefused;
    return finish();
  }
  if (!Serves(nameserver, *zone)) {
    // The deepest zone served here above the name, if any, refers to the
    // zone cut below it.
    const Zone* above = nullptr;
    for (const auto& z : zones_) {
      if (Serves(nameserver, z) && IsAtOrBelowDnsName(question.name, z.origin) &&
          (above == nullptr || z.origin.labels.size() > above->origin.labels.size())) {
        above = &z;
      }
    }
    if (above == nullptr) {
      reply.header.rcode = kDnsRcodeRefused;
      return finish();
    }
    AddReferral(*above, question.name, reply);
    return finish();
  }
  // Set only after the referral case, because a referral does not speak for the zone it points to.
  reply.header.aa = true;
  // Taken once per query, so that the record lookup and the NXDOMAIN decision work on the same set
  // even if the store changes meanwhile.
  const std::vector<StoredTxt> stored = txt_ ? txt_() : std::vector<StoredTxt>{};
  // A DS record lives on the parent's side of the cut, so the general lookup does not produce it.
  // In an unsigned zone the question falls through and ends as an empty answer with the SOA.
  if (question.type == kDnsTypeDS && zone->signer && SameDnsName(question.name, zone->origin)) {
    if (zone->dnssec.ds == DnssecZoneConfig::Ds::kServfail) {
      reply.header.aa = false;
      reply.header.rcode = kDnsRcodeServFail;
      return finish();
    }
    AnswerDs(*zone, nameserver, stored, now, reply);
    if (dnssec_ok) {
      SignSection(reply.answers, nameserver, now, {});
      SignSection(reply.authority, nameserver, now, {});
    }
    return finish();
  }
  // Comes before CNAMEs are followed, so a fault applies to the name in the question and not to
  // one reached through an alias.
  if (question.type == kDnsTypeCAA) {
    switch (CaaFault(question.name)) {
      case CaaConfig::Fault::kDrop:
        return std::nullopt;
      case CaaConfig::Fault::kServfail:
        reply.header.aa = false;
        reply.header.rcode = kDnsRcodeServFail;
        return finish();
      case CaaConfig::Fault::kNone:
        break;
    }
  }
  std::vector<DnsName> unsigned_txt;

  // Follow CNAMEs within the zones served here, as far as they lead.
  DnsName current = question.name;
  // A question for CNAME or ANY wants the alias record itself, which AddRecordsAt supplies, so it
  // must not be followed.
  if (question.type != kDnsTypeCNAME && question.type != kDnsTypeANY) {
    for (std::size_t links = 0; links < kMaxCnameLinks; ++links) {
      const DnsName* target = CnameTarget(current);
      if (target == nullptr) break;
      auto rr = MakeCnameRecord(current, zone->ttl, *target);
      if (!rr) break;
      reply.answers.push_back(std::move(*rr));
      current = *target;
      zone = FindZone(current);
      // The chain leaves what this nameserver serves. The CNAMEs found so far are the answer, and
      // the resolver continues from the last target by itself.
      if (zone == nullptr || !Serves(nameserver, *zone)) {
        if (dnssec_ok) SignSection(reply.answers, nameserver, now, {});
        return finish();
      }
    }
  }

  // CNAMEs may already be in the answer, so only growth beyond this size shows that the final name
  // has the type asked for.
  const std::size_t before = reply.answers.size();
  AddRecordsAt(current, *zone, question.type, nameserver, stored, now, reply.answers, &unsigned_txt);
  if (reply.answers.size() == before) {
    // The rcode speaks of the end of the chain: if www points to web and web does not exist, the
    // reply holds the CNAME and still says NXDOMAIN.
    if (!NameExists(current, nameserver, stored, now)) reply.header.rcode = kDnsRcodeNXDomain;
    AddRecordsAt(zone->origin, *zone, kDnsTypeSOA, nameserver, stored, now, reply.authority);
  }
  // Signing waits until both sections are complete, because each signature covers a whole record
  // set. The addresses added below it go out unsigned.
  if (dnssec_ok) {
    SignSection(reply.answers, nameserver, now, unsigned_txt);
    SignSection(reply.authority, nameserver, now, unsigned_txt);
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

// Answers the DS question for a signed zone in the way its configuration asks for. If no DS comes
// out, the authority section gets an SOA to mark the empty answer.
void DnsAuthority::AnswerDs(const Zone& zone, std::size_t nameserver, const std::vector<StoredTxt>& stored,
                            WallTime now, DnsMessage& reply) const {
  std::vector<DsData> ds;
  const auto add = [&](const ZoneSigner& key) {
    if (auto made = MakeDsData(zone.origin, key.dnskey(), kDsDigestSha256)) ds.push_back(std::move(*made));
  };
  switch (zone.dnssec.ds) {
    case DnssecZoneConfig::Ds::kMatch:
      add(*zone.signer);
      if (zone.second) add(*zone.second);
      break;
    case DnssecZoneConfig::Ds::kMismatch:
      // The DS of a key the zone does not publish, as after a roll-over the
      // parent never heard of.
      add(*zone.stranger);
      break;
    case DnssecZoneConfig::Ds::kUnknownDigest:
      add(*zone.signer);
      // The digest is computed as usual and only its type number is replaced afterwards, so the
      // record is well formed but names a digest type a validator does not know.
      for (auto& d : ds) d.digest_type = 200;
      break;
    case DnssecZoneConfig::Ds::kUnknownAlgorithm:
      add(*zone.signer);
      for (auto& d : ds) d.algorithm = 200;
      break;
    case DnssecZoneConfig::Ds::kNone:
    // Answer deals with this case before it calls here; it is listed so that the switch covers it.
    case DnssecZoneConfig::Ds::kServfail:
      break;
  }
  for (const auto& d : ds) reply.answers.push_back(MakeDsRecord(zone.origin, zone.ttl, d));
  if (!ds.empty()) return;
  // No DS: the parent's SOA when the parent is served here.
  DnsName parent = zone.origin;
  // Dropping the first label gives the parent, sub.example.test becoming example.test. For a zone
  // of one label the parent is the root, no zone is looked up, and the zone's own SOA is used.
  if (!parent.labels.empty()) parent.labels.erase(parent.labels.begin());
  const Zone* above = parent.labels.empty() ? nullptr : FindZone(parent);
  AddRecordsAt(above != nullptr ? above->origin : zone.origin, above != nullptr ? *above : zone, kDnsTypeSOA,
               nameserver, stored, now, reply.authority);
}

// Empty for an unsigned zone and for a nameserver told to hold back its DNSKEY set; the latter
// still sends signatures, as SignRRset does not look at that switch. The zone owns the keys
// pointed to.
std::vector<const ZoneSigner*> DnsAuthority::PublishedKeys(const Zone& zone, std::size_t nameserver) const {
  std::vector<const ZoneSigner*> keys;
  if (!zone.Signs() || !config_.nameservers[nameserver].serves_dnskey) return keys;
  keys.push_back(zone.signer.get());
  if (zone.second) keys.push_back(zone.second.get());
  if (config_.nameservers[nameserver].signature_fault == SignatureFault::kRevoked && zone.revoked)
    keys.push_back(zone.revoked.get());
  return keys;
}

void DnsAuthority::SignSection(std::vector<DnsWireRecord>& section, std::size_t nameserver, WallTime now,
                               const std::vector<DnsName>& unsigned_txt) const {
  // Signatures are collected apart and appended at the end; adding them during the loop would make
  // the section longer than the done list that goes with it.
  std::vector<DnsWireRecord> rrsigs;
  std::vector<bool> done(section.size(), false);
  for (std::size_t i = 0; i < section.size(); ++i) {
    if (done[i] || section[i].type == kDnsTypeRRSIG || section[i].type == kDnsTypeOPT) continue;
    std::vector<DnsWireRecord> rrset;
    // Gathers the rest of the set even when its records are not next to each other, and marks them
    // so that the outer loop signs each set once.
    for (std::size_t j = i; j < section.size(); ++j) {
      if (!done[j] && section[j].type == section[i].type && SameDnsName(section[j].owner, section[i].owner)) {
        rrset.push_back(section[j]);
        done[j] = true;
      }
    }
    const DnsName& owner = rrset.front().owner;
    if (rrset.front().type == kDnsTypeTXT &&
        std::any_of(unsigned_txt.begin(), unsigned_txt.end(),
                    [&owner](const DnsName& n) { return SameDnsName(n, owner); })) {
      continue;
    }
    // The DS at a zone's apex is its parent's; everything else the zone's
    // that holds the owner.
    const Zone* zone = nullptr;
    if (rrset.front().type == kDnsTypeDS && owner.labels.size() > 1) {
      DnsName parent = owner;
      parent.labels.erase(parent.labels.begin());
      zone = FindZone(parent);
    } else if (rrset.front().type != kDnsTypeDS) {
      zone = FindZone(owner);
    }
    // Sets outside every zone here, or in an unsigned zone, are passed over without an error.
    if (zone == nullptr || !zone->Signs()) continue;
    for (auto& rrsig : SignRRset(*zone, rrset, nameserver, now)) rrsigs.push_back(std::move(rrsig));
  }
  for (auto& r : rrsigs) section.push_back(std::move(r));
}

// Makes one signature per signing key, with this nameserver's fault worked in. The set must not be
// empty and must hold all records of one owner and type, as the first one supplies the owner, type
// and TTL for all.
std::vector<DnsWireRecord> DnsAuthority::SignRRset(const Zone& zone, const std::vector<DnsWireRecord>& rrset,
                                                   std::size_t nameserver, WallTime now) const {
  const SignatureFault fault = config_.nameservers[nameserver].signature_fault;
  const std::uint32_t at = DnssecTime(now);
  const auto validity = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(zone.dnssec.validity).count());
  constexpr std::uint32_t kDay = 86400;
  const bool key_set = rrset.front().type == kDnsTypeDNSKEY;
  // Who signs: the zone's keys; in a broken roll-over a key the DNSKEY set
  // lacks signs the data, the set still signed with its own; a revoked key
  // signs the data, and the set as well, as RFC 5011 has it announce itself.
  std::vector<const ZoneSigner*> keys;
  // The DNSKEY set is left out of this fault, so a validator can still accept the keys and then
  // finds that the data is signed by none of them.
  if (fault == SignatureFault::kUnknownKey && !key_set) {
    keys.push_back(zone.stranger.get());
  } else if (fault == SignatureFault::kRevoked && zone.revoked && !key_set) {
    keys.push_back(zone.revoked.get());
  } else {
    keys.push_back(zone.signer.get());
    if (zone.second) keys.push_back(zone.second.get());
    if (fault == SignatureFault::kRevoked && zone.revoked) keys.push_back(zone.revoked.get());
  }
  std::vector<DnsWireRecord> out;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const ZoneSigner& key = *keys[k];
    RrsigData rrsig;
    rrsig.type_covered = rrset.front().type;
    rrsig.labels = static_cast<std::uint8_t>(DnssecLabelCount(rrset.front().owner));
    rrsig.original_ttl = rrset.front().ttl;
    // An hour back, for clocks that lag behind.
    rrsig.inception = at - 3600;
    rrsig.expiration = at + validity;
    // Both time faults shift the window and keep its length. With a validity of 7 days, an expired
    // signature ran from 8 days ago until yesterday, and one not yet valid runs from tomorrow for
    // 7 days.
    if (fault == SignatureFault::kExpired) {
      rrsig.expiration = at - kDay;
      rrsig.inception = rrsig.expiration - validity;
    } else if (fault == SignatureFault::kNotYetValid) {
      rrsig.inception = at + kDay;
      rrsig.expiration = rrsig.inception + validity;
    }
    rrsig.algorithm = key.dnskey().algorithm;
    rrsig.key_tag = key.key_tag();
    rrsig.signer = zone.origin;
    // The signed data includes the signature record's own fields, so all of them have to be set
    // before this call; only the signature itself is filled in later.
    auto data = DnssecSignedData(rrsig, rrset);
    if (!data) continue;
    auto signature = key.Sign(*data);
    if (!signature) continue;
    rrsig.signature = std::move(*signature);
    // Spoiling only the first signature leaves that of a second key intact, so a validator that
    // tries them all can still succeed.
    const bool corrupt =
        fault == SignatureFault::kCorrupt || (fault == SignatureFault::kCorruptFirst && k == 0);
    // Flipping one bit in the middle byte always changes the signature but keeps its length, so it
    // fails in the cryptographic check and not as a malformed record.
    if (corrupt && !rrsig.signature.empty()) rrsig.signature[rrsig.signature.size() / 2] ^= 0x01;
    auto record = MakeRrsigRecord(rrset.front().owner, rrset.front().ttl, rrsig);
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace quillon::standin
