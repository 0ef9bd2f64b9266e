#include <cstddef>

#include "common/kzr_secure.h"

namespace kzr {

// Deep enough for the deepest call tree below an exported function that handles secrets, in
// this kind of build: about 0.9 KiB optimised for speed; optimised for size, where the 512-bit
// cipher path keeps its round keys in frames instead of registers, beyond 2 KiB, and
// unoptimised, where every local and every intrinsic's result gets a slot, beyond 2 KiB on that
// path too, whose slots are 64 bytes; several times that with AddressSanitizer's red zones around
// each local (clang's reach beyond 16 KiB on that path). The block and whole-buffer calls reach
// only the block loops, at most half as deep, except on the portable cipher path, whose sliced
// schedule and state reach deeper than a whole call (2.4 KiB on 64-bit ARM): its own entries wipe
// twice as deep again.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZR_STACK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KZR_STACK_ASAN)
inline constexpr std::size_t kStackWipeBytes = 32768;
#elif defined(__OPTIMIZE__) && defined(__i386__) && !defined(__OPTIMIZE_SIZE__)
// Eight vector registers: the vector-permute path spills its blocks and keys.
inline constexpr std::size_t kStackWipeBytes = 4096;
#elif defined(__OPTIMIZE__) && !defined(__OPTIMIZE_SIZE__)
inline constexpr std::size_t kStackWipeBytes = 2048;
#else
inline constexpr std::size_t kStackWipeBytes = 8192;
#endif

// Out of line, so that its frame, and the region in it, sits right below the caller's. Not
// instrumented by AddressSanitizer, whose red zones around the region would stay unwiped.
[[gnu::noinline, gnu::no_sanitize_address]] void wipe_stack(StackDepth depth) noexcept {
  unsigned char region[2 * kStackWipeBytes];
  // The end of the region lies next to the caller's frame; a shallower call needs only that part.
  std::size_t bytes = kStackWipeBytes;
  if (depth == StackDepth::kBlockCall) bytes /= 2;
  if (depth == StackDepth::kDeep) bytes *= 2;
  secure_wipe(region + sizeof region - bytes, bytes);
}

}  // namespace kzr
