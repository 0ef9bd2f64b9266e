#include <cstddef>

#include "common/kzr_secure.h"

namespace kzr {

// Deep enough for the deepest call tree below an exported function that handles secrets, in
// this kind of build: about 0.9 KiB optimised; unoptimised, where every local and every
// intrinsic's result gets a slot, beyond 2 KiB on the 512-bit cipher path, whose slots are 64
// bytes; several times that with AddressSanitizer's red zones around each local (clang's reach
// beyond 16 KiB on that path). The block and whole-buffer calls reach only the block loops, at
// most half as deep.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZR_STACK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KZR_STACK_ASAN)
inline constexpr std::size_t kStackWipeBytes = 32768;
#elif defined(__OPTIMIZE__) && defined(__i386__)
// Eight vector registers: the vector-permute path spills its blocks and keys.
inline constexpr std::size_t kStackWipeBytes = 4096;
#elif defined(__OPTIMIZE__)
inline constexpr std::size_t kStackWipeBytes = 2048;
#else
inline constexpr std::size_t kStackWipeBytes = 8192;
#endif

// Out of line, so that its frame, and the region in it, sits right below the caller's. Not
// instrumented by AddressSanitizer, whose red zones around the region would stay unwiped.
[[gnu::noinline, gnu::no_sanitize_address]] void wipe_stack(StackDepth depth) noexcept {
  unsigned char region[kStackWipeBytes];
  // The end of the region lies next to the caller's frame; a shallow call needs only that part.
  const std::size_t bytes = depth == StackDepth::kBlockCall ? kStackWipeBytes / 2 : kStackWipeBytes;
  secure_wipe(region + sizeof region - bytes, bytes);
}

}  // namespace kzr
