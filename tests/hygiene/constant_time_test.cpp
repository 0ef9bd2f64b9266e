// The handshake's proof comparison does not stop at the first differing byte.
//
// Evidence from Memcheck: bytes marked undefined are tracked through every computation, and each
// conditional branch that depends on them is counted as an error. With the expected proof marked
// undefined, a comparison that stopped at the first differing byte branches once per byte it
// looks at, so the count grows with the position of the difference; a constant-time one branches
// once, on its outcome, wherever the difference lies. The control at the end shows the count does
// grow for an early-exit loop, so the harness can fail.
//
// These run only under valgrind with KZR_CT_MEMCHECK=1 (ctest: hygiene.constant_time_memcheck,
// valgrind without --error-exitcode, since the outcome branch is itself counted as an error and the
// test decides from the counts). The uninitialised-value reports valgrind prints then are the
// branches being counted.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "auth/kzr_internal.h"
#include "common/kzr_secure.h"
#include "kzr_api.h"
#include "support/hand_peer.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KZR_HAVE_MEMCHECK 1
#endif

namespace kzr::test {
namespace {

using Block = std::array<std::uint8_t, 16>;

// Results first: equal, and a difference in any one byte, first and last included.
TEST(ConstantTimeCompare, EqualOnlyWhenEveryByteIs) {
  const Block a = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_TRUE(kzr::ct_equal(a.data(), a.data(), a.size()));
  EXPECT_TRUE(kzr::ct_equal(a.data(), a.data(), 0));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (const std::uint8_t bit : {0x01, 0x80}) {
      Block b = a;
      b[i] ^= bit;
      EXPECT_FALSE(kzr::ct_equal(a.data(), b.data(), a.size())) << "byte " << i;
    }
  }
}

#ifdef KZR_HAVE_MEMCHECK

bool memcheck_enabled() {
  return RUNNING_ON_VALGRIND != 0 && std::getenv("KZR_CT_MEMCHECK") != nullptr;
}
constexpr const char* kMemcheckOnly =
    "needs valgrind and KZR_CT_MEMCHECK=1: ctest -R hygiene.constant_time_memcheck";

// Errors Memcheck counts while f runs with the n bytes at secret marked undefined.
template <typename F>
unsigned branches_on(void* secret, std::size_t n, F&& f) {
  VALGRIND_MAKE_MEM_UNDEFINED(secret, n);
  const unsigned before = VALGRIND_COUNT_ERRORS;
  f();
  const unsigned after = VALGRIND_COUNT_ERRORS;
  VALGRIND_MAKE_MEM_DEFINED(secret, n);
  return after - before;
}

constexpr std::uint8_t kMasterKey[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                         0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
constexpr std::uint8_t kMasterIV[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::uint8_t kDeriveTime[7] = {1, 2, 3, 4, 5, 6, 7};
constexpr std::uint8_t kStepTime[7] = {1, 2, 3, 4, 5, 6, 8};
constexpr HandPeer::Block kPeerChallenge = {0x5a, 0x17, 0xc3, 0x88, 0x21, 0x9e, 0x46, 0xf0,
                                            0x3b, 0xd4, 0x6c, 0x02, 0xe9, 0x75, 0xaf, 0x18};

enum class Check { kMessage2, kMessage3 };

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string text_of(const unsigned char* text, int len) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)};
}

// Runs one checking step with its expected proof made to differ from the received one in byte
// `differ` (or not at all, for 16) and marked undefined; returns the branches counted and the
// result code. The library checks message 2 as initiator, message 3 as responder; the other party
// is played by hand.
std::pair<unsigned, int> check_with_secret_proof(Check check, std::size_t differ) {
  const std::uint8_t rid[3] = {0xc7, 0x00, static_cast<std::uint8_t>(differ)};
  EXPECT_EQ(auth_set_master(kMasterKey, kMasterIV), AUTH_OK);
  EXPECT_EQ(auth_makekey(rid, kDeriveTime), AUTH_OK);
  HandPeer peer(rid, kDeriveTime, kMasterKey, kMasterIV);
  std::string received;
  if (check == Check::kMessage2) {
    unsigned char m1[25];
    int n1 = 0;
    EXPECT_EQ(auth_step1(rid, kStepTime, m1, &n1), AUTH_OK);
    received = peer.answer(text_of(m1, n1), kPeerChallenge);
  } else {
    const std::string m1 = peer.message1(kPeerChallenge);
    unsigned char m2[45];
    int n2 = 0;
    EXPECT_EQ(auth_step2(rid, kStepTime, bytes_of(m1), static_cast<int>(m1.size()), m2, &n2),
              AUTH_OK);
    EXPECT_TRUE(peer.check_message2(text_of(m2, n2)));
    received = peer.message3();
  }
  // The proof is the challenge shifted left by one bit: bit 0 of challenge byte i is bit 1 of
  // proof byte i and touches no other byte.
  Session& s = *getSession(rid);
  std::uint8_t* challenge = check == Check::kMessage2 ? s.pRndA : s.pRndB_Host;
  if (differ < 16) challenge[differ] ^= 1;
  const auto n = static_cast<int>(received.size());
  int rc = -1;
  const unsigned branches = branches_on(challenge, 16, [&] {
    rc = check == Check::kMessage2 ? auth_step2_validcheck(rid, bytes_of(received), n)
                                   : auth_step3_validcheck(rid, bytes_of(received), n);
  });
  // Whatever the step derived from the marked bytes is taken as known again.
  VALGRIND_MAKE_MEM_DEFINED(&rc, sizeof rc);
  VALGRIND_MAKE_MEM_DEFINED(&s, sizeof s);
  releaseKey(rid);
  return {branches, rc};
}

struct ProofCase {
  const char* name;
  Check check;
};

void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }

class ConstantTimeMemcheck : public ::testing::TestWithParam<ProofCase> {};

TEST_P(ConstantTimeMemcheck, ProofCheckBranchesOnlyOnItsOutcome) {
  if (!memcheck_enabled()) GTEST_SKIP() << kMemcheckOnly;
  const auto [first, rc_first] = check_with_secret_proof(GetParam().check, 0);
  const auto [last, rc_last] = check_with_secret_proof(GetParam().check, 15);
  const auto [equal, rc_equal] = check_with_secret_proof(GetParam().check, 16);
  EXPECT_EQ(rc_first, AUTH_ERR_MISMATCH);
  EXPECT_EQ(rc_last, AUTH_ERR_MISMATCH);
  EXPECT_EQ(rc_equal, AUTH_OK);
  EXPECT_GE(first, 1U) << "the marked proof never reached a branch: the harness saw nothing";
  EXPECT_EQ(first, last) << "branches depend on where the proofs differ";
}

INSTANTIATE_TEST_SUITE_P(Steps, ConstantTimeMemcheck,
                         ::testing::Values(ProofCase{"message2", Check::kMessage2},
                                           ProofCase{"message3", Check::kMessage3}),
                         [](const auto& info) { return std::string(info.param.name); });

[[gnu::noinline]] bool compare_ct(const std::uint8_t* a, const std::uint8_t* b) {
  return kzr::ct_equal(a, b, 16);
}

[[gnu::noinline]] bool compare_early_exit(const std::uint8_t* a, const std::uint8_t* b) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// ct_equal itself takes no branch on the bytes; the early-exit loop does, once per byte looked
// at, which is what the step test above would see if the step compared that way.
TEST(ConstantTimeMemcheckControl, EarlyExitIsCaughtCtEqualIsNot) {
  if (!memcheck_enabled()) GTEST_SKIP() << kMemcheckOnly;
  Block expected{};
  for (std::size_t i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(3 * i + 1);
  Block first = expected;
  Block last = expected;
  first[0] ^= 1;
  last[15] ^= 1;
  const auto count = [&](auto compare, const Block& received) {
    bool result = true;
    const unsigned n = branches_on(expected.data(), 16, [&] {
      result = compare(expected.data(), received.data());
      VALGRIND_MAKE_MEM_DEFINED(&result, sizeof result);
    });
    EXPECT_FALSE(result);
    return n;
  };
  EXPECT_EQ(count(compare_ct, first), 0U);
  EXPECT_EQ(count(compare_ct, last), 0U);
  EXPECT_LT(count(compare_early_exit, first), count(compare_early_exit, last));
}

#endif  // KZR_HAVE_MEMCHECK

}  // namespace
}  // namespace kzr::test
