// The three-pass handshake, each role against a peer played by hand: messages checked against
// OpenSSL (AES-128-CBC, RC4 for the challenges, Base64), and per receiving step a table of bad
// messages with their codes and an unchanged session and generator.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "auth_fixture.h"
#include "kzrdll.h"
#include "support/hand_peer.h"
#include "support/oracle.h"
#include "support/os_random_feed.h"

namespace kzr::test {
namespace {

// Plays one role of the handshake through the library and the other by hand, and compares texts,
// codes and the stored session. State lives in a session looked up by Rid: auth_makekey derives
// its key, then the initiator goes through step 1, the check of message 2 and step 3, while the
// responder goes through step 2 and the check of message 3. Small wrappers around the steps verify
// the output buffer on each call. HandshakeTest uses predictable challenges, ReceiveTest runs
// tables of received messages on top of it, and DefaultModeTest switches to challenges masked with
// the operating system's bytes.
constexpr std::uint8_t kGuard = 0xa5;
// Differs from both step timestamps, so a key derived from the wrong one would show. kStampA and
// kStampB differ in their last byte alone, which is enough to give two different challenges.
const Stamp kDeriveStamp = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x00};
const Stamp kStampA = {0x20, 0x26, 0x12, 0x22, 0x17, 0x31, 0x0a};
const Stamp kStampB = {0x20, 0x26, 0x12, 0x22, 0x17, 0x31, 0x0b};

// A 128-bit left shift by one bit, byte 0 most significant: the proof of a challenge. Byte by
// byte, as 32-bit targets have no 128-bit integer; the top bit falls out.
Bytes shifted_left(std::span<const std::uint8_t> bytes) {
  Bytes out(bytes.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The last byte has no successor and takes in a zero bit.
    const unsigned next = i + 1 < bytes.size() ? bytes[i + 1] : 0U;
    // The shift binds tighter than the OR, and the cast drops the bit that left the byte. The
    // bytes 01 80 become 03 00: 0x02 | 1 for the first, and 0x100 cut to 0x00 for the second.
    out[i] = static_cast<std::uint8_t>(bytes[i] << 1 | next >> 7);
  }
  return out;
}

Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Predicts the library's own draw in the timestamp mode: the first 16 bytes of the RC4 keystream
// whose key is the step's timestamp.
Bytes challenge_for(const Stamp& stamp) { return openssl_rc4_keystream(stamp, 16); }

// The text of a message: the plaintext under the per-peer key, chained from the master IV.
std::string message(const Bytes& key, const Bytes& plain) {
  // The cipher text is as long as the plaintext, with no padding block: 16 bytes give 24
  // characters and 32 bytes give 44.
  return openssl_base64(openssl_aes(true, key, kMasterIV, plain));
}

// Mixes the two challenges in runs of four, each byte keeping its index: 0 to 3 and 8 to 11 come
// from RndA, 4 to 7 and 12 to 15 from RndB. Both roles must use this same order or their keys
// differ.
Bytes session_key_of(const Bytes& rnd_a, const Bytes& rnd_b) {
  Bytes key(16);
  for (std::size_t i = 0; i < 16; ++i) key[i] = (i / 4) % 2 == 0 ? rnd_a[i] : rnd_b[i];
  return key;
}

// Copies a session field into Bytes so that it can be compared and printed. The array reference
// makes the compiler reject a field that is not 16 bytes long.
Bytes field(const std::uint8_t (&bytes)[16]) { return {bytes, bytes + 16}; }

// A step's output: its code and text. The text is checked to be followed by a zero byte and
// nothing else, or, on failure, to be absent with its length 0 and the buffer untouched.
struct Sent {
  unsigned char code;
  std::string text;
};

// Runs one sending step on a guarded buffer and checks what holds for each of them, so the tests
// themselves look at the code and the text alone. The 64 bytes leave room behind the longest text,
// 44 characters, for the zero byte and a guard.
template <typename Call>
Sent capture(Call&& call, std::size_t expected_len) {
  std::array<std::uint8_t, 64> buf;
  buf.fill(kGuard);
  // Preset to a value that is neither 0 nor a text length, so a step that leaves the length alone
  // is noticed on failure as well as on success.
  int len = -1;
  const unsigned char code = call(buf.data(), &len);
  if (code != AUTH_OK) {
    EXPECT_EQ(len, 0) << "length not 0 after a failure";
    for (std::uint8_t b : buf) EXPECT_EQ(b, kGuard) << "text written by a failed step";
    return {code, ""};
  }
  EXPECT_EQ(len, static_cast<int>(expected_len));
  const auto n = static_cast<std::size_t>(len);
  EXPECT_EQ(buf[n], 0) << "no zero byte behind the text";
  EXPECT_EQ(buf[n + 1], kGuard);
  return {code, std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
}

// Message 1 is one encrypted block, 16 bytes, hence 4 * (18 / 3) = 24 characters.
Sent step1(const Rid& r, const Stamp& stamp) {
  return capture(
      [&](std::uint8_t* out, int* len) { return auth_step1(r.data(), stamp.data(), out, len); },
      24);
}

// Message 2 carries two blocks, RndB and the proof of RndA, hence 4 * (34 / 3) = 44 characters.
// via_kzr selects the KZR_ export, whose result is cast so that both paths yield the same code
// type.
Sent step2(const Rid& r, const Stamp& stamp, const std::string& m1, bool via_kzr = false) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(m1.data());
  const int n = static_cast<int>(m1.size());
  return capture(
      [&](std::uint8_t* out, int* len) {
        return via_kzr ? static_cast<unsigned char>(
                             KZR_auth_step2(r.data(), stamp.data(), text, n, out, len))
                       : auth_step2(r.data(), stamp.data(), text, n, out, len);
      },
      44);
}

Sent step3(const Rid& r) {
  return capture([&](std::uint8_t* out, int* len) { return auth_step3(r.data(), out, len); }, 24);
}

unsigned char check2(const Rid& r, const std::string& m2) {
  return auth_step2_validcheck(r.data(), reinterpret_cast<const std::uint8_t*>(m2.data()),
                               static_cast<int>(m2.size()));
}

// The size is passed as it is, so a row can let it count a zero byte or junk behind the pad.
unsigned char check3(const Rid& r, const std::string& m3, bool via_kzr = false) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(m3.data());
  const int n = static_cast<int>(m3.size());
  return via_kzr ? static_cast<unsigned char>(KZR_auth_step3_validcheck(r.data(), text, n))
                 : auth_step3_validcheck(r.data(), text, n);
}

// Every test here checks exact messages, so challenges are the generator's draw alone: one
// party runs through the library, the other is played by hand with the OpenSSL oracle.
class HandshakeTest : public AuthTest {
 protected:
  // Held as a member, so it is constructed before SetUp runs and lasts until the fixture is
  // destroyed. Without the predictable draw, the expected texts could not be computed in advance.
  const TimestampChallenges timestamp_mode_;

  // The per-peer key that auth_makekey derives for r, computed by OpenSSL.
  static Bytes key_for(const Rid& r, const Stamp& stamp = kDeriveStamp) {
    return expected_auth_key(r, stamp);
  }
};

// ----- complete runs -------------------------------------------------------------------------

TEST_F(HandshakeTest, InitiatorAgreesOnTheSessionKeyWithAResponderByHand) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x48, 0x53, 0x01);
  const Bytes key = key_for(r);
  // rnd_a predicts what step 1 will draw for kStampA; rnd_b is the peer's choice, and any 16 bytes
  // would do.
  const Bytes rnd_a = challenge_for(kStampA), rnd_b = challenge_for(kStampB);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);

  const Sent m1 = step1(r, kStampA);
  ASSERT_EQ(m1.code, AUTH_OK);
  EXPECT_EQ(m1.text, message(key, rnd_a));
  EXPECT_EQ(field(state_of(r).record.pRndA), rnd_a);

  // Message 2 puts the peer's fresh challenge first and the proof of ours second; the check stores
  // the first block as RndB, which step 3 then has to prove.
  ASSERT_EQ(check2(r, message(key, concat(rnd_b, shifted_left(rnd_a)))), AUTH_OK);
  EXPECT_EQ(field(state_of(r).record.pRndB), rnd_b);

  const Sent m3 = step3(r);
  ASSERT_EQ(m3.code, AUTH_OK);
  EXPECT_EQ(m3.text, message(key, shifted_left(rnd_b)));
  // The initiator's session key appears with step 3, after message 2 has been verified.
  EXPECT_EQ(field(state_of(r).record.pAuthSessonKey), session_key_of(rnd_a, rnd_b));
  EXPECT_TRUE(state_of(r).flags.session_key);
}

// The responder keeps both challenges in the _Host fields, apart from pRndA and pRndB of the
// initiator role, so one session can hold the state of both roles.
TEST_F(HandshakeTest, ResponderAgreesOnTheSessionKeyWithAnInitiatorByHand) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x48, 0x53, 0x02);
  const Bytes key = key_for(r);
  const Bytes rnd_a = challenge_for(kStampA), rnd_b = challenge_for(kStampB);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);

  const Sent m2 = step2(r, kStampB, message(key, rnd_a));
  ASSERT_EQ(m2.code, AUTH_OK);
  EXPECT_EQ(m2.text, message(key, concat(rnd_b, shifted_left(rnd_a))));
  EXPECT_EQ(field(state_of(r).record.pRndA_Host), rnd_a);
  EXPECT_EQ(field(state_of(r).record.pRndB_Host), rnd_b);
  // Sending message 2 proves nothing about the peer yet, so the flag must wait for the check of
  // message 3.
  EXPECT_FALSE(state_of(r).flags.session_key);

  ASSERT_EQ(check3(r, message(key, shifted_left(rnd_b))), AUTH_OK);
  EXPECT_EQ(field(state_of(r).record.pAuthSessonKey), session_key_of(rnd_a, rnd_b));
  EXPECT_TRUE(state_of(r).flags.session_key);
}

TEST_F(HandshakeTest, KzrExportsGiveTheSameTextsAndSession) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4b, 0x5a, 0x52);
  const Bytes key = key_for(r);
  const std::string m1 = message(key, challenge_for(kStampA));
  const std::string m3 = message(key, shifted_left(challenge_for(kStampB)));
  std::string texts[2];
  SessionState states[2];
  for (const bool via_kzr : {false, true}) {
    SCOPED_TRACE(via_kzr ? "KZR_" : "plain");
    // Drops what the first pass left, so both passes start from the same freshly derived session
    // and their end states can be compared whole.
    releaseKey(r.data());
    ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
    const Sent m2 = step2(r, kStampB, m1, via_kzr);
    ASSERT_EQ(m2.code, AUTH_OK);
    ASSERT_EQ(check3(r, m3, via_kzr), AUTH_OK);
    // The bool serves as the index: 0 for the plain functions, 1 for the KZR_ exports.
    texts[via_kzr] = m2.text;
    states[via_kzr] = state_of(r);
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(states[0], states[1]);

  // Failures come through unchanged too.
  EXPECT_EQ(step2(r, kStampB, "", true).code, AUTH_ERR_DECODE);
  // This text decodes to 16 zero bytes, a full block that decrypts to a wrong proof. The next one
  // decodes to 15 bytes, too few to decrypt, so the two give different codes.
  EXPECT_EQ(check3(r, "AAAAAAAAAAAAAAAAAAAAAA==", true), AUTH_ERR_MISMATCH);
  EXPECT_EQ(check3(r, "AAAAAAAAAAAAAAAAAAAA", true), AUTH_ERR_DECRYPT);
}

// In the timestamp mode, unseeded, a challenge depends on its timestamp alone.
TEST_F(HandshakeTest, ChallengesFollowTheTimestamps) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x54, 0x53, 0x01);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  const Sent first = step1(r, kStampA);
  const Sent again = step1(r, kStampA);
  // No reset lies between the two calls: the timestamp starts the draw afresh, however far the
  // generator had run.
  EXPECT_EQ(first.text, again.text);
  EXPECT_EQ(field(state_of(r).record.pRndA), challenge_for(kStampA));

  // Equal timestamps on both sides: RndA equals RndB, and so does the session key.
  const Rid responder = rid(0x54, 0x53, 0x02);
  const Bytes key = key_for(responder);
  const Bytes challenge = challenge_for(kStampA);
  // A second session is needed here. r still has its own RndA from kStampA outstanding, and step 2
  // refuses a message 1 that carries the session's own challenge, as ReflectedMessage1IsRefused
  // checks.
  ASSERT_EQ(auth_makekey(responder.data(), kDeriveStamp.data()), AUTH_OK);
  const Sent m2 = step2(responder, kStampA, message(key, challenge));
  EXPECT_EQ(m2.text, message(key, concat(challenge, shifted_left(challenge))));
  ASSERT_EQ(check3(responder, message(key, shifted_left(challenge))), AUTH_OK);
  // Each byte of the key is taken at its own index from one of two equal challenges, so the mix is
  // the challenge itself.
  EXPECT_EQ(field(state_of(responder).record.pAuthSessonKey), challenge);
}

TEST_F(HandshakeTest, LeftRotateIsAOneBitShift) {
  struct Case {
    Bytes in, out;
  };
  // The rows tell a shift from a rotation: sixteen 0xff bytes must end in 0xfe, and a leading 0x80
  // must vanish, where a rotation would bring the top bit back into the last byte. The last row
  // checks the carry over a byte boundary, 00 80 becoming 01 00.
  const std::vector<Case> cases = {
      {Bytes(16, 0xff), concat(Bytes(15, 0xff), Bytes{0xfe})},
      {concat(Bytes{0x80}, Bytes(15, 0)), Bytes(16, 0)},
      {concat(Bytes{0x01}, Bytes(15, 0)), concat(Bytes{0x02}, Bytes(15, 0))},
      {concat(Bytes(15, 0), Bytes{0x80}), concat(Bytes(14, 0), Bytes{0x01, 0x00})},
  };
  for (const Case& c : cases) {
    Bytes data = c.in;
    LeftRotate(data.data(), 16);
    EXPECT_EQ(data, c.out) << to_hex(c.in);
  }
  std::mt19937 gen(1);
  for (int i = 0; i < 32; ++i) {
    Bytes data(16);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    const Bytes expected = shifted_left(data);
    LeftRotate(data.data(), 16);
    EXPECT_EQ(data, expected);
  }
}

// ----- failure tables of the receiving steps -------------------------------------------------

enum class Step { kStep2, kStep2Check, kStep3Check };

// One message for a receiving step and the code it must give. The name is a std::string because
// the rows for altered bytes build theirs at run time.
struct Received {
  std::string name;
  std::string text;  // passed with its full size, which may count a zero byte
  unsigned char code;
};

// Returns exactly n bytes: a longer input is cut, a shorter one is filled up with 0x3c. A 32-byte
// cipher text asked for 47 bytes keeps its 32 and gains 15 filler bytes; the min keeps the copy
// inside the input.
Bytes first_bytes(const Bytes& bytes, std::size_t n) {
  Bytes out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
  out.resize(n, 0x3c);
  return out;
}

// Rows every receiving step shares, built on a well-formed text and its cipher bytes.
std::vector<Received> common_rows(const std::string& good, const Bytes& cipher) {
  std::string invalid = good, line_feed = good, no_pad = good;
  invalid[5] = '*';
  // Index 4 lies between two groups, so the line feed is refused even where it splits no group.
  line_feed.insert(4, "\n");
  // Needs a text with a pad, as erase throws when find returns npos. That holds for messages of 16
  // and 32 bytes; 48 bytes would encode without a pad.
  no_pad.erase(no_pad.find('='));
  // The junk rows succeed because decoding ends at the first pad, whatever follows it. The same
  // rule makes leading_pad decode to nothing, which the steps report as AUTH_ERR_DECODE just like
  // an empty text.
  return {
      {"well_formed", good, AUTH_OK},
      {"no_pad", no_pad, AUTH_OK},
      {"length_counts_zero_byte", good + std::string(1, '\0'), AUTH_OK},
      {"long_junk_after_pad", good + std::string(200, 'A'), AUTH_OK},
      {"empty", "", AUTH_ERR_DECODE},
      {"invalid_char", invalid, AUTH_ERR_DECODE},
      {"line_feed", line_feed, AUTH_ERR_DECODE},
      {"leading_pad", "=" + good, AUTH_ERR_DECODE},
      {"decodes_to_15", openssl_base64(first_bytes(cipher, 15)), AUTH_ERR_DECRYPT},
  };
}

// Suits messages that carry a proof. In CBC a changed cipher byte garbles its own plaintext block
// and flips the same bit in the next one. In message 2 a change in the first block therefore flips
// a proof bit, and a change in the second garbles the proof, so no position may pass.
void add_altered_bytes(std::vector<Received>& rows, const Bytes& cipher) {
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    Bytes altered = cipher;
    altered[i] ^= 0x01;
    rows.push_back(
        {"altered_cipher_byte_" + std::to_string(i), openssl_base64(altered), AUTH_ERR_MISMATCH});
  }
}

// Runs tables of messages against one receiving step. Each row gets a newly prepared session, and
// the whole state is compared afterwards, so a change to a field that nobody expected fails the
// row too.
class ReceiveTest : public HandshakeTest {
 protected:
  void SetUp() override {
    KZR_NEEDS_OPENSSL();
    HandshakeTest::SetUp();
  }

  // Brings session r to the point where `step` receives its message.
  void prepare(Step step) {
    releaseKey(r_.data());
    ASSERT_EQ(auth_makekey(r_.data(), kDeriveStamp.data()), AUTH_OK);
    // The check of message 2 needs an outstanding challenge and the check of message 3 an RndB
    // already sent. Step 2 opens the responder's part and needs the derived key alone.
    if (step == Step::kStep2Check) {
      ASSERT_EQ(step1(r_, kStampA).code, AUTH_OK);
    } else if (step == Step::kStep3Check) {
      ASSERT_EQ(step2(r_, kStampB, message(key_, x_)).code, AUTH_OK);
      // What an earlier handshake left; a failed check must keep it.
      std::memset(getSession(r_.data())->pAuthSessonKey, 0x5e, 16);
      // Set together with the old key, so the comparison after a failed check covers both. It also
      // means that a successful check leaves this flag as it was and replaces just the key bytes.
      auth::flags_of(*getSession(r_.data())).session_key = true;
    }
    // Has to come last, because step 1 and step 2 above draw from the generator themselves.
    reset_generator();
  }

  // Maps a step to its wrapper. sent is filled for step 2 alone, the one receiving step that also
  // produces a text.
  unsigned char receive(Step step, const std::string& text, Sent* sent) {
    switch (step) {
      case Step::kStep2:
        *sent = step2(r_, kStampB, text);
        return sent->code;
      case Step::kStep2Check:
        return check2(r_, text);
      case Step::kStep3Check:
        return check3(r_, text);
    }
    return 0xff;
  }

  void run(Step step, const std::vector<Received>& rows) {
    for (const Received& row : rows) {
      SCOPED_TRACE(row.name);
      prepare(step);
      // Taken after prepare, so it holds exactly what the step under test finds.
      const SessionState before = state_of(r_);
      // step 2 draws RndB on success; everything else must leave the generator alone.
      const bool draws = step == Step::kStep2 && row.code == AUTH_OK;
      std::optional<GeneratorProbe> probe;
      // Created after prepare, which resets the generator, and left empty when a draw is expected.
      if (!draws) probe.emplace();
      Sent sent{};
      const unsigned char code = receive(step, row.text, &sent);
      EXPECT_EQ(code, row.code);
      if (probe) {
        EXPECT_TRUE(probe->untouched()) << "the generator was used";
      }
      // With the wrong code already reported, comparing the session would add follow-on failures
      // that say nothing new.
      if (code != row.code) continue;
      if (row.code != AUTH_OK) {
        EXPECT_EQ(state_of(r_), before) << "a failed step changed the session";
        continue;
      }
      // Starts from the state before the step and changes just the fields a success may touch; the
      // comparison at the end catches any other difference.
      SessionState expected = before;
      switch (step) {
        case Step::kStep2:
          EXPECT_EQ(sent.text, message(key_, concat(rnd_b_, shifted_left(x_))));
          std::memcpy(expected.record.pRndA_Host, x_.data(), 16);
          std::memcpy(expected.record.pRndB_Host, rnd_b_.data(), 16);
          break;
        case Step::kStep2Check:
          std::memcpy(expected.record.pRndB, y_.data(), 16);
          // Both flags change together: the responder counts as verified, which step 3 requires,
          // and the challenge is used up, so the same message 2 cannot be accepted again.
          expected.flags.responder_verified = true;
          expected.flags.challenge_outstanding = false;
          break;
        case Step::kStep3Check: {
          // Mixed from the RndA received in message 1 and the RndB drawn for kStampB during
          // prepare.
          const Bytes session_key = session_key_of(x_, rnd_b_);
          std::memcpy(expected.record.pAuthSessonKey, session_key.data(), 16);
          break;
        }
      }
      EXPECT_EQ(state_of(r_), expected);
    }
  }

  // Stays first among these members: they are initialised in declaration order, and both keys are
  // computed from it.
  const Rid r_ = rid(0x52, 0x45, 0x43);
  const Bytes key_ = key_for(r_);
  const Bytes other_key_ = key_for(r_, kStampA);          // derived from another timestamp
  const Bytes x_ = challenge_for({1, 1, 1, 1, 1, 1, 1});  // RndA the responder receives
  const Bytes y_ = challenge_for({2, 2, 2, 2, 2, 2, 2});  // RndB the initiator receives
  const Bytes rnd_a_ = challenge_for(kStampA);
  const Bytes rnd_b_ = challenge_for(kStampB);
};

TEST_F(ReceiveTest, Step2TakesMessage1) {
  const Bytes cipher = openssl_aes(true, key_, kMasterIV, x_);
  std::vector<Received> rows = common_rows(message(key_, x_), cipher);
  // The second block is filler and no cipher text, which shows that step 2 does not depend on what
  // it holds.
  const Bytes longer = concat(cipher, Bytes(16, 0x77));
  rows.insert(rows.end(),
              {
                  // Bytes behind the first block are ignored, up to what the decode buffer holds.
                  {"decodes_to_17", openssl_base64(first_bytes(longer, 17)), AUTH_OK},
                  {"decodes_to_31", openssl_base64(first_bytes(longer, 31)), AUTH_OK},
                  {"decodes_to_32", openssl_base64(longer), AUTH_ERR_DECODE},
                  {"decodes_to_48", openssl_base64(concat(longer, cipher)), AUTH_ERR_DECODE},
                  {"decodes_to_1", "AA", AUTH_ERR_DECRYPT},
                  {"decodes_to_14", openssl_base64(first_bytes(cipher, 14)), AUTH_ERR_DECRYPT},
              });
  // No altered bytes here: message 1 carries no proof, so a changed cipher text merely decrypts to
  // another challenge and is answered like any other.
  run(Step::kStep2, rows);
}

TEST_F(ReceiveTest, Step2CheckTakesMessage2) {
  const Bytes plain = concat(y_, shifted_left(rnd_a_));
  const Bytes cipher = openssl_aes(true, key_, kMasterIV, plain);
  std::vector<Received> rows = common_rows(message(key_, plain), cipher);
  // The proof fills bytes 16 to 31 of the plaintext. Changing one bit at either end shows that the
  // comparison covers the whole block.
  Bytes proof_first = plain, proof_last = plain;
  proof_first[16] ^= 0x40;
  proof_last[31] ^= 0x02;
  // The decoded length decides which code comes back: 17 and 47 bytes are not whole blocks and
  // fail to decrypt, 48 exceed what is decoded, and a single block of 16 decrypts but holds no
  // proof, so it is a mismatch.
  rows.insert(rows.end(),
              {
                  {"decodes_to_17", openssl_base64(first_bytes(cipher, 17)), AUTH_ERR_DECRYPT},
                  {"decodes_to_47", openssl_base64(first_bytes(cipher, 47)), AUTH_ERR_DECRYPT},
                  {"decodes_to_48", openssl_base64(first_bytes(cipher, 48)), AUTH_ERR_DECODE},
                  {"decodes_to_16", openssl_base64(first_bytes(cipher, 16)), AUTH_ERR_MISMATCH},
                  {"proof_differs_in_first_byte", message(key_, proof_first), AUTH_ERR_MISMATCH},
                  {"proof_differs_in_last_byte", message(key_, proof_last), AUTH_ERR_MISMATCH},
                  {"unshifted_challenge", message(key_, concat(y_, rnd_a_)), AUTH_ERR_MISMATCH},
                  {"key_from_other_timestamp", message(other_key_, plain), AUTH_ERR_MISMATCH},
              });
  add_altered_bytes(rows, cipher);
  run(Step::kStep2Check, rows);
}

TEST_F(ReceiveTest, Step3CheckTakesMessage3) {
  const Bytes plain = shifted_left(rnd_b_);
  const Bytes cipher = openssl_aes(true, key_, kMasterIV, plain);
  std::vector<Received> rows = common_rows(message(key_, plain), cipher);
  Bytes proof_first = plain, proof_last = plain;
  proof_first[0] ^= 0x40;
  proof_last[15] ^= 0x02;
  // A genuine message 3 sent twice over. Unlike step 2, this check refuses even one extra byte
  // behind the first block.
  const Bytes longer = concat(cipher, cipher);
  // The row with the other challenge sends the proof of RndA, which the responder received itself;
  // it must be held against the RndB that was sent out.
  rows.insert(
      rows.end(),
      {
          {"decodes_to_17", openssl_base64(first_bytes(longer, 17)), AUTH_ERR_DECRYPT},
          {"decodes_to_31", openssl_base64(first_bytes(longer, 31)), AUTH_ERR_DECRYPT},
          {"decodes_to_32", openssl_base64(longer), AUTH_ERR_DECODE},
          {"proof_differs_in_first_byte", message(key_, proof_first), AUTH_ERR_MISMATCH},
          {"proof_differs_in_last_byte", message(key_, proof_last), AUTH_ERR_MISMATCH},
          {"unshifted_challenge", message(key_, rnd_b_), AUTH_ERR_MISMATCH},
          {"proof_of_the_other_challenge", message(key_, shifted_left(x_)), AUTH_ERR_MISMATCH},
          {"key_from_other_timestamp", message(other_key_, plain), AUTH_ERR_MISMATCH},
      });
  add_altered_bytes(rows, cipher);
  run(Step::kStep3Check, rows);
}

// ----- sessions without a key, and exhaustion --------------------------------------------------

// Never derived, or released since: the senders refuse with AUTH_ERR_ENCRYPT, the receivers with
// AUTH_ERR_DECRYPT once the text decodes. Nothing is drawn or written, the session stays zeroed.
TEST_F(HandshakeTest, StepsRefuseASessionWithoutAPerPeerKey) {
  const Rid never = rid(0x00, 0x00, 0x01), released = rid(0x00, 0x00, 0x02);
  ASSERT_EQ(auth_makekey(released.data(), kDeriveStamp.data()), AUTH_OK);
  releaseKey(released.data());
  // Decodes to 16 zero bytes, so the receivers get past the decoding and fail for want of a key.
  const std::string decodable = "AAAAAAAAAAAAAAAAAAAAAA==";
  for (const Rid& r : {never, released}) {
    SCOPED_TRACE(to_hex(r));
    struct Case {
      const char* name;
      std::function<unsigned char()> call;
      unsigned char code;
    };
    // The pairs fix the order of the checks: a text that cannot be decoded gives AUTH_ERR_DECODE
    // even without a key, and the key matters once there are bytes to decrypt.
    const std::vector<Case> cases = {
        {"step1", [&] { return step1(r, kStampA).code; }, AUTH_ERR_ENCRYPT},
        {"step3", [&] { return step3(r).code; }, AUTH_ERR_ENCRYPT},
        {"step2", [&] { return step2(r, kStampB, decodable).code; }, AUTH_ERR_DECRYPT},
        {"step2_empty", [&] { return step2(r, kStampB, "").code; }, AUTH_ERR_DECODE},
        {"check2", [&] { return check2(r, decodable); }, AUTH_ERR_DECRYPT},
        {"check2_invalid", [&] { return check2(r, "@@@@"); }, AUTH_ERR_DECODE},
        {"check3", [&] { return check3(r, decodable); }, AUTH_ERR_DECRYPT},
        {"check3_empty", [&] { return check3(r, ""); }, AUTH_ERR_DECODE},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new probe for each call, so a draw is reported under the name of the step that made it.
      const GeneratorProbe probe;
      EXPECT_EQ(c.call(), c.code);
      EXPECT_TRUE(probe.untouched());
      EXPECT_TRUE(is_zeroed_session(r));
    }
  }
}

TEST_F(HandshakeTest, NoMemoryForANewSession) {
  const Rid r = rid(0x4e, 0x4f, 0x4d);
  const std::string m = "AAAAAAAAAAAAAAAAAAAAAA==";
  // Stays in force to the end of the test, so no call below can obtain memory for a session.
  const FailingAllocator no_memory;
  const GeneratorProbe probe;
  EXPECT_EQ(step1(r, kStampA).code, AUTH_ERR_ENCRYPT);
  EXPECT_EQ(step3(r).code, AUTH_ERR_ENCRYPT);
  EXPECT_EQ(step2(r, kStampB, m).code, AUTH_ERR_DECRYPT);
  EXPECT_EQ(step2(r, kStampB, m, true).code, AUTH_ERR_DECRYPT);
  EXPECT_EQ(check2(r, m), AUTH_ERR_DECRYPT);
  EXPECT_EQ(check3(r, m), AUTH_ERR_DECRYPT);
  // The session comes before the text here: without one, even an empty text gives
  // AUTH_ERR_DECRYPT, while a session that merely lacks a key reports AUTH_ERR_DECODE for it.
  EXPECT_EQ(check3(r, "", true), AUTH_ERR_DECRYPT);
  EXPECT_TRUE(probe.untouched());
  // A failed allocation must leave no half-made entry that a later lookup would find.
  EXPECT_EQ(find_node(r), nullptr);
}

// ----- message 3 only for a verified responder -----------------------------------------------

TEST_F(HandshakeTest, Step3NeedsAVerifiedMessage2) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x56, 0x45, 0x52);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  // Expects step 3 to fail and to leave the session as it was; the label names the stage of the
  // handshake in the failure output.
  auto refused = [&](const char* when) {
    SCOPED_TRACE(when);
    const SessionState before = state_of(r);
    EXPECT_EQ(step3(r).code, AUTH_ERR_MISMATCH);
    EXPECT_EQ(state_of(r), before);
  };
  refused("only a derived key");

  const Bytes key = key_for(r);
  // Builds a correct message 2 for the RndA that belongs to stamp_a. RndB stays the same
  // throughout, so message 3 can be compared between calls.
  const auto answer = [&](const Stamp& stamp_a) {
    return message(key, concat(challenge_for(kStampB), shifted_left(challenge_for(stamp_a))));
  };
  ASSERT_EQ(step1(r, kStampA).code, AUTH_OK);
  refused("right after step 1");

  std::string bad = answer(kStampA);
  // Swaps in a different letter of the alphabet, so the text still decodes and the check fails on
  // the proof, not on the decoding.
  bad[3] = bad[3] == 'A' ? 'B' : 'A';
  ASSERT_EQ(check2(r, bad), AUTH_ERR_MISMATCH);
  refused("after a failed check");

  ASSERT_EQ(check2(r, answer(kStampA)), AUTH_OK);
  const Sent m3 = step3(r);
  ASSERT_EQ(m3.code, AUTH_OK);

  // A failed check and a new derivation keep the verified RndB usable.
  ASSERT_EQ(check2(r, bad), AUTH_ERR_MISMATCH);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  // Key and RndB are unchanged, so step 3 must give the very same text again.
  EXPECT_EQ(step3(r).text, m3.text);

  // A new handshake starts unverified.
  ASSERT_EQ(step1(r, kStampB).code, AUTH_OK);
  refused("after a new step 1");
  // The answer has to match the new RndA, drawn for kStampB; the earlier one would prove a
  // challenge that is no longer outstanding.
  ASSERT_EQ(check2(r, answer(kStampB)), AUTH_OK);
  EXPECT_EQ(step3(r).code, AUTH_OK);
}

// ----- the default: challenges masked with the operating system's bytes ----------------------

Bytes xor_of(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  // Runs over the length of a, so b must be at least as long.
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// Repeats the setting of the base class with the default mode, in which two runs with equal
// timestamps get different challenges. Exact messages can then be predicted only with a fed random
// source or with a peer that reads them.
class DefaultModeTest : public HandshakeTest {
 protected:
  void SetUp() override {
    HandshakeTest::SetUp();
    // Has to run in SetUp: the inherited member selects the timestamp mode during construction,
    // and this call then replaces it.
    ASSERT_EQ(auth_set_challenge_mode(AUTH_CHALLENGE_OS), AUTH_OK);
  }
  // The peer gets the same Rid, timestamp, master key and IV as the library, so it can derive the
  // same per-peer key on its own.
  HandPeer peer_for(const Rid& r) const {
    return HandPeer(r.data(), kDeriveStamp.data(), kMasterKey.data(), kMasterIV.data());
  }
};

TEST_F(DefaultModeTest, EqualTimestampsGiveEqualMessagesOnlyInTheTimestampMode) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4f, 0x53, 0x01);
  const std::string m1 = message(key_for(r), challenge_for(kStampB));  // not our own RndA
  for (const unsigned char mode : {AUTH_CHALLENGE_OS, AUTH_CHALLENGE_TIMESTAMP}) {
    SCOPED_TRACE(mode == AUTH_CHALLENGE_OS ? "os" : "timestamp");
    ASSERT_EQ(auth_set_challenge_mode(mode), AUTH_OK);
    ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
    // Declarators in one declaration are evaluated from left to right, so both step 1 calls come
    // before step 2, and the second of them sets the outstanding challenge.
    const Sent first1 = step1(r, kStampA), again1 = step1(r, kStampA);
    const Sent first2 = step2(r, kStampB, m1), again2 = step2(r, kStampB, m1);
    ASSERT_EQ(first2.code, AUTH_OK);
    // One check for both modes: the texts must be equal in the timestamp mode and must differ in
    // the other.
    EXPECT_EQ(first1.text == again1.text, mode == AUTH_CHALLENGE_TIMESTAMP);
    EXPECT_EQ(first2.text == again2.text, mode == AUTH_CHALLENGE_TIMESTAMP);
  }
}

TEST_F(DefaultModeTest, ChallengeIsTheGeneratorDrawXorTheOperatingSystemBytes) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4f, 0x53, 0x02);
  const Bytes mask_a = from_hex("00112233445566778899aabbccddeeff");
  const Bytes mask_b = from_hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  const Bytes masks = concat(mask_a, mask_b);
  // Replaces the operating system's bytes with the two masks in order: step 1 takes the first 16
  // and step 2 the next 16.
  const OsRandomFeed feed(masks);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);

  ASSERT_EQ(step1(r, kStampA).code, AUTH_OK);
  EXPECT_EQ(field(state_of(r).record.pRndA), xor_of(challenge_for(kStampA), mask_a));
  const Bytes rnd_a = challenge_for(kStampB);  // any challenge the peer sends
  const Sent m2 = step2(r, kStampB, message(key_for(r), rnd_a));
  ASSERT_EQ(m2.code, AUTH_OK);
  const Bytes rnd_b = xor_of(challenge_for(kStampB), mask_b);
  EXPECT_EQ(field(state_of(r).record.pRndB_Host), rnd_b);
  EXPECT_EQ(m2.text, message(key_for(r), concat(rnd_b, shifted_left(rnd_a))));
  // One read for each challenge drawn.
  EXPECT_EQ(OsRandomFeed::reads(), 2);
}

// The generator and prng_timestamp end as after the draw alone, so a host's own draws are the same
// in both modes, whether the generator was unseeded or keyed by the host before the step.
TEST_F(DefaultModeTest, TheGeneratorEndsTheSameInBothModes) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4f, 0x53, 0x03);
  const std::array<std::uint8_t, 4> host_key = {'h', 'o', 's', 't'};
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  for (const bool host_seeded : {false, true}) {
    SCOPED_TRACE(host_seeded ? "seeded by the host" : "unseeded");
    // Indexed by the mode constants themselves, so the two modes have to be 0 and 1.
    Bytes after[2];
    for (const unsigned char mode : {AUTH_CHALLENGE_OS, AUTH_CHALLENGE_TIMESTAMP}) {
      ASSERT_EQ(auth_set_challenge_mode(mode), AUTH_OK);
      reset_generator();
      // Comes after the reset, which would otherwise wipe the host's key.
      if (host_seeded) prng_seed_bytes(host_key.data(), host_key.size());
      ASSERT_EQ(step1(r, kStampA).code, AUTH_OK);
      EXPECT_EQ(Bytes(prng_timestamp, prng_timestamp + 7), Bytes(kStampA.begin(), kStampA.end()));
      for (int i = 0; i < 8; ++i) after[mode].push_back(prng_get_octet());
    }
    EXPECT_EQ(after[AUTH_CHALLENGE_OS], after[AUTH_CHALLENGE_TIMESTAMP]);
    // After the step the generator stands at the start of the timestamp's keystream: the next
    // eight octets are bytes 0 to 7, not 16 to 23. This holds in the seeded round too, so the
    // step's timestamp replaces the host's key.
    EXPECT_EQ(after[AUTH_CHALLENGE_OS], first_bytes(challenge_for(kStampA), 8));
  }
}

TEST_F(DefaultModeTest, AFailingSourceChangesNothing) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4f, 0x53, 0x04);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  const std::string m1 = message(key_for(r), challenge_for(kStampB));  // not our own RndA
  // Given no bytes, the feed makes each read of the random source fail.
  const OsRandomFeed failing;
  for (const bool via_kzr : {false, true}) {
    const SessionState before = state_of(r);
    const GeneratorProbe probe;
    EXPECT_EQ(step1(r, kStampA).code, AUTH_ERR_ENCRYPT);
    EXPECT_EQ(step2(r, kStampB, m1, via_kzr).code, AUTH_ERR_ENCRYPT);
    // Checked after both steps: the source is asked before the generator is touched, or the failed
    // draw would show here.
    EXPECT_TRUE(probe.untouched());
    EXPECT_EQ(state_of(r), before);
  }
  // Two rounds of two steps, each reading once: a failed read is not tried again.
  EXPECT_EQ(OsRandomFeed::reads(), 4);

  // The timestamp mode never reads the source.
  ASSERT_EQ(auth_set_challenge_mode(AUTH_CHALLENGE_TIMESTAMP), AUTH_OK);
  EXPECT_EQ(step1(r, kStampA).code, AUTH_OK);
  EXPECT_EQ(step2(r, kStampB, m1).code, AUTH_OK);
  EXPECT_EQ(OsRandomFeed::reads(), 4);
}

TEST_F(DefaultModeTest, AnUnknownModeIsRefusedAndChangesNothing) {
  const Rid r = rid(0x4f, 0x53, 0x05);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  for (const unsigned char mode : {2, 0x80, 0xff}) {
    EXPECT_EQ(auth_set_challenge_mode(mode), AUTH_ERR_ENCRYPT) << int{mode};
  }
  // Serves as the detector for the mode: step 1 fails here just when it still asks the operating
  // system for bytes.
  const OsRandomFeed failing;
  EXPECT_EQ(step1(r, kStampA).code, AUTH_ERR_ENCRYPT) << "no longer the default mode";
}

// ----- attacks by a party without the per-peer key, each refused ----------------------------

// Before auth_step1, RndA is zero and so is its proof: a message 2 that carries a zero proof, or
// only one block, must not pass.
TEST_F(DefaultModeTest, Message2BeforeStep1IsRefused) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x41, 0x54, 0x01);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  const Bytes key = key_for(r);
  const Bytes rnd_b = challenge_for(kStampB);
  // The first two texts are encrypted under the real key, so they decrypt properly. A zero proof
  // would equal the shifted all-zero RndA, which means the refusal has to rest on there being no
  // outstanding challenge.
  const std::vector<std::pair<const char*, std::string>> forged = {
      {"zero proof", message(key, concat(rnd_b, Bytes(16, 0)))},
      {"one block", message(key, rnd_b)},
      {"random bytes", openssl_base64(rnd_b)},
  };
  for (const auto& [name, text] : forged) {
    SCOPED_TRACE(name);
    const SessionState before = state_of(r);
    EXPECT_EQ(check2(r, text), AUTH_ERR_MISMATCH);
    EXPECT_EQ(state_of(r), before);
    // The refused message must not have marked the responder as verified either.
    EXPECT_EQ(step3(r).code, AUTH_ERR_MISMATCH);
  }
}

// A message 2 answers one outstanding challenge, once.
TEST_F(DefaultModeTest, Message2AnswersOnlyTheOutstandingChallenge) {
  const Rid r = rid(0x41, 0x54, 0x02);
  HandPeer peer = peer_for(r);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  const Sent m1 = step1(r, kStampA);
  const std::string m2 = peer.answer(m1.text, HandPeer::Block{7});
  std::string bad = m2;
  bad[1] = bad[1] == 'A' ? 'B' : 'A';
  EXPECT_EQ(check2(r, bad), AUTH_ERR_MISMATCH);
  // A garbled message must not use up the challenge, or anyone able to send one could end the
  // handshake before the genuine answer arrives.
  EXPECT_TRUE(state_of(r).flags.challenge_outstanding) << "a failed check ends the handshake";
  EXPECT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  ASSERT_EQ(check2(r, m2), AUTH_OK) << "re-derivation ended the handshake";
  EXPECT_FALSE(state_of(r).flags.challenge_outstanding);
  const SessionState answered = state_of(r);
  // The proof in this text is still correct for the stored RndA; it is refused because the first
  // delivery used the challenge up.
  EXPECT_EQ(check2(r, m2), AUTH_ERR_MISMATCH);
  EXPECT_EQ(state_of(r), answered);
}

// Even a challenge whose proof is zero is answered by two blocks only.
TEST_F(DefaultModeTest, OneBlockMessage2IsRefusedForAZeroProof) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x41, 0x54, 0x03);
  const Bytes key = key_for(r);
  const Bytes zero_rnd_a_mask = challenge_for(kStampA);  // the draw XOR itself: RndA is zero
  const OsRandomFeed feed(zero_rnd_a_mask);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  ASSERT_EQ(step1(r, kStampA).code, AUTH_OK);
  // Confirms the setup: a value XORed with itself is zero, and so is its shifted proof.
  ASSERT_EQ(field(state_of(r).record.pRndA), Bytes(16, 0));
  // A decoder that took the absent second block as zeros would see a valid proof, so the length
  // has to be checked as well as the content.
  EXPECT_EQ(check2(r, message(key, challenge_for(kStampB))), AUTH_ERR_MISMATCH);
  // The same zero proof passes once it is really sent, which also shows that the refusal above
  // left the challenge outstanding.
  EXPECT_EQ(check2(r, message(key, concat(challenge_for(kStampB), Bytes(16, 0)))), AUTH_OK);
}

// The attacker sends the initiator's message 1 back to the responder role of the same process.
TEST_F(DefaultModeTest, ReflectedMessage1IsRefused) {
  const Rid r = rid(0x41, 0x54, 0x04);
  HandPeer peer = peer_for(r);
  ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
  const Sent m1 = step1(r, kStampA);
  ASSERT_EQ(m1.code, AUTH_OK);
  for (const bool via_kzr : {false, true}) {
    const SessionState before = state_of(r);
    const GeneratorProbe probe;
    EXPECT_EQ(step2(r, kStampB, m1.text, via_kzr).code, AUTH_ERR_MISMATCH);
    // The same message with a counted zero byte behind the pad: refusing it takes a comparison of
    // the decrypted challenge, as the text and its length now differ.
    EXPECT_EQ(step2(r, kStampB, m1.text + std::string(1, '\0'), via_kzr).code, AUTH_ERR_MISMATCH);
    EXPECT_TRUE(probe.untouched());
    EXPECT_EQ(state_of(r), before);
  }
  // The genuine responder still gets through.
  ASSERT_EQ(check2(r, peer.answer(m1.text, HandPeer::Block{9})), AUTH_OK);
  ASSERT_EQ(step3(r).code, AUTH_OK);
}

// Messages recorded from one handshake fail in a later one with the same step timestamps.
TEST_F(DefaultModeTest, ReplayedMessagesAreRefused) {
  const Rid initiator = rid(0x41, 0x54, 0x05), responder = rid(0x41, 0x54, 0x06);
  ASSERT_EQ(auth_makekey(initiator.data(), kDeriveStamp.data()), AUTH_OK);
  ASSERT_EQ(auth_makekey(responder.data(), kDeriveStamp.data()), AUTH_OK);

  HandPeer their_responder = peer_for(initiator);
  const std::string old_m2 = their_responder.answer(step1(initiator, kStampA).text, {1});
  ASSERT_EQ(check2(initiator, old_m2), AUTH_OK);
  // The timestamp is the same, yet RndA is new because of the operating system's bytes. In the
  // timestamp mode this step would repeat the old challenge and the old answer would fit.
  ASSERT_EQ(step1(initiator, kStampA).code, AUTH_OK);
  EXPECT_EQ(check2(initiator, old_m2), AUTH_ERR_MISMATCH);

  HandPeer their_initiator = peer_for(responder);
  const std::string m1 = their_initiator.message1({2});
  // The peer learns RndB from message 2 here, so this must come before message3, which proves that
  // value.
  ASSERT_TRUE(their_initiator.check_message2(step2(responder, kStampB, m1).text));
  const std::string old_m3 = their_initiator.message3();
  ASSERT_EQ(check3(responder, old_m3), AUTH_OK);
  // Message 1 and the timestamp repeat, but RndB is drawn anew, so the recorded proof no longer
  // matches.
  ASSERT_EQ(step2(responder, kStampB, m1).code, AUTH_OK);
  const SessionState before = state_of(responder);
  EXPECT_EQ(check3(responder, old_m3), AUTH_ERR_MISMATCH);
  // The session key agreed in the completed handshake has to survive the refused message.
  EXPECT_EQ(state_of(responder), before);
}

// Both roles complete against peers by hand in the default mode, and agree with them.
TEST_F(DefaultModeTest, BothRolesCompleteAgainstAPeerByHand) {
  const Rid initiator = rid(0x41, 0x54, 0x07), responder = rid(0x41, 0x54, 0x08);
  ASSERT_EQ(auth_makekey(initiator.data(), kDeriveStamp.data()), AUTH_OK);
  ASSERT_EQ(auth_makekey(responder.data(), kDeriveStamp.data()), AUTH_OK);

  HandPeer their_responder = peer_for(initiator);
  // The peer answers the text of the real step 1, so the proof belongs to whatever RndA was drawn;
  // with unpredictable challenges it cannot be prepared in advance.
  const std::string m2 = their_responder.answer(step1(initiator, kStampA).text, {3, 4});
  ASSERT_EQ(check2(initiator, m2), AUTH_OK);
  const Sent m3 = step3(initiator);
  // The peer's own check shows that message 3 proves the RndB it chose; comparing the two session
  // keys afterwards shows that both sides mix the challenges alike.
  ASSERT_TRUE(their_responder.check_message3(m3.text));
  const HandPeer::Block key_i = their_responder.session_key();
  EXPECT_EQ(field(state_of(initiator).record.pAuthSessonKey), Bytes(key_i.begin(), key_i.end()));

  HandPeer their_initiator = peer_for(responder);
  // The inner call builds message 1 first, and the peer then judges the library's answer against
  // the RndA it has just sent.
  ASSERT_TRUE(their_initiator.check_message2(
      step2(responder, kStampB, their_initiator.message1({5, 6})).text));
  ASSERT_EQ(check3(responder, their_initiator.message3()), AUTH_OK);
  const HandPeer::Block key_r = their_initiator.session_key();
  EXPECT_EQ(field(state_of(responder).record.pAuthSessonKey), Bytes(key_r.begin(), key_r.end()));
}

}  // namespace
}  // namespace kzr::test
