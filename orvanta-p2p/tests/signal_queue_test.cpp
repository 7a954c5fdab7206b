#include <gtest/gtest.h>

#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"

namespace signal_queue_test_file {

using orvanta_p2p::server::connection::SignalQueue;

namespace {

common::Bytes capsule(int n) { return common::Bytes::copy_from(std::to_string(n)); }
int id(const common::Bytes& b) { return std::stoi(std::string(b.as_string_view())); }

struct SignalQueueTest : ::testing::Test {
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
    for (int i = 0; i < c.before; ++i) q.push_back(capsule(i), t0);
    if (c.front) q.push_front(capsule(1000), t0);
    else q.push_back(capsule(1000), t0);
    EXPECT_EQ(q.len(), c.len);
    EXPECT_EQ(q.dropped(), c.dropped);
    EXPECT_EQ(id(q.entries().front().capsule), c.first);
    EXPECT_EQ(id(q.entries().back().capsule), c.last);
    EXPECT_EQ(warnings(), c.dropped);
  }
}

TEST_F(SignalQueueTest, ManyPushesKeepTheLastHundredAndWarnOnceForLife) {
  SignalQueue q;
  for (int i = 0; i < 150; ++i) q.push_back(capsule(i), t0);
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
  for (int i = 0; i < 101; ++i) q.push_back(capsule(i), t0);
  EXPECT_EQ(q.dropped(), 51u);
  EXPECT_EQ(warnings(), 1u);
}

TEST_F(SignalQueueTest, AgesAndTakes) {
  SignalQueue q;
  EXPECT_FALSE(q.front_age(t0));
  EXPECT_FALSE(q.pop_front());
  q.push_back(capsule(1), t0);
  q.push_back(capsule(2), t0 + std::chrono::seconds(1));
  EXPECT_EQ(q.front_age(t0 + std::chrono::milliseconds(1500)), std::chrono::milliseconds(1500));
  EXPECT_EQ(q.front_age(t0 - std::chrono::seconds(1)), common::Duration::zero());
  auto e = q.pop_front();
  ASSERT_TRUE(e);
  EXPECT_EQ(id(e->capsule), 1);
  // A capsule put back gets a fresh stamp.
  q.push_front(std::move(e->capsule), t0 + std::chrono::seconds(5));
  EXPECT_EQ(q.front()->queued_at, t0 + std::chrono::seconds(5));
  EXPECT_EQ(ids(q), (std::vector<int>{1, 2}));
}

// A queue gives its memory back only when the connection reports it idle and empty, and takes
// capsules again in order after that, at either end.
TEST_F(SignalQueueTest, AQueueReleasedWhileIdleTakesCapsulesAgain) {
  SignalQueue q;
  q.release_idle();
  for (int round = 0; round < 2; ++round) {
    q.push_back(capsule(1), t0);
    q.push_back(capsule(2), t0);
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
    q.push_front(capsule(4), t0);
    q.push_back(capsule(5), t0);
    q.push_front(capsule(3), t0);
    EXPECT_EQ(ids(q), (std::vector<int>{3, 4, 5}));
    q.clear();
    EXPECT_TRUE(q.empty());
  }
}

}  // namespace signal_queue_test_file
