// Protected data: certificate data under the session key, user information under the master
// settings, as Base64 text.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/kzr_secure.h"
#include "kzr_api.h"
#include "kzr_internal.h"

namespace auth {
namespace {

// Largest byte count whose text length 4 * ceil(n / 3) still fits an int.
constexpr int kMaxEncodable = INT_MAX / 4 * 3;
static_assert(kMaxEncodable == 1610612733);

// Scratch buffer of one protected-data call: zeroed when obtained, wiped and released on every
// path. Zero bytes need no memory, so a call on nothing is never mistaken for exhaustion where
// malloc(0) is null.
class Scratch {
 public:
  explicit Scratch(int size)
      : size_(static_cast<std::size_t>(size)),
        data_(size_ == 0 ? &empty_ : static_cast<std::uint8_t*>(g_allocate(size_))) {
    if (data_ != nullptr) {
      std::memset(data_, 0, size_);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (data_ != nullptr && data_ != &empty_) {
      kzr::secure_wipe(data_, size_);
      std::free(data_);
    }
  }
  bool ok() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }

 private:
  std::size_t size_;
  std::uint8_t empty_ = 0;
  std::uint8_t* data_;
};

}  // namespace

static unsigned char encrypt_to_text(const std::uint8_t* key, const std::uint8_t* iv,
                                     const unsigned char* pSrc, int nSrc, const Scratch& scratch,
                                     unsigned char* pDst, int* nDst) {
  if (alg_AES_CBC(kEncrypt, iv, key, kKeyBits, pSrc, static_cast<std::uint32_t>(nSrc),
                  scratch.data()) == 0) {
    return AUTH_ERR_ENCRYPT;
  }
  const int len = b64(1, scratch.data(), pDst, nSrc);
  if (len == 0) {
    return AUTH_ERR_ENCODE;
  }
  *nDst = len;
  return AUTH_OK;
}

static unsigned char decrypt_decoded(const std::uint8_t* key, const std::uint8_t* iv,
                                     const Scratch& scratch, int decoded, unsigned char* pDst,
                                     int* nDst) {
  if (alg_AES_CBC(kDecrypt, iv, key, kKeyBits, scratch.data(), static_cast<std::uint32_t>(decoded),
                  pDst) == 0) {
    return AUTH_ERR_DECRYPT;
  }
  *nDst = decoded;
  return AUTH_OK;
}

static bool any_null(const unsigned char* pSrc, const unsigned char* pDst, const int* nDst) {
  return pSrc == nullptr || pDst == nullptr || nDst == nullptr;
}

// A negative count is outside every contract; a larger one gives a text longer than an int.
static bool encryptable(int nSrc) { return nSrc >= 0 && nSrc <= kMaxEncodable; }

}  // namespace auth

// Each export below runs its body out of line and then wipes the stack below itself, where the
// body kept whatever it spilled.
[[gnu::noinline]] static unsigned char encryptCertData_body(const unsigned char* pRID,
                                                            const unsigned char* pSrc, int nSrc,
                                                            unsigned char* pDst, int* nDst) {
  if (pRID == nullptr || auth::any_null(pSrc, pDst, nDst) || !auth::encryptable(nSrc)) {
    return AUTH_ERR_ENCRYPT;
  }
  const auth::Scratch scratch(nSrc);
  if (!scratch.ok()) {
    return AUTH_ERR_ENCRYPT;
  }
  Session* session = getSession(pRID);
  if (session == nullptr || !auth::flags_of(*session).session_key) {
    return AUTH_ERR_ENCRYPT;
  }
  return auth::encrypt_to_text(session->pAuthSessonKey, auth::master().iv.data(), pSrc, nSrc,
                               scratch, pDst, nDst);
}

extern "C" unsigned char encryptCertData(const unsigned char* pRID, const unsigned char* pSrc,
                                         int nSrc, unsigned char* pDst, int* nDst) {
  const kzr::StackWipeOnExit wipe_stack;
  return encryptCertData_body(pRID, pSrc, nSrc, pDst, nDst);
}

[[gnu::noinline]] static unsigned char decryptCertData_body(const unsigned char* pRID,
                                                            const unsigned char* pSrc, int nSrc,
                                                            unsigned char* pDst, int* nDst) {
  if (pRID == nullptr || auth::any_null(pSrc, pDst, nDst)) {
    return AUTH_ERR_DECRYPT;
  }
  if (nSrc < 0) {
    return AUTH_ERR_DECODE;
  }
  const auth::Scratch scratch(nSrc);
  if (!scratch.ok()) {
    return AUTH_ERR_DECRYPT;
  }
  Session* session = getSession(pRID);
  if (session == nullptr) {
    return AUTH_ERR_DECRYPT;
  }
  // Decoding comes first: an undecodable text reports that, key or no key.
  const int decoded = b64(0, pSrc, scratch.data(), nSrc);
  if (decoded == 0) {
    return AUTH_ERR_DECODE;
  }
  if (!auth::flags_of(*session).session_key) {
    return AUTH_ERR_DECRYPT;
  }
  return auth::decrypt_decoded(session->pAuthSessonKey, auth::master().iv.data(), scratch, decoded,
                               pDst, nDst);
}

extern "C" unsigned char decryptCertData(const unsigned char* pRID, const unsigned char* pSrc,
                                         int nSrc, unsigned char* pDst, int* nDst) {
  const kzr::StackWipeOnExit wipe_stack;
  return decryptCertData_body(pRID, pSrc, nSrc, pDst, nDst);
}

// User information swaps the master settings' roles: the IV is the key and the key the IV.
[[gnu::noinline]] static unsigned char encryptUserInfo_body(const unsigned char* pSrc, int nSrc,
                                                            unsigned char* pDst, int* nDst) {
  if (auth::any_null(pSrc, pDst, nDst) || !auth::master().set || !auth::encryptable(nSrc)) {
    return AUTH_ERR_ENCRYPT;
  }
  const auth::Scratch scratch(nSrc);
  if (!scratch.ok()) {
    return AUTH_ERR_ENCRYPT;
  }
  return auth::encrypt_to_text(auth::master().iv.data(), auth::master().key.data(), pSrc, nSrc,
                               scratch, pDst, nDst);
}

extern "C" unsigned char encryptUserInfo(const unsigned char* pSrc, int nSrc, unsigned char* pDst,
                                         int* nDst) {
  const kzr::StackWipeOnExit wipe_stack;
  return encryptUserInfo_body(pSrc, nSrc, pDst, nDst);
}

[[gnu::noinline]] static unsigned char decryptUserInfo_body(const unsigned char* pSrc, int nSrc,
                                                            unsigned char* pDst, int* nDst) {
  if (auth::any_null(pSrc, pDst, nDst)) {
    return AUTH_ERR_DECRYPT;
  }
  if (nSrc < 0) {
    return AUTH_ERR_DECODE;
  }
  const auth::Scratch scratch(nSrc);
  if (!scratch.ok()) {
    return AUTH_ERR_DECRYPT;
  }
  const int decoded = b64(0, pSrc, scratch.data(), nSrc);
  if (decoded == 0) {
    return AUTH_ERR_DECODE;
  }
  if (!auth::master().set) {
    return AUTH_ERR_DECRYPT;
  }
  return auth::decrypt_decoded(auth::master().iv.data(), auth::master().key.data(), scratch,
                               decoded, pDst, nDst);
}

extern "C" unsigned char decryptUserInfo(const unsigned char* pSrc, int nSrc, unsigned char* pDst,
                                         int* nDst) {
  const kzr::StackWipeOnExit wipe_stack;
  return decryptUserInfo_body(pSrc, nSrc, pDst, nDst);
}
