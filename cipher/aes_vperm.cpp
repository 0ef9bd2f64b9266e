// The vector-permute path: AES on SSSE3 byte shuffles, constant-time on x86-64 without the AES
// instructions. PSHUFB looks up sixteen bytes at once in a 16-byte register, so the S-box runs
// as its sixteen rows, each looked up by the low nibbles and kept where the high nibble names
// it: every row is read for every byte, and no branch or memory index depends on a key or data
// byte. ShiftRows is one shuffle, MixColumns shuffles within columns and doubles bytes with
// masks. The key set-up takes SubWord and InvMixColumns from the same functions.
//
// Only the functions of this file carry the target attribute, as on the hardware path.
#include "aes_internal.h"

#if KZR_CIPHER_VPERM

#include <cpuid.h>
#include <immintrin.h>

#include "aes_tables.h"
#include "common/kzr_secure.h"

#define KZR_VPERM_TARGET __attribute__((target("ssse3")))

namespace cipher {

// Byte shuffles of a whole block, made once: out byte k takes in byte from[k].
template <typename From>
static constexpr std::array<std::uint8_t, 16> shuffle_of(From from) {
  std::array<std::uint8_t, 16> s{};
  for (std::size_t k = 0; k < 16; ++k) s[k] = static_cast<std::uint8_t>(from(k));
  return s;
}

// Byte k of a block is row k % 4 of column k / 4. ShiftRows moves row r left by r columns.
alignas(16) static constexpr auto kShiftRows = shuffle_of([](std::size_t k) {
  return k % 4 + 4 * ((k / 4 + k % 4) % 4);
});
alignas(16) static constexpr auto kInvShiftRows = shuffle_of([](std::size_t k) {
  return k % 4 + 4 * ((k / 4 + 4 - k % 4) % 4);
});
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

KZR_VPERM_TARGET static inline __m128i constant(
    const std::array<std::uint8_t, 16>& bytes) noexcept {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes.data()));
}

KZR_VPERM_TARGET static inline __m128i shuffle(__m128i v,
                                               const std::array<std::uint8_t, 16>& s) noexcept {
  return _mm_shuffle_epi8(v, constant(s));
}

KZR_VPERM_TARGET static inline __m128i load(const std::uint8_t* bytes) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

KZR_VPERM_TARGET static inline void store(__m128i v, std::uint8_t* bytes) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), v);
}

KZR_VPERM_TARGET static inline __m128i load_words(const std::uint32_t* words) noexcept {
  return shuffle(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), kSwapWords);
}

KZR_VPERM_TARGET static inline void store_words(__m128i v, std::uint32_t* words) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), shuffle(v, kSwapWords));
}

// The table's sixteen rows, each kept only for the bytes whose high nibble names it. A shuffle
// index with its top bit set gives zero: XORing in the row number clears a byte's high nibble
// exactly where it names the row, and adding 0x70 with saturation then sets the top bit of every
// other byte, while the low nibble, the index into the row, passes through.
// The rows are combined as a tree, four deep: a chain of sixteen would be the critical path of
// CBC encryption.
KZR_VPERM_TARGET static inline __m128i substitute(const ByteTable& table, __m128i v) noexcept {
  const __m128i keep_low = _mm_set1_epi8(0x70);
  __m128i rows[16];
#pragma GCC unroll 16
  for (int row = 0; row < 16; ++row) {
    const __m128i entries =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data() + 16 * row));
    const __m128i index =
        _mm_adds_epu8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(row << 4))), keep_low);
    rows[row] = _mm_shuffle_epi8(entries, index);
  }
#pragma GCC unroll 4
  for (int width = 8; width > 0; width /= 2) {
#pragma GCC unroll 8
    for (int i = 0; i < width; ++i) rows[i] = _mm_or_si128(rows[i], rows[i + width]);
  }
  return rows[0];
}

// Every byte times x in GF(2^8): doubled, and 0x1b added where the top bit fell off.
KZR_VPERM_TARGET static inline __m128i times_x(__m128i v) noexcept {
  const __m128i carry = _mm_cmplt_epi8(v, _mm_setzero_si128());
  return _mm_xor_si128(_mm_add_epi8(v, v), _mm_and_si128(carry, _mm_set1_epi8(0x1b)));
}

// s'_r = 2 (s_r + s_{r+1}) + s_{r+1} + (s_{r+2} + s_{r+3}), for every column at once.
KZR_VPERM_TARGET static inline __m128i mix_columns(__m128i v) noexcept {
  const __m128i next = shuffle(v, kNextRow);
  const __m128i a = _mm_xor_si128(v, next);
  return _mm_xor_si128(_mm_xor_si128(times_x(a), next), shuffle(a, kRowAfterNext));
}

// MixColumns after multiplying each column by 4x^2 + 5: s_r += 4 (s_r + s_{r+2}).
KZR_VPERM_TARGET static inline __m128i inv_mix_columns(__m128i v) noexcept {
  const __m128i a = _mm_xor_si128(v, shuffle(v, kRowAfterNext));
  return mix_columns(_mm_xor_si128(v, times_x(times_x(a))));
}

// The round keys of one call in block byte order, wiped when the call ends.
namespace {
template <unsigned kNr>
struct RoundKeys {
  KZR_VPERM_TARGET explicit RoundKeys(const std::uint32_t* schedule) noexcept {
    for (unsigned i = 0; i <= kNr; ++i) k[i] = load_words(schedule + 4 * i);
  }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;
  ~RoundKeys() { kzr::secure_wipe(k, sizeof k); }

  __m128i k[kNr + 1];
};

// Blocks at once in the parallel modes, so the shuffles of one hide the latency of another.
constexpr std::size_t kLanes = 4;
}  // namespace

// The FIPS-197 cipher with the Ek keys, or the equivalent inverse cipher with the Dk keys, on
// kCount blocks side by side.
template <bool kEncrypt, unsigned kNr, std::size_t kCount>
KZR_VPERM_TARGET static inline void run_rounds(const __m128i* k, __m128i* b) noexcept {
#pragma GCC unroll 4
  for (std::size_t j = 0; j < kCount; ++j) b[j] = _mm_xor_si128(b[j], k[0]);
  for (unsigned r = 1; r <= kNr; ++r) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kCount; ++j) {
      __m128i s = kEncrypt ? shuffle(substitute(kSbox, b[j]), kShiftRows)
                           : shuffle(substitute(kInvSbox, b[j]), kInvShiftRows);
      if (r != kNr) s = kEncrypt ? mix_columns(s) : inv_mix_columns(s);
      b[j] = _mm_xor_si128(s, k[r]);
    }
  }
}

// ECB in either direction: kLanes blocks at a time, then the rest one by one. Each group is read
// whole before it is written, so in place works.
template <bool kEncrypt, unsigned kNr>
KZR_VPERM_TARGET static inline void ecb(const __m128i* k, const std::uint8_t* in, std::uint8_t* out,
                                        std::size_t blocks) noexcept {
  for (; blocks >= kLanes;
       blocks -= kLanes, in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
    __m128i b[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) b[j] = load(in + j * kBlockBytes);
    run_rounds<kEncrypt, kNr, kLanes>(k, b);
    for (std::size_t j = 0; j < kLanes; ++j) store(b[j], out + j * kBlockBytes);
  }
  for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
    __m128i b = load(in);
    run_rounds<kEncrypt, kNr, 1>(k, &b);
    store(b, out);
  }
}

KZR_VPERM_TARGET static void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                            std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_VPERM_TARGET {
            const RoundKeys<kNr> keys(ctx.Ek);
            if (ctx.Mode == 0) {
              ecb<true, kNr>(keys.k, in, out, blocks);
              return;
            }
            // CBC encryption is one chain, a block at a time.
            __m128i chain = load_words(ctx.Iv);
            for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
              chain = _mm_xor_si128(chain, load(in));
              run_rounds<true, kNr, 1>(keys.k, &chain);
              store(chain, out);
            }
            store_words(chain, ctx.Iv);
          },
      ctx, in, out, blocks);
}

KZR_VPERM_TARGET static void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                            std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_VPERM_TARGET {
            const RoundKeys<kNr> keys(ctx.Dk);
            if (ctx.Mode == 0) {
              ecb<false, kNr>(keys.k, in, out, blocks);
              return;
            }
            // CBC decryption is parallel: every block needs only its own and the previous
            // ciphertext.
            __m128i chain = load_words(ctx.Iv);
            for (; blocks >= kLanes;
                 blocks -= kLanes, in += kLanes * kBlockBytes, out += kLanes * kBlockBytes) {
              __m128i c[kLanes];
              __m128i b[kLanes];
              for (std::size_t j = 0; j < kLanes; ++j) b[j] = c[j] = load(in + j * kBlockBytes);
              run_rounds<false, kNr, kLanes>(keys.k, b);
              store(_mm_xor_si128(b[0], chain), out);
              for (std::size_t j = 1; j < kLanes; ++j) {
                store(_mm_xor_si128(b[j], c[j - 1]), out + j * kBlockBytes);
              }
              chain = c[kLanes - 1];
            }
            for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
              const __m128i c = load(in);
              __m128i b = c;
              run_rounds<false, kNr, 1>(keys.k, &b);
              store(_mm_xor_si128(b, chain), out);
              chain = c;
            }
            store_words(chain, ctx.Iv);
          },
      ctx, in, out, blocks);
}

// kCount keystream blocks from the counter block at next, XORed into in, giving out.
template <unsigned kNr, std::size_t kCount>
KZR_VPERM_TARGET static inline void ctr_group(const __m128i* k, __m128i& next,
                                              const std::uint8_t* in, std::uint8_t* out) noexcept {
  // A bytewise add on the last byte alone: it wraps without carry into byte 14.
  const __m128i one = _mm_set_epi8(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  __m128i b[kCount];
  for (std::size_t j = 0; j < kCount; ++j, next = _mm_add_epi8(next, one)) b[j] = next;
  run_rounds<true, kNr, kCount>(k, b);
  for (std::size_t j = 0; j < kCount; ++j) {
    store(_mm_xor_si128(b[j], load(in + j * kBlockBytes)), out + j * kBlockBytes);
  }
}

KZR_VPERM_TARGET static void ctr_xor(const AesCtx& ctx, const std::uint8_t* counter,
                                     const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks) KZR_VPERM_TARGET {
        const RoundKeys<kNr> keys(ctx.Ek);
        __m128i next = load(counter);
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

// The S-box works byte by byte, so the byte order within the word does not matter.
KZR_VPERM_TARGET static std::uint32_t sub_word(std::uint32_t w) noexcept {
  const __m128i v = _mm_cvtsi32_si128(static_cast<int>(w));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(substitute(kSbox, v)));
}

KZR_VPERM_TARGET static void inv_mix_round_key(const std::uint32_t* in,
                                               std::uint32_t* out) noexcept {
  store_words(inv_mix_columns(load_words(in)), out);
}

bool cpu_has_ssse3() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

const PathOps kVpermPath = {sub_word, inv_mix_round_key, encrypt_blocks, decrypt_blocks, ctr_xor};

}  // namespace cipher

#endif
