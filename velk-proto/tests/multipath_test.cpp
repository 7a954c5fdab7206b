// Paths the peer opens, closes and abandons, and the reaction to a change of the local network.
#include <gtest/gtest.h>

#include "multipath_fixture.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace multipath_test_file {

namespace {

using namespace conn_test;

// A close for this reason goes out to the peer as PATH_UNSTABLE_OR_POOR, as the effects and idle
// tests below check.
const PathAbandonReason kTimedOut{PathAbandonReason::Kind::TimedOut, wire::VarInt()};
// The code is narrowed to 32 bits, so pass values below 2^32; a larger one would be cut without
// notice. The tests use 5 and 9.
PathAbandonReason remote_abandoned(uint64_t code) {
  return PathAbandonReason{PathAbandonReason::Kind::RemoteAbandoned, wire::VarInt::from_u32(uint32_t(code))};
}

// The peer opens a path simply by sending a packet on a new PathId. The CIDs are handed over
// first, so the log about missing CIDs must stay absent.
TEST(PathLifecycle, PeerOpensPath) {
  Multipath f;
  f.give_remote_cids(PathId(1));
  // Taken before the packet arrives, because the counter moves by one for an added path and the
  // new path is stamped with the value after that step.
  const uint64_t gen = ConnectionInternals::path_generation(*f.conn);
  auto& logs = LogCapture::start("debug");
  f.receive(PathId(1), f.np2, 7, frame_bytes({frame::Ping{}}));
  ASSERT_TRUE(ConnectionInternals::paths(*f.conn).contains(PathId(1)));
  EXPECT_EQ(logs.count("path added"), 1u);
  EXPECT_EQ(logs.count("Remote opened path without issuing CIDs"), 0u);
  EXPECT_EQ(ConnectionInternals::path_generation(*f.conn), gen + 1);
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId(1)).generation, gen + 1);
  // Nothing is known of this remote yet, so the path starts unvalidated; compare the test below
  // where PathId 1 shares the remote of PathId 0.
  EXPECT_FALSE(ConnectionInternals::path_data(*f.conn, PathId(1)).validated);
  // Packet number 7 is recorded in the number space of PathId 1, which has its own duplicate
  // filter.
  EXPECT_TRUE(f.data_pns(PathId(1)).dedup.contains(7));

  // A second packet and a direct call find the path and add nothing.
  f.receive(PathId(1), f.np2, 8, frame_bytes({frame::Ping{}}));
  // For a known PathId add_path hands back a pointer to the existing entry, so the addresses
  // themselves are compared. Neither the log count nor the generation may move.
  EXPECT_EQ(ConnectionInternals::add_path(*f.conn, PathId(1), f.np2, t0, 9),
            &ConnectionInternals::path_data(*f.conn, PathId(1)));
  EXPECT_EQ(logs.count("path added"), 1u);
  EXPECT_EQ(ConnectionInternals::path_generation(*f.conn), gen + 1);
}

// The same opening without give_remote_cids. The path is still accepted, but we hold no CID to
// send with, so a PATH_CIDS_BLOCKED entry is queued for the peer.
TEST(PathLifecycle, PeerOpensPathWithoutCids) {
  Multipath f;
  auto& logs = LogCapture::start("debug");
  f.receive(PathId(1), f.np2, 0, frame_bytes({frame::Ping{}}));
  EXPECT_EQ(logs.count("Remote opened path without issuing CIDs"), 1u);
  const auto& blocked = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.ext_view().path_cids_blocked;
  ASSERT_TRUE(blocked.contains(PathId(1)));
  // With no CID held for the path, the queued value is 0.
  EXPECT_EQ(blocked.at(PathId(1)), 0u);
}

// PathId 1 arrives from the same remote as PathId 0, so what was learned there carries over: the
// validated flag and a starting RTT.
TEST(PathLifecycle, InheritsValidationAndRttFromSameRemote) {
  Multipath f;
  PathData& p0 = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  p0.validated = true;
  // The first sample sets the smoothed value to 80 ms. The next line then raises only the latest
  // value, so the two differ and the test can tell which one is inherited.
  p0.rtt.update(0ms, 80ms);
  p0.rtt.latest = 120ms;  // larger than the smoothed value: the cautious choice wins
  f.give_remote_cids(PathId(1));
  f.receive(PathId(1), f.np, 0, frame_bytes({frame::Ping{}}));
  const PathData& p1 = ConnectionInternals::path_data(*f.conn, PathId(1));
  EXPECT_TRUE(p1.validated);
  // The larger of 80 ms and 120 ms seeds the new estimator: latest and min are 120 ms and the
  // variance is half of that, 60 ms.
  EXPECT_EQ(p1.rtt.latest, 120ms);
  EXPECT_EQ(p1.rtt.min, 120ms);
  EXPECT_EQ(p1.rtt.var, 60ms);
  // An inherited value is no measurement of this path, so the smoothed value stays empty.
  EXPECT_FALSE(p1.rtt.smoothed.has_value());
}

// The fixture's connection is a server in both halves. With multipath off the answer is
// MultipathNotNegotiated, which shows that the negotiation check comes before the check of the
// side.
TEST(PathLifecycle, OpenPathIsRefusedOnAServer) {
  Multipath on;
  EXPECT_EQ(on.conn->open_path(on.np2, PathStatus::Available, t0).error().kind,
            PathError::Kind::ServerSideNotAllowed);
  Multipath off(false);
  EXPECT_EQ(off.conn->open_path(off.np2, PathStatus::Available, t0).error().kind,
            PathError::Kind::MultipathNotNegotiated);
}

// Each row builds its own connection, tries one close and checks both the result and the abandoned
// set, since a close can succeed without abandoning anything.
TEST(PathLifecycle, ClosePathTable) {
  using K = ClosePathError::Kind;
  enum class St { Handshake, Established, Drained };
  struct Case {
    std::string name;
    St state;
    bool multipath;
    bool second_path;      // PathId 1 open besides PathId 0
    // The fixture lets the local side use PathIds up to 1 and the peer up to 2, so 3 lies above
    // both limits, while 1 is allowed but not open unless second_path is set.
    uint32_t target;       // the PathId to close
    bool target_abandoned;
    PathAbandonReason reason;
    // This compares only the kind of the error. Leaving it empty means the call must succeed,
    // which for the drained row still abandons nothing.
    std::optional<K> error;  // none: closed
  };
  const std::vector<Case> cases = {
      {"handshake", St::Handshake, true, false, 0, false, kTimedOut, K::MultipathNotNegotiated},
      {"drained", St::Drained, true, false, 0, false, kTimedOut, std::nullopt},
      {"multipath off", St::Established, false, false, 0, false, kTimedOut, K::MultipathNotNegotiated},
      {"unknown path", St::Established, true, false, 1, false, kTimedOut, K::ClosedPath},
      {"above the maximum", St::Established, true, false, 3, false, kTimedOut, K::ClosedPath},
      {"already abandoned", St::Established, true, true, 1, true, kTimedOut, K::ClosedPath},
      {"last path timed out", St::Established, true, false, 0, false, kTimedOut, K::LastOpenPath},
      {"last path abandoned by peer", St::Established, true, false, 0, false, remote_abandoned(9), K::LastOpenPath},
      {"one of two abandoned by peer", St::Established, true, true, 0, false, remote_abandoned(9), std::nullopt},
      {"one of two timed out", St::Established, true, true, 1, false, kTimedOut, std::nullopt},
  };
  // The name goes into the trace so that a failure inside the loop tells which row it belongs to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multipath f(c.multipath);
    if (c.second_path) f.open_path1();
    // The PathId is put into the set by hand, without a real close. The path is still in the path
    // table, so the ClosedPath error has to come from the abandoned set.
    if (c.target_abandoned) ConnectionInternals::abandoned_paths(*f.conn).insert(PathId(c.target));
    if (c.state == St::Handshake) ConnectionInternals::state(*f.conn) = LifecycleState(HandshakeRecord{});
    if (c.state == St::Drained)
      ConnectionInternals::state(*f.conn).move_to_drained(std::nullopt, ConnectionInternals::endpoint_events(*f.conn));
    auto r = ConnectionInternals::close_path_inner(*f.conn, t0, PathId(c.target), c.reason);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      EXPECT_TRUE(r);
    }
    // The set must hold the target if it was there before or if this close succeeded on an
    // established connection. The "drained" row returns success yet leaves the set as it was, and
    // the "last path" rows fail and leave PathId 0 open.
    const bool abandoned = ConnectionInternals::abandoned_paths(*f.conn).contains(PathId(c.target));
    EXPECT_EQ(abandoned, c.target_abandoned || (!c.error && c.state == St::Established));
  }
}

// A second path is opened first, because closing the only open one would end in LastOpenPath. The
// code 5 received from the peer is queued unchanged in our own PATH_ABANDON.
TEST(PathLifecycle, PeerAbandonsPathEchoesItsCode) {
  Multipath f;
  f.open_path1();
  ASSERT_TRUE(ConnectionInternals::close_path_inner(*f.conn, t0, PathId::ZERO, remote_abandoned(5)));
  EXPECT_EQ(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.ext_view().path_abandon.at(PathId::ZERO),
            TransportErrorCode(5));
  // Closing it again: already closed.
  EXPECT_EQ(ConnectionInternals::close_path_inner(*f.conn, t0, PathId::ZERO, remote_abandoned(5)).error().kind,
            ClosePathError::Kind::ClosedPath);
}

// Sets up state for PathId 1 in the places a close has to clean, then checks one by one that it is
// gone and that only the abandon itself is left behind.
TEST(PathLifecycle, AbandonPathEffects) {
  Multipath f;
  f.open_path1();
  const PathId p1(1);
  PacketSpace& ds = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data);
  // Frames about PathId 1 waiting and in flight; those about PathId 0 stay.
  ds.pending.new_cids.push_back(frame::NewConnectionId{p1, 3, 0, cid_of(0x51), ResetToken{}});
  // A frame without a path_id belongs to PathId 0, so it is the one entry that must survive the
  // purge.
  ds.pending.new_cids.push_back(frame::NewConnectionId{std::nullopt, 4, 0, cid_of(0x52), ResetToken{}});
  ds.pending.ext_mut().path_status.insert(p1);
  // This packet travels on PathId 0, and the loop below plants frames about PathId 1 in its
  // record. A close must therefore search the in-flight packets of the other paths too, or a loss
  // would queue those frames again.
  f.send(0, t0);
  f.data_pns().sent_packets.for_each([&](uint64_t, SentPacketRecord& r) {
    r.retransmits_mut().ext_mut().path_status.insert(p1);
    r.retransmits_mut().new_cids.push_back(frame::NewConnectionId{p1, 5, 0, cid_of(0x53), ResetToken{}});
    return true;
  });
  // Probes still owed on the path must be dropped with it; the count is expected to be 0 after the
  // close.
  f.data_pns(p1).loss_probes = 2;
  for (PathTimer t : {PathTimer::PathIdle, PathTimer::PathKeepAlive, PathTimer::MaxAckDelay,
                      PathTimer::PathChallengeLost, PathTimer::PathValidationFailed})
    ConnectionInternals::timers(*f.conn).set(Timer::path(p1, t), t0 + 10s);
  // Both calls empty their queues, so the counts of one event below belong to the close alone.
  f.endpoint_events();
  f.path_events();

  ASSERT_TRUE(ConnectionInternals::close_path_inner(*f.conn, t0, p1, kTimedOut));
  // The peer learns a wire code, while the application event checked at the end keeps the local
  // reason, TimedOut.
  EXPECT_EQ(ds.pending.ext_view().path_abandon.at(p1), TransportErrorCode::PATH_UNSTABLE_OR_POOR);
  ASSERT_EQ(ds.pending.new_cids.size(), 1u);
  EXPECT_FALSE(ds.pending.new_cids[0].path_id.has_value());
  EXPECT_TRUE(ds.pending.ext_view().path_status.empty());
  // The packet itself stays in flight; only its list of frames to resend loses the entries about
  // PathId 1.
  f.data_pns().sent_packets.for_each([&](uint64_t, SentPacketRecord& r) {
    EXPECT_TRUE(r.retransmits->ext_view().path_status.empty());
    EXPECT_TRUE(r.retransmits->new_cids.empty());
    return true;
  });
  EXPECT_EQ(f.data_pns(p1).loss_probes, 0u);
  // The endpoint must forget the reset token tied to this path, and it is told so exactly once.
  auto ev = f.endpoint_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<EndpointEvent::RetireResetToken>(ev[0].value).path_id, p1);
  // The timers that belong to a live path are stopped. PathDrained is the one armed instead, at t0
  // + 975 ms by the sum below.
  for (PathTimer t : {PathTimer::PathIdle, PathTimer::PathKeepAlive, PathTimer::MaxAckDelay,
                      PathTimer::PathChallengeLost, PathTimer::PathValidationFailed})
    EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(p1, t)));
  // Three probe timeouts of the fresh path (100 ms initial RTT: 300 ms base) plus 25 ms ACK delay.
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::path(p1, PathTimer::PathDrained)), t0 + 3 * 325ms);
  auto pe = f.path_events();
  ASSERT_EQ(pe.size(), 1u);
  const auto& abandoned = std::get<path_event::Abandoned>(pe[0]);
  EXPECT_EQ(abandoned.id, p1);
  EXPECT_EQ(abandoned.reason, kTimedOut);
}

// CIDs are requested for PathIds above the highest one already served, and that mark moves with
// the request, so a repeated call asks for nothing.
TEST(PathLifecycle, RequestPathCidsOnce) {
  Multipath f;
  // The peer's limit is raised to 5, but the local limit stays at the fixture's 1. The lower one
  // wins, so the request covers PathId 1 and not 2 to 5.
  ConnectionInternals::remote_max_path_id(*f.conn) = 5;
  ConnectionInternals::max_path_id_with_cids(*f.conn) = 0;
  ConnectionInternals::request_path_cids(*f.conn, t0);
  auto ev = f.endpoint_events();
  ASSERT_EQ(ev.size(), 1u);
  const auto& need = std::get<EndpointEvent::NeedIdentifiers>(ev[0].value);
  EXPECT_EQ(need.path_id, PathId(1));
  EXPECT_EQ(need.count, 2u);
  ConnectionInternals::request_path_cids(*f.conn, t0);
  EXPECT_TRUE(f.endpoint_events().empty());
}

// Two paths allowed: a path that idles out is abandoned, the peer answers with PATH_ABANDON and a
// third PathId becomes usable, so the connection is back to two paths.
TEST(PathLifecycle, IdleTimedOutPathIsReplacedUnderTheLimit) {
  Multipath f;
  f.open_path1();
  // The idle timer leads to the same abandon as an explicit close with TimedOut, including the
  // queued PATH_ABANDON.
  f.fire(Timer::path(PathId(1), PathTimer::PathIdle), t0 + 1s);
  EXPECT_TRUE(ConnectionInternals::abandoned_paths(*f.conn).contains(PathId(1)));
  PacketSpace& ds = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data);
  EXPECT_EQ(ds.pending.ext_view().path_abandon.at(PathId(1)), TransportErrorCode::PATH_UNSTABLE_OR_POOR);
  // Drops the events of the abandon, so that the single event counted below is the request for new
  // CIDs.
  f.endpoint_events();

  auto& logs = LogCapture::start("trace");
  // The answer comes on PathId 0, since PathId 1 is already given up on our side. It is not an
  // error: it is logged at trace level and completes the exchange.
  ASSERT_TRUE(f.frames(frame_bytes({frame::PathAbandon{PathId(1), TransportErrorCode(0x3e76)}}), 5, false, t0 + 1s));
  EXPECT_EQ(logs.count("peer abandoned already closed path"), 1u);
  // The limit rises from 1 to 2 because one PathId is used up for good. PathIds are not reused, so
  // without the raise the connection would be left with PathId 0 alone.
  EXPECT_EQ(ConnectionInternals::local_max_path_id(*f.conn), 2u);
  // The new limit has to be announced to the peer, and the endpoint is asked for CIDs for PathId
  // 2, before the peer can use it.
  EXPECT_TRUE(ds.pending.max_path_id);
  auto ev = f.endpoint_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<EndpointEvent::NeedIdentifiers>(ev[0].value).path_id, PathId(2));

  f.give_remote_cids(PathId(2));
  f.receive(PathId(2), f.np2, 0, frame_bytes({frame::Ping{}}), t0 + 1s);
  EXPECT_TRUE(ConnectionInternals::paths(*f.conn).contains(PathId(2)));
  EXPECT_FALSE(ConnectionInternals::abandoned_paths(*f.conn).contains(PathId(2)));

  // The drain deadline discards the old path.
  const auto drained = ConnectionInternals::timers(*f.conn).get(Timer::path(PathId(1), PathTimer::PathDrained));
  ASSERT_TRUE(drained);
  // Running the timers at exactly the stored deadline is enough to expire it; no extra time is
  // added.
  f.conn->on_timeout(*drained);
  EXPECT_FALSE(ConnectionInternals::paths(*f.conn).contains(PathId(1)));
}

// ---- network change ----

struct AllUnrecoverable final : PathRecoveryHint {
  // Calls no path recoverable. The table expects both paths to be kept all the same, since closing
  // them all would leave the connection without any.
  bool is_recoverable(PathId, const NetworkPath&) const override { return false; }
};
// Splits the two open paths: PathId 0 is kept and refreshed, PathId 1 has to go.
struct OnlyZeroRecoverable final : PathRecoveryHint {
  bool is_recoverable(PathId id, const NetworkPath&) const override { return id == PathId::ZERO; }
};

// Before the handshake is done, a network change only refreshes PathId 0: it forgets the local
// address, moves to a new CID and pings in the Handshake space.
TEST(NetworkChange, BeforeHandshakeCompletes) {
  Multipath f;
  // The queue needs a second CID, or there would be nothing to move to and active_seq would stay
  // as it is.
  f.give_remote_cids(PathId::ZERO);
  ConnectionInternals::highest_space(*f.conn) = SpaceId::Handshake;
  // The ping flag lives in a number space per path, so the Handshake space gets one for PathId 0
  // before the change is reported.
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Handshake).number_spaces.insert_or_assign(
      PathId::ZERO, PacketNumberSpace::create(t0, SpaceId::Handshake, ConnectionInternals::rng(*f.conn)));
  const uint64_t seq = ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq();
  f.conn->on_network_change(nullptr, t0);
  EXPECT_FALSE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).network_path.local_ip.has_value());
  EXPECT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), seq + 1);
  EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Handshake).lookup(PathId::ZERO).send_ping);
  EXPECT_TRUE(ConnectionInternals::abandoned_paths(*f.conn).empty());
}

// Runs one network change per row over two open paths. Kept paths must be pinged and refreshed,
// and dropped ones must be abandoned and not pinged.
TEST(NetworkChange, Table) {
  struct Case {
    std::string name;
    std::shared_ptr<const PathRecoveryHint> hint;
    bool drained;
    std::vector<uint32_t> abandoned;  // after the change
    std::vector<uint32_t> pinged;
    // Before an unrecoverable path is closed, a replacement is tried. A server may not open paths,
    // so that attempt fails and logs once, but the old path is closed regardless.
    std::size_t open_failure_logs;
  };
  const std::vector<Case> cases = {
      {"no hint: all recoverable", nullptr, false, {}, {0, 1}, 0},
      {"all unrecoverable: kept", std::make_shared<AllUnrecoverable>(), false, {}, {0, 1}, 0},
      {"one of two unrecoverable", std::make_shared<OnlyZeroRecoverable>(), false, {1}, {0}, 1},
      {"drained", nullptr, true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multipath f;
    f.give_remote_cids(PathId::ZERO);
    f.open_path1();
    // A backoff from the old network must not slow down probing on the new one; the value is
    // expected back at 0.
    ConnectionInternals::path_data(*f.conn, PathId::ZERO).pto_count = 3;
    // Clears pings left over from the setup, so that a flag found set later comes from the network
    // change.
    for (auto& [_, pns] : space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).number_spaces)
      pns.send_ping = false;
    if (c.drained)
      ConnectionInternals::state(*f.conn).move_to_drained(std::nullopt, ConnectionInternals::endpoint_events(*f.conn));
    const uint64_t seq0 = ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq();
    auto& logs = LogCapture::start("debug");
    f.conn->on_network_change(c.hint, t0);
    // Logged in the drained row as well, where nothing else may happen.
    EXPECT_EQ(logs.count("network changed"), 1u);
    EXPECT_EQ(logs.count("Failed to open new path for network change"), c.open_failure_logs);
    EXPECT_EQ(logs.count("Failed to close unrecoverable path"), 0u);
    for (uint32_t id : {0u, 1u}) {
      const bool want_abandoned = std::ranges::find(c.abandoned, id) != c.abandoned.end();
      const bool want_ping = std::ranges::find(c.pinged, id) != c.pinged.end();
      EXPECT_EQ(ConnectionInternals::abandoned_paths(*f.conn).contains(PathId(id)), want_abandoned) << id;
      EXPECT_EQ(f.data_pns(PathId(id)).send_ping, want_ping) << id;
    }
    // A drained connection keeps even its local address, so the remaining checks, which expect a
    // refresh, do not apply to it.
    if (c.drained) {
      EXPECT_TRUE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).network_path.local_ip.has_value());
      continue;
    }
    // The old local address may no longer exist after the change, so it is dropped and not used
    // for further sending.
    EXPECT_FALSE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).network_path.local_ip.has_value());
    EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).pto_count, 0u);
    // A fresh CID for PathId 0, without touching the peer's stored reset token.
    EXPECT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), seq0 + 1);
    EXPECT_FALSE(ConnectionInternals::peer_params(*f.conn).stateless_reset_token.has_value());
    if (!c.abandoned.empty()) {
      // The queue was not emptied after the setup, so a size of 1 also shows that the peer's
      // opening of PathId 1 reported no path event.
      const auto& pe = f.path_events();
      ASSERT_EQ(pe.size(), 1u);
      EXPECT_EQ(std::get<path_event::Abandoned>(pe[0]).reason.kind,
                PathAbandonReason::Kind::UnusableAfterNetworkChange);
    }
  }
}

// PathId 0 has no second CID here. The path then goes on with the one it has, and is still pinged.
TEST(NetworkChange, RecoverablePathWithoutSpareCidKeepsIt) {
  Multipath f;
  // A min_ack_delay from the peer means it understands IMMEDIATE_ACK, so that frame is queued next
  // to the ping to get a quick answer.
  ConnectionInternals::peer_params(*f.conn).min_ack_delay = wire::VarInt::from_u32(1000);
  const uint64_t seq = ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq();
  f.conn->on_network_change(nullptr, t0);
  EXPECT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), seq);
  EXPECT_TRUE(f.data_pns().send_ping);
  EXPECT_TRUE(f.data_pns().send_immediate_ack);
}

}  // namespace

namespace {
using namespace conn_test;

TEST(PathLifecycle, Queries) {
  Multipath f;
  f.open_path1(4);
  // Both paths have received a packet, but only PathId 1 has ack_now set, and only that one is
  // listed as having ACKs pending.
  f.data_pns().ack.insert_received(2, t0);
  f.data_pns(PathId(1)).ack.insert_received(4, t0);
  f.data_pns(PathId(1)).ack.ack_now = true;
  EXPECT_EQ(ConnectionInternals::collect_path_ids(*f.conn), (std::vector<PathId>{PathId::ZERO, PathId(1)}));
  EXPECT_EQ(ConnectionInternals::paths_with_pending_acks(*f.conn), std::vector<PathId>{PathId(1)});
  // The three results equal the larger of the argument and the 8-byte CID length: 0 gives 8, 20
  // gives 20 and 4 gives 8.
  EXPECT_EQ(ConnectionInternals::active_cid_len(*f.conn, 0), 8u);
  EXPECT_EQ(ConnectionInternals::active_cid_len(*f.conn, 20), 20u);
  EXPECT_EQ(ConnectionInternals::max_over_paths(*f.conn, 4), 8u);

  // Each size differs (100 to 103 bytes), so the byte sum shows exactly which packets were
  // counted.
  for (uint64_t n : {0, 1, 2, 3}) f.send(n, t0, uint16_t(100 + n));
  // Starts above zero to show that the function adds to the sum: 5 + 101 + 103 = 209. Packets 0
  // and 2 are neither listed nor counted.
  uint64_t bytes = 5;
  const auto listed = ConnectionInternals::collect_sent_packet_numbers(f.data_pns().sent_packets, 1, 4, 2, bytes);
  EXPECT_EQ(listed, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(bytes, 5u + 101 + 103);
}
}  // namespace

}  // namespace multipath_test_file
