#include "common/heap_trim.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace heap_trim_test_file {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;
#elif defined(__has_feature)
constexpr bool kGlibcHeap = !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
constexpr bool kGlibcHeap = true;
#endif

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Buffers a burst grew and gave back among blocks that live on stay resident until the heap is
// trimmed; a trim gives their pages back, and a second one within the interval does nothing.
TEST(HeapTrim, GivesBackThePagesOfFreedBuffersAmongLiveBlocks) {
  if (!kGlibcHeap) GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
  constexpr std::size_t kBuffers = 256, kBuffer = 32 * 1024;
  std::vector<std::unique_ptr<char[]>> buffers, live;
  for (std::size_t i = 0; i < kBuffers; ++i) {
    buffers.emplace_back(new char[kBuffer]);
    std::memset(buffers.back().get(), 1, kBuffer);
    live.emplace_back(new char[64]);  // keeps each hole apart from the next
  }
  buffers.clear();
  const std::size_t before = resident_bytes();
  EXPECT_TRUE(common::trim_heap());
  const std::size_t after = resident_bytes();
  EXPECT_GE(before - std::min(before, after), kBuffers * kBuffer / 2) << before << " -> " << after;
  EXPECT_FALSE(common::trim_heap());
}

}  // namespace heap_trim_test_file
