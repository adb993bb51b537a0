// Our own Ed25519 verifier (used on Windows, built and tested everywhere):
// the test vectors of RFC 8032 7.1, a long message signed by OpenSSL, the
// SHA-512 it rests on, and signatures and keys it must refuse.
#include "dnssec/ed25519_verify.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/dnssec_vectors.h"

namespace quillon {
namespace {

using testing::FromHex;

// Runs Ed25519Verify and Ed25519Sha512 against known answers kept as hex. Each signature vector
// must verify as it stands and fail after a small change to message, signature or key. A second
// test builds encodings that lie outside the permitted ranges, starting from the first vector. The
// hash is tested by itself as well, so a fault there can be told from one in the curve arithmetic.
struct Vector {
  const char* what;
  const char* public_key;
  DnsBytes message;
  const char* signature;
};

// Gives 3, 10, 17 and so on, wrapping at i = 37, where 262 becomes 6. The last vector's signature
// was made over exactly these bytes, so a change here needs a new signature there.
DnsBytes LongMessage() {
  DnsBytes m(1023);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  return m;
}

// The first entry has an empty message and is the base of the range test below, so it should stay
// in front.
std::vector<Vector> Vectors() {
  return {
      {"RFC 8032 TEST 1",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe"
       "24655141438e7a100b"},
      {"RFC 8032 TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", FromHex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb430"
       "2aeeb00d291612bb0c00"},
      {"RFC 8032 TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", FromHex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716e"
       "d28dc027beceea1ec40a"},
      {"RFC 8032 TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       FromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
               "bbd454d44"
               "23643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca1"
       "79c138a"
       "c17ad9bef1177331a704"},
      // The key of TEST 1 over 1023 bytes (i * 7 + 3 mod 256), signed by OpenSSL.
      {"1023 bytes, signed by OpenSSL", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       LongMessage(),
       "55e6abeb7222b3dd19d5c2089a5708f192f4645a7335461f37dc54bd71cc71bd983c31bcbff5917de5414c30fa5f6a1424e0d"
       "1b1f809"
       "911b41f7007a5c6f0a01"},
  };
}

// Views the buffers without looking at their sizes: key must hold at least 32 bytes and signature
// at least 64.
bool Verify(const DnsBytes& key, const DnsBytes& message, const DnsBytes& signature) {
  return Ed25519Verify(std::span<const std::uint8_t, 32>(key.data(), 32), message,
                       std::span<const std::uint8_t, 64>(signature.data(), 64));
}

TEST(Ed25519Test, VerifiesTheTestVectorsAndNothingChanged) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.what);
    const DnsBytes key = FromHex(v.public_key);
    const DnsBytes sig = FromHex(v.signature);
    EXPECT_TRUE(Verify(key, v.message, sig));
    // One bit changed anywhere: in the message, in R, in S, in the key.
    DnsBytes message = v.message;
    // Appending works for the empty message too, which has no bit to flip; the flip below is
    // therefore guarded.
    message.push_back(0);
    EXPECT_FALSE(Verify(key, message, sig));
    if (!v.message.empty()) {
      message = v.message;
      message[message.size() / 2] ^= 0x20;
      EXPECT_FALSE(Verify(key, message, sig));
    }
    // First and last byte of R (0 and 31) and of S (32 and 63). S is little-endian, so byte 63 is
    // its top one; in these vectors it stays below 0x10 after the flip, so S is still in range and
    // the signature equation has to refuse it.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      DnsBytes bad = sig;
      bad[at] ^= 0x01;
      EXPECT_FALSE(Verify(key, v.message, bad)) << at;
    }
    DnsBytes other = key;
    other[5] ^= 0x04;
    EXPECT_FALSE(Verify(other, v.message, sig));
  }
}

TEST(Ed25519Test, RefusesScalarsAndKeysOutsideTheirRanges) {
  const auto vectors = Vectors();
  const auto& v = vectors[0];
  const DnsBytes key = FromHex(v.public_key);
  DnsBytes sig = FromHex(v.signature);
  // S + L verifies in the group but is not the canonical scalar.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to S in place, lowest byte first. Here S starts with 0x5f, 0xb8: 0x5f + 0xed = 0x14c
  // stores 0x4c and carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores 0x8c and carries 1. The top
  // byte becomes 0x0b + 0x10 = 0x1b, so the sum still fits in 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(Verify(key, v.message, sig));
  // A y of p or more, and a y with no x on the curve.
  DnsBytes not_canonical(32, 0xFF);
  // p is 2^255 - 19, little-endian: ED, thirty bytes of FF, then 7F. Reduced it is y = 0, which
  // does have a point on the curve, so a decoder that skipped the range check would accept this
  // key.
  not_canonical[0] = 0xED;
  not_canonical[31] = 0x7F;  // y = p
  // Decoded afresh because sig now holds S + L, which would be refused whatever the key.
  EXPECT_FALSE(Verify(not_canonical, v.message, FromHex(v.signature)));
  DnsBytes off_curve(32, 0);
  off_curve[0] = 2;  // y = 2: x^2 = 3 / (4d + 1) has no root
  EXPECT_FALSE(Verify(off_curve, v.message, FromHex(v.signature)));
}

TEST(Ed25519Test, Sha512) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // SHA-512 works on blocks of 128 bytes and its padding needs at least 17. The empty input is
  // padding alone; 1000 bytes are seven full blocks and 104 more, where the padding still fits the
  // eighth.
  const Case cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b93"
       "1bd"
       "47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "4"
       "23643ce80e2a9ac94fa54ca49f"},
      // 112 bytes: the length no longer fits the first block.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rstnopq"
       "rstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d32"
       "9eeb6dd"
       "26545e96e55b874be909"},
      {std::string(1000, 'a'),
       "67ba5535a46e3f86dbfbed8cbbaf0125c76ed549ff8b0b9e03e0c88cf90fa634fa7b12b47d77b694de488ace8d9a65967dc96"
       "df59972"
       "7d3292a8d9d447709c97"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 64> digest{};
    Ed25519Sha512(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()),
        digest);
    // The input size stands in for a case name in the failure output; the four sizes differ.
    EXPECT_EQ(DnsBytes(digest.begin(), digest.end()), FromHex(c.hex)) << c.input.size();
  }
}

}  // namespace
}  // namespace quillon
