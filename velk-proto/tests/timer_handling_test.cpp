// Timer expiries of an established server connection, and acknowledgements reaching the
// connection for paths it knows, abandoned or never saw.
#include <gtest/gtest.h>

#include "established_fixture.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace timer_handling_test_file {

namespace {

using namespace conn_test;

// An idle expiry goes straight to the drained state with no closing period in between, which is
// why the Draining and Drained events both come out of this one call.
TEST(OnTimeout, IdleDrainsWithTimedOut) {
  Established f;
  f.fire(Timer::conn(ConnTimer::Idle), t0 + 30s);
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_drained());
  // Taking the reason also removes it, so the result is kept in a local, and the second take below
  // must come back empty.
  auto reason = ConnectionInternals::state(*f.conn).take_close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, ConnectionError::timed_out());
  EXPECT_FALSE(ConnectionInternals::state(*f.conn).take_close_reason());
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).next_deadline());  // the Close timer never follows
  EXPECT_EQ(f.endpoint_events().size(), 2u);     // Draining, Drained
}

// A local close takes two steps. close() moves the connection to closed and swaps the Idle timer
// for a Close timer, and only the expiry of that Close timer drains it.
TEST(OnTimeout, CloseDrains) {
  Established f;
  f.conn->close(t0, Close(ApplicationClose{wire::VarInt::from_u32(0), {}}));
  ASSERT_TRUE(ConnectionInternals::state(*f.conn).is_closed());
  auto deadline = ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Close));
  ASSERT_TRUE(deadline);
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::Idle)));
  // The deadline comes from the timer table, so the call happens at the exact instant the timer is
  // due, with no guess about how long the closing period lasts.
  f.conn->on_timeout(*deadline);
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_drained());
}

TEST(OnTimeout, KeepAliveAndKeyDiscard) {
  Established f;
  f.fire(Timer::conn(ConnTimer::KeepAlive), t0 + 1s);
  EXPECT_TRUE(f.data_pns().send_ping);
  // Nothing is sent here that would consume the flag, so it is cleared by hand. Otherwise the path
  // keep-alive check below would pass on the flag left by the connection keep-alive.
  f.data_pns().send_ping = false;
  f.fire(Timer::path(PathId::ZERO, PathTimer::PathKeepAlive), t0 + 2s);
  EXPECT_TRUE(f.data_pns().send_ping);
  f.fire(Timer::conn(ConnTimer::KeyDiscard), t0 + 3s);
  EXPECT_FALSE(ConnectionInternals::keys(*f.conn).prev);
  EXPECT_FALSE(ConnectionInternals::keys(*f.conn).zero_rtt);
}

TEST(OnTimeout, PtoAsksForTwoProbes) {
  Established f;
  f.send(0, t0);
  // One packet is in flight and nothing has been acknowledged, so there is no loss time to wait
  // for and the timer is armed with the probe timeout.
  ConnectionInternals::set_loss_detection_timer(*f.conn, t0, PathId::ZERO);
  auto deadline = ConnectionInternals::timers(*f.conn).get(Timer::path(PathId::ZERO, PathTimer::LossDetection));
  ASSERT_TRUE(deadline);
  f.conn->on_timeout(*deadline);
  // The expiry only records a request for two probes in the packet number space. It also raises
  // the path's pto_count, which pushes the next deadline further out.
  EXPECT_EQ(f.data_pns().loss_probes, 2u);
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).pto_count, 1u);
  auto next = ConnectionInternals::timers(*f.conn).get(Timer::path(PathId::ZERO, PathTimer::LossDetection));
  ASSERT_TRUE(next);
  EXPECT_GT(*next, *deadline);  // backed off
}

// A timer can outlive its path. Path 5 has no record here, so the expiry must end in the two log
// lines without reaching for path data.
TEST(OnTimeout, LossDetectionForRemovedPath) {
  Established f;
  auto& logs = LogCapture::start();
  f.fire(Timer::path(PathId(5), PathTimer::LossDetection), t0 + 1s);
  EXPECT_EQ(logs.count("PTO expired while unset"), 1u);
  EXPECT_EQ(logs.count("LossDetection fired for unknown path"), 1u);
}

TEST(OnTimeout, PushNewCidRetiresOnSeveralPaths) {
  // Both runs must advance retirement, but only the open connection may ask the endpoint for
  // replacement identifiers.
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed);
    Established f;
    ConnectionInternals::local_cid_state(*f.conn).clear();
    for (uint32_t p : {0u, 1u})
      ConnectionInternals::local_cid_state(*f.conn).emplace(PathId(p), CidState(8, 10s, t0, 2));
    if (closed) f.conn->close(t0, Close(ApplicationClose{wire::VarInt::from_u32(0), {}}));
    // Takes away the events queued by setup and by close(), so the loop below sees only what the
    // expiry produced.
    f.endpoint_events();
    f.fire(Timer::conn(ConnTimer::PushNewCid), t0 + 10s);
    std::vector<PathId> asked;
    for (auto& e : f.endpoint_events())
      if (auto* n = std::get_if<EndpointEvent::NeedIdentifiers>(&e.value)) {
        EXPECT_GE(n->count, 1u);
        asked.push_back(n->path_id);
      }
    // The comparison is ordered and exact: one request for path 0, then one for path 1. A repeated
    // request for the same path would fail it.
    if (closed) EXPECT_TRUE(asked.empty());
    else EXPECT_EQ(asked, (std::vector<PathId>{PathId(0), PathId(1)}));
    for (auto& [id, st] : ConnectionInternals::local_cid_state(*f.conn)) EXPECT_GE(st.retire_prior_to(), 1u);
  }
}

TEST(OnTimeout, NatProbeRetryWithoutRetriesLeft) {
  Established f;
  // The NAT traversal state is created without any probe to repeat, so the expiry has to log that
  // and leave the timer unset instead of arming it again.
  ConnectionInternals::nat_traversal(*f.conn).emplace(4, 4);
  auto& logs = LogCapture::start();
  f.fire(Timer::conn(ConnTimer::NatTraversalProbeRetry), t0 + 1s);
  EXPECT_EQ(logs.count("no more NAT probes remaining"), 1u);
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::NatTraversalProbeRetry)));
}

TEST(OnTimeout, PathChallengeLostBacksOff) {
  Established f;
  PathData& d = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  const Timer t = Timer::path(PathId::ZERO, PathTimer::PathChallengeLost);
  Instant at = t0;
  // Starts at zero so the first comparison holds. After that each interval must be at least as
  // long as the one before it.
  Duration prev{};
  for (int i = 1; i <= 6; ++i) {
    f.fire(t, at);
    EXPECT_EQ(d.lost_challenge_count, uint32_t(i));
    EXPECT_TRUE(d.send_new_challenge);
    auto next = ConnectionInternals::timers(*f.conn).get(t);
    ASSERT_TRUE(next);
    const Duration interval = *next - at;
    // The interval doubles with each lost challenge and is capped at two seconds: 2 times the PTO
    // base after the first loss, 4 times after the second, 64 times after the sixth. The final
    // check for exactly 2s therefore needs a base of at least 31.25ms, since 64 * 31.25ms = 2s.
    EXPECT_EQ(interval, std::min<Duration>(d.rtt.pto_base() * (1 << i), 2s));
    EXPECT_GE(interval, prev);
    prev = interval;
    // Each expiry happens exactly at the deadline the previous one set, so the next interval is
    // measured from the moment of firing.
    at = *next;
  }
  EXPECT_EQ(prev, 2s);
}

// Covers both outcomes of a failed validation. With no previous record the path keeps its address
// and only its challenge state is reset; with one, that record replaces the current data.
TEST(OnTimeout, PathValidationFailed) {
  Established f;
  PathState& ps = ConnectionInternals::paths(*f.conn).at(PathId::ZERO);
  ps.data.challenges.push_back(SentChallenge{7, t0, f.np});
  ps.data.lost_challenge_count = 3;
  f.fire(Timer::path(PathId::ZERO, PathTimer::PathValidationFailed), t0 + 1s);
  EXPECT_TRUE(ps.data.challenges.empty());
  EXPECT_EQ(ps.data.lost_challenge_count, 0u);
  EXPECT_EQ(ps.data.network_path, f.np);

  // After a migration the previous record comes back.
  const NetworkPath moved = path_from("192.0.2.9:5555", "198.51.100.1");
  // The fresh record has to be built first because it reads ps.data, which the next line moves
  // into prev. Only then can ps.data be overwritten.
  PathData fresh = PathData::from_previous(moved, ps.data, t0, 1);
  ps.prev.emplace(std::move(ps.data), ConnectionId{});
  ps.data = std::move(fresh);
  f.fire(Timer::path(PathId::ZERO, PathTimer::PathValidationFailed), t0 + 2s);
  EXPECT_EQ(ps.data.network_path, f.np);
  // Restoring uses up the previous record, so a further failure would have nothing left to fall
  // back to.
  EXPECT_FALSE(ps.prev);
}

TEST(OnTimeout, MaxAckDelayMakesTheAckDue) {
  Established f;
  f.data_pns().ack.ack_eliciting_since_last_ack = 1;
  f.fire(Timer::path(PathId::ZERO, PathTimer::MaxAckDelay), t0 + 25ms);
  EXPECT_TRUE(f.data_pns().ack.ack_now);
  // ack_now is still true from the first expiry. With no ack-eliciting packet waiting, the second
  // expiry must turn it off, so the handler has to derive the flag from the count and not merely
  // set it.
  f.data_pns().ack.ack_eliciting_since_last_ack = 0;
  f.fire(Timer::path(PathId::ZERO, PathTimer::MaxAckDelay), t0 + 50ms);
  EXPECT_FALSE(f.data_pns().ack.ack_now);
}

TEST(OnTimeout, PathDrainedWithMtuProbeOutstanding) {
  Established f;
  PathData& d = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  f.send(0, t0);
  f.send(1, t0);
  // Gives packet 1 something to retransmit, so that its loss leaves a visible mark in the pending
  // data once the path is gone.
  f.data_pns().sent_packets.get(1)->retransmits_mut().max_data = true;
  ASSERT_TRUE(d.mtud.is_enabled());
  // Puts MTU discovery into the state of having probe number 2 outstanding. The 1400-byte packet
  // sent next uses that same number and so is treated as the probe.
  ASSERT_TRUE(d.mtud.poll_probe(t0, 2));
  f.send(2, t0, 1400);
  f.endpoint_events();

  f.fire(Timer::path(PathId::ZERO, PathTimer::PathDrained), t0 + 3s);

  EXPECT_FALSE(ConnectionInternals::paths(*f.conn).contains(PathId::ZERO));
  EXPECT_FALSE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).find(PathId::ZERO));
  EXPECT_TRUE(
      space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.max_data);  // re-queued for other paths
  int discarded = 0;
  for (auto& e : ConnectionInternals::events(*f.conn))
    if (auto* p = std::get_if<app_event::Path>(&e))
      if (auto* d2 = std::get_if<path_event::Discarded>(&p->event)) {
        ++discarded;
        // Three packets were outstanding. Packets 0 and 1 count as lost, while packet 2 is the MTU
        // probe and goes into its own counter, so it does not raise the loss figure.
        EXPECT_EQ(d2->stats->lost_packets, 2u);
        EXPECT_EQ(d2->stats->lost_plpmtud_probes, 1u);
      }
  EXPECT_EQ(discarded, 1);
  EXPECT_EQ(f.conn->stats().lost_packets, 2u);  // counted once, in the discarded totals
  int retired = 0;
  for (auto& e : f.endpoint_events())
    if (auto* r = std::get_if<EndpointEvent::RetireConnectionId>(&e.value)) {
      // The path is gone for good, so the endpoint must not issue further identifiers for it.
      EXPECT_FALSE(r->allow_more_cids);
      ++retired;
    }
  EXPECT_GE(retired, 1);
}

TEST(OnTimeout, RunsToQuiescenceWithoutPeer) {
  // Nothing ever answers: probe timeouts back off until the idle deadline ends the connection.
  Established f;
  // Changing the timeout does not move a running timer, so the idle timer is reset right after to
  // arm it from t0.
  ConnectionInternals::idle_timeout(*f.conn) = 30s;
  ConnectionInternals::reset_idle_timers(*f.conn, t0, SpaceId::Data, PathId::ZERO);
  const Instant idle = *ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Idle));
  f.send(0, t0);
  ConnectionInternals::set_loss_detection_timer(*f.conn, t0, PathId::ZERO);
  int rounds = 0;
  // The cap of 1000 rounds only stops a connection that never drains from hanging the test. The
  // tighter limit is checked after the loop.
  while (!ConnectionInternals::state(*f.conn).is_drained() && rounds < 1000) {
    auto next = ConnectionInternals::timers(*f.conn).next_deadline();
    ASSERT_TRUE(next);
    // No packet arrives to extend the idle period, so no deadline may lie beyond the one read at
    // the start.
    ASSERT_LE(*next, idle);
    f.conn->on_timeout(*next);
    ++rounds;
  }
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_drained());
  EXPECT_GT(ConnectionInternals::path_data(*f.conn, PathId::ZERO).pto_count, 3u);
  // Growing probe intervals fit only a few wakeups into 30 seconds. A timer armed again for the
  // same instant would run into the loop cap.
  EXPECT_LT(rounds, 100);
}

// ---- acknowledgements at the connection ----

TEST(ConnAck, UnknownAndDiscardedPaths) {
  Established f;
  ArrayRangeSet r;
  // The range is half-open, so this holds packet 0 alone.
  r.insert(0, 1);
  auto never = ConnectionInternals::handle_ack(*f.conn, t0, SpaceId::Data, PathId(4), AckView{0, 0, r, std::nullopt});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_EQ(never.error().reason, "received PATH_ACK with path ID never used");

  // The acknowledgement is the same as before. Membership in this set is what turns the protocol
  // violation into a silently ignored frame.
  ConnectionInternals::abandoned_paths(*f.conn).insert(PathId(4));
  auto& logs = LogCapture::start();
  EXPECT_TRUE(ConnectionInternals::handle_ack(*f.conn, t0, SpaceId::Data, PathId(4), AckView{0, 0, r, std::nullopt}));
  EXPECT_EQ(logs.count("silently ignoring PATH_ACK on discarded path"), 1u);
}

TEST(ConnAck, AckArmsLossTimerAndDeclaresLossOnExpiry) {
  Established f;
  // The send times are 1ms apart so that the time thresholds of packets 0 and 1 also expire 1ms
  // apart, one timer run each.
  f.send(0, t0);
  f.send(1, t0 + 1ms);
  f.send(2, t0 + 2ms);
  ArrayRangeSet r;
  r.insert(2, 3);
  ASSERT_TRUE(
      ConnectionInternals::handle_ack(*f.conn, t0 + 20ms, SpaceId::Data, PathId::ZERO, AckView{2, 0, r, std::nullopt}));
  // 0 and 1 are below the packet threshold: they wait for the time threshold.
  auto loss_time = ConnectionInternals::timers(*f.conn).get(Timer::path(PathId::ZERO, PathTimer::LossDetection));
  ASSERT_TRUE(loss_time);
  // Equality with the space's loss_time shows that the timer is armed for loss by time and not for
  // a probe timeout.
  EXPECT_EQ(f.data_pns().loss_time, loss_time);
  f.conn->on_timeout(*loss_time);  // packet 0 reaches the time threshold first
  EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->lost_packets, 1u);
  auto next = ConnectionInternals::timers(*f.conn).get(Timer::path(PathId::ZERO, PathTimer::LossDetection));
  ASSERT_TRUE(next);
  // Packet 1 was sent 1ms after packet 0 and no new RTT sample has arrived, so the loss delay is
  // unchanged and its deadline is exactly 1ms later.
  EXPECT_EQ(*next - *loss_time, 1ms);
  f.conn->on_timeout(*next);
  EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->lost_packets, 2u);
  EXPECT_TRUE(f.data_pns().sent_packets.empty());
  // One packet was acknowledged and two were declared lost. Both ways out must give back the
  // bytes, or the path would stay congestion limited by packets that no longer exist.
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).in_flight_bytes, 0u);
}

}  // namespace

}  // namespace timer_handling_test_file
