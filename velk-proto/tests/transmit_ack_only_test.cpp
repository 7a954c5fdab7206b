// Acknowledgements are not held back by a full congestion window: with data waiting and the window
// full, the connection still sends the ACK it owes, alone in a packet that adds nothing to the
// bytes in flight. Withholding it stalls the peer's own sending behind ours.
#include <gtest/gtest.h>

#include "transmit_test_util.hpp"

namespace transmit_ack_only_test_file {

using namespace transmit_test;

namespace {

struct AckOnly : Fixture {
  AckOnly() {
    establish();
    PathData& p0 = conn->path_data(PathId::ZERO);
    p0.mtud = MtuDiscovery::disabled(1200, 1200);
    p0.in_flight_bytes = p0.controller->window();
    // Data waits: a datagram queued by the application.
    conn->peer_params.max_datagram_frame_size = VarInt::from_u32(65535);
    conn->datagrams.outgoing.push_back(common::Bytes::copy_from("payload"));
    conn->datagrams.outgoing_total = 7;
    space(conn->spaces, SpaceId::Data).pending.new_tokens.clear();
  }
  void receive_eliciting(uint64_t pn) {
    PacketNumberSpace& pns = space(conn->spaces, SpaceId::Data).lookup(PathId::ZERO);
    pns.ack.insert_received(pn, t0);
    pns.ack.on_packet_received(t0, pn, true, pns.dedup);
  }
};

TEST(TransmitAckOnly, FullWindowStillSendsOwedAck) {
  AckOnly f;
  const uint64_t in_flight = f.conn->path_data(PathId::ZERO).in_flight_bytes;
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
  EXPECT_FALSE(f.conn->datagrams.outgoing.empty());
  EXPECT_EQ(f.conn->path_data(PathId::ZERO).in_flight_bytes, in_flight);
  // The ACK went out: nothing more until the window opens or another ACK is due.
  EXPECT_FALSE(f.next(1));
}

TEST(TransmitAckOnly, AckThatIsNotDueWaits) {
  AckOnly f;
  f.receive_eliciting(0);  // one packet: the ACK may wait for the ACK delay
  EXPECT_FALSE(f.next(1));
}

}  // namespace

}  // namespace transmit_ack_only_test_file
