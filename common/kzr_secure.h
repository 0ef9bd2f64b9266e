// Wiping and comparing secrets; shared by every unit, never exported.
#ifndef KZR_COMMON_KZR_SECURE_H
#define KZR_COMMON_KZR_SECURE_H

// memset_s is declared only on request, before the first C header.
#ifndef __STDC_WANT_LIB_EXT1__
#define __STDC_WANT_LIB_EXT1__ 1
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#if defined(__GLIBC__) || defined(__FreeBSD__) || defined(__OpenBSD__)
#define KZR_WIPE_EXPLICIT_BZERO 1
#elif defined(__STDC_LIB_EXT1__) || defined(__APPLE__)
#define KZR_WIPE_MEMSET_S 1
#endif

namespace kzr {

#if !defined(_WIN32) && !defined(KZR_WIPE_EXPLICIT_BZERO) && !defined(KZR_WIPE_MEMSET_S)
// Called through a volatile pointer, the callee is unknown to the optimiser, which so cannot drop
// the writes as dead.
inline void* (*const volatile wipe_memset)(void*, int, std::size_t) = std::memset;
#endif

// A wipe the optimiser must keep, unlike a memset before free or return: the system's own call
// where it has one.
inline void secure_wipe(void* p, std::size_t n) noexcept {
  if (n == 0) {
    return;
  }
#if defined(_WIN32)
  SecureZeroMemory(p, n);
#elif defined(KZR_WIPE_EXPLICIT_BZERO)
  explicit_bzero(p, n);
#elif defined(KZR_WIPE_MEMSET_S)
  memset_s(p, n, 0, n);
#else
  wipe_memset(p, 0, n);
#endif
}

// Returns true when the n bytes are equal; time depends on n only.
inline bool ct_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  }
  // (diff - 1) >> 8 has bit 0 set only when diff was 0.
  return ((diff - 1U) >> 8U & 1U) == 1U;
}

// Wipes an object of trivially copyable type when the scope ends, on every path.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& obj) noexcept : obj_(obj) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_wipe(&obj_, sizeof(T)); }

 private:
  T& obj_;
};

// Overwrites the stack region below the caller's frame where the calls it made have run, so no
// register they spilled there (round keys, keystream, key bytes) outlives the call. The named
// buffers are wiped where they are declared; this catches what the compiler put beside them.
// kBlockCall is for calls whose callees are short loops alone: the cipher's block and
// whole-buffer calls, the generator's draws.
enum class StackDepth { kCall, kBlockCall };
void wipe_stack(StackDepth depth = StackDepth::kCall) noexcept;

// Runs wipe_stack when the scope ends, on every path. Declared first thing in an exported function
// whose callees handle secrets; the function itself must keep that work in those callees (out of
// line), since its own frame lies above the wiped region.
class StackWipeOnExit {
 public:
  explicit StackWipeOnExit(StackDepth depth = StackDepth::kCall) noexcept : depth_(depth) {}
  StackWipeOnExit(const StackWipeOnExit&) = delete;
  StackWipeOnExit& operator=(const StackWipeOnExit&) = delete;
  ~StackWipeOnExit() { wipe_stack(depth_); }

 private:
  StackDepth depth_;
};

}  // namespace kzr

#endif
