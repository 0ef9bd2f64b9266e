// The choice between the table path and the hardware path: which one the library takes, the
// switch the tests use, and records that are the same whichever path built them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "aes_api.h"
#include "aes_internal.h"
#include "aes_test_util.h"
#include "support/death_test.h"

namespace {

using cipher::Path;
using kzr::test::Bytes;
using kzr::test::record_bytes;
using kzr::test::to_hex;

unsigned len_of(const Bytes& b) { return static_cast<unsigned>(b.size()); }

// The compiler's own CPU probe, independent of the library's CPUID reading.
bool cpu_reports_aes_ni() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(KZR_TABLE_ONLY)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1");
#else
  return false;  // a build without the hardware path
#endif
}

TEST(CipherPath, HardwareAvailableExactlyWhereTheCpuHasTheInstructions) {
  EXPECT_EQ(cipher::hardware_available(), cpu_reports_aes_ni());
}

// In a re-executed child, so no earlier test has chosen a path.
TEST(CipherPath, LibraryStartsOnHardwareWhereAvailable) {
  KZR_DEATH_TEST_IN_NEW_PROGRAM();
  const Path expected = cpu_reports_aes_ni() ? Path::kHardware : Path::kTable;
  EXPECT_EXIT(std::exit(cipher::active_path() == expected ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

TEST(CipherPath, SetPathTakesOnlyWhatIsAvailable) {
  ASSERT_TRUE(cipher::set_path(Path::kTable));
  EXPECT_EQ(cipher::active_path(), Path::kTable);
  EXPECT_EQ(cipher::set_path(Path::kHardware), cipher::hardware_available());
  EXPECT_EQ(cipher::active_path(), cipher::hardware_available() ? Path::kHardware : Path::kTable);
  kzr::test::restore_default_path();
}

// Switches paths within the test, and leaves the library's own choice behind.
class AcrossPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cipher::hardware_available()) GTEST_SKIP() << "no hardware path to compare with";
  }
  void TearDown() override { kzr::test::restore_default_path(); }
};

// Both paths build the same words for any key, so a record set up on one runs on the other.
TEST_F(AcrossPaths, SameRecordFromBothAndEitherRunsIt) {
  std::mt19937 rng(0x5eed);
  for (int i = 0; i < 64; ++i) {
    const unsigned key_len = 16 + 8 * (i % 3);
    const Bytes key = kzr::test::random_bytes(rng, key_len);
    const Bytes iv = kzr::test::random_bytes(rng, 16);
    const Bytes pt = kzr::test::random_bytes(rng, 160);
    SCOPED_TRACE("key " + to_hex(key));
    AesCtx table;
    AesCtx hardware;
    for (AesCtx* ctx : {&table, &hardware}) {
      std::memset(ctx, 0x5a, sizeof *ctx);
      ASSERT_TRUE(cipher::set_path(ctx == &table ? Path::kTable : Path::kHardware));
      ASSERT_EQ(AesCtxIni(ctx, iv.data(), key.data(), key_len, 1), 0);
    }
    EXPECT_EQ(to_hex(record_bytes(table)), to_hex(record_bytes(hardware)));

    // Encrypted by the table path, decrypted by the hardware path, each on its own record.
    Bytes ct(pt.size());
    ASSERT_TRUE(cipher::set_path(Path::kTable));
    ASSERT_EQ(AesEncrypt(&table, pt.data(), ct.data(), len_of(pt)), 160);
    ASSERT_TRUE(cipher::set_path(Path::kHardware));
    Bytes back(pt.size());
    ASSERT_EQ(AesDecrypt(&hardware, ct.data(), back.data(), len_of(ct)), 160);
    EXPECT_EQ(to_hex(back), to_hex(pt));
  }
}

}  // namespace
