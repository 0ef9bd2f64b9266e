// The one-shot calls on the shared context aes_ctx500 and the self-test, on both cipher paths,
// and xorValue and USB_Printf. Tests of this file share aes_ctx500, so each passes its IV
// explicitly before relying on a null gIV; the state at load is checked in a fresh process.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "aes_api.h"
#include "aes_test_util.h"
#include "support/death_test.h"
#include "support/oracle.h"

namespace {

using cipher::Path;
using kzr::test::be_word;
using kzr::test::Bytes;
using kzr::test::openssl_cbc;
using kzr::test::record_bytes;
using kzr::test::to_hex;

// The SP 800-38A CBC-AES128 example (F.2.1/F.2.2).
template <typename Param>
class SharedCallTest : public kzr::test::PathTest<Param> {
 protected:
  void SetUp() override {
    kzr::test::PathTest<Param>::SetUp();
    if (::testing::Test::IsSkipped()) return;
    for (const auto& ex : kzr::test::read_cbc_examples()) {
      if (ex.key.size() == 16) {
        key_ = ex.key;
        iv_ = ex.iv;
        pt_ = ex.plaintext;
        ct_ = ex.ciphertext;
      }
    }
    ASSERT_EQ(pt_.size(), 64U) << "no CBC-AES128 example";
  }

  static Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
  }

  static void expect_shared_iv(const Bytes& block16) {
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(aes_ctx500.Iv[i], be_word(block16, i)) << "aes_ctx500.Iv word " << i;
    }
  }

  // accKey with its first four bytes XORed with those of reault.
  static Bytes derived(const Bytes& key, const Bytes& reault) {
    Bytes k = key;
    for (std::size_t i = 0; i < 4; ++i) k[i] ^= reault[i];
    return k;
  }

  Bytes key_, iv_, pt_, ct_;
  const Bytes zero_reault_ = kzr::test::from_hex("00000000a1b2c3d4");
  const Bytes reault_ = kzr::test::from_hex("5ac3e7190f0f0f0f");
};

class SharedCalls : public SharedCallTest<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, SharedCalls, kzr::test::every_path(), kzr::test::PathParamName{});

TEST_P(SharedCalls, EncryptCallGivesPublishedCiphertext) {
  Bytes acc_key = key_;
  const Bytes reault = reault_;
  Bytes out(64);
  EXPECT_EQ(AesEncryptCall(acc_key.data(), iv_.data(), pt_.data(), 64, out.data(), reault.data()),
            64);
  EXPECT_EQ(to_hex(out), to_hex(ct_));
  EXPECT_EQ(acc_key, key_) << "the encryption call never changes the key buffer";
  EXPECT_EQ(reault, reault_);
  EXPECT_EQ(aes_ctx500.Nr, 10);
  EXPECT_EQ(aes_ctx500.Mode, 1);
  expect_shared_iv(slice(ct_, 48, 16));
}

TEST_P(SharedCalls, DecryptCallWithZeroReaultGivesPublishedPlaintext) {
  Bytes acc_key = key_;
  Bytes out(64);
  EXPECT_EQ(
      AesDecrypeCall(acc_key.data(), iv_.data(), ct_.data(), 64, out.data(), zero_reault_.data()),
      64);
  EXPECT_EQ(to_hex(out), to_hex(pt_));
  EXPECT_EQ(acc_key, key_);
  expect_shared_iv(slice(ct_, 48, 16));
}

// The decryption call leaves its derived key in accKey, so the same buffers alternate between
// the derived key and the original, and a following encryption call uses the derived key.
TEST_P(SharedCalls, DerivedKeyAlternatesAndCarriesIntoEncryption) {
  KZR_NEEDS_OPENSSL();
  const Bytes derived_key = derived(key_, reault_);
  const Bytes ct_derived = openssl_cbc(derived_key, iv_, pt_, true);
  Bytes acc_key = key_;
  Bytes out(64);

  EXPECT_EQ(
      AesDecrypeCall(acc_key.data(), iv_.data(), ct_derived.data(), 64, out.data(), reault_.data()),
      64);
  EXPECT_EQ(to_hex(out), to_hex(pt_));
  EXPECT_EQ(to_hex(acc_key), to_hex(derived_key));

  EXPECT_EQ(AesEncryptCall(acc_key.data(), iv_.data(), pt_.data(), 64, out.data(), nullptr), 64);
  EXPECT_EQ(to_hex(out), to_hex(ct_derived));

  EXPECT_EQ(AesDecrypeCall(acc_key.data(), iv_.data(), ct_.data(), 64, out.data(), reault_.data()),
            64);
  EXPECT_EQ(to_hex(out), to_hex(pt_));
  EXPECT_EQ(to_hex(acc_key), to_hex(key_));
}

// A null gIV continues the chain of the previous call, whichever direction it was.
TEST_P(SharedCalls, NullIvContinuesPreviousCall) {
  Bytes acc_key = key_;
  Bytes out(64);
  ASSERT_EQ(AesEncryptCall(acc_key.data(), iv_.data(), pt_.data(), 32, out.data(), nullptr), 32);
  ASSERT_EQ(AesEncryptCall(acc_key.data(), nullptr, pt_.data() + 32, 32, out.data() + 32, nullptr),
            32);
  EXPECT_EQ(to_hex(out), to_hex(ct_)) << "encrypt, encrypt";

  ASSERT_EQ(
      AesDecrypeCall(acc_key.data(), iv_.data(), ct_.data(), 32, out.data(), zero_reault_.data()),
      32);
  ASSERT_EQ(AesDecrypeCall(acc_key.data(), nullptr, ct_.data() + 32, 32, out.data() + 32,
                           zero_reault_.data()),
            32);
  EXPECT_EQ(to_hex(out), to_hex(pt_)) << "decrypt, decrypt";

  // After encrypting blocks 1-2, Iv is ciphertext block 2: exactly what decrypting block 3 needs.
  ASSERT_EQ(AesEncryptCall(acc_key.data(), iv_.data(), pt_.data(), 32, out.data(), nullptr), 32);
  ASSERT_EQ(
      AesDecrypeCall(acc_key.data(), nullptr, ct_.data() + 32, 32, out.data(), zero_reault_.data()),
      32);
  EXPECT_EQ(to_hex(slice(out, 0, 32)), to_hex(slice(pt_, 32, 32))) << "encrypt, decrypt";
}

// Run in a re-executed child, so no earlier test has touched the shared context.
TEST_P(SharedCalls, FirstCallAfterLoadStartsFromZeroIv) {
  KZR_NEEDS_OPENSSL();
  KZR_DEATH_TEST_IN_NEW_PROGRAM();
  const Bytes expected = openssl_cbc(key_, Bytes(16, 0), pt_, true);
  EXPECT_EXIT(
      {
        const bool zero_at_load =
            record_bytes(aes_ctx500) == Bytes(sizeof(AesCtx), 0) && rd_key == 0 && rounds == 0;
        Bytes out(64);
        const int result =
            AesEncryptCall(key_.data(), nullptr, pt_.data(), 64, out.data(), reault_.data());
        std::exit(zero_at_load && result == 64 && out == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct SharedFailure {
  const char* name;
  bool null_in;
  bool null_out;
  int len;
};

void PrintTo(const SharedFailure& row, std::ostream* os) { *os << row.name; }

class SharedCallFailure : public SharedCallTest<std::tuple<Path, SharedFailure>> {};

// Nothing is written to the output; the set-up still happened (Iv from gIV, or carried over);
// the decryption call has stored its derived key all the same.
TEST_P(SharedCallFailure, ReturnsZeroAndWritesNoOutput) {
  const SharedFailure& f = row();
  const Bytes carried = kzr::test::from_hex("0123456789abcdeffedcba9876543210");
  for (const bool decrypt : {false, true}) {
    for (const bool null_iv : {false, true}) {
      SCOPED_TRACE(std::string(decrypt ? "AesDecrypeCall" : "AesEncryptCall") +
                   (null_iv ? ", null gIV" : ", gIV given"));
      Bytes acc_key = key_;
      Bytes warm(16);
      ASSERT_EQ(
          AesEncryptCall(acc_key.data(), carried.data(), pt_.data(), 16, warm.data(), nullptr), 16);
      const unsigned char* in = f.null_in ? nullptr : ct_.data();
      Bytes out(64, 0xee);
      unsigned char* out_ptr = f.null_out ? nullptr : out.data();
      const unsigned char* iv = null_iv ? nullptr : iv_.data();
      const int result =
          decrypt ? AesDecrypeCall(acc_key.data(), iv, in, f.len, out_ptr, reault_.data())
                  : AesEncryptCall(acc_key.data(), iv, in, f.len, out_ptr, reault_.data());
      EXPECT_EQ(result, 0);
      EXPECT_EQ(out, Bytes(64, 0xee));
      EXPECT_EQ(to_hex(acc_key), to_hex(decrypt ? derived(key_, reault_) : key_));
      expect_shared_iv(null_iv ? warm : iv_);
      EXPECT_EQ(aes_ctx500.Mode, 1);
      EXPECT_EQ(aes_ctx500.Ek[0], be_word(acc_key, 0)) << "keyed by this call";
    }
  }
}

const SharedFailure kSharedFailures[] = {
    {"NullIn", true, false, 32},
    {"NullOut", false, true, 32},
    {"Len15", false, false, 15},
    {"Len17", false, false, 17},
    {"Len0", false, false, 0},
    {"NullInLen0", true, false, 0},
    {"LenMinus16", false, false, -16},
    {"LenMinus1", false, false, -1},
    {"LenIntMin", false, false, INT_MIN},
};
INSTANTIATE_TEST_SUITE_P(Cases, SharedCallFailure,
                         kzr::test::on_every_path(::testing::ValuesIn(kSharedFailures)),
                         kzr::test::PathParamName{});

TEST(XorValue, XorsExactlyLenBytes) {
  const Bytes ivect = kzr::test::from_hex("0f0f0f0f0f");
  struct Row {
    int len;
    const char* expected;
  };
  for (const Row row : {Row{3, "5e5f5c5455"}, Row{5, "5e5f5c5b5a"}, Row{0, "5150535455"},
                        Row{-5, "5150535455"}, Row{INT_MIN, "5150535455"}}) {
    SCOPED_TRACE("len " + std::to_string(row.len));
    Bytes data = kzr::test::from_hex("5150535455");
    xorValue(ivect.data(), data.data(), row.len);
    EXPECT_EQ(to_hex(data), row.expected);
    EXPECT_EQ(to_hex(ivect), "0f0f0f0f0f");
  }
}

// The self-test prints nothing and leaves every exported object as it was.
TEST_P(SharedCalls, SelfTestReturnsZeroAndTouchesNoGlobalState) {
  Bytes out(64);
  ASSERT_EQ(AesEncryptCall(key_.data(), iv_.data(), pt_.data(), 64, out.data(), nullptr), 64);
  const Bytes ctx_before = record_bytes(aes_ctx500);
  const std::uint32_t rd_key_before = rd_key;
  const std::int32_t rounds_before = rounds;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int result = aes_main();
  USB_Printf("%s %d\n", "printed", 42);
  const std::string printed =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(to_hex(record_bytes(aes_ctx500)), to_hex(ctx_before));
  EXPECT_EQ(rd_key, rd_key_before);
  EXPECT_EQ(rounds, rounds_before);
}

}  // namespace
