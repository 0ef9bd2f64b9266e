// The codec's wide kernels against its scalar code: every length around the block sizes, and
// every byte value at every position of a text long enough for several blocks of each kernel,
// compared on the result, the length written and every byte of the output buffer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "support/oracle.h"

namespace kzr::test {
namespace {

using auth::Base64Kernel;

constexpr std::uint8_t kGuard = 0xa5;
constexpr int kUnset = -7;

struct Outcome {
  int result;
  int length;
  std::vector<std::uint8_t> buffer;  // the whole output buffer, guard bytes included
  bool operator==(const Outcome&) const = default;
};

Outcome encode_with(const Bytes& data) {
  Outcome o{0, kUnset, std::vector<std::uint8_t>(4 * (data.size() / 3 + 1) + 16, kGuard)};
  o.result = encodeBASE64(data.data(), static_cast<int>(data.size()),
                          reinterpret_cast<char*>(o.buffer.data()), &o.length);
  return o;
}

Outcome decode_with(const std::string& text) {
  Outcome o{0, kUnset, std::vector<std::uint8_t>(text.size() + 16, kGuard)};
  o.result = decodeBASE64(text.data(), static_cast<int>(text.size()), o.buffer.data(), &o.length);
  return o;
}

class Base64KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Base64Kernel k : {Base64Kernel::kNeon, Base64Kernel::kSsse3, Base64Kernel::kAvx2}) {
      if (auth::set_base64_kernel(k)) wide_.push_back(k);
    }
    if (wide_.empty()) GTEST_SKIP() << "this processor has none of the codec's wide kernels";
  }
  void TearDown() override { auth::set_base64_kernel(auth::best_base64_kernel()); }

  // f's outcome on the scalar code and on each wide kernel must be the same.
  template <typename F>
  void expect_same_everywhere(F f) {
    auth::set_base64_kernel(Base64Kernel::kScalar);
    const Outcome scalar = f();
    for (const Base64Kernel k : wide_) {
      auth::set_base64_kernel(k);
      const Outcome wide = f();
      if (wide != scalar) {
        ADD_FAILURE() << "kernel " << static_cast<int>(k) << " differs from the scalar code";
        return;
      }
    }
  }

  std::vector<Base64Kernel> wide_;
};

Bytes random_bytes(std::mt19937& random, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(random());
  return b;
}

TEST_F(Base64KernelsTest, EncodingOfEveryLength) {
  std::mt19937 random(7);
  for (std::size_t n = 1; n <= 200; ++n) {
    SCOPED_TRACE(n);
    const Bytes data = random_bytes(random, n);
    expect_same_everywhere([&] { return encode_with(data); });
  }
}

// Texts of every length, unpadded, padded and cut inside a group, decode alike.
TEST_F(Base64KernelsTest, DecodingOfEveryLength) {
  KZR_NEEDS_OPENSSL();
  std::mt19937 random(11);
  for (std::size_t n = 1; n <= 160; ++n) {
    SCOPED_TRACE(n);
    const std::string padded = openssl_base64(random_bytes(random, n));
    std::string unpadded = padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    for (const std::string& text : {padded, unpadded, padded.substr(0, padded.size() / 2 + 1)}) {
      expect_same_everywhere([&] { return decode_with(text); });
    }
  }
}

// Each kernel stops at the block holding a character outside the alphabet or a pad; the output
// then holds exactly the complete groups before it.
TEST_F(Base64KernelsTest, EveryByteAtEveryPosition) {
  KZR_NEEDS_OPENSSL();
  std::mt19937 random(13);
  const std::string base = openssl_base64(random_bytes(random, 96));  // 128 characters
  for (std::size_t pos = 0; pos < 100; ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string text = base;
      text[pos] = static_cast<char>(c);
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << pos);
      expect_same_everywhere([&] { return decode_with(text); });
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kzr::test
