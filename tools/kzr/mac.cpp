/*
 * Computes CMAC tags and derives key material from them. kdf_counter_cmac lays out one input
 * buffer and has cmac run over it once for every 16 bytes of output, and cmac reaches AES only
 * through BlockCipher::encrypt. The same code therefore serves a key held in an AesKey and a
 * peer's session key that stays in the library. A cipher failure travels up as false.
 */
#include "mac.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "constant_time.h"

namespace cli {

namespace {

// Doubling in GF(2^128) as CMAC's subkeys need it, without a branch on the top bit.
Block doubled(const Block& in) {
  Block out{};
  for (std::size_t i = 0; i < 15; ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] << 1 | in[i + 1] >> 7);
  }
  // All ones when the top bit of in is set, else zero: 80 00 .. 00 doubles to 00 .. 00 87.
  const auto carry = static_cast<std::uint8_t>(0U - (in[0] >> 7U));
  out[15] = static_cast<std::uint8_t>(in[15] << 1 ^ (carry & 0x87U));
  return out;
}

void xor_into(Block& x, const std::uint8_t* y) {
  for (std::size_t i = 0; i < 16; ++i) x[i] ^= y[i];
}

void put_be32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// ctx_ is declared before ok_, so it is zeroed before AesCtxIni fills it; swapping the two members
// would wipe the key schedule.
AesKey::AesKey(std::span<const std::uint8_t, 16> key)
    : ok_(AesCtxIni(&ctx_, nullptr, key.data(), 16, 0) == 0) {}

AesKey::~AesKey() { explicit_bzero(&ctx_, sizeof ctx_); }

bool AesKey::encrypt(const Block& in, Block& out) const {
  if (!ok_) return false;
  AesEncBlk(&ctx_, in.data(), out.data());
  return true;
}

bool SessionKey::encrypt(const Block& in, Block& out) const {
  // The library's CBC step XORs the master IV in again, which cancels this one and leaves the
  // cipher with in itself.
  Block chained = in;
  xor_into(chained, master_iv_.data());
  std::uint8_t text[25];
  int len = 0;
  const bool ok = encryptCertData(rid_.data(), chained.data(), 16, text, &len) == AUTH_OK &&
                  len == 24 && base64_decode({reinterpret_cast<const char*>(text), 24}, out);
  explicit_bzero(chained.data(), chained.size());
  explicit_bzero(text, sizeof text);
  return ok;
}

bool cmac(const BlockCipher& key, std::span<const std::uint8_t> message, Block& tag) {
  Block subkey{};
  if (!key.encrypt(Block{}, subkey)) return false;
  subkey = doubled(subkey);
  const bool whole = !message.empty() && message.size() % 16 == 0;
  const std::size_t blocks = message.empty() ? 1 : (message.size() + 15) / 16;
  Block last{};
  // Bytes in the last block: 20 bytes give 2 blocks and a tail of 4, 32 give 2 and 16, an empty
  // message 1 and 0.
  const std::size_t tail = message.size() - (blocks - 1) * 16;
  std::copy(message.end() - static_cast<long>(tail), message.end(), last.begin());
  if (!whole) {
    // Only a partial or empty last block gets here, so tail is at most 15. The second doubling
    // keeps a padded message apart from a whole one with the same bytes.
    last[tail] = 0x80;
    subkey = doubled(subkey);
  }
  xor_into(last, subkey.data());

  Block x{};
  bool ok = true;
  for (std::size_t i = 0; i + 1 < blocks && ok; ++i) {
    xor_into(x, message.data() + 16 * i);
    // in and out are the same block here, so an implementation of encrypt must allow that.
    ok = key.encrypt(x, x);
  }
  xor_into(x, last.data());
  ok = ok && key.encrypt(x, tag);
  explicit_bzero(subkey.data(), subkey.size());
  explicit_bzero(last.data(), last.size());
  explicit_bzero(x.data(), x.size());
  return ok;
}

bool kdf_counter_cmac(const BlockCipher& key, std::string_view label,
                      std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
  // The 0x00 between label and context is never written; it is the vector's own zero fill.
  std::vector<std::uint8_t> input(4 + label.size() + 1 + context.size() + 4);
  std::copy(label.begin(), label.end(), input.begin() + 4);
  std::copy(context.begin(), context.end(), input.begin() + 5 + static_cast<long>(label.size()));
  put_be32(input.data() + input.size() - 4, static_cast<std::uint32_t>(out.size() * 8));
  bool ok = true;
  // For 40 bytes of output i runs 1, 2, 3 and copies 16, 16 and 8 bytes, with 320 as the length
  // field. An empty out succeeds without a round.
  for (std::uint32_t i = 1; ok && (i - 1) * 16 < out.size(); ++i) {
    put_be32(input.data(), i);
    Block piece{};
    ok = cmac(key, input, piece);
    const std::size_t n = std::min<std::size_t>(16, out.size() - (i - 1) * 16);
    std::memcpy(out.data() + (i - 1) * 16, piece.data(), n);
    explicit_bzero(piece.data(), piece.size());
  }
  return ok;
}

}  // namespace cli
