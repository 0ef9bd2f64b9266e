// AesEncrypt and AesDecrypt against OpenSSL on every cipher path of the build: ECB and CBC, 128-,
// 192- and 256-bit keys, the buffer cut into calls of random sizes, in place or not, and the
// records both paths set up compared word for word. Any difference aborts. Input: key size (1),
// options (1), key (32, as many used as the key size takes), IV (16), call sizes (8), then the
// data, cut to whole blocks.
#include <memory>

#include "aes_api.h"
#include "aes_internal.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kHeader = 58;

struct Options {
  unsigned key_len;
  bool cbc;
  bool in_place;
  unsigned bad_tail;  // 1..15 bytes added to one probing call, or 0 for no probe
};

const EVP_CIPHER* openssl_aes(unsigned key_len, bool cbc) {
  switch (key_len) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

using AesCall = int (*)(AesCtx*, const unsigned char*, unsigned char*, unsigned int);

// Runs `call` over len bytes of in into out, in calls of 0 to 4 blocks taken in turn from the
// eight sizes, starting at sizes[shift]. A call of 0 blocks must do nothing; a probe with a
// ragged length must fail and change nothing.
void run_in_pieces(AesCall call, AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                   std::size_t len, const std::uint8_t* sizes, std::size_t shift,
                   unsigned bad_tail) {
  std::size_t done = 0;
  for (std::size_t i = 0; done < len; ++i) {
    if (bad_tail != 0 && i == 1) {
      const AesCtx ctx_before = ctx;
      const fuzz::Bytes out_before(out + done, out + len);
      const unsigned ragged = (len - done >= 32 ? 16U : 0U) + bad_tail;
      FUZZ_CHECK(call(&ctx, in + done, out + done, ragged) == -1);
      FUZZ_CHECK(std::memcmp(&ctx, &ctx_before, sizeof ctx) == 0);
      FUZZ_CHECK(std::equal(out_before.begin(), out_before.end(), out + done));
    }
    std::size_t piece = 16 * (sizes[(i + shift) % 8] % 5);
    if (piece == 0) {
      const AesCtx ctx_before = ctx;
      FUZZ_CHECK(call(&ctx, in + done, out + done, 0) == 0);
      FUZZ_CHECK(std::memcmp(&ctx, &ctx_before, sizeof ctx) == 0);
      piece = 16;
    }
    piece = std::min(piece, len - done);
    FUZZ_CHECK(call(&ctx, in + done, out + done, static_cast<unsigned>(piece)) ==
               static_cast<int>(piece));
    done += piece;
  }
}

// Returns the output of `call` over the whole buffer on a context set up afresh.
fuzz::Bytes run(AesCall call, const Options& o, const std::uint8_t* key, const std::uint8_t* iv,
                const fuzz::Bytes& input, const std::uint8_t* sizes, std::size_t shift) {
  AesCtx ctx{};
  FUZZ_CHECK(AesCtxIni(&ctx, iv, key, o.key_len, o.cbc ? 1 : 0) == 0);
  FUZZ_CHECK(ctx.Nr == 6 + o.key_len / 4);
  // Exactly sized buffers, so that ASan sees any access past them.
  const std::size_t len = input.size();
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[len]);
  std::copy(input.begin(), input.end(), in.get());
  std::unique_ptr<std::uint8_t[]> out;
  if (!o.in_place) {
    out.reset(new std::uint8_t[len]);
    std::memset(out.get(), 0xA5, len);
  }
  std::uint8_t* dst = o.in_place ? in.get() : out.get();
  run_in_pieces(call, ctx, in.get(), dst, len, sizes, shift, o.bad_tail);
  fuzz::Bytes result(dst, dst + len);
  if (o.cbc && len != 0) {
    // The chaining value is the last ciphertext block, first byte most significant.
    const std::uint8_t* last = (call == AesEncrypt ? result.data() : input.data()) + len - 16;
    for (std::size_t w = 0; w < 4; ++w) {
      const std::uint32_t word = static_cast<std::uint32_t>(last[4 * w]) << 24 |
                                 static_cast<std::uint32_t>(last[4 * w + 1]) << 16 |
                                 static_cast<std::uint32_t>(last[4 * w + 2]) << 8 | last[4 * w + 3];
      FUZZ_CHECK(ctx.Iv[w] == word);
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) {
    return 0;
  }
  const Options o{16U + 8U * (data[0] % 3U), (data[1] & 1U) != 0, (data[1] & 2U) != 0,
                  (data[1] >> 2) % 16U};
  const std::uint8_t* key = data + 2;
  const std::uint8_t* iv = data + 34;
  const std::uint8_t* sizes = data + 50;
  const fuzz::Bytes input(data + kHeader, data + kHeader + (size - kHeader) / 16 * 16);
  const EVP_CIPHER* cipher = openssl_aes(o.key_len, o.cbc);
  const std::uint8_t* oracle_iv = o.cbc ? iv : nullptr;

  const fuzz::Bytes encrypted =
      fuzz::openssl_cipher(cipher, true, key, oracle_iv, input.data(), input.size());
  const fuzz::Bytes decrypted =
      fuzz::openssl_cipher(cipher, false, key, oracle_iv, input.data(), input.size());

  // Each cipher path against OpenSSL, and the records the two paths set up against each other.
  AesCtx first_record{};
  bool have_first = false;
  for (const cipher::Path path : cipher::kAllPaths) {
    if (!cipher::set_path(path)) {
      continue;  // no hardware path on this CPU or in this build
    }
    AesCtx record{};
    FUZZ_CHECK(AesCtxIni(&record, iv, key, o.key_len, o.cbc ? 1 : 0) == 0);
    FUZZ_CHECK(!have_first || std::memcmp(&record, &first_record, sizeof record) == 0);
    first_record = record;
    have_first = true;

    const fuzz::Bytes ciphertext = run(AesEncrypt, o, key, iv, input, sizes, 0);
    FUZZ_CHECK(ciphertext == encrypted);
    // Decryption of the input taken as ciphertext, cut differently, and the round trip.
    FUZZ_CHECK(run(AesDecrypt, o, key, iv, input, sizes, 3) == decrypted);
    FUZZ_CHECK(run(AesDecrypt, o, key, iv, ciphertext, sizes, 5) == input);
  }
  cipher::set_path(cipher::default_path());
  return 0;
}
