// Internals of the prng unit: the key reader of the key schedule and the hooks the tests use.
// Never exported; the unit is compiled with hidden visibility.
#ifndef KZR_RANDOM_PRNG_INTERNAL_H
#define KZR_RANDOM_PRNG_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// Returns byte octet_idx % n_bytes of the n_bytes at bytes_; n_bytes >= 1. The key schedule
// reads each key byte through this once and repeats a short key cyclically.
std::uint8_t get_octet(const void* bytes_, std::size_t n_bytes, std::size_t octet_idx);

namespace rng {

// The conversion and acceptance step of prng_get_double: u / 2^64 when that is below 1.0, and
// nullopt when u is 2^64 - 1024 or more, as those round up to 2^64.
std::optional<double> uniform_from_u64(std::uint64_t u);

// The polar method's factor sqrt(-2 ln s / s) for s = sum_sq = v1^2 + v2^2, or nullopt when s is
// outside the open interval (limit, 1) and the pair must be drawn again.
std::optional<double> polar_factor(double sum_sq);

// Everything the generator and the normal draw keep besides prng_timestamp. All zero at load.
struct State {
  std::array<std::uint8_t, 256> s;
  int s_i;
  int s_j;
  int seeded;
  int has_next;
  double next_normal;
  bool operator==(const State&) const = default;
};

// Test hooks: a copy of the live state, and a way to put any state in place (State{} is the
// state at load).
State snapshot();
void restore(const State& state);

}  // namespace rng

#endif
