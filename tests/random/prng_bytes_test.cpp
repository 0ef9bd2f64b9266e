// The byte generator: RC4 vectors, the key rules, the seeded/unseeded states and their
// transitions, and the seeding contract check.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "prng.h"
#include "prng_internal.h"
#include "prng_test_util.h"
#include "support/death_test.h"
#include "support/oracle.h"
#include "support/vector_file.h"

namespace {

using kzr::test::Bytes;
using kzr::test::draw_octets;
using kzr::test::from_hex;
using kzr::test::rc4_keystream;
using kzr::test::seed;
using kzr::test::to_hex;

// Compares the bytes drawn from one process-wide generator with RC4 keystreams, taken from a
// vector file or computed by OpenSSL. A typical test puts the generator in a known state with
// reset, prng_set_timestamp or seed, draws by octet or in bulk, and compares hex strings so that a
// mismatch prints readable bytes. Order matters because draws share one stream: a keyed stream
// runs on until a bulk draw, which leaves the generator unseeded, and the next draw then keys
// itself from prng_timestamp. Tests that compute keystreams call KZR_NEEDS_OPENSSL first, since
// without OpenSSL rc4_keystream returns nothing.
class PrngBytes : public kzr::test::PrngTest {};

const Bytes kKey = from_hex("0102030405");            // RFC 6229, 40-bit key
const Bytes kTimestamp = from_hex("20250314092653");  // any seven bytes
// Differs from kTimestamp in the last byte alone, so a generator that ignored the seventh byte
// would give the same stream for both.
const Bytes kOtherTimestamp = from_hex("20250314092654");

// The size is narrowed to 16 bits, so n must not exceed 65535: 65536 would ask for 0 bytes and
// leave the result all zeros. The call also ends the current stream, so whatever is drawn next
// starts from the timestamp.
Bytes bulk(std::size_t n) {
  Bytes out(n);
  prng_get_bytes(out.data(), static_cast<std::uint16_t>(n));
  return out;
}

// Makes no range check; from + n must not pass the end of b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

bool seeded() { return rng::snapshot().seeded == 1; }

TEST_F(PrngBytes, Rfc6229Keystreams) {
  kzr::test::for_each_vector("rc4.txt", [](const kzr::test::VectorCase& c) {
    const Bytes key = c.bytes("Key");
    const auto offset = static_cast<std::size_t>(c.number("Offset"));
    const Bytes expected = c.bytes("Keystream");

    seed(key);
    // Moves the stream up to the offset of the vector; these octets are thrown away.
    draw_octets(offset);
    EXPECT_EQ(to_hex(draw_octets(16)), to_hex(expected)) << "octet draws";

    // The octet draws have used up the stream, so the key is set again. A bulk draw cannot start
    // at an offset, so it runs from octet 0 and only its last 16 octets are compared.
    seed(key);
    EXPECT_EQ(to_hex(slice(bulk(offset + 16), offset, 16)), to_hex(expected)) << "one bulk draw";
  });
}

// Random keys of every length up to 256 octets: each schedule meets the swap that moves the next
// position's entry (j one ahead of i) about once, and a swap in place now and then.
TEST_F(PrngBytes, KeySchedulesMatchRc4OnRandomKeys) {
  KZR_NEEDS_OPENSSL();
  // A fixed seed gives the same keys on every run, so a failing length can be reproduced.
  std::mt19937 random(6229);
  for (std::size_t length = 1; length <= 256; ++length) {
    Bytes key(length);
    for (std::uint8_t& b : key) b = static_cast<std::uint8_t>(random());
    seed(key);
    ASSERT_EQ(to_hex(draw_octets(32)), to_hex(rc4_keystream(key, 32))) << "key of " << length;
  }
}

TEST(PrngGetOctet, ReadsTheKeyCyclically) {
  // Three different bytes let the result show which remainder was taken: 257 is 85 * 3 + 2 and
  // gives 0x30, while an index cut to 8 bits would be 1 and give 0x20.
  const unsigned char key[3] = {0x10, 0x20, 0x30};
  struct Row {
    std::size_t idx;
    std::uint8_t expected;
  };
  // The remainder is taken on the full index: its top bit alone (2^63, or 2^31 where size_t has
  // 32 bits) leaves 2, all bits set leave 0.
  for (const Row& row : {Row{0, 0x10}, Row{2, 0x30}, Row{3, 0x10}, Row{257, 0x30},
                         Row{SIZE_MAX / 2 + 1, 0x30}, Row{SIZE_MAX, 0x10}}) {
    EXPECT_EQ(get_octet(key, 3, row.idx), row.expected) << "index " << row.idx;
  }
  // With length 1 the remainder is 0 for any index. The key starts at the middle byte, so a read
  // one place off on either side would return 0x10 or 0x30.
  EXPECT_EQ(get_octet(key + 1, 1, SIZE_MAX), 0x20);
}

TEST_F(PrngBytes, KeyLengthRules) {
  KZR_NEEDS_OPENSSL();
  Bytes long_key(300);
  // 7 is odd, so the first 256 bytes are all different; byte 256 is 1792 mod 256 = 0 and the
  // pattern starts again.
  for (std::size_t k = 0; k < long_key.size(); ++k) long_key[k] = static_cast<std::uint8_t>(k * 7);
  struct Row {
    const char* name;
    Bytes key;
    Bytes same_as;  // a key of at most 256 bytes with the same schedule
  };
  const std::vector<Row> rows = {
      {"300 bytes count as their first 256", long_key, slice(long_key, 0, 256)},
      {"1 byte counts as 256 copies", Bytes{0x5a}, Bytes(256, 0x5a)},
      {"7 bytes repeat cyclically", kTimestamp,
       [] {
         // 256 is 36 * 7 + 4, so the expanded key stops four bytes into a copy of the timestamp.
         Bytes k;
         while (k.size() < 256) k.push_back(kTimestamp[k.size() % 7]);
         return k;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes expected = rc4_keystream(row.same_as, 64);
    seed(row.key);
    EXPECT_EQ(to_hex(draw_octets(64)), to_hex(expected));
    seed(row.same_as);
    EXPECT_EQ(to_hex(draw_octets(64)), to_hex(expected));
  }
}

TEST_F(PrngBytes, OctetAndByteDrawsShareOneStream) {
  KZR_NEEDS_OPENSSL();
  seed(kKey);
  Bytes drawn;
  // Alternating the two calls shows that they advance a common position by one octet each: 16
  // rounds must give exactly the first 32 octets.
  for (int k = 0; k < 16; ++k) {
    drawn.push_back(prng_get_octet());
    drawn.push_back(prng_get_byte());
  }
  EXPECT_EQ(to_hex(drawn), to_hex(rc4_keystream(kKey, 32)));
}

TEST_F(PrngBytes, UnseededDrawSeedsFromTheTimestampThenContinues) {
  KZR_NEEDS_OPENSSL();
  struct Row {
    const char* name;
    unsigned char (*draw)();
  };
  for (const Row& row :
       {Row{"prng_get_octet", prng_get_octet}, Row{"prng_get_byte", prng_get_byte}}) {
    SCOPED_TRACE(row.name);
    // The row before leaves the generator seeded, so without this the check below for an unseeded
    // start would fail on the second row.
    reset();
    prng_set_timestamp(kTimestamp.data());
    ASSERT_FALSE(seeded());
    const Bytes expected = rc4_keystream(kTimestamp, 3);
    EXPECT_EQ(row.draw(), expected[0]);
    EXPECT_TRUE(seeded());
    // The second draw must go on to octet 1; seeding again from the timestamp would return octet
    // 0.
    EXPECT_EQ(row.draw(), expected[1]);
    EXPECT_EQ(row.draw(), expected[2]);
  }
}

TEST_F(PrngBytes, DrawBeforeAnyTimestampUsesSevenZeroBytes) {
  KZR_NEEDS_OPENSSL();
  const Bytes expected = rc4_keystream(Bytes(7, 0), 16);
  // The bulk draw has to come first. It ends unseeded, so the octet draws restart the same stream;
  // in the other order the bulk draw would continue at octet 16.
  EXPECT_EQ(to_hex(bulk(16)), to_hex(expected));
  EXPECT_EQ(to_hex(draw_octets(16)), to_hex(expected));
}

// prng_seed_bytes on a copy of the timestamp and prng_seed_time are one row each, so they are
// checked against the same keystream.
TEST_F(PrngBytes, SeedingRestartsTheKeystreamInEitherState) {
  KZR_NEEDS_OPENSSL();
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> starts = {{"unseeded", [] {}},
                                    {"keyed, mid-stream",
                                     [] {
                                       seed(kKey);
                                       draw_octets(5);
                                     }},
                                    {"timestamp stream, mid-stream", [] { draw_octets(5); }}};
  const std::vector<Step> seedings = {{"prng_seed_bytes on a copy of the timestamp",
                                       [] {
                                         // The copy is made when the step runs, after the loop has
                                         // stored kTimestamp.
                                         const Bytes copy(prng_timestamp, prng_timestamp + 7);
                                         seed(copy);
                                       }},
                                      {"prng_seed_time", prng_seed_time}};
  const Bytes expected = rc4_keystream(kTimestamp, 32);
  for (const Step& start : starts) {
    for (const Step& seeding : seedings) {
      SCOPED_TRACE(std::string(start.name) + ", then " + seeding.name);
      reset();
      prng_set_timestamp(kTimestamp.data());
      // Runs after the timestamp is stored, because the last start draws five octets while
      // unseeded and so keys itself from it.
      start.run();
      seeding.run();
      EXPECT_TRUE(seeded());
      // The expected stream begins at octet 0, so the five octets some starts have drawn must not
      // shift it.
      EXPECT_EQ(to_hex(draw_octets(32)), to_hex(expected));
    }
  }
}

TEST_F(PrngBytes, BulkDrawEndsUnseededInEitherState) {
  KZR_NEEDS_OPENSSL();
  struct Row {
    const char* name;
    std::optional<Bytes> key;  // seeded with it first, else the timestamp stream runs
    std::size_t octets_before;
    std::size_t size;
  };
  const std::vector<Row> rows = {
      {"unseeded", std::nullopt, 0, 16},
      {"unseeded, size 0", std::nullopt, 0, 0},
      {"timestamp stream, mid-stream", std::nullopt, 5, 9},
      {"keyed, mid-stream", kKey, 3, 10},
      {"keyed, size 0", kKey, 3, 0},
  };
  const Bytes timestamp_stream = rc4_keystream(kTimestamp, 32);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    prng_set_timestamp(kTimestamp.data());
    if (row.key) seed(*row.key);
    // In a row without a key, the first of these draws seeds from the timestamp; with a count of 0
    // the generator stays unseeded.
    draw_octets(row.octets_before);
    // 32 octets cover every row: the furthest reads are 0 + 16, 5 + 9 and 3 + 10.
    const Bytes stream = row.key ? rc4_keystream(*row.key, 32) : timestamp_stream;

    // The four extra bytes hold a pattern that an overrun would disturb.
    Bytes buf(row.size + 4, 0xA5);
    prng_get_bytes(buf.data(), static_cast<std::uint16_t>(row.size));
    EXPECT_EQ(to_hex(slice(buf, 0, row.size)), to_hex(slice(stream, row.octets_before, row.size)));
    EXPECT_EQ(to_hex(slice(buf, row.size, 4)), "a5a5a5a5") << "written past size";
    // This holds for size 0 too: asking for no bytes still ends a keyed stream.
    EXPECT_FALSE(seeded());
    EXPECT_EQ(prng_get_octet(), timestamp_stream[0]) << "the next draw starts over";
  }
}

TEST_F(PrngBytes, SizeZeroBulkDrawWhileUnseededDrawsNothing) {
  prng_get_bytes(nullptr, 0);
  // The whole state is compared, not just the flag, so a key schedule left behind in s would show
  // even with seeded at 0.
  EXPECT_EQ(rng::snapshot(), rng::State{});
}

TEST_F(PrngBytes, ConsecutiveBulkDrawsRepeatTheTimestampPrefix) {
  KZR_NEEDS_OPENSSL();
  prng_set_timestamp(kTimestamp.data());
  const Bytes expected = rc4_keystream(kTimestamp, 40);
  const Bytes first = bulk(16);
  EXPECT_EQ(to_hex(first), to_hex(slice(expected, 0, 16)));
  // The first bulk draw left the generator unseeded, so this one keys itself from the same
  // timestamp and repeats the prefix instead of going on to octet 16.
  EXPECT_EQ(to_hex(bulk(16)), to_hex(first));
  // The challenge pair of calls, made again with the same timestamp.
  prng_set_timestamp(kTimestamp.data());
  EXPECT_EQ(to_hex(bulk(16)), to_hex(first));
  // Different sizes: the shorter is a prefix of the longer.
  EXPECT_EQ(to_hex(bulk(5)), to_hex(slice(expected, 0, 5)));
  EXPECT_EQ(to_hex(bulk(40)), to_hex(expected));
}

TEST_F(PrngBytes, SettingTheTimestampLeavesTheGeneratorAlone) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed, mid-stream" : "unseeded");
    reset();
    if (keyed) {
      seed(kKey);
      draw_octets(3);
    }
    const rng::State before = rng::snapshot();
    Bytes source = kOtherTimestamp;
    prng_set_timestamp(source.data());
    source.assign(7, 0xEE);  // the generator keeps a copy, not the caller's buffer
    EXPECT_EQ(rng::snapshot(), before);
    EXPECT_EQ(to_hex(Bytes(prng_timestamp, prng_timestamp + 7)), to_hex(kOtherTimestamp));
  }
}

// A host may store the timestamp either way; a keyed stream in progress ignores it until the
// bulk draw that ends that stream.
TEST_F(PrngBytes, NewTimestampTakesEffectAtTheNextSeeding) {
  KZR_NEEDS_OPENSSL();
  struct Row {
    const char* name;
    void (*store)(const unsigned char*);
  };
  const Row rows[] = {
      {"prng_set_timestamp", prng_set_timestamp},
      {"direct write to prng_timestamp",
       [](const unsigned char* t) { std::memcpy(prng_timestamp, t, 7); }},
  };
  // Two octets drawn singly plus a bulk draw of 16 use 18 octets of the keyed stream.
  const Bytes keyed = rc4_keystream(kKey, 18);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    prng_set_timestamp(kTimestamp.data());
    seed(kKey);
    draw_octets(2);
    row.store(kOtherTimestamp.data());
    EXPECT_EQ(to_hex(bulk(16)), to_hex(slice(keyed, 2, 16)));
    EXPECT_EQ(to_hex(bulk(16)), to_hex(rc4_keystream(kOtherTimestamp, 16)));
  }
}

TEST_F(PrngBytes, LargestBulkDraw) {
  KZR_NEEDS_OPENSSL();
  // The largest size the 16-bit parameter can carry.
  constexpr std::size_t kMax = 65535;
  prng_set_timestamp(kTimestamp.data());
  Bytes buf(kMax + 4, 0xA5);
  prng_get_bytes(buf.data(), static_cast<std::uint16_t>(kMax));
  EXPECT_EQ(slice(buf, 0, kMax), rc4_keystream(kTimestamp, kMax));
  EXPECT_EQ(to_hex(slice(buf, kMax, 4)), "a5a5a5a5");
  EXPECT_FALSE(seeded());
}

// The runtime's assertion report: file and line, the function by its C name, then the condition.
constexpr const char* kContractReport =
    "prng\\.cpp:" KZR_LINE_RE ": prng_seed_bytes: Assertion `key != NULL && size > 0' failed";

TEST(PrngBytesDeathTest, SeedingContractEndsTheProcess) {
  kzr::test::prefer_threadsafe_death_tests();
  // A valid pointer here and a nonzero size in the first call make each half of the condition fail
  // alone before both fail together.
  const unsigned char key[1] = {1};
  EXPECT_EXIT(prng_seed_bytes(nullptr, 7), kzr::test::aborted(), kContractReport);
  EXPECT_EXIT(prng_seed_bytes(key, 0), kzr::test::aborted(), kContractReport);
  EXPECT_EXIT(prng_seed_bytes(nullptr, 0), kzr::test::aborted(), kContractReport);
}

}  // namespace
