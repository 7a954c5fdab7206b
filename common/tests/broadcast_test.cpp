/*
 * Drives the broadcast channel on a single thread, so each outcome follows from call order alone.
 * Receivers are either drained with try_recv or parked with poll_recv, and a waker that counts its
 * calls shows when a send or the sender's end reaches a parked receiver. An empty result means
 * nothing yet, while lag and closing arrive as items of their own.
 */
#include <gtest/gtest.h>

#include "common/async/broadcast.hpp"

namespace broadcast_test_file {

namespace {

using namespace common::async;

struct Counting : Wakeable {
  int wakes = 0;
  void wake() override { ++wakes; }
};

TEST(Broadcast, ReceiverThatFellBehindGetsALagNoticeThenTheKeptValues) {
  struct Case {
    int published;
    uint64_t lag;  // 0: none
  };
  for (const Case& c : {Case{32, 0}, Case{33, 1}, Case{40, 8}}) {
    SCOPED_TRACE(c.published);
    BroadcastSender<int> tx(32);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.published; ++i) EXPECT_TRUE(tx.send(i));
    int next = 0;
    if (c.lag) {
      auto first = rx.try_recv();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->lagged(), c.lag);
      // Values are numbered from 0, so the lag count is also the first value kept: 40 sent into 32
      // slots loses 0 to 7 and reading resumes at 8.
      next = int(c.lag);
    }
    for (; next < c.published; ++next) {
      auto item = rx.try_recv();
      ASSERT_TRUE(item && item->item());
      EXPECT_EQ(*item->item(), next);
    }
    EXPECT_FALSE(rx.try_recv()) << "nothing more yet";
  }
}

TEST(Broadcast, PublishWakesWaitersAndEndsWithTheSender) {
  auto counting = std::make_shared<Counting>();
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  EXPECT_FALSE(tx->send(1)) << "nobody subscribed: dropped";
  auto a = tx->subscribe();
  auto b = tx->subscribe();
  EXPECT_FALSE(a.poll_recv(Waker(counting)));
  EXPECT_FALSE(b.poll_recv(Waker(counting)));
  EXPECT_TRUE(tx->send(2));
  // Both receivers parked the same counter, so one send adds two.
  EXPECT_EQ(counting->wakes, 2);
  EXPECT_EQ(*a.try_recv()->item(), 2);
  EXPECT_EQ(*b.try_recv()->item(), 2);
  // Only a parks again, so ending the sender adds one wake, from 2 to 3.
  EXPECT_FALSE(a.poll_recv(Waker(counting)));
  tx.reset();
  EXPECT_EQ(counting->wakes, 3);
  EXPECT_TRUE(a.try_recv()->closed());
}

TEST(Broadcast, ASenderWithoutAChannelDropsWhatItSendsUntilOneIsMade) {
  // An owner makes the channel when its first receiver subscribes: before that, sending is what
  // it is with nobody subscribed.
  BroadcastSender<int> tx;
  EXPECT_FALSE(tx);
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx = BroadcastSender<int>(4);
  ASSERT_TRUE(tx);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv()) << "what was sent before is not kept";
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(*rx.try_recv()->item(), 2);
}

}  // namespace

}  // namespace broadcast_test_file
