// The steady-state transmit path allocates nothing per packet beyond the sent-packet record.
// A program of its own (it counts every heap allocation): no log capture runs here, as in
// production.
#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "transmit_test_util.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace transmit_alloc_test_file {

using namespace transmit_test;

TEST(NextTransmit, SteadyStateAllocatesNoMoreThanTheSentRecord) {
  Fixture f;
  // With no MTU discovery there are no probe datagrams, so the measured rounds compare like with
  // like: one small PING packet each.
  f.tc->mtu_discovery.reset();
  f.establish();
  space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.new_tokens.clear();
  f.buf.reserve(4096);
  PacketNumberSpace& pns = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).lookup(PathId::ZERO);
  PathState& path = ConnectionInternals::paths(*f.conn).at(PathId::ZERO);
  // Takes back each sent record and its bytes in flight after a round. Otherwise the records would
  // pile up over the 50 rounds, and their storage could grow inside a measured call.
  auto forget = [&] {
    while (auto first = pns.sent_packets.first())
      if (auto rec = pns.take_sent_packet(*first)) path.remove_in_flight(rec->path_generation, rec->size, rec->ack_eliciting);
  };
  std::size_t worst = 0;
  for (int i = 0; i < 50; ++i) {
    pns.send_ping = true;
    test_alloc::Scope scope;
    auto t = f.next(1, t0 + std::chrono::seconds(i));
    // The count is read before the assertion below, so nothing the test macros allocate is charged
    // to the transmit call.
    const std::size_t n = scope.count();
    ASSERT_TRUE(t);
    // Rounds 0 to 4 warm the buffers up and are left out; the worst of rounds 5 to 49 is what
    // counts.
    if (i >= 5) worst = std::max(worst, n);
    forget();
  }
  EXPECT_LE(worst, 1u);
}

TEST(PacketBuilder, AckAndStreamPacketAllocatesNothingWhenWarm) {
  auto keys = crypto::initial_keys(crypto::VersionFamily::V1, cid_of(1).span(), true);
  std::vector<uint8_t> bytes;
  bytes.reserve(2000);
  ArrayRangeSet r;
  r.insert(0, 10);
  r.insert(12, 20);
  const ConnectionId dst = cid_of(0x22);
  FrameStats stats;
  auto one = [&] {
    // Clearing keeps the 2000 bytes of capacity, so a datagram of at most 1400 never makes the
    // vector grow.
    bytes.clear();
    TransmitBuf buf(bytes, 1, 1400);
    buf.start_new_datagram();
    Header h(ShortHeader{false, false, dst, PacketNumber::u8(1)});
    PacketBuilder b = PacketBuilder::start(buf, h, SpaceId::Data, PathId::ZERO, 1, 16, 16,
                                           crypto::EncryptionLevel::OneRtt, false, &stats);
    b.write_frame(EncodableFrame::Ack{&r, 0, std::nullopt});
    b.write_frame(EncodableFrame::Stream{StreamMeta{StreamId(0), 0, 0, true}, false});  // one inline range
    return std::move(b).finish(*keys.packet.local, *keys.header.local).size;
  };
  // The first run may allocate; only the second, identical one is measured.
  one();
  test_alloc::Scope scope;
  const std::size_t n = one();
  EXPECT_EQ(scope.count(), 0u);
  // Shows that the measured run really built a packet, without which zero allocations would mean
  // nothing.
  EXPECT_GT(n, 0u);
}

}  // namespace transmit_alloc_test_file
