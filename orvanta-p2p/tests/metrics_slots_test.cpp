#include "orvanta-p2p/server/metrics_slots.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace metrics_slots_test_file {

namespace {

using orvanta_p2p::server::prometheus::ConnectionSlots;
// What the listener read of a connection.
enum class Sent { Nothing, Bytes, Request };
using namespace std::chrono_literals;

const common::Instant t0 = common::Instant::from_nanos(1'000'000'000'000);

// The slot table with named connections: `dropped` lists, in order, those whose slot or place was
// taken, `served` those that got a slot after waiting in the queue.
struct Table {
  ConnectionSlots slots;
  std::map<std::string, ConnectionSlots::SlotId> ids;
  std::vector<std::string> dropped;
  std::vector<std::string> served;
  // Those whose bytes wait unread: the listener has not read them yet.
  std::set<std::string> unread;
  common::Instant now = t0;

  // Whether it was served at once. `sent`: what the listener read of it right after (a connection
  // is admitted before anything of it is read).
  bool admit(const std::string& name, const char* source, Sent sent = Sent::Nothing) {
    const auto a = slots.admit(
        *common::SocketAddr::parse(source), now,
        [this, name](ConnectionSlots::Event e) {
          (e == ConnectionSlots::Event::Served ? served : dropped).push_back(name);
        },
        [this, name] { return unread.contains(name); });
    ids[name] = a.id;
    if (sent == Sent::Bytes) heard(name);
    if (sent == Sent::Request) answering(name);
    return a.served;
  }
  // `count` connections named prefix0, prefix1, ... from `source`.
  void fill(const std::string& prefix, const char* source, int count) {
    for (int i = 0; i < count; ++i) admit(prefix + std::to_string(i), source);
  }
  void heard(const std::string& name) {
    unread.erase(name);
    slots.heard(ids.at(name), now);
  }
  void answering(const std::string& name) {
    unread.erase(name);
    slots.request_received(ids.at(name), now);
  }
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
// for a fair time gives it up to a scrape (its request in at once), after the connections that
// have waited that long for a request.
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
    if (auto it = arrivals.find(at); it != arrivals.end())
      at_once.push_back(t.admit(it->second, "198.51.100.1:1", Sent::Request));
    t.slots.promote(t.now);
  }
  // new0 waits until the stalled answers have had their time (1 s); new1 takes at once the slot
  // of s5, which by then has waited that long for a request, new2 the next stalled answer's.
  EXPECT_EQ(at_once, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"s1", "s5", "s2"}));
  EXPECT_EQ(t.served, std::vector<std::string>{"new0"});
}

// What a client did decides who gives way. Every holder keeps its slot for the fair time; then
// holders that sent nothing go first, one by one (bytes that wait unread count as sent), and the
// queue serves a connection whose request is in before them. Holders that sent bytes (kept-alive
// scrapers between scrapes) keep their slots, however long they have waited, while any holder is
// silent; then the one waiting longest goes.
TEST(MetricsSlots, ConnectionsThatSentNothingGiveWayFirst) {
  Table t;
  for (int i = 0; i < 4; ++i) {
    const std::string k = fmt::format("k{}", i);
    t.admit(k, fmt::format("198.51.100.{}:1", i + 1).c_str(), Sent::Request);
    t.waiting(k);
  }
  for (int i = 0; i < 12; ++i) t.admit(fmt::format("s{}", i), fmt::format("192.0.2.{}:1", i + 1).c_str());
  t.now += 10ms;
  EXPECT_FALSE(t.admit("idle", "203.0.113.2:1"));
  EXPECT_FALSE(t.admit("scrape", "203.0.113.1:1", Sent::Request));
  EXPECT_EQ(t.slots.next_promotion(), t0 + ConnectionSlots::kFairTime);
  t.unread.insert("s0");
  t.advance(ConnectionSlots::kFairTime - 10ms - 1ns);
  EXPECT_TRUE(t.served.empty());
  t.advance(1ns);
  EXPECT_EQ(t.served, (std::vector<std::string>{"scrape", "idle"}));
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"s1", "s2"}));

  // Connections that send nothing take the slots of the ten that have had their fair time; the
  // next waits for theirs, though the scrapers have waited ten seconds.
  t.now += 10s;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.admit(fmt::format("n{}", i), fmt::format("192.0.2.{}:1", i + 100).c_str()));
  EXPECT_FALSE(t.admit("m", "192.0.2.200:1"));
  EXPECT_EQ(t.slots.next_promotion(), t.now + ConnectionSlots::kFairTime);
  t.advance(ConnectionSlots::kFairTime);
  EXPECT_EQ(t.served.back(), "m");
  EXPECT_EQ(t.dropped.back(), "n0");
  EXPECT_EQ(t.dropped.size(), 13u);
  for (const auto& d : t.dropped) EXPECT_TRUE((d.starts_with('s') && d != "s0") || d == "idle" || d == "n0") << d;

  // Once every holder has sent bytes, a newcomer takes the slot of the one waiting longest.
  for (int i = 1; i < 10; ++i) t.heard(fmt::format("n{}", i));
  t.heard("m");
  EXPECT_TRUE(t.admit("x", "192.0.2.201:1"));
  EXPECT_EQ(t.dropped.back(), "k0");
}

// Four sources fill the table and reconnect as fast as they can: each new connection takes the
// slot of one of its source's own with that slot's time, so the first slots still come free for a
// scrape at their fair time.
TEST(MetricsSlots, ReconnectingBuysASourceNoTime) {
  Table t;
  for (int source = 1; source <= 4; ++source)
    t.fill(fmt::format("c{}_", source), fmt::format("192.0.2.{}:1", source).c_str(), 4);
  EXPECT_FALSE(t.admit("scrape", "198.51.100.1:1", Sent::Request));
  for (int n = 0; t.now < t0 + ConnectionSlots::kFairTime; ++n, t.now += 1ms) {
    EXPECT_TRUE(t.admit(fmt::format("r{}", n), fmt::format("192.0.2.{}:1", n % 4 + 1).c_str()));
    EXPECT_EQ(t.slots.next_promotion(), t0 + ConnectionSlots::kFairTime);
  }
  t.slots.promote(t.now);
  EXPECT_EQ(t.served, std::vector<std::string>{"scrape"});
}

// A scrape whose request reaches the listener a little after its connect (a first segment
// retransmitted on a real path) while sources open connections that send nothing as fast as they
// can: it keeps its place in the queue while other sources hold more, and once its request is in
// takes a silent holder's slot at once and keeps it.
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
      const bool at_once = t.admit("scrape", "198.51.100.1:1");
      flood(delay);
      ASSERT_EQ(std::count(t.dropped.begin(), t.dropped.end(), "scrape"), 0) << what;
      t.heard("scrape");
      EXPECT_TRUE(at_once || std::count(t.served.begin(), t.served.end(), "scrape") == 1) << what;
      flood(2s);
      EXPECT_EQ(std::count(t.dropped.begin(), t.dropped.end(), "scrape"), 0) << what;
      EXPECT_LE(t.slots.size(), ConnectionSlots::kMaxConnections);
      EXPECT_LE(t.slots.queued(), ConnectionSlots::kMaxQueued);
    }
  }
}

// Sources open connections that send nothing at a steady rate, each closed by the listener at its
// request deadline (2 s from its accept) unless displaced first; they fill every slot and keep the
// queue full. A scraper connects (its request is read one flood connection later), or asks again
// on the connection it keeps: every scrape is answered, and the kept connection is never taken.
TEST(MetricsSlots, EveryScrapeIsServedBesideIdleConnectionsFromManySources) {
  enum class Scraper { NewConnection, FreshAddress, KeptAlive };
  struct Case {
    int sources;
    int per_second;  // connections a second from each
    common::Duration interval;
    Scraper scraper;
  };
  const Case cases[] = {
      {40, 1, 500ms, Scraper::NewConnection}, {40, 3, 500ms, Scraper::NewConnection},
      {64, 1, 500ms, Scraper::NewConnection}, {64, 3, 500ms, Scraper::NewConnection},
      {40, 5, 2s, Scraper::NewConnection},    {64, 3, 15s, Scraper::FreshAddress},
      {40, 1, 500ms, Scraper::KeptAlive},     {64, 3, 500ms, Scraper::KeptAlive},
      {200, 5, 500ms, Scraper::KeptAlive},
  };
  constexpr int kScrapes = 40;
  constexpr auto kRequestDeadline = 2s;
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} sources x {}/s, a scrape every {} ms, scraper {}", c.sources,
                                         c.per_second, c.interval / 1ms, int(c.scraper));
    ConnectionSlots slots;
    std::vector<common::SocketAddr> flooders;
    for (int i = 0; i < c.sources; ++i)
      flooders.push_back(*common::SocketAddr::parse(fmt::format("192.0.{}.{}:1", 2 + i / 250, i % 250 + 1)));
    common::Instant now = t0;
    std::multimap<common::Instant, ConnectionSlots::SlotId> closes;  // the listener's deadlines
    const auto step = common::Duration(1s) / (c.sources * c.per_second);
    int flooded = 0;
    const auto flood_one = [&] {
      for (auto it = closes.begin(); it != closes.end() && it->first <= now; it = closes.erase(it))
        slots.release(it->second, now);
      slots.promote(now);
      closes.emplace(now + kRequestDeadline, slots.admit(flooders[std::size_t(flooded % c.sources)], now, nullptr).id);
      ++flooded;
      now += step;
      ASSERT_LE(slots.size(), ConnectionSlots::kMaxConnections);
      ASSERT_LE(slots.queued(), ConnectionSlots::kMaxQueued);
    };
    while (now < t0 + 3s) flood_one();
    struct Scrape {
      ConnectionSlots::SlotId id = 0;
      bool served = false, dropped = false;
    };
    std::shared_ptr<Scrape> kept;
    int connects = 0;
    int answered = 0;
    for (int scrape = 0; scrape < kScrapes; ++scrape) {
      const auto scrape_at = now + c.interval;
      while (now < scrape_at) flood_one();
      if (kept && kept->served && !kept->dropped) {
        slots.heard(kept->id, now);
        slots.request_received(kept->id, now);
        slots.awaiting_request(kept->id, now);
        ++answered;
        continue;
      }
      auto state = std::make_shared<Scrape>();
      const auto source = c.scraper == Scraper::FreshAddress
                              ? fmt::format("198.51.{}.{}:1", 100 + scrape / 200, scrape % 200 + 1)
                              : std::string("198.51.100.1:1");
      const auto a = slots.admit(*common::SocketAddr::parse(source), now, [state](ConnectionSlots::Event e) {
        (e == ConnectionSlots::Event::Served ? state->served : state->dropped) = true;
      });
      ++connects;
      state->id = a.id;
      state->served = a.served;
      const common::Instant connected = now;
      // Its request is read after the next flood connection's accept.
      flood_one();
      if (!state->dropped) slots.request_received(state->id, now);
      while (!state->served && !state->dropped && now - connected < kRequestDeadline) flood_one();
      if (state->served && !state->dropped) {
        ++answered;
        slots.request_received(state->id, now);
        if (c.scraper == Scraper::KeptAlive) {
          slots.awaiting_request(state->id, now);
          kept = state;
        } else {
          slots.release(state->id, now);
        }
      } else {
        slots.release(state->id, now);
      }
    }
    EXPECT_EQ(answered, kScrapes) << what;
    if (c.scraper == Scraper::KeptAlive) EXPECT_EQ(connects, 1) << what;
  }
}

// The queue serves connections that have sent bytes first, then those of the sources with the
// fewest held and queued, then the earliest. When it overflows, a silent connection goes before
// one that has sent bytes, of the source with the most silent ones, the one that has waited
// longest: a host's flood pushes out only its own, and waits behind everyone else.
TEST(MetricsSlots, TheQueueServesWhoSentBytesFirstAndDropsTheSilentOfTheMost) {
  Table t;
  for (int i = 0; i < 16; ++i) t.admit(fmt::format("s{}", i), fmt::format("192.0.2.{}:1", i + 1).c_str());
  EXPECT_FALSE(t.admit("q1", "192.0.2.1:1"));    // its source holds a slot
  EXPECT_FALSE(t.admit("q17", "192.0.2.17:1"));  // holds none
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.admit(fmt::format("h{}", i), "203.0.113.1:1"));
  EXPECT_EQ(t.slots.queued(), ConnectionSlots::kMaxQueued);
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"h0", "h1", "h2", "h3", "h4", "h5"}));
  // Slots come free: the source with the fewest first, the host's flood last.
  t.release("s3");
  EXPECT_EQ(t.served, std::vector<std::string>{"q17"});
  t.release("s4");
  EXPECT_EQ(t.served, (std::vector<std::string>{"q17", "q1"}));
  t.release("s5");
  EXPECT_EQ(t.served, (std::vector<std::string>{"q17", "q1", "h6"}));
  // A queued connection that ends frees its place.
  t.release("h7");
  EXPECT_EQ(t.slots.queued(), ConnectionSlots::kMaxQueued - 4);

  // Every holder is answering. Queued connections that have sent bytes keep their places while a
  // silent one can go, and are served first.
  Table u;
  for (int i = 0; i < 16; ++i) {
    u.admit(fmt::format("s{}", i), fmt::format("192.0.2.{}:1", i + 1).c_str(), Sent::Request);
    u.answering(fmt::format("s{}", i));
  }
  EXPECT_FALSE(u.admit("silent", "198.51.100.1:1"));
  for (int i = 0; i < 15; ++i) {
    u.now += 1ms;
    EXPECT_FALSE(u.admit(fmt::format("h{}", i), "203.0.113.1:1", Sent::Bytes));
  }
  EXPECT_TRUE(u.dropped.empty());
  // A new connection is silent until its first bytes are read; its source's connections that
  // have sent bytes do not count against it, so the one silent longest goes.
  u.now += 1ms;
  EXPECT_FALSE(u.admit("h15", "203.0.113.1:1"));
  EXPECT_EQ(u.dropped, std::vector<std::string>{"silent"});
  EXPECT_FALSE(u.admit("x", "198.51.100.2:1"));
  EXPECT_EQ(u.dropped, (std::vector<std::string>{"silent", "h15"}));
  // Bytes that wait unread count as sent: then one of the host's goes, and the next time the
  // silent newcomer before it.
  u.unread.insert("x");
  u.now += 1ms;
  EXPECT_FALSE(u.admit("y", "198.51.100.3:1"));
  EXPECT_FALSE(u.admit("z", "198.51.100.4:1"));
  EXPECT_EQ(u.dropped, (std::vector<std::string>{"silent", "h15", "h0", "y"}));
  u.answering("x");
  u.release("s0");
  u.release("s1");
  EXPECT_EQ(u.served, (std::vector<std::string>{"x", "h1"}));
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
