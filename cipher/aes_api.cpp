#include "aes_api.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "aes_internal.h"
#include "aes_tables.h"
#include "common/kzr_secure.h"

// The counter-mode contract check ends the process in release builds too.
#undef NDEBUG
#include <cassert>

// Hosts allocate the record themselves, so its layout is fixed.
static_assert(std::is_standard_layout_v<AesCtx>);
static_assert(sizeof(AesCtx) == 500);
static_assert(offsetof(AesCtx, Ek) == 0 && offsetof(AesCtx, Dk) == 240 &&
              offsetof(AesCtx, Iv) == 480 && offsetof(AesCtx, Nr) == 496 &&
              offsetof(AesCtx, Mode) == 497);

namespace cipher {

static std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return pack(p[0], p[1], p[2], p[3]);
}

static void store_be32(std::uint32_t w, std::uint8_t* p) noexcept {
  p[0] = static_cast<std::uint8_t>(w >> 24);
  p[1] = static_cast<std::uint8_t>(w >> 16);
  p[2] = static_cast<std::uint8_t>(w >> 8);
  p[3] = static_cast<std::uint8_t>(w);
}

// Byte r of a word, counted from the most significant one.
static std::size_t byte_of(std::uint32_t w, int r) noexcept { return (w >> (24 - 8 * r)) & 0xffU; }

Block load_block(const std::uint8_t* bytes) noexcept {
  return {load_be32(bytes), load_be32(bytes + 4), load_be32(bytes + 8), load_be32(bytes + 12)};
}

void store_block(const Block& block, std::uint8_t* bytes) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    store_be32(block[i], bytes + 4 * i);
  }
}

static Block xor_blocks(const Block& a, const Block& b) noexcept {
  return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
}

// The two directions of the table cipher. Row r of output column c comes from input column
// c + kShift * r (ShiftRows moves rows left, InvShiftRows right); the four round tables fold in
// SubBytes and MixColumns (or their inverses), the last table only the substitution.
struct Forward {
  static constexpr std::size_t kShift = 1;
  static constexpr const WordTable& kT0 = Te0;
  static constexpr const WordTable& kT1 = Te1;
  static constexpr const WordTable& kT2 = Te2;
  static constexpr const WordTable& kT3 = Te3;
  static constexpr const WordTable& kLast = Te4;
};

struct Inverse {
  static constexpr std::size_t kShift = 3;
  static constexpr const WordTable& kT0 = Td0;
  static constexpr const WordTable& kT1 = Td1;
  static constexpr const WordTable& kT2 = Td2;
  static constexpr const WordTable& kT3 = Td3;
  static constexpr const WordTable& kLast = Td4;
};

// Column kCol of a full round; fixed indices keep the state in registers.
template <typename D, std::size_t kCol>
static std::uint32_t round_column(const Block& s, std::uint32_t key) noexcept {
  return D::kT0[byte_of(s[kCol], 0)] ^ D::kT1[byte_of(s[(kCol + D::kShift) % 4], 1)] ^
         D::kT2[byte_of(s[(kCol + 2 * D::kShift) % 4], 2)] ^
         D::kT3[byte_of(s[(kCol + 3 * D::kShift) % 4], 3)] ^ key;
}

// Column kCol of the last round, which has no (Inv)MixColumns.
template <typename D, std::size_t kCol>
static std::uint32_t last_column(const Block& s, std::uint32_t key) noexcept {
  return (D::kLast[byte_of(s[kCol], 0)] & 0xff000000U) ^
         (D::kLast[byte_of(s[(kCol + D::kShift) % 4], 1)] & 0x00ff0000U) ^
         (D::kLast[byte_of(s[(kCol + 2 * D::kShift) % 4], 2)] & 0x0000ff00U) ^
         (D::kLast[byte_of(s[(kCol + 3 * D::kShift) % 4], 3)] & 0x000000ffU) ^ key;
}

template <typename D>
static Block run_rounds(const std::uint32_t* rk, unsigned nr, const Block& in) noexcept {
  Block s = xor_blocks(in, {rk[0], rk[1], rk[2], rk[3]});
  for (unsigned round = 1; round < nr; ++round) {
    rk += 4;
    s = {round_column<D, 0>(s, rk[0]), round_column<D, 1>(s, rk[1]), round_column<D, 2>(s, rk[2]),
         round_column<D, 3>(s, rk[3])};
  }
  rk += 4;
  return {last_column<D, 0>(s, rk[0]), last_column<D, 1>(s, rk[1]), last_column<D, 2>(s, rk[2]),
          last_column<D, 3>(s, rk[3])};
}

Block encrypt_block(const AesCtx& ctx, const Block& in) noexcept {
  return run_rounds<Forward>(ctx.Ek, ctx.Nr, in);
}

Block decrypt_block(const AesCtx& ctx, const Block& in) noexcept {
  return run_rounds<Inverse>(ctx.Dk, ctx.Nr, in);
}

static Block iv_of(const AesCtx& ctx) noexcept {
  return {ctx.Iv[0], ctx.Iv[1], ctx.Iv[2], ctx.Iv[3]};
}

static void set_iv(AesCtx& ctx, const Block& iv) noexcept {
  std::memcpy(ctx.Iv, iv.data(), sizeof ctx.Iv);
}

void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept {
  if (ctx.Mode == 0) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
      store_block(encrypt_block(ctx, load_block(in)), out);
    }
    return;
  }
  Block chain = iv_of(ctx);
  for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
    chain = encrypt_block(ctx, xor_blocks(load_block(in), chain));
    store_block(chain, out);
  }
  set_iv(ctx, chain);
}

void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept {
  if (ctx.Mode == 0) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
      store_block(decrypt_block(ctx, load_block(in)), out);
    }
    return;
  }
  Block chain = iv_of(ctx);
  for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
    // Keep the ciphertext before the output may overwrite it in place.
    const Block ciphertext = load_block(in);
    store_block(xor_blocks(decrypt_block(ctx, ciphertext), chain), out);
    chain = ciphertext;
  }
  set_iv(ctx, chain);
}

// SubWord through the substitution bytes of Te4 (FIPS-197 5.2).
static std::uint32_t sub_word(std::uint32_t w) noexcept {
  return (Te4[byte_of(w, 0)] & 0xff000000U) ^ (Te4[byte_of(w, 1)] & 0x00ff0000U) ^
         (Te4[byte_of(w, 2)] & 0x0000ff00U) ^ (Te4[byte_of(w, 3)] & 0x000000ffU);
}

// InvMixColumns of one column: Td0..Td3 apply InvSubBytes, so feed them S[b] to cancel it.
static std::uint32_t inv_mix_column(std::uint32_t w) noexcept {
  return Td0[Te4[byte_of(w, 0)] & 0xffU] ^ Td1[Te4[byte_of(w, 1)] & 0xffU] ^
         Td2[Te4[byte_of(w, 2)] & 0xffU] ^ Td3[Te4[byte_of(w, 3)] & 0xffU];
}

// FIPS-197 5.2 KeyExpansion of a key of 16, 24 or 32 bytes; returns the number of rounds.
static std::size_t expand_key(std::uint32_t* rk, const std::uint8_t* key,
                              std::size_t key_bytes) noexcept {
  const std::size_t nk = key_bytes / 4;
  const std::size_t nr = nk + 6;
  for (std::size_t i = 0; i < nk; ++i) {
    rk[i] = load_be32(key + 4 * i);
  }
  for (std::size_t i = nk; i < 4 * (nr + 1); ++i) {
    std::uint32_t temp = rk[i - 1];
    if (i % nk == 0) {
      temp = sub_word(rotr32(temp, 24)) ^ rcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      temp = sub_word(temp);
    }
    rk[i] = rk[i - nk] ^ temp;
  }
  return nr;
}

// Schedule of the equivalent inverse cipher (FIPS-197 5.3.5): the round keys in reverse order,
// InvMixColumns folded into all but the outer two.
static void invert_schedule(const std::uint32_t* rk, std::uint32_t* rrk, std::size_t nr) noexcept {
  const std::size_t last = 4 * nr;
  for (std::size_t j = 0; j < 4; ++j) {
    rrk[j] = rk[last + j];
    rrk[last + j] = rk[j];
  }
  for (std::size_t round = 1; round < nr; ++round) {
    for (std::size_t j = 0; j < 4; ++j) {
      rrk[4 * round + j] = inv_mix_column(rk[4 * (nr - round) + j]);
    }
  }
}

static bool valid_key_length(unsigned int bytes) noexcept {
  return bytes == 16 || bytes == 24 || bytes == 32;
}

// The whole-buffer calls: checks first, so a failure writes nothing and leaves Iv alone. A
// length above INT_MAX could not be returned as a success.
using BlockLoop = void (*)(AesCtx&, const std::uint8_t*, std::uint8_t*, std::size_t) noexcept;

static int run_whole_blocks(AesCtx* ctx, const std::uint8_t* in, std::uint8_t* out,
                            unsigned int len, BlockLoop loop) noexcept {
  if (ctx == nullptr || in == nullptr || out == nullptr || len % kBlockBytes != 0 ||
      len > static_cast<unsigned int>(INT_MAX)) {
    return -1;
  }
  loop(*ctx, in, out, len / kBlockBytes);
  return static_cast<int>(len);
}

}  // namespace cipher

using cipher::kBlockBytes;

extern "C" int aes_setkey_enc(uint32_t* rk, const unsigned char* cipherKey, int keyBytes) {
  if (keyBytes < 0 || !cipher::valid_key_length(static_cast<unsigned int>(keyBytes))) {
    return 0;
  }
  return static_cast<int>(cipher::expand_key(rk, cipherKey, static_cast<std::size_t>(keyBytes)));
}

extern "C" int AesGenKeySched(uint32_t* rk, uint32_t* rrk, const unsigned char* cipherKey,
                              int keyBytes) {
  const int nr = aes_setkey_enc(rk, cipherKey, keyBytes);
  if (nr != 0) {
    cipher::invert_schedule(rk, rrk, static_cast<std::size_t>(nr));
  }
  return nr;
}

extern "C" void AesEncBlk(AesCtx* pCtx, const unsigned char* pt, unsigned char* ct) {
  cipher::encrypt_blocks(*pCtx, pt, ct, 1);
}

extern "C" void AesDecBlk(AesCtx* pCtx, const unsigned char* ct, unsigned char* pt) {
  cipher::decrypt_blocks(*pCtx, ct, pt, 1);
}

extern "C" int AesCtxIni(AesCtx* pCtx, const unsigned char* pIV, const unsigned char* pKey,
                         unsigned int KeyLen, uint8_t Mode) {
  if (pKey == nullptr || pCtx == nullptr || !cipher::valid_key_length(KeyLen)) {
    return -1;
  }
  pCtx->Nr =
      static_cast<std::uint8_t>(AesGenKeySched(pCtx->Ek, pCtx->Dk, pKey, static_cast<int>(KeyLen)));
  if (pIV != nullptr) {
    cipher::set_iv(*pCtx, cipher::load_block(pIV));
  }
  pCtx->Mode = Mode;
  return 0;
}

extern "C" int AesEncrypt(AesCtx* pCtx, const unsigned char* pData, unsigned char* pCipher,
                          unsigned int DataLen) {
  return cipher::run_whole_blocks(pCtx, pData, pCipher, DataLen, cipher::encrypt_blocks);
}

extern "C" int AesDecrypt(AesCtx* pCtx, const unsigned char* pCipher, unsigned char* pData,
                          unsigned int CipherLen) {
  return cipher::run_whole_blocks(pCtx, pCipher, pData, CipherLen, cipher::decrypt_blocks);
}

// Shared-context calls and self-test.

AesCtx aes_ctx500{};
uint32_t rd_key = 0;
int32_t rounds = 0;

using KeyBytes = std::array<std::uint8_t, 16>;
using WholeBufferCall = int (*)(AesCtx*, const unsigned char*, unsigned char*, unsigned int);

// AES-128-CBC on the shared context. The set-up happens even when the buffer is refused, so a
// failed call still leaves aes_ctx500 keyed and its Iv taken from gIV (or carried over).
static int run_shared_call(const KeyBytes& key, const unsigned char* gIV, const unsigned char* in,
                           int len, unsigned char* out, WholeBufferCall call) {
  if (AesCtxIni(&aes_ctx500, gIV, key.data(), 16, 1) != 0 || len < 0) {
    return 0;
  }
  const int result = call(&aes_ctx500, in, out, static_cast<unsigned int>(len));
  return result < 0 ? 0 : result;
}

extern "C" int AesEncryptCall(const unsigned char* accKey, const unsigned char* gIV,
                              const unsigned char* strEnData, int LenData, unsigned char* pRevData,
                              const unsigned char* /*strReault*/) {
  KeyBytes m_Kab;
  const kzr::WipeOnExit wipe_key(m_Kab);
  std::memcpy(m_Kab.data(), accKey, m_Kab.size());
  return run_shared_call(m_Kab, gIV, strEnData, LenData, pRevData, AesEncrypt);
}

extern "C" int AesDecrypeCall(unsigned char* accKey, const unsigned char* gIV,
                              const unsigned char* strDeData, int LenData, unsigned char* pRevData,
                              const unsigned char* strReault) {
  KeyBytes m_Kab{};
  const kzr::WipeOnExit wipe_key(m_Kab);
  std::memcpy(m_Kab.data(), strReault, 4);
  xorValue(accKey, m_Kab.data(), static_cast<int>(m_Kab.size()));
  // The caller's buffer holds the derived key from here on, whatever happens next.
  std::memcpy(accKey, m_Kab.data(), m_Kab.size());
  return run_shared_call(m_Kab, gIV, strDeData, LenData, pRevData, AesDecrypt);
}

extern "C" void xorValue(const unsigned char* ivect, unsigned char* data, int len) {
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

extern "C" void AES_ctr128_inc(unsigned char* counter) {
  // Four big-endian words from the last; a word carries into the one before only on wrapping.
  for (std::size_t word = 4; word-- > 0;) {
    unsigned char* p = counter + 4 * word;
    const std::uint32_t value = cipher::load_be32(p) + 1U;
    cipher::store_be32(value, p);
    if (value != 0) {
      return;
    }
  }
}

extern "C" void AES_ctr128_encrypt(const unsigned char* in, unsigned char* out, uint16_t length,
                                   const unsigned char* key, unsigned char* ivec,
                                   const unsigned char* ecount_buf, uint16_t* _num) {
  assert(in && out && key);
  if (length == 0) {
    return;  // no keystream block; *_num keeps its entry value
  }
  AesCtx ctx{};
  std::array<unsigned char, kBlockBytes> ecount_buf_buf;
  std::array<unsigned char, kBlockBytes> c_buf{};
  const kzr::WipeOnExit wipe_ctx(ctx);
  const kzr::WipeOnExit wipe_counter(ecount_buf_buf);
  const kzr::WipeOnExit wipe_keystream(c_buf);
  std::memcpy(ecount_buf_buf.data(), ecount_buf, ecount_buf_buf.size());
  (void)AesCtxIni(&ctx, nullptr, key, 16, 0);  // cannot fail: key is set, length valid

  auto next_keystream_block = [&] {
    AesEncBlk(&ctx, ecount_buf_buf.data(), c_buf.data());
    AES_ctr128_inc(ivec);
    ++ecount_buf_buf[kBlockBytes - 1];  // last byte only, no carry into byte 14
  };

  // A call that starts inside a block uses block 0 from that position on.
  auto n = static_cast<std::uint16_t>(*_num % kBlockBytes);
  if (n != 0) {
    next_keystream_block();
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (n == 0) {
      next_keystream_block();
    }
    out[i] = static_cast<unsigned char>(in[i] ^ c_buf[n]);
    n = static_cast<std::uint16_t>((n + 1U) % kBlockBytes);
  }
  *_num = n;
}
