// OpenSSL as the independent oracle: present in most builds, absent where the target has none
// (KZR_TEST_OPENSSL 0), where the tests that need it say so and skip.
#ifndef KZR_TESTS_SUPPORT_ORACLE_H
#define KZR_TESTS_SUPPORT_ORACLE_H

#include <gtest/gtest.h>

#if KZR_TEST_OPENSSL
#define KZR_NEEDS_OPENSSL() static_cast<void>(0)
#else
#define KZR_NEEDS_OPENSSL() \
  GTEST_SKIP() << "compares with OpenSSL, which this target's build does not have"
#endif

#endif
