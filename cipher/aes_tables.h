// Lookup tables of the T-table AES, generated at compile time and private to the cipher unit.
//
// Words hold their first byte most significant. The tables are indexed by key and data bytes,
// so every lookup is data-dependent: the table path is not constant-time. Each word table starts
// on a cache line, so it fills exactly sixteen of them.
#ifndef KZR_CIPHER_AES_TABLES_H
#define KZR_CIPHER_AES_TABLES_H

#include <array>
#include <cstdint>

namespace cipher {

using ByteTable = std::array<std::uint8_t, 256>;
using WordTable = std::array<std::uint32_t, 256>;

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (FIPS-197 4.2.1).
constexpr std::uint8_t xtime(std::uint8_t b) {
  return static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) != 0 ? 0x1b : 0x00));
}

constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (; b != 0; b = static_cast<std::uint8_t>(b >> 1), a = xtime(a)) {
    if ((b & 1) != 0) {
      product = static_cast<std::uint8_t>(product ^ a);
    }
  }
  return product;
}

constexpr std::uint8_t rotl8(std::uint8_t b, int n) {
  return static_cast<std::uint8_t>((b << n) | (b >> (8 - n)));
}

// FIPS-197 5.1.1: the multiplicative inverse (0 for 0) followed by the affine map. The inverse
// comes from log/antilog tables to the generator 3.
constexpr ByteTable make_sbox() {
  ByteTable exp{};
  ByteTable log{};
  std::uint8_t g = 1;
  for (int i = 0; i < 255; ++i) {
    exp[static_cast<std::size_t>(i)] = g;
    log[g] = static_cast<std::uint8_t>(i);
    g = gf_mul(g, 3);
  }
  ByteTable sbox{};
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t inv =
        x == 0 ? 0 : exp[static_cast<std::size_t>((255 - log[static_cast<std::size_t>(x)]) % 255)];
    sbox[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(
        inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return sbox;
}

// The inverse of a permutation of bytes, such as the S-box.
template <std::size_t kSize>
constexpr std::array<std::uint8_t, kSize> invert(const std::array<std::uint8_t, kSize>& map) {
  std::array<std::uint8_t, kSize> inverse{};
  for (std::size_t x = 0; x < kSize; ++x) inverse[map[x]] = static_cast<std::uint8_t>(x);
  return inverse;
}

constexpr std::uint32_t pack(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return static_cast<std::uint32_t>(b0) << 24 | static_cast<std::uint32_t>(b1) << 16 |
         static_cast<std::uint32_t>(b2) << 8 | b3;
}

constexpr std::uint32_t rotr32(std::uint32_t w, int n) { return w >> n | w << (32 - n); }

// One MixColumns (or InvMixColumns) column for a single non-zero input byte: the byte times
// each coefficient, first row on top.
constexpr WordTable make_column_table(const ByteTable& sub, std::uint8_t c0, std::uint8_t c1,
                                      std::uint8_t c2, std::uint8_t c3) {
  WordTable t{};
  for (std::size_t x = 0; x < 256; ++x) {
    const std::uint8_t s = sub[x];
    t[x] = pack(gf_mul(s, c0), gf_mul(s, c1), gf_mul(s, c2), gf_mul(s, c3));
  }
  return t;
}

// The other three round tables are the first one turned by a byte per row of the state.
constexpr WordTable rotate_table(const WordTable& t, int bits) {
  WordTable r{};
  for (std::size_t x = 0; x < 256; ++x) {
    r[x] = rotr32(t[x], bits);
  }
  return r;
}

constexpr WordTable make_spread_table(const ByteTable& sub) {
  return make_column_table(sub, 1, 1, 1, 1);
}

inline constexpr ByteTable kSbox = make_sbox();
inline constexpr ByteTable kInvSbox = invert(kSbox);

// The four round tables and the last-round table of one direction.
using RoundTables = std::array<WordTable, 5>;

constexpr RoundTables make_round_tables(const ByteTable& sub, std::uint8_t c0, std::uint8_t c1,
                                        std::uint8_t c2, std::uint8_t c3) {
  const WordTable t0 = make_column_table(sub, c0, c1, c2, c3);
  return {t0, rotate_table(t0, 8), rotate_table(t0, 16), rotate_table(t0, 24),
          make_spread_table(sub)};
}

// The tables of each direction lie together, so a round reaches all of them from one base
// address with constant offsets.
alignas(64) inline constexpr RoundTables kEncryptTables = make_round_tables(kSbox, 2, 1, 1, 3);
alignas(64) inline constexpr RoundTables kDecryptTables = make_round_tables(kInvSbox, 0x0e, 0x09,
                                                                            0x0d, 0x0b);

inline constexpr const WordTable& Te0 = kEncryptTables[0];
inline constexpr const WordTable& Te1 = kEncryptTables[1];
inline constexpr const WordTable& Te2 = kEncryptTables[2];
inline constexpr const WordTable& Te3 = kEncryptTables[3];
inline constexpr const WordTable& Te4 = kEncryptTables[4];

inline constexpr const WordTable& Td0 = kDecryptTables[0];
inline constexpr const WordTable& Td1 = kDecryptTables[1];
inline constexpr const WordTable& Td2 = kDecryptTables[2];
inline constexpr const WordTable& Td3 = kDecryptTables[3];
inline constexpr const WordTable& Td4 = kDecryptTables[4];

// Round constants x^i, i = 0..9, in the top byte (FIPS-197 5.2).
inline constexpr std::array<std::uint32_t, 10> rcon = [] {
  std::array<std::uint32_t, 10> r{};
  std::uint8_t x = 1;
  for (auto& word : r) {
    word = pack(x, 0, 0, 0);
    x = xtime(x);
  }
  return r;
}();

// Published entries (FIPS-197 figures 7 and 14, and the well-known first words of each table).
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed &&
              kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0x63] == 0x00 && kInvSbox[0xff] == 0x7d);
static_assert(Te0[0x00] == 0xc66363a5 && Te0[0xff] == 0x2c16163a);
static_assert(Te1[0x00] == 0xa5c66363 && Te2[0x00] == 0x63a5c663 && Te3[0x00] == 0x6363a5c6);
static_assert(Te4[0x00] == 0x63636363 && Te4[0xff] == 0x16161616);
static_assert(Td0[0x00] == 0x51f4a750 && Td0[0xff] == 0xd0b85742);
static_assert(Td1[0x00] == 0x5051f4a7 && Td2[0x00] == 0xa75051f4 && Td3[0x00] == 0xf4a75051);
static_assert(Td4[0x00] == 0x52525252 && Td4[0xff] == 0x7d7d7d7d);
static_assert(rcon[0] == 0x01000000 && rcon[7] == 0x80000000 && rcon[8] == 0x1b000000 &&
              rcon[9] == 0x36000000);

}  // namespace cipher

#endif
