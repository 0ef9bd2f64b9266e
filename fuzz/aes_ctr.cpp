// AES_ctr128_encrypt with any length up to 65535 and any start position. Input: key (16),
// ecount_buf (16), ivec (16), *_num (2, little-endian), length (2, little-endian), a right shift
// of the length (1, low four bits: so that short lengths are as common as long ones), then bytes
// repeated to fill the plaintext. Checked: the keystream against OpenSSL, ivec advanced by the
// blocks made, *_num, nothing written past the output, and in-place decryption giving the input.
#include <memory>

#include "aes_api.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kHeader = 53;

std::array<std::uint8_t, 16> add_to_counter(std::array<std::uint8_t, 16> counter, std::size_t n) {
  for (std::size_t i = 16; i-- > 0 && n != 0;) {
    const std::size_t sum = counter[i] + (n & 0xff);
    counter[i] = static_cast<std::uint8_t>(sum);
    n = (n >> 8) + (sum >> 8);
  }
  return counter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) {
    return 0;
  }
  const std::uint8_t* key = data;
  std::array<std::uint8_t, 16> ecount{};
  std::array<std::uint8_t, 16> ivec{};
  std::memcpy(ecount.data(), data + 16, 16);
  std::memcpy(ivec.data(), data + 32, 16);
  const auto num_in = static_cast<std::uint16_t>(data[48] | data[49] << 8);
  const auto length = static_cast<std::uint16_t>((data[50] | data[51] << 8) >> (data[52] & 15));
  const std::uint8_t* fill = data + kHeader;
  const std::size_t fill_len = size - kHeader;

  // Exactly sized, so that a read past the input is an ASan report.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[length]);
  for (std::size_t i = 0; i < length; ++i) {
    in[i] = fill_len == 0 ? 0 : fill[i % fill_len];
  }
  fuzz::GuardedBuffer out(length);
  const auto ecount_before = ecount;
  const auto ivec_before = ivec;
  std::uint16_t num = num_in;
  AES_ctr128_encrypt(in.get(), out.data(), length, key, ivec.data(), ecount.data(), &num);

  const std::size_t start = num_in % 16;
  const std::size_t blocks = length == 0 ? 0 : (start + length + 15) / 16;
  FUZZ_CHECK(out.untouched_from(length));
  FUZZ_CHECK(ecount == ecount_before);
  FUZZ_CHECK(ivec == add_to_counter(ivec_before, blocks));
  if (length == 0) {
    FUZZ_CHECK(num == num_in || num == start);
  } else {
    FUZZ_CHECK(num == (start + length) % 16);
  }

  // Keystream block j encrypts ecount with j added to its last byte alone, so 256 blocks repeat.
  const std::size_t distinct = std::min<std::size_t>(blocks, 256);
  fuzz::Bytes counters(16 * distinct);
  for (std::size_t j = 0; j < distinct; ++j) {
    std::memcpy(&counters[16 * j], ecount.data(), 15);
    counters[16 * j + 15] = static_cast<std::uint8_t>(ecount[15] + j);
  }
  const fuzz::Bytes keystream =
      fuzz::openssl_cipher(EVP_aes_128_ecb(), true, key, nullptr, counters.data(), counters.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t pos = start + i;
    const std::uint8_t k = keystream[16 * (pos / 16 % 256) + pos % 16];
    FUZZ_CHECK(out.data()[i] == (in[i] ^ k));
  }

  // The same call in place on the output turns it back into the input.
  std::unique_ptr<std::uint8_t[]> again(new std::uint8_t[length]);
  std::memcpy(again.get(), out.data(), length);
  ivec = ivec_before;
  num = num_in;
  AES_ctr128_encrypt(again.get(), again.get(), length, key, ivec.data(), ecount.data(), &num);
  FUZZ_CHECK(std::memcmp(again.get(), in.get(), length) == 0);
  return 0;
}
