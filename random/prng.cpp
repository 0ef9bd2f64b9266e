#include "prng.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/kzr_contract.h"
#include "common/kzr_secure.h"
#include "prng_internal.h"

unsigned char prng_timestamp[7] = {};

// RC4 state. s is the key material of the running keystream and stays live between calls; the
// unit never copies it (only the test hook rng::snapshot does).
static std::array<std::uint8_t, 256> s{};
static int s_i = 0;
static int s_j = 0;
static int seeded = 0;

// The normal draw's second value of a pair, waiting for the next call.
static int has_next = 0;
static double next_normal = 0.0;

// Lower bound of an accepted s = v1^2 + v2^2 in the polar method: -2 ln s / s is still finite
// there (about 1.781e308). Only s = 0, both uniform draws exactly 0.5, ever falls below it.
static constexpr double limit = 0x1.628b76e3a7b62p-1014;
static_assert(std::bit_cast<std::uint64_t>(limit) == 0x009628B76E3A7B62U);

std::uint8_t get_octet(const void* bytes_, std::size_t n_bytes, std::size_t octet_idx) {
  return static_cast<const std::uint8_t*>(bytes_)[octet_idx % n_bytes];
}

namespace rng {

// The schedule's starting state, copied whole: filling it byte by byte took a tenth of the
// schedule's time.
static constexpr std::array<std::uint8_t, 256> kIdentity = [] {
  std::array<std::uint8_t, 256> identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  return identity;
}();

// RC4 key schedule; keys longer than 256 bytes contribute their first 256 only. Out of line, so
// that the key bytes it holds stay below prng_seed_bytes, where its stack wipe reaches.
[[gnu::noinline]] static void seed(const void* key, std::size_t size) noexcept {
  // Each key byte read once, then repeated by an index that wraps at the key's length: the
  // schedule's 256 key positions with no division per position and no 256-byte repetition.
  std::array<std::uint8_t, 256> key_bytes;
  const std::size_t read = size < key_bytes.size() ? size : key_bytes.size();
  for (std::size_t i = 0; i < read; ++i) {
    key_bytes[i] = get_octet(key, size, i);
  }
  s = kIdentity;
  // s[i + 1] is read before the swap of position i, which changes it only when j is i + 1: the
  // next read then waits on no store.
  unsigned j = 0;
  unsigned si = s[0];
  std::size_t k = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned next = i + 1 < s.size() ? s[i + 1] : 0;
    j = (j + si + key_bytes[k]) & 0xFFU;
    k = k + 1 == read ? 0 : k + 1;
    const unsigned sj = s[j];
    s[i] = static_cast<std::uint8_t>(sj);
    s[j] = static_cast<std::uint8_t>(si);
    si = j == i + 1 ? si : next;
  }
  kzr::secure_wipe(key_bytes.data(), read);
  s_i = 0;
  s_j = 0;
  seeded = 1;
}

static void seed_if_needed() noexcept {
  if (seeded == 0) {
    seed(prng_timestamp, sizeof prng_timestamp);
  }
}

// One RC4 output step on the state held in i, j and state.
static std::uint8_t step(unsigned& i, unsigned& j, std::uint8_t* state) noexcept {
  i = (i + 1) & 0xFFU;
  const unsigned si = state[i];
  j = (j + si) & 0xFFU;
  const unsigned sj = state[j];
  state[i] = static_cast<std::uint8_t>(sj);
  state[j] = static_cast<std::uint8_t>(si);
  return state[(si + sj) & 0xFFU];
}

// One RC4 output step, seeding from the stored timestamp first when no keystream runs.
static std::uint8_t next_octet() noexcept {
  seed_if_needed();
  auto i = static_cast<unsigned>(s_i);
  auto j = static_cast<unsigned>(s_j);
  const std::uint8_t octet = step(i, j, s.data());
  s_i = static_cast<int>(i);
  s_j = static_cast<int>(j);
  return octet;
}

// n keystream octets into out, seeding first when no keystream runs. The indices stay in
// registers and eight octets go out in one store, which out (a byte pointer that may alias the
// state) would otherwise prevent. Out of line, so that what it spills stays below
// prng_get_bytes, where its stack wipe reaches.
[[gnu::noinline]] static void keystream(unsigned char* out, std::size_t n) noexcept {
  if (n == 0) return;  // an empty draw seeds nothing
  seed_if_needed();
  auto i = static_cast<unsigned>(s_i);
  auto j = static_cast<unsigned>(s_j);
  std::uint8_t* state = s.data();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t word = 0;
#pragma GCC unroll 8
    for (unsigned b = 0; b < 8; ++b) {
      // The first octet goes to the lowest address, whatever the byte order.
      const unsigned shift = std::endian::native == std::endian::little ? 8 * b : 56 - 8 * b;
      word |= std::uint64_t{step(i, j, state)} << shift;
    }
    std::memcpy(out + k, &word, sizeof word);
  }
  for (; k < n; ++k) {
    out[k] = step(i, j, state);
  }
  s_i = static_cast<int>(i);
  s_j = static_cast<int>(j);
}

// First octet drawn most significant.
static std::uint64_t next_big_endian(int octets) noexcept {
  std::uint64_t value = 0;
  for (int k = 0; k < octets; ++k) {
    value = value << 8U | next_octet();
  }
  return value;
}

std::optional<double> uniform_from_u64(std::uint64_t u) {
  // The conversion rounds to nearest; dividing by a power of two is exact.
  const double q = static_cast<double>(u) / 18446744073709551616.0;
  if (q >= 0.0 && q < 1.0) {
    return q;
  }
  return std::nullopt;
}

std::optional<double> polar_factor(double sum_sq) {
  if (!(limit < sum_sq && sum_sq < 1.0)) {
    return std::nullopt;
  }
  return std::sqrt(std::log(sum_sq) * -2.0 / sum_sq);
}

State snapshot() { return State{s, s_i, s_j, seeded, has_next, next_normal}; }

void restore(const State& state) {
  s = state.s;
  s_i = state.s_i;
  s_j = state.s_j;
  seeded = state.seeded;
  has_next = state.has_next;
  next_normal = state.next_normal;
}

}  // namespace rng

extern "C" void prng_set_timestamp(const unsigned char* ptimestamp) {
  KZR_CONTRACT(ptimestamp != NULL);  // NOLINT(modernize-use-nullptr)
  std::memmove(prng_timestamp, ptimestamp, sizeof prng_timestamp);
}

extern "C" void prng_seed_time(void) { rng::seed(prng_timestamp, sizeof prng_timestamp); }

extern "C" void prng_seed_bytes(const void* key, size_t size) {
  // The text of the condition is part of the interface: hosts see it on stderr.
  KZR_CONTRACT(key != NULL && size > 0);  // NOLINT(modernize-use-nullptr)
  const kzr::StackWipeOnExit wipe_stack;
  rng::seed(key, size);
}

extern "C" unsigned char prng_get_octet(void) { return rng::next_octet(); }

extern "C" unsigned char prng_get_byte(void) { return rng::next_octet(); }

// A null buffer is allowed for a size of 0, which still ends the keystream.
extern "C" void prng_get_bytes(void* buf_, uint16_t size) {
  KZR_CONTRACT(buf_ != NULL || size == 0);  // NOLINT(modernize-use-nullptr)
  // The keystream is what challenges are made of; the loop's spills of it stay below here.
  const kzr::StackWipeOnExit wipe_stack(kzr::StackDepth::kBlockCall);
  rng::keystream(static_cast<unsigned char*>(buf_), size);
  seeded = 0;
}

extern "C" uint64_t prng_get_ulong(void) { return rng::next_big_endian(8); }

extern "C" int64_t prng_get_long(void) {
  return static_cast<int64_t>(prng_get_ulong() & 0x7FFFFFFFFFFFFFFFU);
}

extern "C" uint32_t prng_get_uint(void) { return static_cast<uint32_t>(rng::next_big_endian(4)); }

extern "C" int32_t prng_get_int(void) {
  return static_cast<int32_t>(prng_get_uint() & 0x7FFFFFFFU);
}

extern "C" double prng_get_double(void) {
  for (;;) {
    if (const std::optional<double> q = rng::uniform_from_u64(prng_get_ulong())) {
      return *q;
    }
  }
}

// Marsaglia's polar method: each accepted pair gives two deviates, the second kept for the
// next call. The unit is built without floating-point contraction, so every product and sum
// rounds on its own and the deviates depend only on the keystream and on log and sqrt.
extern "C" double prng_get_double_normal(void) {
  if (has_next == 1) {
    has_next = 0;
    return next_normal;
  }
  for (;;) {
    const double v1 = 2.0 * prng_get_double() - 1.0;
    const double v2 = 2.0 * prng_get_double() - 1.0;
    if (const std::optional<double> f = rng::polar_factor(v1 * v1 + v2 * v2)) {
      next_normal = v2 * *f;
      has_next = 1;
      return v1 * *f;
    }
  }
}

extern "C" void check_value(const unsigned char* buf, uint16_t len) {
  KZR_CONTRACT(buf != NULL);  // NOLINT(modernize-use-nullptr)
  static_cast<void>(buf);
  static_cast<void>(len);
}
