// The timer table: encoding, expiry order, placement of path timer sets and the sweep.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "alloc_counter.hpp"
#include "velk-proto/connection/timer.hpp"

namespace timer_test_file {

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {
const Instant t0 = Instant::from_nanos(1'000'000'000);
Instant at(int64_t ms) { return t0 + std::chrono::milliseconds(ms); }
Timer pt(uint32_t path, PathTimer t) { return Timer::path(PathId(path), t); }
}  // namespace

// In these values the low byte is 0 for connection timers and 1 for path timers, the timer kind
// starts at bit 8 and the path number at bit 32. Path 2 with kind 3 gives 0x2'0000'0000 + 0x300 +
// 1.
TEST(TimerTable, Encoding) {
  EXPECT_EQ(Timer::conn(ConnTimer::Close).to_u64(), 0x100u);
  EXPECT_EQ(Timer::conn(ConnTimer::Idle).to_u64(), 0u);
  EXPECT_EQ(pt(2, PathTimer::PathChallengeLost).to_u64(), 0x2'0000'0301u);
  EXPECT_EQ(pt(0, PathTimer::PathDrained).to_u64(), 0x701u);
  EXPECT_EQ(debug_name(ConnTimer::NatTraversalProbeRetry), "NatTraversalProbeRetry");
  EXPECT_EQ(debug_name(PathTimer::MaxAckDelay), "MaxAckDelay");
}

TEST(TimerTable, FreshTableHasNothing) {
  TimerTable t;
  EXPECT_FALSE(t.next_deadline());
  EXPECT_FALSE(t.pop_expired(at(1000)));
  // An empty deadline means stop. Stopping a timer of an unknown path must not create a set for
  // it, neither inline nor in the map.
  t.set_or_stop(pt(3, PathTimer::Pacing), std::nullopt);
  EXPECT_FALSE(t.inline_position(PathId(3)));
  EXPECT_FALSE(t.in_map(PathId(3)));
}

// Expiry order ignores the deadlines of timers that are already due. MaxAckDelay has the earliest
// deadline, at(0), yet comes out last, and Idle at 5 precedes KeepAlive at 2.
TEST(TimerTable, ConnectionTimersFirstThenSlotOrder) {
  TimerTable t;
  t.set(pt(0, PathTimer::LossDetection), at(1));
  t.set(Timer::conn(ConnTimer::Idle), at(5));
  t.set(Timer::conn(ConnTimer::KeepAlive), at(2));
  t.set(pt(0, PathTimer::MaxAckDelay), at(0));
  // Unlike the pop order, next_deadline is the plain minimum over connection and path timers.
  EXPECT_EQ(t.next_deadline(), at(0));
  std::vector<Timer> order;
  while (auto e = t.pop_expired(at(10))) order.push_back(e->first);
  EXPECT_EQ(order, (std::vector<Timer>{Timer::conn(ConnTimer::Idle), Timer::conn(ConnTimer::KeepAlive),
                                       pt(0, PathTimer::LossDetection), pt(0, PathTimer::MaxAckDelay)}));
}

TEST(TimerTable, DeadlineEqualToNowHasExpired) {
  TimerTable t;
  t.set(pt(1, PathTimer::PathIdle), at(5));
  EXPECT_FALSE(t.pop_expired(at(4)));
  auto e = t.pop_expired(at(5));
  ASSERT_TRUE(e);
  // The pair carries the deadline that was set, not the time passed in. Popping also clears the
  // timer, so it cannot fire twice.
  EXPECT_EQ(e->second, at(5));
  EXPECT_FALSE(t.is_set(pt(1, PathTimer::PathIdle)));
}

TEST(TimerTable, StopPathKeepsTheEntryUntilASweep) {
  TimerTable t;
  t.set(pt(7, PathTimer::PathIdle), at(5));
  // Path 7 already holds the single inline entry, so this set goes to the map.
  t.set(pt(8, PathTimer::PathIdle), at(5));
  t.stop_path(PathId(7));
  // Stopping clears the timers but leaves the entry assigned, so a path that sets a timer again
  // before the next sweep gets its old place back.
  EXPECT_EQ(t.inline_position(PathId(7)), 0u);
  t.set(pt(7, PathTimer::Pacing), at(6));
  EXPECT_EQ(t.inline_position(PathId(7)), 0u);
  t.stop_path(PathId(7));
  // A connection timer that fires returns before any sweep.
  t.set(Timer::conn(ConnTimer::Close), at(1));
  ASSERT_TRUE(t.pop_expired(at(1)));
  EXPECT_EQ(t.inline_position(PathId(7)), 0u);
  // Nothing is due any more, so this call gets as far as the sweep, which releases the entry of
  // path 7 because it has no timers left.
  EXPECT_FALSE(t.pop_expired(at(1)));
  EXPECT_FALSE(t.inline_position(PathId(7)));
  // The path beyond the inline one stays where it was put.
  EXPECT_TRUE(t.in_map(PathId(8)));
  EXPECT_EQ(t.get(pt(8, PathTimer::PathIdle)), at(5));
}

// Only the first path's set is inline: a connection migrates on its one path, and a second
// path comes only with multipath, which can pay for the map.
TEST(TimerTable, PathBeyondInlineInMapStaysThereNextTakesTheFreedEntry) {
  // The positions below depend on this value. With a second inline entry, path 1 would not start
  // out in the map.
  static_assert(TimerTable::kInlinePaths == 1);
  TimerTable t;
  for (uint32_t p = 0; p < 2; ++p) t.set(pt(p, PathTimer::PathIdle), at(100 + p));
  EXPECT_EQ(t.inline_position(PathId(0)), 0u);
  EXPECT_TRUE(t.in_map(PathId(1)));
  EXPECT_FALSE(t.inline_position(PathId(1)));
  t.stop_path(PathId(0));
  EXPECT_FALSE(t.pop_expired(at(0)));  // sweep frees inline entry 0
  // The inline entry is free now, but path 1 already has a set in the map. Placing this timer
  // inline would split one path's timers over two places.
  t.set(pt(1, PathTimer::Pacing), at(3));
  EXPECT_TRUE(t.in_map(PathId(1)));
  t.set(pt(2, PathTimer::Pacing), at(3));
  EXPECT_EQ(t.inline_position(PathId(2)), 0u);
  EXPECT_EQ(t.next_deadline(), at(3));
}

TEST(TimerTable, InlinePathsNeverAllocate) {
  TimerTable t;
  test_alloc::Scope scope;
  for (int round = 0; round < 3; ++round) {
    // Every round uses a new path number, so the test also covers reuse of the inline entry and
    // not just its first use.
    for (uint32_t p = 0; p < TimerTable::kInlinePaths; ++p)
      for (int s = 0; s < 8; ++s) t.set(pt(p + round, PathTimer(s)), at(p * 8 + s));
    // The last call finds nothing due and sweeps, which frees the entry for the next round's path.
    // Without that the new path would go to the map and allocate.
    while (t.pop_expired(at(1000))) {}
  }
  EXPECT_EQ(scope.count(), 0u);
}

// Random operations against a plain model of the order rule.
TEST(TimerTable, MatchesAReferenceModel) {
  // A fixed seed repeats the same sequence of operations, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int run = 0; run < 50; ++run) {
    TimerTable t;
    // The ordered map iterates by ascending slot, so the first expired timer found in it is the
    // one the table must return.
    std::map<int, Instant> conn;                        // slot -> deadline
    std::map<uint32_t, std::map<int, Instant>> paths;  // path -> slot -> deadline
    for (int step = 0; step < 400; ++step) {
      // Out of ten values, four set a timer, two stop one, one stops a whole path and three pop.
      int op = rng() % 10;
      // Six paths compete for one inline entry, which exercises both the map and the reuse of
      // freed entries.
      uint32_t path = rng() % 6;
      int slot = rng() % 8;
      Instant when = at(rng() % 100);
      if (op < 4) {
        // Slots run up to 7 for paths, so a slot at or beyond the number of connection timers
        // falls through to a path timer.
        if (rng() % 3 == 0 && slot < int(kConnTimerCount)) {
          t.set(Timer::conn(ConnTimer(slot)), when);
          conn[slot] = when;
        } else {
          t.set(pt(path, PathTimer(slot)), when);
          paths[path][slot] = when;
        }
      } else if (op < 6) {
        t.stop(pt(path, PathTimer(slot)));
        if (paths.contains(path)) paths[path].erase(slot);
      } else if (op < 7) {
        t.stop_path(PathId(path));
        paths.erase(path);
      } else {
        Instant now = at(rng() % 100);
        auto got = t.pop_expired(now);
        // Every timer the model says is expired: the table must return one of the first rule.
        std::optional<Timer> expect_conn;
        for (auto& [s, d] : conn)
          if (d <= now) {
            expect_conn = Timer::conn(ConnTimer(s));
            break;
          }
        if (expect_conn) {
          ASSERT_TRUE(got);
          EXPECT_EQ(got->first, *expect_conn);
          conn.erase(got->first.slot);
          continue;
        }
        bool any = false;
        for (auto& [p, slots] : paths)
          for (auto& [s, d] : slots) any |= d <= now;
        // With several paths due, the model does not predict which one comes first. It only
        // requires that some path timer is returned exactly when one has expired, then checks the
        // slot order within that path.
        ASSERT_EQ(got.has_value(), any);
        if (!got) continue;
        ASSERT_TRUE(got->first.per_path);
        auto& slots = paths[got->first.path_id.value];
        ASSERT_TRUE(slots.contains(got->first.slot));
        EXPECT_LE(slots[got->first.slot], now);
        // No earlier slot of the same path is expired.
        for (auto& [s, d] : slots) {
          if (s < got->first.slot) {
            EXPECT_GT(d, now);
          }
        }
        // The table has dropped the timer it returned, so the model must as well, or the minimum
        // below would include a deadline that is gone.
        slots.erase(got->first.slot);
      }
      // Stays empty when the model holds no timers, which must match an empty next_deadline.
      std::optional<Instant> min;
      for (auto& [s, d] : conn) min = min ? std::min(*min, d) : d;
      for (auto& [p, slots] : paths)
        for (auto& [s, d] : slots) min = min ? std::min(*min, d) : d;
      ASSERT_EQ(t.next_deadline(), min);
    }
  }
}

}  // namespace timer_test_file
