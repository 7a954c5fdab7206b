// Acknowledgements are not held back by a full congestion window: with data waiting and the window
// full, the connection still sends the ACK it owes, alone in a packet that adds nothing to the
// bytes in flight. Withholding it stalls the peer's own sending behind ours.
#include <gtest/gtest.h>

#include "transmit_test_util.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace transmit_ack_only_test_file {

using namespace transmit_test;

namespace {

struct AckOnly : Fixture {
  AckOnly() {
    establish();
    PathData& p0 = ConnectionInternals::path_data(*conn, PathId::ZERO);
    p0.mtud = MtuDiscovery::disabled(1200, 1200);
    p0.in_flight_bytes = p0.controller->window();
    // Data waits: a datagram queued by the application.
    ConnectionInternals::peer_params(*conn).max_datagram_frame_size = wire::VarInt::from_u32(65535);
    ConnectionInternals::datagrams_mut(*conn).outgoing.push_back(common::Bytes::copy_from("payload"));
    ConnectionInternals::datagrams(*conn)->outgoing_total = 7;
    space(ConnectionInternals::spaces(*conn), SpaceId::Data).pending.new_tokens.clear();
  }
  void receive_eliciting(uint64_t pn) {
    PacketNumberSpace& pns = space(ConnectionInternals::spaces(*conn), SpaceId::Data).lookup(PathId::ZERO);
    pns.ack.insert_received(pn, t0);
    pns.ack.on_packet_received(t0, pn, true, pns.dedup);
  }
};

TEST(TransmitAckOnly, FullWindowStillSendsOwedAck) {
  AckOnly f;
  const uint64_t in_flight = ConnectionInternals::path_data(*f.conn, PathId::ZERO).in_flight_bytes;
  // Nothing owed yet: the full window blocks everything.
  EXPECT_FALSE(f.next(1));
  // Two ack-eliciting packets make an ACK due.
  f.receive_eliciting(0);
  f.receive_eliciting(1);
  auto t = f.next(1);
  ASSERT_TRUE(t);
  auto pkts = f.open(std::span(f.buf.data(), t->size));
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(count<frame::Ack>(pkts[0]), 1u);
  EXPECT_EQ(pkts[0].frames.size(), 1u);  // the waiting datagram stays queued
  EXPECT_FALSE(ConnectionInternals::datagrams(*f.conn)->outgoing.empty());
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).in_flight_bytes, in_flight);
  // The ACK went out: nothing more until the window opens or another ACK is due.
  EXPECT_FALSE(f.next(1));
}

TEST(TransmitAckOnly, AckThatIsNotDueWaits) {
  AckOnly f;
  f.receive_eliciting(0);  // one packet: the ACK may wait for the ACK delay
  EXPECT_FALSE(f.next(1));
}

// A quiet connection's ACK-only packets are never acknowledged: the idle release drops their
// records and gives back the ring, keeps the record of a packet that asks for an acknowledgement,
// and the next ACKs are recorded in a ring made again.
TEST(TransmitAckOnly, IdleReleaseDropsAckOnlyRecordsAndTheRingComesBack) {
  Fixture f;
  f.establish();
  ConnectionInternals::path_data(*f.conn, PathId::ZERO).mtud = MtuDiscovery::disabled(1200, 1200);
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending = Retransmits();
  PacketNumberSpace& pns = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO);
  const PathData& path = ConnectionInternals::path_data(*f.conn, PathId::ZERO);
  uint64_t received = 0;
  // Two ack-eliciting packets from the peer make an ACK due; the server's answer is that ACK alone.
  Instant now = t0;
  auto answer_two = [&](bool ack_eliciting_too) -> std::size_t {
    now += std::chrono::seconds(1);
    for (int i = 0; i < 2; ++i, ++received) {
      pns.ack.insert_received(received, now);
      pns.ack.on_packet_received(now, received, true, pns.dedup);
    }
    if (ack_eliciting_too) pns.send_ping = true;
    auto t = f.next(1, now);
    EXPECT_TRUE(t);
    if (!t) return 0;
    auto pkts = f.open(std::span(f.buf.data(), t->size));
    EXPECT_EQ(pkts.size(), 1u);
    return pkts.empty() ? 0 : pkts[0].frames.size();
  };
  struct Row {
    bool ping;                 // the packet asks for an acknowledgement too
    std::size_t kept;          // records left after the idle release
  };
  for (const Row& row : {Row{false, 0}, Row{true, 1}, Row{false, 1}}) {
    SCOPED_TRACE(testing::Message() << "ping " << row.ping << " kept " << row.kept);
    const uint64_t in_flight = path.in_flight_bytes;
    const std::size_t before = pns.sent_packets.size();
    EXPECT_EQ(answer_two(row.ping), row.ping ? 2u : 1u);
    ASSERT_EQ(pns.sent_packets.size(), before + 1);
    EXPECT_GT(pns.sent_packets.capacity(), 0u);
    f.conn->release_idle_memory();
    EXPECT_EQ(pns.sent_packets.size(), row.kept);
    EXPECT_EQ(pns.sent_packets.capacity() == 0, row.kept == 0);
    EXPECT_EQ(pns.non_ack_eliciting_tail, 0u);
    // An ACK-only packet added nothing in flight, so its going takes nothing away.
    EXPECT_EQ(path.in_flight_bytes, row.ping ? in_flight + pns.sent_packets.get(*pns.sent_packets.first())->size : in_flight);
  }
}

}  // namespace

}  // namespace transmit_ack_only_test_file
