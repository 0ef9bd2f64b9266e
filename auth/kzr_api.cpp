// Peer authentication: session table, Base64, CBC helper, key derivation, the three-pass
// handshake in both roles and the protected data calls.
#include "kzr_api.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "aes_api.h"
#include "common/kzr_secure.h"
#include "kzr_internal.h"
#include "prng.h"

namespace auth {

AllocateFn g_allocate = std::malloc;

namespace {

constexpr std::size_t kBlockLen = 16;
constexpr std::size_t kRidLen = 3;
constexpr std::size_t kTimestampLen = 7;
constexpr std::uint16_t kKeyBits = 128;
constexpr std::uint8_t kEncrypt = 1;
constexpr std::uint8_t kDecrypt = 0;

// Largest byte count whose text length 4 * ceil(n / 3) still fits an int.
constexpr int kMaxEncodable = INT_MAX / 4 * 3;
static_assert(kMaxEncodable == 1610612733);

struct MasterSettings {
  std::array<std::uint8_t, kBlockLen> key;
  std::array<std::uint8_t, kBlockLen> iv;
  bool set;
};

}  // namespace

static bool same_rid(const Session& session, const unsigned char* pRID) {
  return std::memcmp(session.pRID, pRID, kRidLen) == 0;
}

}  // namespace auth

extern "C" const char vec[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static SessionList g_listSession = nullptr;
// The table's last node and its index by RID: they describe exactly the nodes of g_listSession.
static SessionList g_lastSession = nullptr;
static std::array<SessionList, auth::kSessionBuckets> g_sessionIndex{};
static auth::MasterSettings g_master{};

// ---------------------------------------------------------------------------------------------
// Session table

namespace auth {

std::size_t session_bucket(const unsigned char* pRID) {
  // Fibonacci hashing of the 24-bit value: consecutive values land about kSessionBuckets / phi
  // buckets apart, so sequential RIDs do not share chains.
  const std::uint32_t key = std::uint32_t{pRID[0]} << 16 | std::uint32_t{pRID[1]} << 8 | pRID[2];
  return (key * 0x9e3779b1U) >> (32 - kSessionBucketBits);
}

static bool in_table(const _SessionList& node) { return node.index.chain_link != nullptr; }

// The link that holds the table's first node for the RID, or else the null link ending its chain.
static SessionList* chain_slot(const unsigned char* pRID) {
  SessionList* link = &g_sessionIndex[session_bucket(pRID)];
  while (*link != nullptr && !same_rid((*link)->self, pRID)) {
    link = &(*link)->index.chain_next;
  }
  return link;
}

// The null link ending the RID's chain.
static SessionList* chain_end(const unsigned char* pRID) {
  SessionList* link = &g_sessionIndex[session_bucket(pRID)];
  while (*link != nullptr) {
    link = &(*link)->index.chain_next;
  }
  return link;
}

// Appends node behind the table's last node and at chain_end, the end of its chain. Chains keep
// list order, so the first node of a chain with an RID is the one a list walk would find.
static void table_append(SessionList node, SessionList* chain_end) {
  node->index.prev = g_lastSession;
  node->index.chain_link = chain_end;
  *chain_end = node;
  if (g_lastSession == nullptr) {
    g_listSession = node;
  } else {
    g_lastSession->next = node;
  }
  g_lastSession = node;
}

static void table_unlink(SessionList node) {
  *node->index.chain_link = node->index.chain_next;
  if (node->index.chain_next != nullptr) {
    node->index.chain_next->index.chain_link = node->index.chain_link;
  }
  if (node->index.prev == nullptr) {
    g_listSession = node->next;
  } else {
    node->index.prev->next = node->next;
  }
  if (node->next == nullptr) {
    g_lastSession = node->index.prev;
  } else {
    node->next->index.prev = node->index.prev;
  }
}

}  // namespace auth

SessionList newSession(const unsigned char* pRID) {
  auto* node = static_cast<SessionList>(auth::g_allocate(SIZE_SESSION_LIST));
  if (node == nullptr) {
    return nullptr;
  }
  std::memset(node, 0, SIZE_SESSION_LIST);
  std::memcpy(node->self.pRID, pRID, auth::kRidLen);
  return node;
}

SessionList findSession(SessionList sessionList, const unsigned char* pRID) {
  if (sessionList == g_listSession) {
    SessionList* slot = auth::chain_slot(pRID);
    if (*slot == nullptr) {
      SessionList node = newSession(pRID);
      if (node != nullptr) {
        auth::table_append(node, slot);
      }
      return node;
    }
    return *slot;
  }
  // Any other list, or the table from a later node: the first match from there on.
  SessionList node = sessionList;
  while (!auth::same_rid(node->self, pRID)) {
    if (node->next == nullptr) {
      SessionList fresh = newSession(pRID);
      if (fresh != nullptr && auth::in_table(*node)) {
        auth::table_append(fresh, auth::chain_end(pRID));
      } else {
        node->next = fresh;
      }
      return fresh;
    }
    node = node->next;
  }
  return node;
}

Session* getSession(const unsigned char* pRID) {
  // An empty table takes this path too: the new node becomes the first one.
  SessionList node = findSession(g_listSession, pRID);
  return node == nullptr ? nullptr : &node->self;
}

SessionList deleteSession(SessionList sessionList, const unsigned char* pRID) {
  if (sessionList == nullptr) {
    return nullptr;
  }
  SessionList* link = &sessionList;
  if (sessionList == g_listSession) {
    link = auth::chain_slot(pRID);
  } else {
    while (*link != nullptr && !auth::same_rid((*link)->self, pRID)) {
      link = &(*link)->next;
    }
  }
  SessionList node = *link;
  if (node == nullptr) {
    return sessionList;
  }
  if (auth::in_table(*node)) {
    if (node == sessionList) {
      sessionList = node->next;
    }
    auth::table_unlink(node);
  } else {
    *link = node->next;
  }
  kzr::secure_wipe(node, SIZE_SESSION_LIST);
  std::free(node);
  return sessionList;
}

extern "C" void releaseKey(const unsigned char* pRID) {
  g_listSession = deleteSession(g_listSession, pRID);
}

namespace auth {

SessionFlags& flags_of(Session& session) {
  // self is the first member of a standard-layout node, so the two addresses coincide.
  static_assert(std::is_standard_layout_v<_SessionList> && offsetof(_SessionList, self) == 0);
  return reinterpret_cast<SessionList>(&session)->flags;
}

SessionList session_list() { return g_listSession; }

void forget_master() { kzr::secure_wipe(&g_master, sizeof g_master); }

}  // namespace auth

// ---------------------------------------------------------------------------------------------
// Base64

int encodeBASE64(const unsigned char* pInput, int nLen, char* pOutput, int* nOutLen) {
  const auto n = static_cast<std::size_t>(nLen);
  const std::size_t whole = n - n % 3;
  char* out = pOutput;
  for (std::size_t i = 0; i < whole; i += 3, out += 4) {
    const std::uint32_t group =
        std::uint32_t{pInput[i]} << 16 | std::uint32_t{pInput[i + 1]} << 8 | pInput[i + 2];
    out[0] = vec[group >> 18];
    out[1] = vec[group >> 12 & 0x3fU];
    out[2] = vec[group >> 6 & 0x3fU];
    out[3] = vec[group & 0x3fU];
  }
  if (whole != n) {
    // One or two bytes left: the missing bits are zero, the missing characters pads.
    const unsigned b0 = pInput[whole];
    const unsigned b1 = n - whole > 1 ? pInput[whole + 1] : 0U;
    out[0] = vec[b0 >> 2];
    out[1] = vec[(b0 & 0x03U) << 4 | b1 >> 4];
    out[2] = n - whole > 1 ? vec[(b1 & 0x0fU) << 2] : '=';
    out[3] = '=';
    out += 4;
  }
  *out = '\0';
  *nOutLen = static_cast<int>(out - pOutput);
  return 1;
}

namespace auth {

// The number of characters before the first "=" of a text of len characters. memchr behaves as
// if it read the characters in turn and stopped at the match, so nothing behind it is read.
static std::size_t chars_before_pad(const unsigned char* text, int len) {
  if (len <= 0) {
    return 0;
  }
  const auto n = static_cast<std::size_t>(len);
  const void* pad = std::memchr(text, '=', n);
  return pad == nullptr ? n
                        : static_cast<std::size_t>(static_cast<const unsigned char*>(pad) - text);
}

// Value of one Base64 character, above 63 outside the alphabet. Ranges, not a table: each
// comparison gives an all-ones mask instead of a branch.
static unsigned base64_value(unsigned char c) {
  const unsigned x = c;
  const unsigned upper = 0U - static_cast<unsigned>(x - 'A' < 26U);
  const unsigned lower = 0U - static_cast<unsigned>(x - 'a' < 26U);
  const unsigned digit = 0U - static_cast<unsigned>(x - '0' < 10U);
  const unsigned plus = 0U - static_cast<unsigned>(x == '+');
  const unsigned slash = 0U - static_cast<unsigned>(x == '/');
  const unsigned outside = ~(upper | lower | digit | plus | slash);
  return (upper & (x - 'A')) | (lower & (x - 'a' + 26U)) | (digit & (x - '0' + 52U)) |
         (plus & 62U) | (slash & 63U) | (outside & 0x100U);
}

// The same ranges on eight characters at once, one per byte lane of a word (SWAR).
constexpr std::uint64_t kLanes = 0x0101010101010101U;
constexpr std::uint64_t kLaneTops = 0x8080808080808080U;

// Bit 7 of every lane whose character lies in [lo, hi], for lanes below 0x80: adding 0x80 - lo
// sets it from lo on, adding 0x7f - hi from hi + 1 on, and neither sum leaves its lane.
static std::uint64_t lanes_between(std::uint64_t x, unsigned lo, unsigned hi) {
  return (x + kLanes * (0x80U - lo)) & ~(x + kLanes * (0x7fU - hi)) & kLaneTops;
}

// All-ones lanes where bit 7 is set.
static std::uint64_t widen(std::uint64_t tops) { return (tops >> 7) * 0xffU; }

// Decodes eight characters into six bytes when all of them are in the alphabet; otherwise
// writes nothing and returns false.
static bool decode_eight(const unsigned char* in, unsigned char* out) {
  std::uint64_t x = 0;  // character k in lane k
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&x, in, sizeof x);
  } else {
    for (std::size_t k = 8; k-- > 0;) {
      x = x << 8 | in[k];
    }
  }
  // Setting bit 5 maps "A".."Z" onto "a".."z" and nothing else there; setting bit 2 maps "+"
  // onto "/" and nothing else onto it.
  const std::uint64_t letter = lanes_between(x | kLanes * 0x20U, 'a', 'z');
  const std::uint64_t digit = lanes_between(x, '0', '9');
  const std::uint64_t sign = lanes_between(x | kLanes * 0x04U, '/', '/');
  if ((((letter | digit | sign) ^ kLaneTops) | (x & kLaneTops)) != 0) {
    return false;
  }
  // Per lane: letters minus 65, or 71 with bit 5 set (no borrow); digits plus 4, "+" plus 19
  // and "/" plus 16, by bit 2 (no carry). That gives the values of the alphabet.
  const std::uint64_t bit5 = x >> 5 & kLanes;
  const std::uint64_t bit2 = x >> 2 & kLanes;
  const std::uint64_t v = x - (widen(letter) & (kLanes * 65U + bit5 * 6U)) +
                          (widen(digit) & kLanes * 4U) + (widen(sign) & (kLanes * 19U - bit2 * 3U));
  // Six-bit values c0..c7: pairs c0c1 into twelve bits, then c0c1c2c3 into 24 per group.
  const std::uint64_t pairs = (v & 0x003f003f003f003fU) << 6 | (v >> 8 & 0x003f003f003f003fU);
  const std::uint64_t groups =
      (pairs & 0x00000fff00000fffU) << 12 | (pairs >> 16 & 0x00000fff00000fffU);
  for (std::size_t g = 0; g < 2; ++g) {
    const std::uint64_t bits = groups >> (32 * g);
    out[3 * g] = static_cast<unsigned char>(bits >> 16);
    out[3 * g + 1] = static_cast<unsigned char>(bits >> 8);
    out[3 * g + 2] = static_cast<unsigned char>(bits);
  }
  return true;
}

}  // namespace auth

int decodeBASE64(const char* pInput, int len, unsigned char* pOutput, int* nOutLen) {
  const auto* in = reinterpret_cast<const unsigned char*>(pInput);
  const std::size_t chars = auth::chars_before_pad(in, len);
  std::size_t i = 0;
  std::size_t out = 0;
  while (i + 8 <= chars && auth::decode_eight(in + i, pOutput + out)) {
    i += 8;
    out += 6;
  }
  // The rest one character at a time, from a group boundary: the last groups, or those around
  // the first character outside the alphabet.
  std::array<unsigned, 4> group{};
  std::size_t filled = 0;
  for (; i < chars; ++i) {
    const unsigned value = auth::base64_value(in[i]);
    if (value > 63U) {
      return 0;
    }
    group[filled++] = value;
    if (filled == group.size()) {
      pOutput[out++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
      pOutput[out++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
      pOutput[out++] = static_cast<unsigned char>((group[2] << 6) | group[3]);
      filled = 0;
    }
  }
  // A trailing group of 2 or 3 characters carries 1 or 2 bytes; its leftover bits are dropped.
  if (filled >= 2) {
    pOutput[out++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
  }
  if (filled == 3) {
    pOutput[out++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
  }
  pOutput[out] = 0;
  *nOutLen = static_cast<int>(out);
  return 1;
}

int b64(int opt, const unsigned char* input, unsigned char* output, int linesize) {
  int produced = 0;
  if (linesize == 0) {
    return produced;
  }
  if (opt == 1) {
    if (linesize > 0) {
      encodeBASE64(input, linesize, reinterpret_cast<char*>(output), &produced);
    }
  } else {
    decodeBASE64(reinterpret_cast<const char*>(input), linesize, output, &produced);
  }
  return produced;
}

// ---------------------------------------------------------------------------------------------
// CBC helper and key derivation

int alg_AES_CBC(std::uint8_t Mode, const unsigned char* InitVectors, const unsigned char* Key,
                std::uint16_t Keysize, const unsigned char* Input, std::uint32_t Ilength,
                unsigned char* Output) {
  AesCtx ctx{};
  const kzr::WipeOnExit wipe_ctx(ctx);
  if (AesCtxIni(&ctx, InitVectors, Key, Keysize / 8U, 1) != 0) {
    return 0;
  }
  if (Ilength == 0) {
    return 1;  // nothing to chain, so the buffers may be absent (a protected call on 0 bytes)
  }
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

extern "C" unsigned char auth_makekey(const unsigned char* pRID, const unsigned char* pTimeStamp) {
  std::array<std::uint8_t, auth::kBlockLen> block{};
  const kzr::WipeOnExit wipe_block(block);
  std::memcpy(block.data(), pRID, auth::kRidLen);
  std::memcpy(block.data() + auth::kRidLen, pTimeStamp, auth::kTimestampLen);

  Session* session = getSession(pRID);
  if (session == nullptr) {
    return AUTH_ERR_ENCRYPT;
  }
  auth::SessionFlags& flags = auth::flags_of(*session);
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

// ---------------------------------------------------------------------------------------------
// Handshake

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
  return alg_AES_CBC(mode, g_master.iv.data(), session.pAuthKey, kKeyBits, in,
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

static void draw_challenge(const unsigned char* pTimeStamp, std::uint8_t* challenge) {
  prng_set_timestamp(pTimeStamp);
  prng_get_bytes(challenge, static_cast<std::uint16_t>(kBlockLen));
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

// Decodes and decrypts a received message 2 or 3 into plain. The decode buffer holds as many
// bytes as plain plus 15 and a zero byte, which bounds any whole-block length to plain's size.
template <std::size_t kPlainLen>
static unsigned char receive_message(Session* session, const unsigned char* text, int text_len,
                                     std::array<std::uint8_t, kPlainLen>& plain) {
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
  if (!flags_of(*session).key_derived ||
      !message_cipher(kDecrypt, *session, decoded.data(), static_cast<std::size_t>(len),
                      plain.data())) {
    return AUTH_ERR_DECRYPT;
  }
  return AUTH_OK;
}

}  // namespace auth

extern "C" unsigned char auth_step1(const unsigned char* pRID, const unsigned char* pTimeStamp,
                                    unsigned char* pResData, int* nResData) {
  *nResData = 0;
  Session* session = getSession(pRID);
  if (session == nullptr || !auth::flags_of(*session).key_derived) {
    return AUTH_ERR_ENCRYPT;
  }
  auth::draw_challenge(pTimeStamp, session->pRndA);
  auth::flags_of(*session).responder_verified = false;
  std::array<std::uint8_t, auth::kBlockLen> cipher{};
  return auth::send_message(*session, session->pRndA, cipher.data(), cipher.size(), pResData,
                            nResData);
}

extern "C" unsigned char auth_step2(const unsigned char* pRID, const unsigned char* pTimeStamp,
                                    const unsigned char* pRecvData, int nRecvLen,
                                    unsigned char* pRespData, int* nRespLen) {
  *nRespLen = 0;
  Session* session = getSession(pRID);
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
  auth::draw_challenge(pTimeStamp, session->pRndB_Host);
  std::memcpy(session->pRndA_Host, work.rnd_a.data(), auth::kBlockLen);

  std::memcpy(work.plain.data(), session->pRndB_Host, auth::kBlockLen);
  auth::write_proof(work.rnd_a.data(), work.plain.data() + auth::kBlockLen);
  return auth::send_message(*session, work.plain.data(), work.cipher.data(), work.plain.size(),
                            pRespData, nRespLen);
}

extern "C" unsigned char auth_step2_validcheck(const unsigned char* pRID,
                                               const unsigned char* pRecvData, int nRecvLen) {
  Session* session = getSession(pRID);
  std::array<std::uint8_t, 2 * auth::kBlockLen> plain{};  // RndB, then the proof of RndA
  const kzr::WipeOnExit wipe_plain(plain);

  const unsigned char result = auth::receive_message(session, pRecvData, nRecvLen, plain);
  if (result != AUTH_OK) {
    return result;
  }
  if (!auth::proves(session->pRndA, plain.data() + auth::kBlockLen)) {
    return AUTH_ERR_MISMATCH;
  }
  std::memcpy(session->pRndB, plain.data(), auth::kBlockLen);
  auth::flags_of(*session).responder_verified = true;
  return AUTH_OK;
}

extern "C" unsigned char auth_step3(const unsigned char* pRID, unsigned char* pRespData,
                                    int* nRespLen) {
  *nRespLen = 0;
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

extern "C" unsigned char auth_step3_validcheck(const unsigned char* pRID,
                                               const unsigned char* pRecvData, int nRecvLen) {
  Session* session = getSession(pRID);
  std::array<std::uint8_t, auth::kBlockLen> plain{};  // the proof of RndB
  const kzr::WipeOnExit wipe_plain(plain);

  const unsigned char result = auth::receive_message(session, pRecvData, nRecvLen, plain);
  if (result != AUTH_OK) {
    return result;
  }
  if (!auth::proves(session->pRndB_Host, plain.data())) {
    return AUTH_ERR_MISMATCH;
  }
  auth::store_session_key(*session, session->pRndA_Host, session->pRndB_Host);
  return AUTH_OK;
}

// ---------------------------------------------------------------------------------------------
// Protected data

namespace auth {
namespace {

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

// A negative count is outside every contract; a larger one gives a text longer than an int.
static bool encryptable(int nSrc) { return nSrc >= 0 && nSrc <= kMaxEncodable; }

}  // namespace auth

extern "C" unsigned char encryptCertData(const unsigned char* pRID, const unsigned char* pSrc,
                                         int nSrc, unsigned char* pDst, int* nDst) {
  if (!auth::encryptable(nSrc)) {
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
  return auth::encrypt_to_text(session->pAuthSessonKey, g_master.iv.data(), pSrc, nSrc, scratch,
                               pDst, nDst);
}

extern "C" unsigned char decryptCertData(const unsigned char* pRID, const unsigned char* pSrc,
                                         int nSrc, unsigned char* pDst, int* nDst) {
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
  return auth::decrypt_decoded(session->pAuthSessonKey, g_master.iv.data(), scratch, decoded, pDst,
                               nDst);
}

// User information swaps the master settings' roles: the IV is the key and the key the IV.
extern "C" unsigned char encryptUserInfo(const unsigned char* pSrc, int nSrc, unsigned char* pDst,
                                         int* nDst) {
  if (!g_master.set || !auth::encryptable(nSrc)) {
    return AUTH_ERR_ENCRYPT;
  }
  const auth::Scratch scratch(nSrc);
  if (!scratch.ok()) {
    return AUTH_ERR_ENCRYPT;
  }
  return auth::encrypt_to_text(g_master.iv.data(), g_master.key.data(), pSrc, nSrc, scratch, pDst,
                               nDst);
}

extern "C" unsigned char decryptUserInfo(const unsigned char* pSrc, int nSrc, unsigned char* pDst,
                                         int* nDst) {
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
  if (!g_master.set) {
    return AUTH_ERR_DECRYPT;
  }
  return auth::decrypt_decoded(g_master.iv.data(), g_master.key.data(), scratch, decoded, pDst,
                               nDst);
}
