// Which sanitizers a test build has. Load tests (thousands of connections
// through real processes) run once, in the plain build: under the
// sanitizers they take many times as long, and the sanitizer builds still
// run every other test of the same code.
#pragma once

#include <gtest/gtest.h>

namespace ostra::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
// The ASan build is also the UBSan build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUndefinedSanitizerBuild = true;
#else
inline constexpr bool kUndefinedSanitizerBuild = false;
#endif

}  // namespace ostra::testing

// OSTRA_LOAD_TEST marks the running test as a load test (first statement).
#define OSTRA_LOAD_TEST()                                                      \
  do {                                                                         \
    if (::ostra::testing::kSanitizerBuild) {                                   \
      GTEST_SKIP() << "load test: runs once, in the plain build";              \
    }                                                                          \
  } while (0)
