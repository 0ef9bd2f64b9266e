// The CBC helper, the master settings and per-peer key derivation.
#include <array>
#include <cstring>

#include "aes_api.h"
#include "common/kzr_secure.h"
#include "kzr_api.h"
#include "kzr_internal.h"

// Holds one process-wide master key and IV and uses them to turn a peer's RID and timestamp into
// that peer's session key. auth_set_master has to run before auth_makekey, which encrypts a single
// block through alg_AES_CBC and stores the result in the peer's session. The key_derived flag
// tells later steps whether that key may be used.
static auth::MasterSettings g_master{};

namespace auth {

const MasterSettings& master() { return g_master; }

// Wiping the whole struct takes the set flag with it, so derivation fails until auth_set_master
// runs again.
void forget_master() { kzr::secure_wipe(&g_master, sizeof g_master); }

}  // namespace auth

int alg_AES_CBC(std::uint8_t Mode, const unsigned char* InitVectors, const unsigned char* Key,
                std::uint16_t Keysize, const unsigned char* Input, std::uint32_t Ilength,
                unsigned char* Output) {
  AesCtx ctx{};
  const kzr::WipeOnExit wipe_ctx(ctx);
  // Keysize is in bits and the cipher takes bytes: 128 / 8 = 16.
  if (AesCtxIni(&ctx, InitVectors, Key, Keysize / 8U, 1) != 0) {
    return 0;
  }
  if (Ilength == 0) {
    return 1;  // nothing to chain, so the buffers may be absent (a protected call on 0 bytes)
  }
  // Any Mode other than kDecrypt encrypts.
  const int result = Mode == auth::kDecrypt ? AesDecrypt(&ctx, Input, Output, Ilength)
                                            : AesEncrypt(&ctx, Input, Output, Ilength);
  return result < 0 ? 0 : 1;
}

extern "C" unsigned char auth_set_master(const unsigned char* pMasterKey,
                                         const unsigned char* pMasterIV) {
  if (pMasterKey == nullptr || pMasterIV == nullptr) {
    return AUTH_ERR_ENCRYPT;
  }
  std::memcpy(g_master.key.data(), pMasterKey, auth::kBlockLen);
  std::memcpy(g_master.iv.data(), pMasterIV, auth::kBlockLen);
  g_master.set = true;
  return AUTH_OK;
}

// Each export below runs its body out of line and then wipes the stack below itself, where the
// body kept whatever it spilled.
[[gnu::noinline]] static unsigned char auth_makekey_body(const unsigned char* pRID,
                                                         const unsigned char* pTimeStamp) {
  if (pRID == nullptr || pTimeStamp == nullptr) {
    return AUTH_ERR_ENCRYPT;
  }
  // 3 RID bytes and 7 timestamp bytes fill 10 of the 16; the last 6 stay zero, so equal inputs
  // give equal keys.
  std::array<std::uint8_t, auth::kBlockLen> block{};
  const kzr::WipeOnExit wipe_block(block);
  std::memcpy(block.data(), pRID, auth::kRidLen);
  std::memcpy(block.data() + auth::kRidLen, pTimeStamp, auth::kTimestampLen);

  // getSession adds a session for an unknown RID, so null means allocation failed.
  Session* session = getSession(pRID);
  if (session == nullptr) {
    return AUTH_ERR_ENCRYPT;
  }
  auth::SessionFlags& flags = auth::flags_of(*session);
  // The old key goes before anything below can fail, so a failed call never leaves it marked
  // usable.
  std::memset(session->pAuthKey, 0, sizeof session->pAuthKey);
  flags.key_derived = false;
  if (!g_master.set) {
    return AUTH_ERR_ENCRYPT;
  }
  if (alg_AES_CBC(auth::kEncrypt, g_master.iv.data(), g_master.key.data(), auth::kKeyBits,
                  block.data(), auth::kBlockLen, session->pAuthKey) == 0) {
    return AUTH_ERR_ENCRYPT;
  }
  flags.key_derived = true;
  return AUTH_OK;
}

extern "C" unsigned char auth_makekey(const unsigned char* pRID, const unsigned char* pTimeStamp) {
  const kzr::StackWipeOnExit wipe_stack;
  return auth_makekey_body(pRID, pTimeStamp);
}
