/*
 * Supplies the cipher tests with reference results and inputs. The OpenSSL wrappers choose an EVP
 * cipher by key length and send the data through one shared routine, which returns an empty buffer
 * on failure, as the wrappers do in a build without OpenSSL. Other helpers drive a library call
 * over a buffer in whole-block steps, switch back to the default path, and produce snapshots,
 * field products, random bytes and file examples.
 */
#include "aes_test_util.h"

#include <gtest/gtest.h>
#if KZR_TEST_OPENSSL
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstring>

#include "support/oracle.h"
#include "support/vector_file.h"

namespace kzr::test {

namespace {

#if KZR_TEST_OPENSSL
// An unsupported key length records a test failure and yields null, which openssl_run turns into
// an empty result instead of passing it to EVP.
const EVP_CIPHER* aes_cipher(std::size_t key_bytes, bool cbc) {
  switch (key_bytes) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default:
      ADD_FAILURE() << "no AES for a key of " << key_bytes << " bytes";
      return nullptr;
  }
}

Bytes openssl_run(const EVP_CIPHER* cipher, const Bytes& key, const std::uint8_t* iv,
                  const Bytes& data, bool encrypt) {
  // EVP may ask for up to one block of room beyond the input; the resize below trims the buffer to
  // what was written.
  Bytes out(data.size() + 16);
  int len = 0;
  int final_len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The chain stops at the first failure, so no EVP call sees a null context. Padding is turned
  // off after init and before data, so ragged input fails in the final call.
  const bool ok =
      ctx != nullptr && cipher != nullptr &&
      EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + len, &final_len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "OpenSSL refused the operation";
  out.resize(ok ? static_cast<std::size_t>(len + final_len) : 0);
  return out;
}
#endif

}  // namespace

const char* path_name(cipher::Path path) {
  switch (path) {
    case cipher::Path::kTable:
      return "Table";
    case cipher::Path::kPortable:
      return "Portable";
    case cipher::Path::kVperm:
      return "Vperm";
    case cipher::Path::kHardware:
      return "Hardware";
    case cipher::Path::kVaes:
      return "Vaes";
    case cipher::Path::kVaes512:
      return "Vaes512";
  }
  return "?";
}

void restore_default_path() { cipher::set_path(cipher::default_path()); }

#if KZR_TEST_OPENSSL
Bytes openssl_ecb(const Bytes& key, const Bytes& data, bool encrypt) {
  return openssl_run(aes_cipher(key.size(), false), key, nullptr, data, encrypt);
}

Bytes openssl_cbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
  EXPECT_EQ(iv.size(), 16U);
  return openssl_run(aes_cipher(key.size(), true), key, iv.data(), data, encrypt);
}
#else  // without OpenSSL: nothing, which no test that forgets to skip can match
Bytes openssl_ecb(const Bytes&, const Bytes&, bool) { return {}; }

Bytes openssl_cbc(const Bytes&, const Bytes&, const Bytes&, bool) { return {}; }
#endif

Bytes run_in_pieces(AesCtx& ctx, BufferCall call, const Bytes& in, bool in_place,
                    const std::function<std::size_t()>& next_piece) {
  Bytes out = in_place ? in : Bytes(in.size());
  // In place, source and destination are the same buffer, so each call overwrites its own input.
  const std::uint8_t* src = in_place ? out.data() : in.data();
  for (std::size_t at = 0; at < in.size();) {
    // next_piece must not return 0, or the loop would never advance. With 80 bytes and pieces of 3
    // blocks, the calls get 48 and then 32 bytes.
    const std::size_t len = std::min(16 * next_piece(), in.size() - at);
    EXPECT_EQ(call(&ctx, src + at, out.data() + at, static_cast<unsigned>(len)),
              static_cast<int>(len));
    at += len;
  }
  return out;
}

Bytes record_bytes(const AesCtx& ctx) {
  Bytes bytes(sizeof ctx);
  std::memcpy(bytes.data(), &ctx, sizeof ctx);
  return bytes;
}

std::uint32_t be_word(const Bytes& bytes, std::size_t i) {
  std::uint32_t w = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    // Bytes 01 02 03 04 give 0x01020304; at() throws when the word reaches past the end.
    w = w << 8 | bytes.at(4 * i + j);
  }
  return w;
}

unsigned slow_mul(unsigned a, unsigned b) {
  unsigned p = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if ((b >> bit & 1U) != 0) p ^= a;
    a <<= 1;
    // Keeps a below 0x100 for the next round. For a = 0x80, b = 2, the first doubling gives 0x100,
    // reduced to 0x1b, which bit 1 of b then adds to p.
    if ((a & 0x100U) != 0) a ^= 0x11bU;
  }
  return p;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  // Drawn as int because the standard does not allow 8-bit types for this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(byte(rng));
  }
  return out;
}

std::vector<CbcExample> read_cbc_examples() {
  std::vector<CbcExample> examples;
  for_each_vector("aes_cbc.txt", [&](const VectorCase& c) {
    examples.push_back(
        {c.section(), c.bytes("Key"), c.bytes("IV"), c.bytes("Plaintext"), c.bytes("Ciphertext")});
  });
  return examples;
}

}  // namespace kzr::test
