// The Base64 codec: RFC 4648 alphabet, "=" padding, no line breaks.
#include <array>
#include <bit>
#include <cstring>

#include "kzr_api.h"
#include "kzr_internal.h"

extern "C" const char vec[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace auth {

// Eight lanes of one byte in a word (SWAR), for both directions of the codec.
constexpr std::uint64_t kLanes = 0x0101010101010101U;
constexpr std::uint64_t kLaneTops = 0x8080808080808080U;

// The characters of eight six-bit values, one per lane, without a table (the bytes encoded may
// be secret): each range of the alphabet is an offset that comparison masks switch on. No lane
// ever leaves 0..255, so none borrows from or carries into its neighbour.
static std::uint64_t base64_chars(std::uint64_t values) {
  const auto at_least = [values](unsigned k) {
    return (values + kLanes * (0x80U - k)) >> 7 & kLanes;
  };
  return values + kLanes * 'A' + at_least(26) * 6 - at_least(52) * 75 - at_least(62) * 15 +
         at_least(63) * 3;
}

// The six-bit values of the three bytes at p, the first in the lowest lane.
static std::uint64_t group_values(const unsigned char* p) {
  const std::uint32_t g = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  return std::uint64_t{g >> 18} | std::uint64_t{g >> 12 & 0x3fU} << 8 |
         std::uint64_t{g >> 6 & 0x3fU} << 16 | std::uint64_t{g & 0x3fU} << 24;
}

// The eight characters of the six bytes at in, lowest lane first.
static void encode_six(const unsigned char* in, char* out) {
  const std::uint64_t chars = base64_chars(group_values(in) | group_values(in + 3) << 32);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &chars, sizeof chars);
  } else {
    for (std::size_t k = 0; k < 8; ++k) {
      out[k] = static_cast<char>(chars >> (8 * k));
    }
  }
}

}  // namespace auth

int encodeBASE64(const unsigned char* pInput, int nLen, char* pOutput, int* nOutLen) {
  const auto n = static_cast<std::size_t>(nLen);
  std::size_t i = auth::encode_wide(pInput, n, pOutput);
  char* out = pOutput + i / 3 * 4;
  for (; i + 6 <= n; i += 6, out += 8) {
    auth::encode_six(pInput + i, out);
  }
  if (i != n) {
    // One to five bytes left: encoded behind zero bytes, of which only the bits the last
    // characters share with real bytes are kept; the missing characters are pads.
    const std::size_t rest = n - i;
    std::array<unsigned char, 6> tail{};
    std::array<char, 8> chars{};
    std::memcpy(tail.data(), pInput + i, rest);
    auth::encode_six(tail.data(), chars.data());
    const std::size_t used = (8 * rest + 5) / 6;
    std::memcpy(out, chars.data(), used);
    std::memset(out + used, '=', (4 - used % 4) % 4);
    out += (used + 3) / 4 * 4;
  }
  *out = '\0';
  *nOutLen = static_cast<int>(out - pOutput);
  return 1;
}

namespace auth {

// The number of characters before the first "=" of a text of len characters. memchr behaves as
// if it read the characters in turn and stopped at the match, so nothing behind it is read.
std::size_t chars_before_pad(const unsigned char* text, int len) {
  if (len <= 0) {
    return 0;
  }
  const auto n = static_cast<std::size_t>(len);
  const void* pad = std::memchr(text, '=', n);
  return pad == nullptr ? n
                        : static_cast<std::size_t>(static_cast<const unsigned char*>(pad) - text);
}

// Value of one Base64 character, above 63 outside the alphabet. Ranges, not a table: each
// comparison gives an all-ones mask instead of a branch.
static unsigned base64_value(unsigned char c) {
  const unsigned x = c;
  const unsigned upper = 0U - static_cast<unsigned>(x - 'A' < 26U);
  const unsigned lower = 0U - static_cast<unsigned>(x - 'a' < 26U);
  const unsigned digit = 0U - static_cast<unsigned>(x - '0' < 10U);
  const unsigned plus = 0U - static_cast<unsigned>(x == '+');
  const unsigned slash = 0U - static_cast<unsigned>(x == '/');
  const unsigned outside = ~(upper | lower | digit | plus | slash);
  return (upper & (x - 'A')) | (lower & (x - 'a' + 26U)) | (digit & (x - '0' + 52U)) |
         (plus & 62U) | (slash & 63U) | (outside & 0x100U);
}

// The same ranges on eight characters at once, one per byte lane of a word.

// Bit 7 of every lane whose character lies in [lo, hi], for lanes below 0x80: adding 0x80 - lo
// sets it from lo on, adding 0x7f - hi from hi + 1 on, and neither sum leaves its lane.
static std::uint64_t lanes_between(std::uint64_t x, unsigned lo, unsigned hi) {
  return (x + kLanes * (0x80U - lo)) & ~(x + kLanes * (0x7fU - hi)) & kLaneTops;
}

// All-ones lanes where bit 7 is set.
static std::uint64_t widen(std::uint64_t tops) { return (tops >> 7) * 0xffU; }

// Decodes eight characters into six bytes when all of them are in the alphabet; otherwise
// writes nothing and returns false.
static bool decode_eight(const unsigned char* in, unsigned char* out) {
  std::uint64_t x = 0;  // character k in lane k
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&x, in, sizeof x);
  } else {
    for (std::size_t k = 8; k-- > 0;) {
      x = x << 8 | in[k];
    }
  }
  // Setting bit 5 maps "A".."Z" onto "a".."z" and nothing else there; setting bit 2 maps "+"
  // onto "/" and nothing else onto it.
  const std::uint64_t letter = lanes_between(x | kLanes * 0x20U, 'a', 'z');
  const std::uint64_t digit = lanes_between(x, '0', '9');
  const std::uint64_t sign = lanes_between(x | kLanes * 0x04U, '/', '/');
  if ((((letter | digit | sign) ^ kLaneTops) | (x & kLaneTops)) != 0) {
    return false;
  }
  // Per lane: letters minus 65, or 71 with bit 5 set (no borrow); digits plus 4, "+" plus 19
  // and "/" plus 16, by bit 2 (no carry). That gives the values of the alphabet.
  const std::uint64_t bit5 = x >> 5 & kLanes;
  const std::uint64_t bit2 = x >> 2 & kLanes;
  const std::uint64_t v = x - (widen(letter) & (kLanes * 65U + bit5 * 6U)) +
                          (widen(digit) & kLanes * 4U) + (widen(sign) & (kLanes * 19U - bit2 * 3U));
  // Six-bit values c0..c7: pairs c0c1 into twelve bits, then c0c1c2c3 into 24 per group.
  const std::uint64_t pairs = (v & 0x003f003f003f003fU) << 6 | (v >> 8 & 0x003f003f003f003fU);
  const std::uint64_t groups =
      (pairs & 0x00000fff00000fffU) << 12 | (pairs >> 16 & 0x00000fff00000fffU);
  for (std::size_t g = 0; g < 2; ++g) {
    const std::uint64_t bits = groups >> (32 * g);
    out[3 * g] = static_cast<unsigned char>(bits >> 16);
    out[3 * g + 1] = static_cast<unsigned char>(bits >> 8);
    out[3 * g + 2] = static_cast<unsigned char>(bits);
  }
  return true;
}

}  // namespace auth

int decodeBASE64(const char* pInput, int len, unsigned char* pOutput, int* nOutLen) {
  const auto* in = reinterpret_cast<const unsigned char*>(pInput);
  const std::size_t chars = auth::chars_before_pad(in, len);
  std::size_t i = auth::decode_wide(in, chars, pOutput);
  std::size_t out = i / 4 * 3;
  while (i + 8 <= chars && auth::decode_eight(in + i, pOutput + out)) {
    i += 8;
    out += 6;
  }
  // The rest one character at a time, from a group boundary: the last groups, or those around
  // the first character outside the alphabet.
  std::array<unsigned, 4> group{};
  std::size_t filled = 0;
  for (; i < chars; ++i) {
    const unsigned value = auth::base64_value(in[i]);
    if (value > 63U) {
      return 0;
    }
    group[filled++] = value;
    if (filled == group.size()) {
      pOutput[out++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
      pOutput[out++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
      pOutput[out++] = static_cast<unsigned char>((group[2] << 6) | group[3]);
      filled = 0;
    }
  }
  // A trailing group of 2 or 3 characters carries 1 or 2 bytes; its leftover bits are dropped.
  if (filled >= 2) {
    pOutput[out++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
  }
  if (filled == 3) {
    pOutput[out++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
  }
  pOutput[out] = 0;
  *nOutLen = static_cast<int>(out);
  return 1;
}

int b64(int opt, const unsigned char* input, unsigned char* output, int linesize) {
  int produced = 0;
  if (linesize == 0) {
    return produced;
  }
  if (opt == 1) {
    if (linesize > 0) {
      encodeBASE64(input, linesize, reinterpret_cast<char*>(output), &produced);
    }
  } else {
    decodeBASE64(reinterpret_cast<const char*>(input), linesize, output, &produced);
  }
  return produced;
}
