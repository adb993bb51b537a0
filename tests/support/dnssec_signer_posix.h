// DNSSEC signatures made with OpenSSL in the tests: fresh keys of every
// supported algorithm with their DNSKEY, and RRSIGs over RRsets.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dns/dns_message.h"
#include "dnssec/dnssec_records.h"

namespace quillon::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh key of the algorithm with its DNSKEY (flags 257).
struct TestKey {
  Pkey pkey;
  DnskeyData dnskey;
};

TestKey MakeKey(std::uint8_t algorithm);

// The signature in the form an RRSIG carries it.
DnsBytes Sign(const TestKey& key, std::span<const std::uint8_t> data);

// An RRSIG by the zone over the RRset, original TTL 300.
RrsigData SignRRset(const TestKey& key, const std::vector<DnsWireRecord>& rrset, const DnsName& zone,
                    std::uint8_t labels, std::uint32_t inception, std::uint32_t expiration);

}  // namespace quillon::testing
