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

#if defined(__clang__)
#define KZR_AES_TARGET __attribute__((target("aes")))
#else
#define KZR_AES_TARGET __attribute__((target("+crypto")))
#endif
#define KZR_MODES_TARGET KZR_AES_TARGET
#include "aes_modes.h"
#include "aes_schedule.h"

namespace cipher {

namespace {

// One block per register, eight in flight as on x86: enough independent blocks to keep the AES
// units busy through the latency of each round. With 32 vector registers the keys and the blocks
// all stay in registers.
struct ArmCore {
  using Vec = uint8x16_t;
  using Key = uint8x16_t;
  using Block = uint8x16_t;
  static constexpr std::size_t kLanes = 1;
  static constexpr std::size_t kGroupBlocks = 8;
  static constexpr bool kTailByHalves = false;

  // The record's words hold their first byte most significant; the instructions take the bytes
  // in order, so every word is byte-swapped on its way in and out.
  KZR_AES_TARGET static uint8x16_t load_words(const std::uint32_t* words) noexcept {
    return vrev32q_u8(vreinterpretq_u8_u32(vld1q_u32(words)));
  }
  KZR_AES_TARGET static void store_words(uint8x16_t v, std::uint32_t* words) noexcept {
    vst1q_u32(words, vreinterpretq_u32_u8(vrev32q_u8(v)));
  }
  // The same form in both directions and every round.
  template <bool kEncrypt, unsigned kNr>
  KZR_AES_TARGET static uint8x16_t round_key(const std::uint32_t* schedule, unsigned i) noexcept {
    return load_words(schedule + 4 * i);
  }
  KZR_AES_TARGET static uint8x16_t load_block(const std::uint8_t* bytes) noexcept {
    return vld1q_u8(bytes);
  }
  template <std::size_t kBlocks>
  KZR_AES_TARGET static uint8x16_t load(const std::uint8_t* bytes) noexcept {
    return vld1q_u8(bytes);
  }
  template <std::size_t kBlocks>
  KZR_AES_TARGET static void store(uint8x16_t v, std::uint8_t* bytes) noexcept {
    vst1q_u8(bytes, v);
  }
  template <std::size_t kBlocks>
  KZR_AES_TARGET static uint8x16_t previous(uint8x16_t chain, const std::uint8_t*) noexcept {
    return chain;
  }
  KZR_AES_TARGET static uint8x16_t xor_blocks(uint8x16_t a, uint8x16_t b) noexcept {
    return veorq_u8(a, b);
  }
  KZR_AES_TARGET static uint8x16_t counters(const std::uint8_t* counter) noexcept {
    return vld1q_u8(counter);
  }
  // A bytewise add on the last byte alone: it wraps without carry into byte 14.
  template <std::size_t kAdd>
  KZR_AES_TARGET static uint8x16_t add_to_last_bytes(uint8x16_t v) noexcept {
    return vaddq_u8(v, vsetq_lane_u8(static_cast<std::uint8_t>(kAdd), vdupq_n_u8(0), 15));
  }

  // All kNr rounds on kCount blocks, round by round across the blocks: the FIPS-197 cipher with
  // the Ek keys, or the equivalent inverse cipher with the Dk keys.
  template <bool kEncrypt, unsigned kNr, std::size_t kCount>
  KZR_AES_TARGET static void rounds(const uint8x16_t* k, uint8x16_t* b) noexcept {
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

  KZR_AES_TARGET static void cbc_encrypt(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                         std::size_t blocks) noexcept {
    cbc_encrypt_one_chain<ArmCore>(ctx, in, out, blocks);
  }
};

}  // namespace

// AESE with a zero key on four copies of w: every row holds one byte four times, so ShiftRows
// leaves the block as it is and each word comes out as SubWord(w).
KZR_AES_TARGET static std::uint32_t sub_word(std::uint32_t w) noexcept {
  const uint8x16_t words = vreinterpretq_u8_u32(vdupq_n_u32(w));
  return vgetq_lane_u32(vreinterpretq_u32_u8(vaeseq_u8(words, vdupq_n_u8(0))), 0);
}

KZR_AES_TARGET static void inv_mix_round_key(const std::uint32_t* in, std::uint32_t* out) noexcept {
  ArmCore::store_words(vaesimcq_u8(ArmCore::load_words(in)), out);
}

bool cpu_has_armv8_aes() noexcept {
#if defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return true;  // built only where the compiler targets the instructions
#endif
}

const PathOps kHardwarePath = {expand_key<sub_word>, invert_schedule<inv_mix_round_key>,
                               encrypt_blocks<ArmCore>, decrypt_blocks<ArmCore>, ctr_xor<ArmCore>};

}  // namespace cipher

#endif
