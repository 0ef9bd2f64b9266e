// Every heap block of the auth unit (session nodes, protected-data scratch buffers) holds only
// zero bytes at the moment it is freed, on success and failure paths alike, and nothing is taken
// from the heap past the unit's allocation seam, so the watch sees every block.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "allocation_watch.h"
#include "auth/kzr_internal.h"
#include "kzr_api.h"
#include "kzrdll.h"
#include "support/hand_peer.h"

namespace kzr::test {
namespace {

using Rid = std::array<std::uint8_t, 3>;
using Stamp = std::array<std::uint8_t, 7>;

constexpr std::uint8_t kMasterKey[16] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93,
                                         0x23, 0x84, 0x62, 0x64, 0x33, 0x83, 0x27, 0x95};
constexpr std::uint8_t kMasterIV[16] = {0x27, 0x18, 0x28, 0x18, 0x28, 0x45, 0x90, 0x45,
                                        0x23, 0x53, 0x60, 0x28, 0x74, 0x71, 0x35, 0x26};
constexpr Stamp kDeriveTime = {0x20, 0x26, 0x01, 0x02, 0x03, 0x04, 0x05};
constexpr Stamp kStep1Time = {0x20, 0x26, 0x01, 0x02, 0x03, 0x04, 0x06};
constexpr Stamp kStep2Time = {0x20, 0x26, 0x01, 0x02, 0x03, 0x04, 0x07};
constexpr HandPeer::Block kPeerChallenge = {0x93, 0x0e, 0x51, 0xc4, 0x2f, 0xb8, 0x67, 0x1a,
                                            0xd5, 0x3c, 0x80, 0x49, 0xf2, 0x06, 0xab, 0x7d};

std::string text_of(const unsigned char* text, int len) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)};
}
const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
int length_of(const std::string& text) { return static_cast<int>(text.size()); }

constexpr const char* kNoWatch =
    "free is replaced by the tool running this test (valgrind), so no free reaches the watch";

// Result codes of the calls in a watched run, in fixed room: the run itself must not allocate.
class Codes {
 public:
  void push_back(int code) { codes_.at(count_++) = code; }
  std::size_t size() const { return count_; }
  // "0 0 1 ..." when some code is not AUTH_OK, else empty.
  std::string failures() const {
    std::string all;
    bool failed = false;
    for (std::size_t i = 0; i < count_; ++i) {
      failed = failed || codes_[i] != AUTH_OK;
      all += std::to_string(codes_[i]) + ' ';
    }
    return failed ? all : std::string();
  }

 private:
  std::array<int, 32> codes_{};
  std::size_t count_ = 0;
};

class SecretHygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!watch_.sees_frees()) GTEST_SKIP() << kNoWatch;
    ASSERT_EQ(auth_set_master(kMasterKey, kMasterIV), AUTH_OK);
  }
  // Every test ends with every block it caused checked, also when it stopped half-way.
  void TearDown() override {
    for (const Rid& rid : rids_) releaseKey(rid.data());
    if (watch_.sees_frees()) expect_every_block_wiped();
  }

  const std::uint8_t* rid(std::uint8_t n) {
    rids_.push_back({0x9e, 0x11, n});
    return rids_.back().data();
  }

  enum class Role { kInitiator, kResponder };

  // A handshake for rid up to the session key, the library in one role (the responder through the
  // KZR_ exports) and the other party played by hand. Only the library's calls run under the
  // watch, as the party played by hand allocates; their codes are appended.
  void handshake(const std::uint8_t* rid, Role role, Codes& codes) {
    HandPeer peer(rid, kDeriveTime.data(), kMasterKey, kMasterIV);
    unsigned char sent[45];  // the library's latest message
    int n_sent = 0;
    watch_.run([&] { codes.push_back(auth_makekey(rid, kDeriveTime.data())); });
    if (role == Role::kInitiator) {
      watch_.run([&] { codes.push_back(auth_step1(rid, kStep1Time.data(), sent, &n_sent)); });
      const std::string m2 = peer.answer(text_of(sent, n_sent), kPeerChallenge);
      watch_.run([&] {
        codes.push_back(auth_step2_validcheck(rid, bytes_of(m2), length_of(m2)));
        codes.push_back(auth_step3(rid, sent, &n_sent));
      });
      EXPECT_TRUE(peer.check_message3(text_of(sent, n_sent)));
    } else {
      const std::string m1 = peer.message1(kPeerChallenge);
      watch_.run([&] {
        codes.push_back(KZR_auth_step2(rid, kStep2Time.data(), bytes_of(m1), length_of(m1), sent,
                                       &n_sent));
      });
      EXPECT_TRUE(peer.check_message2(text_of(sent, n_sent)));
      const std::string m3 = peer.message3();
      watch_.run(
          [&] { codes.push_back(KZR_auth_step3_validcheck(rid, bytes_of(m3), length_of(m3))); });
    }
  }

  void expect_every_block_wiped() const {
    for (const FreedBlock& b : watch_.freed()) {
      EXPECT_EQ(b.nonzero_bytes, 0U) << "a block of " << b.size << " bytes was freed unwiped";
    }
    EXPECT_EQ(watch_.heap_allocations(), watch_.seam_allocations())
        << "the library took heap memory past its allocation seam";
    EXPECT_EQ(watch_.live(), 0U) << "blocks still allocated after every RID was released";
  }

  std::size_t freed_of_size(std::size_t size) const {
    std::size_t n = 0;
    for (const FreedBlock& b : watch_.freed()) n += b.size == size ? 1 : 0;
    return n;
  }

  AllocationWatch watch_;
  std::deque<Rid> rids_;  // keeps the RIDs in place as it grows
};

// The watch itself: a dirty block freed is seen as dirty, a wiped one as clean, and heap memory
// taken outside the seam is counted.
TEST(AllocationWatch, SeesDirtyFreesAndBypassingAllocations) {
  AllocationWatch watch;
  if (!watch.sees_frees()) GTEST_SKIP() << kNoWatch;
  void* (*volatile raw_malloc)(std::size_t) = std::malloc;
  void (*volatile raw_free)(void*) = std::free;
  auto* dirty = static_cast<std::uint8_t*>(auth::g_allocate(32));
  auto* clean = static_cast<std::uint8_t*>(auth::g_allocate(8));
  ASSERT_NE(dirty, nullptr);
  ASSERT_NE(clean, nullptr);
  for (std::size_t i = 0; i < 32; ++i) dirty[i] = i % 4 == 0 ? 0 : 0x5a;
  for (std::size_t i = 0; i < 8; ++i) clean[i] = 0;
  raw_free(dirty);
  raw_free(clean);
  void* bypass = nullptr;
  watch.run([&] { bypass = raw_malloc(16); });
  raw_free(bypass);

  const std::vector<FreedBlock> freed = watch.freed();
  ASSERT_EQ(freed.size(), 2U);
  EXPECT_EQ(freed[0].size, 32U);
  EXPECT_EQ(freed[0].nonzero_bytes, 24U);
  EXPECT_EQ(freed[1].size, 8U);
  EXPECT_EQ(freed[1].nonzero_bytes, 0U);
  EXPECT_EQ(watch.heap_allocations(), 1U);
  EXPECT_EQ(watch.seam_allocations(), 2U);
}

// Handshake, cert data and user information of several lengths, in place too, then release:
// the node and every scratch buffer go back wiped.
TEST_F(SecretHygiene, CompleteExchangeFreesOnlyWipedBlocks) {
  const std::uint8_t* peer = rid(1);
  Codes codes;
  handshake(peer, Role::kResponder, codes);
  watch_.run([&] {
    for (const int len : {16, 48, 160}) {
      unsigned char data[160];
      unsigned char text[4 * ((160 + 2) / 3) + 1];
      unsigned char back[160];
      int n_text = 0;
      int n_back = 0;
      for (int i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
      codes.push_back(KZR_encryptCertData(peer, data, len, text, &n_text));
      codes.push_back(decryptCertData(peer, text, n_text, back, &n_back));
      codes.push_back(encryptUserInfo(data, len, text, &n_text));
      codes.push_back(decryptUserInfo(text, n_text, text, &n_back));  // in place
    }
    releaseKey(peer);
  });
  EXPECT_EQ(codes.size(), 15U);
  EXPECT_EQ(codes.failures(), "");
  EXPECT_EQ(freed_of_size(SIZE_SESSION_LIST), 1U);
  // Twelve protected-data calls, each with a scratch buffer of its own.
  EXPECT_EQ(watch_.freed().size(), 13U);
}

// Failing protected-data calls free their scratch buffer wiped too, also when it already holds
// decoded bytes: a text of 15 bytes, a text that breaks after a complete group, cert data for a
// peer without a session key.
struct FailingCall {
  const char* name;
  bool cert_data;       // decryptCertData / encryptCertData, else the user-information calls
  bool with_handshake;  // the peer holds a session key
  bool decrypt;
  std::string input;  // text to decrypt, or data to encrypt
  int expected;
};

void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }

class SecretHygieneOnFailure : public SecretHygiene,
                               public ::testing::WithParamInterface<FailingCall> {};

TEST_P(SecretHygieneOnFailure, ScratchBufferIsWipedBeforeFree) {
  const FailingCall& c = GetParam();
  const std::uint8_t* peer = rid(2);
  const auto* in = reinterpret_cast<const unsigned char*>(c.input.data());
  const int n = static_cast<int>(c.input.size());
  std::vector<unsigned char> out(c.input.size() * 2 + 8);
  int n_out = -1;
  Codes setup;
  if (c.with_handshake) handshake(peer, Role::kResponder, setup);
  int rc = -1;
  watch_.run([&] {
    if (c.cert_data) {
      rc = c.decrypt ? decryptCertData(peer, in, n, out.data(), &n_out)
                     : encryptCertData(peer, in, n, out.data(), &n_out);
    } else {
      rc = c.decrypt ? decryptUserInfo(in, n, out.data(), &n_out)
                     : encryptUserInfo(in, n, out.data(), &n_out);
    }
    releaseKey(peer);
  });
  EXPECT_EQ(setup.failures(), "");
  EXPECT_EQ(rc, c.expected);
  EXPECT_EQ(n_out, -1);
  EXPECT_GE(watch_.freed().size(), 1U) << "no block was freed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretHygieneOnFailure,
    ::testing::Values(
        FailingCall{"cert_15_bytes", true, true, true, "AAECAwQFBgcICQoLDA0O", AUTH_ERR_DECRYPT},
        FailingCall{"cert_no_session_key", true, false, true,
                    "AAECAwQFBgcICQoLDA0ODw==", AUTH_ERR_DECRYPT},
        FailingCall{"cert_bad_character", true, true, true,
                    "AAECAwQFBgcICQoLDA0O Dw==", AUTH_ERR_DECODE},
        FailingCall{"cert_ragged_data", true, true, false, std::string(17, 'x'), AUTH_ERR_ENCRYPT},
        FailingCall{"cert_encrypt_no_session_key", true, false, false, std::string(16, 'x'),
                    AUTH_ERR_ENCRYPT},
        FailingCall{"user_15_bytes", false, false, true, "AAECAwQFBgcICQoLDA0O", AUTH_ERR_DECRYPT},
        FailingCall{"user_line_break", false, false, true,
                    "AAECAwQFBgcICQoLDA0ODw\n==", AUTH_ERR_DECODE},
        FailingCall{"user_ragged_data", false, false, false, std::string(33, 'x'),
                    AUTH_ERR_ENCRYPT}),
    [](const ::testing::TestParamInfo<FailingCall>& info) { return std::string(info.param.name); });

// Nodes released from the front, the middle and the end of the table are wiped, whatever they
// held: a bare derived key, a half-done handshake, a complete one.
TEST_F(SecretHygiene, ReleasedNodesAreWipedWherever) {
  const std::uint8_t* first = rid(3);
  const std::uint8_t* middle = rid(4);
  const std::uint8_t* last = rid(5);
  Codes codes;
  watch_.run([&] {
    codes.push_back(auth_makekey(first, kDeriveTime.data()));
    unsigned char m1[25];
    int n1 = 0;
    codes.push_back(auth_makekey(middle, kDeriveTime.data()));
    codes.push_back(auth_step1(middle, kStep1Time.data(), m1, &n1));
  });
  handshake(last, Role::kInitiator, codes);
  watch_.run([&] {
    releaseKey(middle);
    releaseKey(first);
    releaseKey(last);
  });
  EXPECT_EQ(codes.size(), 7U);
  EXPECT_EQ(codes.failures(), "");
  EXPECT_EQ(freed_of_size(SIZE_SESSION_LIST), 3U);
}

// A table that outgrows its first index takes larger ones through the seam; the ones it leaves
// and the last one, freed when the table empties, are wiped like every other block.
TEST_F(SecretHygiene, GrownIndexIsFreedWipedWhenTheTableEmpties) {
  constexpr std::uint32_t kSessions = 1500;  // several sizes of index past the first
  const auto rid_at = [](std::uint32_t i) {
    return Rid{0x9f, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  };
  std::uint32_t failed = 0;
  watch_.run([&] {
    for (std::uint32_t i = 0; i < kSessions; ++i) {
      const Rid r = rid_at(i);
      failed += auth_makekey(r.data(), kDeriveTime.data()) == AUTH_OK ? 0 : 1;
    }
    for (std::uint32_t i = 0; i < kSessions; ++i) releaseKey(rid_at(i).data());
  });
  EXPECT_EQ(failed, 0U);
  EXPECT_EQ(freed_of_size(SIZE_SESSION_LIST), kSessions);
  EXPECT_GT(watch_.freed().size(), kSessions) << "the index never grew";
}

}  // namespace
}  // namespace kzr::test
