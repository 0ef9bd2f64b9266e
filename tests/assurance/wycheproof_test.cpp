// Project Wycheproof's AES-CBC cases through the context calls, on each cipher path. The file pads
// with PKCS #5 before encrypting; the cipher here works on whole blocks and never pads, so the test
// pads each message itself and compares the whole ciphertext, in both directions.
//
// Not applicable: the file's 144 "invalid" cases. They hold ciphertexts whose padding is wrong or
// missing and expect a decryption that checks padding to refuse them; AesDecrypt strips nothing,
// so there is no refusal to test. tests/vectors/wycheproof_aes_cbc.txt carries the valid ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "aes_api.h"
#include "assurance/cipher_paths.h"
#include "support/vector_file.h"

namespace {

using kzr::test::Bytes;
using kzr::test::cipher_paths;
using kzr::test::CipherPath;
using kzr::test::OnPath;
using kzr::test::to_hex;

// PKCS #5: 1 to 16 bytes, each holding the number of bytes added.
Bytes pkcs5_pad(Bytes msg) {
  const std::size_t pad = 16 - msg.size() % 16;
  msg.insert(msg.end(), pad, static_cast<std::uint8_t>(pad));
  return msg;
}

TEST(Wycheproof, ValidAesCbcCasesEncryptAndDecrypt) {
  for (const CipherPath& path : cipher_paths()) {
    SCOPED_TRACE(path.name);
    const OnPath on(path);
    std::set<unsigned long long> ids;
    kzr::test::for_each_vector("wycheproof_aes_cbc.txt", [&](const kzr::test::VectorCase& c) {
      ids.insert(c.number("TcId"));
      const Bytes key = c.bytes("Key");
      const Bytes iv = c.bytes("Iv");
      const Bytes padded = pkcs5_pad(c.bytes("Msg"));
      const Bytes ct = c.bytes("Ct");
      ASSERT_EQ(iv.size(), 16U);
      ASSERT_EQ(padded.size(), ct.size());
      const auto key_len = static_cast<unsigned int>(key.size());
      const auto len = static_cast<unsigned int>(ct.size());

      AesCtx ctx;
      ASSERT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), key_len, 1), 0);
      Bytes out(ct.size());
      EXPECT_EQ(AesEncrypt(&ctx, padded.data(), out.data(), len), static_cast<int>(len));
      EXPECT_EQ(to_hex(out), to_hex(ct));

      ASSERT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), key_len, 1), 0);
      EXPECT_EQ(AesDecrypt(&ctx, ct.data(), out.data(), len), static_cast<int>(len));
      EXPECT_EQ(to_hex(out), to_hex(padded));
    });
    // The source file holds 72 valid cases with distinct ids; fewer means the file was cut short.
    EXPECT_EQ(ids.size(), 72U);
  }
}

}  // namespace
