#include <cstddef>

#include "common/kzr_secure.h"

namespace kzr {

// Deep enough for the deepest call tree below an exported function that handles secrets, in
// this kind of build: about 0.9 KiB at -O2 and -O3, the optimisation the build configurations
// Release and RelWithDebInfo use (KZR_STACK_FRAMES_MEASURED); at -Og and -Os, where the 512-bit
// cipher path keeps its round keys in frames instead of registers, and unoptimised, where every
// local and every intrinsic's result gets a slot (64 bytes on that path), beyond 2 KiB; several
// times that with AddressSanitizer's red zones around each local (clang's reach beyond 16 KiB on
// that path). No macro tells -Og from -O2, so only the build says the shallow depth holds. The
// block and whole-buffer calls reach only the block loops, at most half as deep, except on the
// portable cipher path, whose sliced schedule and state reach beyond that: its own entries wipe a
// whole call's depth below themselves.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZR_STACK_ASAN 1
#endif
#endif
#if defined(KZR_STACK_FRAMES_MEASURED) && defined(__OPTIMIZE__) && !defined(__OPTIMIZE_SIZE__)
#define KZR_STACK_SHALLOW_FRAMES 1
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KZR_STACK_ASAN)
inline constexpr std::size_t kStackWipeBytes = 32768;
#elif defined(KZR_STACK_SHALLOW_FRAMES) && defined(__i386__)
// Eight vector registers: the vector-permute path spills its blocks and keys.
inline constexpr std::size_t kStackWipeBytes = 4096;
#elif defined(KZR_STACK_SHALLOW_FRAMES)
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
