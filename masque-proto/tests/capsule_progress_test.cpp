// A capsule the capsule budget granted must keep coming: all of it within the grace and its size
// at the minimum rate, and each part on the way no later than its share of that. A capsule that
// falls behind has stalled, and whoever reads its stream ends the stream and gives the grant back;
// one waiting for its grant holds its stream back and has no deadline.
#include <gtest/gtest.h>

#include <vector>

#include "masque-proto/capsule_budget.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/tunnel.hpp"

namespace capsule_progress_test_file {

using common::Bytes;
using common::Instant;
using common::IpAddr;
using namespace masque_proto;
using namespace std::chrono_literals;

namespace {

const Instant T0 = Instant::from_nanos(int64_t{1000} * 1000000000);

// A capsule of an unknown type with `value_len` bytes of value (at most 65,536).
std::vector<uint8_t> capsule_of(std::size_t value_len) {
  std::vector<uint8_t> out;
  encode_capsule(out, 0x3a, std::vector<uint8_t>(value_len, 0x6a));
  return out;
}

Bytes piece(const std::vector<uint8_t>& c, std::size_t from, std::size_t to) {
  return Bytes::copy_from(std::span(c).subspan(from, to - from));
}

// A budget of the test's own, with room for two of the largest capsules of one source.
struct Gate {
  common::SourceBudget budget{4 * 65552, 2 * 65552};  // no open part: the shares bind
  IpAddr source = IpAddr::v4(198, 51, 100, 7);
  common::async::Waker waker;
  CapsuleGate at(Instant now) { return CapsuleGate{budget, source, waker, now}; }
};

}  // namespace

// After its grant a capsule has the grace plus its bytes so far at the minimum rate: a sender
// at 100 kbit/s or at the rate itself keeps up, one that stops or dribbles falls behind, the time
// earned by bytes counting as they come.
TEST(CapsuleProgress, AGrantedCapsuleMustKeepUpTheMinimumRate) {
  const auto c = capsule_of(65536);
  struct Case {
    const char* what;
    std::size_t bytes_per_second;  // from the grant on; 0: stops after its first piece
    common::Duration look_at;      // after the grant
    bool stalled;
  };
  const std::vector<Case> cases = {
      {"stopped, within the grace and the first piece's time", 0, 8s + 150ms, false},
      {"stopped, past them", 0, 8s + 250ms, true},
      {"100 kbit/s, near its end", 12'500, 5s, false},
      {"at the minimum rate", 5'000, 12s, false},
      {"16 kbit/s, before it lost the grace", 2'000, 13500ms, false},
      {"16 kbit/s, once it lost the grace", 2'000, 13800ms, true},
  };
  const std::size_t first = 1000;  // what the grant came with
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Gate g;
    BegunCapsule begun;
    Bytes head = piece(c, 0, first);
    ASSERT_TRUE(begun.begin(head, g.at(T0)));
    ASSERT_EQ(begun.claim.granted_at(), T0);
    EXPECT_EQ(begun.due(), T0 + capsule_progress_allowance(first));
    // What came by the time it is looked at.
    const auto secs = std::chrono::duration<double>(k.look_at).count();
    const std::size_t came = std::min(c.size() - 1, first + std::size_t(double(k.bytes_per_second) * secs));
    if (came > first) {
      Bytes more = piece(c, first, came);
      auto step = begun.complete(more, g.at(T0 + k.look_at));
      ASSERT_TRUE(step.has_value());
      ASSERT_FALSE(step->capsule.has_value());
    }
    EXPECT_EQ(begun.stalled(T0 + k.look_at), k.stalled) << came << " bytes";
    EXPECT_EQ(g.budget.held(), c.size());
    begun.clear();
    EXPECT_EQ(g.budget.held(), 0u);
    EXPECT_FALSE(begun.due().has_value());
  }
}

// The whole largest capsule at 100 kbit/s completes before its deadline, and a completed capsule
// leaves no deadline behind.
TEST(CapsuleProgress, AnHonestSlowSenderFinishesTheLargestCapsule) {
  const auto c = capsule_of(65536);
  Gate g;
  BegunCapsule begun;
  constexpr std::size_t kPerPacket = 1200;
  constexpr auto kEvery = std::chrono::nanoseconds(1'000'000'000LL * kPerPacket / 12'500);  // 100 kbit/s
  Instant now = T0;
  Bytes first = piece(c, 0, kPerPacket);
  ASSERT_TRUE(begun.begin(first, g.at(now)));
  std::optional<BegunCapsule::Completed> done;
  for (std::size_t at = kPerPacket; at < c.size(); at += kPerPacket) {
    now += kEvery;
    EXPECT_FALSE(begun.stalled(now)) << at;
    Bytes more = piece(c, at, std::min(c.size(), at + kPerPacket));
    auto step = begun.complete(more, g.at(now));
    ASSERT_TRUE(step.has_value());
    if (step->capsule) done = std::move(step->capsule);
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->wire.size(), c.size());
  EXPECT_FALSE(begun.due().has_value());
  EXPECT_EQ(g.budget.held(), 0u);
}

// A capsule waiting for its grant holds its stream back and has no deadline; its time starts
// with the pass that sees the grant.
TEST(CapsuleProgress, AWaitingCapsuleHoldsItsStreamBackAndItsTimeStartsAtTheGrant) {
  const auto c = capsule_of(65536);
  Gate g;
  common::BudgetClaim other;
  ASSERT_TRUE(other.acquire(g.budget, g.source, 2 * 65552, g.waker));
  BegunCapsule begun;
  Bytes head = piece(c, 0, 3000);
  EXPECT_FALSE(begun.begin(head, g.at(T0)));
  begun.park(head);
  EXPECT_TRUE(begun.held_back());
  EXPECT_FALSE(begun.due().has_value());
  EXPECT_FALSE(begun.stalled(T0 + 1h));
  other.release();
  EXPECT_TRUE(begun.may_read_on(g.at(T0 + 30s)));
  EXPECT_FALSE(begun.held_back());
  EXPECT_EQ(begun.due(), T0 + 30s + capsule_progress_allowance(3000));
}

// A tunnel whose stream is in the middle of a granted capsule wakes for it, and ends once the
// capsule has stalled: the grant goes back with it.
TEST(CapsuleProgress, ATunnelWhoseCapsuleStallsEnds) {
  const auto c = capsule_of(30000);
  Gate g;
  proxy::Tunnel t(nullptr, false, proxy::TunnelTransport::Http2);
  t.mount(common::SocketAddr(IpAddr::v4(127, 0, 0, 1), 50000), 256, 65536, proxy::kUnlimited, T0);
  auto left = t.handle_stream_data(piece(c, 0, 5000), T0, g.at(T0));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  const Instant due = T0 + capsule_progress_allowance(5000);
  ASSERT_EQ(t.next_deadline(), std::min(*t.assignment_deadline, due));
  t.assignment_deadline.reset();  // a context came
  EXPECT_EQ(t.next_deadline(), due);
  EXPECT_FALSE(t.on_timer(due - 1ms));
  EXPECT_TRUE(t.is_running());
  EXPECT_TRUE(t.on_timer(due));
  EXPECT_FALSE(t.is_running());
  EXPECT_TRUE(t.stream_buffer.empty());
  EXPECT_EQ(g.budget.held(), 0u);
}

// The peer answered no probe: the tunnels whose streams wait on it (one in the middle of a granted
// capsule, one whose capsule waits in its source's line) end, giving back the grant and leaving
// the line; a tunnel that waits on nothing goes on.
TEST(CapsuleProgress, AnUnansweredProbeEndsOnlyTheTunnelsThatWaitOnThePeer) {
  const auto c = capsule_of(30000);
  Gate g;
  const IpAddr full = IpAddr::v4(198, 51, 100, 8);
  common::BudgetClaim share;  // the whole share of `full`, held elsewhere
  ASSERT_TRUE(share.acquire(g.budget, full, g.budget.share(), g.waker));
  proxy::ProxyConnection proxy(nullptr, false);
  for (uint64_t id : {0, 4, 8}) {
    proxy.tunnels.emplace(id, proxy::Tunnel(nullptr, false, proxy::TunnelTransport::Http2));
    proxy.find(id)->mount(common::SocketAddr(IpAddr::v4(127, 0, 0, 1), uint16_t(50000 + id)), 256, 65536,
                          proxy::kUnlimited, T0);
  }
  ASSERT_TRUE(proxy.find(0)->handle_stream_data(piece(c, 0, 5000), T0, g.at(T0)).has_value());
  const CapsuleGate line{g.budget, full, g.waker, T0};
  ASSERT_TRUE(proxy.find(4)->handle_stream_data(piece(c, 0, 5000), T0, line).has_value());
  ASSERT_EQ(g.budget.held(), g.budget.share() + c.size());
  ASSERT_EQ(g.budget.waiting(), 1u);
  ASSERT_TRUE(proxy.waits_on_a_stream());

  EXPECT_TRUE(proxy.end_tunnels_waiting_on_a_stream());
  EXPECT_FALSE(proxy.find(0)->is_running());
  EXPECT_FALSE(proxy.find(4)->is_running());
  EXPECT_TRUE(proxy.find(8)->is_running());
  EXPECT_FALSE(proxy.waits_on_a_stream());
  EXPECT_EQ(g.budget.held(), g.budget.share());
  EXPECT_EQ(g.budget.waiting(), 0u);
  EXPECT_FALSE(proxy.end_tunnels_waiting_on_a_stream());
}

}  // namespace capsule_progress_test_file
