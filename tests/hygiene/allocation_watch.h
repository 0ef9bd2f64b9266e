// Watches the auth unit's heap blocks: every block it takes through its allocation seam is
// recorded with its size, and at the moment the block is freed its bytes are inspected, before
// the allocator can reuse them. Works by defining malloc and free in the test executable, or,
// where a sanitizer owns the allocator, through the sanitizer's allocation hooks.
#ifndef KZR_TESTS_HYGIENE_ALLOCATION_WATCH_H
#define KZR_TESTS_HYGIENE_ALLOCATION_WATCH_H

#include <cstddef>
#include <vector>

namespace kzr::test {

struct FreedBlock {
  std::size_t size;
  std::size_t nonzero_bytes;  // bytes that were not zero when free was called
};

// One at a time; restores the seam when destroyed.
class AllocationWatch {
 public:
  AllocationWatch();
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // False where something else has taken over malloc and free (valgrind does), so that no free
  // reaches the watch; found out by freeing a probe block.
  bool sees_frees() const { return sees_frees_; }

  // Runs library calls with allocation counting on; keep test code that allocates out of it.
  template <typename F>
  void run(F&& library_calls) {
    counting(true);
    library_calls();
    counting(false);
  }

  // Blocks freed so far, in order.
  std::vector<FreedBlock> freed() const;
  // Blocks taken through the seam, and blocks taken from the heap in any way during run().
  std::size_t seam_allocations() const;
  std::size_t heap_allocations() const;
  // Blocks taken through the seam and not freed yet.
  std::size_t live() const;

 private:
  static void counting(bool on);
  bool sees_frees_ = false;
};

}  // namespace kzr::test

#endif
