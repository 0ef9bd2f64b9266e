// The choice between the cipher paths: which one the library takes, the switch the tests use,
// and records that are the same whichever path built them.
#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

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

// The compiler's own CPU probes, independent of the library's CPUID reading; on ARM, which has
// none, the kernel's word read here.
bool cpu_reports_aes_instructions() {
#if defined(KZR_NO_HW_AES)
  return false;  // a build without the hardware path
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1");
#elif defined(__aarch64__) && defined(__AARCH64EL__) && defined(__ARM_FEATURE_AES)
  return true;   // a build for a target that has them
#elif defined(__aarch64__) && defined(__AARCH64EL__) && defined(__linux__) && !defined(__clang__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

bool cpu_reports_vaes() {
#if defined(__x86_64__) && !defined(KZR_NO_HW_AES)
  __builtin_cpu_init();
#if defined(__clang__)
  // clang 14's probe has no "vaes": CPUID leaf 7, ECX bit 9, read here instead.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool vaes = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1U << 9)) != 0;
#else
  const bool vaes = __builtin_cpu_supports("vaes");
#endif
  return cpu_reports_aes_instructions() && vaes && __builtin_cpu_supports("avx2");
#else
  return false;  // a build without the wide hardware path
#endif
}

bool cpu_reports_vaes512() {
#if defined(__x86_64__) && !defined(KZR_NO_HW_AES)
  __builtin_cpu_init();
  // The compiler's probe counts AVX-512F only where XCR0 shows the OS saving its registers.
  return cpu_reports_vaes() && __builtin_cpu_supports("avx512f");
#else
  return false;  // a build without the wide hardware paths
#endif
}

// The CPUs on which the library prefers 512-bit registers: AMD from family 26 (Zen 5), unless
// CPUID Fn8000_001A reports a datapath of 256 bits (FP256, EAX bit 2).
bool cpu_has_full_width_512_datapath() {
#if defined(__x86_64__) && !defined(KZR_NO_HW_AES)
  __builtin_cpu_init();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__builtin_cpu_is("amd") || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned family = (eax >> 8 & 0xf) == 0xf ? 0xf + (eax >> 20 & 0xff) : eax >> 8 & 0xf;
  return family >= 0x1a && __get_cpuid(0x8000001a, &eax, &ebx, &ecx, &edx) != 0 && (eax & 4) == 0;
#else
  return false;
#endif
}

bool cpu_reports_vector_permute() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
#elif defined(__aarch64__) && defined(__AARCH64EL__)
  return true;  // NEON is part of every 64-bit ARM
#else
  return false;  // no vector-permute path elsewhere
#endif
}

TEST(CipherPath, EachPathAvailableExactlyWhereTheCpuHasItsInstructions) {
  EXPECT_EQ(cipher::vaes512_available(), cpu_reports_vaes512());
  EXPECT_EQ(cipher::vaes_available(), cpu_reports_vaes());
  EXPECT_EQ(cipher::hardware_available(), cpu_reports_aes_instructions());
  EXPECT_EQ(cipher::vperm_available(), cpu_reports_vector_permute());
}

// The software path the library falls back on, as the build configured it.
Path expected_fallback() {
#if defined(KZR_CIPHER_TABLE)
  return Path::kTable;
#else
  return cpu_reports_vector_permute() ? Path::kVperm : Path::kPortable;
#endif
}

// The first call's path in a re-executed child, so no earlier test has chosen a path; the choice
// itself is checked here too, under an emulator that cannot start the child.
TEST(CipherPath, LibraryStartsOnTheWidestHardwareWhereAvailableElseOnTheFallback) {
  const Path expected = cpu_reports_vaes512() && cpu_has_full_width_512_datapath() ? Path::kVaes512
                        : cpu_reports_vaes()                                       ? Path::kVaes
                        : cpu_reports_aes_instructions()                           ? Path::kHardware
                                                         : expected_fallback();
  EXPECT_EQ(cipher::default_path(), expected);
  KZR_DEATH_TEST_IN_NEW_PROGRAM();
  EXPECT_EXIT(std::exit(cipher::active_path() == expected ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

// A refused path leaves the one before it.
TEST(CipherPath, SetPathTakesOnlyWhatIsAvailable) {
  const std::pair<Path, bool> paths[] = {{Path::kTable, true},
                                         {Path::kPortable, true},
                                         {Path::kVperm, cpu_reports_vector_permute()},
                                         {Path::kHardware, cpu_reports_aes_instructions()},
                                         {Path::kVaes, cpu_reports_vaes()},
                                         {Path::kVaes512, cpu_reports_vaes512()}};
  for (const auto& [path, available] : paths) {
    SCOPED_TRACE(kzr::test::path_name(path));
    ASSERT_TRUE(cipher::set_path(Path::kPortable));
    EXPECT_EQ(cipher::set_path(path), available);
    EXPECT_EQ(cipher::active_path(), available ? path : Path::kPortable);
  }
  kzr::test::restore_default_path();
}

// Switches paths within the test, and leaves the library's own choice behind.
class AcrossPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Path path : cipher::kAllPaths) {
      if (cipher::set_path(path)) paths_.push_back(path);
    }
  }
  void TearDown() override { kzr::test::restore_default_path(); }

  std::vector<Path> paths_;
};

// Every path builds the same words for any key, encrypts to the same bytes, and a record set up
// on one path runs on any other: each path decrypts what the next one encrypted, in both modes.
TEST_F(AcrossPaths, SameRecordFromEveryPathAndEachRunsTheOthers) {
  ASSERT_GE(paths_.size(), 2U);
  std::mt19937 rng(0x5eed);
  for (int i = 0; i < 64; ++i) {
    const unsigned key_len = 16 + 8 * (i % 3);
    const std::uint8_t mode = static_cast<std::uint8_t>(i / 3 % 2);
    const Bytes key = kzr::test::random_bytes(rng, key_len);
    const Bytes iv = kzr::test::random_bytes(rng, 16);
    // Enough blocks for every path's groups (32 on the 512-bit path) and a tail.
    const Bytes pt = kzr::test::random_bytes(rng, 16 * (33 + i % 8));
    SCOPED_TRACE("key " + to_hex(key));
    std::vector<AesCtx> records(paths_.size());
    for (std::size_t p = 0; p < paths_.size(); ++p) {
      std::memset(&records[p], 0x5a, sizeof records[p]);
      ASSERT_TRUE(cipher::set_path(paths_[p]));
      ASSERT_EQ(AesCtxIni(&records[p], iv.data(), key.data(), key_len, mode), 0);
      EXPECT_EQ(to_hex(record_bytes(records[p])), to_hex(record_bytes(records[0])))
          << kzr::test::path_name(paths_[p]) << " and " << kzr::test::path_name(paths_[0]);
    }
    Bytes first_ct;
    for (std::size_t p = 0; p < paths_.size(); ++p) {
      const std::size_t next = (p + 1) % paths_.size();
      SCOPED_TRACE(std::string(kzr::test::path_name(paths_[p])) + " encrypts, " +
                   kzr::test::path_name(paths_[next]) + " decrypts");
      AesCtx encrypting = records[p];
      AesCtx decrypting = records[next];
      Bytes ct(pt.size());
      ASSERT_TRUE(cipher::set_path(paths_[p]));
      ASSERT_EQ(AesEncrypt(&encrypting, pt.data(), ct.data(), len_of(pt)), int(pt.size()));
      if (p == 0) first_ct = ct;
      EXPECT_EQ(to_hex(ct), to_hex(first_ct));
      ASSERT_TRUE(cipher::set_path(paths_[next]));
      Bytes back(pt.size());
      ASSERT_EQ(AesDecrypt(&decrypting, ct.data(), back.data(), len_of(ct)), int(ct.size()));
      EXPECT_EQ(to_hex(back), to_hex(pt));
      // Both records end on the same chaining value: the last ciphertext block in CBC mode.
      EXPECT_EQ(to_hex(record_bytes(encrypting)), to_hex(record_bytes(decrypting)));
    }
  }
}

// The same keystream from every path, with counters whose last byte wraps inside a group of
// blocks, at the start of one, and not at all.
TEST_F(AcrossPaths, CounterModeSameOnEveryPath) {
  ASSERT_GE(paths_.size(), 2U);
  std::mt19937 rng(0x637472);
  for (const std::uint8_t last_byte : {0xfc, 0xf8, 0x00}) {
    const Bytes key = kzr::test::random_bytes(rng, 16);
    Bytes counter = kzr::test::random_bytes(rng, 16);
    counter[15] = last_byte;
    // Groups of blocks, a tail of blocks and a partial block: 51 blocks are a group of 32 and
    // tail groups of 16, 2 and 1 on the 512-bit path, where a tail group may fill only part of
    // a register.
    const Bytes in = kzr::test::random_bytes(rng, 16 * 51 + 5);
    SCOPED_TRACE("key " + to_hex(key) + " counter " + to_hex(counter));
    Bytes first;
    for (const Path path : paths_) {
      SCOPED_TRACE(kzr::test::path_name(path));
      ASSERT_TRUE(cipher::set_path(path));
      Bytes out(in.size());
      Bytes ivec(16, 0);
      std::uint16_t num = 0;
      AES_ctr128_encrypt(in.data(), out.data(), static_cast<std::uint16_t>(in.size()), key.data(),
                         ivec.data(), counter.data(), &num);
      if (first.empty()) first = out;
      EXPECT_EQ(to_hex(out), to_hex(first));
    }
  }
}

}  // namespace
