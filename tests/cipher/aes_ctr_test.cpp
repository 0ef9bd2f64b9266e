// Counter mode against a model built on OpenSSL AES-ECB on both cipher paths, the 128-bit
// counter increment and the contract check.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "aes_api.h"
#include "aes_test_util.h"
#include "support/death_test.h"
#include "support/oracle.h"
#include "support/vector_file.h"

namespace {

using cipher::Path;
using kzr::test::Bytes;
using kzr::test::from_hex;
using kzr::test::to_hex;

// The library call and an independent model each yield one of these, so a test can compare output,
// block count and final position of the same request. run_ctr wraps the library call and ctr_model
// rebuilds the keystream from single-block AES, while counter_plus predicts ivec from the number
// of blocks. The caller's ivec changes from call to call, whereas the counter must come back
// untouched.
struct CtrRun {
  Bytes out;
  std::size_t blocks;  // keystream blocks made, i.e. how far ivec advances
  std::uint16_t num;
};

// One call as a keystream stream: block j is AES(key, counter with j added to its last byte mod
// 256); a call entered at position n reads that stream from byte n % 16 of block 0.
CtrRun ctr_model(const Bytes& key, const Bytes& counter, const Bytes& in, std::uint16_t num) {
  // An empty request makes no block and returns num as given, not reduced modulo 16, so 20 stays
  // 20.
  if (in.empty()) {
    return {{}, 0, num};
  }
  const std::size_t start = num % 16;
  // Rounds up to whole blocks, counting the skipped bytes of block 0. With num 17 and 33 bytes,
  // start is 1, (1 + 33 + 15) / 16 gives 3 blocks, and the final num is 34 % 16 = 2.
  const std::size_t blocks = (start + in.size() + 15) / 16;
  Bytes counters;
  for (std::size_t j = 0; j < blocks; ++j) {
    Bytes block = counter;
    // The cast drops the carry, so byte 14 never changes: a last byte of fc gives fc, fd, fe, ff,
    // then 00.
    block[15] = static_cast<std::uint8_t>(block[15] + j);
    counters.insert(counters.end(), block.begin(), block.end());
  }
  const Bytes stream = kzr::test::openssl_ecb(key, counters, true);
  Bytes out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] ^ stream[start + i]);
  }
  return {out, blocks, static_cast<std::uint16_t>((start + in.size()) % 16)};
}

// ivec + k as a 128-bit big-endian number, byte by byte.
Bytes counter_plus(Bytes ivec, std::size_t k) {
  // Adds the low byte of k at each step and passes the rest of k plus the carry to the next higher
  // byte. For a last byte of f0 and k = 38, the sum is 0x116, so 16 is stored and 1 carried. The
  // loop ends once nothing is left to add, and a carry out of byte 0 is dropped, which gives
  // arithmetic modulo 2^128.
  for (std::size_t i = 16; i-- > 0 && k != 0;) {
    const std::size_t sum = ivec[i] + (k & 0xff);
    ivec[i] = static_cast<std::uint8_t>(sum);
    k = (k >> 8) + (sum >> 8);
  }
  return ivec;
}

// Updates the caller's ivec in place and returns the new num in the result; blocks stays 0, since
// the call does not report it. The length is narrowed to 16 bits, so in must not exceed 65535
// bytes.
CtrRun run_ctr(const Bytes& key, Bytes& ivec, const Bytes& counter, const Bytes& in,
               std::uint16_t num) {
  const Bytes counter_before = counter;
  CtrRun run{Bytes(in.size()), 0, num};
  AES_ctr128_encrypt(in.data(), run.out.data(), static_cast<std::uint16_t>(in.size()), key.data(),
                     ivec.data(), counter.data(), &run.num);
  EXPECT_EQ(counter, counter_before) << "ecount_buf written";
  return run;
}

// GoogleTest builds a new fixture for each test, so every test starts from the same seed, key and
// counter whatever ran before it.
template <typename Param>
class AesCtrTest : public kzr::test::PathTest<Param> {
 protected:
  // Must stay declared before key_ and counter_: members are initialized in declaration order, and
  // both draw from this generator.
  std::mt19937 rng_{0x437472};
  const Bytes key_ = kzr::test::random_bytes(rng_, 16);
  const Bytes counter_ = kzr::test::random_bytes(rng_, 16);
};

class AesCtr : public AesCtrTest<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, AesCtr, kzr::test::every_path(), kzr::test::PathParamName{});

// The published first block; the second block's counter wraps its last byte from ff to 00 and
// does not carry into byte 14.
TEST_P(AesCtr, F51FirstBlockThenLastByteWraps) {
  KZR_NEEDS_OPENSSL();
  kzr::test::for_each_vector("aes_ctr.txt", [](const kzr::test::VectorCase& c) {
    const Bytes key = c.bytes("Key");
    const Bytes counter = c.bytes("InitialCounter");
    Bytes in = c.bytes("Plaintext");
    const Bytes ct = c.bytes("Ciphertext");
    in.resize(32, 0);  // a zero second block shows its keystream
    Bytes ivec(16, 0);
    const CtrRun run = run_ctr(key, ivec, counter, in, 0);
    EXPECT_EQ(to_hex(Bytes(run.out.begin(), run.out.begin() + 16)), to_hex(ct));

    Bytes wrapped = counter;
    wrapped[15] = static_cast<std::uint8_t>(wrapped[15] + 1);
    Bytes carried = counter_plus(counter, 1);
    // Holds only if the vector's counter ends in ff. With any other last byte, wrapping and
    // carrying give the same block and the two comparisons below could not tell them apart.
    ASSERT_NE(wrapped, carried) << "the example must exercise the wrap";
    const Bytes second(run.out.begin() + 16, run.out.end());
    EXPECT_EQ(to_hex(second), to_hex(kzr::test::openssl_ecb(key, wrapped, true)));
    EXPECT_NE(to_hex(second), to_hex(kzr::test::openssl_ecb(key, carried, true)));
    EXPECT_EQ(run.num, 0);
    // Two blocks were made, so ivec moves from 0 to 2, although the keystream came from counter
    // alone.
    EXPECT_EQ(to_hex(ivec), to_hex(counter_plus(Bytes(16, 0), 2)));
  });
}

// Expected values are written out by hand, so the block count also checks ctr_model instead of
// relying on it.
struct FromZero {
  std::size_t length;
  std::size_t blocks;
  std::uint16_t num;
};

// GoogleTest finds this by argument-dependent lookup and shows the length instead of the raw bytes
// of the row.
void PrintTo(const FromZero& row, std::ostream* os) { *os << row.length; }

class AesCtrFromZero : public AesCtrTest<std::tuple<Path, FromZero>> {};

TEST_P(AesCtrFromZero, MatchesModelAndAdvancesIvecPerBlock) {
  KZR_NEEDS_OPENSSL();
  const FromZero& f = row();
  const Bytes in = kzr::test::random_bytes(rng_, f.length);
  // Low words near wrapping, so advancing ivec has to carry across words.
  const Bytes ivec_start = from_hex("00000000fffffffffffffffffffffff0");
  Bytes ivec = ivec_start;
  const CtrRun run = run_ctr(key_, ivec, counter_, in, 0);
  const CtrRun model = ctr_model(key_, counter_, in, 0);
  EXPECT_EQ(to_hex(run.out), to_hex(model.out));
  EXPECT_EQ(model.blocks, f.blocks);
  EXPECT_EQ(run.num, f.num);
  // One block only turns f0 into f1, but 38 blocks carry through all twelve lower bytes and give
  // 00000001000000000000000000000016.
  EXPECT_EQ(to_hex(ivec), to_hex(counter_plus(ivec_start, f.blocks)));
}

// The lengths sit around block edges. 600 is 37 blocks and 8 bytes, hence 38 and 8; 4112 is 257
// blocks, one past the point where the counter byte repeats; 65535 is the largest 16-bit length,
// 4095 blocks and 15 bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, AesCtrFromZero,
                         kzr::test::on_every_path(::testing::Values(
                             FromZero{1, 1, 1}, FromZero{15, 1, 15}, FromZero{16, 1, 0},
                             FromZero{17, 2, 1}, FromZero{600, 38, 8}, FromZero{4112, 257, 0},
                             FromZero{65535, 4096, 15})),
                         kzr::test::PathParamName{});

TEST_P(AesCtr, KeystreamRepeatsAfter256Blocks) {
  // Zero input makes the output the keystream itself. Bytes 4096 to 4111 are block 256, whose
  // counter byte is back at its starting value.
  const Bytes zeros(4112, 0);
  Bytes ivec(16, 0);
  const CtrRun run = run_ctr(key_, ivec, counter_, zeros, 0);
  EXPECT_EQ(to_hex(Bytes(run.out.begin() + 4096, run.out.end())),
            to_hex(Bytes(run.out.begin(), run.out.begin() + 16)));
}

// Same key and initial counter, any ivec: the same keystream, so a second run undoes the first.
TEST_P(AesCtr, IvecHasNoInfluenceAndSecondRunRestoresInput) {
  const Bytes in = kzr::test::random_bytes(rng_, 100);
  Bytes ivec_a(16, 0);
  Bytes ivec_b = kzr::test::random_bytes(rng_, 16);
  const CtrRun a = run_ctr(key_, ivec_a, counter_, in, 0);
  const CtrRun b = run_ctr(key_, ivec_b, counter_, in, 0);
  EXPECT_EQ(to_hex(a.out), to_hex(b.out));
  // ivec_a has already advanced by 7 blocks for the 100 bytes, so this run also shows that a used
  // ivec does not disturb decryption.
  const CtrRun back = run_ctr(key_, ivec_a, counter_, a.out, 0);
  EXPECT_EQ(to_hex(back.out), to_hex(in));
}

TEST_P(AesCtr, InPlaceMatchesSeparateBuffers) {
  // Covers an aligned and an unaligned entry: 77 bytes end at num 13 from 0, and at (9 + 77) % 16
  // = 6 from 9.
  for (const std::uint16_t num : {0, 9}) {
    SCOPED_TRACE("num " + std::to_string(num));
    const Bytes in = kzr::test::random_bytes(rng_, 77);
    Bytes ivec(16, 0);
    const CtrRun separate = run_ctr(key_, ivec, counter_, in, num);
    Bytes buf = in;
    Bytes ivec_in_place(16, 0);
    std::uint16_t n = num;
    AES_ctr128_encrypt(buf.data(), buf.data(), 77, key_.data(), ivec_in_place.data(),
                       counter_.data(), &n);
    EXPECT_EQ(to_hex(buf), to_hex(separate.out));
    EXPECT_EQ(n, separate.num);
    EXPECT_EQ(ivec_in_place, ivec);
  }
}

TEST_P(AesCtr, LengthZeroWritesNothingAndKeepsState) {
  // 20 lies outside a block on purpose: a zero-length call must not even reduce it to 4.
  for (const std::uint16_t num : {0, 5, 20}) {
    SCOPED_TRACE("num " + std::to_string(num));
    unsigned char out[4] = {0xee, 0xee, 0xee, 0xee};
    const unsigned char in[4] = {1, 2, 3, 4};
    const Bytes ivec_before = kzr::test::random_bytes(rng_, 16);
    Bytes ivec = ivec_before;
    std::uint16_t n = num;
    AES_ctr128_encrypt(in, out, 0, key_.data(), ivec.data(), counter_.data(), &n);
    EXPECT_EQ(out[0], 0xee);
    EXPECT_EQ(out[3], 0xee);
    EXPECT_EQ(ivec, ivec_before);
    EXPECT_EQ(n, num);
  }
}

// A call entered at position n (taken modulo 16) makes block 0 first and starts at its byte n.
TEST_P(AesCtr, NonZeroStartReadsBlockZeroFromThatPosition) {
  KZR_NEEDS_OPENSSL();
  // 16 must act like 0, 17 like 1, and both 31 and 65535 like 15. Entered at 15, a 17-byte call
  // takes one byte from block 0 and all 16 of block 1, ending at num 0.
  for (const std::uint16_t num : {1, 8, 15, 16, 17, 31, 65535}) {
    for (const std::size_t length : {1U, 7U, 15U, 16U, 17U, 33U, 200U}) {
      SCOPED_TRACE("num " + std::to_string(num) + ", length " + std::to_string(length));
      const Bytes in = kzr::test::random_bytes(rng_, length);
      const Bytes ivec_start(16, 0);
      Bytes ivec = ivec_start;
      const CtrRun run = run_ctr(key_, ivec, counter_, in, num);
      const CtrRun model = ctr_model(key_, counter_, in, num);
      EXPECT_EQ(to_hex(run.out), to_hex(model.out));
      EXPECT_EQ(run.num, model.num);
      EXPECT_EQ(to_hex(ivec), to_hex(counter_plus(ivec_start, model.blocks)));
    }
  }
}

TEST(AesCtrInc, CarriesAcrossAll128Bits) {
  struct Row {
    const char* before;
    const char* after;
  };
  // The rows carry over each 32-bit word boundary in turn. The sixth shows that the carry stops at
  // the first word that is not all ones, and the last that the full counter wraps to zero.
  for (const Row row : {
           Row{"00000000000000000000000000000000", "00000000000000000000000000000001"},
           Row{"000000000000000000000000000000ff", "00000000000000000000000000000100"},
           Row{"000000000000000000000000ffffffff", "00000000000000000000000100000000"},
           Row{"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
           Row{"00000000ffffffffffffffffffffffff", "00000001000000000000000000000000"},
           Row{"00000000ffffffff00000000ffffffff", "00000000ffffffff0000000100000000"},
           Row{"fffffffffffffffffffffffffffffffe", "ffffffffffffffffffffffffffffffff"},
           Row{"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
       }) {
    Bytes counter = from_hex(row.before);
    AES_ctr128_inc(counter.data());
    EXPECT_EQ(to_hex(counter), row.after) << "from " << row.before;
  }
}

struct NullArgument {
  const char* name;
  bool null_in;
  bool null_out;
  bool null_key;
};

void PrintTo(const NullArgument& row, std::ostream* os) { *os << row.name; }

class AesCtrDeathTest : public ::testing::TestWithParam<NullArgument> {};

// The check fires in every build type, with the condition, the unit and the function named.
TEST_P(AesCtrDeathTest, NullPointerEndsProcessThroughAssertion) {
  const NullArgument& a = GetParam();
  unsigned char in[16] = {};
  unsigned char out[16] = {};
  const unsigned char key[16] = {};
  unsigned char ivec[16] = {};
  const unsigned char counter[16] = {};
  std::uint16_t num = 0;
  // The call runs in a child process, so the abort does not end the test program; the pattern is
  // matched against the child's stderr.
  EXPECT_DEATH(AES_ctr128_encrypt(a.null_in ? nullptr : in, a.null_out ? nullptr : out, 16,
                                  a.null_key ? nullptr : key, ivec, counter, &num),
               "aes_api\\.cpp:" KZR_LINE_RE
               ": AES_ctr128_encrypt: Assertion `in && out && key' failed");
}

// One row per pointer shows that each is checked on its own. The names become part of the test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, AesCtrDeathTest,
                         ::testing::Values(NullArgument{"NullIn", true, false, false},
                                           NullArgument{"NullOut", false, true, false},
                                           NullArgument{"NullKey", false, false, true},
                                           NullArgument{"AllNull", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
