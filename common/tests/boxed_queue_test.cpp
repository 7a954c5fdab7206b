#include "common/boxed_queue.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace boxed_queue_test_file {

using common::BoxedQueue;

// Against a deque: pushes at both ends across the ring's wrap and its doublings keep the order;
// a ring a burst grew goes once drained, a small one stays until the idle release.
TEST(BoxedQueue, KeepsOrderAcrossWrapAndGrowthAndDropsABurstsRing) {
  BoxedQueue<int> q;
  std::deque<int> model;
  int next = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3 + round * 7; ++i) {
      if (i % 5 == 4) {
        q.push_front(next);
        model.push_front(next++);
      } else {
        q.push_back(next);
        model.push_back(next++);
      }
    }
    for (int i = 0; i < 2 + round * 5 && !model.empty(); ++i) {
      ASSERT_EQ(q.front(), model.front());
      q.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(q.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(q[i], model[i]) << round << " " << i;
  }
  while (!q.empty()) q.pop_front();
  EXPECT_GT(q.items().capacity(), 0u) << "a small ring is kept while the owner is busy";
  q.release_idle();
  EXPECT_EQ(q.items().capacity(), 0u);

  for (int i = 0; i < 1000; ++i) q.push_back(i);
  for (int i = 0; i < 999; ++i) q.pop_front();
  EXPECT_GE(q.items().capacity(), 1000u);
  q.pop_front();
  EXPECT_EQ(q.items().capacity(), 0u) << "the burst's ring goes with its last item";
}

}  // namespace boxed_queue_test_file
