// kzr selftest: published vectors through the library's exported calls.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "hand_peer.h"
#include "kzr.h"

namespace cli {

namespace {

// Puts known test vectors and round trips through the library's exported calls, prints one line
// per check and fails if one of them did. A check is a function that returns true or false, and
// run_selftest runs them all even after a failure. The vectors are kept as hex text and decoded by
// hex(), which does not test the result, so it may be given only valid hex literals. The handshake
// checks put random master settings into the library and work under RIDs of their own.
Bytes hex(std::string_view text) { return *from_hex(text); }

// FIPS-197 appendix C: the same plaintext under the three example keys.
constexpr std::string_view kFipsPlaintext = "00112233445566778899aabbccddeeff";
// The key's length selects the AES variant: 32, 48 or 64 hex digits give 16, 24 or 32 bytes.
struct FipsCase {
  const char* name;
  std::string_view key;
  std::string_view ciphertext;
};
constexpr FipsCase kFipsCases[] = {
    {"FIPS-197 C.1 AES-128", "000102030405060708090a0b0c0d0e0f",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// NIST SP 800-38A F.2.1/F.2.2 (CBC-AES128) and F.5.1 (CTR-AES128).
constexpr std::string_view kSpKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr std::string_view kSpIv = "000102030405060708090a0b0c0d0e0f";
// Four AES blocks, 64 bytes. handshake_round_trip also uses them as its payload, so its expected
// lengths depend on this size.
constexpr std::string_view kSpPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr std::string_view kSpCbcCiphertext =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
constexpr std::string_view kSpCtrCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr std::string_view kSpCtrFirstBlock = "874d6191b620e3261bef6864990db6ce";

// RFC 6229: RC4 keystream for the 40-bit key 0102030405, offsets 0 and 16.
constexpr std::string_view kRc4Key = "0102030405";
// Two 16-byte rows joined, the one at offset 0 and the one at offset 16, so the check reads 32
// octets in one run.
constexpr std::string_view kRc4Stream =
    "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919";

// Mode 0 with no IV is ECB. The chain stops at the first failure, so out and back are compared
// only after the call that fills them has returned 16.
bool fips_ecb(const FipsCase& c) {
  const Bytes key = hex(c.key);
  const Bytes pt = hex(kFipsPlaintext);
  const Bytes ct = hex(c.ciphertext);
  AesCtx ctx{};
  std::uint8_t out[16];
  std::uint8_t back[16];
  return AesCtxIni(&ctx, nullptr, key.data(), static_cast<unsigned>(key.size()), 0) == 0 &&
         AesEncrypt(&ctx, pt.data(), out, 16) == 16 && std::memcmp(out, ct.data(), 16) == 0 &&
         AesDecrypt(&ctx, out, back, 16) == 16 && std::memcmp(back, pt.data(), 16) == 0;
}

bool sp_cbc_context() {
  const Bytes key = hex(kSpKey);
  const Bytes iv = hex(kSpIv);
  const Bytes pt = hex(kSpPlaintext);
  const Bytes ct = hex(kSpCbcCiphertext);
  AesCtx ctx{};
  std::uint8_t out[64];
  std::uint8_t back[64];
  // Initialising again before decryption puts the starting IV back, so the result does not depend
  // on the chaining state that encryption left in ctx.
  return AesCtxIni(&ctx, iv.data(), key.data(), 16, 1) == 0 &&
         AesEncrypt(&ctx, pt.data(), out, 64) == 64 && std::memcmp(out, ct.data(), 64) == 0 &&
         AesCtxIni(&ctx, iv.data(), key.data(), 16, 1) == 0 &&
         AesDecrypt(&ctx, out, back, 64) == 64 && std::memcmp(back, pt.data(), 64) == 0;
}

bool sp_cbc_shared_context() {
  Bytes key = hex(kSpKey);
  const Bytes iv = hex(kSpIv);
  const Bytes pt = hex(kSpPlaintext);
  const Bytes ct = hex(kSpCbcCiphertext);
  const std::uint8_t no_key_change[4] = {0, 0, 0, 0};
  std::uint8_t out[64];
  std::uint8_t back[64];
  // Beyond both directions of the vector, the last comparison checks that neither call altered the
  // caller's key bytes.
  return AesEncryptCall(key.data(), iv.data(), pt.data(), 64, out, no_key_change) == 64 &&
         std::memcmp(out, ct.data(), 64) == 0 &&
         AesDecrypeCall(key.data(), iv.data(), out, 64, back, no_key_change) == 64 &&
         std::memcmp(back, pt.data(), 64) == 0 && key == hex(kSpKey);
}

bool sp_ctr_first_block() {
  const Bytes key = hex(kSpKey);
  const Bytes counter = hex(kSpCtrCounter);
  const Bytes pt = hex(kSpPlaintext);
  Bytes ivec(16, 0);
  std::uint8_t out[16];
  std::uint16_t num = 0;
  AES_ctr128_encrypt(pt.data(), out, 16, key.data(), ivec.data(), counter.data(), &num);
  // Only the first of the four plaintext blocks is encrypted. A full 16 bytes uses up the
  // keystream block, so num, the position within it, must be back at 0.
  return std::memcmp(out, hex(kSpCtrFirstBlock).data(), 16) == 0 && num == 0;
}

bool rc4_keystream() {
  const Bytes key = hex(kRc4Key);
  const Bytes expected = hex(kRc4Stream);
  // The generator takes no context argument, so its state lives in the library; seeding must come
  // directly before the reads for the stream to start at offset 0.
  prng_seed_bytes(key.data(), key.size());
  Bytes stream(expected.size());
  for (std::uint8_t& b : stream) b = prng_get_octet();
  return stream == expected;
}

// The view runs to the terminator of vec, so a table that is too long or too short fails as well
// as one with a wrong character.
bool base64_alphabet() { return std::string_view(vec) == kBase64Alphabet; }

bool sample_round_trip() { return aes_main() == 0; }

// The library in one role, under random master settings, towards a peer played by hand (a party
// never runs both roles under one per-peer key); then certificate data, which the peer reads
// under its own session key, and user information round trips.
bool handshake_round_trip(bool library_initiates) {
  SecretBytes master(32);
  if (!os_random({master.data(), master.size()}) ||
      auth_set_master(master.data(), master.data() + 16) != AUTH_OK) {
    return false;
  }
  // The last byte differs by role, 5e1f00 or 5e1f01, so the two checks never share a per-peer key.
  const std::uint8_t rid[3] = {0x5e, 0x1f, library_initiates ? std::uint8_t{0} : std::uint8_t{1}};
  // Taken once and given to both the peer and auth_makekey: two readings of the clock could differ
  // and lead to different keys.
  const Bytes stamp = current_timestamp();
  HandPeer peer(rid, stamp.data(), master.data(), master.data() + 16);
  HandPeer::Block challenge{};
  // auth_makekey has to succeed before the role function runs, since the handshake needs the
  // per-peer key.
  bool ok = os_random(challenge) && auth_makekey(rid, stamp.data()) == AUTH_OK &&
            (library_initiates ? initiate : respond)(rid, stamp.data(), peer, challenge);
  explicit_bzero(challenge.data(), challenge.size());
  const Bytes data = hex(kSpPlaintext);
  // 64 bytes in Base64 are 22 groups of 4 characters, 88 in all. An extra cipher block would make
  // 80 bytes and 108 characters, so the length check below also shows that none was added.
  std::uint8_t text[89];
  std::uint8_t back[64];
  int text_len = 0, back_len = 0;
  // The peer reads the text before the library decrypts it. A library that was wrong in the same
  // way in both directions would pass its own round trip but not the peer's reading.
  ok = ok && encryptCertData(rid, data.data(), 64, text, &text_len) == AUTH_OK && text_len == 88 &&
       peer.read_cert_data(text_of(text, text_len), back, 64) &&
       std::memcmp(back, data.data(), 64) == 0 &&
       decryptCertData(rid, text, text_len, back, &back_len) == AUTH_OK && back_len == 64 &&
       std::memcmp(back, data.data(), 64) == 0;
  // These calls take no RID and the peer does not read this text, so only the library's own round
  // trip is checked.
  ok = ok && encryptUserInfo(data.data(), 64, text, &text_len) == AUTH_OK &&
       decryptUserInfo(text, text_len, back, &back_len) == AUTH_OK && back_len == 64 &&
       std::memcmp(back, data.data(), 64) == 0;
  // Reached whether or not a step failed, because failures after the master settings only clear ok
  // and do not return.
  releaseKey(rid);
  return ok;
}

// Check::run takes no arguments, so each role needs a small function of its own.
bool handshake_as_initiator() { return handshake_round_trip(true); }
bool handshake_as_responder() { return handshake_round_trip(false); }

struct Check {
  const char* name;
  bool (*run)();
};

int run_selftest(const Args&) {
  static constexpr Check kChecks[] = {
      {"NIST SP 800-38A F.2.1/F.2.2 CBC-AES128 (AesCtxIni, AesEncrypt, AesDecrypt)",
       sp_cbc_context},
      {"NIST SP 800-38A F.2.1/F.2.2 CBC-AES128 (AesEncryptCall, AesDecrypeCall)",
       sp_cbc_shared_context},
      {"NIST SP 800-38A F.5.1 CTR-AES128 first block (AES_ctr128_encrypt)", sp_ctr_first_block},
      {"RFC 6229 RC4 keystream, key 0102030405 (prng_seed_bytes, prng_get_octet)", rc4_keystream},
      {"RFC 4648 Base64 alphabet (vec)", base64_alphabet},
      {"sample CBC round trip (aes_main)", sample_round_trip},
      {"handshake as initiator towards a peer played by hand, and protected data round trips",
       handshake_as_initiator},
      {"handshake as responder towards a peer played by hand, and protected data round trips",
       handshake_as_responder},
  };
  // The FIPS cases and kChecks share both counters: 3 plus 8 gives "all 11 checks passed".
  int failed = 0;
  int total = 0;
  const auto show = [&](bool ok, const std::string& name) {
    ++total;
    if (!ok) ++failed;
    // "FAILED" has six letters, so the padding keeps the names in one column.
    std::printf("%-6s %s\n", ok ? "ok" : "FAILED", name.c_str());
  };
  for (const FipsCase& c : kFipsCases) show(fips_ecb(c), std::string(c.name) + " ECB");
  for (const Check& c : kChecks) show(c.run(), c.name);
  // Pushes the result lines out before a failure message is written, so that the summary does not
  // appear ahead of them.
  std::fflush(stdout);
  if (failed != 0) {
    return fail(kExitFailed,
                std::to_string(failed) + " of " + std::to_string(total) + " checks failed");
  }
  std::printf("all %d checks passed\n", total);
  return kExitOk;
}

}  // namespace

// Takes neither options nor positional arguments, hence the empty list and the 0.
const Command kSelftestCommand{"selftest",
                               "check the library against published test vectors",
                               R"(usage: kzr selftest

Runs published test vectors through the library's exported calls: FIPS-197 appendix C
(AES-128/192/256), NIST SP 800-38A CBC and CTR examples (also through the shared-context
calls), the RFC 6229 RC4 keystream through the generator, and the RFC 4648 alphabet; then
aes_main and a handshake in each role, the other party played by hand from the exported
cipher calls. Prints one line per check.

Exit status: 0 all checks pass, 1 a check failed.
)",
                               {},
                               0,
                               run_selftest};

}  // namespace cli
