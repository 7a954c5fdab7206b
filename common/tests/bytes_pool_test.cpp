/*
 * Follows pooled blocks through their life by watching two counters, blocks in use and blocks
 * idle. A block is taken as a mutable buffer, may be split, frozen and sliced, and counts as in
 * use until its last view is gone. It then becomes idle for the next take, or is freed if the idle
 * bound is reached. The last tests cover views that outlive the pool and views dropped on other
 * threads.
 */
#include "common/bytes_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bytes_pool_test_file {

using namespace common;

TEST(BytesPool, BlockComesBackWhenTheLastSliceGoesAndIsHandedOutAgain) {
  BytesPool pool(1500, 4);
  BytesMut m = pool.take();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.capacity(), 1500u);
  const uint8_t* storage = m.data();
  m.extend(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcdef"), 6));
  BytesMut head = m.split_to(2);
  // After the split, head holds "ab" and tail "cdef", so slice(1, 3) is "de". All of them share
  // one block.
  Bytes tail = std::move(m).freeze();
  Bytes part = tail.slice(1, 3);
  tail = Bytes();
  EXPECT_EQ(pool.blocks_in_use(), 1u);
  head = BytesMut();
  EXPECT_EQ(pool.free_blocks(), 0u) << "a slice still holds the block";
  EXPECT_EQ(part.as_string_view(), "de");
  part = Bytes();
  EXPECT_EQ(pool.free_blocks(), 1u);
  EXPECT_EQ(pool.blocks_in_use(), 0u);
  BytesMut again = pool.take();
  // The same address shows that the block was reused, not allocated anew.
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.capacity(), 1500u);
}

TEST(BytesPool, ViewsConsumedToEmptyNoLongerPinTheirBlock) {
  // A reader that keeps its consumed leftover must not keep a whole block alive for it.
  using Consume = void (*)(Bytes&);
  // The unary plus turns each lambda into a plain function pointer, giving the braced list the
  // single element type the loop needs.
  for (Consume consume : {+[](Bytes& b) { b.advance(b.size()); }, +[](Bytes& b) { (void)b.split_to(b.size()); },
                          +[](Bytes& b) { (void)b.split_off(0); }, +[](Bytes& b) { b.truncate(0); },
                          +[](Bytes& b) { b.clear(); }}) {
    BytesPool pool(64, 2);
    BytesMut m = pool.take();
    m.extend(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
    Bytes leftover = std::move(m).freeze();
    consume(leftover);
    EXPECT_TRUE(leftover.empty());
    EXPECT_EQ(pool.blocks_in_use(), 0u);
    EXPECT_EQ(pool.free_blocks(), 1u);
  }
}

TEST(BytesPool, KeepsAtMostItsBoundIdle) {
  BytesPool pool(64, 3);
  std::vector<BytesMut> out;
  for (int i = 0; i < 10; ++i) out.push_back(pool.take());
  EXPECT_EQ(pool.blocks_in_use(), 10u);
  out.clear();
  // Ten blocks come back against a bound of 3, so three stay idle and seven are freed.
  EXPECT_EQ(pool.free_blocks(), 3u);
  EXPECT_EQ(pool.blocks_in_use(), 0u);
  pool.trim();
  EXPECT_EQ(pool.free_blocks(), 0u);
}

TEST(BytesPool, BufferGrownPastItsBlockMovesToTheHeapAndReturnsTheBlock) {
  BytesPool pool(16, 2);
  BytesMut m = pool.take();
  std::vector<uint8_t> data(40, 7);
  m.extend(data);
  EXPECT_EQ(m.size(), 40u);
  EXPECT_EQ(pool.free_blocks(), 1u);
  EXPECT_EQ(pool.blocks_in_use(), 0u);
}

TEST(BytesPool, BlocksOutliveThePool) {
  Bytes kept;
  {
    BytesPool pool(32, 2);
    BytesMut m = pool.take();
    m.push_back(42);
    kept = std::move(m).freeze();
    // Locals die in reverse order, so this block returns while the pool still exists; only the one
    // behind kept outlives it.
    BytesMut idle = pool.take();
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], 42);
  kept = Bytes();  // frees the block and what the pool shared with it
}

TEST(BytesPool, BlocksReturnedFromOtherThreadsWhileTheOwnerTakesAreAllAccountedFor) {
  // The owner takes blocks and hands them to workers that drop them while it goes on taking.
  constexpr int kWorkers = 4, kPerWorker = 5000;
  BytesPool pool(256, 64);
  std::vector<std::vector<Bytes>> batches(kWorkers);
  for (int w = 0; w < kWorkers; ++w) batches[w].reserve(kPerWorker);
  std::vector<std::thread> workers;
  for (int i = 0; i < kPerWorker; ++i) {
    for (int w = 0; w < kWorkers; ++w) {
      BytesMut m = pool.take();
      m.push_back(uint8_t(i));
      batches[w].push_back(std::move(m).freeze());
    }
    // Each batch already holds 2501 entries here. Workers clear indexes 0 to 2499 while the owner
    // appends from 2501 on, so no element is touched by two threads.
    if (i == kPerWorker / 2) {
      // The vectors are reserved: the owner's appends never move what the workers clear.
      for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
          for (std::size_t k = 0; k < kPerWorker / 2; ++k) batches[w][k] = Bytes();
        });
    }
  }
  for (auto& t : workers) t.join();
  // The joins come first, so the remaining 2500 views per batch are dropped with no take running,
  // which leaves some blocks idle but at most 64.
  for (auto& b : batches) b.clear();
  EXPECT_EQ(pool.blocks_in_use(), 0u);
  EXPECT_LE(pool.free_blocks(), 64u);
  EXPECT_GT(pool.free_blocks(), 0u);
}

}  // namespace bytes_pool_test_file
