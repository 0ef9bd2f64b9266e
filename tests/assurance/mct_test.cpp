// Monte Carlo runs in the shape of NIST's AESAVS (section 6.4): 100 outer loops of 1000 chained
// operations, the key changed from the last outputs after each outer loop. The same loop drives
// libkzr, on each of its cipher paths, and OpenSSL's EVP interface, and every one of the 100
// checkpoints must agree. Counter mode gets a run of the same size against a model of its last-byte
// counter built on OpenSSL ECB.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "aes_api.h"
#include "assurance/cipher_paths.h"
#include "support/hex.h"

namespace {

using kzr::test::Bytes;
using kzr::test::cipher_paths;
using kzr::test::CipherPath;
using kzr::test::OnPath;
using kzr::test::to_hex;
using Block = std::array<std::uint8_t, 16>;

constexpr int kOuter = 100;
constexpr int kInner = 1000;

enum class Mode { kEcb, kCbc };
enum class Direction { kEncrypt, kDecrypt };

// One cipher direction, fed one block at a time; in CBC mode the chain carries across calls.
class BlockStream {
 public:
  virtual ~BlockStream() = default;
  virtual void start(const Bytes& key, const Block& iv) = 0;
  virtual Block next(const Block& in) = 0;
};

class KzrStream : public BlockStream {
 public:
  KzrStream(Mode mode, Direction dir) : mode_(mode), dir_(dir) {}
  void start(const Bytes& key, const Block& iv) override {
    const std::uint8_t mode = mode_ == Mode::kCbc ? 1 : 0;
    ASSERT_EQ(AesCtxIni(&ctx_, iv.data(), key.data(), static_cast<unsigned int>(key.size()), mode),
              0);
  }
  Block next(const Block& in) override {
    Block out{};
    const int n = dir_ == Direction::kEncrypt ? AesEncrypt(&ctx_, in.data(), out.data(), 16)
                                              : AesDecrypt(&ctx_, in.data(), out.data(), 16);
    EXPECT_EQ(n, 16);
    return out;
  }

 private:
  Mode mode_;
  Direction dir_;
  AesCtx ctx_{};
};

class OpensslStream : public BlockStream {
 public:
  OpensslStream(Mode mode, Direction dir) : mode_(mode), enc_(dir == Direction::kEncrypt ? 1 : 0) {}
  void start(const Bytes& key, const Block& iv) override {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
      case 16:
        cipher = mode_ == Mode::kCbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        break;
      case 24:
        cipher = mode_ == Mode::kCbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        break;
      default:
        cipher = mode_ == Mode::kCbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        break;
    }
    ASSERT_EQ(EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), iv.data(), enc_), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_padding(ctx_.get(), 0), 1);
  }
  Block next(const Block& in) override {
    Block out{};
    int n = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx_.get(), out.data(), &n, in.data(), 16), 1);
    EXPECT_EQ(n, 16);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  Mode mode_;
  int enc_;
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_{EVP_CIPHER_CTX_new()};
};

struct Checkpoint {
  Bytes key;
  Block iv;
  Block input;
  Block output;
  bool operator==(const Checkpoint&) const = default;
};

std::string describe(const Checkpoint& c) {
  return "key " + to_hex(c.key) + " iv " + to_hex(c.iv) + " in " + to_hex(c.input) + " out " +
         to_hex(c.output);
}

// The new key is the old one XOR the trailing key-length bytes of the last two outputs.
void next_key(Bytes& key, const Block& before_last, const Block& last) {
  Bytes tail(before_last.begin(), before_last.end());
  tail.insert(tail.end(), last.begin(), last.end());
  const std::size_t skip = tail.size() - key.size();
  for (std::size_t i = 0; i < key.size(); ++i) key[i] ^= tail[skip + i];
}

// AESAVS 6.4.1 (ECB) and 6.4.2 (CBC); decryption is the same loop with the roles of plaintext
// and ciphertext exchanged.
std::vector<Checkpoint> monte_carlo(BlockStream& stream, Mode mode, Bytes key, Block iv,
                                    Block text) {
  std::vector<Checkpoint> checkpoints;
  for (int i = 0; i < kOuter; ++i) {
    stream.start(key, iv);
    Block in = text;
    Block last{};
    Block before_last{};
    for (int j = 0; j < kInner; ++j) {
      const Block out = stream.next(in);
      // CBC feeds the IV, then the output before last, so each input is an earlier chain value.
      in = mode == Mode::kEcb ? out : (j == 0 ? iv : last);
      before_last = last;
      last = out;
    }
    checkpoints.push_back({key, iv, text, last});
    next_key(key, before_last, last);
    if (mode == Mode::kCbc) {
      iv = last;
      text = before_last;
    } else {
      text = last;
    }
  }
  return checkpoints;
}

struct MctRun {
  Mode mode;
  Direction dir;
  std::size_t key_bytes;
};

std::string name_of(const MctRun& r) {
  return std::string(r.mode == Mode::kCbc ? "Cbc" : "Ecb") +
         (r.dir == Direction::kEncrypt ? "Encrypt" : "Decrypt") + std::to_string(r.key_bytes * 8);
}

void PrintTo(const MctRun& r, std::ostream* os) { *os << name_of(r); }

class MonteCarlo : public testing::TestWithParam<MctRun> {};

TEST_P(MonteCarlo, EveryCheckpointMatchesOpenssl) {
  const MctRun& r = GetParam();
  Bytes key(r.key_bytes);
  Block iv{};
  Block text{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < 16; ++i) {
    iv[i] = static_cast<std::uint8_t>(0xf0 - i);
    text[i] = static_cast<std::uint8_t>(i * 0x11);
  }

  OpensslStream ossl(r.mode, r.dir);
  const auto want = monte_carlo(ossl, r.mode, key, iv, text);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kOuter));
  for (const CipherPath& path : cipher_paths()) {
    SCOPED_TRACE(path.name);
    const OnPath on(path);
    KzrStream kzr(r.mode, r.dir);
    const auto got = monte_carlo(kzr, r.mode, key, iv, text);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "checkpoint " << i << "\n  libkzr:  " << describe(got[i])
                                 << "\n  OpenSSL: " << describe(want[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Aesavs, MonteCarlo,
    testing::Values(
        MctRun{Mode::kEcb, Direction::kEncrypt, 16}, MctRun{Mode::kEcb, Direction::kEncrypt, 24},
        MctRun{Mode::kEcb, Direction::kEncrypt, 32}, MctRun{Mode::kEcb, Direction::kDecrypt, 16},
        MctRun{Mode::kEcb, Direction::kDecrypt, 24}, MctRun{Mode::kEcb, Direction::kDecrypt, 32},
        MctRun{Mode::kCbc, Direction::kEncrypt, 16}, MctRun{Mode::kCbc, Direction::kEncrypt, 24},
        MctRun{Mode::kCbc, Direction::kEncrypt, 32}, MctRun{Mode::kCbc, Direction::kDecrypt, 16},
        MctRun{Mode::kCbc, Direction::kDecrypt, 24}, MctRun{Mode::kCbc, Direction::kDecrypt, 32}),
    [](const testing::TestParamInfo<MctRun>& info) { return name_of(info.param); });

// Counter mode keystream block j is AES(key, counter block with j added to its last byte modulo
// 256); the model encrypts exactly those blocks with OpenSSL ECB.
Bytes model_ctr(const Block& key, const Block& counter, const Bytes& in) {
  const std::size_t blocks = (in.size() + 15) / 16;
  Bytes counters(blocks * 16);
  for (std::size_t j = 0; j < blocks; ++j) {
    std::copy(counter.begin(), counter.end(), counters.begin() + static_cast<long>(j * 16));
    counters[j * 16 + 15] = static_cast<std::uint8_t>(counter[15] + j);
  }
  Bytes stream(counters.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx, stream.data(), &n, counters.data(), static_cast<int>(counters.size())),
      1);
  EVP_CIPHER_CTX_free(ctx);
  Bytes out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ stream[i];
  return out;
}

// ivec as a 128-bit big-endian number plus n, byte by byte.
Block add_be128(Block v, unsigned n) {
  unsigned carry = n;
  for (int i = 15; i >= 0 && carry != 0; --i) {
    carry += v[static_cast<std::size_t>(i)];
    v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  return v;
}

Block block_at(const Bytes& b, std::size_t index) {
  Block out{};
  std::copy_n(b.begin() + static_cast<long>(index * 16), 16, out.begin());
  return out;
}

// 100 calls of 1000 keystream blocks each (the counter's last byte wraps at least three times per
// call), each call's output feeding the next key, counter block and input.
void counter_mode_run() {
  Block key{};
  Block counter{};
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(0x2b + i * 3);
    counter[i] = static_cast<std::uint8_t>(0xf0 + i);
  }
  // 2^128 - 50 000: halfway through the run ivec wraps all 128 bits, through every word carry.
  Block ivec;
  ivec.fill(0xff);
  ivec[14] = 0x3c;
  ivec[15] = 0xb0;
  Bytes in(kInner * 16);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i ^ (i >> 8));

  for (int i = 0; i < kOuter; ++i) {
    const Bytes want = model_ctr(key, counter, in);
    const Block counter_before = counter;
    const Block ivec_want = add_be128(ivec, kInner);
    Bytes out(in.size());
    std::uint16_t num = 0;
    AES_ctr128_encrypt(in.data(), out.data(), static_cast<std::uint16_t>(in.size()), key.data(),
                       ivec.data(), counter.data(), &num);
    ASSERT_EQ(to_hex(out), to_hex(want)) << "call " << i;
    ASSERT_EQ(counter, counter_before) << "call " << i;
    ASSERT_EQ(ivec, ivec_want) << "call " << i;
    ASSERT_EQ(num, 0) << "call " << i;

    const Block last = block_at(out, kInner - 1);
    for (std::size_t b = 0; b < 16; ++b) key[b] ^= last[b];
    counter = block_at(out, kInner - 2);
    in = out;
  }
}

TEST(MonteCarloCounterMode, EveryCallMatchesTheLastByteCounterModel) {
  for (const CipherPath& path : cipher_paths()) {
    SCOPED_TRACE(path.name);
    const OnPath on(path);
    counter_mode_run();
  }
}

}  // namespace
