// AES-CMAC (NIST SP 800-38B, RFC 4493) and the counter-mode KDF of NIST SP 800-108 with CMAC as
// its PRF, on the library's block cipher. They give kzr's lines and texts their integrity.
#ifndef KZR_TOOLS_KZR_MAC_H
#define KZR_TOOLS_KZR_MAC_H

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kzr.h"

namespace cli {

using Block = std::array<std::uint8_t, 16>;

// One AES-128 block encryption under a key that the object stands for.
class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  // False when the cipher fails; out is then undefined.
  virtual bool encrypt(const Block& in, Block& out) const = 0;
};

// A key the program holds: AesCtxIni in ECB mode, then AesEncBlk.
class AesKey final : public BlockCipher {
 public:
  explicit AesKey(std::span<const std::uint8_t, 16> key);
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;
  ~AesKey() override;
  bool encrypt(const Block& in, Block& out) const override;

 private:
  mutable AesCtx ctx_{};
  bool ok_ = false;
};

// The session key of a peer, which stays inside the library: the first block of
// encryptCertData(in XOR master IV) is AES(session key, in).
class SessionKey final : public BlockCipher {
 public:
  SessionKey(std::span<const std::uint8_t, 3> rid, std::span<const std::uint8_t, 16> master_iv)
      : rid_(rid), master_iv_(master_iv) {}
  bool encrypt(const Block& in, Block& out) const override;

 private:
  std::span<const std::uint8_t, 3> rid_;
  std::span<const std::uint8_t, 16> master_iv_;
};

// CMAC of message; false when the cipher fails.
bool cmac(const BlockCipher& key, std::span<const std::uint8_t> message, Block& tag);

// KDF in counter mode (r = 32) with CMAC: block i is CMAC(key, [i]32 || label || 0x00 ||
// context || [8 * out.size()]32), all big-endian, as OpenSSL's KBKDF lays it out.
bool kdf_counter_cmac(const BlockCipher& key, std::string_view label,
                      std::span<const std::uint8_t> context, std::span<std::uint8_t> out);

}  // namespace cli

#endif
