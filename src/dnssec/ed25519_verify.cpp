// Ed25519 verification after RFC 8032, with SHA-512 after FIPS 180-4.
//
// Field elements mod p = 2^255 - 19 are five limbs of 51 bits; their
// products are summed in 128 bits. Points are in extended coordinates
// (X:Y:Z:T) of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2, whose
// addition law is complete, so one formula serves every sum. The check
// computes [S]B + [h](-A) in one pass over the bits of both scalars and
// compares its encoding with R. Nothing here is secret, so nothing needs to
// run in constant time. The constants d, sqrt(-1) and the base point are
// derived from their definitions once, not written out.
#include "dnssec/ed25519_verify.h"

#include <array>
#include <cstring>

#if !defined(__SIZEOF_INT128__)
#error "Ed25519Verify needs a compiler with a 128-bit unsigned integer type (GCC or Clang)"
#endif

namespace quillon {
namespace {

__extension__ typedef unsigned __int128 Uint128;

// ---- SHA-512 ---------------------------------------------------------------------

// The first 64 bits of the fractional parts of the cube roots of the first
// 80 primes.
constexpr std::uint64_t kSha512K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

constexpr std::uint64_t Rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

class Sha512 {
 public:
  void Update(std::span<const std::uint8_t> data) {
    for (std::uint8_t b : data) {
      block_[used_++] = b;
      if (used_ == block_.size()) {
        Compress();
        used_ = 0;
      }
    }
    length_ += data.size();
  }

  void Final(std::span<std::uint8_t, 64> digest) {
    const std::uint64_t bits = length_ * 8;  // messages here are far below 2^61 bytes
    block_[used_++] = 0x80;
    if (used_ > block_.size() - 16) {
      while (used_ < block_.size()) block_[used_++] = 0;
      Compress();
      used_ = 0;
    }
    while (used_ < block_.size() - 8) block_[used_++] = 0;
    for (int i = 7; i >= 0; --i) block_[used_++] = static_cast<std::uint8_t>(bits >> (8 * i));
    Compress();
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 8; ++j)
        digest[8 * i + j] = static_cast<std::uint8_t>(h_[i] >> (56 - 8 * j));
    }
  }

 private:
  void Compress() {
    std::uint64_t w[80];
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = 0;
      for (std::size_t j = 0; j < 8; ++j) w[i] = (w[i] << 8) | block_[8 * i + j];
    }
    for (std::size_t i = 16; i < 80; ++i) {
      const std::uint64_t s0 = Rotr(w[i - 15], 1) ^ Rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
      const std::uint64_t s1 = Rotr(w[i - 2], 19) ^ Rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint64_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (std::size_t i = 0; i < 80; ++i) {
      const std::uint64_t s1 = Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41);
      const std::uint64_t ch = (e & f) ^ (~e & g);
      const std::uint64_t t1 = h + s1 + ch + kSha512K[i] + w[i];
      const std::uint64_t s0 = Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39);
      const std::uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint64_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  // The first 64 bits of the fractional parts of the square roots of the
  // first 8 primes.
  std::uint64_t h_[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                         0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                         0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  std::array<std::uint8_t, 128> block_{};
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

// ---- The field mod 2^255 - 19 -------------------------------------------------------

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// Limbs stay below 2^52 between operations, which keeps every sum of
// products in Mul below 2^128 and every carry of it below 2^64.
struct Fe {
  std::uint64_t v[5];
};

Fe FeConst(std::uint64_t small) { return Fe{{small, 0, 0, 0, 0}}; }

Fe Carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
  a.v[1] += a.v[0] >> 51;
  a.v[0] &= kMask51;
  return a;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return Carry(r);
}

// a - b as a + 4p - b, so no limb goes below zero.
Fe Sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t kFourP0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t kFourP = 4 * ((std::uint64_t{1} << 51) - 1);
  Fe r;
  r.v[0] = a.v[0] + kFourP0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + kFourP - b.v[i];
  return Carry(r);
}

Fe Neg(const Fe& a) { return Sub(FeConst(0), a); }

Fe Mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  const auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<Uint128>(x) * y; };
  Uint128 r0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
  Uint128 r1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
  Uint128 r2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
  Uint128 r3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
  Uint128 r4 =
      m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
  Fe r;
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  r.v[0] = static_cast<std::uint64_t>(r0) & kMask51;
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  r.v[1] = static_cast<std::uint64_t>(r1) & kMask51;
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  r.v[2] = static_cast<std::uint64_t>(r2) & kMask51;
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  r.v[3] = static_cast<std::uint64_t>(r3) & kMask51;
  r.v[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  r.v[4] = static_cast<std::uint64_t>(r4) & kMask51;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

Fe Square(const Fe& a) { return Mul(a, a); }

// a to the power of the little-endian exponent.
Fe Pow(const Fe& a, const std::array<std::uint8_t, 32>& exponent) {
  Fe r = FeConst(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = Square(r);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) r = Mul(r, a);
  }
  return r;
}

// 2^top_bit - 256 + low as little-endian bytes (248 < top_bit <= 255).
constexpr std::array<std::uint8_t, 32> PowerOfTwoMinus(int top_bit, std::uint8_t low) {
  std::array<std::uint8_t, 32> e{};
  for (auto& b : e) b = 0xff;
  e[31] = static_cast<std::uint8_t>((1u << (top_bit - 248)) - 1);
  e[0] = low;
  return e;
}
// p - 2 = 2^255 - 21, (p - 5) / 8 = 2^252 - 3, (p - 1) / 4 = 2^253 - 5.
constexpr auto kPMinus2 = PowerOfTwoMinus(255, 0xeb);
constexpr auto kPMinus5Over8 = PowerOfTwoMinus(252, 0xfd);
constexpr auto kPMinus1Over4 = PowerOfTwoMinus(253, 0xfb);

Fe Invert(const Fe& a) { return Pow(a, kPMinus2); }

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The low 255 bits of the bytes.
Fe FromBytes(std::span<const std::uint8_t, 32> s) {
  Fe r;
  r.v[0] = Load64(s.data()) & kMask51;
  r.v[1] = (Load64(s.data() + 6) >> 3) & kMask51;
  r.v[2] = (Load64(s.data() + 12) >> 6) & kMask51;
  r.v[3] = (Load64(s.data() + 19) >> 1) & kMask51;
  r.v[4] = (Load64(s.data() + 24) >> 12) & kMask51;
  return r;
}

// The unique encoding. Two rounds of carries bring the value below 2^255;
// adding 19 and then 2^255 - 19, and dropping 2^255, subtracts p exactly
// when the value was p or more.
std::array<std::uint8_t, 32> ToBytes(const Fe& a) {
  std::uint64_t t[5] = {a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]};
  const auto carry_round = [&t] {
    for (int i = 0; i < 4; ++i) {
      t[i + 1] += t[i] >> 51;
      t[i] &= kMask51;
    }
    t[0] += 19 * (t[4] >> 51);
    t[4] &= kMask51;
  };
  carry_round();
  carry_round();
  t[0] += 19;
  carry_round();
  t[0] += (std::uint64_t{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) t[i] += (std::uint64_t{1} << 51) - 1;
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[4] &= kMask51;
  std::array<std::uint8_t, 32> out{};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 51; ++j, ++bit) {
      if ((t[i] >> j) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

bool Equal(const Fe& a, const Fe& b) { return ToBytes(a) == ToBytes(b); }
bool IsZero(const Fe& a) { return ToBytes(a) == std::array<std::uint8_t, 32>{}; }
bool IsOdd(const Fe& a) { return (ToBytes(a)[0] & 1) != 0; }

// True when the 255-bit value of the bytes (top bit ignored) is below p.
bool BelowP(std::span<const std::uint8_t, 32> s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// ---- The curve ---------------------------------------------------------------------

struct Point {
  Fe x, y, z, t;
};

struct Curve {
  Fe d;
  Fe d2;
  Fe sqrt_m1;
  Point base;
};

const Curve& TheCurve();

Point Identity() { return Point{FeConst(0), FeConst(1), FeConst(1), FeConst(0)}; }

// add-2008-hwcd-3 for a = -1; complete, so it doubles as well.
Point AddPoints(const Point& p, const Point& q, const Fe& d2) {
  const Fe a = Mul(Sub(p.y, p.x), Sub(q.y, q.x));
  const Fe b = Mul(Add(p.y, p.x), Add(q.y, q.x));
  const Fe c = Mul(Mul(p.t, d2), q.t);
  const Fe zz = Mul(p.z, q.z);
  const Fe d = Add(zz, zz);
  const Fe e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

// dbl-2008-hwcd for a = -1.
Point DoublePoint(const Point& p) {
  const Fe a = Square(p.x);
  const Fe b = Square(p.y);
  const Fe zz = Square(p.z);
  const Fe c = Add(zz, zz);
  const Fe e = Sub(Sub(Square(Add(p.x, p.y)), a), b);
  const Fe g = Sub(b, a);  // a*A + B with a = -1
  const Fe f = Sub(g, c);
  const Fe h = Neg(Add(a, b));  // a*A - B
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

std::array<std::uint8_t, 32> Encode(const Point& p) {
  const Fe zi = Invert(p.z);
  const Fe x = Mul(p.x, zi);
  const Fe y = Mul(p.y, zi);
  auto out = ToBytes(y);
  if (IsOdd(x)) out[31] |= 0x80;
  return out;
}

// RFC 8032 5.1.3. False when the bytes name no point of the curve.
bool Decode(std::span<const std::uint8_t, 32> s, const Curve& curve, Point& out) {
  if (!BelowP(s)) return false;
  const bool sign = (s[31] & 0x80) != 0;
  const Fe y = FromBytes(s);
  const Fe yy = Square(y);
  const Fe u = Sub(yy, FeConst(1));
  const Fe v = Add(Mul(curve.d, yy), FeConst(1));
  const Fe v3 = Mul(Square(v), v);
  const Fe v7 = Mul(Square(v3), v);
  Fe x = Mul(Mul(u, v3), Pow(Mul(u, v7), kPMinus5Over8));
  const Fe vxx = Mul(v, Square(x));
  if (!Equal(vxx, u)) {
    if (!Equal(vxx, Neg(u))) return false;
    x = Mul(x, curve.sqrt_m1);
  }
  if (IsZero(x) && sign) return false;
  if (IsOdd(x) != sign) x = Neg(x);
  out = Point{x, y, FeConst(1), Mul(x, y)};
  return true;
}

const Curve& TheCurve() {
  static const Curve curve = [] {
    Curve c;
    c.d = Mul(Neg(FeConst(121665)), Invert(FeConst(121666)));
    c.d2 = Add(c.d, c.d);
    c.sqrt_m1 = Pow(FeConst(2), kPMinus1Over4);
    // The base point: y = 4/5 and the even x.
    const auto y = ToBytes(Mul(FeConst(4), Invert(FeConst(5))));
    Decode(y, c, c.base);
    return c;
  }();
  return curve;
}

// ---- Scalars mod L = 2^252 + 27742317777372353535851937790883648493 ----------------

constexpr std::uint8_t kOrderL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool BelowL(std::span<const std::uint8_t, 32> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrderL[i]) return s[i] < kOrderL[i];
  }
  return false;
}

// A 512-bit little-endian number reduced mod L by subtracting L shifted
// left by 259 down to 0 bits wherever it fits: 260 short steps.
std::array<std::uint8_t, 32> ReduceModL(std::span<const std::uint8_t, 64> wide) {
  std::uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = Load64(wide.data() + 8 * i);
  std::uint64_t l[8] = {};
  for (int i = 0; i < 4; ++i) l[i] = Load64(kOrderL + 8 * i);
  // l <<= 259: 4 limbs and 3 bits.
  for (int i = 7; i >= 0; --i) l[i] = i >= 4 ? l[i - 4] : 0;
  for (int i = 7; i >= 0; --i) l[i] = (l[i] << 3) | (i > 0 ? l[i - 1] >> 61 : 0);
  for (int shift = 259; shift >= 0; --shift) {
    bool fits = true;
    for (int i = 7; i >= 0; --i) {
      if (x[i] != l[i]) {
        fits = x[i] > l[i];
        break;
      }
    }
    if (fits) {
      std::uint64_t borrow = 0;
      for (int i = 0; i < 8; ++i) {
        const std::uint64_t li = l[i] + borrow;
        const std::uint64_t next = (li < borrow || x[i] < li) ? 1 : 0;
        x[i] -= li;
        borrow = next;
      }
    }
    for (int i = 0; i < 8; ++i) l[i] = (l[i] >> 1) | (i < 7 ? l[i + 1] << 63 : 0);
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(x[i / 8] >> (8 * (i % 8)));
  return out;
}

int Bit(const std::array<std::uint8_t, 32>& s, int i) { return (s[i / 8] >> (i % 8)) & 1; }

}  // namespace

void Ed25519Sha512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> digest) {
  Sha512 sha;
  sha.Update(data);
  sha.Final(digest);
}

bool Ed25519Verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature) {
  const Curve& curve = TheCurve();
  const auto r_bytes = signature.first<32>();
  const auto s_bytes = signature.last<32>();
  if (!BelowL(s_bytes)) return false;
  Point a;
  if (!Decode(public_key, curve, a)) return false;

  Sha512 sha;
  sha.Update(r_bytes);
  sha.Update(public_key);
  sha.Update(message);
  std::array<std::uint8_t, 64> digest{};
  sha.Final(digest);
  const auto h = ReduceModL(digest);
  std::array<std::uint8_t, 32> s{};
  std::memcpy(s.data(), s_bytes.data(), s.size());

  // [S]B + [h](-A), both scalars below 2^253.
  const Point minus_a{Neg(a.x), a.y, a.z, Neg(a.t)};
  const Point both = AddPoints(curve.base, minus_a, curve.d2);
  Point sum = Identity();
  for (int i = 252; i >= 0; --i) {
    sum = DoublePoint(sum);
    const int pick = Bit(s, i) | (Bit(h, i) << 1);
    if (pick == 1) sum = AddPoints(sum, curve.base, curve.d2);
    if (pick == 2) sum = AddPoints(sum, minus_a, curve.d2);
    if (pick == 3) sum = AddPoints(sum, both, curve.d2);
  }
  const auto encoded = Encode(sum);
  return std::memcmp(encoded.data(), r_bytes.data(), 32) == 0;
}

}  // namespace quillon
