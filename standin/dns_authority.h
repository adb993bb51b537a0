// The answers of the stand-in's nameservers, without sockets.
//
// Every nameserver answers for every zone: SOA and NS at each zone's apex,
// A records of the nameservers, CNAMEs, TXT and CAA records from the
// configuration, and the TXT records written through the API once that
// nameserver's publication delay has passed (or never, for a nameserver
// set not to publish). Answers follow in-zone CNAME chains and carry RA
// when the query asked for recursion, so a test can name one of the
// listeners in /etc/resolv.conf and use it as its system resolver for
// these zones; names outside them are refused. The CAA question at a name
// configured to fail gets SERVFAIL, as from a resolver that could not get
// the set, or no answer at all. A nameserver can be given the zones it
// serves: a name below one of them in a zone it does not serve gets a
// referral (AA clear, the NS set of the zone's delegation in the authority
// section, the addresses of those below the served zone in the additional
// one), as from the zone's parent; other names are refused.
//
// A zone configured with "dnssec" is signed online with a key made at
// start (and a second one, when asked): its apex serves the DNSKEY set, a
// query for its DS gets the DS set the parent would serve, and a query with
// the DO bit gets an RRSIG by each key for each RRset of the answer and
// authority sections, made at that moment (or withheld, or made badly, as
// the nameserver's knobs say). Negative answers carry no NSEC proof.
// Without a signed zone every answer stays as it was.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns/caa_record.h"
#include "dns/dns_message.h"
#include "dns_config.h"
#include "text/error.h"
#include "zone_signer.h"

namespace quillon::standin {

// Records carry the wall-clock time of their creation, as the API's store
// keeps it, so records loaded after a restart count as long published.
using WallTime = std::chrono::system_clock::time_point;

// A TXT record written through the API, with the moment it was written.
struct StoredTxt {
  std::string name;  // as written; compared without regard to case
  std::string data;  // presentation form, as the API keeps it: "\"text\""
  WallTime created;
};
// Every TXT record the API holds at this moment.
using TxtSource = std::function<std::vector<StoredTxt>()>;

// The answers of the nameservers, without sockets.
class DnsAuthority {
 public:
  // With make_keys false, signed zones get no keys and are served unsigned
  // (for checking a configuration without the cost of making keys).
  static Result<DnsAuthority> Make(const DnsServerConfig& config, TxtSource txt, bool make_keys = true);

  // The reply of the nameserver with the index (into the configuration's
  // nameservers) to a decoded query at the moment; nullopt: no reply.
  std::optional<DnsMessage> Answer(const DnsDecodeResult& query, std::size_t nameserver, WallTime now) const;

  const DnsServerConfig& config() const { return config_; }

 private:
  struct Zone {
    DnsName origin;
    std::uint32_t ttl = 60;
    std::vector<DnsName> nameservers;
    std::shared_ptr<const ZoneSigner> signer;    // null: the zone has no keys
    std::shared_ptr<const ZoneSigner> second;    // null: one key only
    std::shared_ptr<const ZoneSigner> stranger;  // a key outside the DNSKEY set
    std::shared_ptr<const ZoneSigner> revoked;   // a revoked key, for nameservers that sign with one
    DnssecZoneConfig dnssec;
    // The NS set of the parent's referral.
    std::vector<DnsName> delegation;
    // Keys made, and the zone signed (not so when signing is switched off).
    bool Signs() const { return signer && dnssec.signing; }
  };
  DnsAuthority() = default;

  const Zone* FindZone(const DnsName& name) const;
  bool Serves(std::size_t nameserver, const Zone& zone) const;
  // The referral of a nameserver that serves `above` but not the zone of
  // the name below it: the NS set of the zone cut below `above` on the way
  // to the name, with the addresses of those in `above`.
  void AddReferral(const Zone& above, const DnsName& name, DnsMessage& reply) const;
  // Adds the records of the type at the name; names whose stored TXT
  // records are not to be signed yet go to `unsigned_txt`.
  void AddRecordsAt(const DnsName& name, const Zone& zone, std::uint16_t type, std::size_t nameserver,
                    const std::vector<StoredTxt>& stored, WallTime now, std::vector<DnsWireRecord>& out,
                    std::vector<DnsName>* unsigned_txt = nullptr) const;
  bool NameExists(const DnsName& name, std::size_t nameserver, const std::vector<StoredTxt>& stored,
                  WallTime now) const;
  const DnsName* CnameTarget(const DnsName& name) const;
  // How the CAA question at the name fails; kNone for most names.
  CaaConfig::Fault CaaFault(const DnsName& name) const;
  bool Published(const StoredTxt& txt, std::size_t nameserver, WallTime now) const;
  // The DS answer of a signed zone's apex, as its parent would give it.
  void AnswerDs(const Zone& zone, std::size_t nameserver, const std::vector<StoredTxt>& stored, WallTime now,
                DnsMessage& reply) const;
  // Appends an RRSIG for each RRset of the section whose zone is signed,
  // but for those named in `unsigned_txt`.
  void SignSection(std::vector<DnsWireRecord>& section, std::size_t nameserver, WallTime now,
                   const std::vector<DnsName>& unsigned_txt) const;
  // The RRSIGs over the RRset, one for each key that signs it here.
  std::vector<DnsWireRecord> SignRRset(const Zone& zone, const std::vector<DnsWireRecord>& rrset,
                                       std::size_t nameserver, WallTime now) const;
  // The keys of the DNSKEY set this nameserver serves for the zone.
  std::vector<const ZoneSigner*> PublishedKeys(const Zone& zone, std::size_t nameserver) const;

  DnsServerConfig config_;
  TxtSource txt_;
  std::vector<Zone> zones_;
  std::vector<DnsName> nameserver_names_;
  std::vector<std::array<std::uint8_t, 4>> nameserver_addresses_;
  // The zones each nameserver serves; nullopt: every zone.
  std::vector<std::optional<std::vector<DnsName>>> served_zones_;
  std::vector<std::pair<DnsName, DnsName>> cnames_;
  std::vector<std::pair<DnsName, std::string>> static_txt_;
  std::vector<std::pair<DnsName, CaaRecord>> caa_;
  std::vector<std::pair<DnsName, CaaConfig::Fault>> caa_faults_;
  bool any_signed_ = false;
};

}  // namespace quillon::standin
