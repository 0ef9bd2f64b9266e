// What the x86 register cores share: the record's words in the instructions' byte order, one
// block in a register, and CBC encryption, which is the hardware path's own on every x86 path.
// Included like aes_modes.h, once per path with KZR_MODES_TARGET defined, and with internal
// linkage for the same reason.
#ifndef KZR_CIPHER_AES_X86_BLOCK_H
#define KZR_CIPHER_AES_X86_BLOCK_H

#ifndef KZR_MODES_TARGET
#error "aes_x86_block.h needs KZR_MODES_TARGET, the including path's target attribute"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "aes_internal.h"

namespace cipher {
// Unnamed on purpose, as in aes_modes.h: each x86 path's object needs copies of its own.
namespace {  // NOLINT(cert-dcl59-cpp)

struct X86BlockCore {
  using Block = __m128i;

  // The record's words hold their first byte most significant; the instructions take the bytes
  // in order, so every word is byte-swapped on its way in and out.
  KZR_MODES_TARGET static __m128i swap_words(__m128i v) noexcept {
    return _mm_shuffle_epi8(v, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  }
  KZR_MODES_TARGET static __m128i load_words(const std::uint32_t* words) noexcept {
    return swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)));
  }
  KZR_MODES_TARGET static void store_words(__m128i v, std::uint32_t* words) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), swap_words(v));
  }
  KZR_MODES_TARGET static __m128i load_block(const std::uint8_t* bytes) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  }
  KZR_MODES_TARGET static void store_block(__m128i v, std::uint8_t* bytes) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), v);
  }
  KZR_MODES_TARGET static void cbc_encrypt(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                           std::size_t blocks) noexcept {
    hardware_cbc_encrypt(ctx, in, out, blocks);
  }
};

}  // namespace
}  // namespace cipher

#endif
