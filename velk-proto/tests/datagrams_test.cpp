// Datagram queues and the transmit buffer's batch bookkeeping.
#include "velk-proto/connection/datagrams.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "stream_test_util.hpp"
#include "velk-proto/connection/transmit_buf.hpp"

namespace datagrams_test_file {

using velk_proto::TransportError;
using velk_proto::connection::DatagramLimits;
using velk_proto::connection::DatagramQueueError;
using velk_proto::connection::DatagramState;
using velk_proto::connection::TransmitBuf;
using Kind = DatagramQueueError::Kind;

namespace {

// Every byte carries the same fill, so a test can tell which datagram sits at a queue's front by
// reading byte 0.
common::Bytes dg(std::size_t n, uint8_t fill = 1) { return common::Bytes::copy_from(std::vector<uint8_t>(n, fill)); }

}  // namespace

TEST(DatagramState, MaxSize) {
  // No limit from the peer gives no size at all, which is not the same as a size of 0.
  EXPECT_EQ(DatagramState::max_size(std::nullopt, 1452, 30), std::nullopt);
  // The smaller of the peer's limit and 1452 - 30 = 1422 counts, less 9 bytes: 1422 - 9 = 1413
  // here, 500 - 9 = 491 in the next row.
  EXPECT_EQ(DatagramState::max_size(65535, 1452, 30), 1413u);
  EXPECT_EQ(DatagramState::max_size(500, 1452, 30), 491u);
  // 5 - 9 would wrap around as an unsigned number; the result stops at 0.
  EXPECT_EQ(DatagramState::max_size(5, 1452, 30), 0u);
}

// The first row fails both the local and the peer check and must report the local one, which pins
// the order of the two.
TEST(DatagramState, SendErrorsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::size_t> receive_buffer;
    std::optional<std::size_t> max_size;
    std::size_t len;
    // Empty means the send must succeed.
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {"disabled wins", std::nullopt, std::nullopt, 10, Kind::Disabled},
      {"peer takes none", 1000, std::nullopt, 10, Kind::UnsupportedByPeer},
      {"exactly max size", 1000, 1200, 1200, std::nullopt},
      {"one byte more", 1000, 1200, 1201, Kind::TooLarge},
  };
  for (const auto& c : cases) {
    DatagramState d;
    // Each case gets a fresh state and a send buffer far above 1201 bytes, so a full queue cannot
    // be the cause of an error.
    auto r = d.send(DatagramLimits{c.receive_buffer, 1048576}, c.max_size, dg(c.len), true);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
      // The total counts payload bytes alone, without any cost per entry.
      EXPECT_EQ(d.outgoing_total, c.len);
    }
  }
}

TEST(DatagramState, FullSendBufferDropsOldestOrBlocks) {
  DatagramLimits limits{1250000, 1048576};
  DatagramState d;
  // 1000 × 1048 = 1,048,000 bytes, which leaves 576 of the 1,048,576 free: less than any datagram
  // sent below. The fill wraps at 256, but only the first few datagrams are looked at.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(d.send(limits, 1200, dg(1048, uint8_t(i)), true));
  ASSERT_EQ(d.outgoing_total, 1048000u);
  ASSERT_TRUE(d.send(limits, 1200, dg(1000, 0xee), true));
  EXPECT_EQ(d.outgoing.size(), 1000u);  // one 1048-byte datagram made room
  // The datagram filled with 0 was the oldest and went first.
  EXPECT_EQ(d.outgoing.front()[0], 1);
  EXPECT_EQ(d.outgoing_total, 1048000u - 1048 + 1000);
  EXPECT_EQ(d.outgoing_dropped, 1u);
  // A larger one pushes out as many as it needs, each counted.
  ASSERT_TRUE(d.send(limits, 1200, dg(1200, 0xef), true));
  // The queue held 1,047,952 bytes, so 1200 more would pass the limit by 576; dropping one
  // datagram of 1048 is enough here.
  EXPECT_EQ(d.outgoing_dropped, 2u);
  EXPECT_EQ(d.outgoing.front()[0], 2);

  // With the last argument false nothing is dropped to make room: 1,048,104 + 1100 is over the
  // limit, so the send fails, hands the payload back to the caller and records in send_blocked
  // that a sender was turned away.
  auto blocked = d.send(limits, 1200, dg(1100, 0xaa), false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::Blocked);
  EXPECT_EQ(blocked.error().payload.size(), 1100u);
  EXPECT_TRUE(d.send_blocked);

  // A queue that runs empty takes the new datagram regardless.
  DatagramState small;
  DatagramLimits tiny{1000, 100};
  ASSERT_TRUE(small.send(tiny, 1200, dg(60), true));
  // 60 + 100 is over 100, so the first datagram goes and the second fills the buffer exactly.
  ASSERT_TRUE(small.send(tiny, 1200, dg(100), true));
  EXPECT_EQ(small.outgoing.size(), 1u);
  EXPECT_EQ(small.outgoing_total, 100u);
}

TEST(DatagramState, Receive) {
  // Each datagram costs its payload and a fixed entry: three of 40 bytes fit, a fourth does not.
  const std::size_t limit = 3 * (40 + DatagramState::kIncomingEntryCost);
  DatagramState d;
  // With no receive limit a DATAGRAM frame is a protocol violation by the peer, not something to
  // drop quietly; so is a payload larger than the whole buffer.
  EXPECT_EQ(d.on_datagram_frame(dg(10), 10, std::nullopt).error(),
            TransportError::protocol_violation("unexpected DATAGRAM frame"));
  EXPECT_EQ(d.on_datagram_frame(dg(limit + 1), limit + 1, limit).error(),
            TransportError::protocol_violation("oversized datagram"));
  // The result is true only when the queue was empty before, as the following calls show with
  // false. The one that drops the oldest returns false too, since others are still queued.
  EXPECT_EQ(d.on_datagram_frame(dg(40, 1), 40, limit), true);
  EXPECT_EQ(d.on_datagram_frame(dg(40, 2), 40, limit), false);
  EXPECT_EQ(d.on_datagram_frame(dg(40, 3), 40, limit), false);
  EXPECT_EQ(d.recv_buffered, limit);
  EXPECT_EQ(d.incoming_dropped, 0u);
  EXPECT_EQ(d.on_datagram_frame(dg(40, 4), 40, limit), false);  // pushes out the oldest
  EXPECT_EQ(d.recv_buffered, limit);
  EXPECT_EQ(d.incoming_dropped, 1u);
  EXPECT_EQ((*d.recv())[0], 2);
  EXPECT_EQ((*d.recv())[0], 3);
  EXPECT_EQ((*d.recv())[0], 4);
  EXPECT_FALSE(d.recv());
  // Taking a datagram gives back its entry cost as well as its payload, or the count would not
  // return to 0.
  EXPECT_EQ(d.recv_buffered, 0u);
  // Payload and entry cost together exceed the limit here; a datagram is still accepted when its
  // payload alone does not.
  EXPECT_EQ(d.on_datagram_frame(dg(limit), limit, limit), true);  // the whole buffer, alone
  EXPECT_EQ(d.incoming.size(), 1u);
}

// Datagrams arriving in real packet buffers, the packets gone once their frames were taken: what
// the queue holds stays within a small multiple of its limit, however small the datagrams.
TEST(DatagramState, ReceiveQueueMemoryIsBounded) {
  struct Case {
    const char* name;
    std::size_t size;         // payload of each datagram
    std::size_t per_packet;   // DATAGRAM frames per 1200-byte packet payload
    std::size_t packets;
  };
  const Case cases[] = {
      {"empty datagrams", 0, 600, 2000},
      {"one-byte datagrams, one per packet", 1, 1, 20000},
      {"one-byte datagrams, many per packet", 1, 400, 200},
      {"large datagrams", 1000, 1, 4000},
  };
  const std::size_t limit = 1250000;
  for (const auto& c : cases) {
    // Measured before the state exists, so that the checks below see only what this case adds.
    const std::size_t before = test_alloc::live_bytes();
    {
      DatagramState d;
      for (std::size_t p = 0; p < c.packets; ++p) {
        common::Bytes packet = common::Bytes::copy_from(std::vector<uint8_t>(1200, uint8_t(p)));
        for (std::size_t i = 0; i < c.per_packet; ++i) {
          // Steps of size + 2 spread the payloads over the packet, and the modulo keeps at + size
          // within its 1200 bytes.
          const std::size_t at = (i * (c.size + 2)) % (1200 - c.size);
          // The second argument is the size of the whole packet, not of the slice. If each
          // one-byte datagram kept its packet alive, 20,000 of them would hold 24,000,000 bytes,
          // far over the bound of 2,500,000.
          ASSERT_TRUE(d.on_datagram_frame(packet.slice(at, at + c.size), packet.size(), limit)) << c.name;
        }
      }
      EXPECT_LE(d.recv_buffered, limit) << c.name;
      // The entry cost is what bounds empty datagrams: by payload alone, all 1,200,000 of them
      // would count as 0 bytes.
      EXPECT_LE(d.incoming.size(), limit / DatagramState::kIncomingEntryCost) << c.name;
      EXPECT_LE(test_alloc::live_bytes(), before + 2 * limit) << c.name;
    }
    EXPECT_EQ(test_alloc::live_bytes(), before) << c.name;
  }
}

// Most connections never carry a datagram: their queues hold no memory, and an emptied queue
// gives its memory back when its idle connection asks.
TEST(DatagramState, QueuesHoldNoMemoryUntilUsed) {
  const std::size_t before = test_alloc::live_bytes();
  {
    DatagramState d;
    EXPECT_EQ(test_alloc::live_bytes(), before);
    common::Bytes payload = dg(10);
    // Taken with one 10-byte payload alive. By the next check that payload has been received and
    // let go, and an outgoing one of the same length is held instead, so the excess is the queues'
    // own storage.
    const std::size_t with_payload = test_alloc::live_bytes();
    ASSERT_TRUE(d.on_datagram_frame(std::move(payload), 10, 1250000));
    ASSERT_TRUE(d.send(DatagramLimits{1250000, 1048576}, 1300, dg(10), true));
    ASSERT_TRUE(d.recv());
    EXPECT_GT(test_alloc::live_bytes(), with_payload);
    d.incoming.release_idle();
    // Unlike the incoming queue, this one still holds a datagram, so the call must not discard it.
    d.outgoing.release_idle();
    EXPECT_EQ(d.outgoing.size(), 1u) << "a queue that holds a datagram keeps it";
    // The released queue is made again by the next datagram.
    ASSERT_TRUE(d.on_datagram_frame(dg(7, 3), 7, 1250000));
    auto again = d.recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 7u);
    EXPECT_TRUE(d.incoming.empty());
  }
  EXPECT_EQ(test_alloc::live_bytes(), before);
}

// Only datagrams above the new limit go: one exactly at it still fits a frame.
TEST(DatagramState, DropOversizedKeepsDatagramsAtTheLimit) {
  DatagramLimits limits{1250000, 1048576};
  DatagramState d;
  // The send limit of 1300 lets all five in; the lower limit comes only afterwards, as when a
  // path's datagram size shrinks.
  for (std::size_t n : {1000u, 1200u, 1100u, 1201u, 500u}) ASSERT_TRUE(d.send(limits, 1300, dg(n), true));
  EXPECT_TRUE(d.drop_oversized(1100));
  std::vector<std::size_t> left;
  for (auto& b : d.outgoing) left.push_back(b.size());
  // 1200 and 1201 go and the rest keep their order; their sum, 2600, is the new total.
  EXPECT_EQ(left, (std::vector<std::size_t>{1000, 1100, 500}));
  EXPECT_EQ(d.outgoing_total, 2600u);
  // The result says whether anything was dropped, and a second pass finds nothing.
  EXPECT_FALSE(d.drop_oversized(1100));
}

TEST(DatagramState, EncodeLeavesANonFittingDatagramFirst) {
  DatagramLimits limits{1250000, 1048576};
  DatagramState d;
  ASSERT_TRUE(d.send(limits, 1300, dg(100, 1), true));
  ASSERT_TRUE(d.send(limits, 1300, dg(10, 2), true));
  // One byte for the frame type and two for the length, as a QUIC variable-length integer holds
  // only values up to 63 in one byte.
  test_streams::FakeBuilder small(102);  // needs 100 + 1 + 2
  EXPECT_FALSE(d.encode_one(small));
  // The 10-byte datagram behind would have fitted, but it does not overtake the first one, and a
  // failed attempt removes nothing.
  EXPECT_EQ(d.outgoing.size(), 2u);
  EXPECT_EQ(d.outgoing.front().size(), 100u);
  test_streams::FakeBuilder fits(103);
  EXPECT_TRUE(d.encode_one(fits));
  EXPECT_EQ(fits.out.size(), 103u);
  EXPECT_EQ(fits.out[0], 0x31);
  EXPECT_EQ(d.outgoing_total, 10u);
}

TEST(TransmitBuf, FirstDatagramFixesTheSegmentSize) {
  std::vector<uint8_t> buf;
  TransmitBuf t(buf, 10, 1200);
  t.start_new_datagram();
  EXPECT_EQ(t.buf_capacity(), 1200u);
  // Resizing the vector stands in for writing a packet: the transmit buffer reads its progress
  // from the vector's length, so this must come before the next datagram is started.
  buf.resize(1200);
  t.start_new_datagram();
  EXPECT_EQ(t.segment_size(), 1200u);
  EXPECT_EQ(t.datagram_start(), 1200u);
  // The capacity is an end offset in the vector, not a size: start 1200 plus one segment of 1200.
  EXPECT_EQ(t.buf_capacity(), 2400u);
  EXPECT_EQ(t.max_datagrams(), 10u);
  EXPECT_GE(buf.capacity(), 12000u);  // the whole batch reserved at once
  EXPECT_EQ(t.num_datagrams(), 2u);
}

TEST(TransmitBuf, LongerFirstDatagramLimitsTheBatchToTwo) {
  std::vector<uint8_t> buf;
  TransmitBuf t(buf, 10, 1200);
  t.start_new_datagram_with_size(1452);
  buf.resize(1452);
  t.start_new_datagram();
  EXPECT_EQ(t.segment_size(), 1452u);
  // The limit falls from 10 to 2, the number of datagrams started so far.
  EXPECT_EQ(t.max_datagrams(), 2u);
}

TEST(TransmitBuf, SmallerDatagramIsTheLast) {
  std::vector<uint8_t> buf;
  TransmitBuf t(buf, 10, 1200);
  t.start_new_datagram();
  buf.resize(1200);
  t.start_new_datagram_with_size(600);
  EXPECT_EQ(t.max_datagrams(), 2u);
  // 1200 + 600: the end of the shorter datagram, after which the batch takes no more.
  EXPECT_EQ(t.buf_capacity(), 1800u);
}

TEST(TransmitBuf, ClippingShortensLaterDatagrams) {
  std::vector<uint8_t> buf;
  TransmitBuf t(buf, 10, 1200);
  t.start_new_datagram();
  buf.resize(700);
  // Ends the first datagram at the 700 bytes written and makes that the segment size, so the next
  // ones end at 1400 and 2100 instead of growing by 1200. The batch limit stays at 10.
  t.clip_datagram_size();
  EXPECT_EQ(t.segment_size(), 700u);
  EXPECT_EQ(t.buf_capacity(), 700u);
  EXPECT_EQ(t.datagram_remaining(), 0u);
  t.start_new_datagram();
  EXPECT_EQ(t.buf_capacity(), 1400u);
  buf.resize(1400);
  t.start_new_datagram();
  EXPECT_EQ(t.buf_capacity(), 2100u);
  EXPECT_EQ(t.max_datagrams(), 10u);
}

}  // namespace datagrams_test_file
