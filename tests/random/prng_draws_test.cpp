// The numeric draws: integers and uniform doubles read from a known keystream, the retry rule of
// the uniform draw, the polar method with its cache, and check_value.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "prng.h"
#include "prng_internal.h"
#include "prng_test_util.h"
#include "support/oracle.h"

namespace {

using kzr::test::big_endian;
using kzr::test::Bytes;
using kzr::test::from_hex;
using kzr::test::rc4_keystream;
using kzr::test::seed;
using kzr::test::to_hex;

// Checks the integer, uniform and normal draws against Model, which works out the same values from
// a keystream produced by OpenSSL. A test seeds the generator or restores a built state, gives
// Model the keystream of that same key or state, and makes matching draws on both sides in the
// same order. Both sides consume octets from the front, so a draw that takes too many or too few
// shifts what follows, and a closing prng_get_octet against next_octet exposes it. The conversion
// and the polar factor are also tested directly, without generator state.
class PrngDraws : public kzr::test::PrngTest {};

const Bytes kKey = from_hex("0102030405");  // RFC 6229, 40-bit key
const Bytes kOtherKey = from_hex("0102030405060708");
const Bytes kTimestamp = from_hex("20250314092653");

// Doubles just below 2^64 lie 2048 apart, so this is the halfway point. Rounding to even takes it
// up to 2^64, and the quotient would be 1.0, outside the half-open range.
constexpr std::uint64_t kFirstRejected = 0xFFFFFFFFFFFFFC00U;  // 2^64 - 1024
// The quotient of 2^64 - 2048, the largest double below 2^64: 2048 / 2^64 is 2^-53.
constexpr double kLargestUniform = 0x1.fffffffffffffp-1;       // 1 - 2^-53

// The draws worked out from a keystream, for comparison with the unit.
class Model {
 public:
  // The stream must be long enough for all the draws of a test, retries included; reading past its
  // end throws from at().
  explicit Model(Bytes stream) : stream_(std::move(stream)) {}

  std::uint64_t ulong() {
    const std::uint64_t u = big_endian(stream_, pos_, 8);
    pos_ += 8;
    return u;
  }
  std::uint32_t uint() {
    const auto u = static_cast<std::uint32_t>(big_endian(stream_, pos_, 4));
    pos_ += 4;
    return u;
  }
  // The test is made on the integer, before any rounding. A rejected value has already used its 8
  // octets, so the next try reads the following 8. Dividing by a power of two is exact here, so
  // only the conversion rounds.
  double uniform() {
    for (;;) {
      const std::uint64_t u = ulong();
      if (u < kFirstRejected) return static_cast<double>(u) / 0x1p64;
    }
  }
  // One accepted pair of the polar method: {v1 f, v2 f}.
  std::pair<double, double> normal_pair() {
    const double limit = std::bit_cast<double>(std::uint64_t{0x009628B76E3A7B62});
    for (;;) {
      // Maps [0, 1) to [-1, 1). v1 must be drawn before v2, or the two deviates of the pair would
      // trade places.
      const double v1 = 2.0 * uniform() - 1.0;
      const double v2 = 2.0 * uniform() - 1.0;
      const double s = v1 * v1 + v2 * v2;
      // Points on or outside the unit circle are redrawn, and the lower bound keeps s = 0 away
      // from the logarithm and the division.
      if (limit < s && s < 1.0) {
        // The tests compare deviates for exact equality, so even a rearrangement that is equal on
        // paper could round differently and fail them.
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        return {v1 * f, v2 * f};
      }
      ++rejected_pairs;
    }
  }
  // The octet the unit draws next, if both drew the same so far.
  std::uint8_t next_octet() const { return stream_.at(pos_); }

  // Lets a test confirm that its stream did exercise the redraw.
  int rejected_pairs = 0;

 private:
  Bytes stream_;
  std::size_t pos_ = 0;
};

TEST_F(PrngDraws, IntegersReadTheKeystreamBigEndian) {
  KZR_NEEDS_OPENSSL();
  // RFC 6229, 40-bit key, offset 0: b2396305f03dc027 ccc3524a 0a1118a8.
  seed(kKey);
  EXPECT_EQ(prng_get_ulong(), 0xb2396305f03dc027U);
  EXPECT_EQ(prng_get_uint(), 0xccc3524aU);

  // The literal checks used 12 octets; seeding again lines the generator up with a model that
  // starts at octet 0.
  seed(kKey);
  // Each round takes 8 + 4 + 8 + 4 = 24 octets, and the extra one is for the closing check.
  Model model(rc4_keystream(kKey, 64 * 24 + 1));
  int long_top_bits = 0;
  int int_top_bits = 0;
  for (int round = 0; round < 64; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(prng_get_ulong(), model.ulong());
    EXPECT_EQ(prng_get_uint(), model.uint());
    const std::uint64_t raw_long = model.ulong();
    const std::int64_t l = prng_get_long();
    EXPECT_GE(l, 0);
    // The signed draw is the raw value with its top bit cleared, not an absolute value:
    // 0xb2396305f03dc027 would become 0x32396305f03dc027.
    EXPECT_EQ(static_cast<std::uint64_t>(l), raw_long & 0x7FFFFFFFFFFFFFFFU);
    long_top_bits += static_cast<int>(raw_long >> 63);
    const std::uint32_t raw_int = model.uint();
    const std::int32_t i = prng_get_int();
    EXPECT_GE(i, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(i), raw_int & 0x7FFFFFFFU);
    int_top_bits += static_cast<int>(raw_int >> 31);
  }
  EXPECT_EQ(prng_get_octet(), model.next_octet()) << "a draw took other than 8 or 4 octets";
  EXPECT_GT(long_top_bits, 0) << "the stream never set the bit that must be cleared";
  EXPECT_GT(int_top_bits, 0) << "the stream never set the bit that must be cleared";
}

// Unseeded, every numeric draw seeds from the stored timestamp, so after a bulk draw the same
// draw gives the same value again.
TEST_F(PrngDraws, UnseededDrawsStartFromTheTimestamp) {
  KZR_NEEDS_OPENSSL();
  struct Row {
    const char* name;
    // Carrying results as 64 raw bits lets one row type serve integers and doubles, and compares
    // doubles bit for bit.
    std::function<std::uint64_t()> draw;  // the result's bits
    std::function<std::uint64_t(Model&)> expected;
  };
  const std::vector<Row> rows = {
      {"prng_get_ulong", [] { return prng_get_ulong(); }, [](Model& m) { return m.ulong(); }},
      {"prng_get_long", [] { return static_cast<std::uint64_t>(prng_get_long()); },
       [](Model& m) { return m.ulong() & 0x7FFFFFFFFFFFFFFFU; }},
      {"prng_get_uint", [] { return std::uint64_t{prng_get_uint()}; },
       [](Model& m) { return std::uint64_t{m.uint()}; }},
      {"prng_get_int", [] { return static_cast<std::uint64_t>(prng_get_int()); },
       [](Model& m) { return std::uint64_t{m.uint() & 0x7FFFFFFFU}; }},
      {"prng_get_double", [] { return std::bit_cast<std::uint64_t>(prng_get_double()); },
       [](Model& m) { return std::bit_cast<std::uint64_t>(m.uniform()); }},
  };
  unsigned char scratch[1];
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    prng_set_timestamp(kTimestamp.data());
    Model model(rc4_keystream(kTimestamp, 64));
    const std::uint64_t expected = row.expected(model);
    EXPECT_EQ(row.draw(), expected);
    EXPECT_EQ(rng::snapshot().seeded, 1);
    // Size 0 writes nothing to scratch but still leaves the generator unseeded, so the next draw
    // keys itself from the timestamp again.
    prng_get_bytes(scratch, 0);
    EXPECT_EQ(row.draw(), expected) << "after a bulk draw";
  }
}

TEST_F(PrngDraws, UniformDrawDividesBy2To64) {
  KZR_NEEDS_OPENSSL();
  seed(kKey);
  // Sized for 1000 draws without a retry, plus the closing octet. Only 1024 of the 2^64 values are
  // rejected, and the fixed key makes the outcome the same on every run.
  Model model(rc4_keystream(kKey, 8 * 1000 + 1));
  for (int k = 0; k < 1000; ++k) {
    const double d = prng_get_double();
    EXPECT_EQ(d, model.uniform()) << "draw " << k;
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
  }
  EXPECT_EQ(prng_get_octet(), model.next_octet());
}

TEST(PrngUniform, ConversionAndAcceptance) {
  struct Row {
    std::uint64_t u;
    // Empty means the value is rejected, which keeps that apart from an accepted 0.0.
    std::optional<double> expected;
  };
  const Row rows[] = {
      {0, 0.0},
      {1, 0x1p-64},
      {(std::uint64_t{1} << 53) + 1, 0x1p-11},  // a tie, rounded to even
      {std::uint64_t{1} << 63, 0.5},
      {0xFFFFFFFFFFFFF800U, kLargestUniform},  // 2^64 - 2048, exact
      {0xFFFFFFFFFFFFFBFFU, kLargestUniform},  // 2^64 - 1025, rounds down
      {0xFFFFFFFFFFFFFC00U, std::nullopt},     // 2^64 - 1024, a tie, rounds up to 2^64
      {0xFFFFFFFFFFFFFC01U, std::nullopt},
      {0xFFFFFFFFFFFFFFFFU, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(rng::uniform_from_u64(row.u), row.expected) << std::hex << "u = 0x" << row.u;
  }
}

// Keystreams that hit the retry rule cannot be found by search; these states are built to emit
// them, and OpenSSL, run from the same state, says what follows.
TEST_F(PrngDraws, UniformDrawRetriesValuesThatRoundToOne) {
  KZR_NEEDS_OPENSSL();
  struct Row {
    const char* name;
    Bytes octets;
    double expected;
  };
  const Row rows[] = {
      {"2^64 - 1024, then 2^64 - 1025", from_hex("fffffffffffffc00fffffffffffffbff"),
       kLargestUniform},
      {"2^64 - 1, then zero", from_hex("ffffffffffffffff0000000000000000"), 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const rng::State state = kzr::test::state_emitting(row.octets);
    // 16 octets for the two values and one more to show where the stream stands after the retry.
    const Bytes stream = rc4_keystream(state, 17);
    // Confirms the built state first, so that a failed search is not mistaken for a wrong draw.
    ASSERT_EQ(to_hex(Bytes(stream.begin(), stream.begin() + 16)), to_hex(row.octets));
    rng::restore(state);
    EXPECT_EQ(prng_get_double(), row.expected);
    EXPECT_EQ(prng_get_octet(), stream[16]) << "a retry takes 8 octets";
  }
}

TEST(PrngPolar, FactorBounds) {
  const double limit = 0x1.628b76e3a7b62p-1014;
  ASSERT_EQ(std::bit_cast<std::uint64_t>(limit), 0x009628B76E3A7B62U);
  EXPECT_EQ(rng::polar_factor(0.0), std::nullopt);
  // Both bounds are exclusive: s equal to the limit is rejected, and so is s = 1.
  EXPECT_EQ(rng::polar_factor(limit), std::nullopt);
  EXPECT_EQ(rng::polar_factor(1.0), std::nullopt);
  EXPECT_EQ(rng::polar_factor(1.5), std::nullopt);

  // The factor falls as s grows, so the smallest accepted s gives the largest factor; if that one
  // is finite, the others are too.
  const std::optional<double> just_above_limit = rng::polar_factor(std::nextafter(limit, 1.0));
  ASSERT_TRUE(just_above_limit.has_value());
  EXPECT_TRUE(std::isfinite(*just_above_limit));
  ASSERT_TRUE(rng::polar_factor(std::nextafter(1.0, 0.0)).has_value());
  // The largest accepted s is 1 - 2^-53, where the factor is about sqrt(2 * 2^-53) = 2^-26: small,
  // but not zero.
  EXPECT_GT(*rng::polar_factor(std::nextafter(1.0, 0.0)), 0.0);
  // For s = 0.5 the factor is sqrt(-2 ln 0.5 / 0.5) = sqrt(4 ln 2). The two forms may round
  // differently, hence the tolerance.
  EXPECT_DOUBLE_EQ(rng::polar_factor(0.5).value_or(0.0), 2.0 * std::sqrt(std::log(2.0)));
}

TEST_F(PrngDraws, NormalDrawsComeInPairs) {
  KZR_NEEDS_OPENSSL();
  seed(kKey);
  // Room for 400 candidate pairs. About pi/4 of them fall inside the circle, so 200 accepted pairs
  // need roughly 255.
  Model model(rc4_keystream(kKey, 16 * 400));
  for (int pair = 0; pair < 200; ++pair) {
    SCOPED_TRACE(pair);
    const auto [first, second] = model.normal_pair();
    EXPECT_EQ(prng_get_double_normal(), first);
    const rng::State before = rng::snapshot();
    EXPECT_EQ(prng_get_double_normal(), second);
    const rng::State after = rng::snapshot();
    // Only the permutation and its indices are compared, because handing out the cached value may
    // change the rest of the state.
    EXPECT_TRUE(after.s == before.s && after.s_i == before.s_i && after.s_j == before.s_j)
        << "the cached value drew octets";
  }
  EXPECT_EQ(prng_get_octet(), model.next_octet());
  EXPECT_GT(model.rejected_pairs, 0) << "no pair outside the unit circle was met";
}

// Both uniform draws exactly 0.5 make s = 0, the one value the lower bound rejects.
TEST_F(PrngDraws, NormalDrawRedrawsAZeroRadius) {
  KZR_NEEDS_OPENSSL();
  // 2^63 / 2^64 is 0.5 and 2 * 0.5 - 1 is 0, so both coordinates vanish. The nearest other
  // coordinate is 2^-53 from zero, giving s of at least 2^-106, far above the lower bound.
  const Bytes halves = from_hex("80000000000000008000000000000000");
  const rng::State state = kzr::test::state_emitting(halves);
  Model model(rc4_keystream(state, 16 * 40));
  // These two reads check the stream and also step the model past the zero pair, so the expected
  // deviates do not rest on the model's own redraw.
  ASSERT_EQ(model.ulong(), std::uint64_t{1} << 63);
  ASSERT_EQ(model.ulong(), std::uint64_t{1} << 63);
  const auto [first, second] = model.normal_pair();
  rng::restore(state);
  EXPECT_EQ(prng_get_double_normal(), first);
  EXPECT_EQ(prng_get_double_normal(), second);
  EXPECT_EQ(prng_get_octet(), model.next_octet());
}

TEST_F(PrngDraws, CachedDeviateSurvivesReseedingAndBulkDraws) {
  KZR_NEEDS_OPENSSL();
  struct Row {
    const char* name;
    std::function<void()> action;
    Bytes stream_after;  // the keystream the generator runs on afterwards
  };
  const std::vector<Row> rows = {
      {"prng_seed_bytes", [] { seed(kOtherKey); }, rc4_keystream(kOtherKey, 1)},
      {"prng_seed_time", prng_seed_time, rc4_keystream(kTimestamp, 1)},
      {"prng_get_bytes",
       [] {
         // The four octets come from the keyed stream; the call then leaves the generator
         // unseeded, so the next octet is the first of the timestamp stream.
         unsigned char buf[4];
         prng_get_bytes(buf, sizeof buf);
       },
       rc4_keystream(kTimestamp, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    prng_set_timestamp(kTimestamp.data());
    seed(kKey);
    Model model(rc4_keystream(kKey, 16 * 40));
    const auto [first, second] = model.normal_pair();
    EXPECT_EQ(prng_get_double_normal(), first);
    row.action();
    // Must still be the second deviate of the pair made under kKey, although the generator now has
    // another key or none.
    EXPECT_EQ(prng_get_double_normal(), second);
    EXPECT_EQ(prng_get_octet(), row.stream_after[0]) << "the cached value drew octets";
  }
}

// 10^5 deviates: the mean has a standard error of 0.0032 and the variance one of 0.0045, so
// both bounds sit more than six standard errors out. The seed is fixed, so the run is too.
TEST_F(PrngDraws, NormalDeviatesHaveMeanZeroAndVarianceOne) {
  seed(kKey);
  constexpr int kDraws = 100000;
  double sum = 0.0;
  double sum_sq = 0.0;
  for (int k = 0; k < kDraws; ++k) {
    const double x = prng_get_double_normal();
    sum += x;
    sum_sq += x * x;
  }
  const double mean = sum / kDraws;
  // Dividing by the count rather than the count less one changes the result by one part in 100000,
  // far inside the bound.
  const double variance = sum_sq / kDraws - mean * mean;
  EXPECT_LT(std::fabs(mean), 0.02);
  EXPECT_LT(std::fabs(variance - 1.0), 0.03);
}

TEST_F(PrngDraws, CheckValueChangesNothing) {
  seed(kKey);
  prng_get_double_normal();  // a deviate is now cached
  prng_get_octet();
  // Taken mid-stream with a deviate waiting, so a stray draw, a reseeding or a dropped cache would
  // all show in the comparison.
  const rng::State before = rng::snapshot();
  const Bytes timestamp(prng_timestamp, prng_timestamp + 7);
  Bytes buf = from_hex("00ff10203040");
  const Bytes original = buf;
  check_value(buf.data(), static_cast<std::uint16_t>(buf.size()));
  EXPECT_EQ(buf, original);
  EXPECT_EQ(rng::snapshot(), before);
  EXPECT_EQ(Bytes(prng_timestamp, prng_timestamp + 7), timestamp);
}

}  // namespace
