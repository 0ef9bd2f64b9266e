// Internal interface of the cipher unit: the block core behind AesCtx, for the unit's own C
// adapters and for tests. Not exported.
//
// The core works on a set-up record only. Its buffer loops pick ECB or CBC once per call, so a
// faster block path (such as one built on AES instructions) can take their place behind the same
// record without touching the C adapters.
#ifndef KZR_CIPHER_AES_INTERNAL_H
#define KZR_CIPHER_AES_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "aes_api.h"

namespace cipher {

inline constexpr std::size_t kBlockBytes = 16;

// One block as four words, first byte of each group of four most significant.
using Block = std::array<std::uint32_t, 4>;

Block load_block(const std::uint8_t* bytes) noexcept;
void store_block(const Block& block, std::uint8_t* bytes) noexcept;

// The FIPS-197 cipher with ctx.Ek and the equivalent inverse cipher with ctx.Dk; Iv and Mode
// are not involved.
Block encrypt_block(const AesCtx& ctx, const Block& in) noexcept;
Block decrypt_block(const AesCtx& ctx, const Block& in) noexcept;

// Process `blocks` whole blocks from in to out in the record's mode; in CBC mode they chain
// from and update ctx.Iv. in and out are identical or disjoint.
void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept;
void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept;

}  // namespace cipher

#endif
