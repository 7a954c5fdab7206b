#include "orvanta-p2p/server/metrics_slots.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace metrics_slots_test_file {

namespace {

using orvanta_p2p::server::prometheus::ConnectionSlots;
using namespace std::chrono_literals;

const common::Instant t0 = common::Instant::from_nanos(1'000'000'000'000);

// The slot table with named connections: `dropped` lists, in order, those whose slot or place was
// taken, `served` those that got a slot after waiting in the queue.
struct Table {
  ConnectionSlots slots;
  std::map<std::string, ConnectionSlots::SlotId> ids;
  std::vector<std::string> dropped;
  std::vector<std::string> served;
  common::Instant now = t0;

  // Whether it was served at once.
  bool admit(const std::string& name, const char* source) {
    const auto a = slots.admit(*common::SocketAddr::parse(source), now, [this, name](ConnectionSlots::Event e) {
      (e == ConnectionSlots::Event::Served ? served : dropped).push_back(name);
    });
    ids[name] = a.id;
    return a.served;
  }
  // `count` connections named prefix0, prefix1, ... from `source`.
  void fill(const std::string& prefix, const char* source, int count) {
    for (int i = 0; i < count; ++i) admit(prefix + std::to_string(i), source);
  }
  void answering(const std::string& name) { slots.request_received(ids.at(name), now); }
  void wrote(const std::string& name) { slots.wrote(ids.at(name), now); }
  void waiting(const std::string& name) { slots.awaiting_request(ids.at(name), now); }
  void release(const std::string& name) { slots.release(ids.at(name), now); }
  void advance(common::Duration d) {
    now += d;
    slots.promote(now);
  }
};

TEST(MetricsSlots, OneSourceHoldsAtMostFourTakingItsOwnLongestWaiting) {
  Table t;
  t.fill("a", "192.0.2.1:1", 4);
  // The fifth from that address takes the slot of its first, not room left in the table.
  EXPECT_TRUE(t.admit("a4", "192.0.2.1:2"));
  EXPECT_EQ(t.dropped, std::vector<std::string>{"a0"});
  EXPECT_EQ(t.slots.size(), 4u);
  // Another address is unaffected.
  t.fill("b", "192.0.2.2:1", 4);
  EXPECT_EQ(t.dropped.size(), 1u);
  EXPECT_EQ(t.slots.size(), 8u);
  // Its own answering connections go after its waiting ones, the longest answering first.
  for (const char* name : {"a2", "a3", "a1", "a4"}) {
    t.now += 1ms;
    t.answering(name);
  }
  t.admit("a5", "192.0.2.1:1");
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"a0", "a2"}));
}

TEST(MetricsSlots, WhatCountsAsOneSource) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1:1", "192.0.2.1:9", true},
      {"192.0.2.1:1", "192.0.2.2:1", false},
      {"192.0.2.1:1", "[::ffff:192.0.2.1]:1", true},  // an IPv4 client of a dual-stack listener
      {"[2001:db8:0:1::1]:1", "[2001:db8:0:1:ffff::7]:1", true},  // one /64
      {"[2001:db8:0:1::1]:1", "[2001:db8:0:2::1]:1", false},
  };
  for (const auto& c : cases) {
    Table t;
    t.fill("x", c.first, 4);
    t.admit("y", c.second);
    EXPECT_EQ(t.dropped.size(), c.same ? 1u : 0u) << c.first << " " << c.second;
  }
}

// Sixteen sources hold a slot each: a newcomer waits in the queue until one of them has waited a
// fair time for its request, and then takes the slot of the one that has waited longest.
TEST(MetricsSlots, EvenlyHeldSlotsAreTakenOnlyAfterAFairTime) {
  Table t;
  for (int i = 0; i < 16; ++i) t.admit(fmt::format("s{}", i), fmt::format("192.0.2.{}:1", i + 1).c_str());
  t.now += 100ms;
  t.answering("s0");  // asked, and is answered
  t.now += 100ms;
  EXPECT_FALSE(t.admit("new", "198.51.100.1:1"));
  EXPECT_EQ(t.slots.queued(), 1u);
  EXPECT_EQ(t.slots.next_promotion(), t0 + ConnectionSlots::kFairTime);
  t.advance(ConnectionSlots::kFairTime - 200ms - 1ns);
  EXPECT_TRUE(t.dropped.empty());
  t.advance(1ns);
  EXPECT_EQ(t.dropped, std::vector<std::string>{"s1"});
  EXPECT_EQ(t.served, std::vector<std::string>{"new"});
  EXPECT_EQ(t.slots.size(), 16u);
  EXPECT_EQ(t.slots.queued(), 0u);
  EXPECT_EQ(t.slots.next_promotion(), std::nullopt);
}

// An answer that a client takes, however slowly, keeps its slot; one whose writes have stalled
// for a fair time gives it up, after the connections that have waited that long for a request.
TEST(MetricsSlots, AnAnswerLosesItsSlotOnlyOnceItsWritesStall) {
  Table t;
  for (int i = 0; i < 16; ++i) {
    t.admit(fmt::format("s{}", i), fmt::format("192.0.2.{}:1", i + 1).c_str());
    t.answering(fmt::format("s{}", i));
  }
  // Every 100 ms s0 takes some of its answer; s5 took all of its answer at 500 ms and waits.
  const std::map<common::Duration, std::string> arrivals = {{900ms, "new0"}, {1600ms, "new1"}, {1700ms, "new2"}};
  std::vector<bool> at_once;
  for (auto at = 100ms; at <= 2500ms; at += 100ms) {
    t.now = t0 + at;
    t.wrote("s0");
    if (at == 500ms) t.waiting("s5");
    if (auto it = arrivals.find(at); it != arrivals.end()) at_once.push_back(t.admit(it->second, "198.51.100.1:1"));
    t.slots.promote(t.now);
  }
  // new0 waits until the stalled answers have had their time (1 s); new1 takes at once the slot
  // of s5, which by then has waited that long for a request, new2 the next stalled answer's.
  EXPECT_EQ(at_once, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"s1", "s5", "s2"}));
  EXPECT_EQ(t.served, std::vector<std::string>{"new0"});
}

// A full table held unevenly: a connection from a source holding fewer takes, at once, the slot
// of one waiting for a request from the source holding the most, while that holds two more.
TEST(MetricsSlots, ASourceHoldingTwoMoreGivesUpAWaitingSlotAtOnce) {
  Table t;
  t.fill("a", "192.0.2.1:1", 4);
  t.fill("b", "192.0.2.2:1", 4);
  t.fill("c", "192.0.2.3:1", 4);
  t.fill("d", "192.0.2.4:1", 4);
  // a0 answers a request, a1 got its answer and waits again: a2 has waited longest of a's.
  t.now += 10ms;
  t.answering("a0");
  t.answering("a1");
  t.waiting("a1");
  EXPECT_TRUE(t.admit("e0", "192.0.2.5:1"));
  EXPECT_TRUE(t.admit("e1", "192.0.2.5:1"));
  EXPECT_TRUE(t.admit("e2", "192.0.2.5:1"));
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"a2", "b0", "c0"}));
  // e holds 3 now, d 4, the others 3: nobody holds two more than e.
  EXPECT_FALSE(t.admit("e3", "192.0.2.5:1"));
  // A newcomer holding none takes from d; holding one, from a source holding 3, the longest waiting.
  EXPECT_TRUE(t.admit("f0", "192.0.2.6:1"));
  EXPECT_TRUE(t.admit("f1", "192.0.2.6:1"));
  EXPECT_FALSE(t.admit("f2", "192.0.2.6:1"));
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"a2", "b0", "c0", "d0", "a3"}));
  // Answers are not cut for it: a source holding only answering connections keeps them.
  Table u;
  u.fill("a", "192.0.2.1:1", 4);
  for (int i = 0; i < 4; ++i) u.answering("a" + std::to_string(i));
  for (int i = 0; i < 12; ++i) u.admit(fmt::format("s{}", i), fmt::format("192.0.2.{}:1", i + 2).c_str());
  EXPECT_FALSE(u.admit("f", "198.51.100.1:1"));
  EXPECT_TRUE(u.dropped.empty());
}

// A scrape that sends its request a little late keeps its slot while sources open idle
// connections as fast as they can; one host cannot keep it from a slot either. It may wait in the
// queue, but gets a slot within its request deadline (2 s), and keeps it until its request is in.
TEST(MetricsSlots, ALateScrapeBesideAFloodOfIdleConnections) {
  for (int sources : {1, 4, 16, 40}) {
    for (auto delay : {100ms, 300ms}) {
      const std::string what = fmt::format("{} sources, request after {} ms", sources, delay.count());
      Table t;
      int n = 0;
      // Each source connects every 2 ms, in turn; what it connected stays idle.
      const auto flood = [&](common::Duration d) {
        for (const auto end = t.now + d; t.now < end; t.now += common::Duration(2ms) / sources) {
          t.slots.promote(t.now);
          t.admit(fmt::format("f{}", n), fmt::format("192.0.2.{}:1", n % sources + 1).c_str());
          ++n;
        }
      };
      flood(2s);
      const common::Instant connected = t.now;
      const auto served = [&] { return std::find(t.served.begin(), t.served.end(), "scrape") != t.served.end(); };
      const bool at_once = t.admit("scrape", "198.51.100.1:1");
      flood(delay);
      while (!at_once && !served() && t.now - connected < 2s) flood(10ms);
      ASSERT_TRUE(at_once || served()) << what;
      EXPECT_EQ(std::count(t.dropped.begin(), t.dropped.end(), "scrape"), 0) << what;
      EXPECT_LE(t.slots.size(), ConnectionSlots::kMaxConnections);
      EXPECT_LE(t.slots.queued(), ConnectionSlots::kMaxQueued);
    }
  }
}

// Sources that open idle connections at a steady rate, each closed by the listener once its
// request deadline (2 s from its accept) has passed, fill every slot and keep the queue full. A
// scraper whose address connects once a scrape interval is served every time: it pushes one of
// theirs out of the queue rather than itself, and is served first, as its address opened the
// fewest connections lately. So is one whose address is new each time.
TEST(MetricsSlots, EveryScrapeIsServedBesideIdleConnectionsFromManySources) {
  struct Case {
    int sources;
    int per_second;  // connections a second from each
    bool fresh_scraper;
  };
  const Case cases[] = {{40, 5, false}, {64, 3, false}, {40, 5, true}, {64, 3, true}};
  constexpr int kScrapes = 20;
  constexpr auto kScrapeInterval = 15s;
  constexpr auto kRequestDeadline = 2s;
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} sources x {}/s{}", c.sources, c.per_second, c.fresh_scraper ? ", fresh" : "");
    ConnectionSlots slots;
    std::vector<common::SocketAddr> flooders;
    for (int i = 0; i < c.sources; ++i) flooders.push_back(*common::SocketAddr::parse(fmt::format("192.0.2.{}:1", i + 1)));
    common::Instant now = t0;
    std::multimap<common::Instant, ConnectionSlots::SlotId> closes;  // the listener's deadlines
    const auto step = common::Duration(1s) / (c.sources * c.per_second);
    int flooded = 0;
    int answered = 0;
    for (int scrape = 0; scrape < kScrapes; ++scrape) {
      // The flood runs on between scrapes; the scrape comes at another point of its round each time.
      const auto scrape_at = now + kScrapeInterval - common::Duration(step * (scrape % 7));
      struct Scrape {
        bool served = false, dropped = false;
      } state;
      std::optional<ConnectionSlots::SlotId> scraper;
      common::Instant connected{};
      while (true) {
        for (auto it = closes.begin(); it != closes.end() && it->first <= now; it = closes.erase(it))
          slots.release(it->second, now);
        slots.promote(now);
        if (!scraper && now >= scrape_at) {
          const auto source = c.fresh_scraper ? fmt::format("198.51.{}.{}:1", 100 + scrape / 200, scrape % 200 + 1)
                                              : std::string("198.51.100.1:1");
          const auto a = slots.admit(*common::SocketAddr::parse(source), now, [&](ConnectionSlots::Event e) {
            (e == ConnectionSlots::Event::Served ? state.served : state.dropped) = true;
          });
          scraper = a.id;
          state.served = state.served || a.served;
          connected = now;
        }
        if (scraper && (state.served || state.dropped || now - connected >= kRequestDeadline)) break;
        const auto a = slots.admit(flooders[std::size_t(flooded % c.sources)], now, nullptr);
        closes.emplace(now + kRequestDeadline, a.id);
        ++flooded;
        now += step;
        ASSERT_LE(slots.size(), ConnectionSlots::kMaxConnections);
        ASSERT_LE(slots.queued(), ConnectionSlots::kMaxQueued);
      }
      if (state.served) {
        // Its request is in at once, and its answer read.
        ++answered;
        slots.request_received(*scraper, now);
        slots.release(*scraper, now);
      } else {
        slots.release(*scraper, now);
      }
    }
    EXPECT_EQ(answered, kScrapes) << what;
  }
}

// Sources are remembered up to a bound; past it the quietest half is forgotten, never a source
// that opens connections often.
TEST(MetricsSlots, ManySourcesForgetTheQuietestAndKeepAFloodingOne) {
  ConnectionSlots slots;
  common::Instant now = t0;
  const auto flooder = *common::SocketAddr::parse("203.0.113.1:1");
  for (int i = 0; i < 40; ++i) slots.release(slots.admit(flooder, now, nullptr).id, now);
  for (int i = 0; i < 5000; ++i) {
    const auto one_off = *common::SocketAddr::parse(fmt::format("10.{}.{}.1:1", i / 256, i % 256));
    slots.release(slots.admit(one_off, now, nullptr).id, now);
    now += 1ms;
    ASSERT_LE(slots.remembered_sources(), ConnectionSlots::kRememberedSources);
  }
  // 40 connections, 5 s ago: halved by 5/16.
  EXPECT_NEAR(slots.recent_from(flooder, now), 40 * std::exp2(-5.0 / 16), 0.01);
  EXPECT_EQ(slots.recent_from(*common::SocketAddr::parse("10.0.0.1:1"), now), 0) << "the first one-off is forgotten";
}

// The queue: sources holding the fewest slots first, then the earliest; when it overflows the
// latest of the source with the most in it goes, so one host's flood does not push others out.
TEST(MetricsSlots, TheQueueServesTheFewestHeldFirstAndDropsFromTheMost) {
  Table t;
  for (int i = 0; i < 16; ++i) t.admit(fmt::format("s{}", i), fmt::format("192.0.2.{}:1", i + 1).c_str());
  EXPECT_FALSE(t.admit("q1", "192.0.2.1:1"));    // its source holds a slot
  EXPECT_FALSE(t.admit("q17", "192.0.2.17:1"));  // holds none, but nobody holds two
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.admit(fmt::format("h{}", i), "203.0.113.1:1"));
  EXPECT_EQ(t.slots.queued(), ConnectionSlots::kMaxQueued);
  // Only the flooding host lost places in the queue, its latest ones.
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"h14", "h15", "h16", "h17", "h18", "h19"}));
  // A slot comes free: the queued source holding none gets it first, the earliest of those.
  t.release("s3");
  EXPECT_EQ(t.served, std::vector<std::string>{"q17"});
  t.release("s4");
  EXPECT_EQ(t.served, (std::vector<std::string>{"q17", "h0"}));
  // A queued connection that ends frees its place.
  t.release("q1");
  EXPECT_EQ(t.slots.queued(), ConnectionSlots::kMaxQueued - 3);
}

TEST(MetricsSlots, TheEndOfADisplacedConnectionFreesNothing) {
  Table t;
  t.fill("a", "192.0.2.1:1", 4);
  t.admit("a4", "192.0.2.1:1");
  ASSERT_EQ(t.dropped, std::vector<std::string>{"a0"});
  t.release("a0");
  EXPECT_EQ(t.slots.size(), 4u);
  // Its slot now belongs to a4: still counted for the source.
  t.admit("a5", "192.0.2.1:1");
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"a0", "a1"}));
}

}  // namespace

}  // namespace metrics_slots_test_file
