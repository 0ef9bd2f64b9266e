// Base64 (RFC 4648 section 4, "=" padding, no line breaks) and byte comparison in time that
// depends only on lengths: the texts hold keys' ciphertexts and the bytes proofs and tags. Shared
// by the program, the soak run and the tests.
#ifndef KZR_TOOLS_KZR_CONSTANT_TIME_H
#define KZR_TOOLS_KZR_CONSTANT_TIME_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat.h"

namespace cli {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// All ones when lo <= c <= hi (all below 2^31), else zero; no branch on c.
inline std::uint32_t ct_in_range(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) {
  return (((c - lo) | (hi - c)) >> 31) - 1U;
}

inline bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

// The character of a 6-bit value.
inline char base64_char(std::uint32_t v) {
  // 'A' + v, moved to the lower-case letters, the digits, '+' or '/' by masked offsets.
  const std::uint32_t c = v + 'A' + (ct_in_range(v, 26, 51) & 6U) - (ct_in_range(v, 52, 61) & 69U) -
                          (ct_in_range(v, 62, 62) & 84U) - (ct_in_range(v, 63, 63) & 81U);
  return static_cast<char>(c);
}

inline std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string text;
  text.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t rest = data.size() - i;
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest > 1) group |= std::uint32_t{data[i + 1]} << 8;
    if (rest > 2) group |= data[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      text += k <= rest ? base64_char(group >> (18 - 6 * k) & 63) : '=';
    }
  }
  return text;
}

// The number of bytes text stands for, when its length and "=" padding allow one; only the
// length and the last two characters are looked at.
inline std::optional<std::size_t> base64_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return text.size() / 4 * 3 - pad;
}

// Decodes text that is exactly the canonical Base64 of out.size() bytes into out: no stray bits,
// no character outside the alphabet. out is undefined on failure.
inline bool base64_decode(std::string_view text, std::span<std::uint8_t> out) {
  if (base64_size(text) != out.size()) return false;
  const std::size_t chars = (out.size() * 8 + 5) / 6;  // the rest is "="
  std::uint32_t bad = 0;
  std::uint32_t bits = 0;
  std::size_t held = 0;
  std::size_t produced = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    const auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
    const std::uint32_t upper = ct_in_range(c, 'A', 'Z');
    const std::uint32_t lower = ct_in_range(c, 'a', 'z');
    const std::uint32_t digit = ct_in_range(c, '0', '9');
    const std::uint32_t plus = ct_in_range(c, '+', '+');
    const std::uint32_t slash = ct_in_range(c, '/', '/');
    const std::uint32_t value = (upper & (c - 'A')) | (lower & (c - 'a' + 26)) |
                                (digit & (c - '0' + 52)) | (plus & 62U) | (slash & 63U);
    bad |= ~(upper | lower | digit | plus | slash) & 1U;
    bits = (bits << 6 | value) & 0xfffU;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[produced++] = static_cast<std::uint8_t>(bits >> held);
    }
  }
  bad |= bits & ((1U << held) - 1U);  // bits past the last byte are zero in canonical text
  return bad == 0;
}

// True when text is non-empty canonical Base64 of any length.
inline bool is_canonical_base64(std::string_view text) {
  const std::optional<std::size_t> size = base64_size(text);
  if (!size || *size == 0) return false;
  std::vector<std::uint8_t> scratch(*size);
  const bool ok = base64_decode(text, scratch);
  explicit_bzero(scratch.data(), scratch.size());
  return ok;
}

}  // namespace cli

#endif
