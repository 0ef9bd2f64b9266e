// The loops of the parallel modes (ECB both ways, CBC decryption, counter mode) and the block
// calls of a path built on them, shared by the instruction paths and the vector-permute path. A
// path describes its registers in a small core and includes this header once, with
// KZR_MODES_TARGET defined as its target attribute (empty where it needs none).
//
// Everything here has internal linkage, so each path's object has its own copies. Shared
// templates with external linkage would be merged by the linker across paths of different target
// attributes, and a CPU without one path's instructions could then run that path's copy.
//
// A core is a struct of static functions, each with the path's target attribute:
//   Vec, Block          a register of kLanes blocks; a register of one block (the chaining value)
//   Key                 a round key as the core keeps it for the call
//   kLanes              blocks per Vec, a power of two
//   kGroupBlocks        blocks in flight in the loops, a power of two and a multiple of kLanes
//   kTailByHalves       after the whole groups, the rest runs as at most one group each of half,
//                       a quarter ... of kGroupBlocks; otherwise one block at a time
//   round_key<kEncrypt, kNr>(schedule, i): round key i of a schedule (Ek's to encrypt, Dk's to
//                       decrypt) as a Key, in the form the rounds take it
//   load_words(words), store_words(block, words): the chaining value
//   load_block(bytes)   one block
//   load<n>(bytes), store<n>(v, bytes): n blocks, n = kLanes, or fewer in the low lanes
//   previous<n>(chain, bytes): chain, then the first n-1 blocks at bytes, in one register
//   xor_blocks(a, b)
//   counters(bytes)     the counter block in every lane, lane i with i added to its last byte
//   add_to_last_bytes<n>(v): n added to the last byte of each block, without carry into byte 14
//   rounds<kEncrypt, kNr, n>(k, b): every round, round key 0 included, on n blocks in registers
//                       b: the cipher with Ek's keys, or the equivalent inverse cipher with Dk's
//   cbc_encrypt(ctx, in, out, blocks): the path's CBC encryption, which is one chain
//                       (cbc_encrypt_one_chain below, where Block is Vec)
#ifndef KZR_CIPHER_AES_MODES_H
#define KZR_CIPHER_AES_MODES_H

#ifndef KZR_MODES_TARGET
#error "aes_modes.h needs KZR_MODES_TARGET, the including path's target attribute"
#endif

#include <cstddef>
#include <cstdint>

#include "aes_internal.h"

namespace cipher {
// Unnamed on purpose: each including path's object needs copies of its own (see above).
namespace {  // NOLINT(cert-dcl59-cpp)

// The round keys of one call as the core's rounds take them. Not wiped here: a wipe would pin
// them to memory, where the compiler otherwise keeps them in registers. What it spills lies in
// the block loops' frames, below the exported call, whose stack wipe clears it (a short buffer's
// call took a third longer with the copy stored and wiped).
template <typename Core, bool kEncrypt, unsigned kNr>
struct RoundKeys {
  KZR_MODES_TARGET explicit RoundKeys(const std::uint32_t* schedule) noexcept {
#pragma GCC unroll 15
    for (unsigned i = 0; i <= kNr; ++i) {
      k[i] = Core::template round_key<kEncrypt, kNr>(schedule, i);
    }
  }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;

  typename Core::Key k[kNr + 1];
};

// A group of kBlocks blocks: its registers, and the blocks in each (fewer than kLanes only in a
// group smaller than one register).
template <typename Core, std::size_t kBlocks>
inline constexpr std::size_t kRegs = (kBlocks + Core::kLanes - 1) / Core::kLanes;
template <typename Core, std::size_t kBlocks>
inline constexpr std::size_t kPerReg = kBlocks < Core::kLanes ? kBlocks : Core::kLanes;

template <typename Core, std::size_t kBlocks>
KZR_MODES_TARGET inline void load_group(const std::uint8_t* in, typename Core::Vec* b) noexcept {
  constexpr std::size_t kStep = Core::kLanes * kBlockBytes;
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kRegs<Core, kBlocks>; ++j) {
    b[j] = Core::template load<kPerReg<Core, kBlocks>>(in + j * kStep);
  }
}

template <typename Core, std::size_t kBlocks>
KZR_MODES_TARGET inline void store_group(const typename Core::Vec* b, std::uint8_t* out) noexcept {
  constexpr std::size_t kStep = Core::kLanes * kBlockBytes;
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kRegs<Core, kBlocks>; ++j) {
    Core::template store<kPerReg<Core, kBlocks>>(b[j], out + j * kStep);
  }
}

// The tail groups of kBlocks, kBlocks/2 ... 1 blocks that `rest` has bits for, from first on.
template <std::size_t kBlocks, typename Group>
KZR_MODES_TARGET inline void tail_by_halves(std::size_t rest, std::size_t first,
                                            Group& group) noexcept {
  if constexpr (kBlocks > 0) {
    if ((rest & kBlocks) != 0) {
      group.template operator()<kBlocks>(first);
      first += kBlocks;
    }
    tail_by_halves<kBlocks / 2>(rest, first, group);
  }
}

// Calls group.template operator()<n>(first) over `blocks` blocks in order, n blocks from block
// `first` on: whole groups of kGroupBlocks, then the rest as the core groups it.
template <typename Core, typename Group>
KZR_MODES_TARGET inline void each_group(std::size_t blocks, Group group) noexcept {
  std::size_t first = 0;
  for (; blocks - first >= Core::kGroupBlocks; first += Core::kGroupBlocks) {
    group.template operator()<Core::kGroupBlocks>(first);
  }
  if constexpr (Core::kTailByHalves) {
    tail_by_halves<Core::kGroupBlocks / 2>(blocks - first, first, group);
  } else {
    for (; first < blocks; ++first) group.template operator()<1>(first);
  }
}

// Each group is read whole before it is written, so in place works.
template <typename Core, bool kEncrypt, unsigned kNr>
KZR_MODES_TARGET inline void ecb(const typename Core::Key* k, const std::uint8_t* in,
                                 std::uint8_t* out, std::size_t blocks) noexcept {
  each_group<Core>(blocks, [k, in, out]<std::size_t kBlocks>(std::size_t first) KZR_MODES_TARGET {
    typename Core::Vec b[kRegs<Core, kBlocks>];
    load_group<Core, kBlocks>(in + first * kBlockBytes, b);
    Core::template rounds<kEncrypt, kNr, kBlocks>(k, b);
    store_group<Core, kBlocks>(b, out + first * kBlockBytes);
  });
}

// CBC decryption is parallel: each block is XORed with the ciphertext before it, which for the
// first block of a group is the chaining value. Returns the new chaining value.
template <typename Core, unsigned kNr>
KZR_MODES_TARGET inline typename Core::Block cbc_decrypt(const typename Core::Key* k,
                                                         typename Core::Block chain,
                                                         const std::uint8_t* in, std::uint8_t* out,
                                                         std::size_t blocks) noexcept {
  each_group<Core>(
      blocks, [k, &chain, in, out]<std::size_t kBlocks>(std::size_t first) KZR_MODES_TARGET {
        using Vec = typename Core::Vec;
        constexpr std::size_t kCount = kRegs<Core, kBlocks>;
        const std::uint8_t* src = in + first * kBlockBytes;
        Vec b[kCount];
        Vec prev[kCount];
        load_group<Core, kBlocks>(src, b);
        prev[0] = Core::template previous<kPerReg<Core, kBlocks>>(chain, src);
#pragma GCC unroll 8
        for (std::size_t j = 1; j < kCount; ++j) {
          prev[j] = Core::template load<Core::kLanes>(src + (j * Core::kLanes - 1) * kBlockBytes);
        }
        chain = Core::load_block(src + (kBlocks - 1) * kBlockBytes);
        Core::template rounds<false, kNr, kBlocks>(k, b);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kCount; ++j) b[j] = Core::xor_blocks(b[j], prev[j]);
        store_group<Core, kBlocks>(b, out + first * kBlockBytes);
      });
  return chain;
}

// CBC encryption as one chain, a block at a time, for a core whose Block is its Vec.
template <typename Core>
KZR_MODES_TARGET void cbc_encrypt_one_chain(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                            std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_MODES_TARGET {
            const RoundKeys<Core, true, kNr> keys(ctx.Ek);
            typename Core::Block chain = Core::load_words(ctx.Iv);
            for (; blocks > 0; --blocks, in += kBlockBytes, out += kBlockBytes) {
              chain = Core::xor_blocks(chain, Core::load_block(in));
              Core::template rounds<true, kNr, 1>(keys.k, &chain);
              Core::template store<1>(chain, out);
            }
            Core::store_words(chain, ctx.Iv);
          },
      ctx, in, out, blocks);
}

template <typename Core>
KZR_MODES_TARGET void encrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) noexcept {
  if (ctx.Mode != 0) {
    Core::cbc_encrypt(ctx, in, out, blocks);
    return;
  }
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) KZR_MODES_TARGET {
        const RoundKeys<Core, true, kNr> keys(ctx.Ek);
        ecb<Core, true, kNr>(keys.k, in, out, blocks);
      },
      ctx, in, out, blocks);
}

template <typename Core>
KZR_MODES_TARGET void decrypt_blocks(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
          KZR_MODES_TARGET {
            const RoundKeys<Core, false, kNr> keys(ctx.Dk);
            if (ctx.Mode == 0) {
              ecb<Core, false, kNr>(keys.k, in, out, blocks);
              return;
            }
            Core::store_words(
                cbc_decrypt<Core, kNr>(keys.k, Core::load_words(ctx.Iv), in, out, blocks), ctx.Iv);
          },
      ctx, in, out, blocks);
}

template <typename Core>
KZR_MODES_TARGET void ctr_xor(const AesCtx& ctx, const std::uint8_t* counter,
                              const std::uint8_t* in, std::uint8_t* out,
                              std::size_t blocks) noexcept {
  with_rounds(
      ctx.Nr,
      []<unsigned kNr>(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks) KZR_MODES_TARGET {
        const RoundKeys<Core, true, kNr> keys(ctx.Ek);
        typename Core::Vec next = Core::counters(counter);
        each_group<Core>(blocks, [&keys, &next, in, out]<std::size_t kBlocks>(std::size_t first)
                                     KZR_MODES_TARGET {
                                       using Vec = typename Core::Vec;
                                       constexpr std::size_t kCount = kRegs<Core, kBlocks>;
                                       constexpr std::size_t kPer = kPerReg<Core, kBlocks>;
                                       Vec b[kCount];
#pragma GCC unroll 8
                                       for (std::size_t j = 0; j < kCount; ++j) {
                                         b[j] = next;
                                         next = Core::template add_to_last_bytes<kPer>(next);
                                       }
                                       Core::template rounds<true, kNr, kBlocks>(keys.k, b);
                                       Vec data[kCount];
                                       load_group<Core, kBlocks>(in + first * kBlockBytes, data);
#pragma GCC unroll 8
                                       for (std::size_t j = 0; j < kCount; ++j)
                                         b[j] = Core::xor_blocks(b[j], data[j]);
                                       store_group<Core, kBlocks>(b, out + first * kBlockBytes);
                                     });
      },
      ctx, counter, in, out, blocks);
}

}  // namespace
}  // namespace cipher

#endif
