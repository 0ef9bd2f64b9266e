// The block cipher and its context API: published examples, schedule layout, chaining and the
// failure rules, each on both cipher paths.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "aes_api.h"
#include "aes_test_util.h"
#include "support/oracle.h"
#include "support/vector_file.h"

namespace {

using cipher::Path;
using kzr::test::be_word;
using kzr::test::Bytes;
using kzr::test::CbcExample;
using kzr::test::from_hex;
using kzr::test::on_every_path;
using kzr::test::openssl_cbc;
using kzr::test::PathParamName;
using kzr::test::PathTest;
using kzr::test::read_cbc_examples;
using kzr::test::record_bytes;
using kzr::test::to_hex;

// Checks AES context set-up, key expansion and ECB and CBC processing against example files,
// OpenSSL and a slow reference calculation, with every suite parameterised by cipher path.
// AesCtxIni builds the key schedules and stores Mode and Iv; in CBC mode each encrypt or decrypt
// call then moves Iv on, so a test that wants to start from the original IV has to set the context
// up again. The failure suites begin with a context that has already processed a block and compare
// the whole record before and after the refused call.
Bytes block(const Bytes& data, std::size_t i) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(16 * i),
               data.begin() + static_cast<std::ptrdiff_t>(16 * (i + 1)));
}

unsigned len_of(const Bytes& b) { return static_cast<unsigned>(b.size()); }

// The context keeps Iv as four 32-bit words, so the expected block is read as big-endian words and
// compared word by word.
void expect_iv_is(const AesCtx& ctx, const Bytes& block16) {
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ctx.Iv[i], be_word(block16, i)) << "Iv word " << i;
  }
}

class AesVectors : public PathTest<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, AesVectors, kzr::test::every_path(), PathParamName{});

TEST_P(AesVectors, EcbExamples) {
  kzr::test::for_each_vector("aes_ecb.txt", [](const kzr::test::VectorCase& c) {
    const Bytes key = c.bytes("Key");
    const Bytes pt = c.bytes("Plaintext");
    const Bytes ct = c.bytes("Ciphertext");
    AesCtx ctx{};
    // Mode 0 needs no IV, so a null pointer is passed; the blocks are then independent and can be
    // compared one at a time further down.
    ASSERT_EQ(AesCtxIni(&ctx, nullptr, key.data(), len_of(key), 0), 0);
    EXPECT_EQ(ctx.Nr, c.number("Rounds"));

    Bytes out(pt.size());
    EXPECT_EQ(AesEncrypt(&ctx, pt.data(), out.data(), len_of(pt)), static_cast<int>(pt.size()));
    EXPECT_EQ(to_hex(out), to_hex(ct));
    EXPECT_EQ(AesDecrypt(&ctx, ct.data(), out.data(), len_of(ct)), static_cast<int>(ct.size()));
    EXPECT_EQ(to_hex(out), to_hex(pt));

    // The single-block calls give the same blocks.
    for (std::size_t i = 0; i < pt.size() / 16; ++i) {
      Bytes one(16);
      AesEncBlk(&ctx, pt.data() + 16 * i, one.data());
      EXPECT_EQ(to_hex(one), to_hex(block(ct, i)));
      AesDecBlk(&ctx, ct.data() + 16 * i, one.data());
      EXPECT_EQ(to_hex(one), to_hex(block(pt, i)));
    }
  });
}

// AesEncBlk / AesDecBlk over a buffer, block by block.
int encrypt_by_blocks(AesCtx* ctx, const unsigned char* in, unsigned char* out, unsigned len) {
  // len must be a multiple of 16, because each step reads and writes a whole block. The signature
  // and the returned length match AesEncrypt, which lets the CBC test use either one through the
  // same function pointer.
  for (unsigned at = 0; at < len; at += 16) {
    AesEncBlk(ctx, in + at, out + at);
  }
  return static_cast<int>(len);
}

int decrypt_by_blocks(AesCtx* ctx, const unsigned char* in, unsigned char* out, unsigned len) {
  for (unsigned at = 0; at < len; at += 16) {
    AesDecBlk(ctx, in + at, out + at);
  }
  return static_cast<int>(len);
}

// One call, two halves, single-block calls and in place all give the published blocks, and Iv
// ends on the last ciphertext block.
TEST_P(AesVectors, CbcExamplesInEverySplit) {
  struct Split {
    const char* name;
    kzr::test::BufferCall encrypt;
    kzr::test::BufferCall decrypt;
    std::size_t blocks_per_call;
  };
  for (const CbcExample& ex : read_cbc_examples()) {
    SCOPED_TRACE(ex.section);
    // Both directions end with Iv on this block, since CBC decryption chains from its input and
    // encryption from its output. For a 64-byte example it is block 3.
    const Bytes last_ct = block(ex.ciphertext, ex.ciphertext.size() / 16 - 1);
    // The names fit four-block examples: four blocks per call take 64 bytes in one call, two
    // blocks take them in two, and the single-block functions go one at a time.
    for (const Split& split :
         {Split{"one call", AesEncrypt, AesDecrypt, 4},
          Split{"two calls", AesEncrypt, AesDecrypt, 2},
          Split{"AesEncBlk/AesDecBlk", encrypt_by_blocks, decrypt_by_blocks, 1}}) {
      // In place is the harder case for decryption: the ciphertext block is the next chaining
      // value, so it has to be kept before the plaintext overwrites it.
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(split.name) + (in_place ? ", in place" : ", separate buffers"));
        const auto pieces = [&] { return split.blocks_per_call; };
        AesCtx ctx{};
        ASSERT_EQ(AesCtxIni(&ctx, ex.iv.data(), ex.key.data(), len_of(ex.key), 1), 0);
        EXPECT_EQ(
            to_hex(kzr::test::run_in_pieces(ctx, split.encrypt, ex.plaintext, in_place, pieces)),
            to_hex(ex.ciphertext));
        expect_iv_is(ctx, last_ct);

        // Encryption has moved Iv to the last ciphertext block, so decryption needs the original
        // IV put back; otherwise its first block would come out wrong.
        ASSERT_EQ(AesCtxIni(&ctx, ex.iv.data(), ex.key.data(), len_of(ex.key), 1), 0);
        EXPECT_EQ(
            to_hex(kzr::test::run_in_pieces(ctx, split.decrypt, ex.ciphertext, in_place, pieces)),
            to_hex(ex.plaintext));
        expect_iv_is(ctx, last_ct);
      }
    }
  }
}

// Reads hex words separated by white space, so "01020304 0a0b0c0d" gives two values. Empty text
// gives an empty vector, which the caller's size check reports, and a word that does not start as
// a hex number makes std::stoul throw.
std::vector<std::uint32_t> parse_words(const std::string& text) {
  std::vector<std::uint32_t> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    words.push_back(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)));
  }
  return words;
}

TEST_P(AesVectors, KeyExpansionWords) {
  kzr::test::for_each_vector("aes_key_expansion.txt", [](const kzr::test::VectorCase& c) {
    const Bytes key = c.bytes("Key");
    const auto nr = static_cast<int>(c.number("Rounds"));
    AesCtx ctx{};
    ASSERT_EQ(AesCtxIni(&ctx, nullptr, key.data(), len_of(key), 0), 0);
    ASSERT_EQ(ctx.Nr, nr);
    // Sixty words hold the longest schedule, that of a 32-byte key: 14 rounds plus the initial
    // round key, at four words each.
    std::uint32_t rk[60] = {};
    // The stand-alone expansion returns the round count and must build the same words as the
    // context set-up, so both arrays are checked against the example below.
    EXPECT_EQ(aes_setkey_enc(rk, key.data(), static_cast<int>(key.size())), nr);
    for (int r = 0; r <= nr; ++r) {
      const auto words = parse_words(c.text("RoundKey" + std::to_string(r)));
      ASSERT_EQ(words.size(), 4U) << "round key " << r;
      for (std::size_t j = 0; j < 4; ++j) {
        // Round key r starts at word 4 * r, so round 10 covers words 40 to 43.
        EXPECT_EQ(ctx.Ek[4 * r + j], words[j]) << "w[" << 4 * r + j << "]";
        EXPECT_EQ(rk[4 * r + j], words[j]) << "w[" << 4 * r + j << "]";
      }
    }
  });
}

// InvMixColumns of one column computed byte by byte (FIPS-197 5.3.3).
std::uint32_t slow_inv_mix_column(std::uint32_t w) {
  // a[0] is the top byte of the word, which is row 0 of the column.
  const std::uint32_t a[4] = {w >> 24, w >> 16 & 0xff, w >> 8 & 0xff, w & 0xff};
  static constexpr std::uint32_t kRow[4] = {0x0e, 0x0b, 0x0d, 0x09};
  std::uint32_t out = 0;
  for (int r = 0; r < 4; ++r) {
    std::uint32_t b = 0;
    for (int c = 0; c < 4; ++c) {
      // Each matrix row is the previous one rotated right by one place, so a single stored row is
      // enough. Adding 4 keeps the index from going negative: for r = 1 and c = 0 it is 3, which
      // makes row 1 read 09, 0e, 0b, 0d.
      b ^= kzr::test::slow_mul(kRow[(c - r + 4) % 4], a[c]);
    }
    // Row 0 is computed first and shifted up three more times, so it ends in the top byte,
    // matching the order in which a was taken apart.
    out = out << 8 | b;
  }
  return out;
}

class ScheduleLayout : public PathTest<std::tuple<Path, unsigned>> {};

// Dk is Ek in reverse round order with InvMixColumns on the middle round keys, and neither
// schedule is written beyond its used words.
TEST_P(ScheduleLayout, DkMirrorsEkAndUnusedWordsStay) {
  const unsigned key_len = row();
  // Seeding with the key length gives a different key for each length but the same one on every
  // run, so a failure can be repeated.
  std::mt19937 rng(key_len);
  const Bytes key = kzr::test::random_bytes(rng, key_len);
  AesCtx ctx;
  // The whole record gets a known pattern before set-up, so any word the set-up does not write can
  // still be recognised afterwards.
  std::memset(&ctx, 0xa5, sizeof ctx);
  ASSERT_EQ(AesCtxIni(&ctx, nullptr, key.data(), key_len, 0), 0);
  const unsigned nr = ctx.Nr;
  // Key lengths of 16, 24 and 32 bytes give 10, 12 and 14 rounds.
  EXPECT_EQ(nr, key_len / 4 + 6);
  const unsigned used = 4 * (nr + 1);
  for (unsigned j = 0; j < 4; ++j) {
    // Decryption starts with the last round key and finishes with the first. These two are plain
    // copies; only the keys between them are transformed.
    EXPECT_EQ(ctx.Dk[j], ctx.Ek[4 * nr + j]);
    EXPECT_EQ(ctx.Dk[4 * nr + j], ctx.Ek[j]);
  }
  for (unsigned i = 1; i < nr; ++i) {
    for (unsigned j = 0; j < 4; ++j) {
      // With 10 rounds, i = 1 compares Dk[4] to Dk[7] with the transformed Ek[36] to Ek[39], and i
      // = 9 goes back to Ek[4].
      EXPECT_EQ(ctx.Dk[4 * i + j], slow_inv_mix_column(ctx.Ek[4 * (nr - i) + j]))
          << "round key " << i << " word " << j;
    }
  }
  // The used part is 44, 52 or 60 words, so this loop has 16, 8 or no unused words to look at. For
  // a 32-byte key the schedule fills the arrays.
  for (unsigned i = used; i < 60; ++i) {
    EXPECT_EQ(ctx.Ek[i], 0xa5a5a5a5U) << "Ek[" << i << "] written";
    EXPECT_EQ(ctx.Dk[i], 0xa5a5a5a5U) << "Dk[" << i << "] written";
  }
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(ctx.Iv[i], 0xa5a5a5a5U) << "a null IV keeps the record's Iv";
  }

  // The exported schedule call builds the same arrays.
  std::uint32_t rk[60];
  std::uint32_t rrk[60];
  EXPECT_EQ(AesGenKeySched(rk, rrk, key.data(), static_cast<int>(key_len)), static_cast<int>(nr));
  // rk and rrk have no initial contents, so only the used words may be compared. The count is in
  // bytes: 44 words make 176.
  EXPECT_EQ(std::memcmp(rk, ctx.Ek, used * 4), 0);
  EXPECT_EQ(std::memcmp(rrk, ctx.Dk, used * 4), 0);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, ScheduleLayout,
                         on_every_path(::testing::Values(16U, 24U, 32U)), PathParamName{});

class AesKeySchedule : public PathTest<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, AesKeySchedule, kzr::test::every_path(), PathParamName{});

TEST_P(AesKeySchedule, InvalidLengthsGiveZeroAndWriteNothing) {
  // 8, 20 and 40 are multiples of four, so testing divisibility alone would not reject them. 15
  // and 33 lie right beside valid lengths, and -16 would become a huge size if it were treated as
  // unsigned.
  for (const int key_bytes : {0, 8, 20, 40, 15, 33, -16}) {
    SCOPED_TRACE("keyBytes " + std::to_string(key_bytes));
    // Exactly as many key bytes as stated, so reading further is caught by ASan.
    const Bytes key(static_cast<std::size_t>(key_bytes > 0 ? key_bytes : 0), 0x11);
    std::uint32_t rk[60];
    std::uint32_t rrk[60];
    std::memset(rk, 0x5a, sizeof rk);
    std::memset(rrk, 0x5a, sizeof rrk);
    std::uint32_t untouched[60];
    std::memset(untouched, 0x5a, sizeof untouched);
    // Failure is 0 here because the normal result is the round count; AesCtxIni reports its
    // failures with -1 instead.
    EXPECT_EQ(aes_setkey_enc(rk, key.data(), key_bytes), 0);
    EXPECT_EQ(AesGenKeySched(rk, rrk, key.data(), key_bytes), 0);
    EXPECT_EQ(std::memcmp(rk, untouched, sizeof rk), 0);
    EXPECT_EQ(std::memcmp(rrk, untouched, sizeof rrk), 0);
  }
}

// A context set up with a key, an IV and CBC, then used for one block, so Iv is not the IV.
template <typename Param>
class ReadyCtxTest : public PathTest<Param> {
 protected:
  void SetUp() override {
    PathTest<Param>::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest of
    // the set-up would still run for a skipped test.
    if (::testing::Test::IsSkipped()) return;
    ASSERT_EQ(AesCtxIni(&ctx_, iv_.data(), key_.data(), 16, 1), 0);
    Bytes one(16);
    // The key bytes merely serve as plaintext and the ciphertext is dropped. What matters is that
    // Iv moves on, so a failing call that put the initial IV back would show up as a changed
    // record.
    AesEncBlk(&ctx_, key_.data(), one.data());
  }
  AesCtx ctx_{};
  const Bytes key_ = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes iv_ = from_hex("f0e0d0c0b0a090807060504030201000");
};

struct IniFailure {
  const char* name;
  bool null_key;
  bool null_ctx;
  unsigned key_len;
};

// GoogleTest finds this overload and prints the row by its name instead of dumping its bytes.
void PrintTo(const IniFailure& row, std::ostream* os) { *os << row.name; }

class AesCtxIniFailure : public ReadyCtxTest<std::tuple<Path, IniFailure>> {};

TEST_P(AesCtxIniFailure, ReturnsMinusOneAndLeavesRecord) {
  const IniFailure& f = row();
  // 64 bytes cover the longest length in the table. This key, the other IV and Mode 0 all differ
  // from what the fixture set up, so even a partial write before the refusal would change the
  // record.
  const Bytes other_key(64, 0x77);
  const Bytes other_iv(16, 0x33);
  const Bytes before = record_bytes(ctx_);
  EXPECT_EQ(AesCtxIni(f.null_ctx ? nullptr : &ctx_, other_iv.data(),
                      f.null_key ? nullptr : other_key.data(), f.key_len, 0),
            -1);
  EXPECT_EQ(to_hex(record_bytes(ctx_)), to_hex(before));
}

// Most rows have one thing wrong, so each check has to work by itself; the last row combines a
// null key with a bad length and must end in the same result.
const IniFailure kIniFailures[] = {
    {"KeyLen0", false, false, 0},   {"KeyLen8", false, false, 8},
    {"KeyLen20", false, false, 20}, {"KeyLen64", false, false, 64},
    {"KeyLen17", false, false, 17}, {"NullKey", true, false, 16},
    {"NullCtx", false, true, 16},   {"NullKeyBadLen", true, false, 8},
};
INSTANTIATE_TEST_SUITE_P(Cases, AesCtxIniFailure, on_every_path(::testing::ValuesIn(kIniFailures)),
                         PathParamName{});

struct BufferFailure {
  const char* name;
  bool null_in;
  bool null_out;
  bool null_ctx;
  unsigned len;
};

void PrintTo(const BufferFailure& row, std::ostream* os) { *os << row.name; }

class AesBufferFailure : public ReadyCtxTest<std::tuple<Path, BufferFailure>> {};

TEST_P(AesBufferFailure, BothDirectionsWriteNothing) {
  const BufferFailure& f = row();
  using Call = int (*)(AesCtx*, const unsigned char*, unsigned char*, unsigned int);
  for (const Call call : {Call{AesEncrypt}, Call{AesDecrypt}}) {
    SCOPED_TRACE(call == AesEncrypt ? "AesEncrypt" : "AesDecrypt");
    // The buffers hold 48 bytes, while the longest lengths in the table run to gigabytes, so a
    // call has to refuse such a length before it touches any data.
    const Bytes in(48, 0x42);
    Bytes out(48, 0xee);
    const Bytes out_before = out;
    const Bytes record_before = record_bytes(ctx_);
    EXPECT_EQ(call(f.null_ctx ? nullptr : &ctx_, f.null_in ? nullptr : in.data(),
                   f.null_out ? nullptr : out.data(), f.len),
              -1);
    EXPECT_EQ(to_hex(out), to_hex(out_before));
    EXPECT_EQ(to_hex(record_bytes(ctx_)), to_hex(record_before));
  }
}

// The rows with a null pointer and length 0 fix the order of the checks: the pointers are tested
// before an empty request may succeed. The two largest lengths, 0x80000000 and 0xfffffff0, are
// multiples of 16, so only the limit on the int result can reject them.
INSTANTIATE_TEST_SUITE_P(
    Cases, AesBufferFailure,
    on_every_path(::testing::Values(
        BufferFailure{"Len15", false, false, false, 15},
        BufferFailure{"Len17", false, false, false, 17},
        BufferFailure{"Len1", false, false, false, 1},
        BufferFailure{"NullIn", true, false, false, 32},
        BufferFailure{"NullOut", false, true, false, 32},
        BufferFailure{"NullCtx", false, false, true, 32},
        BufferFailure{"NullInLen0", true, false, false, 0},
        BufferFailure{"NullOutLen0", false, true, false, 0},
        BufferFailure{"NullCtxLen0", false, false, true, 0},
        // Whole blocks, but not representable as the int result.
        BufferFailure{"LenIntMaxPlus1", false, false, false, static_cast<unsigned>(INT_MAX) + 1U},
        BufferFailure{"LenUintMaxBlocks", false, false, false, UINT_MAX - 15U})),
    PathParamName{});

class ReadyCtx : public ReadyCtxTest<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, ReadyCtx, kzr::test::every_path(), PathParamName{});

TEST_P(ReadyCtx, LengthZeroReturnsZeroAndWritesNothing) {
  Bytes out(16, 0xee);
  const Bytes record_before = record_bytes(ctx_);
  // With valid pointers, length 0 is a success that returns 0, whereas the same length with a null
  // pointer gives -1 in the suite above.
  EXPECT_EQ(AesEncrypt(&ctx_, key_.data(), out.data(), 0), 0);
  EXPECT_EQ(AesDecrypt(&ctx_, key_.data(), out.data(), 0), 0);
  EXPECT_EQ(out, Bytes(16, 0xee));
  EXPECT_EQ(record_bytes(ctx_), record_before);
}

class AesModes : public PathTest<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, AesModes, kzr::test::every_path(), PathParamName{});

// Any non-zero Mode is CBC; Mode 0 never touches Iv.
TEST_P(AesModes, NonZeroModesAreCbcAndEcbKeepsIv) {
  KZR_NEEDS_OPENSSL();
  std::mt19937 rng(7);
  const Bytes key = kzr::test::random_bytes(rng, 24);
  const Bytes iv = kzr::test::random_bytes(rng, 16);
  const Bytes pt = kzr::test::random_bytes(rng, 80);
  const Bytes expected = openssl_cbc(key, iv, pt, true);
  // 2 and 0x80 have the lowest bit clear, so testing that bit alone would take them for ECB. 0x80
  // and 0xff are negative as signed bytes, so a signed test for greater than zero would miss them.
  for (const std::uint8_t mode : {1, 2, 0x80, 0xff}) {
    SCOPED_TRACE("Mode " + std::to_string(mode));
    AesCtx ctx{};
    ASSERT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), 24, mode), 0);
    // The mode is stored as given and not reduced to 1.
    EXPECT_EQ(ctx.Mode, mode);
    Bytes out(pt.size());
    ASSERT_EQ(AesEncrypt(&ctx, pt.data(), out.data(), len_of(pt)), 80);
    EXPECT_EQ(to_hex(out), to_hex(expected));
    // 80 bytes are five blocks, so the last ciphertext block has index 4.
    expect_iv_is(ctx, block(expected, 4));
    ASSERT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), 24, mode), 0);
    ASSERT_EQ(AesDecrypt(&ctx, expected.data(), out.data(), len_of(pt)), 80);
    EXPECT_EQ(to_hex(out), to_hex(pt));
  }

  AesCtx ecb{};
  // Set-up stores the IV even in Mode 0, which gives the checks below a known value that the ECB
  // calls must leave in place.
  ASSERT_EQ(AesCtxIni(&ecb, iv.data(), key.data(), 24, 0), 0);
  Bytes out(pt.size());
  ASSERT_EQ(AesEncrypt(&ecb, pt.data(), out.data(), len_of(pt)), 80);
  EXPECT_EQ(to_hex(out), to_hex(kzr::test::openssl_ecb(key, pt, true)));
  expect_iv_is(ecb, iv);
  // Input and output are the same buffer, so this also covers ECB decryption in place.
  ASSERT_EQ(AesDecrypt(&ecb, out.data(), out.data(), len_of(pt)), 80);
  EXPECT_EQ(to_hex(out), to_hex(pt));
  expect_iv_is(ecb, iv);
  // The single-block calls look at Mode too, and in ECB they must leave Iv as it is.
  AesEncBlk(&ecb, pt.data(), out.data());
  expect_iv_is(ecb, iv);
  AesDecBlk(&ecb, pt.data(), out.data());
  expect_iv_is(ecb, iv);
}

class AesChaining : public PathTest<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, AesChaining, kzr::test::every_path(), PathParamName{});

// A new set-up with a null IV keeps the chain: blocks 1-2, re-key, block 3 equals one pass.
TEST_P(AesChaining, NullIvSetUpContinuesChain) {
  KZR_NEEDS_OPENSSL();
  std::mt19937 rng(11);
  const Bytes key = kzr::test::random_bytes(rng, 16);
  const Bytes iv = kzr::test::random_bytes(rng, 16);
  const Bytes pt = kzr::test::random_bytes(rng, 48);
  const Bytes expected = openssl_cbc(key, iv, pt, true);

  AesCtx ctx{};
  ASSERT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), 16, 1), 0);
  Bytes out(48);
  ASSERT_EQ(AesEncrypt(&ctx, pt.data(), out.data(), 32), 32);
  // Iv now holds the second ciphertext block. The null IV rebuilds the key schedules and leaves
  // that value alone, so the third block is chained to the second; passing iv here would start a
  // new chain and the last 16 bytes would differ.
  ASSERT_EQ(AesCtxIni(&ctx, nullptr, key.data(), 16, 1), 0);
  ASSERT_EQ(AesEncrypt(&ctx, pt.data() + 32, out.data() + 32, 16), 16);
  EXPECT_EQ(to_hex(out), to_hex(expected));

  ASSERT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), 16, 1), 0);
  Bytes back(48);
  ASSERT_EQ(AesDecrypt(&ctx, expected.data(), back.data(), 32), 32);
  // The same holds for decryption: after 32 bytes Iv is bytes 16 to 31 of the ciphertext, which
  // the third block needs to recover its plaintext.
  ASSERT_EQ(AesCtxIni(&ctx, nullptr, key.data(), 16, 1), 0);
  ASSERT_EQ(AesDecrypt(&ctx, expected.data() + 32, back.data() + 32, 16), 16);
  EXPECT_EQ(to_hex(back), to_hex(pt));
}

// Both directions share Iv: decrypting right after encrypting chains from the last ciphertext.
TEST_P(AesChaining, DecryptAfterEncryptChainsFromLastCiphertext) {
  KZR_NEEDS_OPENSSL();
  std::mt19937 rng(13);
  const Bytes key = kzr::test::random_bytes(rng, 32);
  const Bytes iv = kzr::test::random_bytes(rng, 16);
  const Bytes pt = kzr::test::random_bytes(rng, 32);
  // Any whole blocks can be decrypted, since no padding is checked, so random bytes serve as
  // ciphertext and have no link to pt.
  const Bytes other = kzr::test::random_bytes(rng, 32);

  AesCtx ctx{};
  ASSERT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), 32, 1), 0);
  Bytes ct(32);
  ASSERT_EQ(AesEncrypt(&ctx, pt.data(), ct.data(), 32), 32);
  Bytes out(32);
  ASSERT_EQ(AesDecrypt(&ctx, other.data(), out.data(), 32), 32);
  // No set-up came between the two calls, so the result must equal a separate OpenSSL decryption
  // that takes the second block of ct as its IV.
  EXPECT_EQ(to_hex(out), to_hex(openssl_cbc(key, block(ct, 1), other, false)));
  // Decryption leaves Iv on the last block of its own input, which replaces the value left by the
  // encryption.
  expect_iv_is(ctx, block(other, 1));
}

}  // namespace
