// Every call that takes text from outside, fed random and malformed texts of every length 0..64:
// no read outside the text, no write outside the room its interface states, and exactly the
// result that a reference decoding of the text calls for. Texts sit in heap blocks of their exact
// size and outputs are followed by poisoned guard bytes, so ASan reports the first stray access;
// the other presets check the guard afterwards.
#include <gtest/gtest.h>
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else  // a compiler without the sanitizers: the guard is checked afterwards only
#define ASAN_POISON_MEMORY_REGION(addr, size) static_cast<void>(0)
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) static_cast<void>(0)
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "auth_fixture.h"
#include "handshake_vectors.h"
#include "kzr_api.h"
#include "kzr_internal.h"
#include "prng.h"
#include "support/oracle.h"

namespace {

using kzr::test::Bytes;
using kzr::test::HandPeer;
using kzr::test::Role;
using kzr::test::run_against;
using kzr::test::SessionState;

constexpr std::uint32_t kSeed = 0x6b7a72;
constexpr int kMaxLen = 64;
constexpr int kRounds = 8;
constexpr std::size_t kMessage2Room = 45;  // text and its zero byte
constexpr std::size_t kGuardSize = 32;
constexpr unsigned char kGuard = 0xA5;
constexpr int kNotWritten = -7777;  // an out-length before the call
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
template <std::size_t N>
Bytes field(const unsigned char (&f)[N]) {
  return Bytes(std::begin(f), std::end(f));
}

// Reference decoding with a bit accumulator rather than groups: stops at the first "=", fails at
// the first character outside the alphabet.
struct Decoded {
  bool valid = true;
  Bytes bytes;            // decoded before the end, the first "=" or the invalid character
  std::size_t chars = 0;  // characters read before that point
};

Decoded reference_decode(const Bytes& text, int len) {
  Decoded d;
  std::uint32_t acc = 0;
  int bits = 0;
  for (; static_cast<int>(d.chars) < len && text[d.chars] != '='; ++d.chars) {
    const auto value = kAlphabet.find(static_cast<char>(text[d.chars]));
    if (value == std::string_view::npos) {
      d.valid = false;
      return d;
    }
    acc = acc << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      d.bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  return d;
}

Bytes decoded(const std::string& valid_text) {
  const Bytes text = bytes_of(valid_text);
  return reference_decode(text, static_cast<int>(text.size())).bytes;
}

enum class Kind { kRandomBytes, kAlphabet, kAlphabetWithPads, kAroundValid, kMutatedValid };
constexpr Kind kKinds[] = {Kind::kRandomBytes, Kind::kAlphabet, Kind::kAlphabetWithPads,
                           Kind::kAroundValid, Kind::kMutatedValid};

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::kRandomBytes:
      return "random bytes";
    case Kind::kAlphabet:
      return "alphabet";
    case Kind::kAlphabetWithPads:
      return "alphabet with pads";
    case Kind::kAroundValid:
      return "valid, cut or continued";
    case Kind::kMutatedValid:
      return "valid with one byte replaced";
  }
  return "?";
}

Bytes make_text(Kind kind, std::size_t len, const std::string& valid, std::mt19937& rng) {
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto any_byte = [&] { return static_cast<unsigned char>(pick(256)); };
  auto alphabet_char = [&] { return static_cast<unsigned char>(kAlphabet[pick(64)]); };
  Bytes t(len);
  switch (kind) {
    case Kind::kRandomBytes:
      std::generate(t.begin(), t.end(), any_byte);
      break;
    case Kind::kAlphabet:
    case Kind::kAlphabetWithPads:
      std::generate(t.begin(), t.end(), alphabet_char);
      if (kind == Kind::kAlphabetWithPads && len > 0) {
        for (std::size_t k = 1 + pick(3); k > 0; --k) t[pick(len)] = '=';
      }
      break;
    case Kind::kAroundValid:
    case Kind::kMutatedValid:
      // Past the end of the valid text: alphabet characters, pads and anything else.
      for (std::size_t i = 0; i < len; ++i) {
        const std::size_t tail = pick(3);
        t[i] = i < valid.size() ? static_cast<unsigned char>(valid[i])
               : tail == 0      ? alphabet_char()
               : tail == 1      ? static_cast<unsigned char>('=')
                                : any_byte();
      }
      if (kind == Kind::kMutatedValid && len > 0) t[pick(len)] = any_byte();
      break;
  }
  return t;
}

// Calls check on every text: each kind at each length 0..kMaxLen, kRounds times from a fixed
// seed, then negative lengths over an empty text. Stops at the first failing text.
void for_each_text(const std::string& valid,
                   const std::function<void(const unsigned char*, int, const Bytes&)>& check) {
  std::mt19937 rng(kSeed);
  auto run = [&](const Bytes& text, int len, const char* kind) {
    // Exactly the text's size on the heap, so that ASan sees a read past it.
    auto heap = std::make_unique<unsigned char[]>(text.size());
    std::copy(text.begin(), text.end(), heap.get());
    SCOPED_TRACE(std::string(kind) + ", length " + std::to_string(len) + ": " +
                 kzr::test::to_hex(text));
    check(heap.get(), len, text);
  };
  for (Kind kind : kKinds) {
    for (int len = 0; len <= kMaxLen; ++len) {
      for (int round = 0; round < kRounds; ++round) {
        run(make_text(kind, static_cast<std::size_t>(len), valid, rng), len, name_of(kind));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  for (int len : {-1, INT_MIN}) run(Bytes{}, len, "negative length");
}

// A caller's output of exactly `room` bytes, followed by guard bytes that ASan is told nobody
// may touch; in the other presets the guard is checked afterwards.
class GuardedOutput {
 public:
  explicit GuardedOutput(std::size_t room) : room_(room), buf_(room + kGuardSize, kGuard) {
    poison();
  }
  GuardedOutput(const GuardedOutput&) = delete;
  GuardedOutput& operator=(const GuardedOutput&) = delete;
  ~GuardedOutput() { unpoison(); }

  unsigned char* data() { return buf_.data(); }
  Bytes first(std::size_t n) const { return Bytes(buf_.begin(), buf_.begin() + n); }
  unsigned char at(std::size_t i) const { return buf_.at(i); }

  // Nothing was written from position `from` to the end of the guard.
  bool untouched_from(std::size_t from) {
    unpoison();
    const bool untouched =
        std::all_of(buf_.begin() + from, buf_.end(), [](unsigned char c) { return c == kGuard; });
    poison();
    return untouched;
  }

 private:
  void poison() { ASAN_POISON_MEMORY_REGION(buf_.data() + room_, kGuardSize); }
  void unpoison() { ASAN_UNPOISON_MEMORY_REGION(buf_.data() + room_, kGuardSize); }

  std::size_t room_;
  std::vector<unsigned char> buf_;
};

// A session's record and flags, to tell that a refused text changed nothing.
SessionState state_of(const Bytes& rid) {
  Session* s = getSession(rid.data());
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return {};
  return {*s, auth::flags_of(*s)};
}

std::size_t max_decoded(int len) {
  const auto n = static_cast<std::size_t>(len);
  return 3 * (n / 4) + (n % 4 > 1 ? n % 4 - 1 : 0);
}

// Each test runs in a state of its own: its own RID from the vectors, master settings set, the
// generator unseeded, challenges from their timestamps alone as in the vectors, and the RID
// forgotten at the end.
class MalformedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handshakes_ = kzr::test::handshake_vectors();
    protected_data_ = kzr::test::protected_data_vectors();
    ASSERT_GE(handshakes_.size(), 4U);
    unsigned char nothing = 0;
    prng_get_bytes(&nothing, 0);
  }
  void TearDown() override {
    if (!rid_.empty()) releaseKey(rid_.data());
  }

  void use(const kzr::test::HandshakeInputs& in) {
    rid_ = in.rid;
    ASSERT_EQ(auth_set_master(in.master_key.data(), in.master_iv.data()), AUTH_OK);
    ASSERT_EQ(auth_makekey(in.rid.data(), in.derive_time.data()), AUTH_OK);
  }

  const kzr::test::TimestampChallenges timestamp_challenges_;
  std::vector<kzr::test::HandshakeVector> handshakes_;
  kzr::test::ProtectedDataVectors protected_data_;
  Bytes rid_;
};

TEST_F(MalformedInputTest, Base64DecoderWritesOnlyWhatItDecodes) {
  for_each_text(handshakes_[0].message2, [](const unsigned char* in, int len, const Bytes& text) {
    const Decoded d = reference_decode(text, len);
    // The bytes and a zero byte; a length of 0 touches nothing, a negative one reads nothing.
    const std::size_t room = len == 0 ? 0 : max_decoded(std::max(len, 0)) + 1;
    GuardedOutput out(room);
    const int got = b64(0, in, out.data(), len);
    if (!d.valid) {
      EXPECT_EQ(got, 0);
      // Only the complete groups before the invalid character are written.
      const std::size_t written = 3 * (d.chars / 4);
      EXPECT_EQ(out.first(written), Bytes(d.bytes.begin(), d.bytes.begin() + written));
      EXPECT_TRUE(out.untouched_from(written));
    } else if (len == 0) {
      EXPECT_EQ(got, 0);
      EXPECT_TRUE(out.untouched_from(0));
    } else {
      ASSERT_EQ(got, static_cast<int>(d.bytes.size()));
      EXPECT_EQ(out.first(d.bytes.size()), d.bytes);
      EXPECT_EQ(out.at(d.bytes.size()), 0);
      EXPECT_TRUE(out.untouched_from(d.bytes.size() + 1));
    }
  });
}

TEST_F(MalformedInputTest, ResponderStep2AnswersOnlyAWholeChallenge) {
  const auto& v = handshakes_[1];
  use(v.in);
  const Bytes challenge_cipher = decoded(v.message1);
  for_each_text(v.message1, [&](const unsigned char* in, int len, const Bytes& text) {
    const Decoded d = reference_decode(text, len);
    const std::size_t n = d.bytes.size();
    const int want = !d.valid || n == 0 || n > 31 ? AUTH_ERR_DECODE
                     : n < 16                     ? AUTH_ERR_DECRYPT
                                                  : AUTH_OK;
    const SessionState before = state_of(rid_);
    GuardedOutput out(kMessage2Room);
    int out_len = kNotWritten;
    const unsigned char code =
        auth_step2(rid_.data(), v.in.step2_time.data(), in, len, out.data(), &out_len);
    ASSERT_EQ(code, want);
    if (code == AUTH_OK) {
      EXPECT_EQ(out_len, 44);
      EXPECT_EQ(out.at(44), 0);
      EXPECT_TRUE(out.untouched_from(kMessage2Room));
      // Bytes behind the sixteenth are ignored; the challenge is that of the timestamp alone.
      EXPECT_EQ(field(getSession(rid_.data())->pRndB_Host), v.rnd_b);
      if (std::equal(challenge_cipher.begin(), challenge_cipher.end(), d.bytes.begin())) {
        EXPECT_EQ(out.first(44), bytes_of(v.message2));
      }
    } else {
      EXPECT_EQ(out_len, 0);
      EXPECT_TRUE(out.untouched_from(0));
      EXPECT_TRUE(state_of(rid_) == before);
    }
  });
}

TEST_F(MalformedInputTest, InitiatorCheckOfMessage2AcceptsOnlyTheTrueProof) {
  const auto& v = handshakes_[2];
  use(v.in);
  // An accepted message 2 uses the challenge up; step 1 draws the same one again from its
  // timestamp.
  auto send_challenge = [&] {
    GuardedOutput message1(25);
    int message1_len = kNotWritten;
    return auth_step1(rid_.data(), v.in.step1_time.data(), message1.data(), &message1_len);
  };
  ASSERT_EQ(send_challenge(), AUTH_OK);
  const Bytes proof_cipher = decoded(v.message2);
  for_each_text(v.message2, [&](const unsigned char* in, int len, const Bytes& text) {
    const Decoded d = reference_decode(text, len);
    const std::size_t n = d.bytes.size();
    const int want = !d.valid || n == 0 || n > 47 ? AUTH_ERR_DECODE
                     : n % 16 != 0                ? AUTH_ERR_DECRYPT
                     : d.bytes == proof_cipher    ? AUTH_OK
                                                  : AUTH_ERR_MISMATCH;
    const SessionState before = state_of(rid_);
    ASSERT_EQ(auth_step2_validcheck(rid_.data(), in, len), want);
    if (want == AUTH_OK) {
      EXPECT_EQ(field(getSession(rid_.data())->pRndB), v.rnd_b);
      ASSERT_EQ(send_challenge(), AUTH_OK);
    } else {
      EXPECT_TRUE(state_of(rid_) == before);
    }
  });
}

TEST_F(MalformedInputTest, ResponderCheckOfMessage3AcceptsOnlyTheTrueProof) {
  const auto& v = handshakes_[3];
  use(v.in);
  GuardedOutput message2(kMessage2Room);
  int message2_len = kNotWritten;
  const Bytes message1 = bytes_of(v.message1);
  ASSERT_EQ(auth_step2(rid_.data(), v.in.step2_time.data(), message1.data(),
                       static_cast<int>(message1.size()), message2.data(), &message2_len),
            AUTH_OK);
  const Bytes proof_cipher = decoded(v.message3);
  for_each_text(v.message3, [&](const unsigned char* in, int len, const Bytes& text) {
    const Decoded d = reference_decode(text, len);
    const std::size_t n = d.bytes.size();
    const int want = !d.valid || n == 0 || n > 31 ? AUTH_ERR_DECODE
                     : n % 16 != 0                ? AUTH_ERR_DECRYPT
                     : d.bytes == proof_cipher    ? AUTH_OK
                                                  : AUTH_ERR_MISMATCH;
    const SessionState before = state_of(rid_);
    ASSERT_EQ(auth_step3_validcheck(rid_.data(), in, len), want);
    if (want == AUTH_OK) {
      EXPECT_EQ(field(getSession(rid_.data())->pAuthSessonKey), v.session_key);
    } else {
      EXPECT_TRUE(state_of(rid_) == before);
    }
  });
}

// The result a deciphering call owes a text, and the checks on its output: the data has the
// decoded length, a prefix of the genuine cipher bytes deciphers to a prefix of the genuine data,
// and a refused text leaves pDst and *nDst as they were.
void check_decipher(
    const std::function<unsigned char(const unsigned char*, int, unsigned char*, int*)>& decipher,
    const std::string& valid_text, const Bytes& valid_data) {
  const Bytes cipher = decoded(valid_text);
  for_each_text(valid_text, [&](const unsigned char* in, int len, const Bytes& text) {
    const Decoded d = reference_decode(text, len);
    const std::size_t n = d.bytes.size();
    const int want = !d.valid || n == 0 ? AUTH_ERR_DECODE
                     : n % 16 != 0      ? AUTH_ERR_DECRYPT
                                        : AUTH_OK;
    GuardedOutput out(len > 0 ? 3 * static_cast<std::size_t>(len) / 4 : 0);
    int out_len = kNotWritten;
    ASSERT_EQ(decipher(in, len, out.data(), &out_len), want);
    if (want == AUTH_OK) {
      EXPECT_EQ(out_len, static_cast<int>(n));
      EXPECT_TRUE(out.untouched_from(n));
      if (n <= cipher.size() && std::equal(d.bytes.begin(), d.bytes.end(), cipher.begin())) {
        EXPECT_EQ(out.first(n), Bytes(valid_data.begin(), valid_data.begin() + n));
      }
    } else {
      EXPECT_EQ(out_len, kNotWritten);
      EXPECT_TRUE(out.untouched_from(0));
    }
  });
}

// The case with the longest text, so that cut texts reach every length up to it.
template <typename Vector>
const Vector* longest_text(const std::vector<Vector>& vs) {
  const auto it = std::max_element(vs.begin(), vs.end(), [](const Vector& a, const Vector& b) {
    return a.text.size() < b.text.size();
  });
  return it == vs.end() ? nullptr : &*it;
}

TEST_F(MalformedInputTest, DecryptCertDataDecodesBeforeItDeciphers) {
  KZR_NEEDS_OPENSSL();
  const auto* v = longest_text(protected_data_.cert_data);
  ASSERT_NE(v, nullptr);
  use(v->in);
  // The library as initiator, its peer played by hand, gives the RID its session key.
  HandPeer peer(v->in.rid.data(), v->in.derive_time.data(), v->in.master_key.data(),
                v->in.master_iv.data());
  const Bytes rnd_b = kzr::test::openssl_rc4_keystream(v->in.step2_time, 16);
  ASSERT_EQ(run_against(peer, rid_, Role::kInitiator, v->in.step1_time, rnd_b).session_key,
            v->session_key);

  const SessionState before = state_of(rid_);
  check_decipher([this](const unsigned char* in, int n, unsigned char* out,
                        int* out_len) { return decryptCertData(rid_.data(), in, n, out, out_len); },
                 v->text, v->data);
  EXPECT_TRUE(state_of(rid_) == before);
}

TEST_F(MalformedInputTest, DecryptUserInfoDecodesBeforeItDeciphers) {
  const auto* v = longest_text(protected_data_.user_info);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(auth_set_master(v->master_key.data(), v->master_iv.data()), AUTH_OK);
  check_decipher(decryptUserInfo, v->text, v->data);
}

}  // namespace
