// Shared pieces of the auth unit tests: OpenSSL as the independent oracle (AES, RC4, Base64), a
// fixture that owns its RIDs, the master settings and the generator state, and helpers that look
// at sessions without creating them.
#ifndef KZR_TESTS_AUTH_AUTH_FIXTURE_H
#define KZR_TESTS_AUTH_AUTH_FIXTURE_H

#include <gtest/gtest.h>
#if KZR_TEST_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kzr_api.h"
#include "kzr_internal.h"
#include "prng.h"
#include "support/hand_peer.h"
#include "support/hex.h"
#include "support/oracle.h"

namespace kzr::test {

using Rid = std::array<std::uint8_t, 3>;
using Stamp = std::array<std::uint8_t, 7>;
using Block = std::array<std::uint8_t, 16>;

// Master settings of every auth test (arbitrary values; nothing depends on them).
inline const Block kMasterKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
inline const Block kMasterIV = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// ----- OpenSSL oracle ------------------------------------------------------------------------

#if KZR_TEST_OPENSSL
// AES-CBC (ECB when iv is empty) without padding; data must be whole blocks.
inline Bytes openssl_aes(bool encrypt, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> iv, std::span<const std::uint8_t> data) {
  const EVP_CIPHER* cipher = nullptr;
  if (iv.empty()) {
    cipher = key.size() == 16   ? EVP_aes_128_ecb()
             : key.size() == 24 ? EVP_aes_192_ecb()
                                : EVP_aes_256_ecb();
  } else {
    cipher = key.size() == 16   ? EVP_aes_128_cbc()
             : key.size() == 24 ? EVP_aes_192_cbc()
                                : EVP_aes_256_cbc();
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int len = 0;
  int tail = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                        encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "OpenSSL AES failed";
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// The first n bytes of the RC4 keystream under key (OpenSSL's legacy provider).
inline Bytes openssl_rc4_keystream(std::span<const std::uint8_t> key, std::size_t n) {
  // Loading a provider by hand stops the default one from loading on its own; AES needs it.
  static OSSL_PROVIDER* const base = OSSL_PROVIDER_load(nullptr, "default");
  static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  EXPECT_NE(base, nullptr);
  EXPECT_NE(legacy, nullptr) << "OpenSSL legacy provider (RC4) unavailable";
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", "provider=legacy");
  EXPECT_NE(rc4, nullptr);
  Bytes zeros(n);
  Bytes out(n);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned key_len = static_cast<unsigned>(key.size());
  const bool ok = rc4 != nullptr &&
                  EVP_CipherInit_ex2(ctx, rc4, nullptr, nullptr, 1, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key_len)) == 1 &&
                  EVP_CipherInit_ex2(ctx, nullptr, key.data(), nullptr, 1, nullptr) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(n)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  EXPECT_TRUE(ok) << "OpenSSL RC4 failed";
  return out;
}

inline std::string openssl_base64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

inline Bytes openssl_unbase64(const std::string& text) {
  Bytes out(text.size());
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  EXPECT_GE(len, 0) << "OpenSSL cannot decode " << text;
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

#else
// Without OpenSSL: nothing, for fixtures that compute their expectations before the test skips;
// a test that compares with these without skipping fails.
inline Bytes openssl_aes(bool, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t>) {
  return {};
}

inline Bytes openssl_rc4_keystream(std::span<const std::uint8_t>, std::size_t) { return {}; }

inline std::string openssl_base64(std::span<const std::uint8_t>) { return {}; }

inline Bytes openssl_unbase64(const std::string&) { return {}; }
#endif

// The per-peer key: AES-128(master key, (RID, timestamp, 6 zero bytes) XOR master IV).
inline Bytes expected_auth_key(const Rid& rid, const Stamp& stamp,
                               const Block& master_key = kMasterKey,
                               const Block& master_iv = kMasterIV) {
  Block block{};
  std::memcpy(block.data(), rid.data(), 3);
  std::memcpy(block.data() + 3, stamp.data(), 7);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] ^= master_iv[i];
  return openssl_aes(true, master_key, {}, block);
}

// ----- sessions ------------------------------------------------------------------------------

// The node of rid, or nullptr; never creates one.
inline SessionList find_node(const Rid& rid) {
  for (SessionList node = auth::session_list(); node != nullptr; node = node->next) {
    if (std::memcmp(node->self.pRID, rid.data(), 3) == 0) return node;
  }
  return nullptr;
}

inline std::vector<Rid> table_rids() {
  std::vector<Rid> rids;
  for (SessionList node = auth::session_list(); node != nullptr; node = node->next) {
    rids.push_back({node->self.pRID[0], node->self.pRID[1], node->self.pRID[2]});
  }
  return rids;
}

// A copy of a session's record and flags, for "nothing changed" checks.
struct SessionState {
  Session record;
  auth::SessionFlags flags;

  bool operator==(const SessionState& o) const {
    return std::memcmp(&record, &o.record, sizeof record) == 0 &&
           flags.key_derived == o.flags.key_derived && flags.session_key == o.flags.session_key &&
           flags.responder_verified == o.flags.responder_verified &&
           flags.challenge_outstanding == o.flags.challenge_outstanding;
  }
};

inline SessionState state_of(const Rid& rid) {
  SessionList node = find_node(rid);
  EXPECT_NE(node, nullptr) << "no session for RID " << to_hex(rid);
  SessionState state{};
  if (node != nullptr) state = {node->self, node->flags};
  return state;
}

inline bool is_zeroed_session(const Rid& rid) {
  SessionList node = find_node(rid);
  if (node == nullptr) return false;
  Session zero{};
  std::memcpy(zero.pRID, rid.data(), 3);
  return std::memcmp(&node->self, &zero, sizeof zero) == 0 && !node->flags.key_derived &&
         !node->flags.session_key && !node->flags.responder_verified &&
         !node->flags.challenge_outstanding;
}

// ----- allocation --------------------------------------------------------------------------

// Replaces the unit's allocator for one scope: every request fails and is counted.
class FailingAllocator {
 public:
  FailingAllocator() : saved_(auth::g_allocate) {
    calls_ = 0;
    auth::g_allocate = [](std::size_t) -> void* {
      ++calls_;
      return nullptr;
    };
  }
  ~FailingAllocator() { auth::g_allocate = saved_; }
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;
  static int calls() { return calls_; }

 private:
  inline static int calls_ = 0;
  auth::AllocateFn saved_;
};

// ----- the generator -----------------------------------------------------------------------

// Leaves the generator unseeded: its next draw starts from the stored timestamp.
inline void reset_generator() {
  std::uint8_t unused = 0;
  prng_get_bytes(&unused, 0);
}

// Puts the generator into a keyed stream; untouched() then tells whether anything drew from it,
// seeded it or stored a timestamp since. Leaves the generator unseeded when it goes.
class GeneratorProbe {
 public:
  GeneratorProbe() {
    std::memcpy(stamp_.data(), prng_timestamp, stamp_.size());
    prng_seed_bytes(kKey.data(), kKey.size());
  }
  ~GeneratorProbe() { reset_generator(); }
  GeneratorProbe(const GeneratorProbe&) = delete;
  GeneratorProbe& operator=(const GeneratorProbe&) = delete;
  bool untouched() const {
    const bool same_stamp = std::memcmp(stamp_.data(), prng_timestamp, stamp_.size()) == 0;
    return same_stamp && prng_get_octet() == kFirstOctet;
  }

 private:
  // RFC 6229's 40-bit key and the first octet of its keystream, so that the probe needs no
  // oracle and runs where the target has no OpenSSL.
  static constexpr std::array<std::uint8_t, 5> kKey = {0x01, 0x02, 0x03, 0x04, 0x05};
  static constexpr std::uint8_t kFirstOctet = 0xb2;
  Stamp stamp_{};
};

// ----- challenges and a peer played by hand ---------------------------------------------------

// Challenges from the generator alone while it lives, so that messages follow from their
// timestamps; the default mode comes back when it goes.
class TimestampChallenges {
 public:
  TimestampChallenges() { EXPECT_EQ(auth_set_challenge_mode(AUTH_CHALLENGE_TIMESTAMP), AUTH_OK); }
  ~TimestampChallenges() { auth_set_challenge_mode(AUTH_CHALLENGE_OS); }
  TimestampChallenges(const TimestampChallenges&) = delete;
  TimestampChallenges& operator=(const TimestampChallenges&) = delete;
};

enum class Role { kInitiator, kResponder };

// The three texts of a handshake and the session key the library stored.
struct HandshakeRun {
  std::string message1, message2, message3;
  Bytes session_key;
};

// Runs a whole handshake for rid, whose per-peer key the library has derived, with the library
// in `role` and `peer` playing the other party: the library draws its challenge from `stamp`, the
// peer's challenge is `peer_challenge`. Fails the test at the first step that does not pass and
// gives back what ran until then; the session key must be the one the peer composes.
inline HandshakeRun run_against(HandPeer& peer, std::span<const std::uint8_t> rid, Role role,
                                std::span<const std::uint8_t> stamp,
                                std::span<const std::uint8_t> peer_challenge) {
  HandshakeRun run;
  Block challenge{};
  if (rid.size() != 3 || stamp.size() != 7 || peer_challenge.size() != challenge.size()) {
    ADD_FAILURE() << "an RID, a timestamp and a challenge have 3, 7 and 16 bytes";
    return run;
  }
  std::memcpy(challenge.data(), peer_challenge.data(), challenge.size());
  unsigned char out[45];
  int len = 0;
  auto text = [&] {
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  };
  auto in = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  auto size = [](const std::string& s) { return static_cast<int>(s.size()); };
  auto passed = [](bool ok, const char* step) {
    EXPECT_TRUE(ok) << step << " did not pass";
    return ok;
  };
  if (role == Role::kInitiator) {
    if (!passed(auth_step1(rid.data(), stamp.data(), out, &len) == AUTH_OK, "auth_step1")) {
      return run;
    }
    run.message1 = text();
    run.message2 = peer.answer(run.message1, challenge);
    if (!passed(!run.message2.empty(), "the peer's answer") ||
        !passed(auth_step2_validcheck(rid.data(), in(run.message2), size(run.message2)) == AUTH_OK,
                "auth_step2_validcheck") ||
        !passed(auth_step3(rid.data(), out, &len) == AUTH_OK, "auth_step3")) {
      return run;
    }
    run.message3 = text();
    if (!passed(peer.check_message3(run.message3), "the peer's check of message 3")) return run;
  } else {
    run.message1 = peer.message1(challenge);
    if (!passed(auth_step2(rid.data(), stamp.data(), in(run.message1), size(run.message1), out,
                           &len) == AUTH_OK,
                "auth_step2")) {
      return run;
    }
    run.message2 = text();
    if (!passed(peer.check_message2(run.message2), "the peer's check of message 2")) return run;
    run.message3 = peer.message3();
    if (!passed(auth_step3_validcheck(rid.data(), in(run.message3), size(run.message3)) == AUTH_OK,
                "auth_step3_validcheck")) {
      return run;
    }
  }
  const std::uint8_t* key = getSession(rid.data())->pAuthSessonKey;
  run.session_key.assign(key, key + 16);
  const Block theirs = peer.session_key();
  EXPECT_EQ(run.session_key, Bytes(theirs.begin(), theirs.end())) << "the parties disagree";
  return run;
}

// ----- fixture -----------------------------------------------------------------------------

// Sets the master settings, leaves the generator unseeded, and releases every RID the test named
// through rid() when it ends, so any test order passes.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(auth_set_master(kMasterKey.data(), kMasterIV.data()), AUTH_OK);
    reset_generator();
  }
  void TearDown() override {
    for (const Rid& r : rids_) releaseKey(r.data());
    for (const Rid& r : rids_) EXPECT_EQ(find_node(r), nullptr);
    reset_generator();
  }
  Rid rid(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const Rid r{a, b, c};
    rids_.push_back(r);
    return r;
  }

 private:
  std::vector<Rid> rids_;
};

}  // namespace kzr::test

#endif
