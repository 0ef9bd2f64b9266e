// The other party of a handshake, played by hand: it derives the per-peer key and builds or checks
// the messages itself, with the library's exported block cipher calls and the program's own Base64
// codec, and keeps no session in the library. A party never runs both roles under one per-peer key,
// so a program that needs both sides in one process runs one role through the library and plays the
// other with this.
#ifndef KZR_TOOLS_KZR_HAND_PEER_H
#define KZR_TOOLS_KZR_HAND_PEER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "constant_time.h"
#include "kzr.h"

namespace cli {

class HandPeer {
 public:
  using Block = std::array<std::uint8_t, 16>;

  // The per-peer key of auth_makekey: AES-128-CBC of (RID, timestamp, six zeros) under the master
  // key from the master IV.
  HandPeer(const std::uint8_t* rid, const std::uint8_t* derive_stamp,
           const std::uint8_t* master_key, const std::uint8_t* master_iv) {
    std::memcpy(master_iv_.data(), master_iv, 16);
    Block block{};
    std::memcpy(block.data(), rid, 3);
    std::memcpy(block.data() + 3, derive_stamp, 7);
    derived_ = cbc(true, master_key, block.data(), 16, key_.data());
  }
  ~HandPeer() {
    explicit_bzero(key_.data(), key_.size());
    explicit_bzero(rnd_a_.data(), rnd_a_.size());
    explicit_bzero(rnd_b_.data(), rnd_b_.size());
  }
  HandPeer(const HandPeer&) = delete;
  HandPeer& operator=(const HandPeer&) = delete;

  // The session key both sides compose from RndA and RndB: alternate four-byte pieces.
  Block session_key() const {
    Block out;
    for (std::size_t i = 0; i < 16; ++i) out[i] = (i / 4) % 2 == 0 ? rnd_a_[i] : rnd_b_[i];
    return out;
  }

  // ----- as initiator, towards the library's responder; "" when the cipher fails -----

  std::string message1(const Block& rnd_a) {
    rnd_a_ = rnd_a;
    return seal(rnd_a_.data(), 16);
  }

  // Checks message 2 against RndA and keeps RndB.
  bool check_message2(std::string_view text) {
    std::uint8_t plain[32];
    const Block proof = proof_of(rnd_a_);
    const bool ok = open(text, plain, 32) && ct_equal({plain + 16, 16}, proof);
    if (ok) std::memcpy(rnd_b_.data(), plain, 16);
    explicit_bzero(plain, sizeof plain);
    return ok;
  }

  std::string message3() const {
    const Block proof = proof_of(rnd_b_);
    return seal(proof.data(), 16);
  }

  // ----- as responder, towards the library's initiator -----

  // Message 2 answering message 1 with the challenge rnd_b; "" when message 1 does not open.
  std::string answer(std::string_view message1, const Block& rnd_b) {
    if (!open(message1, rnd_a_.data(), 16)) return {};
    rnd_b_ = rnd_b;
    std::uint8_t plain[32];
    const Block proof = proof_of(rnd_a_);
    std::memcpy(plain, rnd_b_.data(), 16);
    std::memcpy(plain + 16, proof.data(), 16);
    std::string text = seal(plain, 32);
    explicit_bzero(plain, sizeof plain);
    return text;
  }

  bool check_message3(std::string_view text) const {
    Block plain;
    return open(text, plain.data(), 16) && ct_equal(plain, proof_of(rnd_b_));
  }

  // Reads back certificate data of len bytes that the library protected under the session key.
  bool read_cert_data(std::string_view text, std::uint8_t* out, std::size_t len) const {
    Block key = session_key();
    const bool ok = open(key.data(), text, out, len);
    explicit_bzero(key.data(), key.size());
    return ok;
  }

 private:
  // The proof of a challenge: the 16 bytes as one number shifted left by one bit.
  static Block proof_of(const Block& challenge) {
    Block out;
    for (std::size_t i = 0; i < 16; ++i) {
      out[i] = static_cast<std::uint8_t>(challenge[i] << 1 | (i < 15 ? challenge[i + 1] >> 7 : 0));
    }
    return out;
  }

  // AES-128-CBC from the master IV on a context of its own, as every message is chained.
  bool cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* in, std::size_t len,
           std::uint8_t* out) const {
    AesCtx ctx{};
    const auto n = static_cast<unsigned>(len);
    const bool ok = AesCtxIni(&ctx, master_iv_.data(), key, 16, 1) == 0 &&
                    (encrypt ? AesEncrypt(&ctx, in, out, n) : AesDecrypt(&ctx, in, out, n)) ==
                        static_cast<int>(n);
    explicit_bzero(&ctx, sizeof ctx);
    return ok;
  }

  std::string seal(const std::uint8_t* plain, std::size_t len) const {
    std::uint8_t cipher[32];
    return derived_ && cbc(true, key_.data(), plain, len, cipher) ? base64_encode({cipher, len})
                                                                  : std::string();
  }

  // Decodes and decrypts a text of exactly len bytes under key into out.
  bool open(const std::uint8_t* key, std::string_view text, std::uint8_t* out,
            std::size_t len) const {
    std::vector<std::uint8_t> cipher(len);
    return derived_ && base64_decode(text, cipher) && cbc(false, key, cipher.data(), len, out);
  }
  bool open(std::string_view text, std::uint8_t* out, std::size_t len) const {
    return open(key_.data(), text, out, len);
  }

  Block key_{};
  Block master_iv_{};
  Block rnd_a_{};
  Block rnd_b_{};
  bool derived_ = false;
};

inline std::string_view text_of(const unsigned char* text, int len) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)};
}

inline const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The library's initiator steps for rid, whose per-peer key is derived, towards peer, which
// answers with its challenge; true when both proofs check out.
inline bool initiate(const std::uint8_t* rid, const std::uint8_t* stamp, HandPeer& peer,
                     const HandPeer::Block& challenge) {
  unsigned char m1[25];
  unsigned char m3[25];
  int n1 = 0;
  int n3 = 0;
  if (auth_step1(rid, stamp, m1, &n1) != AUTH_OK) return false;
  const std::string m2 = peer.answer(text_of(m1, n1), challenge);
  return !m2.empty() &&
         auth_step2_validcheck(rid, bytes_of(m2), static_cast<int>(m2.size())) == AUTH_OK &&
         auth_step3(rid, m3, &n3) == AUTH_OK && peer.check_message3(text_of(m3, n3));
}

// The library's responder steps, through the KZR_ exports, towards peer, which opens with its
// challenge.
inline bool respond(const std::uint8_t* rid, const std::uint8_t* stamp, HandPeer& peer,
                    const HandPeer::Block& challenge) {
  const std::string m1 = peer.message1(challenge);
  unsigned char m2[45];
  int n2 = 0;
  if (m1.empty() ||
      KZR_auth_step2(rid, stamp, bytes_of(m1), static_cast<int>(m1.size()), m2, &n2) != AUTH_OK ||
      !peer.check_message2(text_of(m2, n2))) {
    return false;
  }
  const std::string m3 = peer.message3();
  return !m3.empty() &&
         KZR_auth_step3_validcheck(rid, bytes_of(m3), static_cast<int>(m3.size())) == AUTH_OK;
}

}  // namespace cli

#endif
