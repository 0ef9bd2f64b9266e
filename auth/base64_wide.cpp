// The Base64 codec's wide kernels: 12 bytes to 16 characters and back per 128-bit register
// (SSSE3), 24 and 32 per 256-bit one (AVX2), 48 and 64 per four NEON registers (ARM64). Register
// shuffles take the place of tables, so no memory access depends on the data. They handle whole
// blocks only; base64.cpp does the rest.
#include <cstring>

#include "kzr_api.h"
#include "kzr_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KZR_BASE64_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define KZR_BASE64_NEON 1
#endif

namespace auth {

#ifdef KZR_BASE64_X86
namespace {

// ----- encoding: Muła's reshuffle and multiply, then the offset of each character's range ----

[[gnu::target("ssse3")]] inline __m128i encode_lane(__m128i in) {
  // Bytes b0 b1 b2 of each group to b1 b0 b2 b1, so each 32-bit lane holds its four values.
  in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                                       _mm_set1_epi32(0x04000040));
  const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                                      _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(high, low);
  // 0..25 to 13, 26..51 to 0, 52..61 to 1..10, 62 to 11, 63 to 12: the offset's position.
  __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
  range = _mm_or_si128(
      range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                        '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
}

[[gnu::target("ssse3")]] std::size_t encode_ssse3(const unsigned char* in, std::size_t n,
                                                  char* out) {
  std::size_t i = 0;
  // Each load takes 16 bytes and uses 12; the loop stops while all 16 are the caller's.
  for (; i + 16 <= n; i += 12, out += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encode_lane(bytes));
  }
  return i;
}

[[gnu::target("avx2")]] std::size_t encode_avx2(const unsigned char* in, std::size_t n,
                                                char* out) {
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m256i bytes =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(
                                    reinterpret_cast<const __m128i*>(in + i))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12)), 1);
    const __m256i shuffled = _mm256_shuffle_epi8(
        bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i high = _mm256_mulhi_epu16(
        _mm256_and_si256(shuffled, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(
        _mm256_and_si256(shuffled, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                    _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63,
        'A', 0, 0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range)));
  }
  return i;
}

// ----- decoding: Muła and Lemire's nibble classes, then multiply-add packing ------------------

// Each character's class from its low and high nibble: the two class masks share a bit exactly
// when the character is outside the alphabet.
struct Nibbles {
  static constexpr char kLow[16] = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                    0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a};
  static constexpr char kHigh[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                     0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
  // What to add to a character for its value, by high nibble ("/" at position 1).
  static constexpr char kRoll[16] = {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};
};

// The twelve bytes of sixteen values, stored exactly: nothing past them is written.
[[gnu::target("ssse3")]] inline void store_twelve(__m128i values, unsigned char* out) {
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i bytes = _mm_shuffle_epi8(
      groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  const int last = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
  std::memcpy(out + 8, &last, 4);
}

[[gnu::target("ssse3")]] std::size_t decode_ssse3(const unsigned char* in, std::size_t chars,
                                                  unsigned char* out) {
  const __m128i low_classes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Nibbles::kLow));
  const __m128i high_classes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Nibbles::kHigh));
  const __m128i rolls = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Nibbles::kRoll));
  const __m128i mask = _mm_set1_epi8(0x2f);
  std::size_t i = 0;
  for (; i + 16 <= chars; i += 16, out += 12) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), mask);
    const __m128i classes = _mm_and_si128(_mm_shuffle_epi8(low_classes, _mm_and_si128(text, mask)),
                                          _mm_shuffle_epi8(high_classes, high));
    // A block with a character outside the alphabet is left to the per-character rules.
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(classes, _mm_setzero_si128())) != 0) break;
    const __m128i roll =
        _mm_shuffle_epi8(rolls, _mm_add_epi8(_mm_cmpeq_epi8(text, mask), high));
    store_twelve(_mm_add_epi8(text, roll), out);
  }
  return i;
}

[[gnu::target("avx2")]] inline __m256i twice(const char* table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

[[gnu::target("avx2")]] std::size_t decode_avx2(const unsigned char* in, std::size_t chars,
                                                unsigned char* out) {
  const __m256i low_classes = twice(Nibbles::kLow);
  const __m256i high_classes = twice(Nibbles::kHigh);
  const __m256i rolls = twice(Nibbles::kRoll);
  const __m256i mask = _mm256_set1_epi8(0x2f);
  std::size_t i = 0;
  for (; i + 32 <= chars; i += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask);
    const __m256i classes =
        _mm256_and_si256(_mm256_shuffle_epi8(low_classes, _mm256_and_si256(text, mask)),
                         _mm256_shuffle_epi8(high_classes, high));
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi8(classes, _mm256_setzero_si256())) != 0) break;
    const __m256i roll =
        _mm256_shuffle_epi8(rolls, _mm256_add_epi8(_mm256_cmpeq_epi8(text, mask), high));
    const __m256i values = _mm256_add_epi8(text, roll);
    store_twelve(_mm256_castsi256_si128(values), out);
    store_twelve(_mm256_extracti128_si256(values, 1), out + 12);
  }
  return i;
}

bool available(Base64Kernel kernel) {
  __builtin_cpu_init();
  switch (kernel) {
    case Base64Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Base64Kernel::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case Base64Kernel::kNeon:
      return false;
    case Base64Kernel::kScalar:
      break;
  }
  return true;
}

}  // namespace
#elif defined(KZR_BASE64_NEON)
namespace {

// Three registers of 16 bytes to four of 16 characters, the characters taken from vec by
// register lookup.
std::size_t encode_neon(const unsigned char* in, std::size_t n, char* out) {
  const uint8x16x4_t alphabet = vld1q_u8_x4(reinterpret_cast<const std::uint8_t*>(vec));
  const uint8x16_t six = vdupq_n_u8(0x3f);
  std::size_t i = 0;
  for (; i + 48 <= n; i += 48, out += 64) {
    const uint8x16x3_t b = vld3q_u8(in + i);
    uint8x16x4_t c;
    c.val[0] = vshrq_n_u8(b.val[0], 2);
    c.val[1] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[0], 4), vshrq_n_u8(b.val[1], 4)), six);
    c.val[2] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[1], 2), vshrq_n_u8(b.val[2], 6)), six);
    c.val[3] = vandq_u8(b.val[2], six);
    for (uint8x16_t& v : c.val) v = vqtbl4q_u8(alphabet, v);
    vst4q_u8(reinterpret_cast<std::uint8_t*>(out), c);
  }
  return i;
}

// The values of 16 characters by range, and in valid all-ones where a character is in the
// alphabet.
inline uint8x16_t values_of(uint8x16_t x, uint8x16_t& valid) {
  const uint8x16_t upper = vcltq_u8(vsubq_u8(x, vdupq_n_u8('A')), vdupq_n_u8(26));
  const uint8x16_t lower = vcltq_u8(vsubq_u8(x, vdupq_n_u8('a')), vdupq_n_u8(26));
  const uint8x16_t digit = vcltq_u8(vsubq_u8(x, vdupq_n_u8('0')), vdupq_n_u8(10));
  const uint8x16_t plus = vceqq_u8(x, vdupq_n_u8('+'));
  const uint8x16_t slash = vceqq_u8(x, vdupq_n_u8('/'));
  valid = vandq_u8(valid, vorrq_u8(vorrq_u8(upper, lower), vorrq_u8(vorrq_u8(digit, plus), slash)));
  uint8x16_t v = vandq_u8(upper, vsubq_u8(x, vdupq_n_u8('A')));
  v = vorrq_u8(v, vandq_u8(lower, vsubq_u8(x, vdupq_n_u8('a' - 26))));
  v = vorrq_u8(v, vandq_u8(digit, vaddq_u8(x, vdupq_n_u8(52 - '0'))));
  v = vorrq_u8(v, vandq_u8(plus, vdupq_n_u8(62)));
  return vorrq_u8(v, vandq_u8(slash, vdupq_n_u8(63)));
}

std::size_t decode_neon(const unsigned char* in, std::size_t chars, unsigned char* out) {
  std::size_t i = 0;
  for (; i + 64 <= chars; i += 64, out += 48) {
    const uint8x16x4_t c = vld4q_u8(in + i);
    uint8x16_t valid = vdupq_n_u8(0xff);
    uint8x16_t v[4];
    for (int k = 0; k < 4; ++k) v[k] = values_of(c.val[k], valid);
    // A block with a character outside the alphabet is left to the per-character rules.
    if (vminvq_u8(valid) != 0xff) break;
    uint8x16x3_t b;
    b.val[0] = vorrq_u8(vshlq_n_u8(v[0], 2), vshrq_n_u8(v[1], 4));
    b.val[1] = vorrq_u8(vshlq_n_u8(v[1], 4), vshrq_n_u8(v[2], 2));
    b.val[2] = vorrq_u8(vshlq_n_u8(v[2], 6), v[3]);
    vst3q_u8(out, b);
  }
  return i;
}

bool available(Base64Kernel kernel) {
  return kernel == Base64Kernel::kScalar || kernel == Base64Kernel::kNeon;
}

}  // namespace
#else
static bool available(Base64Kernel kernel) { return kernel == Base64Kernel::kScalar; }
#endif

Base64Kernel best_base64_kernel() {
  for (const Base64Kernel k : {Base64Kernel::kAvx2, Base64Kernel::kSsse3, Base64Kernel::kNeon}) {
    if (available(k)) return k;
  }
  return Base64Kernel::kScalar;
}

// Chosen once, when the library loads; tests may pick another one the processor has.
static Base64Kernel g_kernel = best_base64_kernel();

bool set_base64_kernel(Base64Kernel kernel) {
  if (!available(kernel)) return false;
  g_kernel = kernel;
  return true;
}

// Without a kernel for the processor (s390x, for one) the parameters go unused.
std::size_t encode_wide([[maybe_unused]] const unsigned char* in, [[maybe_unused]] std::size_t n,
                        [[maybe_unused]] char* out) {
  switch (g_kernel) {
#ifdef KZR_BASE64_X86
    case Base64Kernel::kAvx2: {
      const std::size_t done = encode_avx2(in, n, out);
      return done + encode_ssse3(in + done, n - done, out + done / 3 * 4);
    }
    case Base64Kernel::kSsse3:
      return encode_ssse3(in, n, out);
#endif
#ifdef KZR_BASE64_NEON
    case Base64Kernel::kNeon:
      return encode_neon(in, n, out);
#endif
    default:
      return 0;
  }
}

std::size_t decode_wide([[maybe_unused]] const unsigned char* in,
                        [[maybe_unused]] std::size_t chars, [[maybe_unused]] unsigned char* out) {
  switch (g_kernel) {
#ifdef KZR_BASE64_X86
    case Base64Kernel::kAvx2: {
      const std::size_t done = decode_avx2(in, chars, out);
      return done + decode_ssse3(in + done, chars - done, out + done / 4 * 3);
    }
    case Base64Kernel::kSsse3:
      return decode_ssse3(in, chars, out);
#endif
#ifdef KZR_BASE64_NEON
    case Base64Kernel::kNeon:
      return decode_neon(in, chars, out);
#endif
    default:
      return 0;
  }
}

}  // namespace auth
