// Every exported function with each of its pointer arguments set to null: the calls that return a
// result give their failure result, write nothing and create no session; the calls without one
// end the process through their contract check. The exports without pointer arguments
// (prng_seed_time, the numeric draws, aes_main, auth_set_challenge_mode) have no rows.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aes_api.h"
#include "auth/auth_fixture.h"
#include "kzr_api.h"
#include "kzrdll.h"
#include "prng.h"

namespace kzr::test {
namespace {

// A guard that differs from the fills of key, iv and in, and from zero, so a copied input or a
// cleared buffer shows up as a change.
constexpr std::uint8_t kGuard = 0xee;
// A starting length that no call here is meant to give: it differs from 0, which some failing auth
// calls store, and from the 32 and 44 of successful calls.
constexpr int kLengthGuard = 77;

// The arguments every call takes, all valid; a row passes null for one of them. Everything a call
// could write starts guard-filled, so a copy taken before tells whether anything was written.
struct Args {
  // Holds the longest AES key. Rows pass 16, 24 or 32 as the length, and the one-shot calls use
  // the first 16 bytes.
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 16> iv;
  std::array<std::uint8_t, 64> in;
  std::array<std::uint8_t, 64> out;
  // The AES-256 schedule is the largest: 4 words for each of 14 + 1 round keys makes 60, so either
  // schedule array fits any key size.
  std::array<std::uint32_t, 60> rk;
  std::array<std::uint32_t, 60> rrk;
  AesCtx ctx;
  int len;
  std::uint16_t num;

  // Builds a fully valid argument set. The test copies it after construction and before the call,
  // so whatever differs afterwards was written by the call.
  Args() {
    // The bytes run from 0x10 to 0x2f without repeats, so a changed or shifted key byte is visible
    // both here and in the first schedule word.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x10 + i);
    iv.fill(0x42);
    in.fill(0x5a);
    out.fill(kGuard);
    rk.fill(0xeeeeeeeeU);
    rrk.fill(0xeeeeeeeeU);
    // Fill the whole object first. Contexts are compared byte for byte, so padding and any field
    // the setup leaves alone need a defined value as well.
    std::memset(&ctx, kGuard, sizeof ctx);
    // Key length 16, mode 1 (CBC). This has to be EXPECT: the ASSERT macros return from the
    // enclosing function, which a constructor does not allow.
    EXPECT_EQ(AesCtxIni(&ctx, iv.data(), key.data(), 16, 1), 0);
    len = kLengthGuard;
    num = 0;
  }
  // Covers every member, the inputs included, so a call that alters its key or IV is caught as
  // surely as one that writes its output. The context is compared as raw bytes.
  bool operator==(const Args& o) const {
    return key == o.key && iv == o.iv && in == o.in && out == o.out && rk == o.rk && rrk == o.rrk &&
           std::memcmp(&ctx, &o.ctx, sizeof ctx) == 0 && len == o.len && num == o.num;
  }
};

// Copies the raw bytes of a context, so a snapshot covers the whole object without naming its
// fields and can be printed by the test framework on a mismatch.
Bytes bytes_of(const AesCtx& ctx) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&ctx);
  return {p, p + sizeof ctx};
}

// ----- the cipher calls that return a result -----------------------------------------------------

// What a failing one-shot call leaves in aes_ctx500 and accKey.
enum class Shared { kUntouched, kSetUp, kSetUpWithDerivedKey };

// One table row: a call with a single pointer forced to null, and what must be seen afterwards in
// the result and in the shared context.
struct CipherRow {
  const char* name;
  std::function<int(Args&)> call;
  // The convention differs by function: the key schedule and one-shot calls fail with 0, the calls
  // that take a context with -1.
  int failure;
  Shared shared;
};

// Found by the test framework through argument-dependent lookup; it makes a failing row print its
// name instead of a dump of the struct's bytes.
void PrintTo(const CipherRow& row, std::ostream* os) { *os << row.name; }

// Four distinct nonzero bytes, so the XOR into the key changes each of the first four key bytes by
// a different amount.
const std::uint8_t kReault[4] = {0x01, 0x02, 0x03, 0x04};

// Lengths are 0 where a length check would pass, to show the null check comes first.
const CipherRow kCipherRows[] = {
    {"aes_setkey_enc_rk", [](Args& a) { return aes_setkey_enc(nullptr, a.key.data(), 16); }, 0,
     Shared::kUntouched},
    {"aes_setkey_enc_cipherKey", [](Args& a) { return aes_setkey_enc(a.rk.data(), nullptr, 16); },
     0, Shared::kUntouched},
    {"AesGenKeySched_rk",
     [](Args& a) { return AesGenKeySched(nullptr, a.rrk.data(), a.key.data(), 32); }, 0,
     Shared::kUntouched},
    {"AesGenKeySched_rrk",
     [](Args& a) { return AesGenKeySched(a.rk.data(), nullptr, a.key.data(), 32); }, 0,
     Shared::kUntouched},
    {"AesGenKeySched_cipherKey",
     [](Args& a) { return AesGenKeySched(a.rk.data(), a.rrk.data(), nullptr, 24); }, 0,
     Shared::kUntouched},
    {"AesCtxIni_pCtx", [](Args& a) { return AesCtxIni(nullptr, a.iv.data(), a.key.data(), 16, 1); },
     -1, Shared::kUntouched},
    {"AesCtxIni_pKey", [](Args& a) { return AesCtxIni(&a.ctx, a.iv.data(), nullptr, 16, 1); }, -1,
     Shared::kUntouched},
    {"AesEncrypt_pCtx", [](Args& a) { return AesEncrypt(nullptr, a.in.data(), a.out.data(), 0); },
     -1, Shared::kUntouched},
    {"AesEncrypt_pData", [](Args& a) { return AesEncrypt(&a.ctx, nullptr, a.out.data(), 0); }, -1,
     Shared::kUntouched},
    {"AesEncrypt_pCipher", [](Args& a) { return AesEncrypt(&a.ctx, a.in.data(), nullptr, 0); }, -1,
     Shared::kUntouched},
    {"AesDecrypt_pCtx", [](Args& a) { return AesDecrypt(nullptr, a.in.data(), a.out.data(), 32); },
     -1, Shared::kUntouched},
    {"AesDecrypt_pCipher", [](Args& a) { return AesDecrypt(&a.ctx, nullptr, a.out.data(), 0); }, -1,
     Shared::kUntouched},
    {"AesDecrypt_pData", [](Args& a) { return AesDecrypt(&a.ctx, a.in.data(), nullptr, 0); }, -1,
     Shared::kUntouched},
    {"AesEncryptCall_accKey",
     [](Args& a) {
       // Without a key nothing can be set up, so the shared context must keep its guard bytes. The
       // null last argument is allowed for this function and is not what is under test.
       return AesEncryptCall(nullptr, a.iv.data(), a.in.data(), 32, a.out.data(), nullptr);
     },
     0, Shared::kUntouched},
    {"AesEncryptCall_strEnData",
     [](Args& a) {
       // Key and IV are loaded into aes_ctx500 before the data pointer is refused, so the call
       // returns 0 and still leaves the context set up.
       return AesEncryptCall(a.key.data(), a.iv.data(), nullptr, 32, a.out.data(), nullptr);
     },
     0, Shared::kSetUp},
    {"AesEncryptCall_pRevData",
     [](Args& a) {
       return AesEncryptCall(a.key.data(), a.iv.data(), a.in.data(), 32, nullptr, nullptr);
     },
     0, Shared::kSetUp},
    {"AesDecrypeCall_accKey",
     [](Args& a) {
       return AesDecrypeCall(nullptr, a.iv.data(), a.in.data(), 32, a.out.data(), kReault);
     },
     0, Shared::kUntouched},
    {"AesDecrypeCall_strReault",
     [](Args& a) {
       // Unlike in AesEncryptCall, strReault is required here. It is refused before the key is
       // derived, so neither the caller's key nor the context changes.
       return AesDecrypeCall(a.key.data(), a.iv.data(), a.in.data(), 32, a.out.data(), nullptr);
     },
     0, Shared::kUntouched},
    {"AesDecrypeCall_strDeData",
     [](Args& a) {
       // By the time the data pointer is refused, strReault has already been XORed into the
       // caller's own key buffer and the context set up with the result. The row records both
       // effects.
       return AesDecrypeCall(a.key.data(), a.iv.data(), nullptr, 32, a.out.data(), kReault);
     },
     0, Shared::kSetUpWithDerivedKey},
    {"AesDecrypeCall_pRevData",
     [](Args& a) {
       return AesDecrypeCall(a.key.data(), a.iv.data(), a.in.data(), 32, nullptr, kReault);
     },
     0, Shared::kSetUpWithDerivedKey},
};

class CipherNullPointer : public ::testing::TestWithParam<CipherRow> {};

// Runs one row against fresh arguments and a guard-filled aes_ctx500, then compares everything the
// call could reach with what the row's shared value predicts.
TEST_P(CipherNullPointer, GivesTheFailureResultAndWritesNothing) {
  const CipherRow& row = GetParam();
  // aes_ctx500 is global and keeps its state between rows, so each row has to reset it. Otherwise
  // a context left by an earlier row could pass for one set up by this call.
  std::memset(&aes_ctx500, kGuard, sizeof aes_ctx500);
  Args args;
  const Args before = args;
  // Taken after Args is built, so the snapshot holds the state just before the call under test.
  const Bytes shared_before = bytes_of(aes_ctx500);

  EXPECT_EQ(row.call(args), row.failure);

  // Start from the untouched arguments and apply the one change a failing call may make, the key
  // derivation in place. Any other difference fails the comparison.
  Args expected = before;
  if (row.shared == Shared::kSetUpWithDerivedKey) {
    for (std::size_t i = 0; i < 4; ++i) expected.key[i] ^= kReault[i];
  }
  EXPECT_TRUE(args == expected) << "an argument was written";
  if (row.shared == Shared::kUntouched) {
    EXPECT_EQ(bytes_of(aes_ctx500), shared_before) << "aes_ctx500 was touched";
  } else {
    // Set up by this call before the buffer was refused: keyed, CBC, Iv from gIV.
    const std::uint8_t* k = expected.key.data();
    // The first schedule word is the first four key bytes, big-endian. With the plain key that is
    // 0x10111213; with the derived key 0x10^1, 0x11^2, 0x12^3, 0x13^4 give 0x11131117.
    EXPECT_EQ(aes_ctx500.Ek[0],
              static_cast<std::uint32_t>(k[0] << 24 | k[1] << 16 | k[2] << 8 | k[3]));
    // Ten rounds belong to AES-128: the one-shot call takes 16 key bytes although the array holds
    // 32.
    EXPECT_EQ(aes_ctx500.Nr, 10);
    EXPECT_EQ(aes_ctx500.Mode, 1);
    // All bytes of iv are 0x42, so the expected word is the same in either byte order.
    EXPECT_EQ(aes_ctx500.Iv[0], 0x42424242U);
  }
}

// The row name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CipherNullPointer, ::testing::ValuesIn(kCipherRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Where null is allowed, the call works as with a pointer.
TEST(AllowedNullPointer, IvAndStrReaultMayBeNull) {
  // The constructor has already loaded an IV of 0x42 bytes into args.ctx; the copy below keeps it
  // for comparison.
  Args args;
  AesCtx expected_ctx = args.ctx;
  // Rekeys the same context with the second half of the key array, a null IV and mode 0. The call
  // must succeed and leave the earlier IV in place.
  ASSERT_EQ(AesCtxIni(&args.ctx, nullptr, args.key.data() + 16, 16, 0), 0);
  EXPECT_EQ(std::memcmp(args.ctx.Iv, expected_ctx.Iv, sizeof args.ctx.Iv), 0) << "Iv kept";

  // The first call passes an IV and so starts a new chain in the shared context. It must come
  // first, because the next call picks up the state it leaves.
  EXPECT_EQ(
      AesEncryptCall(args.key.data(), args.iv.data(), args.in.data(), 32, args.out.data(), nullptr),
      32);
  const std::array<std::uint8_t, 64> first = args.out;
  // Same key and same plaintext, but no IV. If null restarted the chain from the old IV, the
  // output would equal the first one.
  EXPECT_EQ(AesEncryptCall(args.key.data(), nullptr, args.in.data(), 32, args.out.data(), nullptr),
            32);
  EXPECT_NE(args.out, first) << "a null gIV continues the chain";
  // Decryption refuses a null strReault, so four zero bytes are passed instead; XORed into the key
  // they leave it unchanged, and the null IV is the only special argument.
  const std::uint8_t zero_reault[4] = {};
  EXPECT_EQ(
      AesDecrypeCall(args.key.data(), nullptr, args.in.data(), 32, args.out.data(), zero_reault),
      32);
}

TEST(AllowedNullPointer, EmptyBulkDrawTakesNullAndStillEndsTheKeystream) {
  // Puts the generator on its timestamp and draws the first octet, which is the value the last
  // check expects to see again.
  prng_seed_time();
  const std::uint8_t from_timestamp = prng_get_octet();
  const std::uint8_t seed[3] = {1, 2, 3};
  // Switches to a keystream from an explicit seed. Without this step the final draw could not show
  // that the empty bulk draw ended anything.
  prng_seed_bytes(seed, sizeof seed);
  // Null is accepted only together with size 0. The call writes nothing but still ends the seeded
  // keystream, as a bulk draw with a length does.
  prng_get_bytes(nullptr, 0);
  EXPECT_EQ(prng_get_octet(), from_timestamp) << "the next draw starts over from the timestamp";
}

TEST(AllowedNullPointer, PrintSinkTakesNull) {
  // The statement runs in a child process. Exit code 0 is reached only if USB_Printf returns, so a
  // crash on the null pointer fails the test without taking the runner down.
  EXPECT_EXIT(
      {
        USB_Printf(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ----- the calls without a result ----------------------------------------------------------------

struct DeathRow {
  const char* name;
  std::function<void(Args&)> call;
  // Searched for anywhere in the child's error output, so it needs neither the program name nor
  // the file position that precede it.
  const char* report;  // the runtime's assertion report, as a regex
};

void PrintTo(const DeathRow& row, std::ostream* os) { *os << row.name; }

// The text between the quotes is the asserted expression as spelled in the source. Renaming a
// parameter or reordering the condition there means changing the string here.
constexpr const char* kEncBlk = "AesEncBlk: Assertion `pCtx && pt && ct' failed";
constexpr const char* kDecBlk = "AesDecBlk: Assertion `pCtx && ct && pt' failed";
constexpr const char* kXor = "xorValue: Assertion `ivect && data' failed";
constexpr const char* kInc = "AES_ctr128_inc: Assertion `counter' failed";
constexpr const char* kCtrData = "AES_ctr128_encrypt: Assertion `in && out && key' failed";
// AES_ctr128_encrypt has two checks, one for the buffers and key and one for the counter state.
// Separate patterns show which of them stopped the call.
constexpr const char* kCtrState =
    "AES_ctr128_encrypt: Assertion `ivec && ecount_buf && _num' failed";
constexpr const char* kStamp = "prng_set_timestamp: Assertion `ptimestamp != NULL' failed";
constexpr const char* kSeed = "prng_seed_bytes: Assertion `key != NULL && size > 0' failed";
// The bars are escaped because the string is a regex: a bare || would mean alternation with an
// empty branch, which matches any output.
constexpr const char* kBulk = "prng_get_bytes: Assertion `buf_ != NULL \\|\\| size == 0' failed";
constexpr const char* kCheck = "check_value: Assertion `buf != NULL' failed";

// Lengths are 0 where a length would let a call do nothing, to show the check comes first.
const DeathRow kDeathRows[] = {
    {"AesEncBlk_pCtx", [](Args& a) { AesEncBlk(nullptr, a.in.data(), a.out.data()); }, kEncBlk},
    {"AesEncBlk_pt", [](Args& a) { AesEncBlk(&a.ctx, nullptr, a.out.data()); }, kEncBlk},
    {"AesEncBlk_ct", [](Args& a) { AesEncBlk(&a.ctx, a.in.data(), nullptr); }, kEncBlk},
    {"AesDecBlk_pCtx", [](Args& a) { AesDecBlk(nullptr, a.in.data(), a.out.data()); }, kDecBlk},
    {"AesDecBlk_ct", [](Args& a) { AesDecBlk(&a.ctx, nullptr, a.out.data()); }, kDecBlk},
    {"AesDecBlk_pt", [](Args& a) { AesDecBlk(&a.ctx, a.in.data(), nullptr); }, kDecBlk},
    {"xorValue_ivect", [](Args& a) { xorValue(nullptr, a.out.data(), 0); }, kXor},
    {"xorValue_data", [](Args& a) { xorValue(a.in.data(), nullptr, 16); }, kXor},
    {"AES_ctr128_inc_counter", [](Args&) { AES_ctr128_inc(nullptr); }, kInc},
    {"AES_ctr128_encrypt_in",
     [](Args& a) {
       // The sixth argument is ecount_buf. In these rows a.in doubles as that buffer, which is why
       // it appears even where the input itself is null.
       AES_ctr128_encrypt(nullptr, a.out.data(), 16, a.key.data(), a.iv.data(), a.in.data(),
                          &a.num);
     },
     kCtrData},
    {"AES_ctr128_encrypt_out",
     [](Args& a) {
       AES_ctr128_encrypt(a.in.data(), nullptr, 0, a.key.data(), a.iv.data(), a.in.data(), &a.num);
     },
     kCtrData},
    {"AES_ctr128_encrypt_key",
     [](Args& a) {
       AES_ctr128_encrypt(a.in.data(), a.out.data(), 0, nullptr, a.iv.data(), a.in.data(), &a.num);
     },
     kCtrData},
    {"AES_ctr128_encrypt_ivec",
     [](Args& a) {
       AES_ctr128_encrypt(a.in.data(), a.out.data(), 0, a.key.data(), nullptr, a.in.data(), &a.num);
     },
     kCtrState},
    {"AES_ctr128_encrypt_ecount_buf",
     [](Args& a) {
       AES_ctr128_encrypt(a.in.data(), a.out.data(), 16, a.key.data(), a.iv.data(), nullptr,
                          &a.num);
     },
     kCtrState},
    {"AES_ctr128_encrypt__num",
     [](Args& a) {
       AES_ctr128_encrypt(a.in.data(), a.out.data(), 16, a.key.data(), a.iv.data(), a.in.data(),
                          nullptr);
     },
     kCtrState},
    {"prng_set_timestamp_ptimestamp", [](Args&) { prng_set_timestamp(nullptr); }, kStamp},
    {"prng_seed_bytes_key", [](Args&) { prng_seed_bytes(nullptr, 16); }, kSeed},
    {"prng_get_bytes_buf_", [](Args&) { prng_get_bytes(nullptr, 16); }, kBulk},
    {"check_value_buf", [](Args&) { check_value(nullptr, 0); }, kCheck},
};

class ContractNullPointer : public ::testing::TestWithParam<DeathRow> {};

// Passing takes both an abnormal end and the expected report, so a plain crash on the null
// pointer, or another function's assertion, fails the row.
TEST_P(ContractNullPointer, EndsTheProcessNamingTheFunction) {
  const DeathRow& row = GetParam();
  Args args;
  // The call runs in a child process, so what it writes before ending never reaches this process
  // and the rows cannot affect one another.
  EXPECT_DEATH(row.call(args), row.report);
}

INSTANTIATE_TEST_SUITE_P(Table, ContractNullPointer, ::testing::ValuesIn(kDeathRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- the authentication layer ------------------------------------------------------------------

// The arguments of the auth calls, all valid for a session that has completed a handshake.
struct AuthArgs {
  Rid rid;
  Stamp stamp;
  std::string text;       // a received message, or plaintext to protect
  // 32 bytes become 44 characters, the padded Base64 length: 11 groups of 4 for 32 bytes in groups
  // of 3.
  std::string cert_text;  // certificate data of 32 bytes under the session key of rid
  std::string user_text;  // user information of 32 bytes under the master settings
  std::array<std::uint8_t, 96> out;
  int len;
};

// What a failing call does to its out length: sets it to 0 on entry, or leaves it alone.
enum class OutLength { kZeroed, kUntouched };

struct AuthRow {
  const char* name;
  std::function<int(AuthArgs&)> call;
  // Calls that produce protected data report AUTH_ERR_ENCRYPT, and calls that take received data
  // report AUTH_ERR_DECRYPT; auth_step2 does both and reports the latter.
  int failure;
  OutLength out_length;
};

void PrintTo(const AuthRow& row, std::ostream* os) { *os << row.name; }

// The library takes unsigned char while std::string holds char. The pointer is valid only as long
// as the string is neither changed nor destroyed.
const unsigned char* text_ptr(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
const unsigned char* text_ptr(const AuthArgs& a) { return text_ptr(a.text); }

// Also used for rows whose null argument is the length pointer itself: the call then never
// receives the address of len, so the guard must survive.
constexpr auto kU = OutLength::kUntouched;
constexpr auto kZ = OutLength::kZeroed;

// Lengths as a valid call has them, except where a length check would fail first: encryptCertData
// with 17 bytes, and decryptCertData and decryptUserInfo with 0 characters, still report the null
// pointer. A null output buffer of the decrypting calls comes with 0 characters too: with a whole
// text the cipher would refuse that buffer itself, with the same result, and the row could not
// fail.
const AuthRow kAuthRows[] = {
    {"auth_set_master_pMasterKey",
     [](AuthArgs&) { return auth_set_master(nullptr, kMasterIV.data()); }, AUTH_ERR_ENCRYPT, kU},
    {"auth_set_master_pMasterIV",
     [](AuthArgs&) { return auth_set_master(kMasterKey.data(), nullptr); }, AUTH_ERR_ENCRYPT, kU},
    {"auth_makekey_pRID", [](AuthArgs& a) { return auth_makekey(nullptr, a.stamp.data()); },
     AUTH_ERR_ENCRYPT, kU},
    {"auth_makekey_pTimeStamp", [](AuthArgs& a) { return auth_makekey(a.rid.data(), nullptr); },
     AUTH_ERR_ENCRYPT, kU},
    {"KZR_auth_makekey_pRID",
     [](AuthArgs& a) { return int{KZR_auth_makekey(nullptr, a.stamp.data())}; }, AUTH_ERR_ENCRYPT,
     kU},
    {"KZR_auth_makekey_pTimeStamp",
     [](AuthArgs& a) { return int{KZR_auth_makekey(a.rid.data(), nullptr)}; }, AUTH_ERR_ENCRYPT,
     kU},
    {"auth_step1_pRID",
     [](AuthArgs& a) { return auth_step1(nullptr, a.stamp.data(), a.out.data(), &a.len); },
     AUTH_ERR_ENCRYPT, kZ},
    {"auth_step1_pTimeStamp",
     [](AuthArgs& a) { return auth_step1(a.rid.data(), nullptr, a.out.data(), &a.len); },
     AUTH_ERR_ENCRYPT, kZ},
    {"auth_step1_pResData",
     [](AuthArgs& a) { return auth_step1(a.rid.data(), a.stamp.data(), nullptr, &a.len); },
     AUTH_ERR_ENCRYPT, kZ},
    {"auth_step1_nResData",
     [](AuthArgs& a) { return auth_step1(a.rid.data(), a.stamp.data(), a.out.data(), nullptr); },
     AUTH_ERR_ENCRYPT, kU},
    {"auth_step2_pRID",
     [](AuthArgs& a) {
       // Among the calls here, auth_step1, auth_step2 and auth_step3 clear the out length before
       // refusing a pointer, so these rows expect 0 although the call fails.
       return auth_step2(nullptr, a.stamp.data(), text_ptr(a), 24, a.out.data(), &a.len);
     },
     AUTH_ERR_DECRYPT, kZ},
    {"auth_step2_pTimeStamp",
     [](AuthArgs& a) {
       return auth_step2(a.rid.data(), nullptr, text_ptr(a), 24, a.out.data(), &a.len);
     },
     AUTH_ERR_DECRYPT, kZ},
    {"auth_step2_pRecvData",
     [](AuthArgs& a) {
       return auth_step2(a.rid.data(), a.stamp.data(), nullptr, 24, a.out.data(), &a.len);
     },
     AUTH_ERR_DECRYPT, kZ},
    {"auth_step2_pRespData",
     [](AuthArgs& a) {
       return auth_step2(a.rid.data(), a.stamp.data(), text_ptr(a), 24, nullptr, &a.len);
     },
     AUTH_ERR_DECRYPT, kZ},
    {"auth_step2_nRespLen",
     [](AuthArgs& a) {
       return auth_step2(a.rid.data(), a.stamp.data(), text_ptr(a), 24, a.out.data(), nullptr);
     },
     AUTH_ERR_DECRYPT, kU},
    {"KZR_auth_step2_pRID",
     [](AuthArgs& a) {
       // The braces reject a narrowing conversion at compile time, so the KZR_ result must fit an
       // int without loss before it is compared with the error code.
       return int{KZR_auth_step2(nullptr, a.stamp.data(), text_ptr(a), 24, a.out.data(), &a.len)};
     },
     AUTH_ERR_DECRYPT, kZ},
    {"KZR_auth_step2_pTimeStamp",
     [](AuthArgs& a) {
       return int{KZR_auth_step2(a.rid.data(), nullptr, text_ptr(a), 24, a.out.data(), &a.len)};
     },
     AUTH_ERR_DECRYPT, kZ},
    {"KZR_auth_step2_pRecvData",
     [](AuthArgs& a) {
       return int{KZR_auth_step2(a.rid.data(), a.stamp.data(), nullptr, 24, a.out.data(), &a.len)};
     },
     AUTH_ERR_DECRYPT, kZ},
    {"KZR_auth_step2_pRespData",
     [](AuthArgs& a) {
       return int{KZR_auth_step2(a.rid.data(), a.stamp.data(), text_ptr(a), 24, nullptr, &a.len)};
     },
     AUTH_ERR_DECRYPT, kZ},
    {"KZR_auth_step2_nRespLen",
     [](AuthArgs& a) {
       return int{
           KZR_auth_step2(a.rid.data(), a.stamp.data(), text_ptr(a), 24, a.out.data(), nullptr)};
     },
     AUTH_ERR_DECRYPT, kU},
    {"auth_step2_validcheck_pRID",
     [](AuthArgs& a) { return auth_step2_validcheck(nullptr, text_ptr(a), 44); }, AUTH_ERR_DECRYPT,
     kU},
    {"auth_step2_validcheck_pRecvData",
     [](AuthArgs& a) { return auth_step2_validcheck(a.rid.data(), nullptr, 0); }, AUTH_ERR_DECRYPT,
     kU},
    {"auth_step3_pRID", [](AuthArgs& a) { return auth_step3(nullptr, a.out.data(), &a.len); },
     AUTH_ERR_ENCRYPT, kZ},
    {"auth_step3_pRespData", [](AuthArgs& a) { return auth_step3(a.rid.data(), nullptr, &a.len); },
     AUTH_ERR_ENCRYPT, kZ},
    {"auth_step3_nRespLen",
     [](AuthArgs& a) { return auth_step3(a.rid.data(), a.out.data(), nullptr); }, AUTH_ERR_ENCRYPT,
     kU},
    {"auth_step3_validcheck_pRID",
     [](AuthArgs& a) { return auth_step3_validcheck(nullptr, text_ptr(a), 24); }, AUTH_ERR_DECRYPT,
     kU},
    {"auth_step3_validcheck_pRecvData",
     [](AuthArgs& a) { return auth_step3_validcheck(a.rid.data(), nullptr, 24); }, AUTH_ERR_DECRYPT,
     kU},
    {"KZR_auth_step3_validcheck_pRecvData",
     [](AuthArgs& a) { return int{KZR_auth_step3_validcheck(a.rid.data(), nullptr, 24)}; },
     AUTH_ERR_DECRYPT, kU},
    {"KZR_auth_step3_validcheck_pRID",
     [](AuthArgs& a) { return int{KZR_auth_step3_validcheck(nullptr, text_ptr(a), 24)}; },
     AUTH_ERR_DECRYPT, kU},
    {"encryptCertData_pRID",
     [](AuthArgs& a) { return encryptCertData(nullptr, text_ptr(a), 16, a.out.data(), &a.len); },
     AUTH_ERR_ENCRYPT, kU},
    {"encryptCertData_pSrc",
     [](AuthArgs& a) { return encryptCertData(a.rid.data(), nullptr, 17, a.out.data(), &a.len); },
     AUTH_ERR_ENCRYPT, kU},
    {"encryptCertData_pDst",
     [](AuthArgs& a) { return encryptCertData(a.rid.data(), text_ptr(a), 16, nullptr, &a.len); },
     AUTH_ERR_ENCRYPT, kU},
    {"encryptCertData_nDst",
     [](AuthArgs& a) {
       return encryptCertData(a.rid.data(), text_ptr(a), 16, a.out.data(), nullptr);
     },
     AUTH_ERR_ENCRYPT, kU},
    {"KZR_encryptCertData_pRID",
     [](AuthArgs& a) {
       return int{KZR_encryptCertData(nullptr, text_ptr(a), 16, a.out.data(), &a.len)};
     },
     AUTH_ERR_ENCRYPT, kU},
    {"KZR_encryptCertData_pSrc",
     [](AuthArgs& a) {
       return int{KZR_encryptCertData(a.rid.data(), nullptr, 16, a.out.data(), &a.len)};
     },
     AUTH_ERR_ENCRYPT, kU},
    {"KZR_encryptCertData_pDst",
     [](AuthArgs& a) {
       return int{KZR_encryptCertData(a.rid.data(), text_ptr(a), 16, nullptr, &a.len)};
     },
     AUTH_ERR_ENCRYPT, kU},
    {"KZR_encryptCertData_nDst",
     [](AuthArgs& a) {
       return int{KZR_encryptCertData(a.rid.data(), text_ptr(a), 16, a.out.data(), nullptr)};
     },
     AUTH_ERR_ENCRYPT, kU},
    {"decryptCertData_pRID",
     [](AuthArgs& a) {
       // This text was protected under the handshaken session's key, so with a valid RID the call
       // would decrypt it; the null pointer is the only reason to fail.
       return decryptCertData(nullptr, text_ptr(a.cert_text), 44, a.out.data(), &a.len);
     },
     AUTH_ERR_DECRYPT, kU},
    {"decryptCertData_pSrc",
     [](AuthArgs& a) { return decryptCertData(a.rid.data(), nullptr, 0, a.out.data(), &a.len); },
     AUTH_ERR_DECRYPT, kU},
    {"decryptCertData_pDst",
     [](AuthArgs& a) {
       return decryptCertData(a.rid.data(), text_ptr(a.cert_text), 0, nullptr, &a.len);
     },
     AUTH_ERR_DECRYPT, kU},
    {"decryptCertData_nDst",
     [](AuthArgs& a) {
       return decryptCertData(a.rid.data(), text_ptr(a.cert_text), 44, a.out.data(), nullptr);
     },
     AUTH_ERR_DECRYPT, kU},
    {"encryptUserInfo_pSrc",
     [](AuthArgs& a) { return encryptUserInfo(nullptr, 16, a.out.data(), &a.len); },
     AUTH_ERR_ENCRYPT, kU},
    {"encryptUserInfo_pDst",
     [](AuthArgs& a) { return encryptUserInfo(text_ptr(a), 16, nullptr, &a.len); },
     AUTH_ERR_ENCRYPT, kU},
    {"encryptUserInfo_nDst",
     [](AuthArgs& a) { return encryptUserInfo(text_ptr(a), 16, a.out.data(), nullptr); },
     AUTH_ERR_ENCRYPT, kU},
    {"decryptUserInfo_pSrc",
     [](AuthArgs& a) { return decryptUserInfo(nullptr, 24, a.out.data(), &a.len); },
     AUTH_ERR_DECRYPT, kU},
    {"decryptUserInfo_pDst",
     [](AuthArgs& a) { return decryptUserInfo(text_ptr(a.user_text), 0, nullptr, &a.len); },
     AUTH_ERR_DECRYPT, kU},
    {"decryptUserInfo_nDst",
     [](AuthArgs& a) { return decryptUserInfo(text_ptr(a.user_text), 44, a.out.data(), nullptr); },
     AUTH_ERR_DECRYPT, kU},
};

// A session that has completed a handshake as initiator, so that each call would pass with all its
// pointers set.
class AuthNullPointer : public AuthTest, public ::testing::WithParamInterface<AuthRow> {
 protected:
  // Order matters: the session must exist before the handshake, the handshake must finish before
  // certificate data can be protected, and args_.text must be set before protect reads it.
  void SetUp() override {
    AuthTest::SetUp();
    args_.rid = rid(0x4e, 0x55, 0x4c);
    args_.stamp = {0x20, 0x26, 0x05, 0x06, 0x07, 0x08, 0x09};
    ASSERT_EQ(auth_makekey(args_.rid.data(), args_.stamp.data()), AUTH_OK);
    // The peer gets the same RID, stamp and master values as the library side, so the two can
    // complete the handshake.
    HandPeer peer(args_.rid.data(), args_.stamp.data(), kMasterKey.data(), kMasterIV.data());
    const Block peer_challenge = {0x93, 0x0e, 0x51, 0xc4, 0x2f, 0xb8, 0x67, 0x1a,
                                  0xd5, 0x3c, 0x80, 0x49, 0xf2, 0x06, 0xab, 0x7d};
    const HandshakeRun run =
        run_against(peer, args_.rid, Role::kInitiator, args_.stamp, peer_challenge);
    // Without a session key the rows could fail for a reason other than the null pointer. A fatal
    // failure in SetUp also keeps the test body from running.
    ASSERT_FALSE(run.session_key.empty());
    // 44 characters: long enough for every received text and plaintext of the rows.
    args_.text = std::string(44, 'Q');
    // Texts that decode to whole blocks, so the decrypting calls would write their output.
    args_.cert_text =
        protect([this](auto... a) { return encryptCertData(args_.rid.data(), a...); });
    // encryptUserInfo takes no RID, so it already has the shape protect expects; encryptCertData
    // needs the lambda above to supply the RID.
    args_.user_text = protect(encryptUserInfo);
  }

  // The first 32 bytes of text as encrypt protects them.
  template <typename Encrypt>
  std::string protect(Encrypt encrypt) {
    // One byte more than the 44 characters expected. The returned string is built from the
    // reported length and does not rely on a terminator.
    unsigned char protected_text[45];
    int len = 0;
    // EXPECT rather than ASSERT, because the function returns a string and the ASSERT macros can
    // only return void.
    EXPECT_EQ(encrypt(text_ptr(args_), 32, protected_text, &len), AUTH_OK);
    EXPECT_EQ(len, 44);
    return {reinterpret_cast<const char*>(protected_text), static_cast<std::size_t>(len)};
  }

  AuthArgs args_;
};

// Each row runs on the handshaken session, where the call would pass, and again on an RID the
// table lacks, where looking the session up before the null check would create one.
TEST_P(AuthNullPointer, GivesTheFailureCodeWritesNothingAndCreatesNoSession) {
  const AuthRow& row = GetParam();
  // A copy, because args_.rid is overwritten in the loop while the checks must go on watching the
  // handshaken session in both passes.
  const Rid handshaken = args_.rid;
  // Differs from the handshaken RID only in its last byte, so a lookup that compared fewer bytes
  // would find the wrong session.
  const Rid unknown = rid(0x4e, 0x55, 0x4d);
  ASSERT_EQ(find_node(unknown), nullptr);
  for (const Rid& target : {handshaken, unknown}) {
    SCOPED_TRACE(target == handshaken ? "handshaken session" : "RID not in the table");
    // Rows that pass a null RID, or call a function that takes none, make the same call in both
    // passes.
    args_.rid = target;
    // Guards are renewed and snapshots taken in each pass, so a write during the first cannot hide
    // or cause a failure in the second.
    args_.out.fill(kGuard);
    args_.len = kLengthGuard;
    const std::vector<Rid> rids = table_rids();
    const SessionState session = state_of(handshaken);
    // Held by value: a reference would follow any change made by the call and the later comparison
    // would always succeed.
    const auth::MasterSettings master_before = auth::master();
    int result = -1;
    {
      // The probe covers just the call: it is made immediately before and asked immediately after,
      // before the state helpers below run.
      const GeneratorProbe probe;
      result = row.call(args_);
      EXPECT_TRUE(probe.untouched()) << "the generator was used";
    }
    EXPECT_EQ(result, row.failure);
    std::array<std::uint8_t, 96> guard;
    guard.fill(kGuard);
    EXPECT_EQ(args_.out, guard) << "output written";
    // The zeroed case proves the call reached its length reset; the untouched case must still hold
    // 77.
    EXPECT_EQ(args_.len, row.out_length == OutLength::kZeroed ? 0 : kLengthGuard);
    // For the unknown RID this is the main check, since an entry made by an early lookup would
    // lengthen the list even though the result code is right.
    EXPECT_EQ(table_rids(), rids) << "a session was created or removed";
    EXPECT_TRUE(state_of(handshaken) == session) << "the session changed";
    EXPECT_EQ(std::memcmp(&auth::master(), &master_before, sizeof master_before), 0)
        << "the master settings changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AuthNullPointer, ::testing::ValuesIn(kAuthRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthTest, ReleaseKeyOfNullDoesNothing) {
  const Rid held = rid(0x4e, 0x55, 0x01);
  // The temporary stamp lives until the end of the full expression, so its pointer is valid
  // throughout the call. The session gives a faulty release something to remove or alter.
  ASSERT_EQ(auth_makekey(held.data(), Stamp{}.data()), AUTH_OK);
  const std::vector<Rid> rids = table_rids();
  const SessionState session = state_of(held);
  // There is no result to check, so returning without a crash and leaving the table and the held
  // session as they were is the whole contract.
  releaseKey(nullptr);
  EXPECT_EQ(table_rids(), rids);
  EXPECT_TRUE(state_of(held) == session);
}

}  // namespace
}  // namespace kzr::test
