// The transmit side of a server connection: flights of the handshake, padding and coalescing,
// the anti-amplification gate, segmentation-offload batches, close packets, key limits and MTU,
// decoded as the client would see them.
#include <gtest/gtest.h>

#include "transmit_test_util.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace transmit_test_file {

using namespace transmit_test;

// ---- handshake flights ----

TEST(TransmitSpace, ServerInitialWithCryptoCoalescesHandshakeAndPadsTo1200) {
  Fixture f;
  f.first();
  f.handshake_keys();
  // 90 and 300 bytes of CRYPTO fit together in one 1200-byte datagram, so the two levels can share
  // it, and much of it is left for padding.
  f.queue_crypto(SpaceId::Initial, 90);
  f.queue_crypto(SpaceId::Handshake, 300);
  // Up to ten datagrams are allowed, yet one is enough: the missing segment size below shows that
  // no batch was made.
  auto t = f.next(10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, f.buf.size());
  EXPECT_FALSE(t->segment_size);
  EXPECT_EQ(t->destination, f.np.remote);
  EXPECT_EQ(t->src_ip, f.np.local_ip);
  EXPECT_GE(t->size, MIN_INITIAL_SIZE);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 2u);
  EXPECT_EQ(pkts[0].space, SpaceId::Initial);
  EXPECT_EQ(count<frame::Ack>(pkts[0]), 1u);
  EXPECT_EQ(count<frame::Crypto>(pkts[0]), 1u);
  EXPECT_EQ(pkts[0].padding, 0u);  // the padding goes into the datagram's last packet
  EXPECT_EQ(pkts[1].space, SpaceId::Handshake);
  EXPECT_EQ(count<frame::Crypto>(pkts[1]), 1u);
  EXPECT_GT(pkts[1].padding, 0u);
  // Building the packet moves the data out of the pending queue; only a loss would put it back.
  EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Initial).pending.crypto.empty());
  // Both packets are recorded in flight; the loss timer runs.
  EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Initial)
                  .lookup(PathId::ZERO)
                  .sent_packets.contains(pkts[0].pn));
  EXPECT_TRUE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(PathId::ZERO, PathTimer::LossDetection)));
  EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->udp_tx.datagrams, 1u);
  // One CRYPTO frame in each of the two packets, though they left as a single datagram.
  EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->frame_tx.crypto, 2u);
}

TEST(TransmitSpace, AckOnlyInitialIsNotPaddedAndNotCounted) {
  Fixture f;
  // Only the client's first Initial has been taken in and no CRYPTO is queued, so the sole thing
  // owed is its acknowledgement.
  f.first();
  auto t = f.next(10);
  ASSERT_TRUE(t);
  // A server has to pad an Initial datagram to 1200 bytes only when it is ack-eliciting; a lone
  // ACK stays small and saves the amplification budget.
  EXPECT_LT(t->size, 200u);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  ASSERT_EQ(pkts[0].frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<frame::Ack>(pkts[0].frames[0].value));
  const auto* rec =
      space(ConnectionInternals::spaces(*f.conn), SpaceId::Initial).lookup(PathId::ZERO).sent_packets.get(pkts[0].pn);
  ASSERT_TRUE(rec);
  // A size of 0 keeps the packet out of congestion accounting, so neither its loss nor its
  // acknowledgement can change the bytes in flight.
  EXPECT_EQ(rec->size, 0u);
  EXPECT_FALSE(rec->ack_eliciting);
  // Even a packet that asks for no acknowledgement remembers what it acknowledged.
  EXPECT_EQ(rec->largest_acked.size(), 1u);
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).in_flight_bytes, 0u);
  // Nothing else to send: the next call returns nothing and the path is application-limited.
  EXPECT_FALSE(f.next(10));
  EXPECT_TRUE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).app_limited);
}

TEST(TransmitSpace, AntiAmplificationLimitsAnUnvalidatedClient) {
  LogCapture& logs = LogCapture::start();
  Fixture f;
  f.first();  // 1200 bytes received: 3600 may be sent
  // Far more than the 3600 bytes allowed, so the loop ends because of the budget and not for lack
  // of data.
  f.queue_crypto(SpaceId::Initial, 20000);
  std::size_t total = 0;
  for (int i = 0; i < 20; ++i) {
    auto t = f.next(1, t0 + std::chrono::seconds(i));  // later each time: pacing never holds it back
    if (!t) break;
    total += t->size;
  }
  EXPECT_LE(total, 3600u);
  // The lower bound proves that the gate lets at least two full datagrams of 1200 bytes through
  // before it closes, and does not simply refuse early.
  EXPECT_GE(total, 2400u);
  EXPECT_GE(logs.count("blocked by anti-amplification"), 1u);
  // Data is still waiting, so the path counts as blocked. Marking it application-limited would
  // tell congestion control that there was nothing to send.
  EXPECT_FALSE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).app_limited);
}

// ---- segmentation offload ----

// A packet in a short datagram (the later datagrams of a batch take the first one's size, and
// that one may have held a lone PING) with every small frame waiting: each goes in only when it
// fits, the rest waits for a later packet.
TEST(FillPacket, SmallFramesWaitWhenTheDatagramIsShort) {
  // The sizes step through the range where the header and tag leave room for none, some or more of
  // the waiting frames.
  for (std::size_t size : {30u, 34u, 40u, 50u}) {
    SCOPED_TRACE(size);
    Fixture f;
    f.tc->ack_frequency = AckFrequencyConfig{};
    f.establish();
    // The peer's min_ack_delay tells that it understands the acknowledgement frequency extension;
    // without it neither ACK_FREQUENCY nor IMMEDIATE_ACK would be a candidate here.
    ConnectionInternals::peer_params(*f.conn).min_ack_delay = wire::VarInt::from_u32(1000);
    auto& data = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data);
    data.pending.handshake_done = true;
    data.pending.ack_frequency = true;
    PacketNumberSpace& pns = data.lookup(PathId::ZERO);
    pns.send_ping = true;
    pns.send_immediate_ack = true;
    pns.ack.insert_received(7, t0);
    pns.ack.ack_now = true;
    // The packet is built by hand rather than through the transmit entry, because only this way
    // can the datagram be given an exact small size.
    TransmitBuf tb(f.buf, 1, 1200);
    tb.start_new_datagram_with_size(size);
    auto b = PacketBuilder::create(t0, SpaceId::Data, PathId::ZERO,
                                   ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active(), tb, *f.conn);
    ASSERT_TRUE(b);
    ConnectionInternals::fill_packet(*f.conn, t0, SpaceId::Data, PathId::ZERO, *b,
                                     PathSendPermissions{false, true, true, false});
    // Payload and tag stay within the datagram. The one exception is a packet whose own minimum
    // size plus tag is already larger than the datagram, in which case that minimum is the bound.
    EXPECT_LE(f.buf.size() + b->tag_len(), std::max<std::size_t>(size, b->min_size() + b->tag_len()));
  }
}

// An address not validated that sent little: the datagram is cut to three times that, and the
// frames that wait (an ACK, ACK_FREQUENCY, HANDSHAKE_DONE, a PING) go in only as far as they fit.
TEST(TransmitSpace, DatagramCutToTheAmplificationBudget) {
  // The budgets that follow are 39, 60, 120 and 1200 bytes: from hardly enough for a header and
  // tag up to a full datagram.
  for (uint64_t received : {13u, 20u, 40u, 400u}) {
    SCOPED_TRACE(received);
    Fixture f;
    f.tc->ack_frequency = AckFrequencyConfig{};
    f.establish();
    ConnectionInternals::peer_params(*f.conn).min_ack_delay = wire::VarInt::from_u32(1000);
    PathData& pd = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
    // The path is made unvalidated again by hand, with its counters reset, so the budget depends
    // on the chosen number alone.
    pd.validated = false;
    pd.total_recvd = received;
    pd.total_sent = 0;
    space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.handshake_done = true;
    PacketNumberSpace& pns = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO);
    pns.send_ping = true;
    pns.ack.insert_received(7, t0);
    pns.ack.ack_now = true;
    uint64_t sent = 0;
    // Several calls 100 ms apart give the frames left out of one packet the chance to go in a
    // later one, and the limit must hold for their sum.
    for (int i = 0; i < 10; ++i) {
      auto t = f.next(10, t0 + std::chrono::milliseconds(100 * i));
      if (!t) break;
      sent += t->size;
    }
    EXPECT_LE(sent, 3 * received);
    // The path's own counter must agree with the bytes handed out. If it fell behind, the gate
    // would let too much through on the next call.
    EXPECT_EQ(pd.total_sent, sent);
  }
}

TEST(TransmitSpace, GsoBatchHasEqualSegmentsButTheLast) {
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso);
    Fixture f;
    // Set before the connection is established, so that it is in force from the first transmit.
    f.tc->enable_segmentation_offload = gso;
    f.establish();
    // A short RTT and a full pacer: a burst of several datagrams may go at once.
    PathData& pd = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
    pd.rtt.update(Duration::zero(), std::chrono::milliseconds(10));
    // The pacer is made from the RTT estimate and the window, so it has to be built after the RTT
    // update to allow the larger burst.
    pd.pacer = Pacer(pd.rtt.get(), pd.controller->window(), pd.current_mtu(), t0, std::nullopt);
    // 5000 bytes need more than four datagrams of 1200, enough for a batch with a shorter last
    // segment.
    f.queue_crypto(SpaceId::Data, 5000);
    auto t = f.next(10);
    ASSERT_TRUE(t);
    // Without offload a call returns one datagram at most, even though ten are allowed; the rest
    // of the data waits for later calls.
    if (!gso) {
      EXPECT_FALSE(t->segment_size);
      EXPECT_LE(t->size, f.conn->current_mtu());
      continue;
    }
    ASSERT_TRUE(t->segment_size);
    const std::size_t seg = *t->segment_size;
    EXPECT_GT(t->size, seg);
    // Each datagram must open on its own: a short-header packet runs to its datagram's end.
    std::size_t at = 0, datagrams = 0;
    while (at < t->size) {
      // The last segment may be shorter than the others, so the length is cut to what remains.
      const std::size_t len = std::min(seg, t->size - at);
      auto pkts = f.open(std::span<const uint8_t>(f.buf).subspan(at, len));
      EXPECT_EQ(pkts.size(), 1u);
      at += len;
      ++datagrams;
    }
    // The statistics count datagrams on the wire, not transmit calls: one batch of several
    // segments adds that many.
    EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->udp_tx.datagrams, datagrams);
  }
}

TEST(TransmitSpace, SingleDatagramHasNoSegmentSize) {
  Fixture f;
  f.establish();
  // A lone PING fills one small datagram. A segment size must stay unset here, since there is
  // nothing to split.
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO).send_ping = true;
  auto t = f.next(10);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->segment_size);
  // An ordinary packet on the current path is marked ECN-capable; compare the off-path response
  // further down, which carries no mark.
  EXPECT_EQ(t->ecn, EcnCodepoint::Ect0);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(count<frame::Ping>(pkts[0]), 1u);
}

// ---- frames of one packet ----

TEST(FillPacket, CryptoWithEighteenBytesOfRoomCarriesFourteen) {
  Fixture f;
  f.establish();
  f.queue_crypto(SpaceId::Data, 100);
  TransmitBuf tb(f.buf, 1, 1200);
  tb.start_new_datagram();
  auto b = PacketBuilder::create(t0, SpaceId::Data, PathId::ZERO, f.rem, tb, *f.conn);
  ASSERT_TRUE(b);
  // Shrinks the buffer after the header is written, so that exactly 18 bytes remain for frames
  // once the tag is set aside.
  tb.set_buf_capacity(tb.len() + b->tag_len() + 18);
  ASSERT_EQ(b->frame_space(), 18u);
  PathSendPermissions perms{false, true, true, false};
  EXPECT_FALSE(ConnectionInternals::fill_packet(*f.conn, t0, SpaceId::Data, PathId::ZERO, *b, perms));
  ASSERT_TRUE(b->frames().resend);
  ASSERT_EQ(b->frames().resend->crypto.size(), 1u);
  // Of the 18 bytes, the frame type and offset 0 take one each and the data 14, which leaves two
  // for the length field.
  EXPECT_EQ(b->frames().resend->crypto[0].data.size(), 14u);
  const auto& rest = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.crypto;
  // The remainder goes back to the queue as one piece: it starts at offset 14 and holds the other
  // 86 of the 100 bytes, so the stream has neither gap nor overlap.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest.front().offset, 14u);
  EXPECT_EQ(rest.front().data.size(), 86u);
}

TEST(FillPacket, NewConnectionIdsGoOutAscending) {
  Fixture f;
  f.establish();
  auto& q = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.new_cids;
  // Queued out of order as 3, 1, 2. The frames must leave as 1, 2, 3, whatever order they were
  // queued in.
  for (uint64_t seq : {3u, 1u, 2u}) q.push_back(frame::NewConnectionId{std::nullopt, seq, 0, cid_of(uint8_t(seq)), ResetToken()});
  auto t = f.next(1);
  ASSERT_TRUE(t);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  std::vector<uint64_t> seqs;
  for (const auto& fr : pkts[0].frames)
    if (const auto* n = std::get_if<frame::NewConnectionId>(&fr.value)) seqs.push_back(n->sequence);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(FillPacket, PathChallengeNeedsFullSizeDatagram) {
  Fixture f;
  f.establish();
  ConnectionInternals::path_data(*f.conn, PathId::ZERO).send_new_challenge = true;
  auto t = f.next(1);
  ASSERT_TRUE(t);
  // The challenge also tests that the path carries datagrams of 1200 bytes, so the small frame is
  // padded up to that size.
  EXPECT_GE(t->size, MIN_INITIAL_SIZE);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(count<frame::PathChallenge>(pkts[0]), 1u);
  // The challenge is remembered so that a response can be matched to it, and the timer below
  // covers the case where none arrives.
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).challenges.size(), 1u);
  EXPECT_TRUE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(PathId::ZERO, PathTimer::PathChallengeLost)));
}

// The packet that carried an OBSERVED_ADDRESS report is lost: the path reports again.
TEST(FillPacket, LostObservedAddressIsReportedAgain) {
  Fixture f;
  f.establish();
  ConnectionInternals::send_observed_address(*f.conn) = true;
  PathData& pd = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  // The flag stands for one report owed on this path; sending clears it, and a loss has to set it
  // again.
  pd.observed_address_report_pending = true;
  PacketNumberSpace& pns = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO);
  ASSERT_TRUE(f.next(1));
  auto first = f.open(f.buf);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(count<frame::ObservedAddr>(first[0]), 1u);
  EXPECT_FALSE(pd.observed_address_report_pending);

  // Four later packets (paced apart), the last one acknowledged: the first is lost.
  uint64_t last = 0;
  Instant now = t0;
  for (int i = 0; i < 4; ++i) {
    now = now + std::chrono::milliseconds(100);
    // Each later packet needs something to carry, and a PING also makes it ack-eliciting, so that
    // the peer's acknowledgement of it is to be expected.
    pns.send_ping = true;
    ASSERT_TRUE(f.next(1, now));
    last = f.open(f.buf).at(0).pn;
  }
  ArrayRangeSet acked;
  // The range is half-open and holds only the last packet. The first is then at least four numbers
  // behind the largest acknowledged one, beyond the usual reordering threshold of three.
  acked.insert(last, last + 1);
  const std::optional<EcnCounts> no_ecn;
  ASSERT_TRUE(
      ConnectionInternals::handle_ack(*f.conn, now, SpaceId::Data, PathId::ZERO, AckView{last, 0, acked, no_ecn}));
  EXPECT_FALSE(pns.sent_packets.contains(first[0].pn));  // declared lost
  EXPECT_TRUE(pd.observed_address_report_pending);
  // Moves the clock on once more, so pacing does not hold the repeated report back.
  ASSERT_TRUE(f.next(1, now + std::chrono::milliseconds(100)));
  auto again = f.open(f.buf);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(count<frame::ObservedAddr>(again[0]), 1u);
}

// ---- closing ----

TEST(ClosePacket, ApplicationCloseDuringHandshakeBecomesApplicationError) {
  Fixture f;
  f.first();
  f.handshake_keys();
  // The peer is not yet proven at this stage, so an application's code and reason must not appear
  // in a Handshake packet. The generic APPLICATION_ERROR with an empty reason replaces them.
  f.conn->close(t0, Close(ApplicationClose{wire::VarInt::from_u32(9), common::Bytes::copy_from("secret reason")}));
  ASSERT_TRUE(ConnectionInternals::close_pending(*f.conn));
  auto t = f.next(10);
  ASSERT_TRUE(t);
  auto pkts = f.open(f.buf);
  ASSERT_FALSE(pkts.empty());
  // A close may go out at more than one level in the same datagram; the last packet is the one of
  // the highest level with keys.
  const Decoded& last = pkts.back();
  EXPECT_EQ(last.space, SpaceId::Handshake);
  const Close* c = nullptr;
  for (const auto& fr : last.frames)
    if (const auto* x = std::get_if<Close>(&fr.value)) c = x;
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->connection());
  EXPECT_EQ(c->connection()->error_code, TransportErrorCode::APPLICATION_ERROR);
  EXPECT_TRUE(c->connection()->reason.empty());
  EXPECT_FALSE(ConnectionInternals::close_pending(*f.conn));  // Handshake is the highest space with keys
  // Closed with nothing pending: nothing more, and the path is application-limited.
  EXPECT_FALSE(f.next(10));
  EXPECT_TRUE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).app_limited);
}

TEST(ClosePacket, DrainingSendsNoErrorAndDrainedNothing) {
  Fixture f;
  f.establish();
  EndpointEventQueue q;
  ConnectionInternals::state(*f.conn).move_to_draining(std::nullopt, ConnectionInternals::endpoint_events(*f.conn));
  // The close is requested by hand, so that the test depends only on the state and not on how a
  // peer's close is received.
  ConnectionInternals::close_pending(*f.conn) = true;
  auto t = f.next(1);
  ASSERT_TRUE(t);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  const Close* c = nullptr;
  for (const auto& fr : pkts[0].frames)
    if (const auto* x = std::get_if<Close>(&fr.value)) c = x;
  ASSERT_TRUE(c && c->connection());
  // While draining there is no error of our own to report, so the close carries NO_ERROR.
  EXPECT_EQ(c->connection()->error_code, TransportErrorCode::NO_ERROR);
  ConnectionInternals::state(*f.conn).move_to_drained(std::nullopt, ConnectionInternals::endpoint_events(*f.conn));
  ConnectionInternals::close_pending(*f.conn) = true;
  // Once drained, the state overrides the request: a pending close no longer produces a packet.
  EXPECT_FALSE(f.next(1));
  EXPECT_TRUE(ConnectionInternals::path_data(*f.conn, PathId::ZERO).app_limited);
}

// ---- keys ----

TEST(PacketBuilder, InitialConfidentialityLimit) {
  Fixture f;
  f.first();
  auto& k = *ConnectionInternals::keys(*f.conn).slot(SpaceId::Initial);
  // Wraps the real key and lowers only its confidentiality limit to 5, so that packets are still
  // sealed properly while the limit comes within reach.
  k.packet.local = std::make_unique<LimitedKey>(std::move(k.packet.local), LimitedKey::Limits{.confidentiality = 5});
  // One packet left: close gracefully, still build.
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Initial).long_header_packets_sent = 4;
  {
    TransmitBuf tb(f.buf, 1, 1200);
    tb.start_new_datagram();
    // With 4 packets sent, this one is the fifth and last that the key may protect. Creating it
    // closes the connection first, while there is still a packet left to say so.
    auto b = PacketBuilder::create(t0, SpaceId::Initial, PathId::ZERO, f.rem, tb, *f.conn);
    ASSERT_TRUE(b);
    EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_closed());
    const auto* c = ConnectionInternals::state(*f.conn).closed();
    // The close reason can be held in either of two forms, and the error code is accepted from
    // whichever one is there.
    const auto* cc = std::get_if<ConnectionClose>(&c->remote_reason.value);
    const auto* te = std::get_if<TransportError>(&c->remote_reason.value);
    EXPECT_TRUE((cc && cc->error_code == TransportErrorCode::AEAD_LIMIT_REACHED) ||
                (te && te->code == TransportErrorCode::AEAD_LIMIT_REACHED));
    b->write_frame(frame::Ping{});
    std::move(*b).finish(*f.conn);
    // The count rises from 4 to 5 and now equals the limit.
    EXPECT_EQ(space(ConnectionInternals::spaces(*f.conn), SpaceId::Initial).long_header_packets_sent, 5u);
  }
  f.buf.clear();
  TransmitBuf tb(f.buf, 1, 1200);
  tb.start_new_datagram();
  // A sixth packet would exceed the limit, so none is built. No close can be sealed any more
  // either, and the connection goes straight to drained with its timers stopped.
  EXPECT_FALSE(PacketBuilder::create(t0, SpaceId::Initial, PathId::ZERO, f.rem, tb, *f.conn));
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_drained());
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).next_deadline());
}

TEST(PacketBuilder, RoutineKeyUpdateAtPhaseEnd) {
  Fixture f;
  f.establish();
  // Pretends that the current phase has used up its whole allowance, so the next packet has to
  // trigger the update.
  ConnectionInternals::keys(*f.conn).sent_with_keys = ConnectionInternals::keys(*f.conn).key_phase_size;
  const bool phase = ConnectionInternals::keys(*f.conn).key_phase;
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO).send_ping = true;
  auto t = f.next(1);
  ASSERT_TRUE(t);
  EXPECT_NE(ConnectionInternals::keys(*f.conn).key_phase, phase);
  // The counter starts again with the new keys and already includes the packet just sent.
  EXPECT_EQ(ConnectionInternals::keys(*f.conn).sent_with_keys, 1u);
}

// ---- the transmit entry ----

TEST(CurrentMtu, AbandonedPathsAreIgnored) {
  Fixture f;
  EXPECT_EQ(f.conn->current_mtu(), ConnectionInternals::path_data(*f.conn, PathId::ZERO).current_mtu());
  // The fixture's only path is now abandoned, so no path is left to take a minimum from and the
  // result falls back to 1200.
  ConnectionInternals::abandoned_paths(*f.conn).insert(PathId::ZERO);
  EXPECT_EQ(f.conn->current_mtu(), 1200);
}

TEST(NextTransmit, MtuProbeIsPaddedToProbeSizeAndRecorded) {
  Fixture f;
  f.establish();
  // Ordinary packets left over from establishing the connection may go first, so a few calls are
  // made until a probe turns up.
  for (int i = 0; i < 5; ++i) {
    auto t = f.next(1);
    if (!t) break;
    // Ordinary packets do not exceed 1200 bytes before discovery has succeeded, so a larger one
    // must be the probe.
    if (t->size > 1200) {
      auto pkts = f.open(f.buf);
      ASSERT_EQ(pkts.size(), 1u);
      EXPECT_EQ(count<frame::Ping>(pkts[0]), 1u);
      EXPECT_EQ(count<frame::ImmediateAck>(pkts[0]), 0u);  // the peer sent no min_ack_delay
      EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->sent_plpmtud_probes, 1u);
      // The padding counts as well: the full probe size is in flight, not just the few bytes of
      // its PING.
      EXPECT_GT(ConnectionInternals::path_data(*f.conn, PathId::ZERO).in_flight_bytes, 1200u);
      return;
    }
  }
  GTEST_SKIP() << "MTU discovery offered no probe";
}


TEST(FillPacket, NewTokenForCurrentPathOnlyAndRecordedForResend) {
  Fixture f;
  // Takes a token key from a default configuration; the null crypto is never used for a handshake
  // here.
  f.sc->token_key = ServerConfig::with_crypto(nullptr).token_key;
  f.establish();
  auto& q = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.new_tokens;
  q = {f.np, path_from("203.0.113.9:1000")};  // the stale one is taken first and dropped
  auto t = f.next(1);
  ASSERT_TRUE(t);
  EXPECT_TRUE(q.empty());
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(count<frame::NewToken>(pkts[0]), 1u);
  const auto* rec =
      space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO).sent_packets.get(pkts[0].pn);
  ASSERT_TRUE(rec && rec->retransmits);
  // The record names only the path whose token was sent. If the packet is lost, that token can be
  // queued again, while the stale path does not come back.
  EXPECT_EQ(rec->retransmits->new_tokens, (std::vector<NetworkPath>{f.np}));
}

TEST(NextTransmit, OffPathResponseGetsItsOwnDatagram) {
  LogCapture& logs = LogCapture::start();
  Fixture f;
  f.establish();
  const NetworkPath other = path_from("203.0.113.5:7000");
  PacketNumberSpace& pns = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO);
  pns.path_responses.push(1, 0x1111, f.np, 1200);
  // Queued second but sent first: the off-path response cannot share a packet with the current
  // path's frames, so it leaves alone before the ordinary packet is built.
  pns.path_responses.push(2, 0x2222, other, 1200);  // a challenge padded as it should be
  auto t = f.next(10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->destination, other.remote);
  EXPECT_EQ(t->size, MIN_INITIAL_SIZE);
  // A batch has a single destination, so nothing else may follow this datagram, although ten are
  // allowed.
  EXPECT_FALSE(t->segment_size);
  EXPECT_FALSE(t->ecn);
  EXPECT_EQ(logs.count("sending off-path PATH_RESPONSE"), 1u);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(count<frame::PathResponse>(pkts[0]), 1u);
  EXPECT_FALSE(pns.sent_packets.contains(pkts[0].pn));  // not recorded as sent
  // The response owed on the current path stays for the ordinary packet.
  ASSERT_EQ(pns.path_responses.size(), 1u);
  auto t2 = f.next(10);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->destination, f.np.remote);
  // The on-path response is expanded to 1200 bytes as well, this time in an ordinary packet to the
  // current address.
  EXPECT_GE(t2->size, MIN_INITIAL_SIZE);
  EXPECT_TRUE(pns.path_responses.empty());
}

TEST(NextTransmit, PathWithoutRemoteCidsIsSkipped) {
  LogCapture& logs = LogCapture::start();
  Fixture f;
  f.establish();
  // Without a remote connection ID no header can be written, so the path is passed over even
  // though it has a PING waiting.
  ConnectionInternals::remote_cids(*f.conn).erase(PathId::ZERO);
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO).send_ping = true;
  EXPECT_FALSE(f.next(1));
  EXPECT_EQ(logs.count("no remote CIDs for path"), 1u);
}

// Many amounts of pending data: every datagram of a batch but the last is exactly the segment
// size, a short second datagram ends the batch, and a nearly full one is padded.
TEST(TransmitSpace, GsoSegmentsEqualForManyAmounts) {
  LogCapture& logs = LogCapture::start();
  std::size_t truncated = 0, padded_full = 0;
  // Steps of 23 bytes give 131 amounts from 1000 to 3990, so the final datagram ends at many
  // different fill levels.
  for (std::size_t amount = 1000; amount < 4000; amount += 23) {
    SCOPED_TRACE(amount);
    Fixture f;
    f.establish();
    PathData& pd = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
    pd.rtt.update(Duration::zero(), std::chrono::milliseconds(10));
    pd.pacer = Pacer(pd.rtt.get(), pd.controller->window(), pd.current_mtu(), t0, std::nullopt);
    f.queue_crypto(SpaceId::Data, amount);
    // The log counter runs on through the whole loop, so the value from before the call is needed
    // to tell whether this amount caused a truncation.
    const std::size_t before = logs.count("GSO truncated by demand");
    auto t = f.next(10);
    ASSERT_TRUE(t);
    // An amount that fits one datagram makes no batch and has no segments to compare.
    if (!t->segment_size) continue;
    const std::size_t seg = *t->segment_size;
    for (std::size_t at = 0; at < t->size; at += seg) {
      const std::size_t len = std::min(seg, t->size - at);
      EXPECT_EQ(f.open(std::span<const uint8_t>(f.buf).subspan(at, len)).size(), 1u);
    }
    if (logs.count("GSO truncated by demand") > before) {
      ++truncated;
      EXPECT_NE(t->size % seg, 0u);
    } else if (t->size % seg == 0) {
      ++padded_full;
    }
  }
  // Both ways of ending a batch must have occurred at least once; otherwise the checks in the loop
  // could pass without having run.
  EXPECT_GT(truncated, 0u);
  EXPECT_GT(padded_full, 0u);
}

// Three paths: which one each call serves, and when a Backup path may carry data.
TEST(NextTransmit, PathPermissionsAcrossPaths) {
  LogCapture& logs = LogCapture::start();
  Fixture f;
  f.establish();
  Connection& c = *f.conn;
  ConnectionInternals::peer_params(c).max_datagram_frame_size = wire::VarInt::from_u32(65535);
  const NetworkPath np1 = path_from("203.0.113.1:5000"), np2 = path_from("203.0.113.2:5000");
  // A path needs an entry in both maps: its state, and a packet number space of its own in the
  // Data space.
  for (auto [id, np] : {std::pair{PathId(1), np1}, std::pair{PathId(2), np2}}) {
    ConnectionInternals::paths(c).emplace(
        id, PathState{PathData::create(np, false, std::nullopt, t0, id.value, *f.tc), std::nullopt});
    space(ConnectionInternals::spaces(c), SpaceId::Data)
        .number_spaces.emplace(id, PacketNumberSpace::create(t0, SpaceId::Data, ConnectionInternals::rng(c)));
  }
  ConnectionInternals::remote_cids(c).emplace(PathId(1), CidQueue(cid_of(0xe1)));  // path 2 has no remote CIDs
  ConnectionInternals::path_data(c, PathId(1)).validated = true;
  ConnectionInternals::path_data(c, PathId(1)).local_status = PathStatus::Backup;
  // Path 0 cannot send: its window is full (and it sends no MTU probes).
  PathData& p0 = ConnectionInternals::path_data(c, PathId::ZERO);
  p0.mtud = MtuDiscovery::disabled(1200, 1200);
  p0.in_flight_bytes = p0.controller->window();
  ConnectionInternals::datagrams_mut(c).outgoing.push_back(common::Bytes::copy_from("payload"));
  // The total is kept by hand because the queue was filled directly; it is the 7 bytes of the word
  // pushed above.
  ConnectionInternals::datagrams(c)->outgoing_total = 7;

  // An Available validated path exists: the Backup path gets no data.
  EXPECT_FALSE(f.next(1));
  EXPECT_EQ(logs.count("no remote CIDs for path"), 1u);
  EXPECT_FALSE(ConnectionInternals::path_data(c, PathId::ZERO).app_limited);  // blocked, not idle
  // From its own view the Backup path has nothing to send, since the waiting datagram is not
  // offered to it.
  EXPECT_TRUE(ConnectionInternals::path_data(c, PathId(1)).app_limited);

  // With no Available path left, data may go on the Backup path.
  p0.local_status = PathStatus::Backup;
  auto t = f.next(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->destination, np1.remote);
  EXPECT_TRUE(ConnectionInternals::datagrams(c)->outgoing.empty());
  EXPECT_EQ(c.path_stats(PathId(1))->udp_tx.datagrams, 1u);
}

// A peer whose min_ack_delay exceeds max(RTT, 25 ms) leaves the clamp no valid range: the
// request is the peer's minimum, and nothing aborts.
TEST(FillPacket, AckFrequencyWithLargePeerMinimumDoesNotAbort) {
  Fixture f;
  f.tc->ack_frequency = AckFrequencyConfig{};
  f.establish();
  // The value is in microseconds. With an RTT of 10 ms the upper bound is max(10, 25) = 25 ms, far
  // below this lower bound of 500 ms.
  ConnectionInternals::peer_params(*f.conn).min_ack_delay = wire::VarInt::from_u32(500000);  // 500 ms
  ConnectionInternals::path_data(*f.conn, PathId::ZERO).rtt.update(Duration::zero(), std::chrono::milliseconds(10));
  auto t = f.next(1);
  ASSERT_TRUE(t);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  const frame::AckFrequency* af = nullptr;
  for (const auto& fr : pkts[0].frames)
    if (const auto* x = std::get_if<frame::AckFrequency>(&fr.value)) af = x;
  ASSERT_TRUE(af);
  EXPECT_EQ(af->request_max_ack_delay.into_inner(), 500000u);
  EXPECT_EQ(af->ack_eliciting_threshold.into_inner(), 1u);
  EXPECT_EQ(af->reordering_threshold.into_inner(), 2u);
  // The request is remembered under its packet number, so that an acknowledgement of that packet
  // can be tied to the delay asked for.
  ASSERT_TRUE(ConnectionInternals::ack_frequency_in_flight(*f.conn));
  EXPECT_EQ(ConnectionInternals::ack_frequency_in_flight(*f.conn)->packet_number, pkts[0].pn);
  EXPECT_EQ(ConnectionInternals::ack_frequency_in_flight(*f.conn)->requested, std::chrono::milliseconds(500));
  // Sent once: the next call no longer finds it due.
  EXPECT_FALSE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.ack_frequency);
}

}  // namespace transmit_test_file
