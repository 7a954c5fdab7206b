// The places of handshakes in progress: free, anyone gets one; full, a newcomer takes the place of
// a peer that sent nothing, else of the one silent longest.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/async/waker.hpp"
#include "common/handshake_places.hpp"
#include "common/log_budget.hpp"
#include "common/testing/counting_waker.hpp"
#include "common/testing/log_capture.hpp"

namespace handshake_places_test_file {

using common::Eviction;
using common::HandshakePlace;
using common::HandshakePlaces;
using common::Instant;
using common::SocketAddr;
using std::chrono::milliseconds;

SocketAddr at(const std::string& host, int port = 1) { return *SocketAddr::parse(host + ":" + std::to_string(port)); }

using common::testing::CountingWaker;

// While places are free, one source takes every one of them (many peers behind one address). Full,
// a newcomer takes, in this order: the oldest place whose peer sent nothing for 50 ms; else the
// place whose peer has been silent longest ("stopped" from `stopped` on; one that sent nothing
// counting from its taking), however many places its source holds. The holder whose place went
// is told why and woken; its going gives nothing back, a live place's going does.
TEST(HandshakePlaces, ANewcomerTakesThePlaceOfAPeerThatSentNothingElseOfTheLongestSilent) {
  const Instant t0 = Instant::from_nanos(1'000'000'000);
  auto cell = std::make_shared<CountingWaker>();
  const common::async::Waker waker(cell);

  {
    // Free: one address takes all four. Full: a newcomer, from that address or another, takes the
    // longest-silent place, whatever its source holds.
    auto places = HandshakePlaces::create(4);
    std::vector<HandshakePlace> nat;
    for (int i = 0; i < 4; ++i) {
      nat.push_back(places->take(at("10.0.0.1", 1000 + i), t0 + milliseconds(i), true));
      ASSERT_TRUE(nat.back()) << i;
    }
    nat[0].heard(t0 + milliseconds(500));  // now its second-oldest is the longest silent
    HandshakePlace same = places->take(at("10.0.0.1", 2000), t0 + milliseconds(600), true);
    ASSERT_TRUE(same);
    EXPECT_EQ(nat[1].evicted(), Eviction::LongestSilent);
    HandshakePlace other = places->take(at("10.0.0.2"), t0 + milliseconds(700), true);
    ASSERT_TRUE(other);
    EXPECT_EQ(nat[2].evicted(), Eviction::LongestSilent);
    EXPECT_FALSE(nat[0].evicted());
    EXPECT_FALSE(nat[3].evicted());
    EXPECT_EQ(places->held_by(at("10.0.0.1")), 3u);
    EXPECT_EQ(places->refused(), 0u);
  }

  auto places = HandshakePlaces::create(6, {}, std::chrono::seconds(3));
  std::map<std::string, HandshakePlace> held;
  auto take = [&](const std::string& name, const std::string& host, Instant now, bool heard) {
    HandshakePlace p = places->take(at(host), now, heard);
    const bool got = bool(p);
    if (got) {
      EXPECT_FALSE(p.poll_evicted(waker)) << name;
      held[name] = std::move(p);
    }
    return got;
  };
  auto ms = [&](int n) { return t0 + milliseconds(n); };
  // An honest address with three handshakes under way (heard again at 200 ms), a peer heard once
  // that went quiet, and two bare connections just accepted.
  for (const char* n : {"a1", "a2", "a3"}) ASSERT_TRUE(take(n, "10.0.0.1", t0, true));
  ASSERT_TRUE(take("c1", "10.0.0.9", t0, true));
  for (const char* n : {"a1", "a2", "a3"}) held[n].heard(ms(200));
  ASSERT_TRUE(take("b1", "10.0.0.2", ms(210), false));
  ASSERT_TRUE(take("b2", "10.0.0.3", ms(211), false));
  EXPECT_EQ(places->in_use(), 6u);
  EXPECT_TRUE(places->full());

  // Within 50 ms of its accept a connection's first bytes may be on their way: it is not yet one
  // that sent nothing, and the place silent longest goes (c1's, silent since t0).
  ASSERT_TRUE(take("n1", "10.0.0.5", ms(230), true));
  EXPECT_EQ(held["c1"].poll_evicted(waker), Eviction::LongestSilent);
  EXPECT_EQ(cell->count, 1);
  // (a) The oldest that sent nothing for 50 ms, whoever comes, even from the address holding most.
  ASSERT_TRUE(take("n2", "10.0.0.1", ms(270), true));
  EXPECT_EQ(held["b1"].poll_evicted(waker), Eviction::SentNothing);
  EXPECT_EQ(cell->count, 2);
  held["b2"].heard(ms(280));
  EXPECT_EQ(places->evicted(Eviction::SentNothing), 1u);
  EXPECT_EQ(places->held_by(at("10.0.0.1")), 4u);

  // Everyone heard lately: the place silent longest goes (n1, heard at 230 ms, then b2, at
  // 280 ms), not one of the address holding most whose peers keep answering.
  for (const char* n : {"a1", "a2", "a3", "n2"}) held[n].heard(ms(460));
  ASSERT_TRUE(take("n3", "10.0.0.6", ms(500), true));
  EXPECT_EQ(held["n1"].evicted(), Eviction::LongestSilent);
  ASSERT_TRUE(take("n4", "10.0.0.1", ms(510), true));
  EXPECT_EQ(held["b2"].evicted(), Eviction::LongestSilent);
  for (const char* n : {"a1", "a2", "a3", "n2", "n3"}) EXPECT_FALSE(held[n].evicted()) << n;
  EXPECT_EQ(places->evicted(Eviction::LongestSilent), 3u);

  // (b) Silent for 3 s: "stopped", the longest silent first (a1, a2, a3 and n2 went quiet at
  // 460 ms, in that order).
  const Instant late = ms(3460);
  ASSERT_TRUE(take("n5", "10.0.0.7", late, true));
  EXPECT_EQ(held["a1"].evicted(), Eviction::Stopped);
  ASSERT_TRUE(take("n6", "10.0.0.7", late, true));
  EXPECT_EQ(held["a2"].evicted(), Eviction::Stopped);
  EXPECT_EQ(places->evicted(Eviction::Stopped), 2u);
  EXPECT_EQ(places->refused(), 0u);

  // A place is stamped again only a sixteenth of the silence that makes a peer stopped (187.5 ms
  // of 3 s) after it was last: a peer heard sooner counts as heard then.
  {
    auto quick = HandshakePlaces::create(2, {}, std::chrono::seconds(3));
    HandshakePlace p1 = quick->take(at("10.0.1.1"), late, true);
    HandshakePlace p2 = quick->take(at("10.0.1.2"), late + milliseconds(1), true);
    p1.heard(late + milliseconds(187));  // not stamped: too soon
    HandshakePlace p3 = quick->take(at("10.0.1.3"), late + milliseconds(190), true);
    EXPECT_EQ(p1.evicted(), Eviction::LongestSilent);
    p2.heard(late + milliseconds(191));  // stamped: now silent for less than p3
    HandshakePlace p4 = quick->take(at("10.0.1.4"), late + milliseconds(200), true);
    EXPECT_EQ(p3.evicted(), Eviction::LongestSilent);
    EXPECT_FALSE(p2.evicted());
  }

  // A place that went gives nothing back; a live one does; a stamp on a place that went does
  // nothing.
  held["a1"].heard(late + milliseconds(9));
  held.erase("a1");
  EXPECT_EQ(places->in_use(), 6u);
  held.erase("n5");
  EXPECT_EQ(places->in_use(), 5u);
  EXPECT_EQ(places->held_by(at("10.0.0.7")), 1u);
  held.clear();
  EXPECT_EQ(places->in_use(), 0u);
  EXPECT_EQ(places->held_by(at("10.0.0.7")), 0u);
  EXPECT_FALSE(places->full());
}

// A newcomer that has proven nothing (not even its address) takes no one's place: refused when
// all are taken, as one its holder turns away itself; each refusal and each place taken is
// counted and said at WARN, a few lines a second and then a count; a place taken is said at DEBUG
// every time, naming the peer whose handshake it was and why.
TEST(HandshakePlaces, RefusalsAndPlacesTakenAreCountedAndSaid) {
  auto& logs = common::testing::LogCapture::start("debug");
  auto places = HandshakePlaces::create(2, {"places::test", "test places", "test places full", "test place taken"});
  const Instant t0 = Instant::from_nanos(1'000'000'000);
  HandshakePlace bare = places->take(at("192.0.2.7", 4000), t0, false);
  HandshakePlace live = places->take(at("192.0.2.8", 4000), t0, true);
  EXPECT_FALSE(places->take(at("192.0.2.9"), t0, true, /*may_evict=*/false));
  places->refuse(at("192.0.2.9"), t0);
  EXPECT_EQ(places->refused(), 2u);
  EXPECT_FALSE(bare.evicted());
  EXPECT_EQ(logs.count("WARN places::test: test places full limit=test places source=192.0.2.9 source_holds=0 held=2 "
                       "places=2"),
            2u);

  HandshakePlace newcomer = places->take(at("192.0.2.10", 5000), t0 + milliseconds(1500), true);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(bare.evicted(), Eviction::SentNothing);
  const std::string fields =
      " limit=test places reason=sent_nothing closed=192.0.2.7:4000 silent_ms=1500 closed_source_holds=1 "
      "for=192.0.2.10:5000 source_holds=1 places=2";
  EXPECT_EQ(logs.count("DEBUG places::test: a handshake's place went to a newcomer" + fields), 1u);
  EXPECT_EQ(logs.count("WARN places::test: test place taken" + fields), 1u);

  // A flood of them: every one counted and at DEBUG, a few at WARN.
  std::vector<HandshakePlace> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(places->take(at("192.0.2." + std::to_string(20 + i)), t0 + milliseconds(1500), true));
    ASSERT_TRUE(flood.back());
  }
  EXPECT_EQ(places->evicted(Eviction::LongestSilent), 100u);
  EXPECT_EQ(logs.count("a handshake's place went to a newcomer"), 101u);
  EXPECT_LE(logs.count("WARN places::test: test place taken"), common::log::SharedLogBudget::kPerSecond);
}

// Over random takes (peers heard at once or not), stamps, give-backs and the passing of time,
// from one source that floods, a few that come now and then and many that come once, the places
// decide exactly as the rule, counted plainly: a newcomer is never refused, and the one place
// that goes is the rule's, for the rule's reason (bare connections younger than 50 ms among them).
TEST(HandshakePlaces, DecideAsTheRuleOverRandomTakesStampsAndGiveBacks) {
  uint64_t state = 11;  // a fixed sequence: the same cases on every run
  auto rng = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return std::size_t(state >> 33);
  };
  const auto stopped = std::chrono::seconds(3);
  std::array<uint64_t, common::kEvictionKinds> seen{};
  for (std::size_t max : {1u, 2u, 6u, 16u, 64u}) {
    SCOPED_TRACE(max);
    auto places = HandshakePlaces::create(max, {}, stopped);
    struct Live {
      int source;
      bool heard;
      Instant quiet_since;
      uint64_t taken;  // its order among the takes
      HandshakePlace place;
      std::optional<Instant> stamped;  // a stamp within stopped / 16 of it is not taken
    };
    std::vector<Live> live;
    Instant now = Instant::from_nanos(1'000'000'000);
    uint64_t takes = 0;
    int next_once = 1000;
    for (int step = 0; step < 6000; ++step) {
      // Phases: bare connections and slow time (places that sent nothing or stopped), peers that
      // all answer quickly (the longest silent), and a mix.
      const int phase = step / 500 % 3;
      const std::size_t pause = phase == 0 ? 1500 : phase == 1 ? 5 : 100;
      const std::size_t mute_in_10 = phase == 0 ? 5 : phase == 1 ? 0 : 1;
      // Strictly later at every step: no two stamps at one instant, so "longest silent" is one.
      now += milliseconds(1 + rng() % pause);
      const std::size_t what = rng() % 10;
      if (!live.empty() && what < 2) {
        live.erase(live.begin() + std::ptrdiff_t(rng() % live.size()));
      } else if (!live.empty() && what < 5) {
        Live& l = live[rng() % live.size()];
        l.place.heard(now);
        if (!l.stamped || now >= *l.stamped + common::Duration(stopped) / 16) {
          l.heard = true;
          l.quiet_since = now;
          l.stamped = now;
        }
      } else {
        const std::size_t pick = rng() % 4;
        const int src = pick < 2 ? 0 : pick == 2 ? int(1 + rng() % 6) : next_once++;
        const bool heard = rng() % 10 >= mute_in_10;
        // The rule's victim, found plainly.
        const Live* want = nullptr;
        std::optional<Eviction> why;
        if (live.size() == max) {
          for (const Live& l : live)
            if (!l.heard && (!want || l.taken < want->taken)) want = &l;
          if (want && now.saturating_since(want->quiet_since) >= HandshakePlaces::kFirstBytesWithin) {
            why = Eviction::SentNothing;
          } else {
            // The longest silent, one that sent nothing counting from its taking.
            want = nullptr;
            for (const Live& l : live)
              if (!want || l.quiet_since < want->quiet_since) want = &l;
            why = !want->heard                                           ? Eviction::SentNothing
                  : now.saturating_since(want->quiet_since) >= stopped ? Eviction::Stopped
                                                                       : Eviction::LongestSilent;
          }
        }
        const SocketAddr from(common::IpAddr::v4_from_u32(0x0a000000u + uint32_t(src)), 1);
        HandshakePlace p = places->take(from, now, heard);
        ASSERT_TRUE(p) << step;
        // Exactly the rule's victim went, for the rule's reason.
        std::size_t gone_at = live.size();
        for (std::size_t i = 0; i < live.size(); ++i) {
          if (!live[i].place.evicted()) continue;
          ASSERT_EQ(gone_at, live.size()) << step;
          gone_at = i;
        }
        ASSERT_EQ(gone_at == live.size(), want == nullptr) << step;
        if (want) {
          ASSERT_EQ(&live[gone_at], want) << step;
          ASSERT_EQ(live[gone_at].place.evicted(), why) << step;
          live.erase(live.begin() + std::ptrdiff_t(gone_at));
        }
        live.push_back(Live{src, heard, now, takes++, std::move(p), heard ? std::optional(now) : std::nullopt});
      }
      ASSERT_EQ(places->in_use(), live.size()) << step;
    }
    for (Eviction why : {Eviction::SentNothing, Eviction::Stopped, Eviction::LongestSilent})
      seen[std::size_t(why)] += places->evicted(why);
    EXPECT_EQ(places->refused(), 0u);
    live.clear();
    EXPECT_EQ(places->in_use(), 0u);
  }
  // Every case of the rule came up.
  for (Eviction why : {Eviction::SentNothing, Eviction::Stopped, Eviction::LongestSilent})
    EXPECT_GT(seen[std::size_t(why)], 0u) << common::eviction_label(why);
}

// Holders on several threads take, stamp, watch and give back places of one set, which is often
// full: no place is lost or counted twice. Once they stop, the places held and not taken by a
// newcomer are exactly those in use, and giving them back leaves none.
TEST(HandshakePlaces, NoPlaceIsLostBetweenThreads) {
  auto places = HandshakePlaces::create(16, {}, milliseconds(1));
  constexpr int kThreads = 4;
  std::array<std::vector<HandshakePlace>, kThreads> held;
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      uint64_t state = uint64_t(id) + 1;
      auto rng = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return std::size_t(state >> 33);
      };
      auto cell = std::make_shared<CountingWaker>();
      const common::async::Waker waker(cell);
      std::vector<HandshakePlace>& mine = held[std::size_t(id)];
      for (int step = 0; step < 20000; ++step) {
        const Instant now = Instant::now();
        const std::size_t what = rng() % 8;
        if (!mine.empty() && what < 2) {
          mine.erase(mine.begin() + std::ptrdiff_t(rng() % mine.size()));
        } else if (!mine.empty() && what < 4) {
          mine[rng() % mine.size()].heard(now);
        } else if (!mine.empty() && what < 5) {
          (void)mine[rng() % mine.size()].poll_evicted(waker);
        } else {
          const SocketAddr from(common::IpAddr::v4_from_u32(0x0a000000u + uint32_t(rng() % 12)), 1);
          if (HandshakePlace p = places->take(from, now, rng() % 2)) mine.push_back(std::move(p));
        }
        EXPECT_LE(places->in_use(), places->max());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t live = 0;
  for (auto& mine : held)
    for (auto& p : mine) live += p.evicted() ? 0 : 1;
  EXPECT_EQ(places->in_use(), live);
  uint64_t evicted = 0;
  for (Eviction why : {Eviction::SentNothing, Eviction::Stopped, Eviction::LongestSilent})
    evicted += places->evicted(why);
  EXPECT_GT(evicted, 0u);
  for (auto& mine : held) mine.clear();
  EXPECT_EQ(places->in_use(), 0u);
}

}  // namespace handshake_places_test_file
