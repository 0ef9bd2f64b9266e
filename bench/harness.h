// The benchmark harness: every workload runs on libkzr and on its peers, each peer in the
// environment it needs, and a ratio table follows the run.
#ifndef KZR_BENCH_HARNESS_H
#define KZR_BENCH_HARNESS_H

#include <benchmark/benchmark.h>
#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace bench {

// Who computes a workload.
enum class Impl { kKzr, kOpenSsl, kNettle };

// Which variants of an implementation run a workload. kAll: kzr on its own cipher path and on
// each software path, a peer as it is and with its AES instructions masked. kDefault: kzr on its
// own path, a peer as it is.
enum class Variants { kAll, kDefault };

using Body = std::function<void(benchmark::State&)>;

// Registers body as "<workload>/<variant>" for every variant of impl that this process runs:
// kzr, and kzr_vperm, kzr_portable and kzr_table where they exist and kzr itself runs another
// path, openssl and nettle in the parent; openssl_soft and nettle_soft in their child processes.
void add(const std::string& workload, Impl impl, Variants variants, Body body);

// Registrations of the two workload files.
void register_cipher_workloads();
void register_auth_workloads();

// OpenSSL's RC4 from its legacy provider, or null where that provider is missing. Loads the
// default provider too: loading one by name stops the default one from loading by itself.
// The caller frees the cipher.
EVP_CIPHER* fetch_rc4();

// Marks every iteration as processing `bytes` bytes, for the throughput column.
inline void count_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

}  // namespace bench

#endif
