// The wide hardware path: VAES on 256-bit registers, two blocks per instruction, for the parallel
// modes (ECB, CBC decryption, counter mode). CBC encryption is one chain of blocks, which wide
// registers cannot shorten, so it and the key schedules are the hardware path's own. Constant-time
// like that path: no branch and no memory index depends on a key or data byte.
//
// As in aes_ni.cpp only these functions carry the target attribute; the library takes this path
// only where CPUID and XGETBV report VAES, AVX2 and an OS that saves the 256-bit registers.
#include "aes_internal.h"

#if KZR_CIPHER_VAES

#include <cpuid.h>
#include <immintrin.h>

#define KZR_VAES_TARGET __attribute__((target("aes,vaes,avx2,sse4.1")))
#define KZR_MODES_TARGET KZR_VAES_TARGET
#include "aes_modes.h"
#include "aes_x86_block.h"

namespace cipher {

namespace {

// Two blocks per register, sixteen in flight: enough to cover the latency of a round on two AES
// units. A lone block runs in the low half, on the 128-bit instructions.
struct VaesCore : X86BlockCore {
  using Vec = __m256i;
  using Key = __m256i;
  static constexpr std::size_t kLanes = 2;
  static constexpr std::size_t kGroupBlocks = 16;
  static constexpr bool kTailByHalves = true;

  // The same form in both directions and every round.
  template <bool kEncrypt, unsigned kNr>
  KZR_VAES_TARGET static __m256i round_key(const std::uint32_t* schedule, unsigned i) noexcept {
    return _mm256_broadcastsi128_si256(load_words(schedule + 4 * i));
  }
  template <std::size_t kBlocks>
  KZR_VAES_TARGET static __m256i load(const std::uint8_t* bytes) noexcept {
    if constexpr (kBlocks == 1) {
      return _mm256_castsi128_si256(load_block(bytes));
    } else {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    }
  }
  template <std::size_t kBlocks>
  KZR_VAES_TARGET static void store(__m256i v, std::uint8_t* bytes) noexcept {
    if constexpr (kBlocks == 1) {
      store_block(_mm256_castsi256_si128(v), bytes);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), v);
    }
  }
  template <std::size_t kBlocks>
  KZR_VAES_TARGET static __m256i previous(__m128i chain, const std::uint8_t* bytes) noexcept {
    if constexpr (kBlocks == 1) {
      return _mm256_castsi128_si256(chain);
    } else {
      return _mm256_inserti128_si256(_mm256_castsi128_si256(chain), load_block(bytes), 1);
    }
  }
  KZR_VAES_TARGET static __m256i xor_blocks(__m256i a, __m256i b) noexcept {
    return _mm256_xor_si256(a, b);
  }
  // Bytewise adds on the last byte of each block alone: it wraps without carry into byte 14.
  // The low half holds the even block of a pair, the high half the odd one.
  template <std::size_t kAdd>
  KZR_VAES_TARGET static __m256i add_to_last_bytes(__m256i v) noexcept {
    return _mm256_add_epi8(v, _mm256_broadcastsi128_si256(_mm_insert_epi8(
                                  _mm_setzero_si128(), static_cast<int>(kAdd), 15)));
  }
  KZR_VAES_TARGET static __m256i counters(const std::uint8_t* counter) noexcept {
    const __m128i one = _mm_insert_epi8(_mm_setzero_si128(), 1, 15);
    return _mm256_add_epi8(_mm256_broadcastsi128_si256(load_block(counter)),
                           _mm256_set_m128i(one, _mm_setzero_si128()));
  }

  template <bool kEncrypt, unsigned kNr, std::size_t kBlocks>
  KZR_VAES_TARGET static void rounds(const __m256i* k, __m256i* b) noexcept {
    if constexpr (kBlocks == 1) {
      __m128i x = _mm_xor_si128(_mm256_castsi256_si128(b[0]), _mm256_castsi256_si128(k[0]));
#pragma GCC unroll 14
      for (unsigned r = 1; r < kNr; ++r) {
        const __m128i key = _mm256_castsi256_si128(k[r]);
        x = kEncrypt ? _mm_aesenc_si128(x, key) : _mm_aesdec_si128(x, key);
      }
      const __m128i last = _mm256_castsi256_si128(k[kNr]);
      b[0] = _mm256_castsi128_si256(kEncrypt ? _mm_aesenclast_si128(x, last)
                                             : _mm_aesdeclast_si128(x, last));
    } else {
      constexpr std::size_t kRegs = kBlocks / kLanes;
      // As on the hardware path: with the keys' address hidden the compiler loads each key once
      // per round rather than holding them all in registers and spilling the blocks.
      asm("" : "+r"(k));
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kRegs; ++j) b[j] = _mm256_xor_si256(b[j], k[0]);
#pragma GCC unroll 14
      for (unsigned r = 1; r < kNr; ++r) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kRegs; ++j) {
          b[j] = kEncrypt ? _mm256_aesenc_epi128(b[j], k[r]) : _mm256_aesdec_epi128(b[j], k[r]);
        }
      }
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kRegs; ++j) {
        b[j] = kEncrypt ? _mm256_aesenclast_epi128(b[j], k[kNr])
                        : _mm256_aesdeclast_epi128(b[j], k[kNr]);
      }
    }
  }
};

}  // namespace

bool cpu_has_vaes() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (!cpu_has_aes_ni() || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  const unsigned avx_os = bit_AVX | bit_OSXSAVE;
  if ((ecx & avx_os) != avx_os) {
    return false;
  }
  // The OS must save the SSE and AVX state for the wide registers to survive a context switch.
  if ((os_saved_state() & kXcr0Avx) != kXcr0Avx) {
    return false;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0;
}

const PathOps kVaesPath = {hardware_expand_key, hardware_invert_schedule, encrypt_blocks<VaesCore>,
                           decrypt_blocks<VaesCore>, ctr_xor<VaesCore>};

}  // namespace cipher

#endif
