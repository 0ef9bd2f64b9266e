// The 512-bit wide hardware path: VAES on AVX-512's registers, four blocks per instruction, for
// the parallel modes (ECB, CBC decryption, counter mode). As on the 256-bit path, CBC encryption
// and the key schedules are the hardware path's own. Constant-time like that path: no branch and
// no memory index depends on a key or data byte.
//
// As in aes_ni.cpp only these functions carry the target attribute; the library takes this path
// only where CPUID and XGETBV report VAES and AVX-512F and an OS that saves the opmask and 512-bit
// registers, and by default only on a full-width 512-bit datapath.
#include "aes_internal.h"

#if KZR_CIPHER_VAES

#include <cpuid.h>
// GCC 12's AVX-512 intrinsics pass an uninitialised "undefined" register as the unused operand of
// broadcasts, extracts and alignments, and at -O2 it warns about its own header (bug 105593).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#define KZR_VAES512_TARGET __attribute__((target("aes,vaes,avx2,avx512f,sse4.1")))
#define KZR_MODES_TARGET KZR_VAES512_TARGET
#include "aes_modes.h"
#include "aes_x86_block.h"

namespace cipher {

namespace {

// Four blocks per register, 32 in flight: with the 32 registers the round keys, the blocks and
// CBC's previous ciphertexts all stay in registers. The tail runs as groups of 16, 8 and 4
// blocks, then 2 in a 256-bit and 1 in a 128-bit register. The round keys are kept for the call
// as 128-bit copies, a quarter of what broadcast copies would be to write and wipe for a short
// buffer, and are broadcast as the rounds load them.
struct Vaes512Core : X86BlockCore {
  using Vec = __m512i;
  using Key = __m128i;
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kGroupBlocks = 32;
  static constexpr bool kTailByHalves = true;

  // The same form in both directions and every round.
  template <bool kEncrypt, unsigned kNr>
  KZR_VAES512_TARGET static __m128i round_key(const std::uint32_t* schedule, unsigned i) noexcept {
    return load_words(schedule + 4 * i);
  }
  template <std::size_t kBlocks>
  KZR_VAES512_TARGET static __m512i load(const std::uint8_t* bytes) noexcept {
    if constexpr (kBlocks == 1) {
      return _mm512_castsi128_si512(load_block(bytes));
    } else if constexpr (kBlocks == 2) {
      return _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)));
    } else {
      return _mm512_loadu_si512(bytes);
    }
  }
  template <std::size_t kBlocks>
  KZR_VAES512_TARGET static void store(__m512i v, std::uint8_t* bytes) noexcept {
    if constexpr (kBlocks == 1) {
      store_block(_mm512_castsi512_si128(v), bytes);
    } else if constexpr (kBlocks == 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), _mm512_castsi512_si256(v));
    } else {
      _mm512_storeu_si512(bytes, v);
    }
  }
  template <std::size_t kBlocks>
  KZR_VAES512_TARGET static __m512i previous(__m128i chain, const std::uint8_t* bytes) noexcept {
    if constexpr (kBlocks == 1) {
      return _mm512_castsi128_si512(chain);
    } else if constexpr (kBlocks == 2) {
      return _mm512_castsi256_si512(
          _mm256_inserti128_si256(_mm256_castsi128_si256(chain), load_block(bytes), 1));
    } else {
      // The chain from the top lane of its broadcast, then blocks 0 to 2: the registers joined
      // and moved up by one block (two 64-bit elements).
      return _mm512_alignr_epi64(_mm512_loadu_si512(bytes), _mm512_broadcast_i32x4(chain), 6);
    }
  }
  KZR_VAES512_TARGET static __m512i xor_blocks(__m512i a, __m512i b) noexcept {
    return _mm512_xor_si512(a, b);
  }
  // The last byte of a block is the top byte of its last 32-bit element, so a 32-bit add on that
  // byte alone wraps it without carry into byte 14 (and needs no AVX-512BW).
  static constexpr int last_byte(std::size_t n) noexcept { return static_cast<int>(n << 24); }
  template <std::size_t kAdd>
  KZR_VAES512_TARGET static __m512i add_to_last_bytes(__m512i v) noexcept {
    return _mm512_add_epi32(v, _mm512_set4_epi32(last_byte(kAdd), 0, 0, 0));
  }
  KZR_VAES512_TARGET static __m512i counters(const std::uint8_t* counter) noexcept {
    return _mm512_add_epi32(_mm512_broadcast_i32x4(load_block(counter)),
                            _mm512_set_epi32(last_byte(3), 0, 0, 0, last_byte(2), 0, 0, 0,
                                             last_byte(1), 0, 0, 0, 0, 0, 0, 0));
  }

  // One block in an xmm register, two in a ymm register, else whole zmm registers.
  template <bool kEncrypt, unsigned kNr, std::size_t kBlocks>
  KZR_VAES512_TARGET static void rounds(const __m128i* k, __m512i* b) noexcept {
    if constexpr (kBlocks == 1) {
      b[0] = _mm512_castsi128_si512(one_block<kEncrypt, kNr>(k, _mm512_castsi512_si128(b[0])));
    } else if constexpr (kBlocks == 2) {
      b[0] = _mm512_castsi256_si512(two_blocks<kEncrypt, kNr>(k, _mm512_castsi512_si256(b[0])));
    } else {
      whole_registers<kEncrypt, kNr, kBlocks / kLanes>(k, b);
    }
  }
  template <bool kEncrypt, unsigned kNr>
  KZR_VAES512_TARGET static __m128i one_block(const __m128i* k, __m128i x) noexcept {
    x = _mm_xor_si128(x, k[0]);
#pragma GCC unroll 14
    for (unsigned r = 1; r < kNr; ++r) {
      x = kEncrypt ? _mm_aesenc_si128(x, k[r]) : _mm_aesdec_si128(x, k[r]);
    }
    return kEncrypt ? _mm_aesenclast_si128(x, k[kNr]) : _mm_aesdeclast_si128(x, k[kNr]);
  }
  template <bool kEncrypt, unsigned kNr>
  KZR_VAES512_TARGET static __m256i two_blocks(const __m128i* k, __m256i x) noexcept {
    const auto key = [k](unsigned r)
                         KZR_VAES512_TARGET { return _mm256_broadcastsi128_si256(k[r]); };
    x = _mm256_xor_si256(x, key(0));
#pragma GCC unroll 14
    for (unsigned r = 1; r < kNr; ++r) {
      x = kEncrypt ? _mm256_aesenc_epi128(x, key(r)) : _mm256_aesdec_epi128(x, key(r));
    }
    return kEncrypt ? _mm256_aesenclast_epi128(x, key(kNr)) : _mm256_aesdeclast_epi128(x, key(kNr));
  }
  template <bool kEncrypt, unsigned kNr, std::size_t kRegs>
  KZR_VAES512_TARGET static void whole_registers(const __m128i* k, __m512i* b) noexcept {
    const auto key = [k](unsigned r) KZR_VAES512_TARGET { return _mm512_broadcast_i32x4(k[r]); };
    const __m512i first = key(0);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kRegs; ++j) b[j] = _mm512_xor_si512(b[j], first);
#pragma GCC unroll 14
    for (unsigned r = 1; r < kNr; ++r) {
      const __m512i round = key(r);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kRegs; ++j) {
        b[j] = kEncrypt ? _mm512_aesenc_epi128(b[j], round) : _mm512_aesdec_epi128(b[j], round);
      }
    }
    const __m512i last = key(kNr);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kRegs; ++j) {
      b[j] = kEncrypt ? _mm512_aesenclast_epi128(b[j], last) : _mm512_aesdeclast_epi128(b[j], last);
    }
  }
};

}  // namespace

bool cpu_has_vaes512() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // cpu_has_vaes has seen OSXSAVE, so XGETBV may run.
  if (!cpu_has_vaes() || (os_saved_state() & kXcr0Avx512) != kXcr0Avx512) {
    return false;
  }
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX512F) != 0;
}

bool cpu_has_full_width_512() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  unsigned vendor[3] = {};  // EBX, EDX, ECX: the vendor's name in that order
  if (__get_cpuid(0, &eax, &vendor[0], &vendor[2], &vendor[1]) == 0 ||
      std::memcmp(vendor, "AuthenticAMD", sizeof vendor) != 0 ||
      __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  const unsigned base_family = eax >> 8 & 0xfU;
  const unsigned family = base_family == 0xfU ? base_family + (eax >> 20 & 0xffU) : base_family;
  constexpr unsigned kFp256 = 1U << 2;
  return family >= 26 && __get_cpuid(0x8000001aU, &eax, &ebx, &ecx, &edx) != 0 &&
         (eax & kFp256) == 0;
}

const PathOps kVaes512Path = {hardware_expand_key, hardware_invert_schedule,
                              encrypt_blocks<Vaes512Core>, decrypt_blocks<Vaes512Core>,
                              ctr_xor<Vaes512Core>};

}  // namespace cipher

#endif
