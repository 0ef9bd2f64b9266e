// The hardware path on 64-bit ARM: the Crypto Extensions' AES instructions on the record's own
// schedules. No branch and no memory index depends on a key or data byte, so this path is
// constant-time.
//
// AESE adds the round key before SubBytes and ShiftRows, where the x86 instructions add it after
// MixColumns: round r here takes key r, and the last key is a plain XOR. The schedules are the
// same. AESD and AESIMC make the equivalent inverse cipher on Dk in the same way.
//
// As on x86, only the functions of this file carry the target attribute, so the library loads on
// any 64-bit ARM and takes this path only where the kernel reports the instructions.
#include "aes_internal.h"

#if KZR_CIPHER_ARMV8

#include <arm_neon.h>

#if defined(__linux__)
#include <sys/auxv.h>
#endif

#include "common/kzr_secure.h"

#if defined(__clang__)
#define KZR_AES_TARGET __attribute__((target("aes")))
#else
#define KZR_AES_TARGET __attribute__((target("+crypto")))
#endif

namespace cipher {

// The record's words hold their first byte most significant; the instructions take the bytes in
// order, so every word is byte-swapped on its way in and out.
static inline uint8x16_t load_words(const std::uint32_t* words) noexcept {
  return vrev32q_u8(vreinterpretq_u8_u32(vld1q_u32(words)));
}

static inline void store_words(uint8x16_t v, std::uint32_t* words) noexcept {
  vst1q_u32(words, vreinterpretq_u32_u8(vrev32q_u8(v)));
}

static inline uint8x16_t load(const std::uint8_t* bytes) noexcept { return vld1q_u8(bytes); }

static inline void store(uint8x16_t v, std::uint8_t* bytes) noexcept { vst1q_u8(bytes, v); }

// The round keys of one call in the instructions' byte order, wiped when the call ends.
template <unsigned kNr>
struct RoundKeys {
  explicit RoundKeys(const std::uint32_t* schedule) noexcept {
    for (unsigned i = 0; i <= kNr; ++i) {
      k[i] = load_words(schedule + 4 * i);
    }
  }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;
  ~RoundKeys() { kzr::secure_wipe(k, sizeof k); }

  uint8x16_t k[kNr + 1];
};

// Blocks at once in the parallel modes, as on x86: enough independent blocks to keep the AES units
// busy through the latency of each round. With 32 vector registers the keys and the blocks all
// stay in registers.
inline constexpr std::size_t kLanes = 8;

// All kNr rounds on kCount blocks, round by round across the blocks: the FIPS-197 cipher with the
// Ek keys, or the equivalent inverse cipher with the Dk keys.
template <bool kEncrypt, unsigned kNr, std::size_t kCount>
KZR_AES_TARGET static inline void all_rounds(const uint8x16_t* k, uint8x16_t* b) noexcept {
#pragma GCC unroll 14
  for (unsigned r = 0; r + 1 < kNr; ++r) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kCount; ++j) {
      b[j] = kEncrypt ? vaesmcq_u8(vaeseq_u8(b[j], k[r])) : vaesimcq_u8(vaesdq_u8(b[j], k[r]));
    }
  }
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kCount; ++j) {
    b[j] = veorq_u8(kEncrypt ? vaeseq_u8(b[j], k[kNr - 1]) : vaesdq_u8(b[j], k[kNr - 1]), k[kNr]);
  }
}

// ECB in either direction: kLanes blocks at a time, then the rest one by one. Each group is read
// whole before it is written, so in place works.
template <bool kEncrypt, unsigned kNr>
KZR_AES_TARGET static inline void ecb(const uint8x16_t* k, const std::uint8_t* in,
                                      std::uint8_t* out, std::size_t blocks) noexcept {
  for (; blocks >= kLanes;
       blocks -= kLanes, in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
    uint8x16_t b[kLanes];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) b[j] = load(in + j * kBlockBytes);
    all_rounds<kEncrypt, kNr, kLanes>(k, b);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) store(b[j], out + j * kBlockBytes);
  }
  for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
    uint8x16_t b = load(in);
    all_rounds<kEncrypt, kNr, 1>(k, &b);
    store(b, out);
  }
}

KZR_AES_TARGET static void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                          std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_AES_TARGET {
            const RoundKeys<kNr> keys(ctx.Ek);
            if (ctx.Mode == 0) {
              ecb<true, kNr>(keys.k, in, out, blocks);
              return;
            }
            // CBC encryption is one chain.
            uint8x16_t chain = load_words(ctx.Iv);
            for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
              chain = veorq_u8(chain, load(in));
              all_rounds<true, kNr, 1>(keys.k, &chain);
              store(chain, out);
            }
            store_words(chain, ctx.Iv);
          },
      ctx, in, out, blocks);
}

KZR_AES_TARGET static void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                          std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_AES_TARGET {
            const RoundKeys<kNr> keys(ctx.Dk);
            if (ctx.Mode == 0) {
              ecb<false, kNr>(keys.k, in, out, blocks);
              return;
            }
            // CBC decryption is parallel: every block needs only its own and the previous
            // ciphertext.
            uint8x16_t chain = load_words(ctx.Iv);
            for (; blocks >= kLanes;
                 blocks -= kLanes, in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
              uint8x16_t c[kLanes];
              uint8x16_t b[kLanes];
#pragma GCC unroll 8
              for (std::size_t j = 0; j < kLanes; ++j) b[j] = c[j] = load(in + j * kBlockBytes);
              all_rounds<false, kNr, kLanes>(keys.k, b);
              store(veorq_u8(b[0], chain), out);
#pragma GCC unroll 8
              for (std::size_t j = 1; j < kLanes; ++j) {
                store(veorq_u8(b[j], c[j - 1]), out + j * kBlockBytes);
              }
              chain = c[kLanes - 1];
            }
            for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
              const uint8x16_t c = load(in);
              uint8x16_t b = c;
              all_rounds<false, kNr, 1>(keys.k, &b);
              store(veorq_u8(b, chain), out);
              chain = c;
            }
            store_words(chain, ctx.Iv);
          },
      ctx, in, out, blocks);
}

// kCount keystream blocks from the counter block at next, XORed into in, giving out.
template <unsigned kNr, std::size_t kCount>
KZR_AES_TARGET static inline void ctr_group(const uint8x16_t* k, uint8x16_t& next,
                                            const std::uint8_t* in, std::uint8_t* out) noexcept {
  // A bytewise add on the last byte alone: it wraps without carry into byte 14.
  const uint8x16_t one = vsetq_lane_u8(1, vdupq_n_u8(0), 15);
  uint8x16_t b[kCount];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kCount; ++j, next = vaddq_u8(next, one)) b[j] = next;
  all_rounds<true, kNr, kCount>(k, b);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kCount; ++j) {
    store(veorq_u8(b[j], load(in + j * kBlockBytes)), out + j * kBlockBytes);
  }
}

KZR_AES_TARGET static void ctr_xor(const AesCtx& ctx, const std::uint8_t* counter,
                                   const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks) KZR_AES_TARGET {
        const RoundKeys<kNr> keys(ctx.Ek);
        uint8x16_t next = load(counter);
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

// AESE with a zero key on four copies of w: every row holds one byte four times, so ShiftRows
// leaves the block as it is and each word comes out as SubWord(w).
KZR_AES_TARGET static std::uint32_t sub_word(std::uint32_t w) noexcept {
  const uint8x16_t words = vreinterpretq_u8_u32(vdupq_n_u32(w));
  return vgetq_lane_u32(vreinterpretq_u32_u8(vaeseq_u8(words, vdupq_n_u8(0))), 0);
}

KZR_AES_TARGET static void inv_mix_round_key(const std::uint32_t* in, std::uint32_t* out) noexcept {
  store_words(vaesimcq_u8(load_words(in)), out);
}

bool cpu_has_armv8_aes() noexcept {
#if defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return true;  // built only where the compiler targets the instructions
#endif
}

const PathOps kHardwarePath = {sub_word, inv_mix_round_key, encrypt_blocks, decrypt_blocks,
                               ctr_xor};

}  // namespace cipher

#endif
