// AES_ctr128_encrypt with any length up to 65535 and any start position. Input: key (16),
// ecount_buf (16), ivec (16), *_num (2, little-endian), length (2, little-endian), a right shift
// of the length (1, low four bits: so that short lengths are as common as long ones), then bytes
// repeated to fill the plaintext. Checked: the keystream against OpenSSL, ivec advanced by the
// blocks made, *_num, nothing written past the output, and in-place decryption giving the input,
// on every cipher path of the build.
#include <memory>

#include "aes_api.h"
#include "aes_internal.h"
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

struct CtrCase {
  const std::uint8_t* key;
  std::array<std::uint8_t, 16> ecount;
  std::array<std::uint8_t, 16> ivec;
  std::uint16_t num;
  std::uint16_t length;
  const std::uint8_t* in;
};

// One call on the active cipher path, checked against the keystream, then undone in place.
void check_call(const CtrCase& c, const fuzz::Bytes& keystream) {
  fuzz::GuardedBuffer out(c.length);
  auto ecount = c.ecount;
  auto ivec = c.ivec;
  std::uint16_t num = c.num;
  AES_ctr128_encrypt(c.in, out.data(), c.length, c.key, ivec.data(), ecount.data(), &num);

  const std::size_t start = c.num % 16;
  const std::size_t blocks = c.length == 0 ? 0 : (start + c.length + 15) / 16;
  FUZZ_CHECK(out.untouched_from(c.length));
  FUZZ_CHECK(ecount == c.ecount);
  FUZZ_CHECK(ivec == add_to_counter(c.ivec, blocks));
  if (c.length == 0) {
    FUZZ_CHECK(num == c.num || num == start);
  } else {
    FUZZ_CHECK(num == (start + c.length) % 16);
  }
  for (std::size_t i = 0; i < c.length; ++i) {
    const std::size_t pos = start + i;
    const std::uint8_t k = keystream[16 * (pos / 16 % 256) + pos % 16];
    FUZZ_CHECK(out.data()[i] == (c.in[i] ^ k));
  }

  // The same call in place on the output turns it back into the input.
  std::unique_ptr<std::uint8_t[]> again(new std::uint8_t[c.length]);
  std::memcpy(again.get(), out.data(), c.length);
  ivec = c.ivec;
  num = c.num;
  AES_ctr128_encrypt(again.get(), again.get(), c.length, c.key, ivec.data(), ecount.data(), &num);
  FUZZ_CHECK(std::memcmp(again.get(), c.in, c.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) {
    return 0;
  }
  CtrCase c{};
  c.key = data;
  std::memcpy(c.ecount.data(), data + 16, 16);
  std::memcpy(c.ivec.data(), data + 32, 16);
  c.num = static_cast<std::uint16_t>(data[48] | data[49] << 8);
  c.length = static_cast<std::uint16_t>((data[50] | data[51] << 8) >> (data[52] & 15));
  const std::uint8_t* fill = data + kHeader;
  const std::size_t fill_len = size - kHeader;
  // Exactly sized, so that a read past the input is an ASan report.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[c.length]);
  for (std::size_t i = 0; i < c.length; ++i) {
    in[i] = fill_len == 0 ? 0 : fill[i % fill_len];
  }
  c.in = in.get();

  // Keystream block j encrypts ecount with j added to its last byte alone, so 256 blocks repeat.
  const std::size_t blocks = c.length == 0 ? 0 : (c.num % 16 + c.length + 15) / 16;
  const std::size_t distinct = std::min<std::size_t>(blocks, 256);
  fuzz::Bytes counters(16 * distinct);
  for (std::size_t j = 0; j < distinct; ++j) {
    std::memcpy(&counters[16 * j], c.ecount.data(), 15);
    counters[16 * j + 15] = static_cast<std::uint8_t>(c.ecount[15] + j);
  }
  const fuzz::Bytes keystream = fuzz::openssl_cipher(EVP_aes_128_ecb(), true, c.key, nullptr,
                                                     counters.data(), counters.size());

  const cipher::Path active = cipher::active_path();
  for (const cipher::Path path : cipher::kAllPaths) {
    if (cipher::set_path(path)) {  // no hardware path on some CPUs and builds
      check_call(c, keystream);
    }
  }
  cipher::set_path(active);
  return 0;
}
