// The worked examples of DNSSEC's algorithm documents, with their keys,
// records, signatures, key tags and DS digests as the documents print
// them: RFC 5702 (RSA/SHA-256 and RSA/SHA-512), RFC 6605 (ECDSA P-256 and
// P-384) and RFC 8080 (Ed25519, both examples); and base64 and hex
// decoding for the tests that use them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dnssec/dnssec_records.h"

namespace quillon::testing {

inline DnsBytes FromBase64(std::string_view text) {
  DnsBytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) continue;  // padding and blanks
    // Used-up high bits are not cleared: they shift out of the unsigned word, and the cast to a
    // byte below cuts off the rest. At most twelve bits are still needed at a time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Bits left over at the end are dropped; "AQ==" gives the single byte 1 and leaves four.
  return out;
}

// Two digits make a byte, high half first: "b4" is 11 * 16 + 4 = 180. Unlike FromBase64 it throws
// on a foreign character, blanks included.
inline DnsBytes FromHex(std::string_view text) {
  DnsBytes out;
  const auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  // Written as i + 1 < size because size() - 1 would wrap around for an empty text, which gives no
  // bytes.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

// Throws with the text itself as the message, so a mistyped name in a test shows at once instead
// of travelling on as an error value.
inline DnsName NameOf(std::string_view text) {
  auto n = ParseDnsName(text);
  if (!n) throw std::invalid_argument(std::string(text));
  return *n;
}

// One example as plain data, turned into the program's record types by the methods below.
// DnssecExamples fills it by position, so a field added or moved here must be moved in each entry
// there too.
struct DnssecExample {
  const char* source;  // where the example stands
  const char* zone;
  const char* owner;
  std::uint16_t type;
  // One element per record, in wire form: an address record is its four bytes.
  std::vector<DnsBytes> rdata;  // the RRset's record data
  // 256 marks a zone key; 257 also sets the secure entry point bit.
  std::uint16_t key_flags;
  std::uint8_t algorithm;
  const char* key_base64;
  // The printed tag, not one computed from the key, so it can serve as the expected value for a
  // computation.
  std::uint16_t key_tag;
  std::uint8_t labels;
  std::uint32_t original_ttl;
  // Seconds since 1970, as is inception. The end comes before the start, as in the RRSIG's own
  // layout; swapping the two would still compile.
  std::uint32_t expiration;
  std::uint32_t inception;
  const char* signature_base64;
  std::uint8_t ds_digest_type;  // 0: the document gives no DS
  const char* ds_digest_hex;

  DnskeyData Key() const { return DnskeyData{key_flags, kDnskeyProtocol, algorithm, FromBase64(key_base64)}; }
  RrsigData Rrsig() const {
    return RrsigData{type,         algorithm,    labels,
                     original_ttl, expiration,   inception,
                     key_tag,      NameOf(zone), FromBase64(signature_base64)};
  }
  // The records differ in their data alone; owner, type and TTL are shared, as an RRset requires.
  // The TTL is the original one that the signature covers.
  std::vector<DnsWireRecord> RRset() const {
    std::vector<DnsWireRecord> out;
    for (const auto& d : rdata)
      out.push_back(DnsWireRecord{NameOf(owner), type, kDnsClassIN, original_ttl, d});
    return out;
  }
  // A moment inside the validity window.
  std::uint32_t During() const { return inception + 60; }
};

// MX 10 mail.example.com.
inline DnsBytes MxMailExampleCom() {
  // Preference 10 in two bytes, then the host name as length-prefixed labels closed by the zero
  // byte of the root: 20 bytes in all.
  DnsBytes d = {0, 10, 4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
  return d;
}

// Built on the first call and kept until the program ends, so references into it stay valid. The
// language makes that first call thread-safe.
inline const std::vector<DnssecExample>& DnssecExamples() {
  // Neighbouring string literals join into one, so a key or signature split over lines is a single
  // base64 text.
  static const std::vector<DnssecExample> examples = {
      {"RFC 5702 6.1 (RSA/SHA-256)",
       "example.net.",
       "www.example.net.",
       kDnsTypeA,
       {{192, 0, 2, 91}},
       256,
       kDnssecAlgRsaSha256,
       "AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4cAgtvd4Qs8PkxUdp6p/DlUmObdk=",
       9033,
       3,
       3600,
       1893456000,
       946684800,
       "kRCOH6u7l0QGy9qpC9l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEacFYK/lPtPiVYP4bwg==",
       0,
       ""},
      {"RFC 5702 6.2 (RSA/SHA-512)",
       "example.net.",
       "www.example.net.",
       kDnsTypeA,
       {{192, 0, 2, 91}},
       256,
       kDnssecAlgRsaSha512,
       "AwEAAdHoNTOW+et86KuJOWRDp1pndvwb6Y83nSVXXyLA3DLroROUkN6X0O6pnWnjJQujX/AyhqFDxj13tOnD9u/"
       "1kTg7cV6rklMrZDtJ"
       "CQ5PCl/D7QNPsgVsMu1J2Q8gpMpztNFLpPBz1bWXjDtaR7ZQBlZ3PFY12ZTSncorffcGmhOL",
       3740,
       3,
       3600,
       1893456000,
       946684800,
       "tsb4wnjRUDnB1BUi+t6TMTXThjVnG+eCkWqjvvjhzQL1d0YRoOe0CbxrVDYd0xDtsuJRaeUw1ep94PzEWzr0iGYgZBWm/"
       "zpq+9fOuagY"
       "JRfDqfReKBzMweOLDiNa8iP5g9vMhpuv6OPlvpXwm9Sa9ZXIbNl1MBGk0fthPgxdDLw=",
       0,
       ""},
      {"RFC 6605 6.1 (ECDSA P-256)",
       "example.net.",
       "www.example.net.",
       kDnsTypeA,
       {{192, 0, 2, 1}},
       257,
       kDnssecAlgEcdsaP256Sha256,
       "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==",
       55648,
       3,
       3600,
       1284026679,
       1281607479,
       "qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXAyGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==",
       kDsDigestSha256,
       "b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17"},
      {"RFC 6605 6.2 (ECDSA P-384)",
       "example.net.",
       "www.example.net.",
       kDnsTypeA,
       {{192, 0, 2, 1}},
       257,
       kDnssecAlgEcdsaP384Sha384,
       "xKYaNhWdGOfJ+nPrL8/arkwf2EY3MDJ+SErKivBVSum1w/egsXvSADtNJhyem5RCOpgQ6K8X1DRSEkrbYQ+OB+v8/"
       "uX45NBwY8rp65F6"
       "Glur8I/mlVNgF6W/qTI37m40",
       10771,
       3,
       3600,
       1284027625,
       1281608425,
       "/L5hDKIvGDyI1fcARX3z65qrmPsVz73QD1Mr5CEqOiLP95hxQouuroGCeZOvzFaxsT8Glr74hbavRKayJNuydCuzWTSSPdz7wnqXL"
       "5bd"
       "cJzusdnI0RSMROxxwGipWcJm",
       kDsDigestSha384,
       "72d7b62976ce06438e9c0bf319013cf801f09ecc84b8d7e9495f27e305c6a9b0563a9b5f4d288405c3008a946df983d6"},
      {"RFC 8080 6.1 (Ed25519, first example)",
       "example.com.",
       "example.com.",
       kDnsTypeMX,
       {MxMailExampleCom()},
       257,
       kDnssecAlgEd25519,
       "l02Woi0iS8Aa25FQkUd9RMzZHJpBoRQwAQEX1SxZJA4=",
       3613,
       2,
       3600,
       1440021600,
       1438207200,
       "oL9krJun7xfBOIWcGHi7mag5/hdZrKWw15jPGrHpjQeRAvTdszaPD+QLs3fx8A4M3e23mRZ9VrbpMngwcrqNAg==",
       kDsDigestSha256,
       "3aa5ab37efce57f737fc1627013fee07bdf241bd10f3b1964ab55c78e79a304b"},
      {"RFC 8080 6.2 (Ed25519, second example)",
       "example.com.",
       "example.com.",
       kDnsTypeMX,
       {MxMailExampleCom()},
       257,
       kDnssecAlgEd25519,
       "zPnZ/QwEe7S8C5SPz2OfS5RR40ATk2/rYnE9xHIEijs=",
       35217,
       2,
       3600,
       1440021600,
       1438207200,
       "zXQ0bkYgQTEFyfLyi9QoiY6D8ZdYo4wyUhVioYZXFdT410QPRITQSqJSnzQoSm5poJ7gD7AQR0O7KuI5k2pcBg==",
       kDsDigestSha256,
       "401781b934e392de492ec77ae2e15d70f6575a1c0bc59c5275c04ebe80c6614c"},
  };
  return examples;
}

}  // namespace quillon::testing
