// The vector-permute path: AES on byte shuffles, constant-time where the AES instructions are
// missing: SSSE3's PSHUFB on x86-64, NEON's TBL on 64-bit ARM. Either looks sixteen bytes up at
// once in a 16-byte register, which is a table of sixteen entries indexed by nibbles. The S-box
// goes through GF(2^8) as a field over GF(2^4) (after Hamburg's vector-permute AES): a byte
// becomes two nibbles a, b in that field, whose inverse needs only nibble tables (squares,
// logarithms, exponentials) and XORs, and comes back through the affine map. No branch and no
// memory index depends on a key or data byte. ShiftRows is one shuffle, MixColumns shuffles
// within columns and doubles bytes with masks. The key set-up takes SubWord and InvMixColumns
// from the same functions.
//
// On x86-64 only the functions of this file carry the target attribute, as on the hardware path;
// every 64-bit ARM has NEON.
#include "aes_internal.h"

#if KZR_CIPHER_VPERM

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#else
#include <arm_neon.h>
#endif

#include "aes_tables.h"
#include "common/kzr_secure.h"

namespace cipher {

// The few byte-vector operations the path needs, on each instruction set. XOR and AND are the
// compilers' own vector operators.
#if defined(__x86_64__)

#define KZR_VPERM_TARGET __attribute__((target("ssse3")))

using Vec = __m128i;

KZR_VPERM_TARGET static inline Vec load(const std::uint8_t* bytes) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

KZR_VPERM_TARGET static inline void store(Vec v, std::uint8_t* bytes) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), v);
}

// Byte k of the result is byte index[k] of table, or 0 where index[k] is 0x80 or above.
KZR_VPERM_TARGET static inline Vec table_lookup(Vec table, Vec index) noexcept {
  return _mm_shuffle_epi8(table, index);
}

KZR_VPERM_TARGET static inline Vec splat_u8(std::uint8_t b) noexcept {
  return _mm_set1_epi8(static_cast<char>(b));
}

KZR_VPERM_TARGET static inline Vec high_nibbles(Vec v) noexcept {
  return _mm_srli_epi16(v, 4) & splat_u8(0x0f);
}

KZR_VPERM_TARGET static inline Vec add_u8(Vec a, Vec b) noexcept { return _mm_add_epi8(a, b); }
KZR_VPERM_TARGET static inline Vec sub_u8(Vec a, Vec b) noexcept { return _mm_sub_epi8(a, b); }
KZR_VPERM_TARGET static inline Vec adds_u8(Vec a, Vec b) noexcept { return _mm_adds_epu8(a, b); }
KZR_VPERM_TARGET static inline Vec min_u8(Vec a, Vec b) noexcept { return _mm_min_epu8(a, b); }

// 0xff in every byte whose top bit is set, 0 elsewhere.
KZR_VPERM_TARGET static inline Vec top_bit_mask(Vec v) noexcept {
  return _mm_cmplt_epi8(v, _mm_setzero_si128());
}

KZR_VPERM_TARGET static inline Vec from_word(std::uint32_t w) noexcept {
  return _mm_cvtsi32_si128(static_cast<int>(w));
}

KZR_VPERM_TARGET static inline std::uint32_t to_word(Vec v) noexcept {
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

bool cpu_has_vector_permute() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

#else

#define KZR_VPERM_TARGET

using Vec = uint8x16_t;

static inline Vec load(const std::uint8_t* bytes) noexcept { return vld1q_u8(bytes); }
static inline void store(Vec v, std::uint8_t* bytes) noexcept { vst1q_u8(bytes, v); }

// Byte k of the result is byte index[k] of table, or 0 where index[k] is 16 or above.
static inline Vec table_lookup(Vec table, Vec index) noexcept { return vqtbl1q_u8(table, index); }

static inline Vec splat_u8(std::uint8_t b) noexcept { return vdupq_n_u8(b); }
static inline Vec high_nibbles(Vec v) noexcept { return vshrq_n_u8(v, 4); }
static inline Vec add_u8(Vec a, Vec b) noexcept { return vaddq_u8(a, b); }
static inline Vec sub_u8(Vec a, Vec b) noexcept { return vsubq_u8(a, b); }
static inline Vec adds_u8(Vec a, Vec b) noexcept { return vqaddq_u8(a, b); }
static inline Vec min_u8(Vec a, Vec b) noexcept { return vminq_u8(a, b); }

// 0xff in every byte whose top bit is set, 0 elsewhere.
static inline Vec top_bit_mask(Vec v) noexcept { return vcltzq_s8(vreinterpretq_s8_u8(v)); }

static inline Vec from_word(std::uint32_t w) noexcept {
  return vreinterpretq_u8_u32(vdupq_n_u32(w));
}

static inline std::uint32_t to_word(Vec v) noexcept {
  return vgetq_lane_u32(vreinterpretq_u32_u8(v), 0);
}

bool cpu_has_vector_permute() noexcept { return true; }

#endif

// Byte shuffles of a whole block, made once: out byte k takes in byte from[k].
template <typename From>
static constexpr std::array<std::uint8_t, 16> shuffle_of(From from) {
  std::array<std::uint8_t, 16> s{};
  for (std::size_t k = 0; k < 16; ++k) s[k] = static_cast<std::uint8_t>(from(k));
  return s;
}

// Byte k of a block is row k % 4 of column k / 4. ShiftRows moves row r left by r columns.
alignas(16) static constexpr auto kShiftRows = shuffle_of([](std::size_t k) {
  return k % 4 + 4 * ((k / 4 + k % 4) % 4);
});
alignas(16) static constexpr auto kInvShiftRows = shuffle_of([](std::size_t k) {
  return k % 4 + 4 * ((k / 4 + 4 - k % 4) % 4);
});
// Within each column, row r takes row r + 1 (r + 2): the column rotated by one (two) bytes.
alignas(16) static constexpr auto kNextRow = shuffle_of([](std::size_t k) {
  return k / 4 * 4 + (k + 1) % 4;
});
alignas(16) static constexpr auto kRowAfterNext = shuffle_of([](std::size_t k) {
  return k / 4 * 4 + (k + 2) % 4;
});
// The record's words hold their first byte most significant; a block holds bytes in order.
alignas(16) static constexpr auto kSwapWords = shuffle_of([](std::size_t k) {
  return k / 4 * 4 + 3 - k % 4;
});
// The counter step: one added to the last byte.
alignas(16) static constexpr auto kLastByteOne = shuffle_of([](std::size_t k) {
  return k == 15 ? 1 : 0;
});

KZR_VPERM_TARGET static inline Vec constant(const std::array<std::uint8_t, 16>& bytes) noexcept {
  return load(bytes.data());
}

KZR_VPERM_TARGET static inline Vec shuffle(Vec v, const std::array<std::uint8_t, 16>& s) noexcept {
  return table_lookup(v, constant(s));
}

// The sixteen entries of table at each byte's index (0 where the index has its top bit set).
KZR_VPERM_TARGET static inline Vec lookup(const std::array<std::uint8_t, 16>& table,
                                          Vec index) noexcept {
  return table_lookup(constant(table), index);
}

KZR_VPERM_TARGET static inline Vec load_words(const std::uint32_t* words) noexcept {
  std::uint8_t bytes[kBlockBytes];
  std::memcpy(bytes, words, sizeof bytes);
  return shuffle(load(bytes), kSwapWords);
}

KZR_VPERM_TARGET static inline void store_words(Vec v, std::uint32_t* words) noexcept {
  std::uint8_t bytes[kBlockBytes];
  store(shuffle(v, kSwapWords), bytes);
  std::memcpy(words, bytes, sizeof bytes);
}

// GF(2^4) modulo z^4 + z + 1, whose powers of z run through every non-zero element.
static constexpr std::uint8_t gf16_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (int i = 0; i < 4; ++i) {
    if ((b >> i & 1) != 0) product = static_cast<std::uint8_t>(product ^ a);
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 8) != 0 ? 0x13 : 0));
  }
  return product;
}

// GF(2^8) as GF(2^4)[Y] / (Y^2 + Y + lambda), lambda the first value that leaves it irreducible;
// a byte holds a Y + b as a in its high nibble and b in its low one.
static constexpr std::uint8_t kLambda = [] {
  for (std::uint8_t l = 1;; ++l) {
    bool root = false;
    for (std::uint8_t t = 0; t < 16; ++t) root = root || (gf16_mul(t, t) ^ t ^ l) == 0;
    if (!root) return l;
  }
}();

// (a Y + b)(c Y + d) = (ac + ad + bc) Y + (ac lambda + bd), as Y^2 = Y + lambda.
static constexpr std::uint8_t tower_mul(std::uint8_t x, std::uint8_t y) {
  const auto a = static_cast<std::uint8_t>(x >> 4);
  const auto b = static_cast<std::uint8_t>(x & 15);
  const auto c = static_cast<std::uint8_t>(y >> 4);
  const auto d = static_cast<std::uint8_t>(y & 15);
  const std::uint8_t ac = gf16_mul(a, c);
  return static_cast<std::uint8_t>((ac ^ gf16_mul(a, d) ^ gf16_mul(b, c)) << 4 |
                                   (gf16_mul(ac, kLambda) ^ gf16_mul(b, d)));
}

// The isomorphism from the AES field: x goes to a root of x^8 + x^4 + x^3 + x + 1 in the tower,
// and with it every sum of powers of x.
static constexpr ByteTable kToTower = [] {
  std::uint8_t root = 2;
  for (std::array<std::uint8_t, 9> p{};; ++root) {
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = tower_mul(p[i - 1], root);
    if ((p[8] ^ p[4] ^ p[3] ^ p[1] ^ p[0]) == 0) break;
  }
  std::array<std::uint8_t, 8> powers{1};
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = tower_mul(powers[i - 1], root);
  ByteTable map{};
  for (std::size_t u = 0; u < 256; ++u) {
    for (std::size_t i = 0; i < 8; ++i) {
      if ((u >> i & 1) != 0) map[u] = static_cast<std::uint8_t>(map[u] ^ powers[i]);
    }
  }
  return map;
}();
static constexpr ByteTable kFromTower = invert(kToTower);

// FIPS-197 5.1.1, the affine map of the S-box, and its inverse.
static constexpr ByteTable kAffine = [] {
  ByteTable t{};
  for (std::size_t v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    t[v] =
        static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
  }
  return t;
}();
static constexpr ByteTable kInvAffine = invert(kAffine);

using Nibbles = std::array<std::uint8_t, 16>;

template <typename F>
static constexpr Nibbles nibble_table(F f) {
  Nibbles t{};
  for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(f(i));
  return t;
}

// A logarithm of 0 that every sum keeps at 0xe1 or above, so its exponential is a zero lookup.
static constexpr std::uint8_t kLogOfZero = 0xf0;
alignas(16) static constexpr Nibbles kExp = nibble_table([](std::size_t i) {
  std::uint8_t p = 1;
  for (std::size_t k = 0; k < i % 15; ++k) p = gf16_mul(p, 2);
  return p;
});
alignas(16) static constexpr Nibbles kLog = nibble_table([](std::size_t v) {
  for (std::size_t i = 0; i < 15; ++i) {
    if (kExp[i] == v) return i;
  }
  return std::size_t{kLogOfZero};
});
alignas(16) static constexpr Nibbles kLogOfInverse = nibble_table([](std::size_t v) {
  return v == 0 ? std::size_t{kLogOfZero} : (15 - kLog[v]) % 15;
});
alignas(16) static constexpr Nibbles kSquare = nibble_table([](std::size_t v) {
  return gf16_mul(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v));
});
alignas(16) static constexpr Nibbles kLambdaSquare = nibble_table([](std::size_t v) {
  return gf16_mul(kSquare[v], kLambda);
});

// One direction of the S-box around the inversion in the tower: `in` takes a byte into it (a, b
// from the low and the high nibble, XORed), `out` back from c, d of the inverse.
struct SboxTables {
  Nibbles a_low, a_high, b_low, b_high, out_c, out_d;
};

// in and out are affine: a byte's image is the image of its low nibble XOR the image of its high
// nibble with the image of 0 taken out, which the low-nibble tables keep.
template <typename In, typename Out>
static constexpr SboxTables sbox_tables(In in, Out out) {
  const auto high = [](auto map, std::size_t h) { return map(h << 4) ^ map(0); };
  return {nibble_table([&](std::size_t l) { return in(l) / 16; }),
          nibble_table([&](std::size_t h) { return high(in, h) / 16; }),
          nibble_table([&](std::size_t l) { return in(l) % 16; }),
          nibble_table([&](std::size_t h) { return high(in, h) % 16; }),
          nibble_table([&](std::size_t c) { return high(out, c); }),
          nibble_table([&](std::size_t d) { return out(d); })};
}

// S = A(inv(x)); S^-1 = inv(A^-1(y)).
alignas(16) static constexpr SboxTables kForward =
    sbox_tables([](std::size_t u) { return kToTower[u]; },
                [](std::size_t w) { return kAffine[kFromTower[w]]; });
alignas(16) static constexpr SboxTables kInverse =
    sbox_tables([](std::size_t y) { return kToTower[kInvAffine[y]]; },
                [](std::size_t w) { return kFromTower[w]; });

// The same steps on one byte, so the compiler checks every entry of both directions.
static constexpr std::uint8_t substitute_byte(const SboxTables& t, std::uint8_t v) {
  const auto exp_sum = [](std::size_t x, std::size_t y) -> std::uint8_t {
    const std::size_t sum = x + y > 0xff ? 0xff : x + y;
    const std::size_t reduced = sum >= 15 ? sum - 15 : sum;
    return reduced >= 0x80 ? 0 : kExp[reduced & 15];
  };
  const std::uint8_t a = t.a_low[v & 15] ^ t.a_high[v >> 4];
  const std::uint8_t b = t.b_low[v & 15] ^ t.b_high[v >> 4];
  const std::uint8_t norm = kLambdaSquare[a] ^ kSquare[b] ^ exp_sum(kLog[a], kLog[b]);
  const std::uint8_t c = exp_sum(kLog[a], kLogOfInverse[norm]);
  const std::uint8_t d = exp_sum(kLog[a ^ b], kLogOfInverse[norm]);
  return t.out_c[c] ^ t.out_d[d];
}
static_assert([] {
  for (std::size_t v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    if (substitute_byte(kForward, b) != kSbox[v] || substitute_byte(kInverse, b) != kInvSbox[v]) {
      return false;
    }
  }
  return true;
}());

// The exponential of a sum of logarithms, modulo 15: min(s, s - 15) is s - 15 exactly where s
// is 15 or more, and a sum with the logarithm of 0 stays at 0xe1 or above.
KZR_VPERM_TARGET static inline Vec exp_sum(Vec log_x, Vec log_y) noexcept {
  const Vec sum = adds_u8(log_x, log_y);
  return lookup(kExp, min_u8(sum, sub_u8(sum, splat_u8(15))));
}

// (a Y + b)^-1 = (a Y + (a + b)) / (lambda a^2 + ab + b^2), and 0 for 0.
KZR_VPERM_TARGET static inline Vec substitute(const SboxTables& t, Vec v) noexcept {
  const Vec low = v & splat_u8(0x0f);
  const Vec high = high_nibbles(v);
  const Vec a = lookup(t.a_low, low) ^ lookup(t.a_high, high);
  const Vec b = lookup(t.b_low, low) ^ lookup(t.b_high, high);
  const Vec log_a = lookup(kLog, a);
  const Vec norm = lookup(kLambdaSquare, a) ^ lookup(kSquare, b) ^ exp_sum(log_a, lookup(kLog, b));
  const Vec log_inverse = lookup(kLogOfInverse, norm);
  const Vec c = exp_sum(log_a, log_inverse);
  const Vec d = exp_sum(lookup(kLog, a ^ b), log_inverse);
  return lookup(t.out_c, c) ^ lookup(t.out_d, d);
}

// Every byte times x in GF(2^8): doubled, and 0x1b added where the top bit fell off.
KZR_VPERM_TARGET static inline Vec times_x(Vec v) noexcept {
  return add_u8(v, v) ^ (top_bit_mask(v) & splat_u8(0x1b));
}

// s'_r = 2 (s_r + s_{r+1}) + s_{r+1} + (s_{r+2} + s_{r+3}), for every column at once.
KZR_VPERM_TARGET static inline Vec mix_columns(Vec v) noexcept {
  const Vec next = shuffle(v, kNextRow);
  const Vec a = v ^ next;
  return times_x(a) ^ next ^ shuffle(a, kRowAfterNext);
}

// MixColumns after multiplying each column by 4x^2 + 5: s_r += 4 (s_r + s_{r+2}).
KZR_VPERM_TARGET static inline Vec inv_mix_columns(Vec v) noexcept {
  const Vec a = v ^ shuffle(v, kRowAfterNext);
  return mix_columns(v ^ times_x(times_x(a)));
}

// The round keys of one call in block byte order, wiped when the call ends.
namespace {
template <unsigned kNr>
struct RoundKeys {
  KZR_VPERM_TARGET explicit RoundKeys(const std::uint32_t* schedule) noexcept {
    for (unsigned i = 0; i <= kNr; ++i) k[i] = load_words(schedule + 4 * i);
  }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;
  ~RoundKeys() { kzr::secure_wipe(k, sizeof k); }

  Vec k[kNr + 1];
};

// Blocks at once in the parallel modes, so the shuffles of one hide the latency of another.
constexpr std::size_t kLanes = 4;
}  // namespace

// The FIPS-197 cipher with the Ek keys, or the equivalent inverse cipher with the Dk keys, on
// kCount blocks side by side.
template <bool kEncrypt, unsigned kNr, std::size_t kCount>
KZR_VPERM_TARGET static inline void run_rounds(const Vec* k, Vec* b) noexcept {
#pragma GCC unroll 4
  for (std::size_t j = 0; j < kCount; ++j) b[j] ^= k[0];
  for (unsigned r = 1; r <= kNr; ++r) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kCount; ++j) {
      Vec s = kEncrypt ? shuffle(substitute(kForward, b[j]), kShiftRows)
                       : shuffle(substitute(kInverse, b[j]), kInvShiftRows);
      if (r != kNr) s = kEncrypt ? mix_columns(s) : inv_mix_columns(s);
      b[j] = s ^ k[r];
    }
  }
}

// ECB in either direction: kLanes blocks at a time, then the rest one by one. Each group is read
// whole before it is written, so in place works.
template <bool kEncrypt, unsigned kNr>
KZR_VPERM_TARGET static inline void ecb(const Vec* k, const std::uint8_t* in, std::uint8_t* out,
                                        std::size_t blocks) noexcept {
  for (; blocks >= kLanes;
       blocks -= kLanes, in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
    Vec b[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) b[j] = load(in + j * kBlockBytes);
    run_rounds<kEncrypt, kNr, kLanes>(k, b);
    for (std::size_t j = 0; j < kLanes; ++j) store(b[j], out + j * kBlockBytes);
  }
  for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
    Vec b = load(in);
    run_rounds<kEncrypt, kNr, 1>(k, &b);
    store(b, out);
  }
}

KZR_VPERM_TARGET static void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                            std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_VPERM_TARGET {
            const RoundKeys<kNr> keys(ctx.Ek);
            if (ctx.Mode == 0) {
              ecb<true, kNr>(keys.k, in, out, blocks);
              return;
            }
            // CBC encryption is one chain, a block at a time.
            Vec chain = load_words(ctx.Iv);
            for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
              chain ^= load(in);
              run_rounds<true, kNr, 1>(keys.k, &chain);
              store(chain, out);
            }
            store_words(chain, ctx.Iv);
          },
      ctx, in, out, blocks);
}

KZR_VPERM_TARGET static void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                            std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_VPERM_TARGET {
            const RoundKeys<kNr> keys(ctx.Dk);
            if (ctx.Mode == 0) {
              ecb<false, kNr>(keys.k, in, out, blocks);
              return;
            }
            // CBC decryption is parallel: every block needs only its own and the previous
            // ciphertext.
            Vec chain = load_words(ctx.Iv);
            for (; blocks >= kLanes;
                 blocks -= kLanes, in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
              Vec c[kLanes];
              Vec b[kLanes];
              for (std::size_t j = 0; j < kLanes; ++j) b[j] = c[j] = load(in + j * kBlockBytes);
              run_rounds<false, kNr, kLanes>(keys.k, b);
              store(b[0] ^ chain, out);
              for (std::size_t j = 1; j < kLanes; ++j) {
                store(b[j] ^ c[j - 1], out + j * kBlockBytes);
              }
              chain = c[kLanes - 1];
            }
            for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
              const Vec c = load(in);
              Vec b = c;
              run_rounds<false, kNr, 1>(keys.k, &b);
              store(b ^ chain, out);
              chain = c;
            }
            store_words(chain, ctx.Iv);
          },
      ctx, in, out, blocks);
}

// kCount keystream blocks from the counter block at next, XORed into in, giving out.
template <unsigned kNr, std::size_t kCount>
KZR_VPERM_TARGET static inline void ctr_group(const Vec* k, Vec& next, const std::uint8_t* in,
                                              std::uint8_t* out) noexcept {
  // A bytewise add on the last byte alone: it wraps without carry into byte 14.
  const Vec one = constant(kLastByteOne);
  Vec b[kCount];
  for (std::size_t j = 0; j < kCount; ++j, next = add_u8(next, one)) b[j] = next;
  run_rounds<true, kNr, kCount>(k, b);
  for (std::size_t j = 0; j < kCount; ++j) {
    store(b[j] ^ load(in + j * kBlockBytes), out + j * kBlockBytes);
  }
}

KZR_VPERM_TARGET static void ctr_xor(const AesCtx& ctx, const std::uint8_t* counter,
                                     const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks) KZR_VPERM_TARGET {
        const RoundKeys<kNr> keys(ctx.Ek);
        Vec next = load(counter);
        for (; blocks >= kLanes;
             blocks -= kLanes, in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
          ctr_group<kNr, kLanes>(keys.k, next, in, out);
        }
        for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
          ctr_group<kNr, 1>(keys.k, next, in, out);
        }
      },
      ctx, counter, in, out, blocks);
}

// The S-box works byte by byte, so the byte order within the word does not matter.
KZR_VPERM_TARGET static std::uint32_t sub_word(std::uint32_t w) noexcept {
  return to_word(substitute(kForward, from_word(w)));
}

KZR_VPERM_TARGET static void inv_mix_round_key(const std::uint32_t* in,
                                               std::uint32_t* out) noexcept {
  store_words(inv_mix_columns(load_words(in)), out);
}

const PathOps kVpermPath = {sub_word, inv_mix_round_key, encrypt_blocks, decrypt_blocks, ctr_xor};

}  // namespace cipher

#endif
