// Cipher and generator workloads: AES ECB/CBC, key set-up, counter mode and the byte generator,
// on libkzr, OpenSSL and nettle.
#include <nettle/aes.h>
#include <nettle/arcfour.h>
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "aes_api.h"
#include "harness.h"
#include "prng.h"

namespace bench {
namespace {

// 32 bytes serve both key sizes: the AES-128 cases hand over the same pointer and use only its
// first 16 bytes.
constexpr std::array<std::uint8_t, 32> kKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
// Besides being the CBC IV, this is the first input of the block-latency run and the starting
// counter of the CTR runs. Code that advances an IV in place works on a copy.
constexpr std::array<std::uint8_t, 16> kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// One point of the AES grid. len has to be a multiple of 16, because the OpenSSL and nettle runs
// process whole blocks with no padding.
struct AesCase {
  int key_bytes;  // 16 or 32
  bool cbc;
  bool encrypt;
  std::size_t len;

  // The name is the same for every library, so equal cases line up: {16, true, false, 64} gives
  // "aes128_cbc_dec/64". A key_bytes other than 16 is named aes256.
  std::string name() const {
    return std::string(key_bytes == 16 ? "aes128" : "aes256") + (cbc ? "_cbc" : "_ecb") +
           (encrypt ? "_enc/" : "_dec/") + std::to_string(len);
  }
};

// Input and output buffers of one run, filled with something other than zeros.
struct Buffers {
  explicit Buffers(std::size_t len) : in(len), out(len) {
    // The cast keeps the value modulo 256: 7, 138, then 269 - 256 = 13. As 131 is odd, the values
    // repeat only after 256 bytes.
    for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
};

void kzr_aes(benchmark::State& state, const AesCase& c) {
  Buffers b(c.len);
  AesCtx ctx{};
  // Both key schedules are built here, outside the timed loop, so the run measures bulk work
  // alone; kzr_key_setup times this call by itself.
  AesCtxIni(&ctx, kIv.data(), kKey.data(), static_cast<unsigned>(c.key_bytes), c.cbc ? 1 : 0);
  const auto len = static_cast<unsigned>(c.len);
  for (auto _ : state) {
    const int r = c.encrypt ? AesEncrypt(&ctx, b.in.data(), b.out.data(), len)
                            : AesDecrypt(&ctx, b.in.data(), b.out.data(), len);
    benchmark::DoNotOptimize(r);
    // Makes the compiler assume that memory is read and written here, so the stores to the output
    // buffer can't be dropped or merged across iterations.
    benchmark::ClobberMemory();
  }
  count_bytes(state, c.len);
}

// Sizes other than 16 fall through to AES-256, matching AesCase::name.
const EVP_CIPHER* openssl_cipher(int key_bytes, bool cbc) {
  if (key_bytes == 16) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
}

void openssl_aes(benchmark::State& state, const AesCase& c) {
  Buffers b(c.len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, openssl_cipher(c.key_bytes, c.cbc), nullptr, kKey.data(), kIv.data(),
                    c.encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last block until a final call. With it off and
  // whole blocks as input, each update delivers all of its output, so the loop needs no final
  // call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    // The IV isn't set again, so in CBC mode each iteration chains on from the last ciphertext
    // block of the one before. Only the first starts from kIv.
    EVP_CipherUpdate(ctx, b.out.data(), &n, b.in.data(), static_cast<int>(c.len));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  count_bytes(state, c.len);
}

// nettle's contexts for both key sizes, with its CBC entry points (the AES-specific CBC
// encryption, the generic one with the block function for decryption).
template <typename Ctx>
struct NettleAes;

// nettle's generic modes take the block function with an untyped context.
template <typename Ctx, void (*kFn)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*)>
void untyped(const void* ctx, std::size_t len, std::uint8_t* dst, const std::uint8_t* src) {
  // The cast happens inside a function that has exactly the signature nettle expects, so no
  // function pointer is called through a mismatched type. kFn is a template argument, which lets
  // the compiler call it directly.
  kFn(static_cast<const Ctx*>(ctx), len, dst, src);
}

template <>
struct NettleAes<aes128_ctx> {
  // The order matters: the decryption schedule in d is derived from the finished encryption
  // schedule in e, so e must be set first.
  static void set_keys(aes128_ctx* e, aes128_ctx* d, const std::uint8_t* key) {
    aes128_set_encrypt_key(e, key);
    aes128_invert_key(d, e);
  }
  static constexpr auto kEncrypt = aes128_encrypt;
  static constexpr auto kDecrypt = aes128_decrypt;
  static constexpr auto kCbcEncrypt = cbc_aes128_encrypt;
};

template <>
struct NettleAes<aes256_ctx> {
  static void set_keys(aes256_ctx* e, aes256_ctx* d, const std::uint8_t* key) {
    aes256_set_encrypt_key(e, key);
    aes256_invert_key(d, e);
  }
  static constexpr auto kEncrypt = aes256_encrypt;
  static constexpr auto kDecrypt = aes256_decrypt;
  static constexpr auto kCbcEncrypt = cbc_aes256_encrypt;
};

template <typename Ctx>
void nettle_aes(benchmark::State& state, const AesCase& c) {
  using N = NettleAes<Ctx>;
  Buffers b(c.len);
  Ctx enc{};
  Ctx dec{};
  N::set_keys(&enc, &dec, kKey.data());
  // nettle writes the last ciphertext block back into the IV, so it needs a mutable copy. The
  // chain therefore runs on across iterations, as in openssl_aes.
  std::array<std::uint8_t, 16> iv = kIv;
  for (auto _ : state) {
    // Function and schedule are picked by the same flag and must stay paired: the decrypt function
    // needs the inverted schedule in dec.
    if (!c.cbc) {
      (c.encrypt ? N::kEncrypt : N::kDecrypt)(c.encrypt ? &enc : &dec, c.len, b.out.data(),
                                              b.in.data());
    } else if (c.encrypt) {
      N::kCbcEncrypt(&enc, iv.data(), c.len, b.out.data(), b.in.data());
    } else {
      // CBC decryption runs the block cipher backwards, hence kDecrypt with dec; 16 is the AES
      // block size.
      cbc_decrypt(&dec, untyped<Ctx, N::kDecrypt>, 16, iv.data(), c.len, b.out.data(), b.in.data());
    }
    benchmark::ClobberMemory();
  }
  count_bytes(state, c.len);
}

// Key set-up: both schedules, as AesCtxIni builds them.
void kzr_key_setup(benchmark::State& state, int key_bytes) {
  AesCtx ctx{};
  for (auto _ : state) {
    AesCtxIni(&ctx, kIv.data(), kKey.data(), static_cast<unsigned>(key_bytes), 1);
    benchmark::ClobberMemory();
  }
}

// OpenSSL re-keys an initialised context per direction: its cheapest set-up.
void openssl_key_setup(benchmark::State& state, int key_bytes) {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // These first calls bind cipher and direction outside the timing. In the loop a null cipher
  // keeps that binding, so only key and IV are set again.
  EVP_CipherInit_ex(enc, openssl_cipher(key_bytes, true), nullptr, kKey.data(), kIv.data(), 1);
  EVP_CipherInit_ex(dec, openssl_cipher(key_bytes, true), nullptr, kKey.data(), kIv.data(), 0);
  for (auto _ : state) {
    EVP_CipherInit_ex(enc, nullptr, nullptr, kKey.data(), kIv.data(), 1);
    EVP_CipherInit_ex(dec, nullptr, nullptr, kKey.data(), kIv.data(), 0);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

template <typename Ctx>
void nettle_key_setup(benchmark::State& state) {
  Ctx enc{};
  Ctx dec{};
  for (auto _ : state) {
    // One call makes both the encryption and the decryption schedule, the same pair that the other
    // two libraries prepare per iteration.
    NettleAes<Ctx>::set_keys(&enc, &dec, kKey.data());
    benchmark::ClobberMemory();
  }
}

// One block through AesEncBlk, each output the next input: the latency of a block.
void kzr_encrypt_block(benchmark::State& state, int key_bytes) {
  AesCtx ctx{};
  AesCtxIni(&ctx, nullptr, kKey.data(), static_cast<unsigned>(key_bytes), 0);
  std::array<std::uint8_t, 16> block = kIv;
  for (auto _ : state) {
    // Encrypting in place makes each block depend on the previous result, so the processor can't
    // overlap iterations.
    AesEncBlk(&ctx, block.data(), block.data());
    benchmark::ClobberMemory();
  }
  count_bytes(state, block.size());
}

// 1024 whole AES blocks, so no iteration ends in the middle of a keystream block.
constexpr std::size_t kCtrLen = 16384;

void kzr_ctr(benchmark::State& state) {
  Buffers b(kCtrLen);
  std::array<std::uint8_t, 16> ivec = kIv;
  std::array<std::uint8_t, 16> ecount = kIv;
  std::uint16_t num = 0;
  for (auto _ : state) {
    // This call takes the raw key each time, while the OpenSSL and nettle runs key their contexts
    // once before the loop. ivec, ecount and num live outside the loop, so their state carries
    // over between calls.
    AES_ctr128_encrypt(b.in.data(), b.out.data(), kCtrLen, kKey.data(), ivec.data(), ecount.data(),
                       &num);
    benchmark::ClobberMemory();
  }
  count_bytes(state, kCtrLen);
}

void openssl_ctr(benchmark::State& state) {
  Buffers b(kCtrLen);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.data(), kIv.data());
  int n = 0;
  for (auto _ : state) {
    // CTR is a stream mode: the update returns every byte at once, with no padding to turn off.
    // The counter keeps advancing, by 16384 / 16 = 1024 blocks per iteration.
    EVP_EncryptUpdate(ctx, b.out.data(), &n, b.in.data(), static_cast<int>(kCtrLen));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  count_bytes(state, kCtrLen);
}

void nettle_ctr(benchmark::State& state) {
  Buffers b(kCtrLen);
  aes128_ctx ctx{};
  aes128_set_encrypt_key(&ctx, kKey.data());
  std::array<std::uint8_t, 16> ctr = kIv;
  for (auto _ : state) {
    // CTR only ever encrypts counter blocks, so the encryption function and schedule would serve
    // decryption too. ctr is advanced in place.
    ctr_crypt(&ctx, untyped<aes128_ctx, aes128_encrypt>, 16, ctr.data(), kCtrLen, b.out.data(),
              b.in.data());
    benchmark::ClobberMemory();
  }
  count_bytes(state, kCtrLen);
}

// The generator is unseeded before every bulk draw, so each draw keys RC4 from the 7-byte
// timestamp and then takes len bytes; nettle's arcfour does the same work.
constexpr std::array<std::uint8_t, 7> kStamp = {0x20, 0x24, 0x05, 0x17, 0x12, 0x30, 0x45};

void kzr_prng(benchmark::State& state, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  prng_set_timestamp(kStamp.data());
  for (auto _ : state) {
    // The length parameter is 16 bits wide, so len must stay at or below 65535; the registered
    // sizes are 16 and 4096.
    prng_get_bytes(out.data(), static_cast<std::uint16_t>(len));
    benchmark::ClobberMemory();
  }
  count_bytes(state, len);
}

void nettle_prng(benchmark::State& state, std::size_t len) {
  // RC4 XORs its keystream into the input, so encrypting zeros yields the keystream itself.
  const std::vector<std::uint8_t> zeros(len);
  std::vector<std::uint8_t> out(len);
  arcfour_ctx ctx{};
  for (auto _ : state) {
    // Keying belongs inside the loop: arcfour_crypt advances the state, and without a fresh key
    // each draw would continue the previous stream.
    arcfour_set_key(&ctx, kStamp.size(), kStamp.data());
    arcfour_crypt(&ctx, len, out.data(), zeros.data());
    benchmark::ClobberMemory();
  }
  count_bytes(state, len);
}

// OpenSSL's RC4 is in its legacy provider, re-keyed from the timestamp for every draw.
void openssl_prng(benchmark::State& state, std::size_t len) {
  EVP_CIPHER* rc4 = fetch_rc4();
  if (rc4 == nullptr) {
    state.SkipWithError("OpenSSL has no RC4 (legacy provider)");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, rc4, nullptr, nullptr, 1, nullptr);
  // The length must be set after the cipher is bound and before any key is given. RC4 defaults to
  // 16-byte keys, so keying first would read beyond the 7 bytes of kStamp.
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(kStamp.size()));
  const std::vector<std::uint8_t> zeros(len);
  std::vector<std::uint8_t> out(len);
  int n = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex2(ctx, nullptr, kStamp.data(), nullptr, 1, nullptr);
    EVP_CipherUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(len));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  count_bytes(state, len);
}

}  // namespace

// Entries that share a name are the same work on different libraries, so a new size or mode should
// be added for all of them together.
void register_cipher_workloads() {
  for (const int key_bytes : {16, 32}) {
    for (const bool cbc : {false, true}) {
      for (const bool encrypt : {true, false}) {
        for (const std::size_t len : {std::size_t{64}, std::size_t{16384}}) {
          const AesCase c{key_bytes, cbc, encrypt, len};
          // The lambdas capture by value because c and the loop variables end with their
          // iteration.
          add(c.name(), Impl::kKzr, Variants::kAll, [c](auto& s) { kzr_aes(s, c); });
          add(c.name(), Impl::kOpenSsl, Variants::kAll, [c](auto& s) { openssl_aes(s, c); });
          add(c.name(), Impl::kNettle, Variants::kAll, [c](auto& s) {
            // Turns the run-time key size into the context type that nettle's templates need at
            // compile time.
            c.key_bytes == 16 ? nettle_aes<aes128_ctx>(s, c) : nettle_aes<aes256_ctx>(s, c);
          });
        }
      }
    }
  }
  for (const int key_bytes : {16, 32}) {
    const std::string name = key_bytes == 16 ? "aes128_keysetup" : "aes256_keysetup";
    add(name, Impl::kKzr, Variants::kAll, [key_bytes](auto& s) { kzr_key_setup(s, key_bytes); });
    add(name, Impl::kOpenSsl, Variants::kAll,
        [key_bytes](auto& s) { openssl_key_setup(s, key_bytes); });
    add(name, Impl::kNettle, Variants::kAll, [key_bytes](auto& s) {
      key_bytes == 16 ? nettle_key_setup<aes128_ctx>(s) : nettle_key_setup<aes256_ctx>(s);
    });
  }
  for (const int key_bytes : {16, 32}) {
    add(key_bytes == 16 ? "aes128_encblk" : "aes256_encblk", Impl::kKzr, Variants::kAll,
        [key_bytes](auto& s) { kzr_encrypt_block(s, key_bytes); });
  }
  const std::string ctr = "aes128_ctr/" + std::to_string(kCtrLen);
  add(ctr, Impl::kKzr, Variants::kAll, kzr_ctr);
  add(ctr, Impl::kOpenSsl, Variants::kAll, openssl_ctr);
  add(ctr, Impl::kNettle, Variants::kAll, nettle_ctr);
  // RC4 key set-up takes 256 steps whatever the draw, so it dominates at 16 bytes, while 4096
  // bytes show mostly the generation speed.
  for (const std::size_t len : {std::size_t{16}, std::size_t{4096}}) {
    const std::string name = "prng_bytes/" + std::to_string(len);
    add(name, Impl::kKzr, Variants::kDefault, [len](auto& s) { kzr_prng(s, len); });
    add(name, Impl::kOpenSsl, Variants::kDefault, [len](auto& s) { openssl_prng(s, len); });
    add(name, Impl::kNettle, Variants::kDefault, [len](auto& s) { nettle_prng(s, len); });
  }
}

}  // namespace bench
