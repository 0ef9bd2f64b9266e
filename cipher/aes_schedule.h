// The key schedules, written once and built into each path's object with that path's SubWord and
// InvMixColumns as direct calls, which the instruction paths' compilers inline: called through
// the path's table they cost an indirect call per word, most of a key set-up on those paths.
// Included once per path with KZR_MODES_TARGET defined (empty where the path needs no target
// attribute), with internal linkage for the reason aes_modes.h gives.
//
// Each path calls these out of line, through its table, so whatever they spill lands below the
// exported function that called them, where its stack wipe reaches.
#ifndef KZR_CIPHER_AES_SCHEDULE_H
#define KZR_CIPHER_AES_SCHEDULE_H

#ifndef KZR_MODES_TARGET
#error "aes_schedule.h needs KZR_MODES_TARGET, the including path's target attribute"
#endif

#include <cstddef>
#include <cstdint>

#include "aes_internal.h"
#include "aes_tables.h"

namespace cipher {
// Unnamed on purpose, as in aes_modes.h: each path's object needs copies of its own.
namespace {  // NOLINT(cert-dcl59-cpp)

// FIPS-197 5.2 KeyExpansion of a key of kNk words. The last kNk words stay in registers, so that
// no word waits on the store of the one before.
template <std::size_t kNk, auto kSubWord>
KZR_MODES_TARGET inline std::size_t expand_key_words(std::uint32_t* rk,
                                                     const std::uint8_t* key) noexcept {
  constexpr std::size_t nr = kNk + 6;
  constexpr std::size_t words = 4 * (nr + 1);
  // Unrolled whole, so that w lives in registers.
  std::uint32_t w[kNk];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kNk; ++j) {
    w[j] = load_be32(key + 4 * j);
    rk[j] = w[j];
  }
#pragma GCC unroll 10
  for (std::size_t i = kNk; i < words; i += kNk) {
    w[0] ^= kSubWord(rotr32(w[kNk - 1], 24)) ^ rcon[i / kNk - 1];
    // The last group stops at the schedule's end.
#pragma GCC unroll 8
    for (std::size_t j = 1; j < kNk; ++j) {
      if (i + j < words) w[j] ^= kNk > 6 && j == 4 ? kSubWord(w[j - 1]) : w[j - 1];
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kNk; ++j) {
      if (i + j < words) rk[i + j] = w[j];
    }
  }
  return nr;
}

// KeyExpansion of a key of 16, 24 or 32 bytes; returns the number of rounds.
template <auto kSubWord>
KZR_MODES_TARGET std::size_t expand_key(std::uint32_t* rk, const std::uint8_t* key,
                                        std::size_t key_bytes) noexcept {
  switch (key_bytes) {
    case 16:
      return expand_key_words<4, kSubWord>(rk, key);
    case 24:
      return expand_key_words<6, kSubWord>(rk, key);
    default:
      return expand_key_words<8, kSubWord>(rk, key);
  }
}

// Schedule of the equivalent inverse cipher (FIPS-197 5.3.5): the round keys in reverse order,
// InvMixColumns folded into all but the outer two.
template <auto kInvMixRoundKey>
KZR_MODES_TARGET void invert_schedule(const std::uint32_t* rk, std::uint32_t* rrk,
                                      std::size_t nr) noexcept {
  const std::size_t last = 4 * nr;
  for (std::size_t j = 0; j < 4; ++j) {
    rrk[j] = rk[last + j];
    rrk[last + j] = rk[j];
  }
  for (std::size_t round = 1; round < nr; ++round) {
    kInvMixRoundKey(rk + 4 * (nr - round), rrk + 4 * round);
  }
}

}  // namespace
}  // namespace cipher

#endif
