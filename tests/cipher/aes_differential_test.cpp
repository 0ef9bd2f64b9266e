// Random keys, IVs and lengths against OpenSSL, in both modes and directions, in one call and in
// pieces.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "aes_api.h"
#include "aes_test_util.h"

namespace {

using kzr::test::Bytes;
using kzr::test::to_hex;
using BufferCall = int (*)(AesCtx*, const unsigned char*, unsigned char*, unsigned int);

// Runs the whole buffer through call in pieces of next_piece() blocks (at most what is left),
// on a context freshly set up; in place when asked.
Bytes run_in_pieces(const Bytes& key, const Bytes& iv, std::uint8_t mode, BufferCall call,
                    const Bytes& in, bool in_place,
                    const std::function<std::size_t()>& next_piece) {
  AesCtx ctx{};
  EXPECT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), static_cast<unsigned>(key.size()), mode), 0);
  Bytes out = in_place ? in : Bytes(in.size());
  const std::uint8_t* src = in_place ? out.data() : in.data();
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t len = std::min(16 * next_piece(), in.size() - at);
    EXPECT_EQ(call(&ctx, src + at, out.data() + at, static_cast<unsigned>(len)),
              static_cast<int>(len));
    at += len;
  }
  return out;
}

TEST(AesDifferential, RandomBuffersAgreeWithOpenSsl) {
  std::mt19937 rng(0x6b7a72);
  for (int iteration = 0; iteration < 240; ++iteration) {
    const std::size_t key_len = 16 + 8 * (rng() % 3);
    const bool cbc = rng() % 2 == 0;
    const std::size_t blocks = rng() % 40;
    const Bytes key = kzr::test::random_bytes(rng, key_len);
    const Bytes iv = kzr::test::random_bytes(rng, 16);
    const Bytes data = kzr::test::random_bytes(rng, 16 * blocks);
    // CBC accepts any non-zero mode byte.
    const auto mode = static_cast<std::uint8_t>(cbc ? 1 + rng() % 255 : 0);
    SCOPED_TRACE("iteration " + std::to_string(iteration) + ", key " + to_hex(key) + ", " +
                 (cbc ? "CBC" : "ECB") + ", blocks " + std::to_string(blocks));

    for (const bool encrypt : {true, false}) {
      SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
      const Bytes expected = cbc ? kzr::test::openssl_cbc(key, iv, data, encrypt)
                                 : kzr::test::openssl_ecb(key, data, encrypt);
      const BufferCall call = encrypt ? AesEncrypt : AesDecrypt;
      std::uniform_int_distribution<std::size_t> piece(1, 5);
      EXPECT_EQ(to_hex(run_in_pieces(key, iv, mode, call, data, false, [&] { return blocks; })),
                to_hex(expected));
      for (const std::size_t fixed : {1U, 2U, 3U}) {
        EXPECT_EQ(to_hex(run_in_pieces(key, iv, mode, call, data, false, [&] { return fixed; })),
                  to_hex(expected))
            << fixed << "-block pieces";
      }
      EXPECT_EQ(to_hex(run_in_pieces(key, iv, mode, call, data, true, [&] { return piece(rng); })),
                to_hex(expected))
          << "random pieces in place";
    }
  }
}

}  // namespace
