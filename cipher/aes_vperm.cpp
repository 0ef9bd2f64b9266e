// The vector-permute path: AES on byte shuffles, constant-time where the AES instructions are
// missing: SSSE3's PSHUFB on x86, NEON's TBL on 64-bit ARM. Either looks sixteen bytes up at
// once in a 16-byte register, which is a table of sixteen entries indexed by nibbles. The S-box
// goes through GF(2^8) as a field over GF(2^4), after Hamburg's vector-permute AES: the state
// between rounds is held in that field's basis, its inverse takes five nibble lookups, and tables
// from the inverse's two nibbles give the S-box's output already times 1 and 2 (times 9, 11, 13
// and 14 for decryption) and in the state's basis, so MixColumns is three shuffles and XORs. The
// round keys take the same basis and the affine constants within each call. No branch and no
// memory index depends on a key or data byte. The key set-up takes SubWord from the same S-box.
//
// On x86 only the functions of this file carry the target attribute, as on the hardware path;
// every 64-bit ARM has NEON.
#include "aes_internal.h"

#if KZR_CIPHER_VPERM

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KZR_VPERM_TARGET __attribute__((target("ssse3")))
#else
#include <arm_neon.h>
#define KZR_VPERM_TARGET
#endif
#define KZR_MODES_TARGET KZR_VPERM_TARGET

#include "aes_modes.h"
#include "aes_schedule.h"
#include "aes_tables.h"

namespace cipher {

// The few byte-vector operations the path needs, on each instruction set. XOR and AND are the
// compilers' own vector operators.
#if defined(__x86_64__) || defined(__i386__)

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

using Vec = uint8x16_t;

static inline Vec load(const std::uint8_t* bytes) noexcept { return vld1q_u8(bytes); }
static inline void store(Vec v, std::uint8_t* bytes) noexcept { vst1q_u8(bytes, v); }

// Byte k of the result is byte index[k] of table, or 0 where index[k] is 16 or above.
static inline Vec table_lookup(Vec table, Vec index) noexcept { return vqtbl1q_u8(table, index); }

static inline Vec splat_u8(std::uint8_t b) noexcept { return vdupq_n_u8(b); }
static inline Vec high_nibbles(Vec v) noexcept { return vshrq_n_u8(v, 4); }
static inline Vec add_u8(Vec a, Vec b) noexcept { return vaddq_u8(a, b); }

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
using Shuffle = std::array<std::uint8_t, 16>;

template <typename From>
static constexpr Shuffle shuffle_of(From from) {
  Shuffle s{};
  for (std::size_t k = 0; k < 16; ++k) s[k] = static_cast<std::uint8_t>(from(k));
  return s;
}

// Byte k of a block is row k % 4 of column k / 4.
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

// The rounds never move bytes for ShiftRows: after r rounds, byte k of the cipher's state sits
// at byte order[r][k] of the register, order[r + 1] being order[r] after (Inv)ShiftRows. So
// MixColumns' first term stays in place, and its other three (row r + m of each column in row r)
// take one shuffle each, which repeats every four rounds, as do the orders.

static constexpr Shuffle compose(const Shuffle& first, const Shuffle& then) {
  return shuffle_of([&](std::size_t k) { return first[then[k]]; });
}

template <bool kEncrypt>
static constexpr Shuffle shifted_rows(std::size_t m) {
  return shuffle_of([m](std::size_t k) {
    const std::size_t row = (k + m) % 4;
    const std::size_t column = k / 4 + (kEncrypt ? row : 4 - row);
    return 4 * (column % 4) + row;
  });
}

template <bool kEncrypt>
static constexpr Shuffle order(std::size_t rounds) {
  Shuffle s = shuffle_of([](std::size_t k) { return k; });
  for (std::size_t r = 0; r < rounds; ++r) s = compose(s, shifted_rows<kEncrypt>(0));
  return s;
}

namespace {
struct Orders {
  // The state after r rounds in the cipher's byte order, and a round key into the register's.
  std::array<Shuffle, 4> to_block, from_block;
  // MixColumns' terms m = 1, 2, 3 in round r + 1.
  std::array<std::array<Shuffle, 3>, 4> mix;
};
}  // namespace

template <bool kEncrypt>
static constexpr Orders orders() {
  Orders o{};
  for (std::size_t r = 0; r < 4; ++r) {
    o.to_block[r] = order<kEncrypt>(r);
    o.from_block[r] = invert(o.to_block[r]);
    for (std::size_t m = 1; m < 4; ++m) {
      o.mix[r][m - 1] = compose(compose(order<kEncrypt>(r), shifted_rows<kEncrypt>(m)),
                                invert(order<kEncrypt>(r + 1)));
    }
  }
  return o;
}
alignas(16) static constexpr Orders kForwardOrders = orders<true>();
alignas(16) static constexpr Orders kInverseOrders = orders<false>();

KZR_VPERM_TARGET static inline Vec constant(const Shuffle& bytes) noexcept {
  return load(bytes.data());
}

KZR_VPERM_TARGET static inline Vec shuffle(Vec v, const Shuffle& s) noexcept {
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

// GF(2^4) modulo z^4 + z + 1.
static constexpr std::uint8_t gf16_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (int i = 0; i < 4; ++i) {
    if ((b >> i & 1) != 0) product = static_cast<std::uint8_t>(product ^ a);
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 8) != 0 ? 0x13 : 0));
  }
  return product;
}

static constexpr std::uint8_t gf16_inverse(std::uint8_t a) {
  for (std::uint8_t b = 1; b < 16; ++b) {
    if (gf16_mul(a, b) == 1) return b;
  }
  return 0;
}

// GF(2^8) as GF(2^4)[Y] / (Y^2 + Y + lambda), lambda the first value that leaves it irreducible;
// a byte holds p Y + q as p in its high nibble and q in its low one.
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

// The linear part of the S-box's affine map (FIPS-197 5.1.1), and its inverse.
static constexpr std::uint8_t kAffineConstant = 0x63;
static constexpr ByteTable kAffine = [] {
  ByteTable t{};
  for (std::size_t v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    t[v] = static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4));
  }
  return t;
}();
static constexpr ByteTable kInvAffine = invert(kAffine);

// The state between rounds: p Y + q held as (lambda p, q), so that with i = lambda p, k = q and
// j = i + k the inverse comes from nibble inverses alone (Hamburg's vector-permute AES):
//   io = j + 1/(1/i + a/k),  jo = i + 1/(1/j + a/k),  a = 1/lambda,
// whose reciprocals give the inverse c Y + d as d = 1/io, c = lambda/jo + (lambda + 1)/io.
// A nibble's inverse of 0 is 0x80, which XOR with nibbles keeps at 0x80 to 0x8f, where both
// PSHUFB and TBL look up 0: exactly the cases where a term of the formula is infinite and its
// reciprocal 0. (Both terms infinite, 0x80 ^ 0x80, happens for the zero byte alone, whose
// inverse is 0 either way.)
static constexpr std::uint8_t kInfinity = 0x80;
static constexpr ByteTable kToState = [] {
  ByteTable t{};
  for (std::size_t x = 0; x < 256; ++x) {
    const std::uint8_t tower = kToTower[x];
    t[x] = static_cast<std::uint8_t>(gf16_mul(kLambda, static_cast<std::uint8_t>(tower >> 4)) << 4 |
                                     (tower & 15));
  }
  return t;
}();

using Nibbles = std::array<std::uint8_t, 16>;

template <typename F>
static constexpr Nibbles nibble_table(F f) {
  Nibbles t{};
  for (std::size_t i = 0; i < 16; ++i)
    t[i] = static_cast<std::uint8_t>(f(static_cast<std::uint8_t>(i)));
  return t;
}

alignas(16) static constexpr Nibbles kNibbleInverse = nibble_table([](std::uint8_t v) {
  return v == 0 ? kInfinity : gf16_inverse(v);
});
alignas(16) static constexpr Nibbles kADivK = nibble_table([](std::uint8_t k) {
  return k == 0 ? kInfinity : gf16_mul(gf16_inverse(kLambda), gf16_inverse(k));
});

// The inverse's share from io and from jo, as bytes of the AES field.
static constexpr std::uint8_t share_of_io(std::uint8_t io) {
  const std::uint8_t r = gf16_inverse(io);
  return kFromTower[static_cast<std::size_t>(gf16_mul(kLambda ^ 1, r) << 4 | r)];
}
static constexpr std::uint8_t share_of_jo(std::uint8_t jo) {
  return kFromTower[static_cast<std::size_t>(gf16_mul(kLambda, gf16_inverse(jo)) << 4)];
}

// A linear map of bytes as its images of the low and of the high nibble.
namespace {
struct ByteMap {
  Nibbles low, high;
};
}  // namespace
template <typename F>
static constexpr ByteMap byte_map(F f) {
  return {nibble_table([&](std::uint8_t l) { return f(l); }),
          nibble_table([&](std::uint8_t h) { return f(static_cast<std::uint8_t>(h << 4)); })};
}

// A linear map of the inverse, looked up from io and jo.
namespace {
struct InverseMap {
  Nibbles io, jo;
};
}  // namespace
template <typename F>
static constexpr InverseMap inverse_map(F f) {
  return {nibble_table([&](std::uint8_t n) { return f(share_of_io(n)); }),
          nibble_table([&](std::uint8_t n) { return f(share_of_jo(n)); })};
}

static constexpr std::uint8_t to_state(std::uint8_t x) { return kToState[x]; }
static constexpr std::uint8_t affine(std::uint8_t x) { return kAffine[x]; }
// Decryption holds its state before the inverse affine map: S^-1(y) = 1/(A^-1(y) + 5), so the
// state is the image of A^-1(y) with the image of 5 added through the round keys.
static constexpr std::uint8_t kInvAffineConstant = kInvAffine[kAffineConstant];
static constexpr std::uint8_t to_inverse_state(std::uint8_t y) { return kToState[kInvAffine[y]]; }

// Encryption: the input into the state; the S-box's linear output times 1 and times 2 in the
// state's form, for MixColumns; the last round's output.
alignas(16) static constexpr ByteMap kEncryptInput = byte_map(to_state);
alignas(16) static constexpr InverseMap kEncryptTimes1 = inverse_map([](std::uint8_t y) {
  return to_state(affine(y));
});
alignas(16) static constexpr InverseMap kEncryptTimes2 = inverse_map([](std::uint8_t y) {
  return to_state(xtime(affine(y)));
});
alignas(16) static constexpr InverseMap kEncryptLast = inverse_map(affine);

// Decryption: InvMixColumns' coefficients 14, 11, 13, 9 on the inverse, in its state's form.
template <std::uint8_t kFactor>
static constexpr InverseMap decrypt_times() {
  return inverse_map([](std::uint8_t w) { return to_inverse_state(gf_mul(w, kFactor)); });
}
alignas(16) static constexpr ByteMap kDecryptInput = byte_map(to_inverse_state);
alignas(16) static constexpr std::array<InverseMap, 4> kDecryptTimes = {
    decrypt_times<14>(), decrypt_times<11>(), decrypt_times<13>(), decrypt_times<9>()};
alignas(16) static constexpr InverseMap kDecryptLast = inverse_map([](std::uint8_t w) {
  return w;
});

// The same steps on one byte, so that the compiler checks both S-boxes on every byte.
namespace {
struct Inverse {
  std::uint8_t io, jo;
};
}  // namespace
// Not constexpr: an index on which the two instruction sets would disagree fails the check.
std::uint8_t index_beyond_both_lookups();
static constexpr std::uint8_t lookup_byte(const Nibbles& t, std::uint8_t index) {
  if (index >= 16 && (index < kInfinity || index > (kInfinity | 15))) {
    return index_beyond_both_lookups();
  }
  return index >= kInfinity ? 0 : t[index];
}
static constexpr Inverse inverse_parts_of_byte(std::uint8_t s) {
  const auto i = static_cast<std::uint8_t>(s >> 4);
  const auto k = static_cast<std::uint8_t>(s & 15);
  const auto j = static_cast<std::uint8_t>(i ^ k);
  const std::uint8_t ak = lookup_byte(kADivK, k);
  const auto iak = static_cast<std::uint8_t>(lookup_byte(kNibbleInverse, i) ^ ak);
  const auto jak = static_cast<std::uint8_t>(lookup_byte(kNibbleInverse, j) ^ ak);
  return {static_cast<std::uint8_t>(lookup_byte(kNibbleInverse, iak) ^ j),
          static_cast<std::uint8_t>(lookup_byte(kNibbleInverse, jak) ^ i)};
}
static constexpr std::uint8_t apply_byte(const InverseMap& t, Inverse v) {
  return lookup_byte(t.io, v.io) ^ lookup_byte(t.jo, v.jo);
}
static_assert([] {
  for (std::size_t v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    const auto inverse_state =
        static_cast<std::uint8_t>(to_inverse_state(b) ^ to_state(kInvAffineConstant));
    if ((apply_byte(kEncryptLast, inverse_parts_of_byte(to_state(b))) ^ kAffineConstant) !=
            kSbox[v] ||
        apply_byte(kDecryptLast, inverse_parts_of_byte(inverse_state)) != kInvSbox[v]) {
      return false;
    }
  }
  return true;
}());

namespace {
struct InverseVec {
  Vec io, jo;
};
}  // namespace

KZR_VPERM_TARGET static inline Vec apply(const ByteMap& t, Vec v) noexcept {
  return lookup(t.low, v & splat_u8(0x0f)) ^ lookup(t.high, high_nibbles(v));
}

KZR_VPERM_TARGET static inline InverseVec inverse_parts(Vec s) noexcept {
  const Vec i = high_nibbles(s);
  const Vec k = s & splat_u8(0x0f);
  const Vec j = i ^ k;
  const Vec ak = lookup(kADivK, k);
  const Vec iak = lookup(kNibbleInverse, i) ^ ak;
  const Vec jak = lookup(kNibbleInverse, j) ^ ak;
  return {lookup(kNibbleInverse, iak) ^ j, lookup(kNibbleInverse, jak) ^ i};
}

KZR_VPERM_TARGET static inline Vec apply(const InverseMap& t, const InverseVec& v) noexcept {
  return lookup(t.io, v.io) ^ lookup(t.jo, v.jo);
}

// One middle round: SubBytes, ShiftRows, MixColumns and the key, from state to state. The sums
// are ordered for the shortest chain: the key and the unmoved term first, the shuffled ones as
// they come.
KZR_VPERM_TARGET static inline Vec encrypt_round(Vec s, const std::array<Shuffle, 3>& mix,
                                                 Vec key) noexcept {
  const InverseVec v = inverse_parts(s);
  const Vec times1 = apply(kEncryptTimes1, v);
  const Vec times2 = apply(kEncryptTimes2, v);
  return ((times2 ^ key) ^ shuffle(times1 ^ times2, mix[0])) ^
         (shuffle(times1, mix[1]) ^ shuffle(times1, mix[2]));
}

KZR_VPERM_TARGET static inline Vec decrypt_round(Vec s, const std::array<Shuffle, 3>& mix,
                                                 Vec key) noexcept {
  const InverseVec v = inverse_parts(s);
  return ((apply(kDecryptTimes[0], v) ^ key) ^ shuffle(apply(kDecryptTimes[1], v), mix[0])) ^
         (shuffle(apply(kDecryptTimes[2], v), mix[1]) ^
          shuffle(apply(kDecryptTimes[3], v), mix[2]));
}

// Every byte times x in GF(2^8): doubled, and 0x1b added where the top bit fell off.
KZR_VPERM_TARGET static inline Vec times_x(Vec v) noexcept {
  return add_u8(v, v) ^ (top_bit_mask(v) & splat_u8(0x1b));
}

// The key set-up's InvMixColumns, on the record's bytes.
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

// The FIPS-197 cipher with the Ek keys, or the equivalent inverse cipher with the Dk keys, on
// kCount blocks side by side.
template <bool kEncrypt, unsigned kNr, std::size_t kCount>
KZR_VPERM_TARGET static inline void run_rounds(const Vec* k, Vec* b) noexcept {
#pragma GCC unroll 4
  for (std::size_t j = 0; j < kCount; ++j) {
    b[j] = apply(kEncrypt ? kEncryptInput : kDecryptInput, b[j]) ^ k[0];
  }
  const Orders& orders = kEncrypt ? kForwardOrders : kInverseOrders;
  for (unsigned r = 1; r < kNr; ++r) {
    const std::array<Shuffle, 3>& mix = orders.mix[(r - 1) % 4];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kCount; ++j) {
      b[j] = kEncrypt ? encrypt_round(b[j], mix, k[r]) : decrypt_round(b[j], mix, k[r]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < kCount; ++j) {
    const Vec out = apply(kEncrypt ? kEncryptLast : kDecryptLast, inverse_parts(b[j]));
    b[j] = shuffle(out, orders.to_block[kNr % 4]) ^ k[kNr];
  }
}

namespace {

// One block per register, four in flight in the parallel modes, so that the shuffles of one hide
// the latency of another.
struct VpermCore {
  using Vec = cipher::Vec;
  using Key = Vec;
  using Block = Vec;
  static constexpr std::size_t kLanes = 1;
  static constexpr std::size_t kGroupBlocks = 4;
  static constexpr bool kTailByHalves = false;

  KZR_VPERM_TARGET static Vec load_words(const std::uint32_t* words) noexcept {
    return cipher::load_words(words);
  }
  KZR_VPERM_TARGET static void store_words(Vec v, std::uint32_t* words) noexcept {
    cipher::store_words(v, words);
  }
  // In the state's form, with the constants of the affine maps: encryption adds the S-box's
  // constant at the end of every round, decryption takes its inverse's out before every
  // inversion. The last key meets the output in block byte order.
  template <bool kEncrypt, unsigned kNr>
  KZR_VPERM_TARGET static Vec round_key(const std::uint32_t* schedule, unsigned i) noexcept {
    const Vec key = load_words(schedule + 4 * i);
    if (i == kNr) return kEncrypt ? key ^ splat_u8(kAffineConstant) : key;
    const Vec form = apply(kEncrypt ? kEncryptInput : kDecryptInput, key);
    const Vec constant =
        splat_u8(kEncrypt ? to_state(kAffineConstant) : to_state(kInvAffineConstant));
    if (i == 0) return kEncrypt ? form : form ^ constant;
    const Orders& orders = kEncrypt ? kForwardOrders : kInverseOrders;
    return shuffle(form ^ constant, orders.from_block[i % 4]);
  }
  KZR_VPERM_TARGET static Vec load_block(const std::uint8_t* bytes) noexcept {
    return cipher::load(bytes);
  }
  template <std::size_t kBlocks>
  KZR_VPERM_TARGET static Vec load(const std::uint8_t* bytes) noexcept {
    return cipher::load(bytes);
  }
  template <std::size_t kBlocks>
  KZR_VPERM_TARGET static void store(Vec v, std::uint8_t* bytes) noexcept {
    cipher::store(v, bytes);
  }
  template <std::size_t kBlocks>
  KZR_VPERM_TARGET static Vec previous(Vec chain, const std::uint8_t* /*bytes*/) noexcept {
    return chain;
  }
  KZR_VPERM_TARGET static Vec xor_blocks(Vec a, Vec b) noexcept { return a ^ b; }
  KZR_VPERM_TARGET static Vec counters(const std::uint8_t* counter) noexcept {
    return cipher::load(counter);
  }
  // A bytewise add on the last byte alone: it wraps without carry into byte 14.
  template <std::size_t kAdd>
  KZR_VPERM_TARGET static Vec add_to_last_bytes(Vec v) noexcept {
    static_assert(kAdd == 1, "one block per register");
    return add_u8(v, constant(kLastByteOne));
  }
  template <bool kEncrypt, unsigned kNr, std::size_t kCount>
  KZR_VPERM_TARGET static void rounds(const Vec* k, Vec* b) noexcept {
    run_rounds<kEncrypt, kNr, kCount>(k, b);
  }

  KZR_VPERM_TARGET static void cbc_encrypt(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                           std::size_t blocks) noexcept {
    cbc_encrypt_one_chain<VpermCore>(ctx, in, out, blocks);
  }
};

}  // namespace

// The S-box works byte by byte, so the byte order within the word does not matter.
KZR_VPERM_TARGET static std::uint32_t sub_word(std::uint32_t w) noexcept {
  const Vec s = apply(kEncryptInput, from_word(w));
  return to_word(apply(kEncryptLast, inverse_parts(s)) ^ splat_u8(kAffineConstant));
}

KZR_VPERM_TARGET static void inv_mix_round_key(const std::uint32_t* in,
                                               std::uint32_t* out) noexcept {
  store_words(inv_mix_columns(load_words(in)), out);
}

KZR_VPERM_TARGET void vperm_call_round_keys(const AesCtx& ctx, bool encrypt,
                                            std::uint8_t* out) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, bool encrypt, std::uint8_t* out) KZR_VPERM_TARGET {
        const auto copy = [out](const Vec* k) KZR_VPERM_TARGET {
          for (unsigned i = 0; i <= kNr; ++i) store(k[i], out + i * kBlockBytes);
        };
        if (encrypt) {
          copy(RoundKeys<VpermCore, true, kNr>(ctx.Ek).k);
        } else {
          copy(RoundKeys<VpermCore, false, kNr>(ctx.Dk).k);
        }
      },
      ctx, encrypt, out);
}

const PathOps kVpermPath = {expand_key<sub_word>, invert_schedule<inv_mix_round_key>,
                            encrypt_blocks<VpermCore>, decrypt_blocks<VpermCore>,
                            ctr_xor<VpermCore>};

}  // namespace cipher

#endif
