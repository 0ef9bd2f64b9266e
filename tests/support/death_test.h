// Death tests on every target: natively, under wine (where every death test is a new process)
// and under qemu-user, which cannot start a foreign program again without a binfmt handler.
#ifndef KZR_TESTS_SUPPORT_DEATH_TEST_H
#define KZR_TESTS_SUPPORT_DEATH_TEST_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace kzr::test {

// ctest sets KZR_TEST_EMULATED where the program runs under such an emulator.
inline bool emulated() { return std::getenv("KZR_TEST_EMULATED") != nullptr; }

// The "threadsafe" style starts the program again for each death test; under an emulator the
// child is a fork of this process instead.
inline void prefer_threadsafe_death_tests() {
  GTEST_FLAG_SET(death_test_style, emulated() ? "fast" : "threadsafe");
}

// A line number in a death test's expected report. GoogleTest's own regular expressions on
// Windows know no brackets.
#if defined(_WIN32)
#define KZR_LINE_RE "\\d+"
#else
#define KZR_LINE_RE "[0-9]+"
#endif

// How a process ends in abort(): SIGABRT, or exit code 3 from the Windows runtime.
#if defined(_WIN32)
inline ::testing::ExitedWithCode aborted() { return ::testing::ExitedWithCode(3); }
#else
inline ::testing::KilledBySignal aborted() { return ::testing::KilledBySignal(SIGABRT); }
#endif

}  // namespace kzr::test

// For a death test whose child must be a newly started program, with nothing of this process's
// state: skipped under an emulator, which cannot start one.
#define KZR_DEATH_TEST_IN_NEW_PROGRAM()                                              \
  if (::kzr::test::emulated()) {                                                     \
    GTEST_SKIP() << "needs the program started again, which the emulator cannot do"; \
  }                                                                                  \
  GTEST_FLAG_SET(death_test_style, "threadsafe")

#endif
