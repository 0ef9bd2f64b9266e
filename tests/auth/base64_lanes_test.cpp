// The decoder takes eight characters at a time while they are all in the alphabet: every byte
// value at every position of two such windows must give what the per-character rules give,
// with the alphabet taken from vec and the decoded bytes from OpenSSL.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "auth_fixture.h"
#include "support/oracle.h"

namespace kzr::test {
namespace {

constexpr std::uint8_t kGuard = 0xa5;
constexpr int kUnset = -7;

// What the rules give for the first n characters of a text that holds only alphabet
// characters there: complete groups as OpenSSL decodes them, and a trailing group of two or
// three characters as its padded form decodes.
std::string expected_prefix(const std::string& text, std::size_t n) {
  const std::size_t whole = n / 4 * 4;
  const Bytes groups = openssl_unbase64(text.substr(0, whole));
  std::string out(groups.begin(), groups.end());
  if (n - whole >= 2) {
    const Bytes tail =
        openssl_unbase64(text.substr(whole, n - whole) + std::string(4 - (n - whole), '='));
    out.append(tail.begin(), tail.end());
  }
  return out;
}

TEST(Base64LanesTest, EveryByteAtEveryPositionOfTwoWindows) {
  KZR_NEEDS_OPENSSL();
  const std::string base = "QUJDREVGR0hJSktM";  // "ABCDEFGHIJKL"
  for (std::size_t pos = 0; pos < base.size(); ++pos) {
    for (int c = 0; c < 256; ++c) {
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << pos);
      std::string text = base;
      text[pos] = static_cast<char>(c);
      const bool in_alphabet = c != 0 && std::memchr(vec, c, 64) != nullptr;

      std::array<std::uint8_t, 24> out;
      out.fill(kGuard);
      int out_len = kUnset;
      const int ok = decodeBASE64(text.data(), static_cast<int>(text.size()), out.data(), &out_len);

      std::string expected;
      if (in_alphabet) {
        const Bytes all = openssl_unbase64(text);
        expected.assign(all.begin(), all.end());
      } else if (c == '=') {
        expected = expected_prefix(text, pos);
      } else {
        expected = expected_prefix(text, pos / 4 * 4);  // complete groups before it, no more
      }
      const std::size_t n = expected.size();
      EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expected);
      std::size_t untouched_from = n;
      if (in_alphabet || c == '=') {
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(out_len, static_cast<int>(n));
        EXPECT_EQ(out[n], 0);
        untouched_from = n + 1;
      } else {
        ASSERT_EQ(ok, 0);
        EXPECT_EQ(out_len, kUnset);
      }
      for (std::size_t i = untouched_from; i < out.size(); ++i) {
        ASSERT_EQ(out[i], kGuard) << "byte " << i << " written";
      }
    }
  }
}

}  // namespace
}  // namespace kzr::test
