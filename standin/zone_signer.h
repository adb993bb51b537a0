// A zone's signing key for the stand-in's nameservers: a fresh key pair of
// one DNSSEC algorithm, made with OpenSSL when the service starts, its
// DNSKEY, and signatures in the form an RRSIG carries them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "dnssec/dnssec_records.h"
#include "text/error.h"

namespace quillon::standin {

class ZoneSigner {
 public:
  // A new key of the algorithm (8 and 10: RSA of 2048 bits; 13, 14, 15,
  // 16) with the DNSKEY flags (257: a key that signs both keys and data;
  // 385: the same, revoked).
  static Result<std::shared_ptr<const ZoneSigner>> Generate(std::uint8_t algorithm,
                                                            std::uint16_t flags = 257);
  ~ZoneSigner();
  ZoneSigner(const ZoneSigner&) = delete;
  ZoneSigner& operator=(const ZoneSigner&) = delete;

  const DnskeyData& dnskey() const { return dnskey_; }
  std::uint16_t key_tag() const { return key_tag_; }

  // The signature over the data; safe to call from several threads.
  Result<DnsBytes> Sign(std::span<const std::uint8_t> data) const;

 private:
  struct Key;
  ZoneSigner() = default;
  std::unique_ptr<Key> key_;
  DnskeyData dnskey_;
  std::uint16_t key_tag_ = 0;
};

}  // namespace quillon::standin
