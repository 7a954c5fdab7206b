#include <gtest/gtest.h>

#include <vector>

#include "velk-proto/front_queue.hpp"

namespace front_queue_test_file {

using velk_proto::FrontQueue;

namespace {
std::vector<int> contents(const FrontQueue<int>& q) { return std::vector<int>(q.begin(), q.end()); }
}  // namespace

TEST(FrontQueue, HoldsNothingUntilUsedAndKeepsOrder) {
  FrontQueue<int> q;
  EXPECT_EQ(q.capacity(), 0u);
  EXPECT_TRUE(q.empty());
  for (int i = 1; i <= 3; ++i) q.push_back(i);
  q.pop_front();
  q.push_front(9);  // into the gap the taken item left
  q.push_front(8);  // at the very front
  EXPECT_EQ(contents(q), (std::vector<int>{8, 9, 2, 3}));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], 9);
  EXPECT_EQ(std::vector<int>(q.rbegin(), q.rend()), (std::vector<int>{3, 2, 9, 8}));
  q.release();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);
}

// A steady flow through the queue reuses what it has: the vector never outgrows twice the most
// items held at once plus the gap allowed at the front.
TEST(FrontQueue, SteadyFlowReusesItsCapacity) {
  FrontQueue<int> q;
  int next = 0, expected = 0;
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 5; ++i) q.push_back(next++);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(q.front(), expected++);
      q.pop_front();
    }
    // Never emptied: one item stays behind, so only the gap closing keeps the vector small.
    if (round == 0) q.push_back(next++);
  }
  EXPECT_EQ(q.size(), 1u);
  EXPECT_LE(q.capacity(), 64u);
}

}  // namespace front_queue_test_file
