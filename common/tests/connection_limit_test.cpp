// The connections of a process over all its transports, and each source's part of them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/connection_limit.hpp"
#include "common/log_budget.hpp"
#include "common/testing/log_capture.hpp"

namespace connection_limit_test_file {

using common::ConnectionLimit;
using common::ConnectionSlot;
using common::IpAddr;
using common::SocketAddr;

SocketAddr at(const char* text) { return *SocketAddr::parse(text); }

// Below half of the limit a source takes any number of slots (many peers behind one address);
// from half on, a source that holds its share gets none, while other sources (an IPv6 /64 is one)
// still do, up to the limit. A slot that goes gives its place back.
TEST(ConnectionLimit, ASourceIsHeldToItsShareOnceHalfIsTaken) {
  auto limit = ConnectionLimit::create(64);
  ASSERT_EQ(limit->share(), 2u);
  std::vector<ConnectionSlot> slots;
  auto take = [&](const char* from) {
    ConnectionSlot s = limit->take(at(from));
    const bool got = bool(s);
    if (got) slots.push_back(std::move(s));
    return got;
  };
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(take(i % 2 ? "192.0.2.7:1000" : "192.0.2.7:2000")) << i;
  EXPECT_EQ(limit->held_by(at("192.0.2.7:9")), 32u);
  EXPECT_FALSE(limit->admits(at("192.0.2.7:3000")));
  EXPECT_FALSE(take("192.0.2.7:3000"));
  EXPECT_FALSE(take("[::ffff:192.0.2.7]:3000"));  // the same host over a dual-stack socket

  EXPECT_TRUE(take("192.0.2.8:1"));
  EXPECT_TRUE(take("192.0.2.8:2"));
  EXPECT_FALSE(take("192.0.2.8:3"));
  EXPECT_TRUE(take("[2001:db8:0:1::5]:1"));
  EXPECT_TRUE(take("[2001:db8:0:1::6]:1"));
  EXPECT_FALSE(take("[2001:db8:0:1::7]:1"));
  EXPECT_TRUE(take("[2001:db8:0:2::5]:1"));
  EXPECT_EQ(limit->in_use(), 37u);

  // Up to the limit, then nobody.
  for (int i = 0; limit->in_use() < 64; ++i) ASSERT_TRUE(take(("198.51.100." + std::to_string(i) + ":1").c_str()));
  EXPECT_FALSE(take("203.0.113.1:1"));
  slots.pop_back();
  EXPECT_EQ(limit->in_use(), 63u);
  EXPECT_TRUE(take("203.0.113.1:1"));

  // Below half again, the first source takes more.
  slots.erase(slots.begin() + 32, slots.end());
  EXPECT_EQ(limit->in_use(), 32u);
  EXPECT_FALSE(take("192.0.2.7:3000"));
  slots.pop_back();
  EXPECT_TRUE(take("192.0.2.7:3000"));
  slots.clear();
  EXPECT_EQ(limit->in_use(), 0u);
  EXPECT_EQ(limit->held_by(at("192.0.2.7:9")), 0u);
}

// A slot moved keeps one place; one assigned over gives its own back first; a small limit still
// lets each source have one.
TEST(ConnectionLimit, SlotsMoveAndGiveBackOnce) {
  auto limit = ConnectionLimit::create(3);
  EXPECT_EQ(limit->share(), 1u);
  ConnectionSlot a = limit->take(at("192.0.2.7:1"));
  ConnectionSlot b = limit->take(at("192.0.2.7:2"));  // below half (2 of 3)
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(limit->take(at("192.0.2.7:3")));  // from half on, it holds more than its share
  ConnectionSlot moved = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(limit->in_use(), 2u);
  moved = std::move(b);
  EXPECT_EQ(limit->in_use(), 1u);
  moved.release();
  moved.release();
  EXPECT_EQ(limit->in_use(), 0u);
  EXPECT_TRUE(limit->take(at("192.0.2.9:1")));
}

// Every refusal counts by its reason, whether `take` found it or a holder's look (`admits`, for
// a refusal before anything is taken); it is said at WARN, a few lines a second and then a count
// of those held back, never a line per refusal.
TEST(ConnectionLimit, RefusalsCountByReasonAndWarnAFewTimesASecond) {
  auto& logs = common::testing::LogCapture::start("warn");
  auto limit = ConnectionLimit::create(4, {"limit::test", "test limit reached", "test limit: source at its share"});
  using common::HoldBack;
  std::vector<ConnectionSlot> held;
  for (const char* from : {"192.0.2.7:1", "192.0.2.7:2"}) held.push_back(limit->take(at(from)));
  EXPECT_FALSE(limit->take(at("192.0.2.7:3")));
  EXPECT_EQ(limit->refused(HoldBack::SourceShare), 1u);
  EXPECT_EQ(logs.count("WARN limit::test: test limit: source at its share source=192.0.2.7 asked=1 source_holds=2 "
                       "share=1 held=2 capacity=4"),
            1u);
  for (const char* from : {"192.0.2.8:1", "192.0.2.9:1"}) held.push_back(limit->take(at(from)));
  const common::Instant t0 = common::Instant::now();
  ASSERT_FALSE(limit->admits(at("192.0.2.10:1")));
  for (int i = 0; i < 1000; ++i) limit->refuse(at("192.0.2.10:1"), t0);
  EXPECT_EQ(limit->refused(HoldBack::Full), 1000u);
  EXPECT_EQ(limit->refused(HoldBack::SourceShare), 1u);
  // A few of them (one of the second's few may have gone to the line of the other reason).
  const std::size_t written = logs.count("test limit reached");
  EXPECT_GE(written, common::log::SharedLogBudget::kPerSecond - 1);
  EXPECT_LE(written, common::log::SharedLogBudget::kPerSecond);
  limit->refuse(at("192.0.2.10:1"), t0 + std::chrono::seconds(1));
  EXPECT_EQ(logs.count("log lines suppressed: too many like the next one message=test limit reached suppressed=" +
                       std::to_string(1000 - written)),
            1u);
  EXPECT_EQ(limit->in_use(), 4u);
}

// The limit is a budget of one unit a connection with half of it open: it decides as the rule it
// states, counted plainly (refuse at `max`; from half of it on, refuse a source at its share), for
// random takes and give-backs from a few sources over limits of several sizes.
TEST(ConnectionLimit, DecidesAsItsRuleOverRandomTakesAndGiveBacks) {
  uint64_t state = 7;  // a fixed sequence: the same cases on every run
  auto rng = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return std::size_t(state >> 33);
  };
  for (std::size_t max : {1u, 2u, 3u, 5u, 33u, 64u, 100u}) {
    auto limit = ConnectionLimit::create(max);
    const std::size_t share = std::max<std::size_t>(1, max / 32);
    std::size_t in_use = 0;
    std::map<std::size_t, std::size_t> by_source;
    std::vector<std::pair<std::size_t, ConnectionSlot>> slots;
    for (int step = 0; step < 20000; ++step) {
      const std::size_t source = rng() % 6;
      const SocketAddr from(IpAddr::v4(192, 0, 2, uint8_t(source)), uint16_t(1000 + step % 7));
      const bool want = in_use < max && (in_use < max - max / 2 || by_source[source] < share);
      if (slots.empty() || rng() % 2) {
        ASSERT_EQ(limit->admits(from), want) << max << " " << step;
        ConnectionSlot slot = limit->take(from);
        ASSERT_EQ(bool(slot), want) << max << " " << step;
        if (slot) {
          ++in_use;
          ++by_source[source];
          slots.emplace_back(source, std::move(slot));
        }
      } else {
        const std::size_t i = rng() % slots.size();
        --in_use;
        --by_source[slots[i].first];
        slots.erase(slots.begin() + std::ptrdiff_t(i));
      }
      ASSERT_EQ(limit->in_use(), in_use);
      ASSERT_EQ(limit->held_by(from), by_source[source]);
    }
  }
}

}  // namespace connection_limit_test_file
