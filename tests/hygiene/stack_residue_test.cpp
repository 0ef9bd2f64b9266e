// After the calls that handle keys return, none of their round keys and none of their keystream
// blocks is left anywhere on the stack they ran on. Each run takes a thread whose stack the test
// supplies, filled with a pattern, and scans all of it as the calls left it.
//
// Without the library's stack wipe every case fails on some path, optimised or not: the round
// keys of a call are registers the compiler may spill.
//
// Everything secret the calls take or give (keys, contexts, schedules, texts) lives on the heap,
// so whatever the scan finds was put on the stack by the library. The needles are each round key
// as 16 bytes in byte order (how the AES instructions hold it) and each of its words in either
// byte order (how the table path and the key expansion hold it), of both schedules.
//
// With AddressSanitizer the calls still run on this stack, locals between red zones. The scan
// needs them there: with detect_stack_use_after_return, which moves frames to fake stacks, the
// control below fails, and the stacks of two runs differ by the fake stacks' addresses.
#include <elf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aes_api.h"
#include "aes_internal.h"
#include "auth/kzr_internal.h"
#include "kzr_api.h"
#include "prng.h"
#include "support/hand_peer.h"
#include "support/hex.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(addr, len) static_cast<void>(0)
#define VALGRIND_MAKE_MEM_UNDEFINED(addr, len) static_cast<void>(0)
#endif

namespace kzr::test {
namespace {

constexpr std::size_t kStackBytes = 256 * 1024;
constexpr std::uint8_t kFill = 0xa5;

// A new thread starts with its creator's vector registers, which hold whatever the test last
// computed (keys it copied, expected round keys). Cleared first, so no code that saves them
// wholesale can put the test's own values on the scanned stack.
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void clear_upper_vector_registers() {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n" ::
          : "memory");
}

[[gnu::target("avx")]] void clear_avx_registers() { asm volatile("vzeroall" ::: "memory"); }

void clear_vector_registers() {
  if (__builtin_cpu_supports("avx512f")) clear_upper_vector_registers();
  if (__builtin_cpu_supports("avx")) {
    clear_avx_registers();
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
        "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
        "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n"
        "pxor %%xmm11, %%xmm11\n pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n"
        "pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15\n" ::
            : "memory");
  }
}
#else
void clear_vector_registers() {}
#endif

// The calls run this far below the thread's entry, out of reach of the frames it runs in after
// them, which would otherwise overwrite what the calls left there.
[[gnu::noinline]] void run_deep(const std::function<void()>& calls) {
  std::uint8_t gap[32 * 1024];
  asm volatile("" : : "r"(gap) : "memory");  // keeps the gap in the frame
  calls();
}

struct StackRun {
  const std::function<void()>* calls;
  std::uint8_t* stack;  // kStackBytes, the thread's whole stack
  Bytes copy;           // room for kStackBytes, allocated before the thread starts
};

// Reads the stack below the live frames, red zones included, as data: one byte at a time, so it
// becomes no memcpy that AddressSanitizer would check. Memcheck counts a stack below the stack
// pointer as inaccessible; marked here, where no call can move the stack pointer before the reads.
[[gnu::noinline, gnu::no_sanitize_address]] void copy_stack(const std::uint8_t* from,
                                                            std::uint8_t* to) {
  VALGRIND_MAKE_MEM_DEFINED(from, kStackBytes);
  const volatile std::uint8_t* bytes = from;
  for (std::size_t i = 0; i < kStackBytes; ++i) to[i] = bytes[i];
}

void* run_calls(void* arg) {
  auto& run = *static_cast<StackRun*>(arg);
  clear_vector_registers();
  run_deep(*run.calls);
  // Copied right away, before the thread's exit runs: nothing but returns came after the calls.
  copy_stack(run.stack, run.copy.data());
  return nullptr;
}

// Runs `calls` on a thread whose stack is fresh memory full of kFill (`memory`, kStackBytes
// from posix_memalign, where given); returns that whole stack as the calls left it. The calls
// must allocate nothing after their last library call, since a deeper allocator frame could
// overwrite what that call left.
Bytes stack_after(const std::function<void()>& calls, void* given = nullptr) {
  void* memory = given;
  if (memory == nullptr && posix_memalign(&memory, 4096, kStackBytes) != 0) {
    ADD_FAILURE() << "no memory for the thread's stack";
    return {};
  }
  // Given memory was an ended thread's stack, which Memcheck counts inaccessible.
  VALGRIND_MAKE_MEM_UNDEFINED(memory, kStackBytes);
  std::memset(memory, kFill, kStackBytes);
  StackRun run{&calls, static_cast<std::uint8_t*>(memory), Bytes(kStackBytes)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, memory, kStackBytes);
  pthread_t thread;
  const bool ran =
      pthread_create(&thread, &attr, run_calls, &run) == 0 && pthread_join(thread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ran) << "the thread did not run";
  if (given == nullptr) std::free(memory);
  // The copy holds what Memcheck counted undefined (the stack the calls left); scanned as data.
  VALGRIND_MAKE_MEM_DEFINED(run.copy.data(), kStackBytes);
  return run.copy;
}

// How the calls left the stack after one set-up and after the other, each run on the same
// memory by a thread of its own, so that every address on it is the same in both; empty when
// alike. Compared: the part below run_deep's gap, where the library's frames are (above it
// lie the thread's own descriptor and frames).
std::string stack_difference(const std::function<void()>& first_set_up,
                             const std::function<void()>& second_set_up,
                             const std::function<void()>& calls) {
  void* memory = nullptr;
  if (posix_memalign(&memory, 4096, kStackBytes) != 0) return "no memory for the thread's stack";
  first_set_up();
  const Bytes first = stack_after(calls, memory);
  second_set_up();
  const Bytes second = stack_after(calls, memory);
  std::free(memory);
  constexpr std::size_t kCompared = kStackBytes - 32 * 1024;
  std::size_t count = 0;
  std::size_t deepest = 0;
  for (std::size_t at = 0; at < kCompared; ++at) {
    if (first[at] != second[at] && count++ == 0) deepest = kStackBytes - at;
  }
  if (count == 0) return "";
  return std::to_string(count) + " bytes differ, the deepest " + std::to_string(deepest) +
         " bytes below the top";
}

// What the scan looks for, each with a name for the report.
struct Needle {
  std::string name;
  Bytes bytes;
};

void add_word(std::vector<Needle>& needles, const std::string& name, std::uint32_t w) {
  const Bytes big = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                     static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
  needles.push_back({name + " (big-endian)", big});
  needles.push_back({name + " (little-endian)", Bytes(big.rbegin(), big.rend())});
}

void add_schedule(std::vector<Needle>& needles, const std::string& name, const std::uint32_t* rk,
                  unsigned nr) {
  for (unsigned round = 0; round <= nr; ++round) {
    Bytes block;
    for (unsigned j = 0; j < 4; ++j) {
      const std::uint32_t w = rk[4 * round + j];
      add_word(needles, name + " round key " + std::to_string(round) + " word " + std::to_string(j),
               w);
      for (const int shift : {24, 16, 8, 0}) block.push_back(static_cast<std::uint8_t>(w >> shift));
    }
    needles.push_back({name + " round key " + std::to_string(round), block});
  }
}

// Both schedules of a key, from a set-up context on the heap.
void add_round_keys(std::vector<Needle>& needles, const std::string& name, const Bytes& key) {
  auto ctx = std::make_unique<AesCtx>();
  ASSERT_EQ(AesCtxIni(ctx.get(), nullptr, key.data(), static_cast<unsigned>(key.size()), 0), 0);
  ASSERT_EQ(ctx->Ek[0],
            static_cast<std::uint32_t>(key[0] << 24 | key[1] << 16 | key[2] << 8 | key[3]))
      << "the schedule does not start with the key";
  add_schedule(needles, name + " encryption", ctx->Ek, ctx->Nr);
  add_schedule(needles, name + " decryption", ctx->Dk, ctx->Nr);
#if KZR_CIPHER_VPERM
  // That path holds its round keys in another basis, which the schedule's words do not show.
  if (cipher::vperm_available()) {
    for (const bool encrypt : {true, false}) {
      Bytes keys(cipher::kBlockBytes * (ctx->Nr + 1u));
      cipher::vperm_call_round_keys(*ctx, encrypt, keys.data());
      for (unsigned round = 0; round <= ctx->Nr; ++round) {
        needles.push_back({name + (encrypt ? " encryption" : " decryption") + " round key " +
                               std::to_string(round) + ", vector-permute form",
                           Bytes(keys.begin() + round * cipher::kBlockBytes,
                                 keys.begin() + (round + 1) * cipher::kBlockBytes)});
      }
    }
  }
#endif
}

Bytes openssl_ecb_encrypt(const Bytes& key, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int len = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "OpenSSL AES failed";
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::uint32_t first_word(const std::uint8_t* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Every needle found, with how far below the top of the stack. The needles (all of four bytes or
// more) are looked up by their first four, so one pass over the stack serves them all.
std::string residue(const Bytes& stack, const std::vector<Needle>& needles) {
  std::unordered_multimap<std::uint32_t, const Needle*> by_first_word;
  for (const Needle& needle : needles) {
    by_first_word.emplace(first_word(needle.bytes.data()), &needle);
  }
  std::string found;
  for (std::size_t at = 0; at + 4 <= stack.size(); ++at) {
    const auto [first, last] = by_first_word.equal_range(first_word(stack.data() + at));
    for (auto it = first; it != last; ++it) {
      const Bytes& bytes = it->second->bytes;
      if (stack.size() - at >= bytes.size() &&
          std::equal(bytes.begin(), bytes.end(), stack.begin() + static_cast<std::ptrdiff_t>(at))) {
        found += it->second->name + " at " + std::to_string(stack.size() - at) +
                 " bytes below the top\n";
      }
    }
  }
  return found;
}

struct CipherPathRow {
  const char* name;
  cipher::Path path;
};

void PrintTo(const CipherPathRow& row, std::ostream* os) { *os << row.name; }

class StackResidue : public ::testing::TestWithParam<CipherPathRow> {
 protected:
  void SetUp() override {
    if (!cipher::set_path(GetParam().path)) GTEST_SKIP() << "no such path here";
  }
  void TearDown() override { cipher::set_path(cipher::default_path()); }
};

const Bytes kKey128 = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kKey192 = from_hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const Bytes kKey256 = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kCounter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfe00");

// The control: a round key copied into a local of the thread is found, in both forms.
TEST(StackResidueScan, FindsARoundKeyLeftInALocal) {
  std::vector<Needle> needles;
  add_round_keys(needles, "AES-128", kKey128);
  auto ctx = std::make_unique<AesCtx>();
  ASSERT_EQ(AesCtxIni(ctx.get(), nullptr, kKey128.data(), 16, 0), 0);
  const Bytes stack = stack_after([&] {
    std::uint32_t words[4];
    std::memcpy(words, ctx->Ek + 4, sizeof words);
    asm volatile("" : : "r"(words) : "memory");  // keeps the copy
  });
  const std::string found = residue(stack, needles);
  EXPECT_NE(found.find("encryption round key 1 word 0 (little-endian)"), std::string::npos)
      << found;
}

// The case first reported: 149 bytes (9 whole blocks and 5 bytes) from position 0, then 40 bytes
// from position 3, whose first and last keystream blocks are made one at a time.
TEST_P(StackResidue, CounterModeLeavesNoRoundKeyOrKeystream) {
  std::vector<Needle> needles;
  add_round_keys(needles, "AES-128", kKey128);
  for (std::uint8_t j = 0; j < 10; ++j) {
    Bytes block = kCounter;
    block[15] = static_cast<std::uint8_t>(block[15] + j);
    needles.push_back(
        {"keystream block " + std::to_string(j), openssl_ecb_encrypt(kKey128, block)});
  }
  auto key = std::make_unique<Bytes>(kKey128);
  auto counter = std::make_unique<Bytes>(kCounter);
  auto ivec = std::make_unique<Bytes>(16, 0);
  auto in = std::make_unique<Bytes>(149, 0x5c);
  auto out = std::make_unique<Bytes>(149);
  auto num = std::make_unique<std::uint16_t>(0);
  const Bytes stack = stack_after([&] {
    AES_ctr128_encrypt(in->data(), out->data(), 149, key->data(), ivec->data(), counter->data(),
                       num.get());
    *num = 3;
    AES_ctr128_encrypt(in->data(), out->data(), 40, key->data(), ivec->data(), counter->data(),
                       num.get());
  });
  EXPECT_EQ(*num, 11) << "the calls did not run";
  EXPECT_EQ(residue(stack, needles), "");
}

// Set-up for each key length, then every buffer and block call in both modes and directions.
TEST_P(StackResidue, ContextCallsLeaveNoRoundKey) {
  std::vector<Needle> needles;
  const std::vector<Bytes> keys = {kKey128, kKey192, kKey256};
  for (const Bytes& key : keys)
    add_round_keys(needles, "AES-" + std::to_string(8 * key.size()), key);
  auto owned_keys = std::make_unique<std::vector<Bytes>>(keys);
  auto ctx = std::make_unique<AesCtx>();
  // 63 blocks: a whole group and a tail of every size on each path (32 + 16 + 8 + 4 + 2 + 1 on
  // the 512-bit path, whose whole groups have the deepest frames).
  constexpr unsigned kLen = 63 * 16;
  auto in = std::make_unique<Bytes>(kLen, 0x3a);
  auto out = std::make_unique<Bytes>(kLen);
  int failures = 0;
  const Bytes stack = stack_after([&] {
    for (const Bytes& key : *owned_keys) {
      for (const std::uint8_t mode : {0, 1}) {
        failures += AesCtxIni(ctx.get(), kCounter.data(), key.data(),
                              static_cast<unsigned>(key.size()), mode) != 0;
        failures += AesEncrypt(ctx.get(), in->data(), out->data(), kLen) != int{kLen};
        failures += AesDecrypt(ctx.get(), out->data(), in->data(), kLen) != int{kLen};
        AesEncBlk(ctx.get(), in->data(), out->data());
        AesDecBlk(ctx.get(), out->data(), in->data());
      }
    }
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(residue(stack, needles), "");
}

// Whatever form a path holds its keys in (the portable path's sliced schedule, the
// vector-permute path's basis, a round's state), a call on the same data under another key
// leaves the same stack unless something that depends on the key stayed behind. Each call that
// takes a key or a keyed context, and the generator keyed with it, alone on the stack (a later
// call's wipe would cover what an earlier one left), for each key length and mode; the context
// is set up beforehand, off it.
TEST_P(StackResidue, CallsLeaveNothingThatDependsOnTheKey) {
  struct Buffers {
    Bytes key;
    AesCtx ctx;
    Bytes in = Bytes(63 * 16, 0x3a);
    Bytes out = Bytes(63 * 16);
    Bytes counter = kCounter;
    Bytes ivec = Bytes(16, 0);
    std::uint16_t num = 0;
    std::array<std::uint32_t, 60> rk;
    std::array<std::uint32_t, 60> rrk;
  };
  auto buffers = std::make_unique<Buffers>();
  Buffers& b = *buffers;
  const auto len = static_cast<unsigned>(b.in.size());
  int failures = 0;
  using Call = std::function<void()>;
  const std::vector<std::pair<const char*, Call>> context_calls = {
      {"AesCtxIni",
       [&] {
         failures += AesCtxIni(&b.ctx, kCounter.data(), b.key.data(),
                               static_cast<unsigned>(b.key.size()), b.ctx.Mode) != 0;
       }},
      {"AesEncrypt",
       [&] {
         failures += AesEncrypt(&b.ctx, b.in.data(), b.out.data(), len) != static_cast<int>(len);
       }},
      {"AesDecrypt",
       [&] {
         failures += AesDecrypt(&b.ctx, b.in.data(), b.out.data(), len) != static_cast<int>(len);
       }},
      {"AesEncBlk", [&] { AesEncBlk(&b.ctx, b.in.data(), b.out.data()); }},
      {"AesDecBlk", [&] { AesDecBlk(&b.ctx, b.in.data(), b.out.data()); }},
  };
  const std::vector<std::pair<const char*, Call>> key_calls = {
      {"AES_ctr128_encrypt",
       [&] {
         AES_ctr128_encrypt(b.in.data(), b.out.data(), 149, b.key.data(), b.ivec.data(),
                            b.counter.data(), &b.num);
       }},
      {"AesEncryptCall",
       [&] {
         failures += AesEncryptCall(b.key.data(), kCounter.data(), b.in.data(), 64, b.out.data(),
                                    nullptr) != 64;
       }},
      {"AesDecrypeCall",
       [&] {
         failures += AesDecrypeCall(b.key.data(), kCounter.data(), b.in.data(), 64, b.out.data(),
                                    b.ivec.data()) != 64;
       }},
      {"aes_setkey_enc", [&] { failures += aes_setkey_enc(b.rk.data(), b.key.data(), 16) != 10; }},
      {"AesGenKeySched",
       [&] { failures += AesGenKeySched(b.rk.data(), b.rrk.data(), b.key.data(), 16) != 10; }},
      // The generator keyed with the key: its keystream is what a challenge is made of.
      {"prng_seed_bytes, prng_get_bytes",
       [&] {
         prng_seed_bytes(b.key.data(), b.key.size());
         prng_get_bytes(b.out.data(), 32);
       }},
  };
  // The same buffers and data in both runs; only the key differs.
  const auto set_up = [&](const Bytes& key, std::uint8_t mode, std::uint8_t flip) -> Call {
    return [&b, &key, mode, flip] {
      b.key = key;
      for (std::uint8_t& byte : b.key) byte ^= flip;
      b.ctx = AesCtx{};
      (void)AesCtxIni(&b.ctx, kCounter.data(), b.key.data(), static_cast<unsigned>(b.key.size()),
                      mode);
      std::fill(b.in.begin(), b.in.end(), 0x3a);
      b.counter = kCounter;
      std::fill(b.ivec.begin(), b.ivec.end(), 0);
      b.num = 0;
    };
  };
  const auto check = [&](const std::string& name, const Bytes& key, std::uint8_t mode,
                         const Call& call) {
    EXPECT_EQ(stack_difference(set_up(key, mode, 0x00), set_up(key, mode, 0x5c), call), "") << name;
  };
  for (const Bytes* key : {&kKey128, &kKey192, &kKey256}) {
    for (const std::uint8_t mode : {0, 1}) {
      for (const auto& [name, call] : context_calls) {
        check(std::string(name) + ", AES-" + std::to_string(8 * key->size()) +
                  (mode == 0 ? " ECB" : " CBC"),
              *key, mode, call);
      }
    }
  }
  for (const auto& [name, call] : key_calls) check(name, kKey128, 0, call);
  EXPECT_EQ(failures, 0);
}

TEST_P(StackResidue, KeySetUpLeavesNoRoundKey) {
  std::vector<Needle> needles;
  add_round_keys(needles, "AES-128", kKey128);
  add_round_keys(needles, "AES-256", kKey256);
  auto key128 = std::make_unique<Bytes>(kKey128);
  auto key256 = std::make_unique<Bytes>(kKey256);
  auto rk = std::make_unique<std::array<std::uint32_t, 60>>();
  auto rrk = std::make_unique<std::array<std::uint32_t, 60>>();
  int rounds = 0;
  const Bytes stack = stack_after([&] {
    rounds += aes_setkey_enc(rk->data(), key128->data(), 16);
    rounds += AesGenKeySched(rk->data(), rrk->data(), key256->data(), 32);
  });
  EXPECT_EQ(rounds, 24);
  EXPECT_EQ(residue(stack, needles), "");
}

// The one-shot calls on aes_ctx500, under the caller's key and the derived one.
TEST_P(StackResidue, SharedContextCallsLeaveNoRoundKey) {
  const Bytes reault = from_hex("0badf00d");
  Bytes derived = kKey128;
  for (std::size_t i = 0; i < 4; ++i) derived[i] ^= reault[i];
  std::vector<Needle> needles;
  add_round_keys(needles, "caller's key", kKey128);
  add_round_keys(needles, "derived key", derived);
  auto acc_key = std::make_unique<Bytes>(kKey128);
  auto reault_bytes = std::make_unique<Bytes>(reault);
  auto in = std::make_unique<Bytes>(64, 0x17);
  auto out = std::make_unique<Bytes>(64);
  int total = 0;
  const Bytes stack = stack_after([&] {
    total += AesEncryptCall(acc_key->data(), kCounter.data(), in->data(), 64, out->data(), nullptr);
    total += AesDecrypeCall(acc_key->data(), kCounter.data(), out->data(), 64, in->data(),
                            reault_bytes->data());
  });
  EXPECT_EQ(total, 128);
  EXPECT_EQ(residue(stack, needles), "");
}

// A library output: a message or protected text, with room for its zero byte.
struct Text {
  std::array<unsigned char, 45> chars{};
  int len = 0;

  std::string_view view() const {
    return {reinterpret_cast<const char*>(chars.data()), static_cast<std::size_t>(len)};
  }
};

// AES-128 of (RID, timestamp, six zeros) XOR the master IV under the master key.
Bytes per_peer_key(const Bytes& master_key, const Bytes& master_iv, const Bytes& rid,
                   const Bytes& stamp) {
  Bytes block(16, 0);
  std::memcpy(block.data(), rid.data(), 3);
  std::memcpy(block.data() + 3, stamp.data(), 7);
  for (std::size_t i = 0; i < 16; ++i) block[i] ^= master_iv[i];
  return openssl_ecb_encrypt(master_key, block);
}

const unsigned char* chars_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The handshake in both roles, each on an RID of its own towards a peer played by hand, then the
// protected data under both session keys and under the master settings. The library's steps run
// on supplied stacks in three runs; the peer answers on this thread between them, so that only
// the library's frames are scanned. Looked for: the round keys of the master key, of both
// per-peer keys, of both session keys and of the user-information key (the master IV).
TEST_P(StackResidue, HandshakeAndProtectedDataLeaveNoRoundKey) {
  const Bytes master_key = from_hex("31415926535897932384626433832795");
  const Bytes master_iv = from_hex("27182818284590452353602874713526");
  const Bytes initiator_rid = from_hex("5e5e01");  // the library initiates towards this one
  const Bytes responder_rid = from_hex("5e5e02");  // and responds to this one
  const Bytes derive_stamp = from_hex("20260102030405");
  const Bytes step_stamp = from_hex("20260102030406");
  const HandPeer::Block peer_challenge = {0x93, 0x0e, 0x51, 0xc4, 0x2f, 0xb8, 0x67, 0x1a,
                                          0xd5, 0x3c, 0x80, 0x49, 0xf2, 0x06, 0xab, 0x7d};
  HandPeer responding_peer(initiator_rid.data(), derive_stamp.data(), master_key.data(),
                           master_iv.data());
  HandPeer initiating_peer(responder_rid.data(), derive_stamp.data(), master_key.data(),
                           master_iv.data());

  // Everything else the runs read or write, on the heap.
  struct Exchange {
    std::string message1_in, message2_in, message3_in;  // the peers' messages
    Text message1, message2, message3;                  // the library's
    Bytes data = Bytes(32, 0xc3);
    Text initiator_cert, responder_cert, user_info;
    std::array<Bytes, 3> read_back = {Bytes(48), Bytes(48), Bytes(48)};
    std::array<int, 3> read_len{};
    std::array<int, 14> codes{};
  };
  auto x = std::make_unique<Exchange>();
  const std::uint8_t* i_rid = initiator_rid.data();
  const std::uint8_t* r_rid = responder_rid.data();
  const std::uint8_t* s_stamp = step_stamp.data();
  std::vector<Bytes> stacks;

  x->message1_in = initiating_peer.message1(peer_challenge);
  stacks.push_back(stack_after([&] {
    x->codes[0] = auth_set_master(master_key.data(), master_iv.data());
    x->codes[1] = auth_makekey(i_rid, derive_stamp.data());
    x->codes[2] = auth_makekey(r_rid, derive_stamp.data());
    x->codes[3] = auth_step1(i_rid, s_stamp, x->message1.chars.data(), &x->message1.len);
    x->codes[4] = auth_step2(r_rid, s_stamp, chars_of(x->message1_in),
                             static_cast<int>(x->message1_in.size()), x->message2.chars.data(),
                             &x->message2.len);
  }));
  x->message2_in = responding_peer.answer(x->message1.view(), peer_challenge);
  EXPECT_TRUE(initiating_peer.check_message2(x->message2.view()));
  x->message3_in = initiating_peer.message3();
  stacks.push_back(stack_after([&] {
    x->codes[5] = auth_step2_validcheck(i_rid, chars_of(x->message2_in),
                                        static_cast<int>(x->message2_in.size()));
    x->codes[6] = auth_step3(i_rid, x->message3.chars.data(), &x->message3.len);
    x->codes[7] = auth_step3_validcheck(r_rid, chars_of(x->message3_in),
                                        static_cast<int>(x->message3_in.size()));
  }));
  EXPECT_TRUE(responding_peer.check_message3(x->message3.view()));
  stacks.push_back(stack_after([&] {
    const int n = static_cast<int>(x->data.size());
    x->codes[8] = encryptCertData(i_rid, x->data.data(), n, x->initiator_cert.chars.data(),
                                  &x->initiator_cert.len);
    x->codes[9] = decryptCertData(i_rid, x->initiator_cert.chars.data(), x->initiator_cert.len,
                                  x->read_back[0].data(), &x->read_len[0]);
    x->codes[10] = encryptCertData(r_rid, x->data.data(), n, x->responder_cert.chars.data(),
                                   &x->responder_cert.len);
    x->codes[11] = decryptCertData(r_rid, x->responder_cert.chars.data(), x->responder_cert.len,
                                   x->read_back[1].data(), &x->read_len[1]);
    x->codes[12] = encryptUserInfo(x->data.data(), n, x->user_info.chars.data(), &x->user_info.len);
    x->codes[13] = decryptUserInfo(x->user_info.chars.data(), x->user_info.len,
                                   x->read_back[2].data(), &x->read_len[2]);
  }));
  const HandPeer::Block initiator_session_key = responding_peer.session_key();
  const HandPeer::Block responder_session_key = initiating_peer.session_key();
  EXPECT_EQ(std::memcmp(getSession(i_rid)->pAuthSessonKey, initiator_session_key.data(), 16), 0);
  EXPECT_EQ(std::memcmp(getSession(r_rid)->pAuthSessonKey, responder_session_key.data(), 16), 0);
  releaseKey(i_rid);
  releaseKey(r_rid);

  std::array<int, 14> all_ok;
  all_ok.fill(AUTH_OK);
  EXPECT_EQ(x->codes, all_ok);
  Bytes cert(32);
  EXPECT_TRUE(responding_peer.read_cert_data(x->initiator_cert.view(), cert.data(), cert.size()));
  EXPECT_EQ(cert, x->data);
  EXPECT_TRUE(initiating_peer.read_cert_data(x->responder_cert.view(), cert.data(), cert.size()));
  EXPECT_EQ(cert, x->data);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(x->read_back[i].begin(), x->read_back[i].begin() + x->read_len[i]), x->data);
  }

  std::vector<Needle> needles;
  add_round_keys(needles, "master key", master_key);
  add_round_keys(needles, "user-information key", master_iv);
  for (const auto& [name, rid] :
       {std::pair{"initiator's", initiator_rid}, {"responder's", responder_rid}}) {
    add_round_keys(needles, std::string(name) + " per-peer key",
                   per_peer_key(master_key, master_iv, rid, derive_stamp));
  }
  add_round_keys(needles, "initiator's session key",
                 Bytes(initiator_session_key.begin(), initiator_session_key.end()));
  add_round_keys(needles, "responder's session key",
                 Bytes(responder_session_key.begin(), responder_session_key.end()));
  for (std::size_t run = 0; run < stacks.size(); ++run) {
    EXPECT_EQ(residue(stacks[run], needles), "") << "run " << run + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StackResidue,
                         ::testing::Values(CipherPathRow{"table", cipher::Path::kTable},
                                           CipherPathRow{"portable", cipher::Path::kPortable},
                                           CipherPathRow{"vperm", cipher::Path::kVperm},
                                           CipherPathRow{"hardware", cipher::Path::kHardware},
                                           CipherPathRow{"vaes", cipher::Path::kVaes},
                                           CipherPathRow{"vaes512", cipher::Path::kVaes512}),
                         [](const auto& info) { return std::string(info.param.name); });

// The library binds every symbol when it is loaded. Bound lazily, the first call of each import
// goes through the dynamic linker's resolver, which saves every register on the stack, below any
// stack wipe: with the hardware path the round keys are in the vector registers at that moment.
// (This test program binds at load for the same reason.)
TEST(StackResidueLinking, LibraryBindsAtLoad) {
  // The library is an ELF file of this program's own class.
  constexpr bool k64 = sizeof(void*) == 8;
  using Ehdr = std::conditional_t<k64, Elf64_Ehdr, Elf32_Ehdr>;
  using Phdr = std::conditional_t<k64, Elf64_Phdr, Elf32_Phdr>;
  using Dyn = std::conditional_t<k64, Elf64_Dyn, Elf32_Dyn>;
  std::ifstream file(KZR_LIBRARY_FILE, std::ios::binary);
  const Bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Ehdr header;
  ASSERT_GE(image.size(), sizeof header) << KZR_LIBRARY_FILE;
  std::memcpy(&header, image.data(), sizeof header);
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(header.e_ident[EI_CLASS], k64 ? ELFCLASS64 : ELFCLASS32);
  bool bind_now = false;
  bool has_dynamic = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    const std::size_t at = header.e_phoff + i * std::size_t{header.e_phentsize};
    ASSERT_LE(at + sizeof segment, image.size());
    std::memcpy(&segment, image.data() + at, sizeof segment);
    if (segment.p_type != PT_DYNAMIC) continue;
    has_dynamic = true;
    for (std::size_t off = segment.p_offset;
         off + sizeof(Dyn) <= segment.p_offset + segment.p_filesz; off += sizeof(Dyn)) {
      Dyn entry;
      ASSERT_LE(off + sizeof entry, image.size());
      std::memcpy(&entry, image.data() + off, sizeof entry);
      bind_now = bind_now || entry.d_tag == DT_BIND_NOW ||
                 (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW) != 0) ||
                 (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW) != 0);
    }
  }
  EXPECT_TRUE(has_dynamic);
  EXPECT_TRUE(bind_now) << KZR_LIBRARY_FILE << " is linked for lazy binding (add -z now)";
}

}  // namespace
}  // namespace kzr::test
