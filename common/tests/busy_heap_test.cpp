#include "common/busy_heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace busy_heap_test_file {

namespace bh = common::busy_heap;

// Blocks of every size class keep their bytes apart, and a slab goes back to the system with its
// last block, whichever thread gives that back; small and large requests stay on the heap.
TEST(BusyHeap, BlocksStayApartAndEmptySlabsAreUnmapped) {
  const std::size_t before = bh::mapped_bytes();
  std::vector<std::pair<uint8_t*, std::size_t>> blocks;
  const std::size_t sizes[] = {bh::kMinBlock, 240, 1500, 2048, 3000, bh::kMaxBlock};
  for (int round = 0; round < 40; ++round) {
    for (std::size_t n : sizes) {
      auto* p = static_cast<uint8_t*>(bh::allocate(n));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
      std::memset(p, static_cast<int>(blocks.size() & 0xff), n);
      blocks.emplace_back(p, n);
    }
  }
  EXPECT_GT(bh::mapped_bytes(), before);
  // Every other block back, then a new one of each size reuses a freed place.
  for (std::size_t i = 0; i < blocks.size(); i += 2) bh::deallocate(blocks[i].first, blocks[i].second);
  for (std::size_t i = 0; i < blocks.size(); i += 2) {
    blocks[i].first = static_cast<uint8_t*>(bh::allocate(blocks[i].second));
    std::memset(blocks[i].first, static_cast<int>(i & 0xff), blocks[i].second);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i)
    for (std::size_t k = 0; k < blocks[i].second; k += 97) ASSERT_EQ(blocks[i].first[k], i & 0xff) << i;
  std::thread other([&] {
    for (auto [p, n] : blocks) bh::deallocate(p, n);
  });
  other.join();
  EXPECT_EQ(bh::mapped_bytes(), before);

  void* small = bh::allocate(bh::kMinBlock - 1);
  void* large = bh::allocate(bh::kMaxBlock + 1);
  EXPECT_EQ(bh::mapped_bytes(), before);
  bh::deallocate(small, bh::kMinBlock - 1);
  bh::deallocate(large, bh::kMaxBlock + 1);
}

}  // namespace busy_heap_test_file
