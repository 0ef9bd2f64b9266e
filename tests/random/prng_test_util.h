// Helpers shared by the generator tests: OpenSSL's RC4 as the independent oracle, a builder of
// RC4 states with chosen output, and a fixture that starts every test from the state at load.
#ifndef KZR_TESTS_RANDOM_PRNG_TEST_UTIL_H
#define KZR_TESTS_RANDOM_PRNG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "prng_internal.h"
#include "support/hex.h"

namespace kzr::test {

// The first n keystream bytes of RC4 under key, from OpenSSL.
Bytes rc4_keystream(const Bytes& key, std::size_t n);
// The next n keystream bytes from the RC4 permutation and indices of a generator state, from
// OpenSSL.
Bytes rc4_keystream(const rng::State& state, std::size_t n);

// A seeded generator state whose next octets are `octets` (at most a few dozen), found by a
// depth-first search over the entries the RC4 output steps read.
rng::State state_emitting(const Bytes& octets);

// The n bytes at bytes[at] read as a big-endian number.
std::uint64_t big_endian(const Bytes& bytes, std::size_t at, std::size_t n);

// prng_seed_bytes with all of key.
void seed(const Bytes& key);

// n successive prng_get_octet draws.
Bytes draw_octets(std::size_t n);

// Every test starts and ends with the generator as at load: unseeded, nothing cached, seven
// zero timestamp bytes.
class PrngTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset();
};

}  // namespace kzr::test

#endif
