// The connection record, its receive pipeline and its handling of packets by state, driven with
// packets sealed by the real packet protection and a scriptable TLS session.
#include <gtest/gtest.h>

#include "connection_test_util.hpp"
#include "velk-proto/connection/packet_crypto.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace connection_test_file {

using namespace conn_test;

namespace {

// A server-side connection whose peer is the test itself. The test seals packets with the client
// half of a key set and the connection opens them with the server half, so hs and data serve both
// sides. A test scripts the TLS session through script, hands over the first packet with first(),
// then feeds later datagrams through deliver() and reads the result from the connection's
// internals.
struct Fixture : ServerParts {
  std::shared_ptr<FakeSession::Script> script;
  Keys ik = client_initial_keys(init);
  LevelKeys hs, data;
  // Starts at 1 because first() seals its packet with number 0. Passing an explicit number to
  // initial() does not advance this counter, so a test that mixes both forms must keep the two
  // from colliding, or the later packet is dropped as a duplicate.
  uint64_t next_initial_pn = 1;

  explicit Fixture(bool validated = false, bool pref = false) { build(validated, pref); }

  // May be called again to replace the connection after a test has changed rem or a setting that
  // is read during construction, such as initial_mtu. The new connection gets a new session, so
  // script then points at that session's script and anything scripted before the call no longer
  // has an effect.
  void build(bool validated = false, bool pref = false) {
    auto session = std::make_unique<FakeSession>();
    // Taken before the session is moved into the connection below. The shared pointer keeps the
    // script within the test's reach after that move.
    script = session->script;
    sc->transport = tc;
    std::array<uint8_t, 32> seed{1};
    conn = std::make_unique<Connection>(ep, tc, init, loc, rem, np, std::move(session), gen, t0, 1, true, seed,
                                        ServerArgs{sc, pref, validated});
  }
  // The smallest parameter set that passes CID authentication: initial_src_cid has to equal the
  // source CID that the client's packet headers carry, which is rem. Tests start from this and
  // then alter a field, or break this one on purpose.
  TransportParameters client_params() const {
    TransportParameters p;
    p.initial_src_cid = rem;
    return p;
  }
  // The client's first Initial, handed over as the endpoint does.
  std::expected<void, ConnectionError> first(std::vector<uint8_t> frames = ping(), std::vector<uint8_t> tail = {},
                                             std::vector<uint8_t> token = {}) {
    // The packet is sealed before tail is appended, so the tail lies outside its protection and
    // stands for further packets coalesced into the same datagram. open_initial splits the two,
    // and both parts go to the connection separately. The packet number is 0, which tests reuse
    // when they need a duplicate.
    auto bytes = seal(initial_header(init, rem, 0, token), 0, std::move(frames), ik, 1200);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    auto o = open_initial(bytes, init);
    return conn->on_first_packet(t0, np, std::nullopt, o.number, std::move(o.packet), std::move(o.rest));
  }
  std::vector<uint8_t> initial(std::vector<uint8_t> frames, std::optional<uint64_t> pn = std::nullopt,
                               std::vector<uint8_t> token = {}) {
    // An explicit number is used as it is, 0 included, since the test is on whether the optional
    // holds a value and not on the value itself.
    const uint64_t n = pn ? *pn : next_initial_pn++;
    return seal(initial_header(init, rem, n, token), n, std::move(frames), ik);
  }
  void deliver(std::vector<uint8_t> bytes, const NetworkPath& from, PathId path = PathId::ZERO, Instant at = t0) {
    conn->on_endpoint_event(datagram(at, from, std::move(bytes), path));
  }
  void deliver(std::vector<uint8_t> bytes) { deliver(std::move(bytes), np); }
  // Established with 1-RTT keys and the Handshake space gone, as after a handshake.
  void establish() {
    // A failed ASSERT leaves this method but not the test that called it, so a caller would carry
    // on with a connection that was never established. The packet handed over here also counts as
    // authenticated, which is why tests start from a total of 1 after this call.
    ASSERT_TRUE(first());
    // The Handshake keys are put in place by hand because no TLS exchange runs here.
    // finish_handshake then takes the 1-RTT keys, and afterwards neither the Initial nor the
    // Handshake space has keys or packet numbers left.
    ConnectionInternals::keys(*conn).slot(SpaceId::Handshake) = hs.server();
    ConnectionInternals::finish_handshake(*conn, t0, data.server());
  }
  // extra_bits is set in the first byte before sealing. The value 0x18 covers the two reserved
  // bits of a short header, which QUIC requires to be zero, so the packet authenticates correctly
  // and yet counts as a protocol violation.
  std::vector<uint8_t> one_rtt(std::vector<uint8_t> frames, uint64_t pn, uint8_t extra_bits = 0) {
    return seal(short_header(loc, pn), pn, std::move(frames), data.client(), 0, extra_bits);
  }
  // Null unless the state is Closed with a transport error as its reason. A draining or drained
  // connection gives null too, so a test has to establish that the state is Closed before it
  // dereferences the result.
  const TransportError* closed_error() const {
    const auto* c = ConnectionInternals::state(*conn).closed();
    return c ? std::get_if<TransportError>(&c->remote_reason.value) : nullptr;
  }
};

// ---- the record ----

TEST(ConnectionRecord, StartValues) {
  Fixture f;
  Connection& c = *f.conn;
  EXPECT_TRUE(ConnectionInternals::state(c).is_handshake());
  EXPECT_TRUE(ConnectionInternals::state(c).handshake()->rem_cid_set);
  EXPECT_TRUE(ConnectionInternals::state(c).handshake()->expected_token.empty());
  EXPECT_EQ(ConnectionInternals::paths(c).size(), 1u);
  EXPECT_TRUE(ConnectionInternals::paths(c).contains(PathId::ZERO));
  EXPECT_EQ(ConnectionInternals::local_cid_state(c).at(PathId::ZERO).active_count(), 1u);
  // The client's source CID from its first packet serves as remote sequence 0. It came from a
  // header and not from a NEW_CONNECTION_ID frame, so it brings no stateless reset token, as the
  // check two lines on shows.
  EXPECT_EQ(ConnectionInternals::remote_cids(c).at(PathId::ZERO).active(), f.rem);
  EXPECT_EQ(ConnectionInternals::remote_cids(c).at(PathId::ZERO).active_seq(), 0u);
  EXPECT_FALSE(ConnectionInternals::remote_cids(c).at(PathId::ZERO).active_reset_token());
  for (SpaceId s : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data})
    EXPECT_TRUE(space(ConnectionInternals::spaces(c), s).lookup(PathId::ZERO).opened_reported);
  // The peer's transport parameters have not been applied yet, so this is the local setting alone.
  // Negotiation can later shorten it.
  EXPECT_EQ(ConnectionInternals::idle_timeout(c), std::chrono::seconds(30));
  EXPECT_EQ(ConnectionInternals::highest_space(c), SpaceId::Initial);
  EXPECT_TRUE(ConnectionInternals::keys(c).of(SpaceId::Initial).has_value());
  EXPECT_FALSE(ConnectionInternals::path_data(c, PathId::ZERO).validated);
  EXPECT_TRUE(space(ConnectionInternals::spaces(c), SpaceId::Data).pending.new_tokens.empty());
}

TEST(ConnectionRecord, ValidatedClientAndPreferredAddress) {
  Fixture f(/*validated=*/true, /*pref=*/true);
  // A client whose address is already validated gets its tokens queued at construction, two for
  // the same path, whereas StartValues finds the list empty for an unvalidated one.
  EXPECT_EQ(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.new_tokens,
            (std::vector<NetworkPath>{f.np, f.np}));
  EXPECT_TRUE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).validated);
  // One more than in StartValues: the preferred address comes with a CID of its own, which is
  // active from the start beside the one from the handshake.
  EXPECT_EQ(ConnectionInternals::local_cid_state(*f.conn).at(PathId::ZERO).active_count(), 2u);
  // Validating again replaces the list.
  ConnectionInternals::on_path_validated(*f.conn, PathId::ZERO);
  // The list held two entries before the call, so appending would have left four.
  EXPECT_EQ(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.new_tokens.size(), 2u);
}

// Three sources feed poll(): the connection's own event queue, the stream events and the closed
// state. They are drained in that order, so an application sees what happened before the loss
// prior to learning of the loss itself. ConnectionLost is derived from the state and not queued by
// the test, and it is reported once, after which poll() has nothing left.
TEST(ConnectionRecord, PollOrder) {
  Fixture f;
  ConnectionInternals::events(*f.conn).push_back(app_event::Connected{});
  ConnectionInternals::streams(*f.conn).events.push_back(streams::event::Opened{Dir::Bi});
  ConnectionInternals::state(*f.conn).move_to_closed(CloseReason(TransportError::protocol_violation("bad")));
  auto e1 = f.conn->poll();
  ASSERT_TRUE(e1);
  EXPECT_TRUE(std::holds_alternative<app_event::Connected>(*e1));
  auto e2 = f.conn->poll();
  ASSERT_TRUE(e2);
  EXPECT_TRUE(std::holds_alternative<app_event::Stream>(*e2));
  auto e3 = f.conn->poll();
  ASSERT_TRUE(e3);
  ASSERT_TRUE(std::holds_alternative<app_event::ConnectionLost>(*e3));
  EXPECT_TRUE(std::get<app_event::ConnectionLost>(*e3).reason->is(ConnectionError::Kind::TransportError));
  EXPECT_FALSE(f.conn->poll());
}

// Closing arms the Close timer at three probe timeouts, and the highest space decides whether the
// ACK delay is part of them. In Data the sum is 999 + 25 = 1024 ms. With an 80 ms request
// outstanding it is 999 + 80 = 1079 ms, so the requested delay takes the place of the 25 and is
// not added to it. The Handshake rows ignore the request.
TEST(ConnectionRecord, CloseTimerAndSecondClose) {
  using namespace std::chrono_literals;
  struct Case {
    SpaceId highest;
    std::optional<Duration> requested;  // an ACK_FREQUENCY request outstanding
    Duration pto;                       // 333 ms + 4 * 166.5 ms, plus the ACK delay in Data
  };
  const Case cases[] = {{SpaceId::Handshake, std::nullopt, 999ms},
                        {SpaceId::Handshake, 80ms, 999ms},
                        {SpaceId::Data, std::nullopt, 1024ms},
                        {SpaceId::Data, 80ms, 1079ms}};
  for (const auto& tc : cases) {
    Fixture f;
    ConnectionInternals::highest_space(*f.conn) = tc.highest;
    ConnectionInternals::ack_delay(*f.conn).last_requested = tc.requested;
    // Armed beforehand so that finding it unset later shows that close() stopped it. An idle timer
    // left running could end the connection a second time while it is closing.
    ConnectionInternals::timers(*f.conn).set(Timer::conn(ConnTimer::Idle), t0 + 1s);
    f.conn->close(t0, Close(TransportError::no_error("bye")));
    EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_closed());
    EXPECT_TRUE(ConnectionInternals::close_pending(*f.conn));
    EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::Idle)));
    EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Close)), t0 + 3 * tc.pto);
    // Cleared as if the CONNECTION_CLOSE had gone out. The second close comes 5 s later, which
    // would visibly move the deadline if it armed the timer again, and it must not ask for another
    // close packet either.
    ConnectionInternals::close_pending(*f.conn) = false;
    f.conn->close(t0 + 5s, Close(TransportError::internal_error("again")));
    EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Close)), t0 + 3 * tc.pto);
    EXPECT_FALSE(ConnectionInternals::close_pending(*f.conn));
    EXPECT_TRUE(ConnectionInternals::state(*f.conn).closed()->is_local);
  }
}

TEST(ConnectionRecord, PacketOverhead) {
  Fixture f;
  EXPECT_EQ(ConnectionInternals::packet_overhead(*f.conn), 29u);  // 1 + 8 + 4 + 16
  // With no remote CID to measure, the estimate assumes 20 bytes, the longest CID that QUIC
  // version 1 allows. The overhead may then be too high but never too low, so a packet sized by it
  // still fits once the real CID is known.
  ConnectionInternals::remote_cids(*f.conn).clear();
  EXPECT_EQ(ConnectionInternals::packet_overhead(*f.conn), 41u);  // 1 + 20 + 4 + 16
}

TEST(ConnectionRecord, PathStats) {
  Fixture f;
  // An unknown path gives an empty result here, unlike path_data, which ends the process for the
  // same ID. Callers holding an ID from outside can use this form without checking it first.
  EXPECT_FALSE(f.conn->path_stats(PathId(7)));
  auto s = f.conn->path_stats(PathId::ZERO);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rtt, std::chrono::milliseconds(333));
  // Ten packets of the 1200-byte starting MTU, the initial window that the QUIC recovery standard
  // recommends for this size.
  EXPECT_EQ(s->cwnd, 12000u);
  EXPECT_EQ(s->current_mtu, 1200u);
  EXPECT_EQ(s->udp_rx, UdpStats{});
  EXPECT_EQ(s->frame_rx, FrameStats{});
}

TEST(ConnectionRecord, StatsCountADiscardedPathOnce) {
  Fixture f;
  ASSERT_TRUE(f.first());
  f.deliver(f.initial(ping()));
  // A path already discarded: its totals moved into the stored record.
  ConnectionStats& discarded = ConnectionInternals::abandoned_paths(*f.conn).discarded_totals_mut();
  // Written straight into the stored totals, as if a path had been discarded. stats() must add
  // these to the live path's counters: 3 datagrams here and 1 delivered above make 4. The first
  // packet adds no datagram because it does not come in through a datagram event, but its PING
  // does count, so pings come to 5 + 1 + 1 = 7.
  discarded.udp_rx = UdpStats{3, 300, 0};
  discarded.frame_rx.ping = 5;
  discarded.lost_packets = 2;
  auto s = f.conn->stats();
  EXPECT_EQ(s.udp_rx.datagrams, 4u);
  EXPECT_EQ(s.frame_rx.ping, 7u);  // the first packet's PING (counted) and the second's
  EXPECT_EQ(s.lost_packets, 2u);
}

// Each EXPECT_DEATH runs its statement in a child process, so the fixture here survives the first
// abort and can serve the second. The DeathTest suffix makes the test framework run this suite
// ahead of the ordinary ones. Both accessors abort on an unknown path but with their own messages,
// the first one listing the known paths.
TEST(ConnectionRecordDeathTest, UnknownPaths) {
  Fixture f;
  EXPECT_DEATH(ConnectionInternals::path_data(*f.conn, PathId(7)), "unknown path: 7, known paths: 0\n");
  EXPECT_DEATH(ConnectionInternals::path_data_expect(*f.conn, PathId(7)), "known path");
}

TEST(ConnectionRecord, LossDetectionTimerRules) {
  using namespace std::chrono_literals;
  Fixture f;
  const Timer loss = Timer::path(PathId::ZERO, PathTimer::LossDetection);
  // Nothing in flight: stopped.
  ConnectionInternals::timers(*f.conn).set(loss, t0 + 1s);
  ConnectionInternals::set_loss_detection_timer(*f.conn, t0, PathId::ZERO);
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(loss));
  // A loss time wins.
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Handshake).lookup(PathId::ZERO).loss_time = t0 + 5ms;
  ConnectionInternals::set_loss_detection_timer(*f.conn, t0, PathId::ZERO);
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(loss), t0 + 5ms);
  // An abandoned path without loss time is stopped.
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Handshake).lookup(PathId::ZERO).loss_time.reset();
  ConnectionInternals::abandoned_paths(*f.conn).insert(PathId::ZERO);
  ConnectionInternals::set_loss_detection_timer(*f.conn, t0, PathId::ZERO);
  // The timer still held t0 + 5 ms from the step before, so an unset timer shows that this call
  // stopped it and did not merely leave it alone.
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(loss));
  // Closed: untouched.
  f.conn->close(t0, Close(TransportError::no_error("")));
  ConnectionInternals::timers(*f.conn).set(loss, t0 + 2s);
  ConnectionInternals::set_loss_detection_timer(*f.conn, t0, PathId::ZERO);
  // Nothing is in flight and no loss time is set, so an open connection would have stopped the
  // timer. That it keeps the value set by hand shows that the closed state makes the function
  // return before it touches the timer.
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(loss), t0 + 2s);
}

// Losses in a space whose keys are then discarded can never be acknowledged: their episode must
// not stay open, or every later loss would join it and no spurious episode could be undone again.
TEST(ConnectionRecord, DiscardedSpaceLeavesNoEpisodeOpen) {
  using namespace std::chrono_literals;
  Fixture f;
  ASSERT_TRUE(f.first());
  Connection& c = *f.conn;
  // Records packets [from, to) as sent without building them. next_packet_number is raised along
  // with the records because an acknowledgment may only cover numbers that have been sent.
  auto send = [&](SpaceId sid, uint64_t from, uint64_t to, Instant at) {
    PacketNumberSpace& pns = space(ConnectionInternals::spaces(c), sid).lookup(PathId::ZERO);
    for (uint64_t n = from; n < to; ++n) {
      SentPacketRecord r;
      r.time_sent = at;
      r.size = 1000;
      r.ack_eliciting = true;
      r.path_generation = ConnectionInternals::path_data(c, PathId::ZERO).generation;
      pns.on_packet_sent(ConnectionInternals::paths(c).at(PathId::ZERO), n, std::move(r));
    }
    pns.next_packet_number = std::max(pns.next_packet_number, to);
  };
  // Acknowledges the half-open range [from, to), so the largest acknowledged number is to - 1. An
  // ACK delay of 0 keeps the RTT samples equal to the time between sending and acknowledging.
  auto ack = [&](SpaceId sid, uint64_t from, uint64_t to, Instant at) {
    ArrayRangeSet rs;
    rs.insert(from, to);
    const std::optional<EcnCounts> ecn;
    return ConnectionInternals::handle_ack(c, at, sid, PathId::ZERO, AckView{to - 1, 0, rs, ecn});
  };
  PathData& data = ConnectionInternals::path_data(c, PathId::ZERO);
  send(SpaceId::Initial, 0, 11, t0);
  // The largest acknowledged number is 9, and a packet at least 3 below it counts as lost, which
  // holds for 0, 1 and 2. Number 10 lies above it and is neither acknowledged nor lost, so that
  // the discard below has bytes in flight to remove.
  ASSERT_TRUE(ack(SpaceId::Initial, 3, 10, t0 + 10ms));  // 0, 1, 2 lost; 10 still in flight
  ASSERT_TRUE(data.congestion_episode.open());
  // The window after the cut for these real losses. It is the floor for the checks at the end:
  // undoing a later spurious episode must not leave the window below it.
  const uint64_t reduced = data.controller->window();
  // Set by hand so that the check after the discard can show the backoff starting again from zero,
  // since the probes that raised it belonged to the space that is gone.
  data.pto_count = 2;

  ConnectionInternals::keys(c).slot(SpaceId::Handshake) = f.hs.server();
  ConnectionInternals::discard_space(c, t0 + 10ms, SpaceId::Initial);
  EXPECT_FALSE(data.congestion_episode.open());
  EXPECT_FALSE(space(ConnectionInternals::spaces(c), SpaceId::Initial).find(PathId::ZERO));  // its records went with it
  EXPECT_EQ(data.in_flight_bytes, 0u);
  EXPECT_EQ(data.pto_count, 0u);

  // A later episode of reordered packets only is undone on its own, back to at least the window
  // the handshake's real losses left.
  ConnectionInternals::discard_space(c, t0 + 10ms, SpaceId::Handshake);
  space(ConnectionInternals::spaces(c), SpaceId::Data).lookup(PathId::ZERO).pn_skip.reset();
  send(SpaceId::Data, 0, 10, t0 + 20ms);
  ASSERT_TRUE(ack(SpaceId::Data, 3, 10, t0 + 30ms));  // 0, 1, 2 declared lost
  // A second cut shows that the loss opened an episode of its own. Had the Initial episode still
  // been open, these losses would have joined it and left the window as it was.
  EXPECT_LT(data.controller->window(), reduced);
  ASSERT_TRUE(ack(SpaceId::Data, 0, 10, t0 + 31ms));  // all arrived after all
  // Exactly one: the Data episode was undone, while the Initial one, whose packets were never
  // acknowledged, does not count as spurious.
  EXPECT_EQ(ConnectionInternals::path_stats_mut(c, PathId::ZERO).spurious_congestion_events, 1u);
  EXPECT_GE(data.controller->window(), reduced);
}

// Each row pairs a frame type with the counter it must raise. Comparing the whole structure with
// one that is zero apart from that counter also shows that no other counter moved. Several types
// share a counter, for example ACK with and without ECN counts, or the IPv4 and IPv6 forms of an
// address frame. A new frame type needs a row here.
TEST(FrameStats, RecordMapsEveryFrameType) {
  using K = FrameType::Kind;
  struct Row {
    K kind;
    uint64_t FrameStats::*counter;
  };
  const Row rows[] = {
      {K::Ping, &FrameStats::ping},
      {K::Ack, &FrameStats::acks},
      {K::AckEcn, &FrameStats::acks},
      {K::ResetStream, &FrameStats::reset_stream},
      {K::StopSending, &FrameStats::stop_sending},
      {K::Crypto, &FrameStats::crypto},
      {K::NewToken, &FrameStats::new_token},
      {K::Stream, &FrameStats::stream},
      {K::MaxData, &FrameStats::max_data},
      {K::MaxStreamData, &FrameStats::max_stream_data},
      {K::MaxStreamsBidi, &FrameStats::max_streams_bidi},
      {K::MaxStreamsUni, &FrameStats::max_streams_uni},
      {K::DataBlocked, &FrameStats::data_blocked},
      {K::StreamDataBlocked, &FrameStats::stream_data_blocked},
      {K::StreamsBlockedBidi, &FrameStats::streams_blocked_bidi},
      {K::StreamsBlockedUni, &FrameStats::streams_blocked_uni},
      {K::NewConnectionId, &FrameStats::new_connection_id},
      {K::RetireConnectionId, &FrameStats::retire_connection_id},
      {K::PathChallenge, &FrameStats::path_challenge},
      {K::PathResponse, &FrameStats::path_response},
      {K::ConnectionClose, &FrameStats::connection_close},
      {K::ApplicationClose, &FrameStats::connection_close},
      {K::AckFrequency, &FrameStats::ack_frequency},
      {K::ImmediateAck, &FrameStats::immediate_ack},
      {K::Datagram, &FrameStats::datagram},
      {K::ObservedIpv4Addr, &FrameStats::observed_addr},
      {K::ObservedIpv6Addr, &FrameStats::observed_addr},
      {K::PathAck, &FrameStats::path_acks},
      {K::PathAckEcn, &FrameStats::path_acks},
      {K::PathAbandon, &FrameStats::path_abandon},
      {K::PathStatusBackup, &FrameStats::path_status_backup},
      {K::PathStatusAvailable, &FrameStats::path_status_available},
      {K::PathNewConnectionId, &FrameStats::path_new_connection_id},
      {K::PathRetireConnectionId, &FrameStats::path_retire_connection_id},
      {K::MaxPathId, &FrameStats::max_path_id},
      {K::PathsBlocked, &FrameStats::paths_blocked},
      {K::PathCidsBlocked, &FrameStats::path_cids_blocked},
      {K::AddIpv4Address, &FrameStats::add_address},
      {K::AddIpv6Address, &FrameStats::add_address},
      {K::ReachOutAtIpv4, &FrameStats::reach_out},
      {K::ReachOutAtIpv6, &FrameStats::reach_out},
      {K::RemoveAddress, &FrameStats::remove_address},
  };
  for (const Row& r : rows) {
    FrameStats s;
    s.record(FrameType::of(r.kind));
    FrameStats expected;
    expected.*r.counter = 1;
    EXPECT_EQ(s, expected) << FrameType::of(r.kind).debug();
    // A path's compact counters count alike.
    FrameCounters c;
    c.record(FrameType::of(r.kind));
    EXPECT_EQ(c.full(), expected) << FrameType::of(r.kind).debug();
  }
  // PADDING has no counter at all, and HANDSHAKE_DONE stays out of the table because its counter
  // is narrower than 64 bits, so the table's member pointer type does not fit it.
  FrameStats s;
  s.record(FrameType::PADDING);
  EXPECT_EQ(s, FrameStats{});
  s.record(FrameType::HANDSHAKE_DONE);
  EXPECT_EQ(s.handshake_done, 1);
  FrameCounters c;
  c.record(FrameType::PADDING);
  c.record_stream();
  c.record(FrameType::HANDSHAKE_DONE);
  FrameStats expected;
  expected.stream = 1;
  expected.handshake_done = 1;
  EXPECT_EQ(c.full(), expected);
}

// A path's compact counters carry into their boxed high bits past 2^16 - 1 (and on past 2^32 - 1)
// and saturate at 2^64 - 1, as the 64-bit report does; counting up from zero carries alike.
TEST(FrameStats, CompactCountersCarryAndSaturate) {
  // Each start value sits just below a boundary. One more STREAM turns 2^32 - 1 into 2^32, one ACK
  // carries 7 * 2^32 + 2^32 - 1 to 8 * 2^32, and one MAX_DATA takes 65535 to 65536. Three PINGs
  // from 2^64 - 2 reach the maximum with the first and stay there for the other two.
  FrameStats start;
  start.stream = UINT32_MAX;
  start.acks = (uint64_t(7) << 32) | UINT32_MAX;
  start.ping = UINT64_MAX - 1;
  start.max_data = UINT16_MAX;
  FrameCounters c(start);
  EXPECT_EQ(c.full(), start);
  c.record_stream();
  c.record(FrameType::ACK);
  for (int i = 0; i < 3; ++i) c.record(FrameType::PING);
  c.record(FrameType::MAX_DATA);
  FrameStats expected = start;
  expected.stream = uint64_t(1) << 32;
  expected.acks = uint64_t(8) << 32;
  expected.ping = UINT64_MAX;
  expected.max_data = uint64_t(1) << 16;
  EXPECT_EQ(c.full(), expected);

  FrameCounters fresh;
  // Equals 196613: three full turns of a 16-bit counter and 5 more, so the carry has to happen
  // repeatedly and the low part has to go on counting correctly after the last one.
  const uint64_t n = 3 * (uint64_t(1) << 16) + 5;
  for (uint64_t i = 0; i < n; ++i) fresh.record(FrameType::PATH_CHALLENGE);
  FrameStats counted;
  counted.path_challenge = n;
  EXPECT_EQ(fresh.full(), counted);
}

// The base protocol's frames count in place; the first frame of an extension makes the box, where
// its count is kept whole and saturates at 2^64 - 1.
TEST(FrameStats, ExtensionFramesCountInTheBox) {
  FrameCounters c;
  for (FrameType ty : {FrameType::ACK, FrameType::PING, FrameType::CRYPTO, FrameType::MAX_DATA}) c.record(ty);
  c.record_stream();
  EXPECT_FALSE(c.boxed());
  // DATAGRAM has two wire types, with and without a length field, and both raise the same counter,
  // which therefore reaches 2.
  c.record(FrameType::datagram(true));
  c.record(FrameType::datagram(false));
  c.record(FrameType::PATH_ACK);
  EXPECT_TRUE(c.boxed());
  FrameStats expected;
  expected.acks = expected.ping = expected.crypto = expected.max_data = expected.stream = 1;
  expected.datagram = 2;
  expected.path_acks = 1;
  EXPECT_EQ(c.full(), expected);

  FrameStats start;
  start.remove_address = UINT64_MAX - 1;
  FrameCounters from(start);
  EXPECT_TRUE(from.boxed());
  for (int i = 0; i < 3; ++i) from.record(FrameType::REMOVE_ADDRESS);
  FrameStats saturated;
  saturated.remove_address = UINT64_MAX;
  EXPECT_EQ(from.full(), saturated);
  // A report of zeros needs no box, so restoring from an empty report costs no allocation for the
  // extension counters. The start value above did need one, as it holds an extension count.
  EXPECT_FALSE(FrameCounters(FrameStats{}).boxed());
}

TEST(FrameStats, HandshakeDoneSaturatesAt255) {
  FrameStats s;
  for (int i = 0; i < 300; ++i) s.record(FrameType::HANDSHAKE_DONE);
  EXPECT_EQ(s.handshake_done, 255);
  FrameStats big;
  big.acks = UINT64_MAX;
  big.handshake_done = 200;
  // Adding saturates like recording does: 200 + 255 stays at 255 and does not wrap. The next line
  // adds the structure to itself, so add() has to cope with its argument being the object it is
  // changing, and the full ACK counter must stay at its maximum when doubled.
  big.add(s);
  big.add(big);
  EXPECT_EQ(big.acks, UINT64_MAX);
  EXPECT_EQ(big.handshake_done, 255);
}

// ---- the receive pipeline ----

TEST(ReceivePipeline, DuplicateSequence) {
  auto& log = LogCapture::start();
  Fixture f;
  ASSERT_TRUE(f.first());
  // Number 6 arrives after 7 and is still new, because the window remembers which numbers below
  // the largest have been seen and does not simply refuse everything older. The second 6 and the
  // second 7 are the two duplicates.
  for (uint64_t pn : {5, 7, 6, 6, 7}) f.deliver(f.initial(ping(), pn));
  EXPECT_EQ(log.count("discarding possible duplicate packet"), 2u);
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), 4u);  // the first packet, 5, 7 and 6
}

// The Initial and Handshake spaces hold nothing once discarded; a late or repeated packet of either
// is dropped and the connection carries on.
TEST(ReceivePipeline, LatePacketsOfDiscardedSpaces) {
  Fixture f;
  f.establish();
  for (SpaceId s : {SpaceId::Initial, SpaceId::Handshake}) {
    EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), s).number_spaces.empty());
    EXPECT_FALSE(ConnectionInternals::keys(*f.conn).of(s));
  }
  // The number of authenticated packets is the measure for a drop: it has to stay the same through
  // all four late packets below, the last of which carries CRYPTO data that must not reach the TLS
  // session again.
  const uint64_t authed = ConnectionInternals::total_authed_packets(*f.conn);
  f.deliver(f.initial(ping(), 0));  // a repeat of the first
  f.deliver(f.initial(ping(), 9));  // a late one
  f.deliver(seal(handshake_header(f.loc, f.rem, 0), 0, ping(), f.hs.client()));
  const std::vector<uint8_t> late_crypto{1, 2, 3};
  f.deliver(seal(handshake_header(f.loc, f.rem, 3), 3, crypto_frame(0, late_crypto), f.hs.client()));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), authed);
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_established());
  EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Initial).number_spaces.empty());
  EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Handshake).number_spaces.empty());
  // 1-RTT packets are still taken.
  f.deliver(f.one_rtt(ping(), 0));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), authed + 1);
  EXPECT_FALSE(ConnectionInternals::state(*f.conn).is_closed());
}

// The window has a limited reach below the largest number seen. In {200, 73, 73} the first 73 is
// 127 below the largest and still tracked, so it is new once and then a duplicate. In {200, 5} the
// distance is 195: the window can no longer tell whether 5 was seen, and reports it as not fresh
// to stay on the safe side.
TEST(ReceivePipeline, DuplicateWindow) {
  struct Case {
    std::vector<uint64_t> seq;
    std::vector<bool> fresh;
  };
  const Case cases[] = {
      {{0}, {true}},
      {{5, 7, 6, 6, 7}, {true, true, true, false, false}},
      {{200, 5}, {true, false}},
      {{200, 200}, {true, false}},
      {{200, 73, 73}, {true, true, false}},  // 127 below the largest
  };
  for (const auto& c : cases) {
    DuplicateWindow w;
    for (std::size_t i = 0; i < c.seq.size(); ++i) EXPECT_EQ(w.insert(c.seq[i]), c.fresh[i]) << i;
  }
  DuplicateWindow w;
  w.insert(0);
  // The field is one past the largest number inserted, so a window that has seen nothing but
  // packet 0 is distinct from an empty one.
  EXPECT_EQ(w.end, 1u);
}

// Each case must be refused by one specific rule: its message is logged once, no packet is counted
// as authenticated and the state stays what it was. The extra paths differ from the connection's
// own in the remote address, in the local address, or by having no local address at all.
TEST(ReceivePipeline, DropRules) {
  const NetworkPath other_remote = path_from("192.0.2.9:4433", "198.51.100.1");
  const NetworkPath other_local = path_from("192.0.2.1:4433", "198.51.100.2");
  const NetworkPath no_local = path_from("192.0.2.1:4433");
  struct Case {
    std::string name;
    std::function<void(Fixture&)> run;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"multipath during handshake", [](Fixture& f) { f.deliver(f.initial(ping()), f.np, PathId(3)); },
       "discarding multipath packet during handshake"},
      {"discarded path",
       [](Fixture& f) {
         ConnectionInternals::abandoned_paths(*f.conn).insert(PathId(2));
         f.deliver(f.one_rtt(ping(), 1), f.np, PathId(2));
       },
       "discarding packet for discarded path"},
      {"unrecognized peer", [&](Fixture& f) { f.deliver(f.initial(ping()), other_remote); },
       "discarding packet from unrecognized peer"},
      {"incorrect interface", [&](Fixture& f) { f.deliver(f.initial(ping()), other_local); },
       "discarding packet sent to incorrect interface"},
      {"remote during handshake", [&](Fixture& f) { f.deliver(f.initial(ping()), no_local); },
       "discarding packet with unexpected remote during handshake"},
      {"duplicate", [](Fixture& f) { f.deliver(f.initial(ping(), 0)); }, "discarding possible duplicate packet"},
      {"short during handshake",
       [](Fixture& f) {
         // The 1-RTT keys are installed so that the packet is refused for the connection's state
         // and not for lack of keys to open it with.
         ConnectionInternals::keys(*f.conn).slot(SpaceId::Data) = f.data.server();
         f.deliver(f.one_rtt(ping(), 1));
       },
       "dropping short packet during handshake"},
      {"other token", [](Fixture& f) { f.deliver(f.initial(ping(), std::nullopt, {1, 2, 3})); },
       "discarding Initial with invalid retry token"},
  };
  for (const auto& c : cases) {
    auto& log = LogCapture::start();
    Fixture f;
    // This case is picked by its name, so renaming the entry in the table would leave it running
    // on a connection that is still in the handshake, where another rule drops the packet first.
    if (c.name == "discarded path") {
      f.establish();
    } else {
      ASSERT_TRUE(f.first());
    }
    // Read after the set-up, since the first packet has already been counted by then, and compared
    // again once the case has run.
    const uint64_t authed = ConnectionInternals::total_authed_packets(*f.conn);
    const auto tag = ConnectionInternals::state(*f.conn).tag();
    c.run(f);
    EXPECT_EQ(log.count(c.text), 1u) << c.name;
    EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), authed) << c.name;
    EXPECT_EQ(ConnectionInternals::state(*f.conn).tag(), tag) << c.name;
  }
}

TEST(ReceivePipeline, PathCheckAcceptsUnknownLocalIpOnceSettled) {
  Fixture f;
  f.establish();
  // The same path without a local address is dropped in the handshake, as DropRules shows. After
  // the handshake an unknown local address is no reason to refuse a packet, so the total goes from
  // 1 to 2.
  f.deliver(f.one_rtt(ping(), 1), path_from("192.0.2.1:4433"));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), 2u);
  // Migration is allowed by default once the handshake is over.
  f.deliver(f.one_rtt(ping(), 2), path_from("192.0.2.99:4433", "198.51.100.1"));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), 3u);
}

TEST(ReceivePipeline, CountsAndCoalescedPackets) {
  auto& log = LogCapture::start();
  Fixture f;
  ASSERT_TRUE(f.first());
  auto a = f.initial(ping());
  auto b = f.initial(ping());
  auto c = f.initial(ping());
  // Long header form with version 1 and a destination CID length of 8, after which the bytes end.
  // Parsing fails there, but the three whole packets in front have already been taken.
  std::vector<uint8_t> garbage = {0xc0, 0, 0, 0, 1, 8};  // a long header cut short
  auto dgram = cat({a, b, c, garbage});
  const uint64_t before = ConnectionInternals::path_data(*f.conn, PathId::ZERO).total_recvd;
  f.deliver(dgram);
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), 4u);
  EXPECT_EQ(log.count("malformed header"), 1u);
  auto s = f.conn->path_stats(PathId::ZERO);
  EXPECT_EQ(s->udp_rx.datagrams, 1u);
  EXPECT_EQ(s->udp_rx.bytes, dgram.size());
  // All bytes of the datagram count as received, the malformed tail included. This total matters
  // because it bounds what may be sent to a peer whose address is not validated yet.
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).total_recvd, before + dgram.size());
}

TEST(ReceivePipeline, IntegrityLimit) {
  auto& log = LogCapture::start();
  Fixture f;
  ASSERT_TRUE(f.first());
  auto& k = ConnectionInternals::keys(*f.conn).slot(SpaceId::Initial)->packet.local;
  // Wraps the existing key so that it still works but reports an integrity limit of 2. Two failed
  // packets are then tolerated and the third goes over the limit.
  k = std::make_unique<LimitedKey>(std::move(k), LimitedKey::Limits{.integrity = 2});
  for (int i = 0; i < 3; ++i) {
    auto bad = f.initial(ping());
    bad[bad.size() - 1] ^= 1;  // the tag no longer matches
    f.deliver(bad);
    if (i < 2) {
      EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_handshake()) << i;
    }
  }
  EXPECT_EQ(log.count("failed to authenticate packet"), 3u);
  // The connection goes straight to Drained and leaves no close packet pending, so it ends without
  // telling the peer. Failures during the loop must not have changed the state before the limit
  // was passed.
  ASSERT_TRUE(ConnectionInternals::state(*f.conn).is_drained());
  auto err = ConnectionInternals::state(*f.conn).drained()->error;
  ASSERT_TRUE(err && err->transport_error());
  EXPECT_EQ(err->transport_error()->code, TransportErrorCode::AEAD_LIMIT_REACHED);
  EXPECT_EQ(err->transport_error()->reason, "integrity limit violated");
  EXPECT_FALSE(ConnectionInternals::close_pending(*f.conn));
}

TEST(ReceivePipeline, StatelessResetAfterLocalClose) {
  Fixture f;
  f.establish();
  const ResetToken token(std::array<uint8_t, 16>{0x5a, 1, 2, 3});
  ConnectionInternals::peer_params(*f.conn).stateless_reset_token = token;
  f.conn->close(t0, Close(TransportError::no_error("")));
  ASSERT_TRUE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::Close)));
  // A stateless reset looks like a short-header packet with arbitrary content. The first byte gets
  // the short form with the fixed bit, and the last 16 bytes hold the token, which is what the
  // receiver recognises it by once the packet fails to open.
  std::vector<uint8_t> reset(40, 0x77);
  reset[0] = 0x40 | 0x03;
  std::copy(token.span().begin(), token.span().end(), reset.end() - 16);
  f.deliver(reset);
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_drained());
  // The peer has lost its state, so there is no point in waiting out the closing period: the
  // connection is drained at once and the Close timer goes with it.
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::Close)));
}

TEST(ReceivePipeline, TransportErrorInHandshakeCloses) {
  using namespace std::chrono_literals;
  Fixture f;
  ASSERT_TRUE(f.first());
  // STREAM frames are not permitted in Initial packets. The packet itself is well protected, so
  // the error comes from processing its frames, and it closes the connection with a
  // CONNECTION_CLOSE pending. The deadline lies at 3 * 999 = 2997 ms, without an ACK delay, as the
  // Data space has not been reached.
  f.deliver(f.initial(stream_frame()));
  ASSERT_TRUE(ConnectionInternals::state(*f.conn).is_closed());
  ASSERT_TRUE(f.closed_error());
  EXPECT_EQ(f.closed_error()->reason, "illegal frame type in handshake");
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Close)), t0 + 3 * 999ms);
  EXPECT_TRUE(ConnectionInternals::close_pending(*f.conn));
}

TEST(ReceivePipeline, CloseAnsweredOnlyOnThePathsAddress) {
  Fixture f;
  f.establish();
  // An empty 1-RTT payload from another address (migration is allowed): closed, no answer.
  f.deliver(f.one_rtt({}, 1), path_from("192.0.2.50:4433", "198.51.100.1"));
  ASSERT_TRUE(ConnectionInternals::state(*f.conn).is_closed());
  EXPECT_EQ(f.closed_error()->reason, "packet payload is empty");
  // Answering an address that is not the path's own would let a packet with a forged source direct
  // traffic at a third party, so the close stays silent here.
  EXPECT_FALSE(ConnectionInternals::close_pending(*f.conn));
  // The same from the path's own address gets a CONNECTION_CLOSE, and the first reason stays.
  f.deliver(f.one_rtt(ping(), 2, 0x18));
  // This packet fails for its reserved bits, which is a different error from the first one. It
  // triggers the answer because of where it came from, but a connection that is already closed
  // keeps its original reason.
  EXPECT_TRUE(ConnectionInternals::close_pending(*f.conn));
  EXPECT_EQ(f.closed_error()->reason, "packet payload is empty");
}

// Crosses a starting state with a kind of bad packet. A stateless reset ends in Drained from each
// of the four states, while the two protocol errors lead to Closed from Established and otherwise
// leave the state where it was. States only move forward, towards Drained.
TEST(ReceivePipeline, ErrorToStateTable) {
  enum class Input { ReservedBits, Reset, EmptyPayload };
  enum class Start { Established, Closed, Draining, Drained };
  using Tag = LifecycleState::Tag;
  struct Case {
    Start start;
    Input input;
    Tag end;
  };
  const Case cases[] = {
      {Start::Established, Input::ReservedBits, Tag::Closed},
      {Start::Established, Input::Reset, Tag::Drained},
      {Start::Established, Input::EmptyPayload, Tag::Closed},
      {Start::Closed, Input::ReservedBits, Tag::Closed},
      {Start::Closed, Input::Reset, Tag::Drained},
      // A draining or drained connection discards packets; a late bad one must not move it
      // back into Closed (which would stop the process).
      {Start::Draining, Input::ReservedBits, Tag::Draining},
      {Start::Draining, Input::Reset, Tag::Drained},
      {Start::Draining, Input::EmptyPayload, Tag::Draining},
      {Start::Drained, Input::ReservedBits, Tag::Drained},
      {Start::Drained, Input::Reset, Tag::Drained},
  };
  const ResetToken token(std::array<uint8_t, 16>{0x11, 0x22});
  for (const auto& c : cases) {
    Fixture f;
    f.establish();
    ConnectionInternals::peer_params(*f.conn).stateless_reset_token = token;
    switch (c.start) {
      case Start::Established: break;
      case Start::Closed: f.conn->close(t0, Close(TransportError::no_error(""))); break;
      case Start::Draining:
        ConnectionInternals::state(*f.conn).move_to_draining(std::nullopt,
                                                             ConnectionInternals::endpoint_events(*f.conn));
        break;
      case Start::Drained:
        ConnectionInternals::state(*f.conn).move_to_drained(std::nullopt,
                                                            ConnectionInternals::endpoint_events(*f.conn));
        break;
    }
    std::vector<uint8_t> bytes;
    switch (c.input) {
      case Input::ReservedBits: bytes = f.one_rtt(ping(), 1, 0x18); break;
      case Input::EmptyPayload: bytes = f.one_rtt({}, 1); break;
      case Input::Reset:
        // The fill byte 0x41 has the short form and the fixed bit, so the datagram passes for a
        // 1-RTT packet until opening it fails and its last 16 bytes are compared with the token.
        bytes.assign(30, 0x41);
        std::copy(token.span().begin(), token.span().end(), bytes.end() - 16);
        break;
    }
    f.deliver(bytes);
    EXPECT_EQ(ConnectionInternals::state(*f.conn).tag(), c.end) << int(c.start) << "/" << int(c.input);
  }
}

TEST(ReceivePipeline, NewIdentifiers) {
  using namespace std::chrono_literals;
  auto ids = [](PathId p, std::initializer_list<uint64_t> seqs) {
    std::vector<IssuedCid> v;
    for (uint64_t s : seqs) v.push_back(IssuedCid{p, s, cid_of(uint8_t(0x30 + s)), ResetToken(std::array<uint8_t, 16>{})});
    return v;
  };
  {
    Fixture f;
    ConnectionInternals::abandoned_paths(*f.conn).insert(PathId(2));
    // The path was abandoned while the endpoint was still preparing its CIDs. They are handed back
    // at once, one event for each sequence number, so the endpoint does not keep routing entries
    // for them, and none is queued for announcement to the peer.
    f.conn->on_endpoint_event(ConnectionEvent(ConnectionEvent::NewIdentifiers{ids(PathId(2), {0, 1}), t0, 8, {}}));
    EXPECT_EQ(f.conn->poll_endpoint_events(),
              EndpointEvent(EndpointEvent::RetireConnectionId{t0, PathId(2), 0, false}));
    EXPECT_EQ(f.conn->poll_endpoint_events(),
              EndpointEvent(EndpointEvent::RetireConnectionId{t0, PathId(2), 1, false}));
    EXPECT_FALSE(f.conn->poll_endpoint_events());
    EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.new_cids.empty());
    ConnectionInternals::state(*f.conn).move_to_drained(std::nullopt, ConnectionInternals::endpoint_events(*f.conn));
    // Empties the queue of what the move to Drained itself put there, so that the check after the
    // next event sees just the reaction to that event, which must be none.
    while (f.conn->poll_endpoint_events()) {
    }
    f.conn->on_endpoint_event(ConnectionEvent(ConnectionEvent::NewIdentifiers{ids(PathId(2), {2}), t0, 8, {}}));
    EXPECT_FALSE(f.conn->poll_endpoint_events());
  }
  {
    Fixture f;
    f.conn->on_endpoint_event(
        ConnectionEvent(ConnectionEvent::NewIdentifiers{ids(PathId(1), {0, 1, 2}), t0, 8, 60s}));
    // The path had no local CID state before this event, so the first batch creates it. The
    // lifetime of 60 s passed along sets the time at which replacements have to be issued.
    ASSERT_TRUE(ConnectionInternals::local_cid_state(*f.conn).contains(PathId(1)));
    EXPECT_EQ(ConnectionInternals::local_cid_state(*f.conn).at(PathId(1)).active_count(), 3u);
    EXPECT_EQ(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.new_cids.size(), 3u);
    EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::PushNewCid)), t0 + 60s);
  }
}

// ---- handling by state, early frames and negotiation ----

TEST(Handshake, BadInitialPayloads) {
  struct Case {
    std::string name;
    std::vector<uint8_t> frames;
    TransportErrorCode code;
    std::string reason;
    MaybeFrameType frame;
  };
  // 0x06 is the CRYPTO type and 0x00 its offset. The byte 0x40 announces a two-byte length whose
  // second byte is missing, so the frame fails to decode while the type is already known and can
  // be named in the error.
  const std::vector<uint8_t> bad_crypto = {0x06, 0x00, 0x40};  // CRYPTO cut inside its length
  const Case cases[] = {
      {"stream", stream_frame(), TransportErrorCode::PROTOCOL_VIOLATION, "illegal frame type in handshake",
       FrameType::stream(0)},
      {"path ack", path_ack_frame(), TransportErrorCode::PROTOCOL_VIOLATION, "illegal frame type in handshake",
       MaybeFrameType::none()},
      {"empty", {}, TransportErrorCode::PROTOCOL_VIOLATION, "packet payload is empty", MaybeFrameType::none()},
      {"bad frame", bad_crypto, TransportErrorCode::FRAME_ENCODING_ERROR, "", FrameType::CRYPTO},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<uint8_t> bytes = seal(initial_header(f.init, f.rem, 0), 0, c.frames, f.ik);
    auto o = open_initial(bytes, f.init);
    // A failure in the first packet is returned to the caller and not left for poll(), so the
    // endpoint can decide what to do with a connection that never got going.
    auto r = f.conn->on_first_packet(t0, f.np, std::nullopt, o.number, std::move(o.packet), std::nullopt);
    ASSERT_FALSE(r) << c.name;
    const TransportError* te = r.error().transport_error();
    ASSERT_TRUE(te) << c.name;
    EXPECT_EQ(te->code, c.code) << c.name;
    // An empty reason in the table means that the text is not compared, as for the decoding error.
    if (!c.reason.empty()) {
      EXPECT_EQ(te->reason, c.reason) << c.name;
    }
    EXPECT_EQ(te->frame, c.frame) << c.name << " " << te->frame.debug();
  }
}

// QUIC reports a TLS alert as 0x100 plus the alert number. Missing parameters are thus 0x16d, from
// alert 109, missing_extension, and the scripted alert 42 becomes 0x12a. The codes 0x08 and 0x0a
// are the transport parameter error and the protocol violation.
TEST(Handshake, ParameterFailures) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    uint64_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", [](Fixture&) {}, 0x16d, "transport parameters missing"},
      {"wrong source CID",
       [](Fixture& f) {
         auto p = f.client_params();
         p.initial_src_cid = cid_of(0x99);
         f.script->params = p;
       },
       0x08, "CID authentication failure"},
      {"absent source CID",
       [](Fixture& f) {
         auto p = f.client_params();
         p.initial_src_cid.reset();
         f.script->params = p;
       },
       0x08, "CID authentication failure"},
      {"multipath with empty CID",
       [](Fixture& f) {
         // The order counts here: rem has to change before build(), because the connection takes
         // it at construction, and the parameters have to follow build(), because that replaces
         // the script.
         f.rem = ConnectionId();
         f.build();
         auto p = f.client_params();
         p.initial_max_path_id = PathId(2);
         f.script->params = p;
       },
       0x0a, "multipath must not use zero-length CIDs"},
      {"TLS alert", [](Fixture& f) { f.script->read_error = TransportError::crypto_alert(42, "bad certificate"); },
       0x12a, "bad certificate"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setup(f);
    // Pushed after the set-up for the same reason: a case that rebuilds the connection would
    // otherwise lose these keys along with the old script.
    f.script->writes.push_back(f.hs.server());  // the ClientHello gives Handshake keys
    auto r = f.first(crypto_frame(0, std::vector<uint8_t>(10, 1)));
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().transport_error()) << c.name;
    EXPECT_EQ(r.error().transport_error()->code.value, c.code) << c.name;
    EXPECT_EQ(r.error().transport_error()->reason, c.reason) << c.name;
  }
}

TEST(Handshake, CryptoBufferLimitAndLevels) {
  Fixture f;
  ASSERT_TRUE(f.first());
  std::vector<uint8_t> one = {7};
  // Exactly crypto_buffer_size past the consumed offset is taken; one more byte is not.
  f.deliver(f.initial(crypto_frame(16383, one)));
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_handshake());
  f.deliver(f.initial(crypto_frame(16384, one)));
  ASSERT_TRUE(ConnectionInternals::state(*f.conn).is_closed());
  EXPECT_EQ(f.closed_error()->code, TransportErrorCode::CRYPTO_BUFFER_EXCEEDED);

  Fixture g;
  g.script->params = g.client_params();
  g.script->writes.push_back(g.hs.server());
  ASSERT_TRUE(g.first(crypto_frame(0, std::vector<uint8_t>(10, 1))));
  EXPECT_EQ(ConnectionInternals::highest_space(*g.conn), SpaceId::Handshake);
  // A wholly consumed retransmission at the old level is fine; new data there is not.
  g.deliver(g.initial(crypto_frame(0, std::vector<uint8_t>(10, 1))));
  EXPECT_TRUE(ConnectionInternals::state(*g.conn).is_handshake());
  // The first ten bytes were consumed before the level moved on to Handshake, so offset 10 is the
  // first new byte. Retransmissions of the old bytes have to be tolerated because the peer may not
  // have seen the acknowledgment yet.
  g.deliver(g.initial(crypto_frame(10, one)));
  ASSERT_TRUE(ConnectionInternals::state(*g.conn).is_closed());
  EXPECT_EQ(g.closed_error()->reason, "new data at unexpected encryption level");
}

TEST(Handshake, SourceCidMismatchIsDropped) {
  auto& log = LogCapture::start();
  Fixture f;
  ASSERT_TRUE(f.first());
  // Sealed with the right keys and a fresh packet number, so the source CID in the header is the
  // one thing wrong with it. The peer must keep the CID it started with throughout the handshake,
  // but a mismatch is ignored and does not end the connection.
  f.deliver(seal(initial_header(f.init, cid_of(0xee), 3), 3, ping(), f.ik));
  EXPECT_EQ(log.count("discarding packet with mismatched remote CID"), 1u);
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_handshake());
}

// Version Negotiation and Retry are never sent to a server and carry no protection: whoever saw
// our CID could forge them. They are dropped, in the handshake and later, and change nothing.
TEST(ReceivePipeline, VersionNegotiationAndRetryAreDropped) {
  auto version_negotiation = [](const Fixture& f, std::vector<uint32_t> versions) {
    std::vector<uint8_t> out;
    Header(VersionNegotiateHeader{0x4a, f.rem, f.loc}).encode(out);
    wire::BufWriter w(out);
    for (uint32_t v : versions) w.u32(v);
    return out;
  };
  auto retry = [](const Fixture& f) {
    std::vector<uint8_t> out;
    Header(RetryHeader{f.loc, f.rem, 1}).encode(out);
    // Eight bytes of token followed by the 16 bytes of the Retry integrity tag. The content need
    // not be valid, since the packet is dropped before either is looked at.
    out.insert(out.end(), 24, 0x33);  // token and integrity tag
    return out;
  };
  struct Case {
    std::string name;
    bool established;
    std::function<std::vector<uint8_t>(const Fixture&)> packet;
  };
  const std::vector<Case> cases = {
      {"version negotiation without our version", false,
       [&](const Fixture& f) { return version_negotiation(f, {0x0a0a0a0a, 0xff00001d}); }},
      {"version negotiation with our version", false, [&](const Fixture& f) { return version_negotiation(f, {1}); }},
      {"retry", false, retry},
      {"version negotiation when established", true, [&](const Fixture& f) { return version_negotiation(f, {7}); }},
      {"retry when established", true, retry},
  };
  for (const auto& c : cases) {
    // Started anew for each case, since they all expect the same message exactly once.
    auto& log = LogCapture::start();
    Fixture f;
    if (c.established) {
      f.establish();
    } else {
      ASSERT_TRUE(f.first()) << c.name;
    }
    while (f.conn->poll_endpoint_events()) {
    }
    const uint64_t authed = ConnectionInternals::total_authed_packets(*f.conn);
    const auto idle = ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Idle));
    // Delivered one second after the other packets, so that an idle timer wrongly restarted by
    // this packet would show a later deadline and fail the comparison below.
    f.deliver(c.packet(f), f.np, PathId::ZERO, t0 + std::chrono::seconds(1));
    EXPECT_EQ(ConnectionInternals::state(*f.conn).tag(),
              c.established ? LifecycleState::Tag::Established : LifecycleState::Tag::Handshake)
        << c.name;
    EXPECT_EQ(ConnectionInternals::total_authed_packets(*f.conn), authed) << c.name;
    EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Idle)), idle) << c.name;
    EXPECT_FALSE(f.conn->poll_endpoint_events()) << c.name;
    EXPECT_EQ(log.count("dropping unexpected Version Negotiation or Retry packet"), 1u) << c.name;
  }
}

TEST(Handshake, CloseInHandshakePacketDrains) {
  auto& log = LogCapture::start();
  Fixture f;
  f.script->params = f.client_params();
  f.script->writes.push_back(f.hs.server());
  ASSERT_TRUE(f.first(crypto_frame(0, std::vector<uint8_t>(10, 1))));
  // The first packet's CRYPTO data made the session deliver the Handshake keys, so a close at that
  // level can be opened. The peer is closing by itself, and the connection goes to Draining, where
  // it sends nothing more.
  f.deliver(seal(handshake_header(f.loc, f.rem, 0), 0, connection_close(0, "bye"), f.hs.client()));
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_draining());
  EXPECT_EQ(log.count("handshake ongoing"), 0u);
  // Closing ends the idle timer and arms Close.
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::Idle)));
  EXPECT_TRUE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::Close)));
}

TEST(Handshake, ClosedStateScansForThePeersClose) {
  Fixture f;
  f.establish();
  f.conn->close(t0, Close(TransportError::no_error("")));
  // The close frame follows three bytes of padding, so the closed state must walk through the
  // frames and not just look at the first. Finding it moves the connection on to Draining, and the
  // frame is still counted in the statistics.
  f.deliver(f.one_rtt(cat({padding(3), connection_close(0, "x")}), 1));
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_draining());
  auto s = f.conn->path_stats(PathId::ZERO);
  EXPECT_EQ(s->frame_rx.connection_close, 1u);
}

TEST(Handshake, InitiateKeyUpdate) {
  auto& log = LogCapture::start();
  Fixture f;
  ConnectionInternals::initiate_key_update(*f.conn);
  EXPECT_EQ(log.count("ignoring forced key update in illegal state"), 1u);
  f.establish();
  ConnectionInternals::initiate_key_update(*f.conn);
  EXPECT_TRUE(ConnectionInternals::keys(*f.conn).prev.has_value());
  // The keys from before the first update are still held as prev at this point. A second update on
  // top of it would have to drop them while packets sealed with them may still be on the way, so
  // it is ignored.
  ConnectionInternals::initiate_key_update(*f.conn);
  EXPECT_EQ(log.count("ignoring redundant forced key update"), 1u);
}

TEST(Handshake, IssueInitialCids) {
  struct Case {
    uint64_t limit;
    bool preferred;
    uint64_t count;
  };
  // The request is the peer's limit, capped at 12, less the CIDs already active: 2 - 1 = 1 and 12
  // - 1 = 11. With a preferred address a second CID is in use, giving 8 - 2 = 6.
  for (const Case& c : {Case{2, false, 1}, Case{100, false, 11}, Case{8, true, 6}}) {
    Fixture f;
    if (c.preferred) f.sc->preferred_address_v4 = *common::SocketAddr::parse("203.0.113.1:443");
    ConnectionInternals::peer_params(*f.conn).active_connection_id_limit = wire::VarInt::from_u64_unchecked(c.limit);
    ConnectionInternals::issue_initial_cids(*f.conn, t0);
    EXPECT_EQ(f.conn->poll_endpoint_events(), EndpointEvent(EndpointEvent::NeedIdentifiers{t0, c.count, PathId::ZERO}));
  }
}

// The smaller of the two sides' values applies, where 0 and an absent value both mean that this
// side sets no limit. So 30 s against 10 s gives 10 s, 30 s against 0 stays at 30 s, and if
// neither side sets one there is no idle timeout.
TEST(TransportParams, IdleTimeoutNegotiation) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<uint32_t> local;
    uint32_t peer;
    std::optional<Duration> idle;
    std::string logged;
  };
  const Case cases[] = {{30000, 10000, 10s, "10s"},
                        {30000, 0, 30s, "30s"},
                        {std::nullopt, 0, std::nullopt, "<none>"},
                        {0, 5000, 5s, "5s"},
                        {30000, 1500, 1500ms, "1.5s"}};
  for (const auto& c : cases) {
    auto& log = LogCapture::start();
    Fixture f;
    f.tc->max_idle_timeout = c.local ? std::optional(wire::VarInt::from_u32(*c.local)) : std::nullopt;
    auto p = f.client_params();
    p.max_idle_timeout = wire::VarInt::from_u32(c.peer);
    ConnectionInternals::apply_peer_params(*f.conn, p);
    EXPECT_EQ(ConnectionInternals::idle_timeout(*f.conn), c.idle);
    EXPECT_EQ(log.count("negotiated max idle timeout " + c.logged), 1u) << c.logged;
  }
}

TEST(TransportParams, HugePeerDurationsSaturate) {
  Fixture f;
  f.tc->max_idle_timeout.reset();
  auto p = f.client_params();
  // The largest variable-length integer, 2^62 - 1, taken as milliseconds is more than a Duration
  // can hold. The conversion has to clamp it, as a wrapped value could turn into a tiny or
  // negative timeout that ends the connection at once.
  p.max_idle_timeout = wire::VarInt::max();
  ConnectionInternals::apply_peer_params(*f.conn, p);
  ASSERT_TRUE(ConnectionInternals::idle_timeout(*f.conn));
  EXPECT_EQ(*ConnectionInternals::idle_timeout(*f.conn), Duration::max());
  // A packet restarts the idle timer: the deadline lies far ahead instead of overflowing.
  ASSERT_TRUE(f.first());
  auto idle = ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Idle));
  ASSERT_TRUE(idle);
  EXPECT_GT(*idle, t0 + std::chrono::hours(24 * 365 * 100));
}

TEST(TransportParams, MultipathAndNatTraversal) {
  auto& log = LogCapture::start();
  {
    Fixture f;
    f.tc->max_concurrent_multipath_paths = 4;
    f.tc->max_nat_traversal_addresses = 5;
    auto p = f.client_params();
    p.initial_max_path_id = PathId(10);
    p.zq_nat_traversal = 3;
    ConnectionInternals::apply_peer_params(*f.conn, p);
    // Path IDs count from 0, so four concurrent paths mean a highest ID of 3. The peer permits up
    // to 10, and the lower of the two bounds what is requested below.
    EXPECT_EQ(ConnectionInternals::local_max_path_id(*f.conn), 3u);
    EXPECT_EQ(ConnectionInternals::remote_max_path_id(*f.conn), 10u);
    EXPECT_TRUE(ConnectionInternals::nat_traversal(*f.conn).has_value());
    EXPECT_EQ(log.count("multipath negotiated"), 1u);
    EXPECT_EQ(log.count("initial_max_path_id=3"), 1u);
    // Once established: min(limit, 12) CIDs for each PathId up to min(local, remote) = 3, once.
    ConnectionInternals::request_path_cids(*f.conn, t0);
    // Path CIDs are not requested before the handshake is complete, even though multipath has been
    // negotiated. That early call must also not mark the paths as served, or the call after the
    // state change would yield nothing.
    EXPECT_FALSE(f.conn->poll_endpoint_events());
    ConnectionInternals::state(*f.conn).move_to_established();
    ConnectionInternals::request_path_cids(*f.conn, t0);
    for (uint32_t id = 1; id <= 3; ++id)
      EXPECT_EQ(f.conn->poll_endpoint_events(), EndpointEvent(EndpointEvent::NeedIdentifiers{t0, 2, PathId(id)}));
    ConnectionInternals::request_path_cids(*f.conn, t0);
    EXPECT_FALSE(f.conn->poll_endpoint_events());
  }
  {
    Fixture f;
    f.tc->max_nat_traversal_addresses = 5;
    auto p = f.client_params();
    p.initial_max_path_id = PathId(10);
    p.zq_nat_traversal = 3;
    ConnectionInternals::apply_peer_params(*f.conn, p);
    // No multipath setting on this side, so the peer's offer of 10 has no effect and both limits
    // stay at 0. NAT traversal depends on multipath and stays off, though both sides offer it.
    EXPECT_EQ(ConnectionInternals::local_max_path_id(*f.conn), 0u);
    EXPECT_EQ(ConnectionInternals::remote_max_path_id(*f.conn), 0u);
    EXPECT_FALSE(ConnectionInternals::nat_traversal(*f.conn).has_value());
    EXPECT_EQ(log.count("zq nat traversal enabled for both endpoints, but multipath is missing"), 1u);
  }
}

TEST(TransportParams, PathMtuFromPeer) {
  struct Case {
    uint16_t initial_mtu;
    uint32_t peer;
    uint16_t mtu;
  };
  // The peer's payload limit can lower the path's MTU but not raise it: 1452 drops to 1300, while
  // 1200 stays put for both 70000 and 1300.
  for (const Case& c : {Case{1200, 70000, 1200}, Case{1452, 1300, 1300}, Case{1200, 1300, 1200}}) {
    Fixture f;
    f.tc->initial_mtu = c.initial_mtu;
    // The path takes its MTU when the connection is made, so the changed setting needs a rebuild.
    // The other settings in these tests are read when the peer's parameters are applied and can be
    // changed on a live connection.
    f.build();
    auto p = f.client_params();
    p.max_udp_payload_size = wire::VarInt::from_u32(c.peer);
    ConnectionInternals::apply_peer_params(*f.conn, p);
    EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).current_mtu(), c.mtu) << c.peer;
  }
}

TEST(TransportParams, ObservedAddressAndStreams) {
  Fixture f;
  f.tc->address_discovery_role.send = true;
  auto p = f.client_params();
  p.address_discovery_role.receive = true;
  p.initial_max_data = wire::VarInt::from_u32(5000);
  p.initial_max_streams_uni = wire::VarInt::from_u32(3);
  p.max_ack_delay = wire::VarInt::from_u32(100);
  ConnectionInternals::apply_peer_params(*f.conn, p);
  // Reports of observed addresses need both sides to agree: this side willing to send them and the
  // peer willing to receive them.
  EXPECT_TRUE(ConnectionInternals::send_observed_address(*f.conn));
  EXPECT_EQ(ConnectionInternals::streams(*f.conn).max_data, 5000u);
  EXPECT_EQ(ConnectionInternals::streams(*f.conn).max[1], 3u);
  EXPECT_EQ(ConnectionInternals::ack_delay(*f.conn).peer_max_ack_delay, std::chrono::milliseconds(100));
  EXPECT_EQ(ConnectionInternals::peer_params(*f.conn), PeerParams(p));
}


// ---- probe timeouts, timers, per-packet bookkeeping ----

// A path with the given smoothed RTT (no variation) and one ack-eliciting packet in flight in
// `sid`, sent at t0.
void arm_in_flight(Fixture& f, SpaceId sid, Duration rtt, uint32_t pto_count, PathId path = PathId::ZERO) {
  // With no RTT variation the probe timeout becomes the smoothed RTT plus the 1 ms timer
  // granularity, which keeps expected values easy to work out. The path is marked validated so
  // that the anti-amplification limit does not suppress the timer. The in-flight counters are set
  // and not added to, so arming a second space on the same path leaves them at one packet.
  PathData& d = ConnectionInternals::path_data(*f.conn, path);
  d.rtt.smoothed = rtt;
  d.rtt.var = Duration::zero();
  d.pto_count = pto_count;
  d.validated = true;
  d.in_flight_ack_eliciting = 1;
  d.in_flight_bytes = 100;
  PacketNumberSpace& pns = space(ConnectionInternals::spaces(*f.conn), sid).lookup(path);
  SentPacketRecord r;
  r.time_sent = t0;
  r.size = 100;
  r.ack_eliciting = true;
  pns.sent_packets.insert(pns.next_packet_number++, std::move(r));
  pns.time_of_last_ack_eliciting_packet = t0;
}

// Each expiry doubles the timeout until the added step reaches a cap, and from then on the cap is
// added. With a 20 s idle timeout the cap is 1 s: 1616 ms is followed by 2616 ms and not 3232 ms.
// With 30 s it is 2 s, so 3232 ms is still a doubling and 5232 ms is not. With a 2 s RTT the cap
// is 1.5 * 2 s = 3 s, hence 4002, 7002 and 10002 ms.
TEST(PtoTimers, BackoffSeries) {
  using namespace std::chrono_literals;
  struct Case {
    uint32_t idle_ms;
    Duration rtt;
    std::vector<Duration> series;  // PTO after 0, 1, 2, ... expiries
  };
  const Case cases[] = {
      {20000, 100ms, {101ms, 202ms, 404ms, 808ms, 1616ms, 2616ms, 3616ms}},
      {30000, 100ms, {101ms, 202ms, 404ms, 808ms, 1616ms, 3232ms, 5232ms}},
      {30000, 2s, {2001ms, 4002ms, 7002ms, 10002ms}},  // an RTT above 1.333 s makes the step 1.5 RTT
  };
  for (const auto& c : cases) {
    for (uint32_t k = 0; k < c.series.size(); ++k) {
      Fixture f;
      f.tc->max_idle_timeout = wire::VarInt::from_u32(c.idle_ms);
      f.build();
      arm_in_flight(f, SpaceId::Initial, c.rtt, k);
      auto d = ConnectionInternals::pto_deadline(*f.conn, t0, PathId::ZERO);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->first, t0 + c.series[k]) << c.idle_ms << " " << k;
      EXPECT_EQ(d->second, SpaceId::Initial);
    }
  }
  // Many expiries: doubling up to 2.048 s, then 2 s steps (no idle timeout); no overflow.
  Fixture f;
  f.tc->max_idle_timeout.reset();
  f.build();
  ConnectionInternals::idle_timeout(*f.conn).reset();
  arm_in_flight(f, SpaceId::Initial, 1ms, 40);  // D = 2 ms
  // From 2 ms, ten doublings give 2048 ms. The eleventh expiry would add 2048 ms but is capped at
  // 2 s, giving 4048 ms, and the remaining 40 - 11 = 29 expiries add 2 s each.
  EXPECT_EQ(ConnectionInternals::pto_deadline(*f.conn, t0, PathId::ZERO)->first, t0 + 4048ms + 29 * 2s);
}

TEST(PtoTimers, NoDeadlineCases) {
  using namespace std::chrono_literals;
  {
    Fixture f;  // Data sent during the handshake does not count
    arm_in_flight(f, SpaceId::Data, 100ms, 0);
    EXPECT_FALSE(ConnectionInternals::pto_deadline(*f.conn, t0, PathId::ZERO));
  }
  {
    Fixture f;  // unvalidated and blocked by the anti-amplification limit
    arm_in_flight(f, SpaceId::Initial, 100ms, 0);
    PathData& d = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
    d.validated = false;
    // An unvalidated address may be sent three times what it sent to us. At 300 bytes for 100
    // received no probe could go out, so a timer would be of no use; with 299 sent there is still
    // room and the deadline comes back.
    d.total_recvd = 100;
    d.total_sent = 300;
    EXPECT_FALSE(ConnectionInternals::pto_deadline(*f.conn, t0, PathId::ZERO));
    d.total_sent = 299;
    EXPECT_TRUE(ConnectionInternals::pto_deadline(*f.conn, t0, PathId::ZERO));
  }
  {
    Fixture f;  // equal candidates: the earlier space
    arm_in_flight(f, SpaceId::Initial, 100ms, 0);
    arm_in_flight(f, SpaceId::Handshake, 100ms, 0);
    EXPECT_EQ(ConnectionInternals::pto_deadline(*f.conn, t0, PathId::ZERO)->second, SpaceId::Initial);
  }
  {
    Fixture f;  // no path: the initial estimate
    // Without any path there is no measured RTT, but a closing connection still needs a timeout.
    // The initial estimate fills in, with the 25 ms ACK delay added for Data alone.
    ConnectionInternals::paths(*f.conn).clear();
    EXPECT_EQ(ConnectionInternals::max_pto_over_paths(*f.conn, SpaceId::Handshake), 999ms);
    EXPECT_EQ(ConnectionInternals::max_pto_over_paths(*f.conn, SpaceId::Data), 1024ms);
    EXPECT_FALSE(ConnectionInternals::pto_deadline(*f.conn, t0, PathId::ZERO));
  }
}

TEST(PtoTimers, IdleAndKeepAlive) {
  using namespace std::chrono_literals;
  struct Case {
    Duration rtt;  // PTO = rtt + 1 ms
    Duration expected;
  };
  // The idle period is never shorter than three probe timeouts, so that a slow path gets a few
  // tries before the connection is given up. A PTO of 5 s makes 15 s, and the configured 30 s
  // wins; a PTO of 15 s makes 45 s, which wins over the 30 s.
  for (const Case& c : {Case{4999ms, 30s}, Case{14999ms, 45s}}) {
    Fixture f;
    ConnectionInternals::path_data(*f.conn, PathId::ZERO).rtt.smoothed = c.rtt;
    ConnectionInternals::path_data(*f.conn, PathId::ZERO).rtt.var = Duration::zero();
    ConnectionInternals::reset_idle_timers(*f.conn, t0, SpaceId::Initial, PathId::ZERO);
    EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::Idle)), t0 + c.expected);
  }
  Fixture f;
  ConnectionInternals::idle_timeout(*f.conn).reset();
  ConnectionInternals::reset_idle_timers(*f.conn, t0, SpaceId::Initial, PathId::ZERO);
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::Idle)));

  f.tc->keep_alive_interval = 5s;
  ConnectionInternals::reset_keep_alive_timers(*f.conn, PathId::ZERO, t0);
  // Keep-alive is left unarmed during the handshake even with an interval configured, and the same
  // call arms it once the connection is established.
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::conn(ConnTimer::KeepAlive)));
  ConnectionInternals::state(*f.conn).move_to_established();
  ConnectionInternals::reset_keep_alive_timers(*f.conn, PathId::ZERO, t0);
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(Timer::conn(ConnTimer::KeepAlive)), t0 + 5s);
}

TEST(PacketAuthenticated, EcnAndSpin) {
  Fixture f;
  Connection& c = *f.conn;
  const NetworkPath elsewhere = path_from("192.0.2.200:4433", "198.51.100.1");
  // The CE mark arrives on a packet from an address that is not the path's own. It says nothing
  // about congestion on this path, so it neither counts nor forces an immediate ACK, yet the
  // packet itself is counted as authenticated.
  ConnectionInternals::on_packet_authenticated(c, t0, SpaceId::Initial, EcnCodepoint::Ce, 3, false, false, PathId::ZERO,
                                               elsewhere);
  auto& pns = space(ConnectionInternals::spaces(c), SpaceId::Initial).lookup(PathId::ZERO);
  EXPECT_EQ(pns.ecn_counters.ce, 0u);
  EXPECT_FALSE(pns.ack.ack_now);
  EXPECT_FALSE(ConnectionInternals::receiving_ecn(c));
  ConnectionInternals::on_packet_authenticated(c, t0, SpaceId::Initial, EcnCodepoint::Ce, 4, false, false, PathId::ZERO,
                                               f.np);
  EXPECT_EQ(pns.ecn_counters.ce, 1u);
  EXPECT_TRUE(pns.ack.ack_now);
  EXPECT_TRUE(ConnectionInternals::receiving_ecn(c));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(c), 2u);

  auto& data = space(ConnectionInternals::spaces(c), SpaceId::Data).lookup(PathId::ZERO);
  // A server repeats the spin bit of the highest-numbered 1-RTT packet it has seen. Number 10 sets
  // it, number 9 arrives late and is ignored, and number 11 clears it. Following late packets
  // would produce false edges and spoil the RTT that observers read from the bit.
  ConnectionInternals::on_packet_authenticated(c, t0, SpaceId::Data, std::nullopt, 10, true, true, PathId::ZERO, f.np);
  EXPECT_TRUE(ConnectionInternals::spin(c));
  ConnectionInternals::on_packet_authenticated(c, t0, SpaceId::Data, std::nullopt, 9, false, true, PathId::ZERO, f.np);
  EXPECT_TRUE(ConnectionInternals::spin(c));  // an older packet does not flip it
  ConnectionInternals::on_packet_authenticated(c, t0, SpaceId::Data, std::nullopt, 11, false, true, PathId::ZERO, f.np);
  EXPECT_FALSE(ConnectionInternals::spin(c));
  EXPECT_EQ(data.ack.largest_received->first, 11u);

  // A Handshake packet while Initial keys are held ends the Initial space.
  ConnectionInternals::on_packet_authenticated(c, t0, SpaceId::Handshake, std::nullopt, 0, false, false, PathId::ZERO,
                                               f.np);
  // A client that sends a Handshake packet has the Handshake keys and needs Initial packets no
  // longer, so the server drops its Initial keys on the first one that authenticates.
  EXPECT_FALSE(ConnectionInternals::keys(c).of(SpaceId::Initial).has_value());
}

TEST(RotateRemoteCid, SkipsEmptySlots) {
  Fixture f;
  Connection& c = *f.conn;
  ConnectionInternals::rotate_remote_cid(c, PathId::ZERO);  // nothing further: nothing changes
  EXPECT_TRUE(space(ConnectionInternals::spaces(c), SpaceId::Data).pending.retire_cids.empty());
  EXPECT_FALSE(c.poll_endpoint_events());
  const ResetToken token(std::array<uint8_t, 16>{0xab});
  // Sequence 3 is stored with 1 and 2 missing. Rotating moves to 3 and queues retirement for 0, 1
  // and 2, since the two missing ones may still arrive and would then lie below the active
  // sequence.
  ASSERT_TRUE(ConnectionInternals::remote_cids(c)
                  .at(PathId::ZERO)
                  .insert(frame::NewConnectionId{std::nullopt, 3, 0, cid_of(0x33), token}));
  ConnectionInternals::rotate_remote_cid(c, PathId::ZERO);
  EXPECT_EQ(space(ConnectionInternals::spaces(c), SpaceId::Data).pending.retire_cids,
            (std::vector<std::pair<PathId, uint64_t>>{{PathId::ZERO, 0}, {PathId::ZERO, 1}, {PathId::ZERO, 2}}));
  EXPECT_EQ(ConnectionInternals::remote_cids(c).at(PathId::ZERO).active(), cid_of(0x33));
  // The endpoint has to learn the token that belongs to the new CID in order to recognise a
  // stateless reset from this remote, and the connection's own copy in the peer parameters changes
  // with it.
  EXPECT_EQ(c.poll_endpoint_events(), EndpointEvent(EndpointEvent::ResetToken{f.np.remote, PathId::ZERO, token}));
  EXPECT_EQ(ConnectionInternals::peer_params(c).stateless_reset_token, token);
}

// Two preconditions, checked in this order: there must be previous keys to discard, and the key
// update must have been acknowledged. The entry made by emplace() meets the first but carries no
// acknowledgment, so the second call ends with the other message.
TEST(PtoTimersDeathTest, KeyDiscardNeedsPreviousKeys) {
  Fixture f;
  EXPECT_DEATH(ConnectionInternals::set_key_discard_timer(*f.conn, t0, SpaceId::Data), "no previous keys");
  ConnectionInternals::keys(*f.conn).prev.emplace();
  EXPECT_DEATH(ConnectionInternals::set_key_discard_timer(*f.conn, t0, SpaceId::Data), "update not acknowledged yet");
}

}  // namespace

}  // namespace connection_test_file
