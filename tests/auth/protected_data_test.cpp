// Certificate data under the session key and user information under the master settings:
// exact texts against OpenSSL, the result-code table with untouched outputs, and the limits on
// lengths and memory.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "auth_fixture.h"
#include "kzrdll.h"
#include "support/oracle.h"

namespace kzr::test {
namespace {

// Fills the destination buffers before a call, so that a changed byte shows where the call has
// written.
constexpr std::uint8_t kGuard = 0xa5;
// Stands in the out-length before a call; being negative, it can't be mistaken for a length that a
// successful call reports.
constexpr int kUntouched = -7;
const Stamp kDeriveStamp = {0x20, 0x26, 0x12, 0x22, 0x17, 0x30, 0x00};

// Takes the low byte of each generator output and uses no distribution, whose results may differ
// between standard libraries. The same n and seed therefore give the same bytes everywhere, and
// tests can use the length or part of an RID as the seed.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// One of the four calls, bound to an RID where it takes one.
using DataCall = std::function<unsigned char(const std::uint8_t*, int, std::uint8_t*, int*)>;

// The lambda holds its own copy of the RID, so the call may outlive the argument. The session is
// looked up only when the call runs, so it can be bound before the handshake has taken place.
DataCall encrypt_cert(const Rid& r) {
  return [r](const std::uint8_t* s, int n, std::uint8_t* d, int* nd) {
    return encryptCertData(r.data(), s, n, d, nd);
  };
}
DataCall decrypt_cert(const Rid& r) {
  return [r](const std::uint8_t* s, int n, std::uint8_t* d, int* nd) {
    return decryptCertData(r.data(), s, n, d, nd);
  };
}
// The cast brings the result to the return type of DataCall, so that this entry point can go
// through the same checks as the others.
DataCall kzr_encrypt_cert(const Rid& r) {
  return [r](const std::uint8_t* s, int n, std::uint8_t* d, int* nd) {
    return static_cast<unsigned char>(KZR_encryptCertData(r.data(), s, n, d, nd));
  };
}
// The user information calls take no RID and already have the signature of DataCall, so they need
// no lambda.
const DataCall kEncryptUser = encryptUserInfo;
const DataCall kDecryptUser = decryptUserInfo;

// A call's result on input given as bytes, with its output checked against the room the
// interface gives: a zero byte behind a text, nothing behind data, nothing at all on failure.
struct Result {
  unsigned char code;
  Bytes out;
};

// Pass text_out as true for encryption, whose output ends in a zero byte, and false for
// decryption. For 16 bytes in, the buffer has 40 bytes: the text fills 0 to 23, the zero byte is
// at 24 and the guard is checked at 25.
Result call_on(const DataCall& call, const Bytes& in, bool text_out) {
  // Twice the input plus 8 leaves at least one guard byte behind the longest output: a single byte
  // encodes to 4 characters and a zero byte, 5 of the 10 bytes here. Even an empty input gets 8
  // bytes to watch.
  std::vector<std::uint8_t> dst(in.size() * 2 + 8, kGuard);
  int len = kUntouched;
  const std::uint8_t nothing = 0;  // an empty input is still not a null pointer
  const unsigned char code =
      call(in.empty() ? &nothing : in.data(), static_cast<int>(in.size()), dst.data(), &len);
  // A failed call must leave both outputs alone, so the whole buffer is compared rather than only
  // the byte behind the output.
  if (code != AUTH_OK) {
    EXPECT_EQ(len, kUntouched) << "*nDst written by a failed call";
    for (std::uint8_t b : dst) EXPECT_EQ(b, kGuard) << "pDst written by a failed call";
    return {code, {}};
  }
  const auto n = static_cast<std::size_t>(len);
  std::size_t end = n;
  if (text_out) {
    // The increment steps over the zero byte, so the guard check below looks at the first byte
    // behind it.
    EXPECT_EQ(dst[end++], 0) << "no zero byte behind the text";
  }
  EXPECT_EQ(dst[end], kGuard) << "written beyond the room";
  return {code, Bytes(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n))};
}

Bytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Adds the handshake that the certificate data calls depend on: without a session key they fail,
// while the user information calls need only the master settings.
class ProtectedDataTest : public AuthTest {
 protected:
  // Completes a handshake for r with the library in `role` against a peer played by hand, and
  // returns the session key.
  Bytes handshake(const Rid& r, Role role) {
    // The library derives its key for the RID first, and the peer is then built from the same RID,
    // stamp and master settings. If these differed, the two sides would not accept each other's
    // proofs.
    EXPECT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
    HandPeer peer(r.data(), kDeriveStamp.data(), kMasterKey.data(), kMasterIV.data());
    // The third byte of the RID goes into the stamp and also seeds the peer's random bytes, so
    // RIDs that differ there run the handshake on different inputs.
    const Stamp stamp = {1, 0, 0, 0, 0, 0, r[2]};
    return run_against(peer, r, role, stamp, random_bytes(16, r[2])).session_key;
  }
};

// ----- exact texts ---------------------------------------------------------------------------

// Inputs and outputs sit in heap blocks of exactly the room the interface asks for.
TEST_F(ProtectedDataTest, TextsAreBase64OfAesCbcAndReadBack) {
  KZR_NEEDS_OPENSSL();
  // One RID for each role, because the session key belongs to the RID and a second handshake on
  // the same one would replace it.
  const Rid initiator = rid(0x43, 0x45, 0x01), responder = rid(0x43, 0x45, 0x05);
  const Bytes master_key(kMasterKey.begin(), kMasterKey.end());
  const Bytes master_iv(kMasterIV.begin(), kMasterIV.end());
  struct Way {
    const char* name;
    DataCall encrypt, decrypt;
    Bytes key, iv;
  };
  // The handshakes run while this table is being built, left to right, so both sessions are
  // complete before the loop starts. The user information row has the master IV in the key column
  // and the master key in the IV column.
  const Way ways[] = {
      {"cert data, initiator", encrypt_cert(initiator), decrypt_cert(initiator),
       handshake(initiator, Role::kInitiator), master_iv},
      {"cert data, responder", encrypt_cert(responder), decrypt_cert(responder),
       handshake(responder, Role::kResponder), master_iv},
      {"user info", kEncryptUser, kDecryptUser, master_iv, master_key},
  };
  for (const Way& way : ways) {
    // Whole AES blocks whose texts cover the three endings of base64: 16 and 160 bytes end in two
    // "=", 32 in one and 48 in none.
    for (const std::size_t n : {16U, 32U, 48U, 160U}) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(n) + " bytes");
      const Bytes data = random_bytes(n, static_cast<unsigned>(n));
      const std::string expected = openssl_base64(openssl_aes(true, way.key, way.iv, data));
      // Pins that no padding block is added: 16 bytes give 4 * (18 / 3) = 24 characters, whereas a
      // further block would make it 32 bytes and 44 characters.
      ASSERT_EQ(expected.size(), 4 * ((n + 2) / 3));

      auto src = std::make_unique<std::uint8_t[]>(n);
      std::memcpy(src.get(), data.data(), n);
      auto dst = std::make_unique<std::uint8_t[]>(expected.size() + 1);
      int len = kUntouched;
      ASSERT_EQ(way.encrypt(src.get(), static_cast<int>(n), dst.get(), &len), AUTH_OK);
      // Fatal on purpose: the next line uses len as the end of a range in dst.
      ASSERT_EQ(len, static_cast<int>(expected.size()));
      EXPECT_EQ(std::string(dst.get(), dst.get() + len), expected);
      EXPECT_EQ(dst[expected.size()], 0);

      // The same data gives the same text on every call.
      EXPECT_EQ(call_on(way.encrypt, data, true).out, text_bytes(expected));

      // This block has no room for a zero byte, so decryption has to stop at the length it is
      // given and can't rely on a terminator.
      auto text = std::make_unique<std::uint8_t[]>(expected.size());
      std::memcpy(text.get(), expected.data(), expected.size());
      auto back = std::make_unique<std::uint8_t[]>(n);
      // len serves twice here: its value goes in as the text length, and its address receives the
      // data length.
      ASSERT_EQ(way.decrypt(text.get(), len, back.get(), &len), AUTH_OK);
      ASSERT_EQ(len, static_cast<int>(n));
      EXPECT_EQ(Bytes(back.get(), back.get() + n), data);
    }
  }
}

TEST_F(ProtectedDataTest, UserInfoUsesTheMasterIvAsKeyAndTheMasterKeyAsIv) {
  KZR_NEEDS_OPENSSL();
  const Bytes data = random_bytes(32, 7);
  const Result text = call_on(kEncryptUser, data, true);
  ASSERT_EQ(text.code, AUTH_OK);
  const Bytes cipher = openssl_unbase64(std::string(text.out.begin(), text.out.end()));
  EXPECT_EQ(openssl_aes(false, kMasterIV, kMasterKey, cipher), data);
  EXPECT_NE(openssl_aes(false, kMasterKey, kMasterIV, cipher), data);

  // A text made with the usual roles does not read back.
  const std::string usual = openssl_base64(openssl_aes(true, kMasterKey, kMasterIV, data));
  const Result back = call_on(kDecryptUser, text_bytes(usual), false);
  // The wrong key still gives AUTH_OK. CBC without padding has nothing to verify, so whole blocks
  // decipher to something, and only comparing the data shows the mismatch.
  ASSERT_EQ(back.code, AUTH_OK);
  EXPECT_NE(back.out, data);
}

TEST_F(ProtectedDataTest, DestinationMayBeTheSource) {
  const Rid r = rid(0x43, 0x45, 0x02);
  handshake(r, Role::kInitiator);
  for (const bool cert : {true, false}) {
    SCOPED_TRACE(cert ? "cert data" : "user info");
    const DataCall encrypt = cert ? encrypt_cert(r) : kEncryptUser;
    const DataCall decrypt = cert ? decrypt_cert(r) : kDecryptUser;
    const Bytes data = random_bytes(48, 48);
    // The reference comes from a call with separate buffers, so the in-place result is held
    // against the ordinary one.
    const Bytes expected = call_on(encrypt, data, true).out;
    Bytes buf = data;
    // 48 bytes become 64 characters and a zero byte, so a buffer used in place must have 65 bytes
    // although the data is shorter.
    buf.resize(65);
    int len = kUntouched;
    ASSERT_EQ(encrypt(buf.data(), 48, buf.data(), &len), AUTH_OK);
    ASSERT_EQ(len, 64);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), expected);
    ASSERT_EQ(decrypt(buf.data(), 64, buf.data(), &len), AUTH_OK);
    ASSERT_EQ(len, 48);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 48), data);
  }
}

TEST_F(ProtectedDataTest, KzrEncryptCertDataIsEncryptCertData) {
  const Rid r = rid(0x43, 0x45, 0x03), stranger = rid(0x43, 0x45, 0x04);
  handshake(r, Role::kInitiator);
  const Bytes data = random_bytes(32, 3);
  const Result plain = call_on(encrypt_cert(r), data, true);
  const Result kzr = call_on(kzr_encrypt_cert(r), data, true);
  EXPECT_EQ(kzr.code, AUTH_OK);
  EXPECT_EQ(kzr.out, plain.out);
  // 17 bytes are not whole blocks. The next line sends valid data, so there the refusal comes from
  // the RID, which has no session key.
  EXPECT_EQ(call_on(kzr_encrypt_cert(r), Bytes(17), true).code, AUTH_ERR_ENCRYPT);
  EXPECT_EQ(call_on(kzr_encrypt_cert(stranger), data, true).code, AUTH_ERR_ENCRYPT);
}

// ----- result codes --------------------------------------------------------------------------

enum class Peer { kHandshaken, kDerivedOnly, kUnknown, kReleased };

struct CodeCase {
  std::string name;
  Peer peer;
  bool cert;     // cert data (with the peer) or user info
  bool encrypt;  // direction
  Bytes in;
  unsigned char code;
};

class ResultCodeTest : public ProtectedDataTest {
 protected:
  // Prepares the RID as the case asks, makes the one call and compares its code; call_on checks
  // the outputs. A failed ASSERT here leaves run, so the remaining cases are not tried.
  void run(const std::vector<CodeCase>& cases) {
    for (const CodeCase& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh RID for each case keeps sessions from leaking into the next one. next_ is a single
      // byte, so a test can run 256 cases before RIDs repeat; the table below has 36.
      const Rid r = rid(0x52, 0x43, next_++);
      switch (c.peer) {
        case Peer::kHandshaken:
          handshake(r, Role::kInitiator);
          break;
        case Peer::kDerivedOnly:
          ASSERT_EQ(auth_makekey(r.data(), kDeriveStamp.data()), AUTH_OK);
          break;
        case Peer::kReleased:
          handshake(r, Role::kInitiator);
          releaseKey(r.data());
          break;
        case Peer::kUnknown:
          break;
      }
      const DataCall call = c.cert ? (c.encrypt ? encrypt_cert(r) : decrypt_cert(r))
                                   : (c.encrypt ? kEncryptUser : kDecryptUser);
      const Result result = call_on(call, c.in, c.encrypt);
      EXPECT_EQ(result.code, c.code);
      // A cert-data call leaves a session for its RID, zeroed if there was none.
      if (c.cert && (c.peer == Peer::kUnknown || c.peer == Peer::kReleased)) {
        EXPECT_TRUE(is_zeroed_session(r));
      }
    }
  }
  std::uint8_t next_ = 0;
};

TEST_F(ResultCodeTest, FollowTheTable) {
  KZR_NEEDS_OPENSSL();
  // Random bytes can serve as cipher text, since the table checks only codes and any whole number
  // of blocks deciphers to something.
  const Bytes d16 = random_bytes(16, 16), d48 = random_bytes(48, 48);
  const std::string t16 = openssl_base64(d16);  // 24 characters, two "="
  const std::string t48 = openssl_base64(d48);  // 64 characters, no "="
  // 15 bytes encode to 20 valid characters, so this text decodes well and fails only afterwards,
  // because 15 is not a multiple of 16.
  const std::string t15 = openssl_base64(random_bytes(15, 15));
  std::string space = t16, line_break = t16;
  // Both insertions lie before the "=" at positions 22 and 23, where characters are still being
  // decoded. Behind the first "=" they would not be looked at.
  space.insert(8, " ");
  line_break.insert(20, "\r\n");
  // Callers may count the terminator in the length. Behind a "=" the zero byte is never reached
  // and the text is accepted; with no "=" it is read as a character outside the alphabet and
  // refused.
  const Bytes zero_pad = text_bytes(t16 + std::string(1, '\0'));
  const Bytes zero_no_pad = text_bytes(t48 + std::string(1, '\0'));

  std::vector<CodeCase> cases;
  for (const bool cert : {true, false}) {
    const std::string who = cert ? "cert_" : "user_";
    const Peer p = Peer::kHandshaken;
    cases.insert(
        cases.end(),
        {
            {who + "encrypt_16", p, cert, true, d16, AUTH_OK},
            {who + "encrypt_17", p, cert, true, Bytes(17, 1), AUTH_ERR_ENCRYPT},
            {who + "encrypt_15", p, cert, true, Bytes(15, 1), AUTH_ERR_ENCRYPT},
            {who + "encrypt_0", p, cert, true, {}, AUTH_ERR_ENCODE},
            {who + "decrypt_text_of_16", p, cert, false, text_bytes(t16), AUTH_OK},
            {who + "decrypt_empty", p, cert, false, {}, AUTH_ERR_DECODE},
            {who + "decrypt_single_char", p, cert, false, text_bytes("Q"), AUTH_ERR_DECODE},
            {who + "decrypt_text_of_15", p, cert, false, text_bytes(t15), AUTH_ERR_DECRYPT},
            {who + "decrypt_space_before_pad", p, cert, false, text_bytes(space), AUTH_ERR_DECODE},
            {who + "decrypt_line_break_before_pad", p, cert, false, text_bytes(line_break),
             AUTH_ERR_DECODE},
            {who + "decrypt_length_counts_zero_byte_with_pad", p, cert, false, zero_pad, AUTH_OK},
            {who + "decrypt_length_counts_zero_byte_without_pad", p, cert, false, zero_no_pad,
             AUTH_ERR_DECODE},
        });
  }
  // These codes fix the order of checks when there is no session key. Encryption misses the key
  // before it notices empty input, hence AUTH_ERR_ENCRYPT where a handshaken RID gets
  // AUTH_ERR_ENCODE. Decryption decodes first, so a bad text is AUTH_ERR_DECODE even without a
  // key.
  for (const Peer p : {Peer::kDerivedOnly, Peer::kUnknown, Peer::kReleased}) {
    const std::string who = p == Peer::kDerivedOnly ? "derived_only_"
                            : p == Peer::kUnknown   ? "unknown_"
                                                    : "released_";
    cases.insert(
        cases.end(),
        {
            {who + "encrypt", p, true, true, d16, AUTH_ERR_ENCRYPT},
            {who + "encrypt_0", p, true, true, {}, AUTH_ERR_ENCRYPT},
            {who + "decrypt", p, true, false, text_bytes(t16), AUTH_ERR_DECRYPT},
            {who + "decrypt_undecodable", p, true, false, text_bytes(space), AUTH_ERR_DECODE},
        });
  }
  run(cases);
}

// ----- lengths, memory and the master settings -----------------------------------------------

TEST_F(ProtectedDataTest, NegativeLengthsAreRefusedWithoutAllocating) {
  const Rid r = rid(0x4e, 0x45, 0x47), stranger = rid(0x4e, 0x45, 0x48);
  handshake(r, Role::kInitiator);
  const Bytes in(16, 0x41);
  // Created after the handshake, which needs memory for its session. From here on, allocation
  // requests are counted.
  const FailingAllocator counting;
  for (const Rid& id : {r, stranger}) {
    SCOPED_TRACE(to_hex(id));
    // -16 and INT_MIN are multiples of 16, so a check of the remainder alone would let them
    // through; the sign has to be tested as well.
    for (const int n : {-1, -16, INT_MIN}) {
      std::array<std::uint8_t, 8> dst;
      dst.fill(kGuard);
      int len = kUntouched;
      EXPECT_EQ(encryptCertData(id.data(), in.data(), n, dst.data(), &len), AUTH_ERR_ENCRYPT);
      EXPECT_EQ(decryptCertData(id.data(), in.data(), n, dst.data(), &len), AUTH_ERR_DECODE);
      EXPECT_EQ(encryptUserInfo(in.data(), n, dst.data(), &len), AUTH_ERR_ENCRYPT);
      EXPECT_EQ(decryptUserInfo(in.data(), n, dst.data(), &len), AUTH_ERR_DECODE);
      EXPECT_EQ(len, kUntouched);
      for (std::uint8_t b : dst) EXPECT_EQ(b, kGuard);
    }
  }
  EXPECT_EQ(FailingAllocator::calls(), 0);
  // The length is refused before the session is looked up, so unlike other certificate data calls
  // this one leaves no zeroed session behind.
  EXPECT_EQ(find_node(stranger), nullptr);
}

// Past 1610612733 bytes the text length no longer fits an int: refused before anything is
// allocated or read, so a 16-byte source is enough to show it.
TEST_F(ProtectedDataTest, TextsTooLongForAnIntAreRefusedUpFront) {
  const Rid r = rid(0x4f, 0x56, 0x46);
  handshake(r, Role::kInitiator);
  auto src = std::make_unique<std::uint8_t[]>(16);
  std::array<std::uint8_t, 8> dst;
  dst.fill(kGuard);
  int len = kUntouched;
  const FailingAllocator counting;
  // 1610612734 bytes need 536870912 groups of 4 characters, 2147483648 in all and one more than
  // INT_MAX. The other two lengths are whole blocks, so they can't be refused for their remainder.
  for (const int n : {1610612734, 1610612736, INT_MAX - 15}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(encryptCertData(r.data(), src.get(), n, dst.data(), &len), AUTH_ERR_ENCRYPT);
    EXPECT_EQ(encryptUserInfo(src.get(), n, dst.data(), &len), AUTH_ERR_ENCRYPT);
  }
  EXPECT_EQ(FailingAllocator::calls(), 0);
  // The largest length that fits gets as far as asking for its scratch buffer.
  EXPECT_EQ(encryptUserInfo(src.get(), 1610612733, dst.data(), &len), AUTH_ERR_ENCRYPT);
  EXPECT_EQ(FailingAllocator::calls(), 1);
  EXPECT_EQ(len, kUntouched);
  for (std::uint8_t b : dst) EXPECT_EQ(b, kGuard);
}

TEST_F(ProtectedDataTest, NoScratchMemory) {
  KZR_NEEDS_OPENSSL();
  const Rid r = rid(0x4e, 0x4f, 0x53);
  handshake(r, Role::kInitiator);
  const Bytes data(32, 0x33);
  const Bytes text = text_bytes(openssl_base64(data));
  // The session and the text are made beforehand, so what fails below is the memory the calls
  // themselves ask for.
  const FailingAllocator no_memory;
  EXPECT_EQ(call_on(encrypt_cert(r), data, true).code, AUTH_ERR_ENCRYPT);
  // The text is valid base64, yet a shortage is reported as AUTH_ERR_DECRYPT, which keeps
  // AUTH_ERR_DECODE for faults of the text.
  EXPECT_EQ(call_on(decrypt_cert(r), text, false).code, AUTH_ERR_DECRYPT);
  EXPECT_EQ(call_on(kEncryptUser, data, true).code, AUTH_ERR_ENCRYPT);
  EXPECT_EQ(call_on(kDecryptUser, text, false).code, AUTH_ERR_DECRYPT);
  // Nothing to hold is not a shortage, wherever malloc(0) gives null.
  EXPECT_EQ(call_on(encrypt_cert(r), {}, true).code, AUTH_ERR_ENCODE);
  EXPECT_EQ(call_on(decrypt_cert(r), {}, false).code, AUTH_ERR_DECODE);
  EXPECT_EQ(call_on(kEncryptUser, {}, true).code, AUTH_ERR_ENCODE);
  EXPECT_EQ(call_on(kDecryptUser, {}, false).code, AUTH_ERR_DECODE);
  // No memory for the session of a new RID either.
  const Rid stranger = rid(0x4e, 0x4f, 0x54);
  // Empty input again, but now the failure to create the session comes first and hides the
  // AUTH_ERR_ENCODE and AUTH_ERR_DECODE seen above for a known RID.
  EXPECT_EQ(call_on(encrypt_cert(stranger), {}, true).code, AUTH_ERR_ENCRYPT);
  EXPECT_EQ(call_on(decrypt_cert(stranger), {}, false).code, AUTH_ERR_DECRYPT);
}

TEST_F(ProtectedDataTest, UserInfoNeedsTheMasterSettings) {
  KZR_NEEDS_OPENSSL();
  auth::forget_master();
  const Bytes data(16, 0x55);
  EXPECT_EQ(call_on(kEncryptUser, data, true).code, AUTH_ERR_ENCRYPT);
  EXPECT_EQ(call_on(kDecryptUser, text_bytes(openssl_base64(data)), false).code, AUTH_ERR_DECRYPT);
  // Decoding comes before the master settings are needed, so a space in the text or an empty text
  // is still reported as AUTH_ERR_DECODE.
  EXPECT_EQ(call_on(kDecryptUser, text_bytes("AA AA"), false).code, AUTH_ERR_DECODE);
  EXPECT_EQ(call_on(kDecryptUser, {}, false).code, AUTH_ERR_DECODE);
}

}  // namespace
}  // namespace kzr::test
