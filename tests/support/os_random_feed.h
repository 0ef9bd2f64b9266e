// Replaces the operating system's random source of the challenge draws for one scope: the draws
// take the given bytes in order, and once they run out the source reports failure. With no
// bytes, every draw fails. Not for use on two threads at once.
#ifndef KZR_TESTS_SUPPORT_OS_RANDOM_FEED_H
#define KZR_TESTS_SUPPORT_OS_RANDOM_FEED_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kzr_internal.h"

namespace kzr::test {

class OsRandomFeed {
 public:
  explicit OsRandomFeed(std::span<const std::uint8_t> bytes = {}) : saved_(auth::g_os_random) {
    bytes_ = bytes;
    reads_ = 0;
    auth::g_os_random = &take;
  }
  ~OsRandomFeed() { auth::g_os_random = saved_; }
  OsRandomFeed(const OsRandomFeed&) = delete;
  OsRandomFeed& operator=(const OsRandomFeed&) = delete;

  // How many times a draw asked the source, whether it could serve it or not.
  static int reads() { return reads_; }

 private:
  static bool take(std::uint8_t* out, std::size_t n) {
    ++reads_;
    if (bytes_.size() < n) return false;
    std::memcpy(out, bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return true;
  }

  inline static std::span<const std::uint8_t> bytes_;
  inline static int reads_ = 0;
  auth::OsRandomFn saved_;
};

}  // namespace kzr::test

#endif
