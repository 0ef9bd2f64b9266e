// kzr's CMAC and KDF against RFC 4493 and against OpenSSL's CMAC and KBKDF, its Base64 codec
// against OpenSSL's, and its table-free hex codec against printf's.
#include "mac.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "constant_time.h"
#include "kzr_internal.h"
#include "support/hex.h"

namespace {

using cli::Block;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // An empty vector's data() may be null, so zero bytes are not requested.
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  }
  return out;
}

// Copies 16 bytes without looking at the size, so the caller must pass at least that many.
Block block_of(const Bytes& bytes) {
  Block out{};
  std::memcpy(out.data(), bytes.data(), 16);
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return kzr::test::to_hex(bytes); }

Block cmac_of(const Bytes& key, const Bytes& message) {
  const Block k = block_of(key);
  const cli::AesKey aes(k);
  Block tag{};
  EXPECT_TRUE(cli::cmac(aes, message, tag));
  return tag;
}

// Computes the reference tag with OpenSSL's generic MAC interface, where CMAC learns its block
// cipher from a parameter. The name AES-128-CBC fixes the key at 16 bytes.
Bytes openssl_cmac(const Bytes& key, const Bytes& message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array, since the parameter constructor takes a plain char pointer; the length 0
  // passed with it makes OpenSSL measure the string itself.
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_END};
  Bytes tag(16);
  std::size_t len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, message.data(), message.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &len, tag.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return tag;
}

// Derives the reference output with OpenSSL's KBKDF, which takes the label as its salt and the
// context as its info. No parameter turns off the separator or the length field that KBKDF puts in
// by default, so the derivation under test matches only if it includes both.
Bytes openssl_kbkdf(const Bytes& key, const std::string& label, const Bytes& context,
                    std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char mode[] = "COUNTER";
  char mac[] = "CMAC";
  char cipher[] = "AES-128-CBC";
  // The octet-string constructors take non-const pointers and keep them without copying, so these
  // local copies must live until the derive call.
  Bytes salt(label.begin(), label.end());
  Bytes info = context;
  Bytes k = key;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), k.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_END};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The four lengths cover an empty message, one whole block, two blocks with 8 bytes over, and four
// whole blocks.
TEST(Cmac, Rfc4493Examples) {
  const Bytes key = kzr::test::from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string m =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  const struct {
    std::size_t bytes;
    const char* tag;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const auto& c : cases) {
    // Two digits make a byte, so the 40-byte case takes the first 80 digits of m.
    const Bytes message = kzr::test::from_hex(m.substr(0, 2 * c.bytes));
    EXPECT_EQ(hex_of(cmac_of(key, message)), c.tag) << c.bytes << " bytes";
  }
}

TEST(Cmac, MatchesOpenSslOnRandomInputs) {
  // Every length around the block boundaries, where the two subkeys and the padding differ.
  for (std::size_t n = 0; n <= 80; ++n) {
    const Bytes key = random_bytes(16);
    const Bytes message = random_bytes(n);
    EXPECT_EQ(hex_of(cmac_of(key, message)), hex_of(openssl_cmac(key, message))) << n;
  }
}

TEST(Cmac, SubkeyCarryFromTheTopBit) {
  // Keys are searched until E(K, 0) has its top bit set (and once clear), so both branches of
  // the subkey doubling are compared with OpenSSL.
  bool seen[2] = {false, false};
  // A random key gives either bit with about even odds, so the loop ends after three keys on
  // average.
  while (!seen[0] || !seen[1]) {
    const Bytes key = random_bytes(16);
    const cli::AesKey aes(block_of(key));
    Block l{};
    ASSERT_TRUE(aes.encrypt(Block{}, l));
    // The shift leaves just the top bit: 0x80 gives index 1 and 0x7f gives index 0.
    seen[l[0] >> 7] = true;
    // A 16-byte message is a whole block and uses the first subkey; 15 bytes need padding and use
    // the second, which is doubled once more.
    for (const std::size_t n : {std::size_t{15}, std::size_t{16}}) {
      const Bytes message = random_bytes(n);
      EXPECT_EQ(hex_of(cmac_of(key, message)), hex_of(openssl_cmac(key, message)));
    }
  }
}

TEST(Kdf, MatchesOpenSslKbkdfCounterModeWithCmac) {
  const struct {
    std::string label;
    std::size_t context;
    std::size_t out;
  } cases[] = {{"kzr line mac initiator", 10, 16},
               {"kzr line mac responder", 10, 16},
               {"kzr protect mac", 16, 16},
               {"a label", 0, 16},
               {"longer output", 5, 40},  // three PRF blocks, the last one cut
               {"", 3, 32}};
  for (const auto& c : cases) {
    const Bytes key = random_bytes(16);
    const Bytes context = random_bytes(c.context);
    // The size of this buffer tells the derivation how many bytes to produce; 32 takes exactly two
    // 16-byte blocks.
    Bytes ours(c.out);
    const cli::AesKey aes(block_of(key));
    ASSERT_TRUE(cli::kdf_counter_cmac(aes, c.label, context, ours));
    EXPECT_EQ(hex_of(ours), hex_of(openssl_kbkdf(key, c.label, context, c.out))) << c.label;
  }
}

// Checks that the cipher reached through a library session equals plain AES under the same key.
// The session key is written straight into the session, so no handshake has to run first.
TEST(Kdf, SessionKeyInsideTheLibraryGivesTheSameBlocks) {
  const Bytes master = random_bytes(32);
  // The first 16 random bytes serve as the master key and the last 16 as the master IV, which is
  // needed again below.
  ASSERT_EQ(auth_set_master(master.data(), master.data() + 16), AUTH_OK);
  const unsigned char rid[3] = {0x0a, 0x0b, 0x0c};
  const Bytes session_key = random_bytes(16);
  Session* session = getSession(rid);
  ASSERT_NE(session, nullptr);
  std::memcpy(session->pAuthSessonKey, session_key.data(), 16);
  auth::flags_of(*session).session_key = true;

  // Takes the peer's id and the master IV, but not the session key. The comparison below therefore
  // also shows that the IV leaves no trace in the resulting block.
  const cli::SessionKey inside(std::span<const std::uint8_t, 3>(rid, 3),
                               std::span<const std::uint8_t, 16>(master.data() + 16, 16));
  const cli::AesKey outside(block_of(session_key));
  for (int i = 0; i < 32; ++i) {
    const Block in = block_of(random_bytes(16));
    Block a{};
    Block b{};
    ASSERT_TRUE(inside.encrypt(in, a));
    ASSERT_TRUE(outside.encrypt(in, b));
    EXPECT_EQ(hex_of(a), hex_of(b));
  }
  // The object built before the release must fail after it, so it may not keep a working key of
  // its own.
  releaseKey(rid);
  Block out{};
  EXPECT_FALSE(inside.encrypt(Block{}, out)) << "a peer without a session key has no cipher";
}

TEST(Base64, EncodesAndDecodesAsOpenSslAtEveryLengthAroundTheGroups) {
  for (std::size_t n = 0; n <= 50; ++n) {
    const Bytes data = random_bytes(n);
    // Each group of up to three bytes becomes four characters, and EVP_EncodeBlock also writes a
    // terminating NUL. For n = 4 that is 4 * 2 + 1 = 9 characters, which the resize cuts to 8.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(expected.data()), data.data(), static_cast<int>(n))));
    EXPECT_EQ(cli::base64_encode(data), expected) << n;
    Bytes out(n);
    ASSERT_TRUE(cli::base64_decode(expected, out)) << expected;
    EXPECT_EQ(hex_of(out), hex_of(data)) << expected;
    // The empty text decodes to zero bytes, yet it does not count as canonical, hence n > 0.
    EXPECT_EQ(cli::is_canonical_base64(expected), n > 0) << expected;
  }
  // Every character of the alphabet once, against OpenSSL's encoder.
  Bytes all(48);
  // The 64 characters carry 6 bits each, 384 bits in all, which fill the 48 bytes exactly.
  ASSERT_TRUE(cli::base64_decode(cli::kBase64Alphabet, all));
  unsigned char text[65];
  ASSERT_EQ(EVP_EncodeBlock(text, all.data(), 48), 64);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 64), cli::kBase64Alphabet);
  EXPECT_EQ(cli::base64_encode(all), cli::kBase64Alphabet);
}

TEST(Base64, DecoderRefusesAllButTheCanonicalTextOfTheExpectedLength) {
  using namespace std::string_view_literals;
  // The size is that of the output buffer, which is how the decoder learns the length it must
  // insist on.
  struct Case {
    std::string_view text;
    std::size_t size;
  };
  const Case good[] = {{"AAECAwQFBgcICQoLDA0ODw==", 16},
                       {"AA==", 1},
                       {"AAA=", 2},
                       {"AAAA", 3},
                       {"+/+/", 3},
                       {"", 0}};
  for (const Case& c : good) {
    Bytes out(c.size);
    EXPECT_TRUE(cli::base64_decode(c.text, out)) << c.text;
  }
  // In AB== two characters carry 12 bits for one byte, and B, value 1, sets one of the four spare
  // bits; in AAB= it sets one of two. The sv suffix keeps the NUL inside its text, where a plain
  // literal would end. The text with \x80 is split in two because the A after it would otherwise
  // be read as part of the escape.
  const Case bad[] = {{"AAECAwQFBgcICQoLDA0ODx==", 16},  // stray bits in the last character
                      {"AB==", 1},
                      {"AAB=", 2},  // the same, one and two bytes
                      {"AAECAwQFBgc*CQoLDA0ODw==", 16},
                      {"AA-_", 3},
                      {"AA\0A"sv, 3},
                      {"AA\x80"
                       "A",
                       3},
                      {"AAECAwQFBgcICQoLDA0ODw=A", 16},
                      {"A===", 1},
                      {"====", 1},
                      {"=AAA", 3},
                      {"AAECAwQFBgcICQoLDA0ODw=", 16},   // not whole groups
                      {"AAECAwQFBgcICQoLDA0ODwAA", 16},  // seventeen bytes, not sixteen
                      {"AAECAwQFBgcICQoLDA0ODw==", 15},
                      {"AAECAwQFBgcICQoLDA0ODw==", 17},
                      {"AA==", 2},
                      {"AAA=", 1},
                      {"AAAA", 2},
                      {"AAAA\n", 3},
                      {" AAA", 3}};
  for (const Case& c : bad) {
    Bytes out(c.size);
    EXPECT_FALSE(cli::base64_decode(c.text, out)) << c.text << " as " << c.size << " bytes";
  }
  EXPECT_FALSE(cli::is_canonical_base64(""));
  EXPECT_FALSE(cli::is_canonical_base64("AB=="));
}

TEST(ConstantTimeEqual, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  const Bytes a = random_bytes(16);
  for (std::size_t i = 0; i < 16; ++i) {
    Bytes b = a;
    // Only the lowest bit of one byte changes at a time, so a comparison that skipped a position
    // or a bit 0 would be caught.
    b[i] ^= 0x01;
    EXPECT_FALSE(cli::ct_equal(a, b)) << i;
  }
  EXPECT_TRUE(cli::ct_equal(a, a));
  // All 15 bytes agree with the start of a, which leaves the length as the only difference.
  EXPECT_FALSE(cli::ct_equal(a, std::span<const std::uint8_t>(a.data(), 15)));
}

// Every byte value, both digit cases on input, lower case only in tags, and every other character
// refused.
TEST(HexCodec, EveryByteAndEveryCharacter) {
  Bytes all(256);
  std::string expected;
  for (unsigned b = 0; b < 256; ++b) {
    all[b] = static_cast<std::uint8_t>(b);
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    expected += two;
  }
  EXPECT_EQ(cli::to_hex(all), expected);
  EXPECT_EQ(cli::from_hex(expected), all);
  std::string upper = expected;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(cli::from_hex(upper), all);

  const std::string tag = expected.substr(0, 32);
  EXPECT_EQ(cli::parse_tag(tag), Bytes(all.begin(), all.begin() + 16));
  // These digits spell the bytes 00 to 0f, so they hold A to F, and the case alone is what gets
  // them refused.
  EXPECT_FALSE(cli::parse_tag(upper.substr(0, 32)).has_value());
  for (unsigned c = 0; c < 256; ++c) {
    if (std::isxdigit(static_cast<int>(c)) != 0) continue;
    // The string keeps its length of two whatever is stored, so character 0 is tested as an
    // embedded NUL and not as a shorter text.
    std::string text = "00";
    text[1] = static_cast<char>(c);
    EXPECT_FALSE(cli::from_hex(text).has_value()) << "character " << c;
  }
  EXPECT_FALSE(cli::from_hex("abc").has_value());
}

}  // namespace
