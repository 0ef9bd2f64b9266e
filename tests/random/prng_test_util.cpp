#include "prng_test_util.h"

#if KZR_TEST_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED  // RC4 is only reachable through the deprecated API
#include <openssl/rc4.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "prng.h"
#include "support/oracle.h"

namespace kzr::test {

namespace {

#if KZR_TEST_OPENSSL
Bytes run_rc4(RC4_KEY& key, std::size_t n) {
  const Bytes zeros(n);
  Bytes out(n);
  RC4(&key, n, zeros.data(), out.data());
  return out;
}
#endif

// A permutation under construction: the current entries known so far (-1: not yet chosen),
// the values already placed, and the starting permutation they imply. An entry is chosen only
// while no swap has touched its position, so a current entry chosen equals the starting one.
struct Partial {
  std::array<int, 256> current;
  std::array<int, 256> start;
  std::array<bool, 256> used;
};

void place(Partial& p, std::size_t pos, int value) {
  p.current[pos] = value;
  p.start[pos] = value;
  p.used[static_cast<std::size_t>(value)] = true;
}

// Values entry pos may hold: its own when chosen, else every value not placed yet, shuffled
// (tried in increasing order, the search backtracks for minutes).
std::vector<int> choices(const Partial& p, std::size_t pos, std::mt19937& order) {
  if (p.current[pos] >= 0) return {p.current[pos]};
  std::vector<int> out;
  for (int v = 0; v < 256; ++v) {
    if (!p.used[static_cast<std::size_t>(v)]) out.push_back(v);
  }
  std::shuffle(out.begin(), out.end(), order);
  return out;
}

struct Search {
  std::mt19937 order{1};
  long budget = 1'000'000;  // steps tried before giving up
  Partial found{};
};

// Runs the RC4 output steps from indices i and j, choosing entries as they are first read, until
// every octet is emitted.
bool search(const Partial& p, std::size_t i, std::size_t j, std::span<const std::uint8_t> octets,
            Search& run) {
  if (octets.empty()) {
    run.found = p;
    return true;
  }
  if (--run.budget < 0) return false;
  i = (i + 1) & 0xFF;
  const int wanted = octets[0];
  for (const int a : choices(p, i, run.order)) {
    Partial with_i = p;
    if (with_i.current[i] < 0) place(with_i, i, a);
    const std::size_t next_j = (j + static_cast<std::size_t>(a)) & 0xFF;
    const bool j_chosen = with_i.current[next_j] >= 0;
    for (const int b : choices(with_i, next_j, run.order)) {
      // The entry the output reads: t = s[i] + s[j] after the swap (s[i] = b, s[j] = a).
      const auto t = static_cast<std::size_t>((a + b) & 0xFF);
      const int at_t = t == i ? b : t == next_j ? a : with_i.current[t];
      if (at_t >= 0 ? at_t != wanted
                    : with_i.used[static_cast<std::size_t>(wanted)] || (!j_chosen && b == wanted)) {
        continue;
      }
      Partial step = with_i;
      if (!j_chosen) place(step, next_j, b);
      std::swap(step.current[i], step.current[next_j]);
      if (at_t < 0) place(step, t, wanted);
      if (search(step, i, next_j, octets.subspan(1), run)) return true;
    }
  }
  return false;
}

}  // namespace

#if KZR_TEST_OPENSSL
Bytes rc4_keystream(const Bytes& key, std::size_t n) {
  RC4_KEY rc4{};
  RC4_set_key(&rc4, static_cast<int>(key.size()), key.data());
  return run_rc4(rc4, n);
}

Bytes rc4_keystream(const rng::State& state, std::size_t n) {
  RC4_KEY rc4{};
  rc4.x = static_cast<RC4_INT>(state.s_i);
  rc4.y = static_cast<RC4_INT>(state.s_j);
  for (std::size_t k = 0; k < state.s.size(); ++k) rc4.data[k] = state.s[k];
  return run_rc4(rc4, n);
}
#else  // without OpenSSL: nothing, which no test that forgets to skip can match
Bytes rc4_keystream(const Bytes&, std::size_t) { return {}; }

Bytes rc4_keystream(const rng::State&, std::size_t) { return {}; }
#endif

rng::State state_emitting(const Bytes& octets) {
  Partial empty{};
  empty.current.fill(-1);
  empty.start.fill(-1);
  Search run;
  rng::State state{};
  if (!search(empty, 0, 0, octets, run)) {
    ADD_FAILURE() << "found no RC4 state that emits " << to_hex(octets);
    return state;
  }
  // The entries the search never read take the values left, in order.
  Partial& found = run.found;
  int next_free = 0;
  for (std::size_t pos = 0; pos < 256; ++pos) {
    if (found.start[pos] < 0) {
      while (found.used[static_cast<std::size_t>(next_free)]) ++next_free;
      place(found, pos, next_free);
    }
    state.s[pos] = static_cast<std::uint8_t>(found.start[pos]);
  }
  state.seeded = 1;
  return state;
}

std::uint64_t big_endian(const Bytes& bytes, std::size_t at, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < n; ++k) value = value << 8 | bytes.at(at + k);
  return value;
}

void seed(const Bytes& key) { prng_seed_bytes(key.data(), key.size()); }

Bytes draw_octets(std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = prng_get_octet();
  return out;
}

void PrngTest::reset() {
  rng::restore(rng::State{});
  std::memset(prng_timestamp, 0, sizeof prng_timestamp);
}

}  // namespace kzr::test
