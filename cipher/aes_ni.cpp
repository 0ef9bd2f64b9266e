// The hardware path: the x86-64 AES instructions on the record's own schedules. No branch and no
// memory index depends on a key or data byte, so this path is constant-time.
//
// Only the functions of this file carry the target attribute, so the rest of the library, and
// any inline function it shares with other units, stays plain x86-64: the library loads on any
// x86-64 and takes this path only where CPUID reports the instructions.
#include "aes_internal.h"

#if KZR_CIPHER_AES_NI

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define KZR_AES_TARGET __attribute__((target("aes,sse4.1")))
#define KZR_MODES_TARGET KZR_AES_TARGET
#include "aes_modes.h"
#include "aes_schedule.h"
#include "aes_x86_block.h"

namespace cipher {

namespace {

// One block per register, eight in flight: enough independent blocks to keep the AES units busy
// through the latency of each round.
struct NiCore : X86BlockCore {
  using Vec = __m128i;
  using Key = __m128i;
  static constexpr std::size_t kLanes = 1;
  static constexpr std::size_t kGroupBlocks = 8;
  static constexpr bool kTailByHalves = false;

  // The same form in both directions and every round.
  template <bool kEncrypt, unsigned kNr>
  KZR_AES_TARGET static __m128i round_key(const std::uint32_t* schedule, unsigned i) noexcept {
    return load_words(schedule + 4 * i);
  }
  template <std::size_t kBlocks>
  KZR_AES_TARGET static __m128i load(const std::uint8_t* bytes) noexcept {
    return load_block(bytes);
  }
  template <std::size_t kBlocks>
  KZR_AES_TARGET static void store(__m128i v, std::uint8_t* bytes) noexcept {
    store_block(v, bytes);
  }
  template <std::size_t kBlocks>
  KZR_AES_TARGET static __m128i previous(__m128i chain, const std::uint8_t* /*bytes*/) noexcept {
    return chain;
  }
  KZR_AES_TARGET static __m128i xor_blocks(__m128i a, __m128i b) noexcept {
    return _mm_xor_si128(a, b);
  }
  KZR_AES_TARGET static __m128i counters(const std::uint8_t* counter) noexcept {
    return load_block(counter);
  }
  // A bytewise add on the last byte alone: it wraps without carry into byte 14.
  template <std::size_t kAdd>
  KZR_AES_TARGET static __m128i add_to_last_bytes(__m128i v) noexcept {
    return _mm_add_epi8(
        v, _mm_set_epi8(static_cast<char>(kAdd), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  }

  // Rounds 1 .. kNr on kCount blocks whose round key 0 is already added, round by round across
  // the blocks: the FIPS-197 cipher with the Ek keys, or the equivalent inverse cipher with the
  // Dk keys, which is what AESDEC computes.
  template <bool kEncrypt, unsigned kNr, std::size_t kCount>
  KZR_AES_TARGET static void later_rounds(const __m128i* k, __m128i* b) noexcept {
#pragma GCC unroll 14
    for (unsigned r = 1; r < kNr; ++r) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kCount; ++j) {
        b[j] = kEncrypt ? _mm_aesenc_si128(b[j], k[r]) : _mm_aesdec_si128(b[j], k[r]);
      }
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kCount; ++j) {
      b[j] = kEncrypt ? _mm_aesenclast_si128(b[j], k[kNr]) : _mm_aesdeclast_si128(b[j], k[kNr]);
    }
  }

  template <bool kEncrypt, unsigned kNr, std::size_t kCount>
  KZR_AES_TARGET static void rounds(const __m128i* k, __m128i* b) noexcept {
    if constexpr (kCount > 1) {
      // Left to itself the compiler may hold every round key in a register across the groups of
      // a buffer, and with eight blocks in flight there are too few left: it then spills the
      // blocks every round. Hiding where k points makes it load each key once per round instead.
      asm("" : "+r"(k));
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kCount; ++j) b[j] = _mm_xor_si128(b[j], k[0]);
    later_rounds<kEncrypt, kNr, kCount>(k, b);
  }
};

// CBC encryption is one chain, bound by the latency of the rounds: the chaining XOR is folded
// into the last round key (with round key 0 and the next plaintext), so nothing but the rounds
// lies between one block and the next, and the ciphertext comes off that chain.
template <unsigned kNr>
KZR_AES_TARGET inline __m128i cbc_encrypt_chain(const __m128i* k, __m128i chain,
                                                const std::uint8_t* in, std::uint8_t* out,
                                                std::size_t blocks) noexcept {
  __m128i state = _mm_xor_si128(chain, _mm_xor_si128(NiCore::load_block(in), k[0]));
  for (; blocks > 1; --blocks, in += kBlockBytes, out += kBlockBytes) {
#pragma GCC unroll 14
    for (unsigned r = 1; r < kNr; ++r) state = _mm_aesenc_si128(state, k[r]);
    const __m128i next_plain_k0 = _mm_xor_si128(NiCore::load_block(in + kBlockBytes), k[0]);
    state = _mm_aesenclast_si128(state, _mm_xor_si128(k[kNr], next_plain_k0));
    NiCore::store_block(_mm_xor_si128(state, next_plain_k0), out);
  }
  NiCore::later_rounds<true, kNr, 1>(k, &state);
  NiCore::store_block(state, out);
  return state;
}

}  // namespace

KZR_AES_TARGET void hardware_cbc_encrypt(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                         std::size_t blocks) noexcept {
  if (blocks == 0) {
    return;
  }
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) KZR_AES_TARGET {
        const RoundKeys<NiCore, true, kNr> keys(ctx.Ek);
        NiCore::store_words(
            cbc_encrypt_chain<kNr>(keys.k, NiCore::load_words(ctx.Iv), in, out, blocks), ctx.Iv);
      },
      ctx, in, out, blocks);
}

// AESKEYGENASSIST puts SubWord of its second word into its first. The S-box works byte by byte,
// so the order of the bytes within the word does not matter.
KZR_AES_TARGET static std::uint32_t sub_word(std::uint32_t w) noexcept {
  const __m128i words = _mm_set1_epi32(static_cast<int>(w));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(words, 0)));
}

KZR_AES_TARGET static void inv_mix_round_key(const std::uint32_t* in, std::uint32_t* out) noexcept {
  NiCore::store_words(_mm_aesimc_si128(NiCore::load_words(in)), out);
}

// An AES-128 round key from the one before, all in one register: AESKEYGENASSIST gives
// SubWord(RotWord(w3)) ^ rcon in its top word, and two shifted XORs carry each word into the ones
// after it. The word-by-word form crosses to general registers at every SubWord, which made it
// about twice as long; the handshake and the shared-context calls set up AES-128 keys.
template <int kRcon>
KZR_AES_TARGET static __m128i next_round_key_128(__m128i k) noexcept {
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, kRcon), 0xff);
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
  return _mm_xor_si128(k, assist);
}

template <std::size_t... kRound>
KZR_AES_TARGET static void expand_key_128(__m128i k, std::uint32_t* rk,
                                          std::index_sequence<kRound...> /*rounds*/) noexcept {
  NiCore::store_words(k, rk);
  ((k = next_round_key_128<static_cast<int>(rcon[kRound] >> 24)>(k),
    NiCore::store_words(k, rk + 4 * (kRound + 1))),
   ...);
}

KZR_AES_TARGET std::size_t hardware_expand_key(std::uint32_t* rk, const std::uint8_t* key,
                                               std::size_t key_bytes) noexcept {
  switch (key_bytes) {
    case 16:
      // Ten rounds, one round constant each.
      expand_key_128(NiCore::load_block(key), rk, std::make_index_sequence<rcon.size()>());
      return 10;
    case 24:
      return expand_key_words<6, sub_word>(rk, key);
    default:
      return expand_key_words<8, sub_word>(rk, key);
  }
}

KZR_AES_TARGET void hardware_invert_schedule(const std::uint32_t* rk, std::uint32_t* rrk,
                                             std::size_t nr) noexcept {
  invert_schedule<inv_mix_round_key>(rk, rrk, nr);
}

bool cpu_has_aes_ni() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  const unsigned needed = bit_AES | bit_SSSE3 | bit_SSE4_1;
  return (ecx & needed) == needed;
}

const PathOps kHardwarePath = {hardware_expand_key, hardware_invert_schedule,
                               encrypt_blocks<NiCore>, decrypt_blocks<NiCore>, ctr_xor<NiCore>};

}  // namespace cipher

#endif
