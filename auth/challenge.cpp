// Handshake challenges. The generator's draw from a timestamp alone is predictable to anyone who
// can guess a clock reading, so by default it is masked with bytes from the operating system.
#include <array>
#include <cerrno>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#elif defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#include <cstdlib>  // arc4random_buf
#else
#include <unistd.h>  // getentropy
#endif

#include "common/kzr_secure.h"
#include "kzr_api.h"
#include "kzr_internal.h"
#include "prng.h"

namespace {

unsigned char g_challenge_mode = AUTH_CHALLENGE_OS;

}  // namespace

namespace auth {

bool os_random(std::uint8_t* out, std::size_t n) {
#if defined(_WIN32)
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#elif defined(__linux__)
  // getrandom may return early on a signal; a short read is never taken for the whole.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  arc4random_buf(out, n);  // cannot fail
  return true;
#else
  return n <= 256 && getentropy(out, n) == 0;
#endif
}

OsRandomFn g_os_random = os_random;

bool draw_challenge(const unsigned char* pTimeStamp, std::uint8_t* challenge) {
  std::array<std::uint8_t, kBlockLen> mask{};
  const kzr::WipeOnExit wipe_mask(mask);
  if (g_challenge_mode == AUTH_CHALLENGE_OS && !g_os_random(mask.data(), mask.size())) {
    return false;
  }
  prng_set_timestamp(pTimeStamp);
  prng_get_bytes(challenge, static_cast<std::uint16_t>(kBlockLen));
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    challenge[i] ^= mask[i];
  }
  return true;
}

}  // namespace auth

extern "C" unsigned char auth_set_challenge_mode(unsigned char mode) {
  if (mode != AUTH_CHALLENGE_OS && mode != AUTH_CHALLENGE_TIMESTAMP) {
    return AUTH_ERR_ENCRYPT;
  }
  g_challenge_mode = mode;
  return AUTH_OK;
}
