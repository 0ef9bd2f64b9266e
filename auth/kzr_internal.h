// Internals of the kzr_api unit, shared by its files and the tests. Never exported; the unit is
// compiled with hidden visibility.
//   session_table.cpp   the session table and releaseKey; the unit's allocator
//   base64.cpp          the Base64 codec and its alphabet vec
//   base64_wide.cpp     the codec's SIMD kernels for whole blocks
//   key_derivation.cpp  the CBC helper, the master settings, auth_set_master and auth_makekey
//   challenge.cpp       the challenge draw, its mode and the operating system's random source
//   handshake.cpp       the five handshake steps
//   protected_data.cpp  certificate data and user information
#ifndef KZR_AUTH_KZR_INTERNAL_H
#define KZR_AUTH_KZR_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>

// One peer's record. Plain bytes only, so it can be zeroed and wiped as a whole.
struct Session {
  unsigned char pRID[3];             // the lookup key
  unsigned char pAuthKey[16];        // per-peer key from auth_makekey
  unsigned char pRndA[16];           // initiator: own challenge
  unsigned char pRndB[16];           // initiator: responder's challenge, once message 2 checked out
  unsigned char pAuthSessonKey[16];  // session key of the last completed handshake, either role
  unsigned char pRndA_Host[16];      // responder: initiator's challenge from message 1
  unsigned char pRndB_Host[16];      // responder: own challenge
};

inline constexpr int SIZE_SESSION = 99;
static_assert(sizeof(Session) == SIZE_SESSION);

struct _SessionList;

namespace auth {

inline constexpr std::size_t kBlockLen = 16;
inline constexpr std::size_t kRidLen = 3;
inline constexpr std::size_t kTimestampLen = 7;
inline constexpr std::uint16_t kKeyBits = 128;
inline constexpr std::uint8_t kEncrypt = 1;
inline constexpr std::uint8_t kDecrypt = 0;

// State kept beside the record, outside its 99 bytes. All clear in a new session.
struct SessionFlags {
  bool key_derived;         // pAuthKey holds a derived key; no handshake runs without it
  bool session_key;         // pAuthSessonKey was stored by a handshake; cert data needs it
  bool responder_verified;  // message 2 of the current handshake passed its check
  bool challenge_outstanding;  // pRndA was sent by auth_step1 and no message 2 has answered it
};

// Links of a node in the table's lookup index (all null outside the table). The index finds a
// node in a bucket chain instead of walking the list; prev unlinks it from the list in O(1).
struct IndexLinks {
  _SessionList* prev;         // list predecessor; null for the first node
  _SessionList* chain_next;   // next node of the same bucket, in list order
  _SessionList** chain_link;  // the pointer that points at this node in its chain
};

}  // namespace auth

// List node; `self` is the record held by value and must stay the first member (see flags_of).
struct _SessionList {
  Session self;
  _SessionList* next;
  auth::SessionFlags flags;
  auth::IndexLinks index;
};
using SessionList = _SessionList*;

inline constexpr std::size_t SIZE_SESSION_LIST = sizeof(_SessionList);

// Session table. A lookup creates the RID's session when the table lacks it; these return
// nullptr only when no memory is left for that new node. On the table (g_listSession and the
// nodes behind it) they keep its index and last node up to date; on any other list they walk it.
SessionList newSession(const unsigned char* pRID);
SessionList findSession(SessionList sessionList, const unsigned char* pRID);
Session* getSession(const unsigned char* pRID);
// Unlinks, wipes and frees the RID's node; returns the first node of the list as it now stands.
SessionList deleteSession(SessionList sessionList, const unsigned char* pRID);

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// encodeBASE64 writes 4 * ceil(nLen / 3) characters and a zero byte; nLen >= 1. Returns 1.
int encodeBASE64(const unsigned char* pInput, int nLen, char* pOutput, int* nOutLen);
// decodeBASE64 reads at most len characters, stopping at the first "=". Returns 1 with the
// decoded bytes and a zero byte behind them, or 0 on any other character outside the alphabet
// (complete groups before it are already written, *nOutLen untouched).
int decodeBASE64(const char* pInput, int len, unsigned char* pOutput, int* nOutLen);
// b64 encodes (opt 1) or decodes (any other opt) linesize bytes or characters and returns the
// length produced, 0 when nothing was. linesize 0, or a negative one to encode, touches nothing.
int b64(int opt, const unsigned char* input, unsigned char* output, int linesize);

namespace auth {
// The number of characters before the first "=" of a text of len characters; reads none behind it.
std::size_t chars_before_pad(const unsigned char* text, int len);

// The codec's wide kernels; the best one the processor has runs. Each takes whole blocks from
// the start and returns how many bytes (encoding, a multiple of 3) or characters (decoding, a
// multiple of 4) it took, writing exactly their text or bytes; decoding stops before the first
// block with a character outside the alphabet. The scalar code takes the rest.
enum class Base64Kernel { kScalar, kSsse3, kAvx2, kNeon };
std::size_t encode_wide(const unsigned char* in, std::size_t n, char* out);
std::size_t decode_wide(const unsigned char* in, std::size_t chars, unsigned char* out);
// Test hooks: runs the codec on kernel (the AVX2 kernel hands its tail to the SSSE3 one), false
// when the processor lacks it; the kernel chosen at load.
bool set_base64_kernel(Base64Kernel kernel);
Base64Kernel best_base64_kernel();
}  // namespace auth

// AES-CBC over whole blocks on a context of its own, chained from InitVectors: Mode 1 encrypts,
// 0 decrypts; Keysize in bits. Returns 1 (for 0 bytes without touching the buffers), or 0 for a
// bad key size or a length that is not whole blocks (Output untouched).
int alg_AES_CBC(std::uint8_t Mode, const unsigned char* InitVectors, const unsigned char* Key,
                std::uint16_t Keysize, const unsigned char* Input, std::uint32_t Ilength,
                unsigned char* Output);

// Shifts the len bytes at data left by one bit, byte 0 most significant; a 0 enters at the end.
void LeftRotate(unsigned char* data, int len);

namespace auth {

// The master settings as auth_set_master stored them; set is false until it has.
struct MasterSettings {
  std::array<std::uint8_t, kBlockLen> key;
  std::array<std::uint8_t, kBlockLen> iv;
  bool set;
};
const MasterSettings& master();

// Every allocation of the unit (session nodes, the session index, scratch buffers) goes through
// this; tests swap it to simulate exhaustion. Memory is released with std::free.
using AllocateFn = void* (*)(std::size_t);
extern AllocateFn g_allocate;

// The flags of a session obtained from getSession.
SessionFlags& flags_of(Session& session);

// The index's chain heads: 2^8 built in, doubled while the table has more nodes than buckets, up
// to one bucket per possible RID.
inline constexpr unsigned kSessionInitialBucketBits = 8;
inline constexpr unsigned kSessionMaxBucketBits = 24;
// The bucket of an RID (its three bytes) in the index as it is now; spreads sequential RIDs over
// distinct buckets.
std::size_t session_bucket(const unsigned char* pRID);

// Fills n bytes from the operating system's random source; false when it cannot. Every
// challenge draw reads it through g_os_random, which tests and fuzz targets replace.
using OsRandomFn = bool (*)(std::uint8_t* out, std::size_t n);
bool os_random(std::uint8_t* out, std::size_t n);
extern OsRandomFn g_os_random;

// Draws a challenge in the current mode (auth_set_challenge_mode). False, with the challenge,
// the generator and prng_timestamp untouched, when the operating system's source fails.
bool draw_challenge(const unsigned char* pTimeStamp, std::uint8_t* challenge);

// Test hooks: the first node of the table, the shape of its index, and a way back to "master
// settings never set".
SessionList session_list();
struct IndexShape {
  std::size_t buckets;
  std::size_t longest_chain;
};
IndexShape index_shape();
void forget_master();

}  // namespace auth

#endif
