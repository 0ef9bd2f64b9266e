// Random keys, IVs and lengths against OpenSSL, in both modes and directions, in one call and in
// pieces, on both cipher paths.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "aes_api.h"
#include "aes_test_util.h"
#include "support/oracle.h"

namespace {

using kzr::test::BufferCall;
using kzr::test::Bytes;
using kzr::test::to_hex;

// The buffer in pieces, on a context freshly set up.
Bytes run_fresh(const Bytes& key, const Bytes& iv, std::uint8_t mode, BufferCall call,
                const Bytes& in, bool in_place, const std::function<std::size_t()>& next_piece) {
  AesCtx ctx{};
  // The IV is passed in ECB mode too. Each run needs its own set-up because CBC leaves its
  // chaining value in the context, and a reused one would start from the previous run's last
  // block.
  EXPECT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), static_cast<unsigned>(key.size()), mode), 0);
  return kzr::test::run_in_pieces(ctx, call, in, in_place, next_piece);
}

class AesDifferential : public kzr::test::PathTest<cipher::Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, AesDifferential, kzr::test::every_path(),
                         kzr::test::PathParamName{});

TEST_P(AesDifferential, RandomBuffersAgreeWithOpenSsl) {
  KZR_NEEDS_OPENSSL();
  // One generator feeds every draw, so adding, removing or reordering a draw changes all later
  // cases. The fixed seed makes a failing iteration repeatable, provided the earlier ones run too.
  std::mt19937 rng(0x6b7a72);
  for (int iteration = 0; iteration < 240; ++iteration) {
    // Gives 16, 24 or 32 bytes, the three AES key sizes.
    const std::size_t key_len = 16 + 8 * (rng() % 3);
    const bool cbc = rng() % 2 == 0;
    // Ranges from 0 to 39, so empty buffers are covered as well.
    const std::size_t blocks = rng() % 40;
    const Bytes key = kzr::test::random_bytes(rng, key_len);
    const Bytes iv = kzr::test::random_bytes(rng, 16);
    const Bytes data = kzr::test::random_bytes(rng, 16 * blocks);
    // CBC accepts any non-zero mode byte.
    const auto mode = static_cast<std::uint8_t>(cbc ? 1 + rng() % 255 : 0);
    SCOPED_TRACE("iteration " + std::to_string(iteration) + ", key " + to_hex(key) + ", " +
                 (cbc ? "CBC" : "ECB") + ", blocks " + std::to_string(blocks));

    // The same random data serves as plaintext and as ciphertext; any whole number of blocks can
    // be decrypted.
    for (const bool encrypt : {true, false}) {
      SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
      const Bytes expected = cbc ? kzr::test::openssl_cbc(key, iv, data, encrypt)
                                 : kzr::test::openssl_ecb(key, data, encrypt);
      const BufferCall call = encrypt ? AesEncrypt : AesDecrypt;
      std::uniform_int_distribution<std::size_t> piece(1, 5);
      for (const bool in_place : {false, true}) {
        EXPECT_EQ(to_hex(run_fresh(key, iv, mode, call, data, in_place, [&] { return blocks; })),
                  to_hex(expected))
            << (in_place ? "one call in place" : "one call");
      }
      // Small fixed pieces make the CBC chain cross many call boundaries, which a single call
      // never tests.
      for (const std::size_t fixed : {1U, 2U, 3U}) {
        EXPECT_EQ(to_hex(run_fresh(key, iv, mode, call, data, false, [&] { return fixed; })),
                  to_hex(expected))
            << fixed << "-block pieces";
      }
      // These sizes, 1 to 5 blocks, come from the shared generator, so the number of pieces drawn
      // here also shifts the data of later iterations.
      EXPECT_EQ(to_hex(run_fresh(key, iv, mode, call, data, true, [&] { return piece(rng); })),
                to_hex(expected))
          << "random pieces in place";
    }
  }
}

}  // namespace
