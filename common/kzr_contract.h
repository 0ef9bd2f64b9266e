// Caller-contract checks that end the process in every build, NDEBUG or not.
#ifndef KZR_COMMON_KZR_CONTRACT_H
#define KZR_COMMON_KZR_CONTRACT_H

#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
// The runtime's assertion report, declared here because <cassert> hides it under NDEBUG.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;
#endif

namespace kzr {

[[noreturn]] inline void contract_failed(const char* condition, const char* file,
                                         unsigned int line, const char* function) noexcept {
#if defined(__GLIBC__)
  __assert_fail(condition, file, line, function);
#else
  // The same report as glibc's; flushed, as stderr may be buffered where it is a pipe (Windows).
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, condition);
  std::fflush(stderr);
  std::abort();
#endif
}

}  // namespace kzr

// Reports like assert() does, but names the function by its C name (__func__), the name hosts
// call, where assert() in C++ would print the whole signature.
#define KZR_CONTRACT(condition)                                                 \
  ((condition) ? static_cast<void>(0)                                           \
               : ::kzr::contract_failed(#condition, __FILE__, __LINE__, __func__))

#endif
