#include <gtest/gtest.h>

#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"

namespace signal_queue_test_file {

using orvanta_p2p::server::connection::kSignalBytesGuaranteed;
using orvanta_p2p::server::connection::SignalQueue;

namespace {

common::Bytes capsule(int n) { return common::Bytes::copy_from(std::to_string(n)); }
int id(const common::Bytes& b) { return std::stoi(std::string(b.as_string_view().substr(0, b.as_string_view().find(' ')))); }
// Capsule `n` of `size` bytes.
common::Bytes big(int n, std::size_t size) {
  std::string s = std::to_string(n);
  s.resize(size, ' ');
  return common::Bytes::copy_from(s);
}

struct SignalQueueTest : ::testing::Test {
  // The test's own signal budget, at the server's sizes; it outlives the test's queues.
  common::SourceBudget signals{64 << 20, 2 << 20};
  common::testing::LogCapture& log = common::testing::LogCapture::start();
  common::Instant t0 = common::Instant::from_nanos(1'000'000'000);
  void SetUp() override { log.clear(); }
  std::size_t warnings() { return log.count("discarding signalling capsules: the peer's control channel is not keeping up"); }
  static std::vector<int> ids(const SignalQueue& q) {
    std::vector<int> out;
    for (const auto& e : q.entries()) out.push_back(id(e.capsule));
    return out;
  }
};

}  // namespace

TEST_F(SignalQueueTest, BoundDropsOldestOnPushBackAndNewestOnPushFront) {
  struct Case {
    int before;
    bool front;
    std::size_t len;
    uint64_t dropped;
    int first, last;
  };
  const Case cases[] = {
      {99, false, 100, 0, 0, 1000},
      {100, false, 100, 1, 1, 1000},
      {99, true, 100, 0, 1000, 98},
      {100, true, 100, 1, 1000, 98},
  };
  for (const auto& c : cases) {
    log.clear();
    SignalQueue q;
    for (int i = 0; i < c.before; ++i) q.push_back(capsule(i), t0, signals, {});
    if (c.front) q.push_front(capsule(1000), t0, signals, {});
    else q.push_back(capsule(1000), t0, signals, {});
    EXPECT_EQ(q.len(), c.len);
    EXPECT_EQ(q.dropped(), c.dropped);
    EXPECT_EQ(id(q.entries().front().capsule), c.first);
    EXPECT_EQ(id(q.entries().back().capsule), c.last);
    EXPECT_EQ(warnings(), c.dropped);
  }
}

TEST_F(SignalQueueTest, ManyPushesKeepTheLastHundredAndWarnOnceForLife) {
  SignalQueue q;
  for (int i = 0; i < 150; ++i) q.push_back(capsule(i), t0, signals, {});
  std::vector<int> want;
  for (int i = 50; i < 150; ++i) want.push_back(i);
  EXPECT_EQ(ids(q), want);
  EXPECT_EQ(q.dropped(), 50u);
  ASSERT_EQ(warnings(), 1u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("orvanta_p2p::server::connection"), std::string::npos);
  EXPECT_NE(lines[0].find("queued=100"), std::string::npos);

  q.clear();
  EXPECT_EQ(q.dropped(), 50u);
  for (int i = 0; i < 101; ++i) q.push_back(capsule(i), t0, signals, {});
  EXPECT_EQ(q.dropped(), 51u);
  EXPECT_EQ(warnings(), 1u);
}

TEST_F(SignalQueueTest, AgesAndTakes) {
  SignalQueue q;
  EXPECT_FALSE(q.front_age(t0));
  EXPECT_FALSE(q.pop_front());
  q.push_back(capsule(1), t0, signals, {});
  q.push_back(capsule(2), t0 + std::chrono::seconds(1), signals, {});
  EXPECT_EQ(q.front_age(t0 + std::chrono::milliseconds(1500)), std::chrono::milliseconds(1500));
  EXPECT_EQ(q.front_age(t0 - std::chrono::seconds(1)), common::Duration::zero());
  auto e = q.pop_front();
  ASSERT_TRUE(e);
  EXPECT_EQ(id(e->capsule), 1);
  // A capsule put back gets a fresh stamp.
  q.push_front(std::move(e->capsule), t0 + std::chrono::seconds(5), signals, {});
  EXPECT_EQ(q.front()->queued_at, t0 + std::chrono::seconds(5));
  EXPECT_EQ(ids(q), (std::vector<int>{1, 2}));
}

// A queue gives its memory back only when the connection reports it idle and empty, and takes
// capsules again in order after that, at either end.
TEST_F(SignalQueueTest, AQueueReleasedWhileIdleTakesCapsulesAgain) {
  SignalQueue q;
  q.release_idle();
  for (int round = 0; round < 2; ++round) {
    q.push_back(capsule(1), t0, signals, {});
    q.push_back(capsule(2), t0, signals, {});
    q.release_idle();  // not empty: kept
    EXPECT_EQ(ids(q), (std::vector<int>{1, 2}));
    q.pop_front();
    q.pop_front();
    q.release_idle();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.len(), 0u);
    EXPECT_EQ(q.front(), nullptr);
    EXPECT_FALSE(q.pop_front());
    EXPECT_TRUE(ids(q).empty());
    q.push_front(capsule(4), t0, signals, {});
    q.push_back(capsule(5), t0, signals, {});
    q.push_front(capsule(3), t0, signals, {});
    EXPECT_EQ(ids(q), (std::vector<int>{3, 4, 5}));
    q.clear();
    EXPECT_TRUE(q.empty());
  }
}

// Large capsules meet the byte bound before the count: the oldest give way, the queue holds at
// most MAX_BYTES and its count of bytes follows every way in and out.
TEST_F(SignalQueueTest, LargeCapsulesMeetTheByteBoundAndTheOldestGiveWay) {
  const auto from = common::IpAddr::v4(192, 0, 2, 77);
  {
    SignalQueue q;
    for (int i = 0; i < 20; ++i) q.push_back(big(i, 60'000), t0, signals, from);
    EXPECT_EQ(q.len(), 17u);  // 17 x 60,000 fit in 1 MiB, 18 do not
    EXPECT_EQ(ids(q).front(), 3);
    EXPECT_EQ(q.dropped(), 3u);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(q.bytes(), 17u * SignalQueue::weight(big(0, 60'000)));
    EXPECT_LE(q.bytes(), SignalQueue::MAX_BYTES);
    // What lies beyond the queue's own allowance counts against the sender.
    EXPECT_GE(signals.held_by(from), q.bytes() - kSignalBytesGuaranteed);
    EXPECT_LE(signals.held_by(from), q.bytes());

    // The newest gives way at the front; an entry taken and put back keeps its grant.
    const std::size_t held = signals.held_by(from);
    q.push_front(big(100, 60'000), t0, signals, from);
    EXPECT_EQ(ids(q).front(), 100);
    EXPECT_EQ(ids(q).back(), 18);
    auto e = q.pop_front();
    ASSERT_TRUE(e);
    EXPECT_EQ(signals.held_by(from), held);
    q.push_front(std::move(*e), t0 + std::chrono::seconds(1));
    EXPECT_EQ(q.front()->queued_at, t0 + std::chrono::seconds(1));
    EXPECT_EQ(signals.held_by(from), held);
    EXPECT_EQ(q.bytes(), 17u * SignalQueue::weight(big(0, 60'000)));
    for (int i = 0; i < 5; ++i) q.pop_front();
    EXPECT_EQ(q.bytes(), 12u * SignalQueue::weight(big(0, 60'000)));
    q.clear();
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(signals.held_by(from), 0u);
    q.push_back(big(7, 60'000), t0, signals, from);
  }
  // A queue that goes gives back what its capsules held.
  EXPECT_EQ(signals.held(), 0u);
}

// A sender whose share is taken loses the capsules it sends to queues already past their
// allowance, and they push nothing out; another sender's go in; and a capsule reaching a queue
// within its allowance goes in whatever its sender holds.
TEST_F(SignalQueueTest, ASenderPastItsShareLosesOnlyItsOwnCapsules) {
  const auto flood = common::IpAddr::v4(198, 51, 100, 9), honest = common::IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5});
  std::vector<std::unique_ptr<SignalQueue>> full;
  const std::size_t w = SignalQueue::weight(big(0, 60'000));
  // The flooder fills queues of its own targets until its share refuses it.
  while (signals.held_by(flood) + w <= signals.share()) {
    full.push_back(std::make_unique<SignalQueue>());
    for (int i = 0; i < 17 && signals.held_by(flood) + w <= signals.share(); ++i)
      full.back()->push_back(big(i, 60'000), t0, signals, flood);
  }
  EXPECT_GT(signals.held_by(flood), signals.share() - w);
  EXPECT_EQ(warnings(), 0u);

  SignalQueue target;
  target.push_back(big(1, 60'000), t0, signals, flood);  // within the allowance: in
  target.push_back(big(2, 60'000), t0, signals, honest);
  target.push_back(big(3, 60'000), t0, signals, flood);  // dropped as it arrives
  EXPECT_EQ(ids(target), (std::vector<int>{1, 2}));
  EXPECT_EQ(target.dropped(), 1u);
  EXPECT_EQ(warnings(), 1u);
  for (int i = 4; i < 40; ++i) target.push_back(big(i, 60'000), t0, signals, i % 2 ? flood : honest);
  // The honest sender's capsules fill the queue, the oldest giving way; the flooder's never got in.
  for (int n : ids(target)) EXPECT_EQ(n % 2, 0) << n;
  EXPECT_EQ(ids(target).back(), 38);
  EXPECT_EQ(target.len(), 17u);
  EXPECT_GT(signals.held_by(honest), 0u);

  // A capsule reaching an empty queue asks nothing of the budget.
  SignalQueue reading;
  reading.push_back(big(99, 60'000), t0, signals, flood);
  EXPECT_EQ(ids(reading), (std::vector<int>{99}));

  full.clear();
  target.clear();
  reading.clear();
  EXPECT_EQ(signals.held(), 0u);
}

}  // namespace signal_queue_test_file
