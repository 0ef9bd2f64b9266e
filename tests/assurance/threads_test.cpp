// The calls that share no writable state, hammered from eight threads at once: cipher contexts
// owned by each thread, counter mode, the Base64 codec and the user-information calls. Every
// result must equal the one the same sequence gives on a single thread; under the tsan preset
// ThreadSanitizer must stay silent as well. The concurrent run takes each cipher path in turn.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "aes_api.h"
#include "assurance/cipher_paths.h"
#include "kzr_api.h"
#include "kzr_internal.h"
#include "support/hex.h"

namespace {

using kzr::test::Bytes;
using kzr::test::cipher_paths;
using kzr::test::CipherPath;
using kzr::test::OnPath;

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 10000;

// splitmix64: each thread's inputs follow from its index alone.
class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(next());
    return b;
  }

 private:
  std::uint64_t state_;
};

void append(Bytes& out, int value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void append(Bytes& out, const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }

// One thread's sequence. The context lives across the operations, so a chaining value that leaked
// between threads would show in every later result of the thread.
std::vector<Bytes> run_sequence(int thread) {
  Inputs in(static_cast<std::uint64_t>(thread) * 0x1000193ULL + 1);
  AesCtx ctx{};
  const Bytes first_key = in.bytes(16);
  EXPECT_EQ(AesCtxIni(&ctx, first_key.data(), first_key.data(), 16, 1), 0);
  std::vector<Bytes> results;
  results.reserve(kOpsPerThread);
  for (int op = 0; op < kOpsPerThread; ++op) {
    Bytes r;
    const std::size_t kind = in.below(7);
    switch (kind) {
      case 0: {  // set the context up again, sometimes keeping its chaining value
        static constexpr std::array<unsigned, 3> kKeyBytes = {16, 24, 32};
        const Bytes key = in.bytes(kKeyBytes[in.below(3)]);
        const Bytes iv = in.bytes(16);
        const bool keep_iv = in.below(4) == 0;
        append(r, AesCtxIni(&ctx, keep_iv ? nullptr : iv.data(), key.data(),
                            static_cast<unsigned>(key.size()),
                            static_cast<std::uint8_t>(in.below(3))));
        append(r, reinterpret_cast<const std::uint8_t*>(&ctx), offsetof(AesCtx, Mode) + 1);
        break;
      }
      case 1:
      case 2: {  // whole buffers in whatever mode the context holds
        const Bytes data = in.bytes(16 * (1 + in.below(4)));
        Bytes out(data.size());
        const auto n = static_cast<unsigned>(data.size());
        append(r, kind == 1 ? AesEncrypt(&ctx, data.data(), out.data(), n)
                            : AesDecrypt(&ctx, data.data(), out.data(), n));
        append(r, out.data(), out.size());
        break;
      }
      case 3: {  // single blocks, in place
        Bytes block = in.bytes(16);
        if (in.below(2) == 0) {
          AesEncBlk(&ctx, block.data(), block.data());
        } else {
          AesDecBlk(&ctx, block.data(), block.data());
        }
        append(r, block.data(), block.size());
        break;
      }
      case 4: {  // counter mode, buffers of the thread's own
        const Bytes key = in.bytes(16);
        Bytes ivec = in.bytes(16);
        const Bytes counter = in.bytes(16);
        Bytes data = in.bytes(1 + in.below(100));
        std::uint16_t num = 0;
        AES_ctr128_encrypt(data.data(), data.data(), static_cast<std::uint16_t>(data.size()),
                           key.data(), ivec.data(), counter.data(), &num);
        append(r, data.data(), data.size());
        append(r, ivec.data(), ivec.size());
        append(r, num);
        break;
      }
      case 5: {  // Base64 both ways
        const Bytes data = in.bytes(1 + in.below(60));
        Bytes text(4 * ((data.size() + 2) / 3) + 1);
        const int chars = b64(1, data.data(), text.data(), static_cast<int>(data.size()));
        Bytes back(data.size() + 1);
        const int bytes = b64(0, text.data(), back.data(), chars);
        append(r, chars);
        append(r, text.data(), text.size());
        append(r, bytes);
        append(r, back.data(), back.size());
        break;
      }
      default: {  // user information both ways
        const Bytes data = in.bytes(16 * (1 + in.below(4)));
        Bytes text(4 * ((data.size() + 2) / 3) + 1);
        int chars = -1;
        append(r, encryptUserInfo(data.data(), static_cast<int>(data.size()), text.data(), &chars));
        Bytes back(data.size());
        int bytes = -1;
        append(r, decryptUserInfo(text.data(), chars, back.data(), &bytes));
        append(r, chars);
        append(r, text.data(), text.size());
        append(r, bytes);
        append(r, back.data(), back.size());
        EXPECT_EQ(back, data);
        break;
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

TEST(Threads, SharedNothingCallsGiveTheSingleThreadedResults) {
  const std::array<std::uint8_t, 16> master_key = {0x4d, 0x61, 0x73, 0x74, 0x65, 0x72, 0x20, 0x6b,
                                                   0x65, 0x79, 0x20, 0x66, 0x6f, 0x72, 0x20, 0x38};
  const std::array<std::uint8_t, 16> master_iv = {0x8f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                                  0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  // The settings are written once, before any reader starts, as the host must do.
  ASSERT_EQ(auth_set_master(master_key.data(), master_iv.data()), AUTH_OK);

  std::vector<std::vector<Bytes>> expected;
  for (int t = 0; t < kThreads; ++t) expected.push_back(run_sequence(t));

  // Both paths give the same bytes, so one single-threaded run is the reference for each.
  for (const CipherPath& path : cipher_paths()) {
    SCOPED_TRACE(path.name);
    const OnPath on(path);
    std::vector<std::vector<Bytes>> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();  // all eight run at once, not one after another
        got[static_cast<std::size_t>(t)] = run_sequence(t);
      });
    }
    for (auto& th : threads) th.join();

    for (std::size_t t = 0; t < kThreads; ++t) {
      ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kOpsPerThread));
      for (std::size_t op = 0; op < got[t].size(); ++op) {
        ASSERT_EQ(got[t][op], expected[t][op]) << "thread " << t << ", operation " << op;
      }
    }
  }
}

}  // namespace
