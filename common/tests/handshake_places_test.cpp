// The places of handshakes in progress: free, anyone gets one; full, a newcomer takes the place of
// the peer silent longest, one that sent nothing counting a second more.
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

// While places are free, one source takes every one of them (many peers behind one address).
// Full, a newcomer takes the place whose peer has been silent longest, however many places its
// source holds: a peer heard from counting from when it last was ("stopped" from `stopped` on),
// one that has sent nothing from its place's taking, and, once 50 ms have passed, a second more.
// The holder whose place went is told why and woken; its going gives nothing back, a live place's
// going does.
TEST(HandshakePlaces, ANewcomerTakesThePlaceSilentLongestCountingASecondMoreForOneThatSentNothing) {
  const Instant t0 = Instant::from_nanos(1'000'000'000);
  auto ms = [&](int n) { return t0 + milliseconds(n); };

  {
    // Free: one address takes all four. Full: a newcomer, from that address or another, takes the
    // longest-silent place, whatever its source holds.
    auto places = HandshakePlaces::create(4);
    std::vector<HandshakePlace> nat;
    for (int i = 0; i < 4; ++i) {
      nat.push_back(places->take(at("10.0.0.1", 1000 + i), ms(i), true));
      ASSERT_TRUE(nat.back()) << i;
    }
    nat[0].heard(ms(500));  // now its second-oldest is the longest silent
    HandshakePlace same = places->take(at("10.0.0.1", 2000), ms(600), true);
    ASSERT_TRUE(same);
    EXPECT_EQ(nat[1].evicted(), Eviction::LongestSilent);
    HandshakePlace other = places->take(at("10.0.0.2"), ms(700), true);
    ASSERT_TRUE(other);
    EXPECT_EQ(nat[2].evicted(), Eviction::LongestSilent);
    EXPECT_FALSE(nat[0].evicted());
    EXPECT_FALSE(nat[3].evicted());
    EXPECT_EQ(places->held_by(at("10.0.0.1")), 3u);
    EXPECT_EQ(places->refused(), 0u);
  }

  // Places, each last heard at, or (sent nothing) taken at, a time; a newcomer comes at `at`.
  struct Held {
    const char* name;
    bool heard;
    int ms;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;  // in the order taken
    int at;
    const char* goes;
    Eviction why;
  };
  const std::vector<Case> cases = {
      {"a connection that sent a byte and stopped goes before a younger one whose first bytes are late",
       {{"byte_at_once", true, 0}, {"late", false, 1900}}, 2150, "byte_at_once", Eviction::LongestSilent},
      {"the late one goes only before places silent less than a second longer than it",
       {{"byte", true, 1000}, {"late", false, 1900}}, 2150, "late", Eviction::SentNothing},
      {"a connection that sent nothing goes before a peer waiting a round trip for the server",
       {{"waiting", true, 1000}, {"bare", false, 1350}}, 1400, "bare", Eviction::SentNothing},
      {"a peer silent a second longer goes before it",
       {{"silent", true, 0}, {"bare", false, 1350}}, 1400, "silent", Eviction::LongestSilent},
      {"as silent, the connection that sent nothing goes first",
       {{"silent", true, 0}, {"bare", false, 1000}}, 1400, "bare", Eviction::SentNothing},
      {"within 50 ms of its taking, a connection counts its age alone: its first bytes may be unread",
       {{"waiting", true, 1000}, {"just_accepted", false, 1370}}, 1400, "waiting", Eviction::LongestSilent},
      {"the oldest that sent nothing first",
       {{"bare1", false, 0}, {"bare2", false, 10}, {"heard", true, 20}}, 100, "bare1", Eviction::SentNothing},
      {"silent for 3 s: stopped", {{"quiet", true, 0}, {"later", true, 100}}, 3050, "quiet", Eviction::Stopped},
  };
  auto cell = std::make_shared<CountingWaker>();
  const common::async::Waker waker(cell);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto places = HandshakePlaces::create(c.held.size());
    std::map<std::string, HandshakePlace> held;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      const Held& h = c.held[i];
      held[h.name] = places->take(at("10.0.1." + std::to_string(i + 1)), ms(h.ms), h.heard);
      ASSERT_TRUE(held[h.name]);
      EXPECT_FALSE(held[h.name].poll_evicted(waker));
    }
    const int woken = cell->count;
    HandshakePlace newcomer = places->take(at("10.0.2.1"), ms(c.at), true);
    ASSERT_TRUE(newcomer);
    for (auto& [name, p] : held) EXPECT_EQ(p.evicted(), name == c.goes ? std::optional(c.why) : std::nullopt) << name;
    EXPECT_EQ(cell->count, woken + 1);
    EXPECT_EQ(places->evicted(c.why), 1u);
    EXPECT_EQ(places->in_use(), c.held.size());
  }

  // A peer heard counts from then on: the late connection, heard at last, is no longer the one.
  {
    auto places = HandshakePlaces::create(2);
    HandshakePlace byte = places->take(at("10.0.3.1"), ms(1000), true);
    HandshakePlace late = places->take(at("10.0.3.2"), ms(1900), false);
    late.heard(ms(2100));
    HandshakePlace newcomer = places->take(at("10.0.3.3"), ms(2150), true);
    EXPECT_EQ(byte.evicted(), Eviction::LongestSilent);
    EXPECT_FALSE(late.evicted());
  }

  // A place is stamped again only a sixteenth of the silence that makes a peer stopped (187.5 ms
  // of 3 s) after it was last: a peer heard sooner counts as heard then.
  {
    const Instant late = ms(3460);
    auto quick = HandshakePlaces::create(2);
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
  auto places = HandshakePlaces::create(2);
  HandshakePlace gone = places->take(at("10.0.4.1"), ms(0), true);
  HandshakePlace kept = places->take(at("10.0.4.2"), ms(10), true);
  HandshakePlace newcomer = places->take(at("10.0.4.2"), ms(20), true);
  ASSERT_TRUE(gone.evicted());
  gone.heard(ms(400));
  gone.release();
  EXPECT_EQ(places->in_use(), 2u);
  EXPECT_EQ(places->held_by(at("10.0.4.2")), 2u);
  kept.release();
  EXPECT_EQ(places->in_use(), 1u);
  EXPECT_EQ(places->held_by(at("10.0.4.2")), 1u);
  EXPECT_FALSE(places->full());
  newcomer.release();
  EXPECT_EQ(places->in_use(), 0u);
  EXPECT_EQ(places->held_by(at("10.0.4.1")), 0u);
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
// that goes is the rule's, for the rule's reason (bare connections younger than 50 ms, and as
// silent as a peer heard, among them).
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
    auto places = HandshakePlaces::create(max);
    struct Live {
      int source;
      bool heard;
      Instant quiet_since;
      HandshakePlace place;
      std::optional<Instant> stamped;  // a stamp within stopped / 16 of it is not taken
    };
    std::vector<Live> live;
    Instant now = Instant::from_nanos(1'000'000'000);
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
        // The rule's victim, found plainly: the place silent longest, one that sent nothing
        // counting from its taking and, from 50 ms on, a second more; as silent, one that sent
        // nothing, else the one taken or heard first.
        const Live* want = nullptr;
        std::optional<Eviction> why;
        if (live.size() == max) {
          const common::PlaceRule rule;
          auto counted = [&](const Live& l) {
            const common::Duration age = now.saturating_since(l.quiet_since);
            return !l.heard && age >= rule.first_bytes_within ? age + rule.unheard_allowance : age;
          };
          for (const Live& l : live) {
            if (want && counted(l) < counted(*want)) continue;
            if (want && counted(l) == counted(*want) && (l.heard || !want->heard)) continue;
            want = &l;
          }
          why = !want->heard                                          ? Eviction::SentNothing
                : now.saturating_since(want->quiet_since) >= stopped ? Eviction::Stopped
                                                                      : Eviction::LongestSilent;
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
        live.push_back(Live{src, heard, now, std::move(p), heard ? std::optional(now) : std::nullopt});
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
  auto places = HandshakePlaces::create(16, {}, {.stopped = milliseconds(1)});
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
