// Helpers shared by the cipher tests: OpenSSL as the independent oracle, and record snapshots.
#ifndef KZR_TESTS_CIPHER_AES_TEST_UTIL_H
#define KZR_TESTS_CIPHER_AES_TEST_UTIL_H

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "aes_api.h"
#include "support/hex.h"

namespace kzr::test {

// AES-ECB / AES-CBC without padding through OpenSSL EVP; data is whole blocks.
Bytes openssl_ecb(const Bytes& key, const Bytes& data, bool encrypt);
Bytes openssl_cbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt);

using BufferCall = int (*)(AesCtx*, const unsigned char*, unsigned char*, unsigned int);

// Runs the whole buffer through call on the set-up ctx, in pieces of next_piece() blocks (at
// most what is left), in place when asked; each call must return its length.
Bytes run_in_pieces(AesCtx& ctx, BufferCall call, const Bytes& in, bool in_place,
                    const std::function<std::size_t()>& next_piece);

// The record's bytes, for "record unchanged" checks.
Bytes record_bytes(const AesCtx& ctx);

// Word i of bytes taken big-endian: the value a context word must hold for those bytes.
std::uint32_t be_word(const Bytes& bytes, std::size_t i);

// GF(2^8) product by shift and add, reduced by x^8 + x^4 + x^3 + x + 1 after every step; slow
// on purpose, to check the tables and schedules against.
unsigned slow_mul(unsigned a, unsigned b);

Bytes random_bytes(std::mt19937& rng, std::size_t n);

// The SP 800-38A CBC examples of tests/vectors/aes_cbc.txt.
struct CbcExample {
  std::string section;
  Bytes key, iv, plaintext, ciphertext;
};
std::vector<CbcExample> read_cbc_examples();

}  // namespace kzr::test

#endif
