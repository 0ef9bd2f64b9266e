// Secret-independent control flow, checked under valgrind's memcheck: bytes marked undefined are
// tracked through every computation, and each branch or memory index that depends on them is
// counted as an error. Every exported function carries one of three timing labels in its header
// comment, and each has a probe here that runs it with its secrets (key bytes, round keys,
// challenges, session keys, generator state) marked undefined:
//   "Timing: constant-time."                            no error on any cipher path
//   "Timing: constant-time, except on the table path."  errors on the table path, none on others
//   "Timing: not constant-time."                        errors on every path
// A label without a probe, a probe without a label, or a probe that disagrees with its label fails.
//
// One kind of value is public by the time it is used, though memcheck sees it as derived from
// secrets: the verdict of a proof check. declassified.supp names those sites and nothing else.
//
// The probes run only under valgrind with KZR_CONSTANT_FLOW=1, as ctest -R assurance.constant_flow
// does (memcheck's reports go to constant_flow.memcheck.log in this directory's build folder).
// Anywhere else they skip, and only the check of the labels themselves runs.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "aes_api.h"
#include "aes_internal.h"
#include "assurance/cipher_paths.h"
#include "common/kzr_secure.h"
#include "kzr_api.h"
#include "kzr_internal.h"
#include "kzrdll.h"
#include "prng.h"
#include "prng_internal.h"
#include "support/hand_peer.h"
#include "support/os_random_feed.h"

namespace {

using kzr::test::cipher_paths;
using kzr::test::CipherPath;

enum class Timing { kConstant, kExceptTable, kNotConstant };

bool expects_errors(Timing timing, const CipherPath& path) {
  switch (timing) {
    case Timing::kConstant:
      return false;
    case Timing::kExceptTable:
      return path.path == cipher::Path::kTable;
    case Timing::kNotConstant:
      return true;
  }
  return true;
}

std::string read_file(const std::string& relative) {
  std::ifstream in(std::string(KZR_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << "cannot open " << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Function declarations of the public headers with the label of the comment right above each.
// Data objects (KZR_API extern) carry none and are left out.
struct Declarations {
  std::map<std::string, std::string> labels;  // function -> label text, "" when there is none
  std::set<std::string> data;
};

Declarations public_declarations() {
  static const std::regex kFunctionName(R"(([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  static const std::regex kDataName(R"(([A-Za-z_][A-Za-z0-9_]*)\s*(\[[^\]]*\])?\s*;)");
  static const std::regex kLabel(
      R"(Timing: (constant-time, except on the table path|not constant-time|constant-time)\b)");
  Declarations out;
  for (const char* header :
       {"cipher/aes_api.h", "random/prng.h", "auth/kzr_api.h", "auth/kzrdll.h"}) {
    const std::string text = read_file(header);
    for (std::size_t at = text.find("KZR_API "); at != std::string::npos;
         at = text.find("KZR_API ", at + 1)) {
      const std::string decl = text.substr(at, text.find(';', at) - at + 1);
      std::smatch m;
      if (decl.starts_with("KZR_API extern ")) {
        EXPECT_TRUE(std::regex_search(decl, m, kDataName)) << header << ": " << decl;
        out.data.insert(m[1]);
        continue;
      }
      EXPECT_TRUE(std::regex_search(decl, m, kFunctionName)) << header << ": " << decl;
      const std::string name = m[1];
      // The comment must end right before the declaration.
      const std::size_t end = text.find_last_not_of(" \t\n", at - 1);
      std::string label;
      if (end != std::string::npos && end >= 1 && text.compare(end - 1, 2, "*/") == 0) {
        const std::size_t start = text.rfind("/*", end - 1);
        const std::string comment = text.substr(start, end + 1 - start);
        if (std::regex_search(comment, m, kLabel)) label = m[1];
      }
      out.labels[name] = label;
    }
  }
  return out;
}

std::set<std::string> export_map_names() {
  const std::string map = read_file("cmake/exports.map");
  const std::size_t from = map.find("global:");
  const std::size_t to = map.find("local:");
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  const std::string list = map.substr(from + 7, to - from - 7);
  static const std::regex kName(R"([A-Za-z_][A-Za-z0-9_]*)");
  std::set<std::string> names;
  for (std::sregex_iterator it(list.begin(), list.end(), kName), done; it != done; ++it) {
    names.insert(it->str());
  }
  return names;
}

Timing timing_of(const std::string& label) {
  if (label == "constant-time") return Timing::kConstant;
  if (label == "not constant-time") return Timing::kNotConstant;
  return Timing::kExceptTable;
}

// --- memcheck helpers ------------------------------------------------------------------------

void mark_secret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void mark_known(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// Errors memcheck counts while call runs.
template <typename F>
unsigned errors_during(F&& call) {
  const unsigned before = VALGRIND_COUNT_ERRORS;
  call();
  return VALGRIND_COUNT_ERRORS - before;
}

constexpr std::array<std::uint8_t, 32> kKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr std::array<std::uint8_t, 16> kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr std::array<std::uint8_t, 16> kMasterKey = {
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
constexpr std::array<std::uint8_t, 16> kMasterIv = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::array<std::uint8_t, 7> kStamp = {0x20, 0x26, 0x12, 0x22, 0x18, 0x00, 0x01};

using Data = std::array<std::uint8_t, 32>;
Data sample_data() {
  Data d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return d;
}

// The process-wide state the probes touch, back to values derived from known bytes only.
void reset_shared_state() {
  mark_known(&aes_ctx500, sizeof aes_ctx500);
  mark_known(prng_timestamp, sizeof prng_timestamp);
  const std::uint8_t seed = 0;
  prng_seed_bytes(&seed, 1);  // every byte of the generator state now follows from known ones
  std::uint8_t none = 0;
  prng_get_bytes(&none, 0);
  EXPECT_EQ(auth_set_master(kMasterKey.data(), kMasterIv.data()), AUTH_OK);
}

// Master settings copied from bytes marked secret.
void secret_master() {
  auto key = kMasterKey;
  auto iv = kMasterIv;
  mark_secret(key.data(), key.size());
  mark_secret(iv.data(), iv.size());
  EXPECT_EQ(auth_set_master(key.data(), iv.data()), AUTH_OK);
}

// A running keystream whose state is secret, as after a host seeded the generator from its random
// source. Seeding from marked bytes would not do: memcheck loses the marks of values moved by
// secret indices, which is all the key schedule does.
void secret_generator() {
  prng_seed_bytes(kKey.data(), kKey.size());
  rng::State state = rng::snapshot();
  mark_secret(state.s.data(), state.s.size());
  mark_secret(&state.s_j, sizeof state.s_j);
  rng::restore(state);
}

// The operating system's bytes of the next challenge draw, marked secret: the challenge they
// mask is secret however the generator stands.
class SecretOsBytes {
 public:
  SecretOsBytes() { mark_secret(bytes_.data(), bytes_.size()); }

 private:
  std::array<std::uint8_t, 16> bytes_ = kIv;
  kzr::test::OsRandomFeed feed_{bytes_};
};

AesCtx ready_context() {
  AesCtx ctx{};
  EXPECT_EQ(AesCtxIni(&ctx, kIv.data(), kKey.data(), 32, 1), 0);
  return ctx;
}

void mark_round_keys_secret(AesCtx& ctx) {
  mark_secret(ctx.Ek, sizeof ctx.Ek);
  mark_secret(ctx.Dk, sizeof ctx.Dk);
}

// One RID whose handshake the library runs in one role while the other party is played by hand
// (a party never runs both roles under one per-peer key), with known values throughout.
class Peer {
 public:
  enum Step { kStep1, kStep2, kStep2Check, kStep3, kStep3Check, kDone };
  enum class Role { kInitiator, kResponder };

  explicit Peer(Role role)
      : role_(role),
        rid_{0x5c, 0xf1, next_id_++},
        hand_(rid_.data(), kStamp.data(), kMasterKey.data(), kMasterIv.data()) {
    EXPECT_EQ(auth_makekey(rid(), kStamp.data()), AUTH_OK);
  }
  ~Peer() { releaseKey(rid()); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::uint8_t* rid() const { return rid_.data(); }
  Session& session() { return *getSession(rid()); }

  // Runs every step before `step`: the library's own, and the hand's for the other role.
  void run_until(Step step) {
    const bool initiator = role_ == Role::kInitiator;
    if (step <= kStep1) return;
    if (initiator) {
      EXPECT_EQ(auth_step1(rid(), kStamp.data(), m1, &n1), AUTH_OK);
    } else {
      keep(hand_.message1(kHandChallenge), m1, n1);
    }
    if (step <= kStep2) return;
    if (initiator) {
      keep(hand_.answer(text_of(m1, n1), kHandChallenge), m2, n2);
    } else {
      EXPECT_EQ(auth_step2(rid(), kStamp.data(), m1, n1, m2, &n2), AUTH_OK);
    }
    if (step <= kStep2Check) return;
    if (initiator) {
      EXPECT_EQ(auth_step2_validcheck(rid(), m2, n2), AUTH_OK);
    } else {
      EXPECT_TRUE(hand_.check_message2(text_of(m2, n2)));
    }
    if (step <= kStep3) return;
    if (initiator) {
      EXPECT_EQ(auth_step3(rid(), m3, &n3), AUTH_OK);
    } else {
      keep(hand_.message3(), m3, n3);
    }
    if (step <= kStep3Check) return;
    if (initiator) {
      EXPECT_TRUE(hand_.check_message3(text_of(m3, n3)));
    } else {
      EXPECT_EQ(auth_step3_validcheck(rid(), m3, n3), AUTH_OK);
    }
  }

  unsigned char m1[25] = {};
  unsigned char m2[45] = {};
  unsigned char m3[25] = {};
  int n1 = 0;
  int n2 = 0;
  int n3 = 0;

 private:
  static constexpr kzr::test::HandPeer::Block kHandChallenge = {0x4e, 0x0b, 0xd7, 0x92, 0x35, 0xa8,
                                                                0x61, 0xfc, 0x1a, 0x87, 0x3e, 0xc5,
                                                                0x70, 0x29, 0xb6, 0x03};

  static std::string text_of(const unsigned char* text, int len) {
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)};
  }
  // A message of the hand into the buffer the library reads it from.
  static void keep(const std::string& text, unsigned char* buffer, int& len) {
    EXPECT_FALSE(text.empty());
    std::memcpy(buffer, text.data(), text.size());
    len = static_cast<int>(text.size());
  }

  static inline std::uint8_t next_id_ = 0;
  Role role_;
  std::array<std::uint8_t, 3> rid_;
  kzr::test::HandPeer hand_;
};

template <typename T>
T known(T value) {
  mark_known(&value, sizeof value);
  return value;
}

// --- probes: each returns the errors counted while its function ran on marked secrets ----------

using Probe = std::function<unsigned()>;

unsigned probe_block(bool encrypt) {
  AesCtx ctx = ready_context();
  std::array<std::uint8_t, 16> in{};
  std::array<std::uint8_t, 16> out{};
  mark_round_keys_secret(ctx);
  mark_secret(in.data(), in.size());
  return errors_during([&] {
    encrypt ? AesEncBlk(&ctx, in.data(), out.data()) : AesDecBlk(&ctx, in.data(), out.data());
  });
}

unsigned probe_buffer(bool encrypt) {
  AesCtx ctx = ready_context();
  Data in = sample_data();
  Data out{};
  mark_round_keys_secret(ctx);
  mark_secret(in.data(), in.size());
  int rc = 0;
  const unsigned errors = errors_during([&] {
    rc = encrypt ? AesEncrypt(&ctx, in.data(), out.data(), 32)
                 : AesDecrypt(&ctx, in.data(), out.data(), 32);
  });
  EXPECT_EQ(known(rc), 32);
  return errors;
}

unsigned probe_key_schedule(bool both) {
  auto key = kKey;
  std::array<std::uint32_t, 60> rk{};
  std::array<std::uint32_t, 60> rrk{};
  mark_secret(key.data(), key.size());
  unsigned errors = 0;
  for (const int bytes : {16, 24, 32}) {
    int rounds_made = 0;
    errors += errors_during([&] {
      rounds_made = both ? AesGenKeySched(rk.data(), rrk.data(), key.data(), bytes)
                         : aes_setkey_enc(rk.data(), key.data(), bytes);
    });
    EXPECT_EQ(known(rounds_made), bytes / 4 + 6);
  }
  return errors;
}

unsigned probe_shared_call(bool encrypt) {
  auto key = kKey;
  std::array<std::uint8_t, 4> result_bytes = {1, 2, 3, 4};
  Data in = sample_data();
  Data out{};
  mark_secret(key.data(), 16);
  mark_secret(result_bytes.data(), result_bytes.size());
  mark_secret(in.data(), in.size());
  int rc = 0;
  const unsigned errors = errors_during([&] {
    rc = encrypt ? AesEncryptCall(key.data(), kIv.data(), in.data(), 32, out.data(), nullptr)
                 : AesDecrypeCall(key.data(), kIv.data(), in.data(), 32, out.data(),
                                  result_bytes.data());
  });
  EXPECT_EQ(known(rc), 32);
  return errors;
}

template <typename F>
unsigned probe_draw(F draw) {
  secret_generator();
  return errors_during(draw);
}

unsigned probe_makekey(char (*kzr)(const unsigned char*, const unsigned char*)) {
  const std::array<std::uint8_t, 3> rid = {0x5d, 0x00, 0x01};
  secret_master();
  int rc = -1;
  const unsigned errors = errors_during([&] {
    rc = kzr != nullptr ? kzr(rid.data(), kStamp.data()) : auth_makekey(rid.data(), kStamp.data());
  });
  EXPECT_EQ(known(rc), AUTH_OK);
  releaseKey(rid.data());
  return errors;
}

unsigned probe_step2(bool via_kzr) {
  Peer peer(Peer::Role::kResponder);
  peer.run_until(Peer::kStep2);
  mark_secret(peer.session().pAuthKey, 16);
  secret_generator();
  const SecretOsBytes os_bytes;
  int rc = -1;
  const unsigned errors = errors_during([&] {
    rc = via_kzr ? KZR_auth_step2(peer.rid(), kStamp.data(), peer.m1, peer.n1, peer.m2, &peer.n2)
                 : auth_step2(peer.rid(), kStamp.data(), peer.m1, peer.n1, peer.m2, &peer.n2);
  });
  EXPECT_EQ(known(rc), AUTH_OK);
  return errors;
}

unsigned probe_step3_check(bool via_kzr) {
  Peer peer(Peer::Role::kResponder);
  peer.run_until(Peer::kStep3Check);
  Session& s = peer.session();
  mark_secret(s.pAuthKey, 16);
  mark_secret(s.pRndA_Host, 16);
  mark_secret(s.pRndB_Host, 16);
  int rc = -1;
  const unsigned errors = errors_during([&] {
    rc = via_kzr ? KZR_auth_step3_validcheck(peer.rid(), peer.m3, peer.n3)
                 : auth_step3_validcheck(peer.rid(), peer.m3, peer.n3);
  });
  EXPECT_EQ(known(rc), AUTH_OK);
  return errors;
}

unsigned probe_encrypt_cert(bool via_kzr) {
  Peer peer(Peer::Role::kInitiator);
  peer.run_until(Peer::kDone);
  Data data = sample_data();
  std::array<std::uint8_t, 45> text{};
  int len = 0;
  mark_secret(peer.session().pAuthSessonKey, 16);
  mark_secret(data.data(), data.size());
  int rc = -1;
  const unsigned errors = errors_during([&] {
    rc = via_kzr ? KZR_encryptCertData(peer.rid(), data.data(), 32, text.data(), &len)
                 : encryptCertData(peer.rid(), data.data(), 32, text.data(), &len);
  });
  EXPECT_EQ(known(rc), AUTH_OK);
  return errors;
}

unsigned probe_decrypt_cert() {
  Peer peer(Peer::Role::kInitiator);
  peer.run_until(Peer::kDone);
  const Data data = sample_data();
  std::array<std::uint8_t, 45> text{};
  int len = 0;
  EXPECT_EQ(encryptCertData(peer.rid(), data.data(), 32, text.data(), &len), AUTH_OK);
  mark_secret(peer.session().pAuthSessonKey, 16);
  Data back{};
  int back_len = 0;
  int rc = -1;
  const unsigned errors = errors_during(
      [&] { rc = decryptCertData(peer.rid(), text.data(), len, back.data(), &back_len); });
  EXPECT_EQ(known(rc), AUTH_OK);
  return errors;
}

unsigned probe_user_info(bool encrypt) {
  Data data = sample_data();
  std::array<std::uint8_t, 45> text{};
  int len = 0;
  EXPECT_EQ(encryptUserInfo(data.data(), 32, text.data(), &len), AUTH_OK);
  secret_master();
  mark_secret(data.data(), data.size());
  Data back{};
  int rc = -1;
  const unsigned errors = errors_during([&] {
    rc = encrypt ? encryptUserInfo(data.data(), 32, text.data(), &len)
                 : decryptUserInfo(text.data(), len, back.data(), &len);
  });
  EXPECT_EQ(known(rc), AUTH_OK);
  return errors;
}

const std::map<std::string, Probe>& probes() {
  static const std::map<std::string, Probe> kProbes = {
      // cipher
      {"aes_setkey_enc", [] { return probe_key_schedule(false); }},
      {"AesGenKeySched", [] { return probe_key_schedule(true); }},
      {"AesEncBlk", [] { return probe_block(true); }},
      {"AesDecBlk", [] { return probe_block(false); }},
      {"AesCtxIni",
       [] {
         auto key = kKey;
         AesCtx ctx{};
         mark_secret(key.data(), key.size());
         int rc = -1;
         const unsigned errors =
             errors_during([&] { rc = AesCtxIni(&ctx, kIv.data(), key.data(), 32, 1); });
         EXPECT_EQ(known(rc), 0);
         return errors;
       }},
      {"AesEncrypt", [] { return probe_buffer(true); }},
      {"AesDecrypt", [] { return probe_buffer(false); }},
      {"AesEncryptCall", [] { return probe_shared_call(true); }},
      {"AesDecrypeCall", [] { return probe_shared_call(false); }},
      {"xorValue",
       [] {
         Data a = sample_data();
         Data b = sample_data();
         mark_secret(a.data(), a.size());
         mark_secret(b.data(), b.size());
         return errors_during([&] { xorValue(a.data(), b.data(), 32); });
       }},
      {"USB_Printf",
       [] {
         int value = 42;
         mark_secret(&value, sizeof value);
         return errors_during([&] { USB_Printf("%d", value); });
       }},
      // Works on its own fixed sample key and text; no caller secret reaches it.
      {"aes_main", [] { return errors_during([] { EXPECT_EQ(aes_main(), 0); }); }},
      {"AES_ctr128_inc",
       [] {
         std::array<std::uint8_t, 16> counter{};
         counter.fill(0xff);
         mark_secret(counter.data(), counter.size());
         return errors_during([&] { AES_ctr128_inc(counter.data()); });
       }},
      {"AES_ctr128_encrypt",
       [] {
         auto key = kKey;
         Data in = sample_data();
         Data out{};
         std::array<std::uint8_t, 16> ivec{};
         std::uint16_t num = 0;
         mark_secret(key.data(), 16);
         mark_secret(in.data(), in.size());
         return errors_during([&] {
           AES_ctr128_encrypt(in.data(), out.data(), 32, key.data(), ivec.data(), kIv.data(), &num);
         });
       }},
      // generator
      {"prng_set_timestamp",
       [] {
         auto stamp = kStamp;
         mark_secret(stamp.data(), stamp.size());
         return errors_during([&] { prng_set_timestamp(stamp.data()); });
       }},
      {"prng_seed_time",
       [] {
         mark_secret(prng_timestamp, sizeof prng_timestamp);
         return errors_during([] { prng_seed_time(); });
       }},
      {"prng_seed_bytes",
       [] {
         auto key = kKey;
         mark_secret(key.data(), key.size());
         return errors_during([&] { prng_seed_bytes(key.data(), key.size()); });
       }},
      {"prng_get_octet", [] { return probe_draw([] { (void)prng_get_octet(); }); }},
      {"prng_get_byte", [] { return probe_draw([] { (void)prng_get_byte(); }); }},
      {"prng_get_bytes",
       [] {
         std::array<std::uint8_t, 16> buf{};
         return probe_draw([&] { prng_get_bytes(buf.data(), 16); });
       }},
      {"prng_get_ulong", [] { return probe_draw([] { (void)prng_get_ulong(); }); }},
      {"prng_get_long", [] { return probe_draw([] { (void)prng_get_long(); }); }},
      {"prng_get_uint", [] { return probe_draw([] { (void)prng_get_uint(); }); }},
      {"prng_get_int", [] { return probe_draw([] { (void)prng_get_int(); }); }},
      {"prng_get_double", [] { return probe_draw([] { (void)known(prng_get_double()); }); }},
      // Two calls: one of them makes a pair, whichever the cache held before.
      {"prng_get_double_normal",
       [] {
         return probe_draw([] {
           (void)known(prng_get_double_normal());
           (void)known(prng_get_double_normal());
         });
       }},
      {"check_value",
       [] {
         Data buf = sample_data();
         mark_secret(buf.data(), buf.size());
         return errors_during([&] { check_value(buf.data(), 32); });
       }},
      // authentication
      // The mode is a public setting; no secret reaches the call.
      {"auth_set_challenge_mode",
       [] {
         int rc = -1;
         const unsigned errors =
             errors_during([&] { rc = auth_set_challenge_mode(AUTH_CHALLENGE_OS); });
         EXPECT_EQ(known(rc), AUTH_OK);
         return errors;
       }},
      {"auth_set_master",
       [] {
         auto key = kMasterKey;
         auto iv = kMasterIv;
         mark_secret(key.data(), key.size());
         mark_secret(iv.data(), iv.size());
         int rc = -1;
         const unsigned errors =
             errors_during([&] { rc = auth_set_master(key.data(), iv.data()); });
         EXPECT_EQ(known(rc), AUTH_OK);
         return errors;
       }},
      {"releaseKey",
       [] {
         Peer peer(Peer::Role::kInitiator);
         peer.run_until(Peer::kDone);
         Session& s = peer.session();
         // Everything but the RID, the lookup key.
         mark_secret(s.pAuthKey, sizeof s - sizeof s.pRID);
         return errors_during([&] { releaseKey(peer.rid()); });
       }},
      {"auth_makekey", [] { return probe_makekey(nullptr); }},
      {"KZR_auth_makekey", [] { return probe_makekey(KZR_auth_makekey); }},
      {"auth_step1",
       [] {
         Peer peer(Peer::Role::kInitiator);
         mark_secret(peer.session().pAuthKey, 16);
         secret_generator();
         const SecretOsBytes os_bytes;
         int rc = -1;
         const unsigned errors =
             errors_during([&] { rc = auth_step1(peer.rid(), kStamp.data(), peer.m1, &peer.n1); });
         EXPECT_EQ(known(rc), AUTH_OK);
         return errors;
       }},
      {"auth_step2", [] { return probe_step2(false); }},
      {"KZR_auth_step2", [] { return probe_step2(true); }},
      {"auth_step2_validcheck",
       [] {
         Peer peer(Peer::Role::kInitiator);
         peer.run_until(Peer::kStep2Check);
         mark_secret(peer.session().pAuthKey, 16);
         mark_secret(peer.session().pRndA, 16);
         int rc = -1;
         const unsigned errors =
             errors_during([&] { rc = auth_step2_validcheck(peer.rid(), peer.m2, peer.n2); });
         EXPECT_EQ(known(rc), AUTH_OK);
         return errors;
       }},
      {"auth_step3",
       [] {
         Peer peer(Peer::Role::kInitiator);
         peer.run_until(Peer::kStep3);
         Session& s = peer.session();
         mark_secret(s.pAuthKey, 16);
         mark_secret(s.pRndA, 16);
         mark_secret(s.pRndB, 16);
         int rc = -1;
         const unsigned errors =
             errors_during([&] { rc = auth_step3(peer.rid(), peer.m3, &peer.n3); });
         EXPECT_EQ(known(rc), AUTH_OK);
         return errors;
       }},
      {"auth_step3_validcheck", [] { return probe_step3_check(false); }},
      {"KZR_auth_step3_validcheck", [] { return probe_step3_check(true); }},
      {"encryptCertData", [] { return probe_encrypt_cert(false); }},
      {"KZR_encryptCertData", [] { return probe_encrypt_cert(true); }},
      {"decryptCertData", probe_decrypt_cert},
      {"encryptUserInfo", [] { return probe_user_info(true); }},
      {"decryptUserInfo", [] { return probe_user_info(false); }},
  };
  return kProbes;
}

bool measuring() { return RUNNING_ON_VALGRIND != 0 && std::getenv("KZR_CONSTANT_FLOW") != nullptr; }
constexpr const char* kMeasuringOnly =
    "needs valgrind and KZR_CONSTANT_FLOW=1: ctest -R assurance.constant_flow";

// --- tests -------------------------------------------------------------------------------------

TEST(ConstantFlowLabels, EveryExportedFunctionHasExactlyOneProbedLabel) {
  const Declarations decl = public_declarations();
  std::set<std::string> functions;
  for (const auto& [name, label] : decl.labels) {
    functions.insert(name);
    EXPECT_FALSE(label.empty()) << name << ": no \"Timing:\" label in its header comment";
    EXPECT_EQ(probes().count(name), 1U) << name << ": labelled but not probed here";
  }
  for (const auto& [name, probe] : probes()) {
    EXPECT_EQ(functions.count(name), 1U) << name << ": probed here but not declared in a header";
  }
  std::set<std::string> exported = export_map_names();
  for (const std::string& name : decl.data) exported.erase(name);
  EXPECT_EQ(functions, exported) << "the headers and cmake/exports.map name different functions";
}

// Measures only under valgrind, and leaves the shared state as it found it.
template <typename Base>
class Measured : public Base {
 protected:
  void SetUp() override {
    if (!measuring()) GTEST_SKIP() << kMeasuringOnly;
    reset_shared_state();
  }
  void TearDown() override { reset_shared_state(); }
};

using ConstantFlowHelpers = Measured<testing::Test>;

class ConstantFlow : public Measured<testing::TestWithParam<CipherPath>> {
 private:
  kzr::test::OnPath on_path_{GetParam()};
};

TEST_P(ConstantFlow, EveryExportedFunctionBehavesAsLabelled) {
  for (const auto& [name, label] : public_declarations().labels) {
    const auto probe = probes().find(name);
    if (label.empty() || probe == probes().end()) continue;  // reported by the labels test
    SCOPED_TRACE(name);
    const unsigned errors = probe->second();
    reset_shared_state();
    std::printf("%-26s %-44s %6u\n", name.c_str(), label.c_str(), errors);
    if (expects_errors(timing_of(label), GetParam())) {
      EXPECT_GT(errors, 0U) << name << " is labelled \"" << label << "\" but took no branch and "
                            << "made no memory access that depends on its secrets";
    } else {
      EXPECT_EQ(errors, 0U) << name << " is labelled \"" << label << "\" but branched or indexed "
                            << "memory on its secrets " << errors
                            << " times (see the memcheck log)";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConstantFlow, testing::ValuesIn(cipher_paths()),
                         [](const testing::TestParamInfo<CipherPath>& info) {
                           return std::string(info.param.name);
                         });

// Memcheck runs only the paths its own CPU reports: valgrind 3.19 decodes neither VAES on 256-bit
// registers nor AVX-512 and clears their CPUID bits, so there the wide paths are not measured; the
// reason goes into the output. Where the CPU valgrind presents has them, they are measured.
TEST(ConstantFlowCoverage, WidePathsMeasuredExactlyWhereMemcheckRunsThem) {
  if (!measuring()) GTEST_SKIP() << kMeasuringOnly;
  const struct {
    cipher::Path path;
    bool available;
    const char* missing;
  } wide_paths[] = {
      {cipher::Path::kVaes, cipher::vaes_available(),
       "wide hardware (VAES) path not measured: "
       "the CPU valgrind presents reports no VAES"},
      {cipher::Path::kVaes512, cipher::vaes512_available(),
       "512-bit wide hardware (VAES, AVX-512) path not measured: the CPU valgrind presents "
       "reports no AVX-512"},
  };
  for (const auto& wide : wide_paths) {
    bool measured = false;
    for (const CipherPath& path : cipher_paths()) {
      measured = measured || path.path == wide.path;
    }
    if (!wide.available) {
      std::printf("%s (valgrind 3.19 cannot run 256-bit VAES or AVX-512 instructions)\n",
                  wide.missing);
    }
    EXPECT_EQ(measured, wide.available);
  }
}

// The helpers behind the proof checks and every wipe: the comparison looks at every byte whatever
// it finds, and wiping takes no branch on what it wipes.
TEST_F(ConstantFlowHelpers, ComparisonAndWipeIgnoreTheirBytes) {
  const Data a = sample_data();
  for (const std::size_t differ : {std::size_t{0}, std::size_t{31}, a.size()}) {
    Data b = a;
    if (differ < b.size()) b[differ] ^= 0x80;
    Data x = a;
    mark_secret(x.data(), x.size());
    mark_secret(b.data(), b.size());
    bool equal = false;
    EXPECT_EQ(errors_during([&] { equal = kzr::ct_equal(x.data(), b.data(), x.size()); }), 0U)
        << "difference at " << differ;
    EXPECT_EQ(known(equal), differ == a.size());
  }

  Data buf = sample_data();
  mark_secret(buf.data(), buf.size());
  EXPECT_EQ(errors_during([&] { kzr::secure_wipe(buf.data(), buf.size()); }), 0U);
  mark_secret(buf.data(), buf.size());
  EXPECT_EQ(errors_during([&] { const kzr::WipeOnExit wipe(buf); }), 0U);
  mark_known(buf.data(), buf.size());
  EXPECT_EQ(buf, Data{});
}

// The declassified sites are honoured in this build, and only they: the verdict of a proof check
// counts nothing, decoding still does. Encoding counts nothing because it takes no branch and
// indexes nothing by the bytes it encodes.
TEST_F(ConstantFlowHelpers, OnlyOutgoingTextAndVerdictsAreDeclassified) {
  Data data = sample_data();
  std::array<std::uint8_t, 45> text{};
  mark_secret(data.data(), data.size());
  EXPECT_EQ(errors_during([&] { (void)known(b64(1, data.data(), text.data(), 32)); }), 0U);
  mark_secret(text.data(), 44);
  EXPECT_GT(errors_during([&] { (void)known(b64(0, text.data(), data.data(), 44)); }), 0U);

  // Only the challenge is secret here, so the verdict is the one thing that depends on it.
  Peer initiator(Peer::Role::kInitiator);
  initiator.run_until(Peer::kStep2Check);
  mark_secret(initiator.session().pRndA, 16);
  int rc = -1;
  EXPECT_EQ(errors_during(
                [&] { rc = auth_step2_validcheck(initiator.rid(), initiator.m2, initiator.n2); }),
            0U);
  EXPECT_EQ(known(rc), AUTH_OK);
  Peer responder(Peer::Role::kResponder);
  responder.run_until(Peer::kStep3Check);
  mark_secret(responder.session().pRndB_Host, 16);
  EXPECT_EQ(errors_during(
                [&] { rc = auth_step3_validcheck(responder.rid(), responder.m3, responder.n3); }),
            0U);
  EXPECT_EQ(known(rc), AUTH_OK);
}

}  // namespace
