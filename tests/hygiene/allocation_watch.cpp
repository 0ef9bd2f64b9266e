/*
 * Records the blocks that the auth unit takes through auth::g_allocate and counts their nonzero
 * bytes when they are freed. The constructor installs the hooks, proves with a probe block that
 * frees are seen, then points the seam at watched_allocate; the destructor puts the old function
 * back. All state sits in file-level tables, because the malloc and free hooks have no object to
 * refer to.
 */
#include "allocation_watch.h"

#include <cstdio>
#include <cstdlib>

#include "auth/kzr_internal.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KZR_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KZR_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

// Fixed storage: the hooks run inside malloc and free and must not allocate themselves.
constexpr std::size_t kCapacity = 4096;

struct LiveBlock {
  // Volatile, so that the compiler keeps the reads made just before the block is freed.
  const volatile unsigned char* p;
  std::size_t size;
};

LiveBlock g_live[kCapacity];
std::size_t g_live_count = 0;
kzr::test::FreedBlock g_freed[kCapacity];
std::size_t g_freed_count = 0;
std::size_t g_seam_allocations = 0;
std::size_t g_heap_allocations = 0;
bool g_counting = false;
bool g_installed = false;
auth::AllocateFn g_previous = nullptr;

[[noreturn]] void overflow() {
  std::fputs("allocation watch: more blocks than it can track\n", stderr);
  std::abort();
}

// The inner malloc also passes the hook, so while counting is on a seam block raises both
// counters; a heap count above the seam count means memory was taken another way.
void* watched_allocate(std::size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) {
    if (g_live_count == kCapacity) overflow();
    g_live[g_live_count++] = {static_cast<const volatile unsigned char*>(p), n};
    ++g_seam_allocations;
  }
  return p;
}

void note_allocation() {
  if (g_counting) ++g_heap_allocations;
}

// Pointers not in g_live, null included, are ignored.
void note_free(const volatile void* p) {
  for (std::size_t i = 0; i < g_live_count; ++i) {
    if (g_live[i].p != p) continue;
    std::size_t nonzero = 0;
    for (std::size_t j = 0; j < g_live[i].size; ++j) {
      nonzero += g_live[i].p[j] != 0 ? 1 : 0;
    }
    if (g_freed_count == kCapacity) overflow();
    g_freed[g_freed_count++] = {g_live[i].size, nonzero};
    // The last entry fills the gap: freeing entry 0 of 3 moves entry 2 there and leaves 2. Order
    // is lost here but kept in g_freed.
    g_live[i] = g_live[--g_live_count];
    return;
  }
}

}  // namespace

#ifdef KZR_SANITIZER_ALLOCATOR
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
// The sanitizer calls the free hook before it poisons or recycles the block.
void install_hooks() {
  // A static local, so the hooks are registered once per process and later watches reuse them.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(
          [](const volatile void*, std::size_t) { note_allocation(); }, note_free) != 0;
  if (!installed) {
    std::fputs("allocation watch: the sanitizer refused the hooks\n", stderr);
    std::abort();
  }
}
}  // namespace
#else
// glibc's own entry points, which the definitions below forward to.
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) noexcept {
  note_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) noexcept {
  note_allocation();
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  note_allocation();
  // Inspected before forwarding, since realloc may release the old block.
  note_free(p);
  return __libc_realloc(p, n);
}
void free(void* p) noexcept {
  note_free(p);
  __libc_free(p);
}
}

namespace {
void install_hooks() {}
}  // namespace
#endif

namespace kzr::test {

// A second watch would share these tables and save watched_allocate as the function to restore.
AllocationWatch::AllocationWatch() {
  if (g_installed) {
    std::fputs("allocation watch: only one at a time\n", stderr);
    std::abort();
  }
  install_hooks();
  g_live_count = 0;
  g_freed_count = 0;
  // Calling through a volatile pointer keeps the compiler from removing the probe's malloc and
  // free as a pair without effect.
  void (*volatile free_fn)(void*) = std::free;
  void* probe = watched_allocate(1);
  if (probe != nullptr) {
    static_cast<unsigned char*>(probe)[0] = 0;
    free_fn(probe);
  }
  sees_frees_ = g_freed_count == 1;
  // Drops the probe from all records; where its free went unseen, it would otherwise still count
  // as live.
  g_live_count = 0;
  g_freed_count = 0;
  g_seam_allocations = 0;
  g_heap_allocations = 0;
  g_previous = auth::g_allocate;
  auth::g_allocate = watched_allocate;
  g_installed = true;
}

AllocationWatch::~AllocationWatch() {
  auth::g_allocate = g_previous;
  // Blocks still live are forgotten, so freeing them later records nothing.
  g_live_count = 0;
  g_installed = false;
}

void AllocationWatch::counting(bool on) { g_counting = on; }

// Returns a copy, whose own heap use is counted only if this is called inside run().
std::vector<FreedBlock> AllocationWatch::freed() const {
  return {g_freed, g_freed + g_freed_count};
}

std::size_t AllocationWatch::seam_allocations() const { return g_seam_allocations; }
std::size_t AllocationWatch::heap_allocations() const { return g_heap_allocations; }
std::size_t AllocationWatch::live() const { return g_live_count; }

}  // namespace kzr::test
