// The other party of a handshake, played by hand: it holds the per-peer key and builds or checks
// the messages itself (the library's CBC helper and Base64), with no session of its own. A party
// must not run both roles under one per-peer key, so code that needs both sides in one process
// runs one role through the library and plays the other with this.
#ifndef KZR_TESTS_SUPPORT_HAND_PEER_H
#define KZR_TESTS_SUPPORT_HAND_PEER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "kzr_internal.h"

namespace kzr::test {

class HandPeer {
 public:
  using Block = std::array<std::uint8_t, 16>;

  // The per-peer key of auth_makekey: AES-128 of (RID, timestamp, six zeros) XOR IV, under the
  // master key, chained from the master IV.
  HandPeer(const std::uint8_t* rid, const std::uint8_t* derive_stamp,
           const std::uint8_t* master_key, const std::uint8_t* master_iv) {
    std::memcpy(master_iv_.data(), master_iv, 16);
    Block block{};
    std::memcpy(block.data(), rid, 3);
    std::memcpy(block.data() + 3, derive_stamp, 7);
    alg_AES_CBC(1, master_iv, master_key, 128, block.data(), 16, key_.data());
  }

  const Block& key() const { return key_; }
  const Block& rnd_a() const { return rnd_a_; }
  const Block& rnd_b() const { return rnd_b_; }

  // The session key both sides compose from RndA and RndB.
  Block session_key() const {
    Block out;
    for (std::size_t i = 0; i < 16; ++i) out[i] = (i / 4) % 2 == 0 ? rnd_a_[i] : rnd_b_[i];
    return out;
  }

  // ----- as initiator, towards the library's responder -----

  // Message 1 for the challenge rnd_a.
  std::string message1(const Block& rnd_a) {
    rnd_a_ = rnd_a;
    return seal(rnd_a_.data(), 16);
  }

  // Checks message 2 against RndA and keeps RndB; false for a wrong proof or form.
  bool check_message2(const std::string& text) {
    std::uint8_t plain[32];
    if (!open(text, plain, 32)) return false;
    Block proof = rnd_a_;
    LeftRotate(proof.data(), 16);
    if (std::memcmp(proof.data(), plain + 16, 16) != 0) return false;
    std::memcpy(rnd_b_.data(), plain, 16);
    return true;
  }

  // Message 3: the proof of RndB.
  std::string message3() const {
    Block proof = rnd_b_;
    LeftRotate(proof.data(), 16);
    return seal(proof.data(), 16);
  }

  // ----- as responder, towards the library's initiator -----

  // Message 2 answering message 1 with the challenge rnd_b; empty when message 1 does not open.
  std::string answer(const std::string& message1, const Block& rnd_b) {
    if (!open(message1, rnd_a_.data(), 16)) return {};
    rnd_b_ = rnd_b;
    std::uint8_t plain[32];
    std::memcpy(plain, rnd_b_.data(), 16);
    std::memcpy(plain + 16, rnd_a_.data(), 16);
    LeftRotate(plain + 16, 16);
    return seal(plain, 32);
  }

  // Checks message 3 against RndB.
  bool check_message3(const std::string& text) const {
    Block plain;
    if (!open(text, plain.data(), 16)) return false;
    Block proof = rnd_b_;
    LeftRotate(proof.data(), 16);
    return plain == proof;
  }

 private:
  std::string seal(const std::uint8_t* plain, std::size_t len) const {
    std::uint8_t cipher[32];
    alg_AES_CBC(1, master_iv_.data(), key_.data(), 128, plain, static_cast<std::uint32_t>(len),
                cipher);
    unsigned char text[45];
    const int chars = b64(1, cipher, text, static_cast<int>(len));
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(chars)};
  }

  // Decodes and decrypts a text of exactly len bytes into out.
  bool open(const std::string& text, std::uint8_t* out, std::size_t len) const {
    unsigned char decoded[64] = {};
    if (text.size() > 4 * (len / 3 + 1)) return false;
    const int n = b64(0, reinterpret_cast<const unsigned char*>(text.data()), decoded,
                      static_cast<int>(text.size()));
    return n == static_cast<int>(len) &&
           alg_AES_CBC(0, master_iv_.data(), key_.data(), 128, decoded,
                       static_cast<std::uint32_t>(len), out) != 0;
  }

  Block key_{};
  Block master_iv_{};
  Block rnd_a_{};
  Block rnd_b_{};
};

}  // namespace kzr::test

#endif
