#include "blocked_wakers.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace blocked_wakers_test_file {

namespace {

using common::async::Waker;
using velk::BlockedWakers;
using velk_proto::StreamId;

struct Counter : common::async::Wakeable {
  int wakes = 0;
  void wake() override { ++wakes; }
};

// A stream blocked again keeps one entry with its latest waker; taking one leaves the others;
// what terminates the connection takes them all.
TEST(BlockedWakers, OneEntryPerStreamLatestWakerWins) {
  auto a = std::make_shared<Counter>(), b = std::make_shared<Counter>(), c = std::make_shared<Counter>();
  BlockedWakers blocked;
  blocked.insert_or_assign(StreamId(0), Waker(a));
  blocked.insert_or_assign(StreamId(4), Waker(b));
  blocked.insert_or_assign(StreamId(0), Waker(c));
  blocked.insert_or_assign(StreamId(8), Waker(a));
  EXPECT_EQ(blocked.size(), 3u);

  auto w = blocked.take(StreamId(0));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->will_wake(Waker(c)));
  EXPECT_FALSE(blocked.take(StreamId(0)));
  blocked.erase(StreamId(12));  // not blocked: nothing happens
  EXPECT_EQ(blocked.size(), 2u);

  for (auto& [id, waker] : blocked.take_all()) waker.wake();
  EXPECT_EQ(a->wakes, 1);
  EXPECT_EQ(b->wakes, 1);
  EXPECT_EQ(c->wakes, 0);
  EXPECT_TRUE(blocked.empty());
  blocked.release_if_empty();
  EXPECT_TRUE(blocked.empty());
}

}  // namespace

}  // namespace blocked_wakers_test_file
