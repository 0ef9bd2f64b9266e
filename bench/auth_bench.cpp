// Authentication-layer workloads: the handshake in both roles, user information both ways and
// session lookup in tables of growing size. The peers compose the same flows from OpenSSL
// primitives.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "auth/kzr_internal.h"
#include "harness.h"
#include "kzr_api.h"
#include "prng.h"
#include "support/hand_peer.h"

namespace bench {
namespace {

using Block = std::array<std::uint8_t, 16>;
using Rid = std::array<std::uint8_t, 3>;
using Stamp = std::array<std::uint8_t, 7>;

constexpr Block kMasterKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr Block kMasterIv = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                             0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
// The library initiates towards one peer and responds to the other; both RIDs lie outside those
// of the lookup tables.
constexpr Rid kInitiatorPeer = {0xb0, 0x0b, 0x01};
constexpr Rid kResponderPeer = {0xb0, 0x0b, 0x02};
constexpr Stamp kDeriveStamp = {0x20, 0x24, 0x05, 0x17, 0x12, 0x00, 0x00};
constexpr Stamp kStampA = {0x20, 0x24, 0x05, 0x17, 0x12, 0x00, 0x01};
constexpr Stamp kStampB = {0x20, 0x24, 0x05, 0x17, 0x12, 0x00, 0x02};

void set_master() { auth_set_master(kMasterKey.data(), kMasterIv.data()); }

// The handshake's proof of a challenge: the 16 bytes shifted left by one bit.
Block shifted(const std::uint8_t* challenge) {
  Block out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned next = i + 1 < out.size() ? challenge[i + 1] >> 7 : 0U;
    out[i] = static_cast<std::uint8_t>((challenge[i] << 1) | next);
  }
  return out;
}

// Session key: alternate four-byte pieces of RndA and RndB.
Block session_key(const std::uint8_t* rnd_a, const std::uint8_t* rnd_b) {
  Block key{};
  for (std::size_t i = 0; i < key.size(); i += 8) {
    std::memcpy(key.data() + i, rnd_a + i, 4);
    std::memcpy(key.data() + i + 4, rnd_b + i + 4, 4);
  }
  return key;
}

// The first 16 bytes of the RC4 keystream under a key, written out for machines whose OpenSSL
// lacks its legacy provider.
void rc4_draw(const std::uint8_t* key, std::size_t key_len, std::uint8_t* out) {
  std::array<std::uint8_t, 256> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    j = static_cast<std::uint8_t>(j + s[i] + key[i % key_len]);
    std::swap(s[i], s[j]);
  }
  std::uint8_t x = 0;
  j = 0;
  for (std::size_t k = 0; k < 16; ++k) {
    x = static_cast<std::uint8_t>(x + 1);
    j = static_cast<std::uint8_t>(j + s[x]);
    std::swap(s[x], s[j]);
    out[k] = s[static_cast<std::uint8_t>(s[x] + s[j])];
  }
}

// AES-128-CBC without padding, re-keyed per operation on two initialised contexts (OpenSSL's
// cheapest set-up), and RC4 draws from the legacy provider.
class OpenSsl {
 public:
  static OpenSsl& get() {
    static OpenSsl instance;
    return instance;
  }

  void cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
           std::size_t len, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = encrypt ? enc_ : dec_;
    int n = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, -1);
    EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
  }

  void draw(const Stamp& stamp, std::uint8_t* out) {
    if (rc4_ctx_ == nullptr) {
      rc4_draw(stamp.data(), stamp.size(), out);
      return;
    }
    static constexpr Block kZeros{};
    int n = 0;
    EVP_CipherInit_ex2(rc4_ctx_, nullptr, stamp.data(), nullptr, 1, nullptr);
    EVP_CipherUpdate(rc4_ctx_, out, &n, kZeros.data(), static_cast<int>(kZeros.size()));
  }

 private:
  OpenSsl() {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(enc_, EVP_aes_128_cbc(), nullptr, kMasterKey.data(), kMasterIv.data(), 1);
    EVP_CipherInit_ex(dec_, EVP_aes_128_cbc(), nullptr, kMasterKey.data(), kMasterIv.data(), 0);
    EVP_CIPHER_CTX_set_padding(enc_, 0);
    EVP_CIPHER_CTX_set_padding(dec_, 0);
    EVP_CIPHER* rc4 = fetch_rc4();
    if (rc4 != nullptr) {
      rc4_ctx_ = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex2(rc4_ctx_, rc4, nullptr, nullptr, 1, nullptr);
      EVP_CIPHER_CTX_set_key_length(rc4_ctx_, static_cast<int>(Stamp{}.size()));
      EVP_CIPHER_free(rc4);
    } else {
      std::fprintf(stderr, "OpenSSL has no RC4 (legacy provider): the bench draws it itself\n");
    }
  }

  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_CIPHER_CTX* rc4_ctx_ = nullptr;
};

// ----- handshake -----------------------------------------------------------------------------

std::string text_of(const unsigned char* text, int len) {
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)};
}

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

int length_of(const std::string& text) { return static_cast<int>(text.size()); }

// A party never runs both roles under one per-peer key, so the library runs each role towards a
// peer of its own, and the other party of each is played by hand. In the timestamp mode every
// handshake draws the same challenges, so the hand's messages are made once, before timing, and
// each timed handshake is the library's calls alone: both derivations and all five steps. (The
// default mode adds one read of the operating system's random source to each challenge.)
struct HandMessages {
  std::string m1;  // to the library's responder
  std::string m2;  // to the library's initiator
  std::string m3;  // to the library's responder
};

// Returns the OR of every result code (AUTH_OK only when every step succeeded).
unsigned kzr_handshake_once(const HandMessages& hand) {
  std::array<unsigned char, 25> m1{};
  std::array<unsigned char, 45> m2{};
  std::array<unsigned char, 25> m3{};
  int n1 = 0;
  int n2 = 0;
  int n3 = 0;
  unsigned codes = auth_makekey(kInitiatorPeer.data(), kDeriveStamp.data());
  codes |= auth_makekey(kResponderPeer.data(), kDeriveStamp.data());
  codes |= auth_step1(kInitiatorPeer.data(), kStampA.data(), m1.data(), &n1);
  codes |= auth_step2(kResponderPeer.data(), kStampB.data(), bytes_of(hand.m1), length_of(hand.m1),
                      m2.data(), &n2);
  codes |= auth_step2_validcheck(kInitiatorPeer.data(), bytes_of(hand.m2), length_of(hand.m2));
  codes |= auth_step3(kInitiatorPeer.data(), m3.data(), &n3);
  codes |= auth_step3_validcheck(kResponderPeer.data(), bytes_of(hand.m3), length_of(hand.m3));
  return codes;
}

// The hand's messages, from a first handshake in which it answers the library's messages live.
bool make_hand_messages(HandMessages& hand) {
  constexpr kzr::test::HandPeer::Block kRndA = {0x61, 0x0f, 0xd2, 0x3a, 0x97, 0x4c, 0xe5, 0x18,
                                                0x2b, 0xb6, 0x70, 0xc9, 0x05, 0x8e, 0xf4, 0x53};
  constexpr kzr::test::HandPeer::Block kRndB = {0x9c, 0x24, 0x7b, 0xe0, 0x16, 0xad, 0x58, 0x33,
                                                0xc1, 0x4f, 0x82, 0x6d, 0xfa, 0x07, 0x39, 0xbe};
  kzr::test::HandPeer responder(kInitiatorPeer.data(), kDeriveStamp.data(), kMasterKey.data(),
                                kMasterIv.data());
  kzr::test::HandPeer initiator(kResponderPeer.data(), kDeriveStamp.data(), kMasterKey.data(),
                                kMasterIv.data());
  hand.m1 = initiator.message1(kRndA);
  std::array<unsigned char, 25> m1{};
  std::array<unsigned char, 45> m2{};
  int n1 = 0;
  int n2 = 0;
  if (auth_makekey(kInitiatorPeer.data(), kDeriveStamp.data()) != AUTH_OK ||
      auth_makekey(kResponderPeer.data(), kDeriveStamp.data()) != AUTH_OK ||
      auth_step1(kInitiatorPeer.data(), kStampA.data(), m1.data(), &n1) != AUTH_OK ||
      auth_step2(kResponderPeer.data(), kStampB.data(), bytes_of(hand.m1), length_of(hand.m1),
                 m2.data(), &n2) != AUTH_OK ||
      !initiator.check_message2(text_of(m2.data(), n2))) {
    return false;
  }
  hand.m2 = responder.answer(text_of(m1.data(), n1), kRndB);
  hand.m3 = initiator.message3();
  return kzr_handshake_once(hand) == AUTH_OK;  // what every timed handshake repeats
}

void kzr_handshake(benchmark::State& state) {
  set_master();
  auth_set_challenge_mode(AUTH_CHALLENGE_TIMESTAMP);
  std::uint8_t none = 0;
  prng_get_bytes(&none, 0);  // unseeded: each draw is its timestamp's
  HandMessages hand;
  if (!make_hand_messages(hand)) {
    state.SkipWithError("handshake failed");
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(kzr_handshake_once(hand));
    state.SetItemsProcessed(state.iterations());  // handshakes per second
  }
  auth_set_challenge_mode(AUTH_CHALLENGE_OS);
  releaseKey(kInitiatorPeer.data());
  releaseKey(kResponderPeer.data());
}

// The operating system's 16 bytes that each challenge takes in the default mode: a handshake in
// that mode costs the timestamp-mode handshake plus two of these (auth_step1 and auth_step2).
void os_draw(benchmark::State& state) {
  std::array<std::uint8_t, 16> bytes{};
  for (auto _ : state) {
    if (!auth::os_random(bytes.data(), bytes.size())) state.SkipWithError("no OS randomness");
    benchmark::DoNotOptimize(bytes);
  }
}

// The same flow from OpenSSL primitives: eight CBC operations with their set-up, two RC4 draws,
// three encodings and three decodings. Returns true when both proofs checked out.
bool openssl_handshake_once(OpenSsl& ossl, Block& key_i, Block& key_r) {
  Block derive{};
  std::memcpy(derive.data(), kInitiatorPeer.data(), kInitiatorPeer.size());
  std::memcpy(derive.data() + kInitiatorPeer.size(), kDeriveStamp.data(), kDeriveStamp.size());
  Block auth_i{};
  Block auth_r{};
  ossl.cbc(true, kMasterKey.data(), kMasterIv.data(), derive.data(), 16, auth_i.data());
  ossl.cbc(true, kMasterKey.data(), kMasterIv.data(), derive.data(), 16, auth_r.data());
  const std::uint8_t* iv = kMasterIv.data();

  // Initiator: message 1.
  Block rnd_a{};
  Block cipher1{};
  std::array<unsigned char, 25> m1{};
  ossl.draw(kStampA, rnd_a.data());
  ossl.cbc(true, auth_i.data(), iv, rnd_a.data(), 16, cipher1.data());
  const int n1 = EVP_EncodeBlock(m1.data(), cipher1.data(), 16);

  // Responder: message 2.
  std::array<std::uint8_t, 48> decoded{};
  Block rnd_a_host{};
  Block rnd_b_host{};
  std::array<std::uint8_t, 32> plain2{};
  std::array<std::uint8_t, 32> cipher2{};
  std::array<unsigned char, 45> m2{};
  EVP_DecodeBlock(decoded.data(), m1.data(), n1);
  ossl.cbc(false, auth_r.data(), iv, decoded.data(), 16, rnd_a_host.data());
  ossl.draw(kStampB, rnd_b_host.data());
  const Block proof_a = shifted(rnd_a_host.data());
  std::memcpy(plain2.data(), rnd_b_host.data(), 16);
  std::memcpy(plain2.data() + 16, proof_a.data(), 16);
  ossl.cbc(true, auth_r.data(), iv, plain2.data(), 32, cipher2.data());
  const int n2 = EVP_EncodeBlock(m2.data(), cipher2.data(), 32);

  // Initiator: check message 2, message 3.
  std::array<std::uint8_t, 32> got2{};
  EVP_DecodeBlock(decoded.data(), m2.data(), n2);
  ossl.cbc(false, auth_i.data(), iv, decoded.data(), 32, got2.data());
  const bool responder_ok = CRYPTO_memcmp(shifted(rnd_a.data()).data(), got2.data() + 16, 16) == 0;
  const Block proof_b = shifted(got2.data());
  Block cipher3{};
  std::array<unsigned char, 25> m3{};
  ossl.cbc(true, auth_i.data(), iv, proof_b.data(), 16, cipher3.data());
  const int n3 = EVP_EncodeBlock(m3.data(), cipher3.data(), 16);
  key_i = session_key(rnd_a.data(), got2.data());

  // Responder: check message 3.
  Block got3{};
  EVP_DecodeBlock(decoded.data(), m3.data(), n3);
  ossl.cbc(false, auth_r.data(), iv, decoded.data(), 16, got3.data());
  const bool initiator_ok = CRYPTO_memcmp(shifted(rnd_b_host.data()).data(), got3.data(), 16) == 0;
  key_r = session_key(rnd_a_host.data(), rnd_b_host.data());
  return responder_ok && initiator_ok;
}

void openssl_handshake(benchmark::State& state) {
  OpenSsl& ossl = OpenSsl::get();
  Block key_i{};
  Block key_r{};
  if (!openssl_handshake_once(ossl, key_i, key_r) || key_i != key_r) {
    state.SkipWithError("composed handshake failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(openssl_handshake_once(ossl, key_i, key_r));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// ----- user information ------------------------------------------------------------------------

std::size_t text_length(std::size_t len) { return 4 * ((len + 2) / 3); }

std::vector<std::uint8_t> sample_data(std::size_t len) {
  std::vector<std::uint8_t> data(len);
  for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 167 + 3);
  return data;
}

// User information takes the master IV as key and the master key as IV.
int openssl_encrypt_user_info(OpenSsl& ossl, const std::vector<std::uint8_t>& data,
                              std::vector<std::uint8_t>& scratch, unsigned char* text) {
  ossl.cbc(true, kMasterIv.data(), kMasterKey.data(), data.data(), data.size(), scratch.data());
  return EVP_EncodeBlock(text, scratch.data(), static_cast<int>(data.size()));
}

int openssl_decrypt_user_info(OpenSsl& ossl, const unsigned char* text, int text_len,
                              std::vector<std::uint8_t>& scratch, std::uint8_t* out) {
  int decoded = EVP_DecodeBlock(scratch.data(), text, text_len);
  for (int i = text_len; i > 0 && text[i - 1] == '='; --i) --decoded;  // pad bytes counted
  ossl.cbc(false, kMasterIv.data(), kMasterKey.data(), scratch.data(),
           static_cast<std::size_t>(decoded), out);
  return decoded;
}

void kzr_user_info(benchmark::State& state, bool encrypt, std::size_t len) {
  set_master();
  const std::vector<std::uint8_t> data = sample_data(len);
  std::vector<unsigned char> text(text_length(len) + 1);
  std::vector<std::uint8_t> back(len);
  int n_text = 0;
  int n_back = 0;
  if (encryptUserInfo(data.data(), static_cast<int>(len), text.data(), &n_text) != AUTH_OK) {
    state.SkipWithError("encryptUserInfo failed");
    return;
  }
  // The peer's pipeline must compute the same text.
  std::vector<unsigned char> peer_text(text.size());
  std::vector<std::uint8_t> scratch(len);
  openssl_encrypt_user_info(OpenSsl::get(), data, scratch, peer_text.data());
  if (peer_text != text) {
    state.SkipWithError("OpenSSL pipeline gives a different text");
    return;
  }
  for (auto _ : state) {
    const unsigned char r =
        encrypt ? encryptUserInfo(data.data(), static_cast<int>(len), text.data(), &n_text)
                : decryptUserInfo(text.data(), n_text, back.data(), &n_back);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (!encrypt && back != data) state.SkipWithError("decryptUserInfo gives other data");
  count_bytes(state, len);
}

void openssl_user_info(benchmark::State& state, bool encrypt, std::size_t len) {
  OpenSsl& ossl = OpenSsl::get();
  const std::vector<std::uint8_t> data = sample_data(len);
  std::vector<unsigned char> text(text_length(len) + 1);
  std::vector<std::uint8_t> scratch(len);
  std::vector<std::uint8_t> back(len);
  const int n_text = openssl_encrypt_user_info(ossl, data, scratch, text.data());
  for (auto _ : state) {
    const int r = encrypt
                      ? openssl_encrypt_user_info(ossl, data, scratch, text.data())
                      : openssl_decrypt_user_info(ossl, text.data(), n_text, scratch, back.data());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (!encrypt && back != data) state.SkipWithError("OpenSSL pipeline gives other data");
  count_bytes(state, len);
}

// ----- Base64 ----------------------------------------------------------------------------------

// The codec alone, on the kernel given (the scalar code, or the best the processor has).
void kzr_base64(benchmark::State& state, bool encode, std::size_t len, bool scalar) {
  if (scalar) auth::set_base64_kernel(auth::Base64Kernel::kScalar);
  const std::vector<std::uint8_t> data = sample_data(len);
  std::vector<unsigned char> text(text_length(len) + 1);
  const int n_text = b64(1, data.data(), text.data(), static_cast<int>(len));
  std::vector<std::uint8_t> back(len + 1);
  for (auto _ : state) {
    const int r = encode ? b64(1, data.data(), text.data(), static_cast<int>(len))
                         : b64(0, text.data(), back.data(), n_text);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  auth::set_base64_kernel(auth::best_base64_kernel());
  if (!encode && !std::equal(data.begin(), data.end(), back.begin())) {
    state.SkipWithError("decoding gives other data");
  }
  count_bytes(state, len);
}

void openssl_base64(benchmark::State& state, bool encode, std::size_t len) {
  const std::vector<std::uint8_t> data = sample_data(len);
  std::vector<unsigned char> text(text_length(len) + 1);
  const int n_text = EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(len));
  std::vector<std::uint8_t> back(len + 3);
  for (auto _ : state) {
    const int r = encode ? EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(len))
                         : EVP_DecodeBlock(back.data(), text.data(), n_text);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  count_bytes(state, len);
}

// ----- session lookup --------------------------------------------------------------------------

// Session i of the lookup tables has the RID of i as a 24-bit big-endian number: sequential
// RIDs, the case a weak hash would pile up.
Rid rid_of(std::size_t i) {
  return {static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i)};
}

// Heap bytes in use, to report what a session costs (nodes, the index, the allocator's overhead);
// glibc serves the large index arrays by mmap, outside uordblks.
double heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
#else
  return 0;
#endif
}

// Grows or shrinks the library's table to the sessions 0 .. n-1; returns the heap bytes per
// session that the table took.
double resize_table(std::size_t n) {
  static std::size_t count = 0;
  static const double empty_heap = heap_in_use();
  for (; count < n; ++count) auth_makekey(rid_of(count).data(), kDeriveStamp.data());
  for (; count > n; --count) releaseKey(rid_of(count - 1).data());
  return (heap_in_use() - empty_heap) / static_cast<double>(n);
}

// A prime above every table size, so stepping by it visits every session of a table in turn.
constexpr std::size_t kStride = 10000019;

void lookup_existing(benchmark::State& state, std::size_t sessions) {
  set_master();
  state.counters["bytes_per_session"] = resize_table(sessions);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth_makekey(rid_of(i).data(), kDeriveStamp.data()));
    i = (i + kStride) % sessions;
  }
}

// A lookup that misses appends a node; releasing it keeps the table at its size.
void lookup_new(benchmark::State& state, std::size_t sessions) {
  set_master();
  resize_table(sessions);
  const Rid fresh = rid_of(sessions);
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth_makekey(fresh.data(), kDeriveStamp.data()));
    releaseKey(fresh.data());
  }
}

}  // namespace

void register_auth_workloads() {
  add("handshake", Impl::kKzr, Variants::kAll, kzr_handshake);
  add("handshake", Impl::kOpenSsl, Variants::kAll, openssl_handshake);
  add("challenge_os_draw/16", Impl::kKzr, Variants::kDefault, os_draw);
  for (const bool encrypt : {true, false}) {
    for (const std::size_t len : {std::size_t{1024}, std::size_t{65536}}) {
      const std::string name =
          std::string(encrypt ? "userinfo_enc/" : "userinfo_dec/") + std::to_string(len);
      add(name, Impl::kKzr, Variants::kAll, [=](auto& s) { kzr_user_info(s, encrypt, len); });
      add(name, Impl::kOpenSsl, Variants::kAll,
          [=](auto& s) { openssl_user_info(s, encrypt, len); });
    }
  }
  for (const bool encode : {true, false}) {
    for (const std::size_t len : {std::size_t{64}, std::size_t{65536}}) {
      const std::string name =
          std::string(encode ? "base64_enc/" : "base64_dec/") + std::to_string(len);
      add(name, Impl::kKzr, Variants::kDefault,
          [=](auto& s) { kzr_base64(s, encode, len, false); });
      add(name + "/scalar", Impl::kKzr, Variants::kDefault,
          [=](auto& s) { kzr_base64(s, encode, len, true); });
      add(name, Impl::kOpenSsl, Variants::kDefault,
          [=](auto& s) { openssl_base64(s, encode, len); });
    }
  }
  for (const std::size_t sessions : {10, 1000, 100000, 1000000, 10000000}) {
    add("lookup_existing/" + std::to_string(sessions), Impl::kKzr, Variants::kDefault,
        [sessions](auto& s) { lookup_existing(s, sessions); });
    add("lookup_new/" + std::to_string(sessions), Impl::kKzr, Variants::kDefault,
        [sessions](auto& s) { lookup_new(s, sessions); });
  }
}

}  // namespace bench
