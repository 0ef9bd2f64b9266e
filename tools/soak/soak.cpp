// Soak run of the peer layer through the shipped library: full handshakes with cert data and user
// information each time, over a table of RIDs that is filled and emptied by releaseKey again and
// again, in changing orders. The library takes the two roles in turn (the responder through the
// KZR_ exports); the other party is played by hand, since a party never runs both roles under one
// per-peer key. Reports throughput, peak RSS and the heap blocks still held at the end.
//
//   kzr_soak [HANDSHAKES [RIDS]]     defaults: 1000000 handshakes over 1000 RIDs
//
// In a plain build the program counts heap blocks itself (malloc and free are defined here, which
// the library's calls reach too); in an ASan build LeakSanitizer reports leaks at exit instead.
// Exits 1 on any failed call, wrong round trip or block left over.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hand_peer.h"
#include "kzr.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KZR_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KZR_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {
// Heap blocks taken and freed by anyone in the process, the library included.
long long g_blocks_taken = 0;
long long g_blocks_freed = 0;
}  // namespace

#ifdef KZR_SANITIZER_ALLOCATOR
constexpr bool kCountsHeap = false;  // the sanitizer owns malloc; LeakSanitizer checks at exit
#else
constexpr bool kCountsHeap = true;

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) noexcept {
  ++g_blocks_taken;
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) noexcept {
  ++g_blocks_taken;
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  if (p == nullptr) ++g_blocks_taken;
  if (n == 0 && p != nullptr) ++g_blocks_freed;
  return __libc_realloc(p, n);
}
void free(void* p) noexcept {
  if (p != nullptr) ++g_blocks_freed;
  __libc_free(p);
}
}
#endif

namespace {

constexpr std::uint8_t kMasterKey[16] = {0x5a, 0x8c, 0x1e, 0x3f, 0x9b, 0x27, 0xd4, 0x6e,
                                         0x0c, 0x71, 0xa5, 0xb2, 0xe8, 0xf3, 0xd6, 0x09};
constexpr std::uint8_t kMasterIV[16] = {0xc4, 0xe1, 0x9a, 0x07, 0xb3, 0x58, 0x6d, 0x2f,
                                        0x1e, 0x90, 0xa7, 0xc3, 0xd5, 0xb2, 0x48, 0x6f};
constexpr int kDataLen = 48;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using Stamp = std::array<std::uint8_t, 7>;

// Seven bytes that differ for every handshake and role.
Stamp stamp(long long handshake, std::uint8_t role) {
  Stamp s{};
  for (std::size_t i = 0; i < 6; ++i) {
    s[i] = static_cast<std::uint8_t>(static_cast<unsigned long long>(handshake) >> (8 * i));
  }
  s[6] = role;
  return s;
}

std::array<std::uint8_t, 3> rid_of(long long k) {
  return {static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
          static_cast<std::uint8_t>(k)};
}

// One handshake, the library in the role of the handshake's parity, and one exchange of each kind
// of protected data for rid; false on any fault.
bool exchange(const std::uint8_t* rid, long long handshake) {
  const Stamp derive = stamp(handshake, 0);
  cli::HandPeer peer(rid, derive.data(), kMasterKey, kMasterIV);
  cli::HandPeer::Block challenge{};  // the hand's, new for every handshake
  const Stamp varied = stamp(handshake, 3);
  std::copy(varied.begin(), varied.end(), challenge.begin());
  const bool agreed =
      handshake % 2 == 0
          ? auth_makekey(rid, derive.data()) == AUTH_OK &&
                cli::initiate(rid, stamp(handshake, 1).data(), peer, challenge)
          : KZR_auth_makekey(rid, derive.data()) == AUTH_OK &&
                cli::respond(rid, stamp(handshake, 2).data(), peer, challenge);
  if (!agreed) return false;
  unsigned char data[kDataLen];
  for (int i = 0; i < kDataLen; ++i) {
    data[i] = static_cast<unsigned char>(handshake + i);
  }
  unsigned char text[4 * ((kDataLen + 2) / 3) + 1];
  unsigned char back[kDataLen];
  int n_text = 0;
  int n_back = 0;
  if (KZR_encryptCertData(rid, data, kDataLen, text, &n_text) != AUTH_OK ||
      decryptCertData(rid, text, n_text, back, &n_back) != AUTH_OK || n_back != kDataLen ||
      std::memcmp(back, data, kDataLen) != 0) {
    return false;
  }
  n_back = 0;
  return encryptUserInfo(data, kDataLen, text, &n_text) == AUTH_OK &&
         decryptUserInfo(text, n_text, back, &n_back) == AUTH_OK && n_back == kDataLen &&
         std::memcmp(back, data, kDataLen) == 0;
}

// Releases all rids of a round: in order, in reverse, or from the middle outwards, by round.
void release_all(long long rids, long long round) {
  for (long long i = 0; i < rids; ++i) {
    long long k = i;
    if (round % 3 == 1) k = rids - 1 - i;
    if (round % 3 == 2) k = (rids / 2 + (i % 2 == 0 ? i / 2 : rids - 1 - i / 2)) % rids;
    const auto rid = rid_of(k);
    releaseKey(rid.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long long handshakes = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const long long rids = argc > 2 ? std::atoll(argv[2]) : 1000;
  if (handshakes < 1 || rids < 1 || rids > (1 << 24)) {
    std::fprintf(stderr, "usage: %s [HANDSHAKES [RIDS (1..16777216)]]\n", argv[0]);
    return 2;
  }
  if (auth_set_master(kMasterKey, kMasterIV) != AUTH_OK) {
    std::fprintf(stderr, "auth_set_master failed\n");
    return 1;
  }
  const long rss_start = peak_rss_kib();
  const long long taken_start = g_blocks_taken;
  const long long live_start = g_blocks_taken - g_blocks_freed;
  long rss_first_round = 0;
  long long failures = 0;
  long long done = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long long round = 0; done < handshakes; ++round) {
    for (long long k = 0; k < rids && done < handshakes; ++k, ++done) {
      const auto rid = rid_of(k);
      if (!exchange(rid.data(), done)) {
        if (++failures <= 10) std::fprintf(stderr, "handshake %lld (RID %lld) failed\n", done, k);
      }
    }
    release_all(rids, round);
    if (round == 0) rss_first_round = peak_rss_kib();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long long taken = g_blocks_taken - taken_start;
  const long long left = g_blocks_taken - g_blocks_freed - live_start;

  std::printf("handshakes:            %lld over %lld RIDs, %lld failed\n", done, rids, failures);
  std::printf("time:                  %.1f s (%.0f handshakes/s)\n", seconds, done / seconds);
  std::printf("peak RSS at start:     %ld KiB\n", rss_start);
  std::printf("peak RSS, first round: %ld KiB\n", rss_first_round);
  std::printf("peak RSS at end:       %ld KiB\n", peak_rss_kib());
  if (kCountsHeap) {
    std::printf("heap blocks:           %lld taken, %lld left\n", taken, left);
  } else {
    std::printf("heap blocks:           checked by LeakSanitizer at exit\n");
  }
  // Nothing taken would mean the library's calls never reached the counting malloc.
  const bool heap_ok = !kCountsHeap || (taken > 0 && left == 0);
  return failures == 0 && heap_ok ? 0 : 1;
}
