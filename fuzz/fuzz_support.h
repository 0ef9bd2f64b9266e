// Shared pieces of the fuzz targets: invariant checks that abort, guarded output buffers, an
// independent Base64 codec, RC4 and OpenSSL as the AES oracle, and handshake set-up for one RID
// whose other party is played by hand. libFuzzer hands each input over in a heap block of exactly
// its size, so any read past it is an ASan report.
#ifndef KZR_FUZZ_FUZZ_SUPPORT_H
#define KZR_FUZZ_FUZZ_SUPPORT_H

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "auth/kzr_internal.h"
#include "kzr_api.h"
#include "prng.h"
#include "prng_internal.h"
#include "support/hand_peer.h"
#include "support/os_random_feed.h"

// Aborts so that libFuzzer keeps the input as a crash artifact.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// Output room followed by guard bytes, all preset to a fill byte, so that a write beyond what a
// call reports, or any write by a call that fails, shows.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t room) : bytes_(room + kGuard, kFill) {}

  unsigned char* data() { return bytes_.data(); }
  // True when no byte at or after `from`, guard bytes included, was written.
  bool untouched_from(std::size_t from) const {
    for (std::size_t i = from; i < bytes_.size(); ++i) {
      if (bytes_[i] != kFill) {
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kGuard = 16;
  static constexpr std::uint8_t kFill = 0xA5;
  Bytes bytes_;
};

// Base64 of RFC 4648 written from the RFC alone: the first "=" ends a text, any other character
// outside the alphabet before it makes the text invalid.
struct Decoded {
  bool valid;
  Bytes bytes;  // when invalid: the complete groups before the offending character
};

inline int base64_value(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

inline Decoded reference_decode(const std::uint8_t* text, std::size_t len) {
  Decoded out{true, {}};
  std::array<int, 4> group{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < len && text[i] != '='; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      out.valid = false;
      return out;
    }
    group[n++] = v;
    if (n == 4) {
      out.bytes.push_back(static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4));
      out.bytes.push_back(static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2));
      out.bytes.push_back(static_cast<std::uint8_t>(group[2] << 6 | group[3]));
      n = 0;
    }
  }
  if (n >= 2) out.bytes.push_back(static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4));
  if (n == 3) out.bytes.push_back(static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2));
  return out;
}

inline std::string reference_encode(const std::uint8_t* data, std::size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < len; i += 3) {
    const std::size_t rest = len - i;
    const std::uint32_t w = static_cast<std::uint32_t>(data[i]) << 16 |
                            (rest > 1 ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0U) |
                            (rest > 2 ? data[i + 2] : 0U);
    text += kAlphabet[w >> 18 & 63];
    text += kAlphabet[w >> 12 & 63];
    text += rest > 1 ? kAlphabet[w >> 6 & 63] : '=';
    text += rest > 2 ? kAlphabet[w & 63] : '=';
  }
  return text;
}

// One OpenSSL pass without padding over whole blocks.
inline Bytes openssl_cipher(const EVP_CIPHER* cipher, bool encrypt, const std::uint8_t* key,
                            const std::uint8_t* iv, const std::uint8_t* in, std::size_t len) {
  Bytes out(len + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  FUZZ_CHECK(ctx != nullptr);
  FUZZ_CHECK(EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1);
  FUZZ_CHECK(EVP_CIPHER_CTX_set_padding(ctx, 0) == 1);
  int n = 0;
  int tail = 0;
  FUZZ_CHECK(EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(len)) == 1);
  FUZZ_CHECK(EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline Bytes cbc128_decrypt(const std::uint8_t* key, const std::uint8_t* iv, const Bytes& in) {
  return openssl_cipher(EVP_aes_128_cbc(), false, key, iv, in.data(), in.size());
}

using Block = std::array<std::uint8_t, 16>;

// The handshake's proof transform: the 16 bytes as one big-endian number, shifted left by one.
inline Block shifted_left(const std::uint8_t* in) {
  Block out{};
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] << 1 | (i < 15 ? in[i + 1] >> 7 : 0));
  }
  return out;
}

// The first 16 bytes of the RC4 keystream under a seven-byte timestamp as key: the generator's
// draw from that timestamp when it starts unseeded.
inline Block rc4_draw(const std::uint8_t* stamp) {
  std::array<std::uint8_t, 256> s{};
  std::iota(s.begin(), s.end(), std::uint8_t{0});
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    j = static_cast<std::uint8_t>(j + s[i] + stamp[i % 7]);
    std::swap(s[i], s[j]);
  }
  Block out{};
  std::uint8_t i = 0;
  j = 0;
  for (std::uint8_t& b : out) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    b = s[static_cast<std::uint8_t>(s[i] + s[j])];
  }
  return out;
}

// Master settings every target runs under.
inline constexpr std::uint8_t kMasterKey[16] = {0x5a, 0x8c, 0x1e, 0x3f, 0x9b, 0x27, 0xd4, 0x6e,
                                                0x0c, 0x71, 0xa5, 0xb2, 0xe8, 0xf3, 0xd6, 0x09};
inline constexpr std::uint8_t kMasterIV[16] = {0xc4, 0xe1, 0x9a, 0x07, 0xb3, 0x58, 0x6d, 0x2f,
                                               0x1e, 0x90, 0xa7, 0xc3, 0xd5, 0xb2, 0x48, 0x6f};
inline constexpr std::uint8_t kRid[3] = {0x00, 0x2a, 0x7e};
inline constexpr std::uint8_t kDeriveTime[7] = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x00};
inline constexpr std::uint8_t kStep1Time[7] = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x05};
inline constexpr std::uint8_t kStep2Time[7] = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x07};
// The challenges of the party played by hand.
inline constexpr Block kPeerRndA = {0x3c, 0x91, 0x0e, 0x5d, 0xa2, 0x47, 0xf8, 0x16,
                                    0x6b, 0xc0, 0x29, 0x84, 0xd3, 0x7a, 0x1f, 0xe5};
inline constexpr Block kPeerRndB = {0x88, 0x14, 0xe7, 0x3b, 0x50, 0xc9, 0x02, 0x6f,
                                    0xad, 0x35, 0x9e, 0x71, 0x26, 0xfb, 0x4c, 0xd0};

inline void set_master() { FUZZ_CHECK(auth_set_master(kMasterKey, kMasterIV) == AUTH_OK); }

// The other party of kRid, with the same per-peer key.
inline kzr::test::HandPeer hand_peer() {
  return kzr::test::HandPeer(kRid, kDeriveTime, kMasterKey, kMasterIV);
}

inline const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

inline std::string text_of(const unsigned char* text, int len) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)};
}

// An input of a handshake target: a flags byte, then the 16 bytes the operating system's source
// gives the challenge draw in the default mode, then the received text. Shorter inputs are
// skipped.
inline constexpr std::uint8_t kTimestampMode = 1;  // flag: the draw is the generator's alone
inline constexpr std::uint8_t kSourceFails = 2;    // flag: the source reports failure
inline constexpr std::size_t kRunHeader = 17;

struct Run {
  std::uint8_t flags;
  Block os_bytes;
  const std::uint8_t* text;
  int text_len;

  bool timestamp_mode() const { return (flags & kTimestampMode) != 0; }
  bool draw_fails() const { return !timestamp_mode() && (flags & kSourceFails) != 0; }
  // The challenge a draw from stamp gives when the generator starts unseeded.
  Block challenge(const std::uint8_t* stamp) const {
    Block c = rc4_draw(stamp);
    if (!timestamp_mode()) {
      for (std::size_t i = 0; i < c.size(); ++i) c[i] ^= os_bytes[i];
    }
    return c;
  }
};

inline std::optional<Run> parse_run(const std::uint8_t* data, std::size_t size) {
  if (size < kRunHeader) return std::nullopt;
  Run run{data[0], {}, data + kRunHeader, static_cast<int>(size - kRunHeader)};
  std::memcpy(run.os_bytes.data(), data + 1, run.os_bytes.size());
  return run;
}

// The header of a seed for the given flags, with fixed bytes for the source.
inline std::string run_header(std::uint8_t flags) {
  std::string header(kRunHeader, '\0');
  header[0] = static_cast<char>(flags);
  for (std::size_t i = 1; i < kRunHeader; ++i) header[i] = static_cast<char>(i * 53 + 7);
  return header;
}

// For its lifetime, challenges are drawn in the run's mode, and the operating system's source
// gives the run's bytes once (or fails).
class RunScope {
 public:
  explicit RunScope(const Run& run)
      : feed_(run.flags & kSourceFails ? std::span<const std::uint8_t>()
                                       : std::span<const std::uint8_t>(run.os_bytes)) {
    FUZZ_CHECK(auth_set_challenge_mode(run.timestamp_mode() ? AUTH_CHALLENGE_TIMESTAMP
                                                            : AUTH_CHALLENGE_OS) == AUTH_OK);
  }
  ~RunScope() { auth_set_challenge_mode(AUTH_CHALLENGE_OS); }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  kzr::test::OsRandomFeed feed_;
};

// Starts kRid's session afresh with its per-peer key derived, and the generator unseeded with
// the derivation timestamp stored, so that a draw shows in both.
inline void fresh_session() {
  releaseKey(kRid);
  FUZZ_CHECK(auth_makekey(kRid, kDeriveTime) == AUTH_OK);
  prng_set_timestamp(kDeriveTime);
  std::uint8_t none = 0;
  prng_get_bytes(&none, 0);
}

// The library as initiator has sent message 1 under the run (auth_step1 fails when the draw
// does); the text is empty then.
inline std::string initiator_sent_message1(const Run& run) {
  fresh_session();
  const RunScope scope(run);
  unsigned char m1[25];
  int n1 = 0;
  const unsigned char rc = auth_step1(kRid, kStep1Time, m1, &n1);
  FUZZ_CHECK(rc == (run.draw_fails() ? AUTH_ERR_ENCRYPT : AUTH_OK));
  const Block rnd_a = run.challenge(kStep1Time);
  FUZZ_CHECK(run.draw_fails() || std::memcmp(getSession(kRid)->pRndA, rnd_a.data(), 16) == 0);
  return text_of(m1, n1);
}

// The library as responder has answered the peer's message 1 (challenge kPeerRndA) with message
// 2 under the run (auth_step2 fails when the draw does); the text is empty then.
inline std::string responder_sent_message2(const Run& run) {
  fresh_session();
  const std::string m1 = hand_peer().message1(kPeerRndA);
  const RunScope scope(run);
  unsigned char m2[45];
  int n2 = 0;
  const unsigned char rc =
      auth_step2(kRid, kStep2Time, bytes_of(m1), static_cast<int>(m1.size()), m2, &n2);
  FUZZ_CHECK(rc == (run.draw_fails() ? AUTH_ERR_ENCRYPT : AUTH_OK));
  const Block rnd_b = run.challenge(kStep2Time);
  FUZZ_CHECK(run.draw_fails() || std::memcmp(getSession(kRid)->pRndB_Host, rnd_b.data(), 16) == 0);
  return text_of(m2, n2);
}

// A completed handshake for kRid, the library as initiator, in the timestamp mode so that every
// run holds the same session key.
inline void complete_handshake() {
  const std::string m1 = initiator_sent_message1(Run{kTimestampMode, {}, nullptr, 0});
  kzr::test::HandPeer peer = hand_peer();
  const std::string m2 = peer.answer(m1, kPeerRndB);
  FUZZ_CHECK(auth_step2_validcheck(kRid, bytes_of(m2), static_cast<int>(m2.size())) == AUTH_OK);
  unsigned char m3[25];
  int n3 = 0;
  FUZZ_CHECK(auth_step3(kRid, m3, &n3) == AUTH_OK);
  FUZZ_CHECK(peer.check_message3(text_of(m3, n3)));
}

// A copy of a session's record and flags, to show that a failed call changed nothing.
struct SessionState {
  Session record;
  auth::SessionFlags flags;

  static SessionState of(const std::uint8_t* rid) {
    Session* s = getSession(rid);
    FUZZ_CHECK(s != nullptr);
    return {*s, auth::flags_of(*s)};
  }
  bool operator==(const SessionState& o) const {
    return std::memcmp(&record, &o.record, sizeof record) == 0 &&
           flags.key_derived == o.flags.key_derived && flags.session_key == o.flags.session_key &&
           flags.responder_verified == o.flags.responder_verified &&
           flags.challenge_outstanding == o.flags.challenge_outstanding;
  }
};

// The generator's state and stored timestamp, to show that a call drew nothing.
struct GeneratorState {
  rng::State state;
  std::array<std::uint8_t, 7> stamp;

  static GeneratorState now() {
    GeneratorState g{rng::snapshot(), {}};
    std::memcpy(g.stamp.data(), prng_timestamp, g.stamp.size());
    return g;
  }
  bool operator==(const GeneratorState&) const = default;
};

// Checks a decrypting call of the protected data on arbitrary text: the decoded length decides
// the result; success gives the OpenSSL decryption under key and iv (null key: no key is held, so
// any text that decodes fails) and encrypts back to the canonical text; failure writes nothing.
// Both calls take (src, nSrc, dst, nDst).
template <typename Decrypt, typename Encrypt>
void check_decrypting_call(const std::uint8_t* text, std::size_t size, const std::uint8_t* key,
                           const std::uint8_t* iv, Decrypt decrypt, Encrypt encrypt) {
  constexpr int kUnset = -7;
  GuardedBuffer out(3 * size / 4);
  int n = kUnset;
  const unsigned char rc = decrypt(text, static_cast<int>(size), out.data(), &n);

  const Decoded decoded = reference_decode(text, size);
  const std::size_t d = decoded.bytes.size();
  if (!decoded.valid || d == 0) {
    FUZZ_CHECK(rc == AUTH_ERR_DECODE);
  } else if (d % 16 != 0 || key == nullptr) {
    FUZZ_CHECK(rc == AUTH_ERR_DECRYPT);
  } else {
    FUZZ_CHECK(rc == AUTH_OK);
  }
  if (rc != AUTH_OK) {
    FUZZ_CHECK(n == kUnset);
    FUZZ_CHECK(out.untouched_from(0));
    return;
  }
  FUZZ_CHECK(n == static_cast<int>(d));
  const Bytes plain = cbc128_decrypt(key, iv, decoded.bytes);
  FUZZ_CHECK(std::memcmp(out.data(), plain.data(), d) == 0);
  FUZZ_CHECK(out.untouched_from(d));

  const std::string canonical = reference_encode(decoded.bytes.data(), d);
  GuardedBuffer again(canonical.size() + 1);
  int m = kUnset;
  FUZZ_CHECK(encrypt(out.data(), n, again.data(), &m) == AUTH_OK);
  FUZZ_CHECK(m == static_cast<int>(canonical.size()));
  FUZZ_CHECK(std::memcmp(again.data(), canonical.data(), canonical.size()) == 0);
  FUZZ_CHECK(again.data()[canonical.size()] == 0);
  FUZZ_CHECK(again.untouched_from(canonical.size() + 1));
}

}  // namespace fuzz

#endif
