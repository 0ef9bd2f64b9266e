// The Base64 codec: RFC 4648 vectors, round trips against OpenSSL, and the decoder's rules for
// padding, invalid characters, partial output and the zero byte behind the data.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>

#include "auth_fixture.h"
#include "support/oracle.h"
#include "support/vector_file.h"

namespace kzr::test {
namespace {

using namespace std::string_literals;

// Drives b64 and decodeBASE64 over buffers filled with a guard value, so a test sees both the
// bytes written and the bytes that must stay untouched. b64 encodes with a first argument of 1 and
// decodes with 0, and returns a length; decodeBASE64 returns 1 or 0 and stores the length through
// a pointer. The encode helper serves the vector and length tests, while the decoding rules sit in
// one table that a parameterised test runs through both functions. OpenSSL supplies the reference
// for random data.
constexpr std::uint8_t kGuard = 0xa5;
// Marks a table row whose full text is passed. It has to be a value that no row needs as a real
// length, as -3 is a case of its own.
constexpr int kWholeText = INT_MIN;

std::string encode(const Bytes& data) {
  // Rounds up to whole groups, so 4 bytes need 4 * (6 / 3) = 8 characters; the 8 spare bytes hold
  // the zero byte and the guard checked behind it.
  std::vector<std::uint8_t> out(4 * ((data.size() + 2) / 3) + 8, kGuard);
  const int len = b64(1, data.data(), out.data(), static_cast<int>(data.size()));
  EXPECT_GE(len, 0);
  const auto n = static_cast<std::size_t>(len);
  EXPECT_EQ(out[n], 0) << "no zero byte behind the text";
  EXPECT_EQ(out[n + 1], kGuard) << "written past the zero byte";
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(Base64Test, Rfc4648Vectors) {
  for_each_vector("base64.txt", [](const VectorCase& c) {
    const std::string& data = c.text("Data");
    const std::string& text = c.text("Text");
    const Bytes bytes(data.begin(), data.end());
    if (data.empty()) {
      // Nothing to convert: b64 reports 0 and touches neither buffer, in either direction.
      std::array<std::uint8_t, 8> out;
      out.fill(kGuard);
      EXPECT_EQ(b64(1, bytes.data(), out.data(), 0), 0);
      EXPECT_EQ(b64(0, reinterpret_cast<const std::uint8_t*>(text.data()), out.data(), 0), 0);
      for (std::uint8_t b : out) EXPECT_EQ(b, kGuard);
      return;
    }
    EXPECT_EQ(encode(bytes), text);

    std::vector<std::uint8_t> out(text.size() + 4, kGuard);
    const int len = b64(0, reinterpret_cast<const std::uint8_t*>(text.data()), out.data(),
                        static_cast<int>(text.size()));
    ASSERT_EQ(len, static_cast<int>(data.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + len), data);
    EXPECT_EQ(out[data.size()], 0);
  });
}

TEST(Base64Test, AlphabetIsTheStandardOneWithAZeroByte) {
  EXPECT_STREQ(vec, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  EXPECT_EQ(vec[64], '\0');
}

// Every length 1..100 of random bytes: the text is OpenSSL's, and it decodes back. The buffers
// are exactly the room the codec asks for, so the sanitizers see any byte too many.
TEST(Base64Test, RoundTripEveryLengthAgainstOpenSsl) {
  KZR_NEEDS_OPENSSL();
  std::mt19937 gen(4648);
  for (std::size_t n = 1; n <= 100; ++n) {
    SCOPED_TRACE(n);
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    const std::string expected = openssl_base64(data);
    // Also pins the reference text as free of line breaks: 100 bytes must give 4 * 34 = 136
    // characters.
    ASSERT_EQ(expected.size(), 4 * ((n + 2) / 3));

    const std::size_t text_room = expected.size() + 1;
    auto text = std::make_unique<std::uint8_t[]>(text_room);
    ASSERT_EQ(b64(1, data.data(), text.get(), static_cast<int>(n)),
              static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.get()), expected.size()), expected);
    EXPECT_EQ(text[expected.size()], 0);

    // Decoded from a buffer holding only the characters, into exactly D + 1 bytes.
    auto chars = std::make_unique<std::uint8_t[]>(expected.size());
    std::memcpy(chars.get(), text.get(), expected.size());
    auto back = std::make_unique<std::uint8_t[]>(n + 1);
    ASSERT_EQ(b64(0, chars.get(), back.get(), static_cast<int>(expected.size())),
              static_cast<int>(n));
    EXPECT_EQ(Bytes(back.get(), back.get() + n), data);
    EXPECT_EQ(back[n], 0);
  }
}

TEST(Base64Test, TextLengthsForTheMessageSizes) {
  // The first element names std::pair, which fixes the type the other braces convert to. 32 bytes
  // make 11 groups, the last one padded, hence 44 characters.
  for (const auto& [bytes, chars] : {std::pair{16, 24}, {32, 44}, {48, 64}, {1, 4}, {4, 8}}) {
    const Bytes data(static_cast<std::size_t>(bytes), 0x5a);
    EXPECT_EQ(encode(data).size(), static_cast<std::size_t>(chars));
  }
}

// One row of the decoder's rules. text is a std::string because some rows hold zero bytes, and len
// is separate so that a row can stop short of the text or pass a negative length.
struct DecodeCase {
  const char* name;
  std::string text;
  int len;          // characters passed; kWholeText for text.size()
  bool ok;          // decodeBASE64's result
  std::string out;  // the decoded bytes, or on failure what is already written
};

// GoogleTest finds this overload and prints the row's name instead of dumping the bytes of the
// struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, WritesExactlyWhatTheRulesGive) {
  const DecodeCase& c = GetParam();
  const int len = c.len == kWholeText ? static_cast<int>(c.text.size()) : c.len;
  std::array<std::uint8_t, 64> out;
  out.fill(kGuard);
  // A negative preset, since 0 is a valid length: the single character Z succeeds with 0 bytes.
  int out_len = -7;
  ASSERT_EQ(decodeBASE64(c.text.data(), len, out.data(), &out_len), c.ok ? 1 : 0);

  const std::size_t n = c.out.size();
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.out);
  // First index that must still hold the guard. For Zg== the output is f and a zero byte, so
  // checking starts at 2; for the failing Zm9v! the three bytes of foo stay written without a zero
  // byte, so it starts at 3.
  std::size_t untouched_from = n;
  if (c.ok) {
    EXPECT_EQ(out_len, static_cast<int>(n));
    EXPECT_EQ(out[n], 0) << "no zero byte at D";
    untouched_from = n + 1;
  } else {
    EXPECT_EQ(out_len, -7) << "length written on failure";
  }
  for (std::size_t i = untouched_from; i < out.size(); ++i) {
    EXPECT_EQ(out[i], kGuard) << "byte " << i << " written";
  }

  // b64 reports the decoded length, 0 for a failure or for nothing decoded.
  std::array<std::uint8_t, 64> again{};
  // b64 folds two outcomes into 0: the row single_char succeeds with nothing decoded, and the row
  // tab fails.
  EXPECT_EQ(b64(0, reinterpret_cast<const std::uint8_t*>(c.text.data()), again.data(), len),
            c.ok ? static_cast<int>(n) : 0);
}

// The leftover rows are named after the bits that fall out of a short last group. In Zh the values
// are 25 and 33: 25 << 2 | 33 >> 4 = 102, the letter f, and the low four bits 0001 of 33 are
// dropped rather than refused. Rows with an embedded zero byte need the s suffix, as a plain
// literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(DecodeCase{"padded", "Zm9vYmE=", kWholeText, true, "fooba"},
                      DecodeCase{"no_pad_one_byte", "Zm9vYg", kWholeText, true, "foob"},
                      DecodeCase{"no_pad_two_bytes", "Zm9vYmE", kWholeText, true, "fooba"},
                      DecodeCase{"letters_after_pad", "Zm8=junk", kWholeText, true, "fo"},
                      DecodeCase{"pad_after_pad", "Zm8==", kWholeText, true, "fo"},
                      DecodeCase{"line_feed_after_pad", "Zg==\n", kWholeText, true, "f"},
                      DecodeCase{"zero_byte_after_pad", "Zg=\0x"s, kWholeText, true, "f"},
                      DecodeCase{"high_byte_after_pad", "Zm9v=\x80 !", kWholeText, true, "foo"},
                      DecodeCase{"space_before_pad", "Zm9v Zg==", kWholeText, false, "foo"},
                      DecodeCase{"trailing_line_feed", "Zm9vYmFy\n", kWholeText, false, "foobar"},
                      DecodeCase{"carriage_return", "Zm9v\r", kWholeText, false, "foo"},
                      DecodeCase{"tab", "Zm9\t", kWholeText, false, ""},
                      DecodeCase{"minus", "Zm-v", kWholeText, false, ""},
                      DecodeCase{"underscore", "Zm9vY_==", kWholeText, false, "foo"},
                      DecodeCase{"zero_byte", "Zm\0v"s, kWholeText, false, ""},
                      DecodeCase{"byte_0x80", "\x80Zm9v", kWholeText, false, ""},
                      DecodeCase{"byte_0xff", "Zm9vYmF\xff", kWholeText, false, "foo"},
                      DecodeCase{"invalid_fifth_char", "Zm9v!", kWholeText, false, "foo"},
                      DecodeCase{"single_char", "Z", kWholeText, true, ""},
                      DecodeCase{"lone_char_after_group", "Zm9vY", kWholeText, true, "foo"},
                      DecodeCase{"leading_pad", "=Zm9v", kWholeText, true, ""},
                      DecodeCase{"pad_at_second_group_start", "Zm9v=Zm9v", kWholeText, true, "foo"},
                      DecodeCase{"pad_at_third_group_start", "Zm9vYmFy=", kWholeText, true,
                                 "foobar"},
                      DecodeCase{"leftover_bits_of_c2_0001", "Zh==", kWholeText, true, "f"},
                      DecodeCase{"leftover_bits_of_c2_1001", "Zp", kWholeText, true, "f"},
                      DecodeCase{"leftover_bits_of_c3_01", "Zm9", kWholeText, true, "fo"},
                      DecodeCase{"leftover_bits_of_c3_11", "Zm/=", kWholeText, true, "fo"},
                      DecodeCase{"len_ends_the_text", "Zm9v!!!!", 4, true, "foo"},
                      DecodeCase{"len_zero_reads_nothing", "!", 0, true, ""},
                      DecodeCase{"negative_len_reads_nothing", "!", -3, true, ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The decoder reads nothing behind the first "=" nor behind len: texts that end right there in
// heap buffers of their exact size (the sanitizers would see a read past them).
TEST(Base64Test, DecoderReadsNeitherPastThePadNorPastLen) {
  KZR_NEEDS_OPENSSL();
  for (const std::string text : {"Zm8=", "Zg==", "Zm9vYmFy"}) {
    SCOPED_TRACE(text);
    // Number of characters copied: through the first pad, or the whole text. That is 4 for Zm8=, 3
    // for Zg== and 8 for Zm9vYmFy.
    const std::size_t stop = text.find('=') == std::string::npos ? text.size() : text.find('=') + 1;
    auto chars = std::make_unique<char[]>(stop);
    std::memcpy(chars.get(), text.data(), stop);
    std::array<std::uint8_t, 16> out{};
    int out_len = -1;
    // With a pad present the length deliberately overstates the buffer, so the pad alone must end
    // the reading; without one, len has to be exact.
    const int len = text.find('=') == std::string::npos ? static_cast<int>(stop) : 1000;
    EXPECT_EQ(decodeBASE64(chars.get(), len, out.data(), &out_len), 1);
    EXPECT_EQ(out_len, static_cast<int>(openssl_unbase64(text).size()));
  }
}

TEST(Base64Test, EncodingANegativeLengthProducesNothing) {
  const Bytes data(4, 0x11);
  std::array<std::uint8_t, 16> out;
  out.fill(kGuard);
  // The sign must count: treating -4 as 4 would find readable data and write text over the guard.
  EXPECT_EQ(b64(1, data.data(), out.data(), -4), 0);
  for (std::uint8_t b : out) EXPECT_EQ(b, kGuard);
}

}  // namespace
}  // namespace kzr::test
