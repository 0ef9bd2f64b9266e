// The portable path: a bitsliced AES in plain C++ on 64-bit words, constant-time on any CPU.
// Four blocks travel together as eight words, word i holding bit i of every byte; the S-box is
// a Boolean circuit (Boyar and Peralta's, 32 AND and 83 XOR gates) and the linear layers are
// shifts, masks and XORs, so no branch and no memory index depends on a key or data byte. The
// key set-up computes SubWord and InvMixColumns the same way.
//
// Bit 16r + 4c + j of each word belongs to row r, column c of block j: ShiftRows moves nibbles
// within a 16-bit row, MixColumns rotates whole rows.
#include <algorithm>
#include <bit>

#include "aes_internal.h"
#include "common/kzr_secure.h"

// No target attribute: plain code.
#define KZR_MODES_TARGET
#include "aes_schedule.h"

namespace cipher {

// Internal linkage: the hardware path has a RoundKeys and a kLanes of its own.
namespace {
constexpr std::size_t kLanes = 4;
}  // namespace

using Slices = std::array<std::uint64_t, 8>;

// The packing takes words with their first byte least significant, the record's words the
// other way round.
static std::uint32_t byteswap(std::uint32_t w) noexcept { return __builtin_bswap32(w); }

static std::uint32_t load_le32(const std::uint8_t* p) noexcept { return byteswap(load_be32(p)); }

static void store_le32(std::uint32_t w, std::uint8_t* p) noexcept { store_be32(byteswap(w), p); }

// The bits of x under `low << s` trade places with those of y under `low`.
static inline void swap_bits(std::uint64_t& x, std::uint64_t& y, std::uint64_t low,
                             unsigned s) noexcept {
  const std::uint64_t a = x;
  const std::uint64_t b = y;
  x = (a & low) | ((b & low) << s);
  y = ((a >> s) & low) | (b & ~low);
}

// The 8x8 bit transpose between the words and the bit positions within each byte: bit b of byte
// k of word w trades places with bit w of byte k of word b. Its own inverse.
static inline void transpose(Slices& q) noexcept {
  for (std::size_t i = 0; i < 8; i += 2) swap_bits(q[i], q[i + 1], 0x5555555555555555U, 1);
  for (const std::size_t i : {0U, 1U, 4U, 5U}) swap_bits(q[i], q[i + 2], 0x3333333333333333U, 2);
  for (std::size_t i = 0; i < 4; ++i) swap_bits(q[i], q[i + 4], 0x0f0f0f0f0f0f0f0fU, 4);
}

// Spreads one block, as four little-endian words, over two words: columns 0 and 2 into lo,
// 1 and 3 into hi, byte by byte alternating, so that the transpose puts every byte in its row.
static inline void spread(const std::uint32_t* w, std::uint64_t& lo, std::uint64_t& hi) noexcept {
  const auto widen = [](std::uint64_t x) {
    x = (x | (x << 16)) & 0x0000ffff0000ffffU;
    return (x | (x << 8)) & 0x00ff00ff00ff00ffU;
  };
  lo = widen(w[0]) | (widen(w[2]) << 8);
  hi = widen(w[1]) | (widen(w[3]) << 8);
}

static inline void gather(std::uint64_t lo, std::uint64_t hi, std::uint32_t* w) noexcept {
  const auto narrow = [](std::uint64_t x) {
    x &= 0x00ff00ff00ff00ffU;
    x = (x | (x >> 8)) & 0x0000ffff0000ffffU;
    return static_cast<std::uint32_t>(x | (x >> 16));
  };
  w[0] = narrow(lo);
  w[1] = narrow(hi);
  w[2] = narrow(lo >> 8);
  w[3] = narrow(hi >> 8);
}

using LaneWords = std::array<std::uint32_t, 4 * kLanes>;

// Four blocks, as little-endian words, into slices and back.
static inline Slices pack(const LaneWords& w) noexcept {
  Slices q;
  for (std::size_t j = 0; j < kLanes; ++j) spread(&w[4 * j], q[j], q[j + 4]);
  transpose(q);
  return q;
}

static inline LaneWords unpack(Slices q) noexcept {
  transpose(q);
  LaneWords w;
  for (std::size_t j = 0; j < kLanes; ++j) gather(q[j], q[j + 4], &w[4 * j]);
  return w;
}

// The AES S-box on every byte, as Boyar and Peralta's circuit: a linear layer into 22 bits, the
// inversion as a non-linear middle, a linear layer out (the constant 0x63 as its negations).
static inline void sub_bytes(Slices& q) noexcept {
  const std::uint64_t x0 = q[7];
  const std::uint64_t x1 = q[6];
  const std::uint64_t x2 = q[5];
  const std::uint64_t x3 = q[4];
  const std::uint64_t x4 = q[3];
  const std::uint64_t x5 = q[2];
  const std::uint64_t x6 = q[1];
  const std::uint64_t x7 = q[0];

  const std::uint64_t y14 = x3 ^ x5;
  const std::uint64_t y13 = x0 ^ x6;
  const std::uint64_t y9 = x0 ^ x3;
  const std::uint64_t y8 = x0 ^ x5;
  const std::uint64_t t0 = x1 ^ x2;
  const std::uint64_t y1 = t0 ^ x7;
  const std::uint64_t y4 = y1 ^ x3;
  const std::uint64_t y12 = y13 ^ y14;
  const std::uint64_t y2 = y1 ^ x0;
  const std::uint64_t y5 = y1 ^ x6;
  const std::uint64_t y3 = y5 ^ y8;
  const std::uint64_t t1 = x4 ^ y12;
  const std::uint64_t y15 = t1 ^ x5;
  const std::uint64_t y20 = t1 ^ x1;
  const std::uint64_t y6 = y15 ^ x7;
  const std::uint64_t y10 = y15 ^ t0;
  const std::uint64_t y11 = y20 ^ y9;
  const std::uint64_t y7 = x7 ^ y11;
  const std::uint64_t y17 = y10 ^ y11;
  const std::uint64_t y19 = y10 ^ y8;
  const std::uint64_t y16 = t0 ^ y11;
  const std::uint64_t y21 = y13 ^ y16;
  const std::uint64_t y18 = x0 ^ y16;

  const std::uint64_t t2 = y12 & y15;
  const std::uint64_t t3 = y3 & y6;
  const std::uint64_t t4 = t3 ^ t2;
  const std::uint64_t t5 = y4 & x7;
  const std::uint64_t t6 = t5 ^ t2;
  const std::uint64_t t7 = y13 & y16;
  const std::uint64_t t8 = y5 & y1;
  const std::uint64_t t9 = t8 ^ t7;
  const std::uint64_t t10 = y2 & y7;
  const std::uint64_t t11 = t10 ^ t7;
  const std::uint64_t t12 = y9 & y11;
  const std::uint64_t t13 = y14 & y17;
  const std::uint64_t t14 = t13 ^ t12;
  const std::uint64_t t15 = y8 & y10;
  const std::uint64_t t16 = t15 ^ t12;
  const std::uint64_t t17 = t4 ^ t14;
  const std::uint64_t t18 = t6 ^ t16;
  const std::uint64_t t19 = t9 ^ t14;
  const std::uint64_t t20 = t11 ^ t16;
  const std::uint64_t t21 = t17 ^ y20;
  const std::uint64_t t22 = t18 ^ y19;
  const std::uint64_t t23 = t19 ^ y21;
  const std::uint64_t t24 = t20 ^ y18;

  const std::uint64_t t25 = t21 ^ t22;
  const std::uint64_t t26 = t21 & t23;
  const std::uint64_t t27 = t24 ^ t26;
  const std::uint64_t t28 = t25 & t27;
  const std::uint64_t t29 = t28 ^ t22;
  const std::uint64_t t30 = t23 ^ t24;
  const std::uint64_t t31 = t22 ^ t26;
  const std::uint64_t t32 = t31 & t30;
  const std::uint64_t t33 = t32 ^ t24;
  const std::uint64_t t34 = t23 ^ t33;
  const std::uint64_t t35 = t27 ^ t33;
  const std::uint64_t t36 = t24 & t35;
  const std::uint64_t t37 = t36 ^ t34;
  const std::uint64_t t38 = t27 ^ t36;
  const std::uint64_t t39 = t29 & t38;
  const std::uint64_t t40 = t25 ^ t39;

  const std::uint64_t t41 = t40 ^ t37;
  const std::uint64_t t42 = t29 ^ t33;
  const std::uint64_t t43 = t29 ^ t40;
  const std::uint64_t t44 = t33 ^ t37;
  const std::uint64_t t45 = t42 ^ t41;
  const std::uint64_t z0 = t44 & y15;
  const std::uint64_t z1 = t37 & y6;
  const std::uint64_t z2 = t33 & x7;
  const std::uint64_t z3 = t43 & y16;
  const std::uint64_t z4 = t40 & y1;
  const std::uint64_t z5 = t29 & y7;
  const std::uint64_t z6 = t42 & y11;
  const std::uint64_t z7 = t45 & y17;
  const std::uint64_t z8 = t41 & y10;
  const std::uint64_t z9 = t44 & y12;
  const std::uint64_t z10 = t37 & y3;
  const std::uint64_t z11 = t33 & y4;
  const std::uint64_t z12 = t43 & y13;
  const std::uint64_t z13 = t40 & y5;
  const std::uint64_t z14 = t29 & y2;
  const std::uint64_t z15 = t42 & y9;
  const std::uint64_t z16 = t45 & y14;
  const std::uint64_t z17 = t41 & y8;

  const std::uint64_t t46 = z15 ^ z16;
  const std::uint64_t t47 = z10 ^ z11;
  const std::uint64_t t48 = z5 ^ z13;
  const std::uint64_t t49 = z9 ^ z10;
  const std::uint64_t t50 = z2 ^ z12;
  const std::uint64_t t51 = z2 ^ z5;
  const std::uint64_t t52 = z7 ^ z8;
  const std::uint64_t t53 = z0 ^ z3;
  const std::uint64_t t54 = z6 ^ z7;
  const std::uint64_t t55 = z16 ^ z17;
  const std::uint64_t t56 = z12 ^ t48;
  const std::uint64_t t57 = t50 ^ t53;
  const std::uint64_t t58 = z4 ^ t46;
  const std::uint64_t t59 = z3 ^ t54;
  const std::uint64_t t60 = t46 ^ t57;
  const std::uint64_t t61 = z14 ^ t57;
  const std::uint64_t t62 = t52 ^ t58;
  const std::uint64_t t63 = t49 ^ t58;
  const std::uint64_t t64 = z4 ^ t59;
  const std::uint64_t t65 = t61 ^ t62;
  const std::uint64_t t66 = z1 ^ t63;
  const std::uint64_t t67 = t64 ^ t65;
  const std::uint64_t s3 = t53 ^ t66;

  q[7] = t59 ^ t63;
  q[6] = t64 ^ ~s3;
  q[5] = t55 ^ ~t67;
  q[4] = s3;
  q[3] = t51 ^ t66;
  q[2] = t47 ^ t65;
  q[1] = t56 ^ ~t62;
  q[0] = t48 ^ ~t60;
}

// The linear part of the inverse affine map (FIPS-197 5.3.2), after adding the constant 0x63:
// bit i becomes bits i+2, i+5 and i+7 (modulo 8) added.
static inline void inverse_affine(Slices& q) noexcept {
  const Slices x = {~q[0], ~q[1], q[2], q[3], q[4], ~q[5], ~q[6], q[7]};
  for (std::size_t i = 0; i < 8; ++i) q[i] = x[(i + 2) % 8] ^ x[(i + 5) % 8] ^ x[(i + 7) % 8];
}

// InvSubBytes through the forward circuit. The S-box is the inversion followed by the affine map,
// so with B the inverse of that map, B(S(x)) is the inversion of x, and B(S(B(y))) is S^-1(y).
static inline void inv_sub_bytes(Slices& q) noexcept {
  inverse_affine(q);
  sub_bytes(q);
  inverse_affine(q);
}

// Row r (bits 16r .. 16r+15) moves left by r columns: column c takes column c + r.
static inline void shift_rows(Slices& q) noexcept {
  for (std::uint64_t& x : q) {
    x = (x & 0x000000000000ffffU) | ((x & 0x00000000fff00000U) >> 4) |
        ((x & 0x00000000000f0000U) << 12) | ((x & 0x0000ff0000000000U) >> 8) |
        ((x & 0x000000ff00000000U) << 8) | ((x & 0xf000000000000000U) >> 12) |
        ((x & 0x0fff000000000000U) << 4);
  }
}

static inline void inv_shift_rows(Slices& q) noexcept {
  for (std::uint64_t& x : q) {
    x = (x & 0x000000000000ffffU) | ((x & 0x000000000fff0000U) << 4) |
        ((x & 0x00000000f0000000U) >> 12) | ((x & 0x0000ff0000000000U) >> 8) |
        ((x & 0x000000ff00000000U) << 8) | ((x & 0x000f000000000000U) << 12) |
        ((x & 0xfff0000000000000U) >> 4);
  }
}

// Multiplication by x of every byte: the bits move up one word, the top bit folds back in as
// x^8 = x^4 + x^3 + x + 1.
static inline Slices times_x(const Slices& a) noexcept {
  return {a[7], a[0] ^ a[7], a[1], a[2] ^ a[7], a[3] ^ a[7], a[4], a[5], a[6]};
}

// Rotating a word by 16 brings each row the next one, by 32 the one two further.
static inline void mix_columns(Slices& q) noexcept {
  Slices a;  // s_r + s_{r+1}
  Slices r;  // s_{r+1}
  for (std::size_t i = 0; i < 8; ++i) {
    r[i] = std::rotr(q[i], 16);
    a[i] = q[i] ^ r[i];
  }
  // s'_r = 2 (s_r + s_{r+1}) + s_{r+1} + (s_{r+2} + s_{r+3})
  const Slices twice = times_x(a);
  for (std::size_t i = 0; i < 8; ++i) q[i] = twice[i] ^ r[i] ^ std::rotr(a[i], 32);
}

// InvMixColumns is MixColumns after multiplying each column by 4x^2 + 5, the quotient of their
// polynomials: s_r += 4 (s_r + s_{r+2}).
static inline void inv_mix_columns(Slices& q) noexcept {
  Slices a;
  for (std::size_t i = 0; i < 8; ++i) a[i] = q[i] ^ std::rotr(q[i], 32);
  const Slices four = times_x(times_x(a));
  for (std::size_t i = 0; i < 8; ++i) q[i] ^= four[i];
  mix_columns(q);
}

// A round key in every lane, kept as two words: with the lanes equal, the four bit positions of
// a column hold words 0-3 (first word) and 4-7 (second) of lane 0.
namespace {
struct SlicedKey {
  std::uint64_t lo;
  std::uint64_t hi;
};
}  // namespace

// Lane j of sliced round keys, each bit moved to the position of its word within the column.
static inline SlicedKey compress_lane(const Slices& q, std::size_t j) noexcept {
  const std::uint64_t lane = 0x1111111111111111U;
  const auto bits = [&](std::size_t i) { return ((q[i] >> j) & lane) << (i % 4); };
  return {bits(0) | bits(1) | bits(2) | bits(3), bits(4) | bits(5) | bits(6) | bits(7)};
}

static inline void add_round_key(Slices& q, const SlicedKey& k) noexcept {
  const std::uint64_t lane = 0x1111111111111111U;
  for (std::size_t i = 0; i < 4; ++i) {
    // Multiplying a nibble's low bit by 15 copies it into all four lanes, carry-free.
    q[i] ^= ((k.lo >> i) & lane) * 15U;
    q[i + 4] ^= ((k.hi >> i) & lane) * 15U;
  }
}

namespace {
// The round keys of one call in sliced form, wiped when the call ends.
template <unsigned kNr>
struct RoundKeys {
  // Four round keys at a time, one in each lane.
  explicit RoundKeys(const std::uint32_t* schedule) noexcept {
    for (std::size_t first = 0; first <= kNr; first += kLanes) {
      const std::size_t count = std::min(kLanes, kNr + 1 - first);
      LaneWords w{};
      for (std::size_t i = 0; i < 4 * count; ++i) w[i] = byteswap(schedule[4 * first + i]);
      Slices q = pack(w);
      for (std::size_t j = 0; j < count; ++j) k[first + j] = compress_lane(q, j);
      kzr::secure_wipe(w.data(), sizeof w);
      kzr::secure_wipe(q.data(), sizeof q);
    }
  }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;
  ~RoundKeys() { kzr::secure_wipe(k, sizeof k); }

  SlicedKey k[kNr + 1];
};
}  // namespace

// The FIPS-197 cipher with the Ek keys, or the equivalent inverse cipher with the Dk keys, on
// all four lanes.
template <bool kEncrypt, unsigned kNr>
static inline void run_rounds(const RoundKeys<kNr>& keys, Slices& q) noexcept {
  add_round_key(q, keys.k[0]);
  for (unsigned r = 1; r <= kNr; ++r) {
    if constexpr (kEncrypt) {
      sub_bytes(q);
      shift_rows(q);
      if (r != kNr) mix_columns(q);
    } else {
      inv_sub_bytes(q);
      inv_shift_rows(q);
      if (r != kNr) inv_mix_columns(q);
    }
    add_round_key(q, keys.k[r]);
  }
}

// The first `count` blocks of bytes into lanes, the rest zero.
static inline LaneWords load_lanes(const std::uint8_t* bytes, std::size_t count) noexcept {
  LaneWords w{};
  for (std::size_t i = 0; i < 4 * count; ++i) w[i] = load_le32(bytes + 4 * i);
  return w;
}

static inline void store_lanes(const LaneWords& w, std::uint8_t* bytes,
                               std::size_t count) noexcept {
  for (std::size_t i = 0; i < 4 * count; ++i) store_le32(w[i], bytes + 4 * i);
}

template <bool kEncrypt, unsigned kNr>
static inline LaneWords cipher_lanes(const RoundKeys<kNr>& keys, const LaneWords& in) noexcept {
  Slices q = pack(in);
  run_rounds<kEncrypt, kNr>(keys, q);
  return unpack(q);
}

// ECB in either direction, four blocks at a time; a last group of fewer fills the others with
// zeros. Each group is read whole before it is written, so in place works.
template <bool kEncrypt, unsigned kNr>
static void ecb(const RoundKeys<kNr>& keys, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) noexcept {
  for (; blocks > 0; in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
    const std::size_t count = blocks < kLanes ? blocks : kLanes;
    store_lanes(cipher_lanes<kEncrypt, kNr>(keys, load_lanes(in, count)), out, count);
    blocks -= count;
  }
}

static LaneWords le_words_of(const std::uint32_t* be) noexcept {
  LaneWords w{};
  for (std::size_t i = 0; i < 4; ++i) w[i] = byteswap(be[i]);
  return w;
}

static void set_iv_le(AesCtx& ctx, const std::uint32_t* le) noexcept {
  for (std::size_t i = 0; i < 4; ++i) ctx.Iv[i] = byteswap(le[i]);
}

[[gnu::noinline]] static void encrypt_blocks_body(AesCtx& ctx, const std::uint8_t* in,
                                                  std::uint8_t* out, std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
        const RoundKeys<kNr> keys(ctx.Ek);
        if (ctx.Mode == 0) {
          ecb<true, kNr>(keys, in, out, blocks);
          return;
        }
        // CBC encryption is one chain, a block at a time in lane 0.
        LaneWords chain = le_words_of(ctx.Iv);
        for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
          for (std::size_t i = 0; i < 4; ++i) chain[i] ^= load_le32(in + 4 * i);
          chain = cipher_lanes<true, kNr>(keys, chain);
          store_lanes(chain, out, 1);
        }
        set_iv_le(ctx, chain.data());
      },
      ctx, in, out, blocks);
}

[[gnu::noinline]] static void decrypt_blocks_body(AesCtx& ctx, const std::uint8_t* in,
                                                  std::uint8_t* out, std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
        const RoundKeys<kNr> keys(ctx.Dk);
        if (ctx.Mode == 0) {
          ecb<false, kNr>(keys, in, out, blocks);
          return;
        }
        // CBC decryption is parallel: every block needs only its own and the previous
        // ciphertext.
        LaneWords chain = le_words_of(ctx.Iv);
        for (; blocks > 0; in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
          const std::size_t count = blocks < kLanes ? blocks : kLanes;
          const LaneWords c = load_lanes(in, count);
          LaneWords p = cipher_lanes<false, kNr>(keys, c);
          for (std::size_t i = 0; i < 4; ++i) p[i] ^= chain[i];
          for (std::size_t i = 4; i < 4 * count; ++i) p[i] ^= c[i - 4];
          store_lanes(p, out, count);
          for (std::size_t i = 0; i < 4; ++i) chain[i] = c[4 * (count - 1) + i];
          blocks -= count;
        }
        set_iv_le(ctx, chain.data());
      },
      ctx, in, out, blocks);
}

[[gnu::noinline]] static void ctr_xor_body(const AesCtx& ctx, const std::uint8_t* counter,
                                           const std::uint8_t* in, std::uint8_t* out,
                                           std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks) {
        const RoundKeys<kNr> keys(ctx.Ek);
        const LaneWords start = load_lanes(counter, 1);
        // The last byte, the top one of the last little-endian word, alone advances, without
        // carry into byte 14.
        const std::uint32_t rest = start[3] & 0x00ffffffU;
        const std::uint32_t last = start[3] >> 24;
        for (std::size_t j = 0; blocks > 0;
             in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
          const std::size_t count = blocks < kLanes ? blocks : kLanes;
          LaneWords w;
          for (std::size_t lane = 0; lane < kLanes; ++lane, ++j) {
            for (std::size_t i = 0; i < 3; ++i) w[4 * lane + i] = start[i];
            w[4 * lane + 3] = rest | ((last + static_cast<std::uint32_t>(j)) & 0xffU) << 24;
          }
          LaneWords stream = cipher_lanes<true, kNr>(keys, w);
          const LaneWords data = load_lanes(in, count);
          for (std::size_t i = 0; i < 4 * count; ++i) stream[i] ^= data[i];
          store_lanes(stream, out, count);
          blocks -= count;
        }
      },
      ctx, counter, in, out, blocks);
}

// The sliced schedule (960 bytes for AES-256) and the state beside it reach deeper below the
// exported block calls than their wipe does: each entry runs its body out of line and wipes below
// itself as deep as a whole call.
static void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t blocks) noexcept {
  const kzr::StackWipeOnExit wipe_stack;
  encrypt_blocks_body(ctx, in, out, blocks);
}

static void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t blocks) noexcept {
  const kzr::StackWipeOnExit wipe_stack;
  decrypt_blocks_body(ctx, in, out, blocks);
}

static void ctr_xor(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                    std::uint8_t* out, std::size_t blocks) noexcept {
  const kzr::StackWipeOnExit wipe_stack;
  ctr_xor_body(ctx, counter, in, out, blocks);
}

// SubWord through the same circuit: byte k of w goes to bit k of each word.
static std::uint32_t sub_word(std::uint32_t w) noexcept {
  Slices q{};
  for (std::size_t bit = 0; bit < 8; ++bit) {
    for (std::size_t k = 0; k < 4; ++k) {
      q[bit] |= static_cast<std::uint64_t>((w >> (8 * k + bit)) & 1U) << k;
    }
  }
  sub_bytes(q);
  std::uint32_t out = 0;
  for (std::size_t bit = 0; bit < 8; ++bit) {
    for (std::size_t k = 0; k < 4; ++k) {
      out |= static_cast<std::uint32_t>((q[bit] >> k) & 1U) << (8 * k + bit);
    }
  }
  kzr::secure_wipe(q.data(), sizeof q);
  return out;
}

// Multiplication by x of the four bytes of a word at once.
static std::uint32_t times_x(std::uint32_t w) noexcept {
  return ((w & 0x7f7f7f7fU) << 1) ^ (((w >> 7) & 0x01010101U) * 0x1bU);
}

// InvMixColumns of one column (first byte most significant), as above: the column times
// 4x^2 + 5, then MixColumns.
static std::uint32_t inv_mix_column(std::uint32_t w) noexcept {
  w ^= times_x(times_x(w ^ std::rotl(w, 16)));
  const std::uint32_t next = std::rotl(w, 8);  // row r holds row r+1
  const std::uint32_t a = w ^ next;
  return times_x(a) ^ next ^ std::rotl(a, 16);
}

static void inv_mix_round_key(const std::uint32_t* in, std::uint32_t* out) noexcept {
  for (std::size_t j = 0; j < 4; ++j) out[j] = inv_mix_column(in[j]);
}

const PathOps kPortablePath = {expand_key<sub_word>, invert_schedule<inv_mix_round_key>,
                               encrypt_blocks, decrypt_blocks, ctr_xor};

}  // namespace cipher
