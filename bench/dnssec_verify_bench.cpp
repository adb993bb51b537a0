// The cost of checking one signature, per algorithm: VerifyRRset over a
// challenge's TXT RRset with the zone's key (canonical form, signed data,
// the key built from its DNSKEY form, the check), against OpenSSL's bare
// EVP_DigestVerify of the same signature over the same prepared data with
// a key built beforehand: the least any verifier has to do. And our own
// Ed25519, which the Windows build uses, against OpenSSL's Ed25519 on the
// same data.
//
// Rounds of the two alternate, and each figure is the median round. Prints
// "RESULT figure=... measured=... reference=... ratio=..." lines
// (bench/run-all.sh collects them); a ratio below 1 means quillon needs
// less time than the reference.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dnssec/dnssec_verify.h"
#include "dnssec/ed25519_verify.h"

namespace {

using quillon::DnsBytes;
using quillon::bench::Clock;

// One race makes 15 times 200, so 3000 calls of each verifier.
constexpr int kRounds = 15;
constexpr int kPerRound = 200;

// One key and one signature, in the DNS form and in the form OpenSSL takes. Copies share the raw
// pkey pointer and there is no destructor: main frees it once, when the races for that algorithm
// are over.
struct Signed {
  EVP_PKEY* pkey = nullptr;
  // Stays null for Ed25519, which does its own hashing; OpenSSL refuses a digest there.
  const EVP_MD* md = nullptr;
  quillon::DnskeyData dnskey;
  quillon::RrsigData rrsig;
  std::vector<quillon::DnsWireRecord> rrset;
  DnsBytes signed_data;
  DnsBytes der_signature;  // what OpenSSL checks (ECDSA as DER)
};

// Big-endian bytes without leading zeros, so 65537 gives the three bytes 01 00 01. OpenSSL
// allocates the number because bn starts out null, hence the BN_free.
DnsBytes Bignum(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  DnsBytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The order matters: the key tag is computed over the finished DNSKEY, and the signed data covers
// the RRSIG fields before the signature, so each must be filled in before the next step.
Signed Make(uint8_t alg) {
  Signed s;
  const quillon::DnsName zone{{"example", "test"}};
  if (alg == 8 || alg == 10) {
    s.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    const DnsBytes e = Bignum(s.pkey, OSSL_PKEY_PARAM_RSA_E);
    const DnsBytes n = Bignum(s.pkey, OSSL_PKEY_PARAM_RSA_N);
    // The RSA key form is a length byte, the exponent, then the modulus. With exponent 65537 and
    // 2048 bits that is 1 + 3 + 256 = 260 bytes.
    s.dnskey.public_key = {static_cast<uint8_t>(e.size())};
    s.dnskey.public_key.insert(s.dnskey.public_key.end(), e.begin(), e.end());
    s.dnskey.public_key.insert(s.dnskey.public_key.end(), n.begin(), n.end());
    s.md = alg == 8 ? EVP_sha256() : EVP_sha512();
  } else if (alg == 13 || alg == 14) {
    s.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", alg == 13 ? "P-256" : "P-384");
    // Room for the larger curve: a format byte and two 48-byte coordinates. P-256 fills only 65
    // bytes, which length reports.
    DnsBytes point(97);
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(s.pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
    // DNSKEY holds the bare coordinates, so the leading format byte is dropped, leaving 64 or 96
    // bytes.
    s.dnskey.public_key.assign(point.begin() + 1, point.begin() + static_cast<std::ptrdiff_t>(length));
    s.md = alg == 13 ? EVP_sha256() : EVP_sha384();
  } else {
    s.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    DnsBytes raw(32);
    size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(s.pkey, raw.data(), &length);
    s.dnskey.public_key = raw;
  }
  s.dnskey.flags = 257;
  s.dnskey.algorithm = alg;
  // Canonical order compares the record data, whose first byte is the text's length. These have 43
  // and 30 characters, so the set is handed over in non-canonical order and the sorting has work
  // to do.
  for (const char* text : {"kZx8BFkJ0l1wyQ6m8xX0bq3fXy3sqz2q7V4qgC9oY1M", "second-challenge-of-a-wildcard"}) {
    s.rrset.push_back(
        *quillon::MakeTxtRecord(quillon::DnsName{{"_acme-challenge", "example", "test"}}, 60, {text}));
  }
  s.rrsig.type_covered = quillon::kDnsTypeTXT;
  s.rrsig.algorithm = alg;
  // Equals the number of labels in the owner name, so the set does not count as expanded from a
  // wildcard.
  s.rrsig.labels = 3;
  s.rrsig.original_ttl = 60;
  // The window must contain the fixed time 1750000000 that main passes, which keeps the result
  // independent of the system clock.
  s.rrsig.inception = 1700000000;
  s.rrsig.expiration = 1800000000;
  s.rrsig.key_tag = quillon::DnskeyKeyTag(s.dnskey);
  s.rrsig.signer = zone;
  s.signed_data = *quillon::DnssecSignedData(s.rrsig, s.rrset);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, s.md, nullptr, s.pkey);
  // With no buffer this call only reports the largest possible size.
  EVP_DigestSign(ctx, nullptr, &length, s.signed_data.data(), s.signed_data.size());
  DnsBytes sig(length);
  EVP_DigestSign(ctx, sig.data(), &length, s.signed_data.data(), s.signed_data.size());
  // A DER signature can be shorter than that size, as its integers drop leading zeros.
  sig.resize(length);
  EVP_MD_CTX_free(ctx);
  // Copied before the ECDSA branch overwrites sig; for RSA and Ed25519 both forms are the same
  // bytes.
  s.der_signature = sig;
  if (alg == 13 || alg == 14) {
    const size_t field = alg == 13 ? 32 : 48;
    // The parser advances the pointer it is given, so it gets a separate one.
    const unsigned char* p = sig.data();
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    sig.assign(2 * field, 0);
    // DNS wants r and s at fixed width: a 31-byte r on P-256 gets one zero byte in front, and s
    // still starts at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), sig.data(), static_cast<int>(field));
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), sig.data() + field, static_cast<int>(field));
    ECDSA_SIG_free(parsed);
  }
  s.rrsig.signature = sig;
  return s;
}

// Microseconds per call: the median of the rounds, the two alternating.
std::pair<double, double> Race(const std::function<bool()>& ours, const std::function<bool()>& reference) {
  std::vector<double> a;
  std::vector<double> b;
  for (int round = 0; round < kRounds; ++round) {
    // Taking turns within a round lets a slow spell of the machine fall on both sides.
    for (int which = 0; which < 2; ++which) {
      const auto& f = which == 0 ? ours : reference;
      const auto start = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        // A failing check may return early and look fast, so one failure ends the program instead
        // of entering the figures.
        if (!f()) {
          std::fprintf(stderr, "dnssec_verify_bench: a signature did not verify\n");
          std::exit(1);
        }
      }
      // A round of 20 ms over 200 calls is 100 us per call.
      const double us = quillon::bench::Ms(Clock::now() - start) * 1000.0 / kPerRound;
      (which == 0 ? a : b).push_back(us);
    }
  }
  return {quillon::bench::Median(a), quillon::bench::Median(b)};
}

bool OpenSslVerify(const Signed& s) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compared with 1 because a mismatch gives 0 and other errors can be negative, which would
  // convert to true.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, s.md, nullptr, s.pkey) == 1 &&
                  EVP_DigestVerify(ctx, s.der_signature.data(), s.der_signature.size(), s.signed_data.data(),
                                   s.signed_data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

int main() {
  const quillon::DnsName zone{{"example", "test"}};
  const std::vector<std::pair<uint8_t, const char*>> algorithms = {
      {8, "rsasha256_2048"}, {10, "rsasha512_2048"}, {13, "ecdsap256"}, {14, "ecdsap384"}, {15, "ed25519"}};
  for (const auto& [alg, name] : algorithms) {
    const Signed s = Make(alg);
    // Built outside the timed calls, so that filling these vectors is not charged to the verifier.
    const std::vector<quillon::RrsigData> rrsigs = {s.rrsig};
    const std::vector<quillon::DnskeyData> keys = {s.dnskey};
    const auto [ours, reference] =
        Race([&] { return quillon::VerifyRRset(s.rrset, rrsigs, keys, zone, 1750000000).valid(); },
             [&] { return OpenSslVerify(s); });
    quillon::bench::Result(std::string("dnssec_verify_") + name + "_vs_openssl_evp",
                           quillon::bench::Fixed(ours, "us"), quillon::bench::Fixed(reference, "us"),
                           ours / reference);
    if (alg == 15) {
      const auto [own, openssl] = Race(
          [&] {
            // The spans take their fixed sizes on trust from raw pointers; they hold because Make
            // stores a 32-byte raw key and an Ed25519 signature has 64 bytes.
            return quillon::Ed25519Verify(std::span<const uint8_t, 32>(s.dnskey.public_key.data(), 32),
                                          s.signed_data,
                                          std::span<const uint8_t, 64>(s.rrsig.signature.data(), 64));
          },
          [&] { return OpenSslVerify(s); });
      quillon::bench::Result("ed25519_own_vs_openssl", quillon::bench::Fixed(own, "us"),
                             quillon::bench::Fixed(openssl, "us"), own / openssl);
    }
    // Only now, since the reference calls of both races use this key.
    EVP_PKEY_free(s.pkey);
  }
  return 0;
}
