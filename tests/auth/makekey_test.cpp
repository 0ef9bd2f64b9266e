// The CBC helper, the master settings and per-peer key derivation, against OpenSSL.
#include <gtest/gtest.h>

#include <random>

#include "auth_fixture.h"
#include "kzrdll.h"
#include "support/oracle.h"

namespace kzr::test {
namespace {

// Works on a snapshot of the session and copies the 16 key bytes out, so a key kept by a test
// stays as it was when the same RID is derived again or released.
Bytes auth_key_of(const Rid& r) {
  const SessionState st = state_of(r);
  return {st.record.pAuthKey, st.record.pAuthKey + 16};
}

class MakekeyTest : public AuthTest {};

TEST_F(MakekeyTest, KeyIsAesOfTheBlockXorMasterIvUnderTheMasterKey) {
  KZR_NEEDS_OPENSSL();
  const Stamp stamp = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x00};
  const Rid base = rid(0x00, 0x00, 0x2a);
  // Twelve cases in all: these two, three with a changed RID byte and seven with a changed
  // timestamp byte. Nine share the base RID and so derive over an existing session.
  std::vector<std::pair<Rid, Stamp>> cases = {{base, stamp}, {base, Stamp{}}};
  // One byte changed anywhere in the RID or the timestamp.
  for (std::size_t i = 0; i < 3; ++i) {
    Rid r = base;
    // Flips the top bit of one byte, so 0x2a becomes 0xaa and the other two bytes stay as they
    // were.
    r[i] ^= 0x80;
    cases.emplace_back(rid(r[0], r[1], r[2]), stamp);
  }
  for (std::size_t i = 0; i < 7; ++i) {
    Stamp s = stamp;
    s[i] ^= 0x01;
    cases.emplace_back(base, s);
  }
  std::vector<Bytes> keys;
  for (const auto& [r, s] : cases) {
    SCOPED_TRACE(to_hex(r) + " " + to_hex(s));
    ASSERT_EQ(auth_makekey(r.data(), s.data()), AUTH_OK);
    const Bytes key = auth_key_of(r);
    EXPECT_EQ(key, expected_auth_key(r, s));
    EXPECT_TRUE(state_of(r).flags.key_derived);
    // Compared with every earlier key, 66 pairs in all. This doesn't lean on the expected value:
    // an input byte ignored by both the library and the model would still show up here as two
    // equal keys.
    for (const Bytes& other : keys) EXPECT_NE(key, other);
    keys.push_back(key);
  }
}

TEST_F(MakekeyTest, NewSessionHoldsOnlyTheKeyAndItsFlag) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x51, 0x52, 0x53);
  const Stamp stamp = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_OK);
  EXPECT_EQ(auth_key_of(r), expected_auth_key(r, stamp));
  const SessionState st = state_of(r);
  EXPECT_TRUE(st.flags.key_derived);
  EXPECT_FALSE(st.flags.session_key);
  EXPECT_FALSE(st.flags.responder_verified);
  EXPECT_FALSE(st.flags.challenge_outstanding);

  // Everything but the RID and the key is still zero.
  Session expected{};
  // The key is taken from the record itself because it has already been checked above. The
  // comparison is then about the rest: a stray write to any other field makes the memcmp fail.
  std::memcpy(expected.pRID, r.data(), 3);
  std::memcpy(expected.pAuthKey, st.record.pAuthKey, 16);
  EXPECT_EQ(std::memcmp(&st.record, &expected, sizeof expected), 0);
}

TEST_F(MakekeyTest, DerivingAgainReplacesOnlyTheKey) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x61, 0x00, 0x07);
  const Stamp first = {9, 9, 9, 9, 9, 9, 9};
  const Stamp second = {9, 9, 9, 9, 9, 9, 8};
  ASSERT_EQ(auth_makekey(r.data(), first.data()), AUTH_OK);
  // What earlier handshakes leave behind, with a challenge outstanding.
  Session* s = getSession(r.data());
  // Each field gets its own fill value, so a derivation that cleared one field or copied one over
  // another could not go unnoticed.
  std::memset(s->pRndA, 0x1a, 16);
  std::memset(s->pRndB, 0x1b, 16);
  std::memset(s->pAuthSessonKey, 0x5e, 16);
  std::memset(s->pRndA_Host, 0x2a, 16);
  std::memset(s->pRndB_Host, 0x2b, 16);
  auth::flags_of(*s).session_key = true;
  auth::flags_of(*s).responder_verified = true;
  auth::flags_of(*s).challenge_outstanding = true;
  SessionState before = state_of(r);

  ASSERT_EQ(auth_makekey(r.data(), second.data()), AUTH_OK);
  const Bytes key = expected_auth_key(r, second);
  // Only the key is patched into the snapshot, so the comparison below demands that challenges,
  // session key and flags all survive the second derivation.
  std::memcpy(before.record.pAuthKey, key.data(), 16);
  EXPECT_EQ(state_of(r), before);

  ASSERT_EQ(auth_makekey(r.data(), second.data()), AUTH_OK);
  EXPECT_EQ(state_of(r), before) << "same inputs, same key";
}

// Until auth_set_master succeeds there is nothing to derive under: the session is made anyway,
// its key zero and its flag clear. A null pointer changes nothing; a later call replaces both.
TEST_F(MakekeyTest, MasterSettingsMustBeSetFirst) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4d, 0x53, 0x54);
  const Stamp stamp = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  auth::forget_master();

  EXPECT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_ERR_ENCRYPT);
  EXPECT_TRUE(is_zeroed_session(r));
  // The export's result is compared as a char, so the constant is narrowed the same way; where
  // char is signed, a code above 0x7f would otherwise never compare equal.
  EXPECT_EQ(KZR_auth_makekey(r.data(), stamp.data()), static_cast<char>(AUTH_ERR_ENCRYPT));
  // One pointer is valid in each call. Had either call stored its valid half or marked the
  // settings as present, the derivation below would not fail as it must.
  EXPECT_EQ(auth_set_master(nullptr, kMasterIV.data()), AUTH_ERR_ENCRYPT);
  EXPECT_EQ(auth_set_master(kMasterKey.data(), nullptr), AUTH_ERR_ENCRYPT);
  EXPECT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_ERR_ENCRYPT);
  EXPECT_TRUE(is_zeroed_session(r));

  Block other_key = kMasterKey, other_iv = kMasterIV;
  other_key[15] ^= 0xff;
  other_iv[0] ^= 0xff;
  ASSERT_EQ(auth_set_master(other_key.data(), other_iv.data()), AUTH_OK);
  // Refused after a successful call as well, and the derivation that follows must still match the
  // other key and IV, which shows that the refusal left them in place.
  EXPECT_EQ(auth_set_master(nullptr, nullptr), AUTH_ERR_ENCRYPT);
  ASSERT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_OK);
  EXPECT_EQ(auth_key_of(r), expected_auth_key(r, stamp, other_key, other_iv));

  ASSERT_EQ(auth_set_master(kMasterKey.data(), kMasterIV.data()), AUTH_OK);
  ASSERT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_OK);
  EXPECT_EQ(auth_key_of(r), expected_auth_key(r, stamp));

  // A failed derivation takes the earlier key away.
  auth::forget_master();
  // The session holds a good key at this point. It must end up zeroed with its flag clear, or a
  // caller that ignored the error would go on with a key from the former settings.
  EXPECT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_ERR_ENCRYPT);
  EXPECT_TRUE(is_zeroed_session(r));
}

TEST_F(MakekeyTest, KzrExportGivesTheSameResultAndKey) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4b, 0x5a, 0x52);
  const Stamp stamp = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02};
  ASSERT_EQ(KZR_auth_makekey(r.data(), stamp.data()), static_cast<char>(AUTH_OK));
  const Bytes via_kzr = auth_key_of(r);
  // Drops the session between the two calls, so the second key has to be derived afresh and cannot
  // simply be the first one left in place.
  releaseKey(r.data());
  ASSERT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_OK);
  EXPECT_EQ(auth_key_of(r), via_kzr);
  EXPECT_EQ(via_kzr, expected_auth_key(r, stamp));
}

TEST_F(MakekeyTest, NoMemoryForTheSessionFailsTheDerivation) {
  const Rid r = rid(0x00, 0x4e, 0x4d);
  const Stamp stamp{};
  // Must be a named object: a temporary would be gone before the calls below. No expected key is
  // computed here, so the test runs without OpenSSL too.
  const FailingAllocator no_memory;
  EXPECT_EQ(auth_makekey(r.data(), stamp.data()), AUTH_ERR_ENCRYPT);
  EXPECT_EQ(KZR_auth_makekey(r.data(), stamp.data()), static_cast<char>(AUTH_ERR_ENCRYPT));
  // The failed calls must not leave a node for the RID behind in the table.
  EXPECT_EQ(find_node(r), nullptr);
}

// alg_AES_CBC against OpenSSL: fresh chain from the IV on every call, all key sizes, both ways.
TEST(AlgAesCbcTest, MatchesOpenSslCbc) {
  KZR_NEEDS_OPENSSL();
  // A fixed seed gives the same keys, IVs and data on every run, so a failure can be repeated.
  std::mt19937 gen(38);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  };
  for (const std::size_t key_len : {16U, 24U, 32U}) {
    // One, two and five blocks: the longer ones also check that each block is chained to the one
    // before.
    for (const std::size_t len : {16U, 32U, 80U}) {
      SCOPED_TRACE(std::to_string(key_len) + " byte key, " + std::to_string(len) + " bytes");
      const Bytes key = random_bytes(key_len), iv = random_bytes(16), data = random_bytes(len);
      const auto bits = static_cast<std::uint16_t>(key_len * 8);
      Bytes out(len);
      ASSERT_EQ(alg_AES_CBC(1, iv.data(), key.data(), bits, data.data(),
                            static_cast<std::uint32_t>(len), out.data()),
                1);
      EXPECT_EQ(out, openssl_aes(true, key, iv, data));
      Bytes again(len);
      ASSERT_EQ(alg_AES_CBC(1, iv.data(), key.data(), bits, data.data(),
                            static_cast<std::uint32_t>(len), again.data()),
                1);
      EXPECT_EQ(again, out) << "chaining carried over from the previous call";
      // Decrypts with the original IV, and mode 0 instead of 1; the result is 1 on success in both
      // directions.
      Bytes back(len);
      ASSERT_EQ(alg_AES_CBC(0, iv.data(), key.data(), bits, out.data(),
                            static_cast<std::uint32_t>(len), back.data()),
                1);
      EXPECT_EQ(back, data);
    }
  }
}

TEST(AlgAesCbcTest, RefusesBadKeySizesAndPartialBlocks) {
  const Block key{}, iv{};
  // As long as the longest length below, 33, so even a call that wrongly went ahead would read and
  // write within the arrays.
  std::array<std::uint8_t, 33> in{}, out;
  struct Case {
    std::uint16_t bits;
    std::uint32_t len;
    int result;
  };
  // Zero bytes succeed as nothing to do, while 15, 17 and 33 are not whole blocks. Key sizes
  // behave as if cut to whole bytes: 135 / 8 is 16 and passes as a 16-byte key, 120 / 8 is 15 and
  // is refused.
  for (const Case c : {Case{128, 0, 1}, Case{128, 15, 0}, Case{128, 17, 0}, Case{128, 33, 0},
                       Case{120, 16, 0}, Case{0, 16, 0}, Case{135, 16, 1}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.len) + " bytes");
    for (const std::uint8_t mode : {0, 1}) {
      out.fill(0xa5);
      EXPECT_EQ(alg_AES_CBC(mode, iv.data(), key.data(), c.bits, in.data(), c.len, out.data()),
                c.result);
      // A refusal must come before any output: with 33 bytes, the two whole blocks in front must
      // not be written either.
      if (c.result == 0 || c.len == 0) {
        for (std::uint8_t b : out) EXPECT_EQ(b, 0xa5) << "written on failure or for nothing";
      }
    }
  }
  // With a length of zero neither data pointer is needed, so null is accepted for both.
  EXPECT_EQ(alg_AES_CBC(1, iv.data(), key.data(), 128, nullptr, 0, nullptr), 1);
}

}  // namespace
}  // namespace kzr::test
