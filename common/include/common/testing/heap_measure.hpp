#pragma once
// Whether a test can bound the heap through the C library's counters (mallinfo2). Under the
// sanitizers the allocator is theirs: those counters read 0, so a bound on their growth would pass
// without measuring anything.
//
//   const bool measured = common::testing::heap_measured();
//   ... code under test ...
//   if (measured) {
//     EXPECT_LT(grown, bound);
//   }
#include <gtest/gtest.h>

namespace common::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kHeapMeasurable = false;
#else
inline constexpr bool kHeapMeasurable = true;
#endif

// True where the heap can be measured. Elsewhere the running test is recorded as skipped, with
// the reason, so that no run passes a bound it did not check; the test goes on with its other checks.
inline bool heap_measured() {
  if constexpr (kHeapMeasurable) return true;
  [] { GTEST_SKIP() << "the heap is not measurable under the sanitizers: its bounds were not checked"; }();
  return false;
}

}  // namespace common::testing
