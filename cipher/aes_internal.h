// Internal interface of the cipher unit, for its own sources and for tests. Not exported.
//
// Six paths compute the cipher on the same AesCtx record, with the same results: the hardware
// path on the AES instructions of x86-64 (aes_ni.cpp) or of 64-bit ARM (aes_armv8.cpp), the wide
// hardware paths on x86-64's VAES with 256-bit registers (aes_vaes.cpp) or with AVX-512's 512-bit
// registers (aes_vaes512.cpp), the vector-permute path on SSSE3 or NEON shuffles (aes_vperm.cpp),
// the portable bitsliced path (aes_portable.cpp) and the T-table path (aes_table.cpp). All but
// the table path are constant-time; the table path indexes its tables by key and data bytes. The
// record keeps its words on every path; the paths convert the round keys they need within each
// call. The instruction paths and the vector-permute path share their parallel-mode loops
// (aes_modes.h), each on its own registers.
//
// The library picks a path once: the 512-bit path where CPUID and XGETBV report VAES and
// AVX-512F with an OS that saves their registers, on a CPU whose datapath runs 512-bit
// instructions at full width (AMD family 26 and later, which does not report a 256-bit datapath;
// elsewhere 512-bit registers were not measured faster); else the 256-bit path where CPUID and
// XGETBV report VAES and AVX2; else the hardware path where CPUID (on ARM, the kernel) reports the
// instructions; else the software fallback: the vector-permute path where CPUID reports SSSE3 and
// on ARM, the portable path elsewhere, or the table path in builds with KZR_CIPHER_TABLE. Tests
// and benchmarks switch paths with set_path.
#ifndef KZR_CIPHER_AES_INTERNAL_H
#define KZR_CIPHER_AES_INTERNAL_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "aes_api.h"

// Builds with KZR_NO_HW_AES, and other processors, have the software paths alone.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(KZR_NO_HW_AES)
#define KZR_CIPHER_AES_NI 1
#else
#define KZR_CIPHER_AES_NI 0
#endif

// The wide hardware paths borrow CBC encryption and the key schedules from the hardware path. On
// x86-64 alone: their groups of blocks need at least the sixteen vector registers.
#if KZR_CIPHER_AES_NI && defined(__x86_64__)
#define KZR_CIPHER_VAES 1
#else
#define KZR_CIPHER_VAES 0
#endif

// Little-endian only, like the word swaps of its loads. Outside Linux there is no probe, and
// clang's <arm_neon.h> declares the AES intrinsics only for a target that has them: the path is
// then built only where the compiler already targets the instructions.
#if defined(__aarch64__) && defined(__AARCH64EL__) && !defined(KZR_NO_HW_AES) && \
    ((defined(__linux__) && !defined(__clang__)) || defined(__ARM_FEATURE_AES))
#define KZR_CIPHER_ARMV8 1
#else
#define KZR_CIPHER_ARMV8 0
#endif

// A software path, so builds with KZR_NO_HW_AES keep it. Little-endian ARM only, as the hardware
// path.
#if defined(__x86_64__) || defined(__i386__) || (defined(__aarch64__) && defined(__AARCH64EL__))
#define KZR_CIPHER_VPERM 1
#else
#define KZR_CIPHER_VPERM 0
#endif

namespace cipher {

inline constexpr std::size_t kBlockBytes = 16;

// One block as four words, first byte of each group of four most significant.
using Block = std::array<std::uint32_t, 4>;

// A word between its value and its four bytes, first byte most significant. Through memcpy and
// a byte swap, so the compiler emits one load or store per word.
inline std::uint32_t big_endian(std::uint32_t w) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(w);
  } else {
    return w;
  }
}

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  std::uint32_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return big_endian(w);
}

inline void store_be32(std::uint32_t w, std::uint8_t* p) noexcept {
  const std::uint32_t bytes = big_endian(w);
  std::memcpy(p, &bytes, sizeof bytes);
}

inline Block load_block(const std::uint8_t* bytes) noexcept {
  return {load_be32(bytes), load_be32(bytes + 4), load_be32(bytes + 8), load_be32(bytes + 12)};
}

inline void store_block(const Block& block, std::uint8_t* bytes) noexcept {
  store_be32(block[0], bytes);
  store_be32(block[1], bytes + 4);
  store_be32(block[2], bytes + 8);
  store_be32(block[3], bytes + 12);
}

inline void set_iv(AesCtx& ctx, const Block& iv) noexcept {
  std::memcpy(ctx.Iv, iv.data(), sizeof ctx.Iv);
}

// What each path provides. The block loops process `blocks` whole blocks from in to out in the
// record's mode, chaining from and updating ctx.Iv in CBC mode; in and out are identical or
// disjoint.
struct PathOps {
  // FIPS-197 5.2 KeyExpansion of a key of 16, 24 or 32 bytes into rk; returns the number of
  // rounds.
  std::size_t (*expand_key)(std::uint32_t* rk, const std::uint8_t* key,
                            std::size_t key_bytes) noexcept;
  // The schedule of the equivalent inverse cipher (FIPS-197 5.3.5) of rk's nr rounds, into rrk.
  void (*invert_schedule)(const std::uint32_t* rk, std::uint32_t* rrk, std::size_t nr) noexcept;
  void (*encrypt_blocks)(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks) noexcept;
  void (*decrypt_blocks)(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks) noexcept;
  // XORs keystream blocks 0 .. blocks-1 into in, giving out: block j is the encryption with
  // ctx.Ek of the 16 bytes at counter with j added to the last one modulo 256. Iv and Mode are
  // not involved.
  void (*ctr_xor)(const AesCtx& ctx, const std::uint8_t* counter, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t blocks) noexcept;
};

extern const PathOps kTablePath;
extern const PathOps kPortablePath;
#if KZR_CIPHER_AES_NI || KZR_CIPHER_ARMV8
extern const PathOps kHardwarePath;
#endif
#if KZR_CIPHER_AES_NI
// Whether CPUID reports the AES instructions and the SSE levels the hardware path uses.
bool cpu_has_aes_ni() noexcept;
// Shared with the wide hardware path.
std::size_t hardware_expand_key(std::uint32_t* rk, const std::uint8_t* key,
                                std::size_t key_bytes) noexcept;
void hardware_invert_schedule(const std::uint32_t* rk, std::uint32_t* rrk, std::size_t nr) noexcept;
void hardware_cbc_encrypt(AesCtx& ctx, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t blocks) noexcept;
#endif
#if KZR_CIPHER_VAES
extern const PathOps kVaesPath;
extern const PathOps kVaes512Path;
// Whether the hardware path's instructions are there, and VAES and AVX2 with an OS that saves the
// 256-bit registers.
bool cpu_has_vaes() noexcept;
// Whether that holds, and AVX-512F is there with an OS that also saves the opmask and 512-bit
// registers.
bool cpu_has_vaes512() noexcept;
// Whether the CPU runs 512-bit instructions on a full-width datapath: AMD family 26 or later that
// does not report a 256-bit one (CPUID Fn8000_001A EAX bit 2), where they measured twice as fast
// as 256-bit ones. Other CPUs that have them, with a half-width datapath or not measured, keep
// the 256-bit path by default.
bool cpu_has_full_width_512() noexcept;

// XCR0, the register state the OS saves and restores: SSE and AVX (bits 1, 2), and for AVX-512
// the opmask registers and both parts of the 512-bit registers (bits 5, 6, 7). Read only after
// CPUID reports OSXSAVE.
inline constexpr std::uint64_t kXcr0Avx = 0x6;
inline constexpr std::uint64_t kXcr0Avx512 = 0xe6;
inline std::uint64_t os_saved_state() noexcept {
  unsigned low = 0;
  unsigned high = 0;
  asm("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return std::uint64_t{high} << 32 | low;
}
#endif
#if KZR_CIPHER_ARMV8
// Whether the CPU has the Crypto Extensions' AES instructions.
bool cpu_has_armv8_aes() noexcept;
#endif
#if KZR_CIPHER_VPERM
extern const PathOps kVpermPath;
// Whether the CPU has what the vector-permute path needs: SSSE3 as CPUID reports it, or NEON,
// which every 64-bit ARM has.
bool cpu_has_vector_permute() noexcept;
// The round keys as a call of the vector-permute path holds them (in its state's basis), for
// the stack-residue test: Nr + 1 blocks of 16 bytes from Ek, or from Dk.
void vperm_call_round_keys(const AesCtx& ctx, bool encrypt, std::uint8_t* out) noexcept;
#endif

enum class Path { kTable, kPortable, kVperm, kHardware, kVaes, kVaes512 };
// Every path, for the tests and benchmarks that run each one this build and CPU have.
inline constexpr Path kAllPaths[] = {Path::kTable,    Path::kPortable, Path::kVperm,
                                     Path::kHardware, Path::kVaes,     Path::kVaes512};

// Whether this build and this CPU have the 512-bit or the 256-bit wide hardware path, the
// hardware path, or the vector-permute path.
bool vaes512_available() noexcept;
bool vaes_available() noexcept;
bool hardware_available() noexcept;
bool vperm_available() noexcept;
// The path the library starts on: the 512-bit path where available on a full-width datapath,
// else the 256-bit path, else the hardware path, where available, else the software fallback.
Path default_path() noexcept;
// The path every call of the unit takes.
Path active_path() noexcept;
const PathOps& active_ops() noexcept;
// Switches every later call of the unit to `path`, for all threads. Returns false, and changes
// nothing, for a hardware path where it is not available.
bool set_path(Path path) noexcept;

// Calls run.template operator()<kNr>(args...) with the record's round count as a constant, so
// each path's loops are unrolled for it. The arguments go through as parameters rather than
// captures: stores to the output buffer may alias anything in memory, and a captured pointer
// would be read again after each one. Counts other than 10 and 12 run 14 rounds: only a record
// that was never set up has one, and 14 rounds still stay inside its schedules.
template <typename Run, typename... Args>
void with_rounds(std::uint8_t nr, Run run, Args&&... args) {
  switch (nr) {
    case 10:
      return run.template operator()<10>(std::forward<Args>(args)...);
    case 12:
      return run.template operator()<12>(std::forward<Args>(args)...);
    default:
      return run.template operator()<14>(std::forward<Args>(args)...);
  }
}

}  // namespace cipher

#endif
