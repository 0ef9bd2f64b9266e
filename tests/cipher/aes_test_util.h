// Helpers shared by the cipher tests: every cipher path for every test, OpenSSL as the
// independent oracle, and record snapshots.
#ifndef KZR_TESTS_CIPHER_AES_TEST_UTIL_H
#define KZR_TESTS_CIPHER_AES_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "aes_api.h"
#include "aes_internal.h"
#include "support/hex.h"

namespace kzr::test {

const char* path_name(cipher::Path path);

// The path the library picks by itself, for the tests to return to.
void restore_default_path();

// Base of the tests that run once per cipher path. Param is the path, or the path and a table
// row; the test runs on that path, and skips where this build or CPU lacks it.
template <typename Param>
class PathTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!cipher::set_path(path())) {
      GTEST_SKIP() << "no such path here: the CPU lacks its instructions or the library was "
                      "built without it";
    }
  }
  void TearDown() override { restore_default_path(); }

  cipher::Path path() const {
    if constexpr (std::is_same_v<Param, cipher::Path>) {
      return this->GetParam();
    } else {
      return std::get<0>(this->GetParam());
    }
  }
  const auto& row() const { return std::get<1>(this->GetParam()); }
};

inline auto every_path() { return ::testing::ValuesIn(cipher::kAllPaths); }

template <typename Rows>
auto on_every_path(Rows rows) {
  return ::testing::Combine(every_path(), rows);
}

// Test names: the path, then the row as its PrintTo shows it.
struct PathParamName {
  std::string operator()(const ::testing::TestParamInfo<cipher::Path>& info) const {
    return path_name(info.param);
  }
  template <typename Row>
  std::string operator()(
      const ::testing::TestParamInfo<std::tuple<cipher::Path, Row>>& info) const {
    return std::string(path_name(std::get<0>(info.param))) + "_" +
           ::testing::PrintToString(std::get<1>(info.param));
  }
};

// AES-ECB / AES-CBC without padding through OpenSSL EVP; data is whole blocks.
Bytes openssl_ecb(const Bytes& key, const Bytes& data, bool encrypt);
Bytes openssl_cbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt);

using BufferCall = int (*)(AesCtx*, const unsigned char*, unsigned char*, unsigned int);

// Runs the whole buffer through call on the set-up ctx, in pieces of next_piece() blocks (at
// most what is left), in place when asked; each call must return its length.
Bytes run_in_pieces(AesCtx& ctx, BufferCall call, const Bytes& in, bool in_place,
                    const std::function<std::size_t()>& next_piece);

// The record's bytes, for "record unchanged" checks.
Bytes record_bytes(const AesCtx& ctx);

// Word i of bytes taken big-endian: the value a context word must hold for those bytes.
std::uint32_t be_word(const Bytes& bytes, std::size_t i);

// GF(2^8) product by shift and add, reduced by x^8 + x^4 + x^3 + x + 1 after every step; slow
// on purpose, to check the tables and schedules against.
unsigned slow_mul(unsigned a, unsigned b);

Bytes random_bytes(std::mt19937& rng, std::size_t n);

// The SP 800-38A CBC examples of tests/vectors/aes_cbc.txt.
struct CbcExample {
  std::string section;
  Bytes key, iv, plaintext, ciphertext;
};
std::vector<CbcExample> read_cbc_examples();

}  // namespace kzr::test

namespace cipher {
// Parameter listings name the path.
inline void PrintTo(Path path, std::ostream* os) { *os << kzr::test::path_name(path); }
}  // namespace cipher

#endif
