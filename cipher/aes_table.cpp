// The T-table path: FIPS-197 with each round as sixteen lookups in Te0-Te3 (Td0-Td3) and the
// last one in Te4 (Td4) with byte masks. Its lookups are indexed by key and data bytes, so it is
// not constant-time; the library takes it where the AES instructions are missing.
#include "aes_internal.h"
#include "aes_tables.h"

// No target attribute: plain code.
#define KZR_MODES_TARGET
#include "aes_schedule.h"

namespace cipher {

// Byte kRow of a word, counted from the most significant one.
template <int kRow>
static std::size_t byte_of(std::uint32_t w) noexcept {
  return (w >> (24 - 8 * kRow)) & 0xffU;
}

static Block xor_blocks(const Block& a, const Block& b) noexcept {
  return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
}

// The two directions of the table cipher. Row r of output column c comes from input column
// c + kShift * r (ShiftRows moves rows left, InvShiftRows right); the four round tables fold in
// SubBytes and MixColumns (or their inverses), the last table only the substitution.
struct Forward {
  static constexpr std::size_t kShift = 1;
  static constexpr const WordTable& kT0 = Te0;
  static constexpr const WordTable& kT1 = Te1;
  static constexpr const WordTable& kT2 = Te2;
  static constexpr const WordTable& kT3 = Te3;
  static constexpr const WordTable& kLast = Te4;
};

struct Inverse {
  static constexpr std::size_t kShift = 3;
  static constexpr const WordTable& kT0 = Td0;
  static constexpr const WordTable& kT1 = Td1;
  static constexpr const WordTable& kT2 = Td2;
  static constexpr const WordTable& kT3 = Td3;
  static constexpr const WordTable& kLast = Td4;
};

// Left to itself the compiler folds a column's five terms into one serial chain, four XORs deep
// after the lookups. The empty asm hides two halves from it, which leaves two XORs: CBC
// encryption waits on every round.
static inline void keep_apart(std::uint32_t& a, std::uint32_t& b) noexcept {
  asm("" : "+r"(a), "+r"(b));
}

// Column kCol of a full round; fixed indices keep the state in registers.
template <typename D, std::size_t kCol>
[[gnu::always_inline]] static inline std::uint32_t round_column(const Block& s,
                                                                std::uint32_t key) noexcept {
  std::uint32_t a = D::kT0[byte_of<0>(s[kCol])] ^ key;
  a ^= D::kT1[byte_of<1>(s[(kCol + D::kShift) % 4])];
  std::uint32_t b = D::kT2[byte_of<2>(s[(kCol + 2 * D::kShift) % 4])] ^
                    D::kT3[byte_of<3>(s[(kCol + 3 * D::kShift) % 4])];
  keep_apart(a, b);
  return a ^ b;
}

// Column kCol of the last round, which has no (Inv)MixColumns.
template <typename D, std::size_t kCol>
[[gnu::always_inline]] static inline std::uint32_t last_column(const Block& s,
                                                               std::uint32_t key) noexcept {
  return (D::kLast[byte_of<0>(s[kCol])] & 0xff000000U) ^
         (D::kLast[byte_of<1>(s[(kCol + D::kShift) % 4])] & 0x00ff0000U) ^
         (D::kLast[byte_of<2>(s[(kCol + 2 * D::kShift) % 4])] & 0x0000ff00U) ^
         (D::kLast[byte_of<3>(s[(kCol + 3 * D::kShift) % 4])] & 0x000000ffU) ^ key;
}

// The whole cipher, unrolled for kNr rounds so every round key sits at a constant offset.
template <typename D, unsigned kNr>
[[gnu::always_inline]] static inline Block run_rounds(const std::uint32_t* rk,
                                                      const Block& in) noexcept {
  Block s = xor_blocks(in, {rk[0], rk[1], rk[2], rk[3]});
#pragma GCC unroll 14
  for (unsigned round = 1; round < kNr; ++round) {
    const std::uint32_t* k = rk + 4 * round;
    s = {round_column<D, 0>(s, k[0]), round_column<D, 1>(s, k[1]), round_column<D, 2>(s, k[2]),
         round_column<D, 3>(s, k[3])};
  }
  const std::uint32_t* k = rk + 4 * kNr;
  return {last_column<D, 0>(s, k[0]), last_column<D, 1>(s, k[1]), last_column<D, 2>(s, k[2]),
          last_column<D, 3>(s, k[3])};
}

static Block iv_of(const AesCtx& ctx) noexcept {
  return {ctx.Iv[0], ctx.Iv[1], ctx.Iv[2], ctx.Iv[3]};
}

// The mode is tested once per call, and the chaining value stays in registers for the whole
// buffer; it is written back once at the end.
static void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
        const std::uint32_t* rk = ctx.Ek;
        if (ctx.Mode == 0) {
          for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
            store_block(run_rounds<Forward, kNr>(rk, load_block(in)), out);
          }
          return;
        }
        Block chain = iv_of(ctx);
        for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
          chain = run_rounds<Forward, kNr>(rk, xor_blocks(load_block(in), chain));
          store_block(chain, out);
        }
        set_iv(ctx, chain);
      },
      ctx, in, out, blocks);
}

static void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
        const std::uint32_t* rk = ctx.Dk;
        if (ctx.Mode == 0) {
          for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
            store_block(run_rounds<Inverse, kNr>(rk, load_block(in)), out);
          }
          return;
        }
        Block chain = iv_of(ctx);
        for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
          // Keep the ciphertext before the output may overwrite it in place.
          const Block ciphertext = load_block(in);
          store_block(xor_blocks(run_rounds<Inverse, kNr>(rk, ciphertext), chain), out);
          chain = ciphertext;
        }
        set_iv(ctx, chain);
      },
      ctx, in, out, blocks);
}

static void ctr_xor(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                    std::uint8_t* out, std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks) {
        const Block start = load_block(counter);
        for (std::size_t j = 0; j < blocks; ++j, in += kBlockBytes, out += kBlockBytes) {
          Block block = start;
          // The last byte alone advances, without carry into byte 14.
          block[3] =
              (start[3] & 0xffffff00U) | ((start[3] + static_cast<std::uint32_t>(j)) & 0xffU);
          store_block(xor_blocks(load_block(in), run_rounds<Forward, kNr>(ctx.Ek, block)), out);
        }
      },
      ctx, counter, in, out, blocks);
}

// SubWord through the substitution bytes of Te4 (FIPS-197 5.2).
static std::uint32_t sub_word(std::uint32_t w) noexcept {
  return (Te4[byte_of<0>(w)] & 0xff000000U) ^ (Te4[byte_of<1>(w)] & 0x00ff0000U) ^
         (Te4[byte_of<2>(w)] & 0x0000ff00U) ^ (Te4[byte_of<3>(w)] & 0x000000ffU);
}

// InvMixColumns of one column: Td0..Td3 apply InvSubBytes, so feed them S[b] to cancel it.
static std::uint32_t inv_mix_column(std::uint32_t w) noexcept {
  return Td0[Te4[byte_of<0>(w)] & 0xffU] ^ Td1[Te4[byte_of<1>(w)] & 0xffU] ^
         Td2[Te4[byte_of<2>(w)] & 0xffU] ^ Td3[Te4[byte_of<3>(w)] & 0xffU];
}

static void inv_mix_round_key(const std::uint32_t* in, std::uint32_t* out) noexcept {
  for (std::size_t j = 0; j < 4; ++j) {
    out[j] = inv_mix_column(in[j]);
  }
}

const PathOps kTablePath = {expand_key<sub_word>, invert_schedule<inv_mix_round_key>,
                            encrypt_blocks, decrypt_blocks, ctr_xor};

}  // namespace cipher
