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

#include "common/kzr_secure.h"

#define KZR_VAES_TARGET __attribute__((target("aes,vaes,avx2,sse4.1")))

namespace cipher {

namespace {

KZR_VAES_TARGET inline __m128i swap_words(__m128i v) noexcept {
  return _mm_shuffle_epi8(v, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

KZR_VAES_TARGET inline __m128i load_words(const std::uint32_t* words) noexcept {
  return swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)));
}

KZR_VAES_TARGET inline void store_words(__m128i v, std::uint32_t* words) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), swap_words(v));
}

KZR_VAES_TARGET inline __m128i load1(const std::uint8_t* bytes) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

KZR_VAES_TARGET inline void store1(__m128i v, std::uint8_t* bytes) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), v);
}

KZR_VAES_TARGET inline __m256i load2(const std::uint8_t* bytes) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

KZR_VAES_TARGET inline void store2(__m256i v, std::uint8_t* bytes) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), v);
}

// The round keys of one call in the instructions' byte order, each in both halves of a register,
// wiped when the call ends.
template <unsigned kNr>
struct WideKeys {
  KZR_VAES_TARGET explicit WideKeys(const std::uint32_t* schedule) noexcept {
#pragma GCC unroll 15
    for (unsigned i = 0; i <= kNr; ++i) {
      k[i] = _mm256_broadcastsi128_si256(load_words(schedule + 4 * i));
    }
  }
  WideKeys(const WideKeys&) = delete;
  WideKeys& operator=(const WideKeys&) = delete;
  ~WideKeys() { kzr::secure_wipe(k, sizeof k); }

  __m256i k[kNr + 1];
};

// Blocks in flight in the parallel modes: eight registers of two, enough to cover the latency of
// a round on two AES units.
inline constexpr std::size_t kGroupBlocks = 16;

// Registers for kBlocks blocks, two to a register, or one block in the low half of one.
template <std::size_t kBlocks>
inline constexpr std::size_t kRegsFor = (kBlocks + 1) / 2;

// All rounds on kBlocks blocks.
template <bool kEncrypt, unsigned kNr, std::size_t kBlocks>
KZR_VAES_TARGET inline void all_rounds(const __m256i* k, __m256i* b) noexcept {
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
    constexpr std::size_t kRegs = kRegsFor<kBlocks>;
    // As on the hardware path: with the keys' address hidden the compiler loads each key once per
    // round rather than holding them all in registers and spilling the blocks.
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

// Loads and stores kBlocks blocks (16, 8, 4, 2 or 1) between memory and registers of two.
template <std::size_t kBlocks>
KZR_VAES_TARGET inline void load_group(const std::uint8_t* in, __m256i* b) noexcept {
  if constexpr (kBlocks == 1) {
    b[0] = _mm256_castsi128_si256(load1(in));
  } else {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kRegsFor<kBlocks>; ++j) b[j] = load2(in + 2 * j * kBlockBytes);
  }
}

template <std::size_t kBlocks>
KZR_VAES_TARGET inline void store_group(const __m256i* b, std::uint8_t* out) noexcept {
  if constexpr (kBlocks == 1) {
    store1(_mm256_castsi256_si128(b[0]), out);
  } else {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kRegsFor<kBlocks>; ++j) store2(b[j], out + 2 * j * kBlockBytes);
  }
}

// Calls group.template operator()<n>(first) over `blocks` blocks in order: whole groups of
// kGroupBlocks, then the rest by halves, so a short buffer or tail runs as few groups of
// independent blocks rather than one block after another.
template <typename Group>
KZR_VAES_TARGET inline void each_group(std::size_t blocks, Group group) noexcept {
  std::size_t first = 0;
  for (; blocks - first >= kGroupBlocks; first += kGroupBlocks) {
    group.template operator()<kGroupBlocks>(first);
  }
  const std::size_t rest = blocks - first;
  if ((rest & 8) != 0) {
    group.template operator()<8>(first);
    first += 8;
  }
  if ((rest & 4) != 0) {
    group.template operator()<4>(first);
    first += 4;
  }
  if ((rest & 2) != 0) {
    group.template operator()<2>(first);
    first += 2;
  }
  if ((rest & 1) != 0) {
    group.template operator()<1>(first);
  }
}

template <bool kEncrypt, unsigned kNr>
KZR_VAES_TARGET inline void ecb(const __m256i* k, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t blocks) noexcept {
  each_group(blocks, [k, in, out]<std::size_t kBlocks>(std::size_t first) KZR_VAES_TARGET {
    __m256i b[kRegsFor<kBlocks>];
    load_group<kBlocks>(in + first * kBlockBytes, b);
    all_rounds<kEncrypt, kNr, kBlocks>(k, b);
    store_group<kBlocks>(b, out + first * kBlockBytes);
  });
}

// CBC decryption: each block is XORed with the ciphertext before it, which for the first block of
// a group is the chaining value. The whole group is read before any of it is written, so in place
// works.
template <unsigned kNr>
KZR_VAES_TARGET inline __m128i cbc_decrypt(const __m256i* k, __m128i chain, const std::uint8_t* in,
                                           std::uint8_t* out, std::size_t blocks) noexcept {
  each_group(blocks, [k, &chain, in, out]<std::size_t kBlocks>(std::size_t first) KZR_VAES_TARGET {
    const std::uint8_t* src = in + first * kBlockBytes;
    constexpr std::size_t kRegs = kRegsFor<kBlocks>;
    __m256i b[kRegs];
    __m256i prev[kRegs];
    load_group<kBlocks>(src, b);
    if constexpr (kBlocks == 1) {
      prev[0] = _mm256_castsi128_si256(chain);
    } else {
      prev[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(chain), load1(src), 1);
#pragma GCC unroll 8
      for (std::size_t j = 1; j < kRegs; ++j) prev[j] = load2(src + (2 * j - 1) * kBlockBytes);
    }
    chain = load1(src + (kBlocks - 1) * kBlockBytes);
    all_rounds<false, kNr, kBlocks>(k, b);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kRegs; ++j) b[j] = _mm256_xor_si256(b[j], prev[j]);
    store_group<kBlocks>(b, out + first * kBlockBytes);
  });
  return chain;
}

KZR_VAES_TARGET void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                    std::size_t blocks) noexcept {
  if (ctx.Mode != 0) {
    hardware_cbc_encrypt(ctx, in, out, blocks);
    return;
  }
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) KZR_VAES_TARGET {
        const WideKeys<kNr> keys(ctx.Ek);
        ecb<true, kNr>(keys.k, in, out, blocks);
      },
      ctx, in, out, blocks);
}

KZR_VAES_TARGET void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                    std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_VAES_TARGET {
            const WideKeys<kNr> keys(ctx.Dk);
            if (ctx.Mode == 0) {
              ecb<false, kNr>(keys.k, in, out, blocks);
              return;
            }
            store_words(cbc_decrypt<kNr>(keys.k, load_words(ctx.Iv), in, out, blocks), ctx.Iv);
          },
      ctx, in, out, blocks);
}

KZR_VAES_TARGET void ctr_xor(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                             std::uint8_t* out, std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks) KZR_VAES_TARGET {
        const WideKeys<kNr> keys(ctx.Ek);
        // Bytewise adds on the last byte of each block alone: it wraps without carry into byte 14.
        // The low half holds the even block of a pair, the high half the odd one.
        const __m128i one = _mm_insert_epi8(_mm_setzero_si128(), 1, 15);
        const __m256i two = _mm256_broadcastsi128_si256(_mm_add_epi8(one, one));
        __m256i next = _mm256_add_epi8(_mm256_broadcastsi128_si256(load1(counter)),
                                       _mm256_set_m128i(one, _mm_setzero_si128()));
        each_group(blocks, [&keys, &next, two, in,
                            out]<std::size_t kBlocks>(std::size_t first) KZR_VAES_TARGET {
          constexpr std::size_t kRegs = kRegsFor<kBlocks>;
          __m256i b[kRegs];
#pragma GCC unroll 8
          for (std::size_t j = 0; j < kRegs; ++j, next = _mm256_add_epi8(next, two)) b[j] = next;
          all_rounds<true, kNr, kBlocks>(keys.k, b);
          __m256i data[kRegs];
          load_group<kBlocks>(in + first * kBlockBytes, data);
#pragma GCC unroll 8
          for (std::size_t j = 0; j < kRegs; ++j) b[j] = _mm256_xor_si256(b[j], data[j]);
          store_group<kBlocks>(b, out + first * kBlockBytes);
        });
      },
      ctx, counter, in, out, blocks);
}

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
  // The OS must save the SSE and AVX state (XCR0 bits 1 and 2) for the wide registers to survive
  // a context switch.
  unsigned xcr0_low = 0;
  unsigned xcr0_high = 0;
  asm("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6U) != 0x6U) {
    return false;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0;
}

const PathOps kVaesPath = {hardware_sub_word, hardware_inv_mix_round_key, encrypt_blocks,
                           decrypt_blocks, ctr_xor};

}  // namespace cipher

#endif
