#include "aes_api.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "aes_internal.h"
#include "common/kzr_contract.h"
#include "common/kzr_secure.h"

// Hosts allocate the record themselves, so its layout is fixed.
static_assert(std::is_standard_layout_v<AesCtx>);
static_assert(sizeof(AesCtx) == 500);
static_assert(offsetof(AesCtx, Ek) == 0 && offsetof(AesCtx, Dk) == 240 &&
              offsetof(AesCtx, Iv) == 480 && offsetof(AesCtx, Nr) == 496 &&
              offsetof(AesCtx, Mode) == 497);

namespace cipher {

// The operations of `path`, or null where this build or this CPU lacks it.
static const PathOps* ops_of(Path path) noexcept {
  switch (path) {
    case Path::kTable:
      return &kTablePath;
    case Path::kPortable:
      return &kPortablePath;
    case Path::kVperm:
#if KZR_CIPHER_VPERM
      return vperm_available() ? &kVpermPath : nullptr;
#else
      return nullptr;
#endif
    case Path::kHardware:
#if KZR_CIPHER_AES_NI || KZR_CIPHER_ARMV8
      return hardware_available() ? &kHardwarePath : nullptr;
#else
      return nullptr;
#endif
    case Path::kVaes:
#if KZR_CIPHER_VAES
      return vaes_available() ? &kVaesPath : nullptr;
#else
      return nullptr;
#endif
    case Path::kVaes512:
#if KZR_CIPHER_VAES
      return vaes512_available() ? &kVaes512Path : nullptr;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

// All are constant-initialised (the C programs that link libkzr.a have no C++ runtime to guard
// a dynamic initialiser) and settled on first use. Threads that race there compute the same
// value, and only the first choice of a path is stored, so a path set meanwhile stays.
// The probes' answers, 0 unknown, 1 absent, 2 present; unused in builds without their path.
[[maybe_unused]] static constinit std::atomic<int> g_vaes512{0};
[[maybe_unused]] static constinit std::atomic<int> g_full_width_512{0};
[[maybe_unused]] static constinit std::atomic<int> g_vaes{0};
[[maybe_unused]] static constinit std::atomic<int> g_hardware{0};
[[maybe_unused]] static constinit std::atomic<int> g_vperm{0};
static constinit std::atomic<const PathOps*> g_active_ops{nullptr};

// A CPU feature, asked once.
[[maybe_unused]] static bool cpu_has(std::atomic<int>& known, bool (*probe)() noexcept) noexcept {
  int value = known.load(std::memory_order_relaxed);
  if (value == 0) {
    value = probe() ? 2 : 1;
    known.store(value, std::memory_order_relaxed);
  }
  return value == 2;
}

bool vaes512_available() noexcept {
#if KZR_CIPHER_VAES
  return cpu_has(g_vaes512, cpu_has_vaes512);
#else
  return false;
#endif
}

// 512-bit registers by default only where they measured faster than 256-bit ones.
static bool vaes512_preferred() noexcept {
#if KZR_CIPHER_VAES
  return vaes512_available() && cpu_has(g_full_width_512, cpu_has_full_width_512);
#else
  return false;
#endif
}

bool vaes_available() noexcept {
#if KZR_CIPHER_VAES
  return cpu_has(g_vaes, cpu_has_vaes);
#else
  return false;
#endif
}

bool hardware_available() noexcept {
#if KZR_CIPHER_AES_NI
  return cpu_has(g_hardware, cpu_has_aes_ni);
#elif KZR_CIPHER_ARMV8
  return cpu_has(g_hardware, cpu_has_armv8_aes);
#else
  return false;
#endif
}

bool vperm_available() noexcept {
#if KZR_CIPHER_VPERM
  return cpu_has(g_vperm, cpu_has_vector_permute);
#else
  return false;
#endif
}

Path default_path() noexcept {
  if (vaes512_preferred()) {
    return Path::kVaes512;
  }
  if (vaes_available()) {
    return Path::kVaes;
  }
  if (hardware_available()) {
    return Path::kHardware;
  }
#if defined(KZR_CIPHER_TABLE)
  return Path::kTable;
#else
  return vperm_available() ? Path::kVperm : Path::kPortable;
#endif
}

const PathOps& active_ops() noexcept {
  const PathOps* ops = g_active_ops.load(std::memory_order_relaxed);
  if (ops == nullptr) {
    const PathOps* chosen = ops_of(default_path());
    if (g_active_ops.compare_exchange_strong(ops, chosen, std::memory_order_relaxed)) {
      ops = chosen;
    }
  }
  return *ops;
}

Path active_path() noexcept {
  const PathOps* ops = &active_ops();
  for (const Path path : kAllPaths) {
    if (ops == ops_of(path)) {
      return path;
    }
  }
  return Path::kTable;  // not reached: every active path is one of them
}

bool set_path(Path path) noexcept {
  const PathOps* ops = ops_of(path);
  if (ops == nullptr) {
    return false;
  }
  g_active_ops.store(ops, std::memory_order_relaxed);
  return true;
}

static bool valid_key_length(unsigned int bytes) noexcept {
  return bytes == 16 || bytes == 24 || bytes == 32;
}

static bool valid_key_length(int bytes) noexcept {
  return bytes >= 0 && valid_key_length(static_cast<unsigned int>(bytes));
}

// Both schedules for a key of valid length; returns the number of rounds.
static std::size_t schedule_both(std::uint32_t* rk, std::uint32_t* rrk, const std::uint8_t* key,
                                 std::size_t key_bytes) noexcept {
  const PathOps& ops = active_ops();
  const std::size_t nr = ops.expand_key(rk, key, key_bytes);
  ops.invert_schedule(rk, rrk, nr);
  return nr;
}

// AesCtxIni without the stack wipe, for the unit's own callers: checks first, so a failure
// leaves the record as it was.
static int init_context(AesCtx* ctx, const std::uint8_t* iv, const std::uint8_t* key,
                        unsigned int key_bytes, std::uint8_t mode) noexcept {
  if (key == nullptr || ctx == nullptr || !valid_key_length(key_bytes)) {
    return -1;
  }
  ctx->Nr = static_cast<std::uint8_t>(schedule_both(ctx->Ek, ctx->Dk, key, key_bytes));
  if (iv != nullptr) {
    set_iv(*ctx, load_block(iv));
  }
  ctx->Mode = mode;
  return 0;
}

// The whole-buffer calls: checks first, so a failure writes nothing and leaves Iv alone. A
// length above INT_MAX could not be returned as a success. Inlined: on a 64-byte buffer the
// extra call level showed.
[[gnu::always_inline]] static inline int run_whole_blocks(AesCtx* ctx, const std::uint8_t* in,
                                                          std::uint8_t* out, unsigned int len,
                                                          bool encrypt) noexcept {
  if (ctx == nullptr || in == nullptr || out == nullptr || len % kBlockBytes != 0 ||
      len > static_cast<unsigned int>(INT_MAX)) {
    return -1;
  }
  const PathOps& ops = active_ops();
  (encrypt ? ops.encrypt_blocks : ops.decrypt_blocks)(*ctx, in, out, len / kBlockBytes);
  return static_cast<int>(len);
}

// Adds `by` to the 16 bytes at counter taken as one big-endian number, word by word from the
// last; the carry is arithmetic, so nothing branches on the counter's value.
static void advance_counter(std::uint8_t* counter, std::uint32_t by) noexcept {
  std::uint64_t carry = by;
  for (std::size_t word = 4; word-- > 0;) {
    std::uint8_t* p = counter + 4 * word;
    const std::uint64_t sum = load_be32(p) + carry;
    store_be32(static_cast<std::uint32_t>(sum), p);
    carry = sum >> 32;
  }
}

}  // namespace cipher

using cipher::kBlockBytes;

extern "C" int aes_setkey_enc(uint32_t* rk, const unsigned char* cipherKey, int keyBytes) {
  const kzr::StackWipeOnExit wipe_stack;
  if (rk == nullptr || cipherKey == nullptr || !cipher::valid_key_length(keyBytes)) {
    return 0;
  }
  return static_cast<int>(
      cipher::active_ops().expand_key(rk, cipherKey, static_cast<std::size_t>(keyBytes)));
}

extern "C" int AesGenKeySched(uint32_t* rk, uint32_t* rrk, const unsigned char* cipherKey,
                              int keyBytes) {
  const kzr::StackWipeOnExit wipe_stack;
  if (rk == nullptr || rrk == nullptr || cipherKey == nullptr ||
      !cipher::valid_key_length(keyBytes)) {
    return 0;
  }
  return static_cast<int>(
      cipher::schedule_both(rk, rrk, cipherKey, static_cast<std::size_t>(keyBytes)));
}

extern "C" void AesEncBlk(AesCtx* pCtx, const unsigned char* pt, unsigned char* ct) {
  KZR_CONTRACT(pCtx && pt && ct);
  const kzr::StackWipeOnExit wipe_stack(kzr::StackDepth::kBlockCall);
  cipher::active_ops().encrypt_blocks(*pCtx, pt, ct, 1);
}

extern "C" void AesDecBlk(AesCtx* pCtx, const unsigned char* ct, unsigned char* pt) {
  KZR_CONTRACT(pCtx && ct && pt);
  const kzr::StackWipeOnExit wipe_stack(kzr::StackDepth::kBlockCall);
  cipher::active_ops().decrypt_blocks(*pCtx, ct, pt, 1);
}

extern "C" int AesCtxIni(AesCtx* pCtx, const unsigned char* pIV, const unsigned char* pKey,
                         unsigned int KeyLen, uint8_t Mode) {
  const kzr::StackWipeOnExit wipe_stack;
  return cipher::init_context(pCtx, pIV, pKey, KeyLen, Mode);
}

extern "C" int AesEncrypt(AesCtx* pCtx, const unsigned char* pData, unsigned char* pCipher,
                          unsigned int DataLen) {
  const kzr::StackWipeOnExit wipe_stack(kzr::StackDepth::kBlockCall);
  return cipher::run_whole_blocks(pCtx, pData, pCipher, DataLen, true);
}

extern "C" int AesDecrypt(AesCtx* pCtx, const unsigned char* pCipher, unsigned char* pData,
                          unsigned int CipherLen) {
  const kzr::StackWipeOnExit wipe_stack(kzr::StackDepth::kBlockCall);
  return cipher::run_whole_blocks(pCtx, pCipher, pData, CipherLen, false);
}

// Shared-context calls and self-test.

AesCtx aes_ctx500{};
uint32_t rd_key = 0;
int32_t rounds = 0;

using KeyBytes = std::array<std::uint8_t, 16>;

// AES-128-CBC on the shared context. The set-up happens even when the buffer is refused, so a
// failed call still leaves aes_ctx500 keyed and its Iv taken from gIV (or carried over).
static int run_shared_call(const KeyBytes& key, const unsigned char* gIV, const unsigned char* in,
                           int len, unsigned char* out, bool encrypt) {
  if (cipher::init_context(&aes_ctx500, gIV, key.data(), 16, 1) != 0 || len < 0) {
    return 0;
  }
  const int result =
      cipher::run_whole_blocks(&aes_ctx500, in, out, static_cast<unsigned int>(len), encrypt);
  return result < 0 ? 0 : result;
}

// A null key (or, to decrypt, a null strReault) returns 0 before anything is touched; a null data
// or output buffer fails only after the set-up, like any other refused buffer.
extern "C" int AesEncryptCall(const unsigned char* accKey, const unsigned char* gIV,
                              const unsigned char* strEnData, int LenData, unsigned char* pRevData,
                              const unsigned char* /*strReault*/) {
  const kzr::StackWipeOnExit wipe_stack;
  if (accKey == nullptr) {
    return 0;
  }
  KeyBytes m_Kab;
  const kzr::WipeOnExit wipe_key(m_Kab);
  std::memcpy(m_Kab.data(), accKey, m_Kab.size());
  return run_shared_call(m_Kab, gIV, strEnData, LenData, pRevData, true);
}

extern "C" int AesDecrypeCall(unsigned char* accKey, const unsigned char* gIV,
                              const unsigned char* strDeData, int LenData, unsigned char* pRevData,
                              const unsigned char* strReault) {
  const kzr::StackWipeOnExit wipe_stack;
  if (accKey == nullptr || strReault == nullptr) {
    return 0;
  }
  KeyBytes m_Kab{};
  const kzr::WipeOnExit wipe_key(m_Kab);
  std::memcpy(m_Kab.data(), strReault, 4);
  xorValue(accKey, m_Kab.data(), static_cast<int>(m_Kab.size()));
  // The caller's buffer holds the derived key from here on, whatever happens next.
  std::memcpy(accKey, m_Kab.data(), m_Kab.size());
  return run_shared_call(m_Kab, gIV, strDeData, LenData, pRevData, false);
}

extern "C" void xorValue(const unsigned char* ivect, unsigned char* data, int len) {
  KZR_CONTRACT(ivect && data);
  for (int i = 0; i < len; ++i) {
    data[i] ^= ivect[i];
  }
}

// The library prints nothing; hosts that link against this name get a sink.
extern "C" void USB_Printf(const char* /*fmt*/, ...) {}

extern "C" int aes_main(void) {
  static constexpr KeyBytes kSampleKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  static constexpr KeyBytes kSampleIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  AesCtx ctx{};
  unsigned char text[16] = "libkzr selftest";
  std::array<unsigned char, 32> out{};

  if (AesCtxIni(&ctx, kSampleIv.data(), kSampleKey.data(), 16, 1) < 0) {
    USB_Printf("init error\n");
  }
  if (AesEncrypt(&ctx, text, text, sizeof text) < 0) {
    USB_Printf("error in encryption\n");
  }
  // Set up again so decryption starts from the sample IV, not the last ciphertext block.
  if (AesCtxIni(&ctx, kSampleIv.data(), kSampleKey.data(), 16, 1) < 0) {
    USB_Printf("init error\n");
  }
  if (AesDecrypt(&ctx, text, out.data(), sizeof text) < 0) {
    USB_Printf("error in decryption\n");
  }
  USB_Printf("%s\n", reinterpret_cast<const char*>(out.data()));
  return 0;
}

// Counter mode.

// The keystream of one call, from position n of its first block; returns the position after
// the last byte. Out of line, so its keystream and round keys stay below the exported caller.
[[gnu::noinline]] static std::size_t ctr_encrypt(const unsigned char* in, unsigned char* out,
                                                 std::size_t length, const unsigned char* key,
                                                 unsigned char* ivec,
                                                 const unsigned char* ecount_buf, std::size_t n) {
  const cipher::PathOps& ops = cipher::active_ops();
  AesCtx ctx{};
  std::array<unsigned char, kBlockBytes> ecount_buf_buf;
  std::array<unsigned char, kBlockBytes> c_buf{};
  const kzr::WipeOnExit wipe_ctx(ctx);
  const kzr::WipeOnExit wipe_counter(ecount_buf_buf);
  const kzr::WipeOnExit wipe_keystream(c_buf);
  std::memcpy(ecount_buf_buf.data(), ecount_buf, ecount_buf_buf.size());
  (void)cipher::init_context(&ctx, nullptr, key, 16, 0);  // cannot fail: key set, length valid

  std::size_t i = 0;
  std::uint32_t blocks_made = 0;
  // Bytes from position n of a keystream block made on its own: block 0 of a call that starts
  // inside a block, and the last block of a length that ends inside one.
  const auto partial_block = [&] {
    ops.encrypt_blocks(ctx, ecount_buf_buf.data(), c_buf.data(), 1);
    ++ecount_buf_buf[kBlockBytes - 1];  // last byte only, no carry into byte 14
    ++blocks_made;
    for (; i < length && n < kBlockBytes; ++i, ++n) {
      out[i] = static_cast<unsigned char>(in[i] ^ c_buf[n]);
    }
    n %= kBlockBytes;
  };
  if (n != 0) {
    partial_block();
  }
  // Whole blocks go to the path's keystream loop, several blocks at a time.
  const std::size_t whole = (length - i) / kBlockBytes;
  ops.ctr_xor(ctx, ecount_buf_buf.data(), in + i, out + i, whole);
  ecount_buf_buf[kBlockBytes - 1] =
      static_cast<unsigned char>(ecount_buf_buf[kBlockBytes - 1] + whole);
  blocks_made += static_cast<std::uint32_t>(whole);
  i += whole * kBlockBytes;
  if (i < length) {
    partial_block();
  }
  // ivec advances once per keystream block made, all in one addition.
  cipher::advance_counter(ivec, blocks_made);
  return n;
}

extern "C" void AES_ctr128_inc(unsigned char* counter) {
  KZR_CONTRACT(counter);
  cipher::advance_counter(counter, 1);
}

extern "C" void AES_ctr128_encrypt(const unsigned char* in, unsigned char* out, uint16_t length,
                                   const unsigned char* key, unsigned char* ivec,
                                   const unsigned char* ecount_buf, uint16_t* _num) {
  KZR_CONTRACT(in && out && key);
  KZR_CONTRACT(ivec && ecount_buf && _num);
  if (length == 0) {
    return;  // no keystream block; *_num keeps its entry value
  }
  const kzr::StackWipeOnExit wipe_stack;
  *_num = static_cast<std::uint16_t>(
      ctr_encrypt(in, out, length, key, ivec, ecount_buf, *_num % kBlockBytes));
}
