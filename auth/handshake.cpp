// The three-pass handshake in both roles.
#include <array>
#include <cstring>

#include "common/kzr_secure.h"
#include "kzr_api.h"
#include "kzr_internal.h"

void LeftRotate(unsigned char* data, int len) {
  for (int i = 0; i + 1 < len; ++i) {
    data[i] = static_cast<unsigned char>((data[i] << 1) | (data[i + 1] >> 7));
  }
  if (len > 0) {
    data[len - 1] = static_cast<unsigned char>(data[len - 1] << 1);
  }
}

namespace auth {

// Message cipher under the per-peer key, chained from the master IV.
static bool message_cipher(std::uint8_t mode, const Session& session, const std::uint8_t* in,
                           std::size_t len, std::uint8_t* out) {
  return alg_AES_CBC(mode, master().iv.data(), session.pAuthKey, kKeyBits, in,
                     static_cast<std::uint32_t>(len), out) != 0;
}

// Whether a received text can decode into room bytes (its data and the decoder's zero byte).
// Counts only the characters before the first "=", so the text is refused before it is decoded.
static bool fits(const unsigned char* text, int len, std::size_t room) {
  const std::size_t chars = chars_before_pad(text, len);
  const std::size_t tail = chars % 4;
  const std::size_t decoded = chars / 4 * 3 + (tail > 1 ? tail - 1 : 0);
  return decoded < room;
}

// The proof of a challenge is its one-bit left shift.
static void write_proof(const std::uint8_t* challenge, std::uint8_t* proof) {
  std::memcpy(proof, challenge, kBlockLen);
  LeftRotate(proof, static_cast<int>(kBlockLen));
}

// Session key: alternate four-byte pieces of RndA and RndB.
static void store_session_key(Session& session, const std::uint8_t* rnd_a,
                              const std::uint8_t* rnd_b) {
  for (std::size_t i = 0; i < kBlockLen; i += 8) {
    std::memcpy(session.pAuthSessonKey + i, rnd_a + i, 4);
    std::memcpy(session.pAuthSessonKey + i + 4, rnd_b + i + 4, 4);
  }
  flags_of(session).session_key = true;
}

// Encrypts and encodes one message into text (room for its characters and a zero byte).
static unsigned char send_message(const Session& session, const std::uint8_t* plain,
                                  std::uint8_t* cipher, std::size_t len, unsigned char* text,
                                  int* text_len) {
  if (!message_cipher(kEncrypt, session, plain, len, cipher)) {
    return AUTH_ERR_ENCRYPT;
  }
  const int chars = b64(1, cipher, text, static_cast<int>(len));
  if (chars == 0) {
    return AUTH_ERR_ENCODE;
  }
  *text_len = chars;
  return AUTH_OK;
}

// Whether proof is the proof of challenge; compared in constant time.
static bool proves(const std::uint8_t* challenge, const std::uint8_t* proof) {
  std::array<std::uint8_t, kBlockLen> expected;
  const kzr::WipeOnExit wipe_expected(expected);
  write_proof(challenge, expected.data());
  return kzr::ct_equal(expected.data(), proof, kBlockLen);
}

// The session of a receiving step, or null when an argument is null or no memory is left; the
// step then reports AUTH_ERR_DECRYPT.
static Session* receiving_session(const unsigned char* pRID, const unsigned char* text) {
  return pRID == nullptr || text == nullptr ? nullptr : getSession(pRID);
}

// Looks up the session of a received message 2 or 3, then decodes and decrypts the message into
// plain and gives its length in bytes. The decode buffer holds as many bytes as plain plus 15
// and a zero byte, which bounds any whole-block length to plain's size.
template <std::size_t kPlainLen>
static unsigned char receive_message(const unsigned char* pRID, const unsigned char* text,
                                     int text_len, Session*& session,
                                     std::array<std::uint8_t, kPlainLen>& plain,
                                     std::size_t& plain_len) {
  session = receiving_session(pRID, text);
  if (session == nullptr) {
    return AUTH_ERR_DECRYPT;
  }
  std::array<std::uint8_t, kPlainLen + kBlockLen> decoded{};
  const kzr::WipeOnExit wipe_decoded(decoded);
  if (!fits(text, text_len, decoded.size())) {
    return AUTH_ERR_DECODE;
  }
  const int len = b64(0, text, decoded.data(), text_len);
  if (len == 0) {
    return AUTH_ERR_DECODE;
  }
  plain_len = static_cast<std::size_t>(len);
  if (!flags_of(*session).key_derived ||
      !message_cipher(kDecrypt, *session, decoded.data(), plain_len, plain.data())) {
    return AUTH_ERR_DECRYPT;
  }
  return AUTH_OK;
}

}  // namespace auth

// Each export below runs its body out of line and then wipes the stack below itself, where the
// body kept whatever it spilled.
[[gnu::noinline]] static unsigned char auth_step1_body(const unsigned char* pRID,
                                                       const unsigned char* pTimeStamp,
                                                       unsigned char* pResData, int* nResData) {
  if (nResData != nullptr) {
    *nResData = 0;
  }
  if (pRID == nullptr || pTimeStamp == nullptr || pResData == nullptr || nResData == nullptr) {
    return AUTH_ERR_ENCRYPT;
  }
  Session* session = getSession(pRID);
  if (session == nullptr || !auth::flags_of(*session).key_derived) {
    return AUTH_ERR_ENCRYPT;
  }
  if (!auth::draw_challenge(pTimeStamp, session->pRndA)) {
    return AUTH_ERR_ENCRYPT;
  }
  auth::SessionFlags& flags = auth::flags_of(*session);
  flags.responder_verified = false;
  flags.challenge_outstanding = false;
  std::array<std::uint8_t, auth::kBlockLen> cipher{};
  const unsigned char result = auth::send_message(*session, session->pRndA, cipher.data(),
                                                  cipher.size(), pResData, nResData);
  flags.challenge_outstanding = result == AUTH_OK;
  return result;
}

extern "C" unsigned char auth_step1(const unsigned char* pRID, const unsigned char* pTimeStamp,
                                    unsigned char* pResData, int* nResData) {
  const kzr::StackWipeOnExit wipe_stack;
  return auth_step1_body(pRID, pTimeStamp, pResData, nResData);
}

[[gnu::noinline]] static unsigned char auth_step2_body(const unsigned char* pRID,
                                                       const unsigned char* pTimeStamp,
                                                       const unsigned char* pRecvData, int nRecvLen,
                                                       unsigned char* pRespData, int* nRespLen) {
  if (nRespLen != nullptr) {
    *nRespLen = 0;
  }
  if (pTimeStamp == nullptr || pRespData == nullptr || nRespLen == nullptr) {
    return AUTH_ERR_DECRYPT;
  }
  Session* session = auth::receiving_session(pRID, pRecvData);
  if (session == nullptr) {
    return AUTH_ERR_DECRYPT;
  }
  struct {
    std::array<std::uint8_t, 2 * auth::kBlockLen> decoded;
    std::array<std::uint8_t, auth::kBlockLen> rnd_a;
    std::array<std::uint8_t, 2 * auth::kBlockLen> plain;  // RndB, then the proof of RndA
    std::array<std::uint8_t, 2 * auth::kBlockLen> cipher;
  } work{};
  const kzr::WipeOnExit wipe_work(work);

  if (!auth::fits(pRecvData, nRecvLen, work.decoded.size())) {
    return AUTH_ERR_DECODE;
  }
  const int decoded = b64(0, pRecvData, work.decoded.data(), nRecvLen);
  if (decoded == 0) {
    return AUTH_ERR_DECODE;
  }
  // A message 1 shorter than one block carries no whole challenge.
  if (!auth::flags_of(*session).key_derived || decoded < static_cast<int>(auth::kBlockLen) ||
      !auth::message_cipher(auth::kDecrypt, *session, work.decoded.data(), auth::kBlockLen,
                            work.rnd_a.data())) {
    return AUTH_ERR_DECRYPT;
  }
  // Our own message 1 sent back to us: answering it would prove our key to ourselves.
  if (auth::flags_of(*session).challenge_outstanding &&
      kzr::ct_equal(work.rnd_a.data(), session->pRndA, auth::kBlockLen)) {
    return AUTH_ERR_MISMATCH;
  }
  if (!auth::draw_challenge(pTimeStamp, session->pRndB_Host)) {
    return AUTH_ERR_ENCRYPT;
  }
  std::memcpy(session->pRndA_Host, work.rnd_a.data(), auth::kBlockLen);

  std::memcpy(work.plain.data(), session->pRndB_Host, auth::kBlockLen);
  auth::write_proof(work.rnd_a.data(), work.plain.data() + auth::kBlockLen);
  return auth::send_message(*session, work.plain.data(), work.cipher.data(), work.plain.size(),
                            pRespData, nRespLen);
}

extern "C" unsigned char auth_step2(const unsigned char* pRID, const unsigned char* pTimeStamp,
                                    const unsigned char* pRecvData, int nRecvLen,
                                    unsigned char* pRespData, int* nRespLen) {
  const kzr::StackWipeOnExit wipe_stack;
  return auth_step2_body(pRID, pTimeStamp, pRecvData, nRecvLen, pRespData, nRespLen);
}

[[gnu::noinline]] static unsigned char auth_step2_validcheck_body(const unsigned char* pRID,
                                                                  const unsigned char* pRecvData,
                                                                  int nRecvLen) {
  Session* session = nullptr;
  std::array<std::uint8_t, 2 * auth::kBlockLen> plain{};  // RndB, then the proof of RndA
  const kzr::WipeOnExit wipe_plain(plain);
  std::size_t plain_len = 0;
  const unsigned char result =
      auth::receive_message(pRID, pRecvData, nRecvLen, session, plain, plain_len);
  if (result != AUTH_OK) {
    return result;
  }
  // Only a message 2 that carries both blocks answers the challenge this session has outstanding:
  // before auth_step1, or with a one-block text, the compared proof would be zero bytes.
  auth::SessionFlags& flags = auth::flags_of(*session);
  if (!flags.challenge_outstanding || plain_len != plain.size() ||
      !auth::proves(session->pRndA, plain.data() + auth::kBlockLen)) {
    return AUTH_ERR_MISMATCH;
  }
  std::memcpy(session->pRndB, plain.data(), auth::kBlockLen);
  flags.responder_verified = true;
  flags.challenge_outstanding = false;
  return AUTH_OK;
}

extern "C" unsigned char auth_step2_validcheck(const unsigned char* pRID,
                                               const unsigned char* pRecvData, int nRecvLen) {
  const kzr::StackWipeOnExit wipe_stack;
  return auth_step2_validcheck_body(pRID, pRecvData, nRecvLen);
}

[[gnu::noinline]] static unsigned char auth_step3_body(const unsigned char* pRID,
                                                       unsigned char* pRespData, int* nRespLen) {
  if (nRespLen != nullptr) {
    *nRespLen = 0;
  }
  if (pRID == nullptr || pRespData == nullptr || nRespLen == nullptr) {
    return AUTH_ERR_ENCRYPT;
  }
  Session* session = getSession(pRID);
  if (session == nullptr || !auth::flags_of(*session).key_derived) {
    return AUTH_ERR_ENCRYPT;
  }
  // Without a checked message 2 the responder has proved nothing: no key for it.
  if (!auth::flags_of(*session).responder_verified) {
    return AUTH_ERR_MISMATCH;
  }
  struct {
    std::array<std::uint8_t, auth::kBlockLen> proof;
    std::array<std::uint8_t, auth::kBlockLen> cipher;
  } work{};
  const kzr::WipeOnExit wipe_work(work);

  auth::write_proof(session->pRndB, work.proof.data());
  const unsigned char result = auth::send_message(*session, work.proof.data(), work.cipher.data(),
                                                  work.proof.size(), pRespData, nRespLen);
  if (result == AUTH_OK) {
    auth::store_session_key(*session, session->pRndA, session->pRndB);
  }
  return result;
}

extern "C" unsigned char auth_step3(const unsigned char* pRID, unsigned char* pRespData,
                                    int* nRespLen) {
  const kzr::StackWipeOnExit wipe_stack;
  return auth_step3_body(pRID, pRespData, nRespLen);
}

[[gnu::noinline]] static unsigned char auth_step3_validcheck_body(const unsigned char* pRID,
                                                                  const unsigned char* pRecvData,
                                                                  int nRecvLen) {
  Session* session = nullptr;
  std::array<std::uint8_t, auth::kBlockLen> plain{};  // the proof of RndB
  const kzr::WipeOnExit wipe_plain(plain);
  std::size_t plain_len = 0;  // always 16 once decrypted: the decode buffer holds no second block
  const unsigned char result =
      auth::receive_message(pRID, pRecvData, nRecvLen, session, plain, plain_len);
  if (result != AUTH_OK) {
    return result;
  }
  if (!auth::proves(session->pRndB_Host, plain.data())) {
    return AUTH_ERR_MISMATCH;
  }
  auth::store_session_key(*session, session->pRndA_Host, session->pRndB_Host);
  return AUTH_OK;
}

extern "C" unsigned char auth_step3_validcheck(const unsigned char* pRID,
                                               const unsigned char* pRecvData, int nRecvLen) {
  const kzr::StackWipeOnExit wipe_stack;
  return auth_step3_validcheck_body(pRID, pRecvData, nRecvLen);
}
