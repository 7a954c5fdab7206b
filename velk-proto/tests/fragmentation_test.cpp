// Stream data cut into pieces: what the receive side holds stays bounded by the bytes received,
// however a peer cuts its data, and legitimate reordering and small frames pass.
#include <gtest/gtest.h>

#include <string>

#include "alloc_counter.hpp"
#include "stream_test_util.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/connection/streams/state.hpp"

namespace fragmentation_test_file {

using velk_proto::Dir;
using velk_proto::Side;
using velk_proto::StreamId;
using velk_proto::TransportErrorCode;
using wire::VarInt;
using velk_proto::connection::Retransmits;
using namespace velk_proto::connection::streams;
namespace frame = velk_proto::frame;

namespace {

constexpr uint64_t kStreamWindow = 1250000;
constexpr uint64_t kConnectionWindow = 8 << 20;
constexpr std::size_t kPacket = 1200;

StreamId peer_stream(uint64_t index) { return StreamId::make(Side::Client, Dir::Uni, index); }

struct Receiver {
  StreamsState s{Side::Server, 100, 100, 10000000, kConnectionWindow, kStreamWindow};
  Retransmits pending;
  uint64_t bytes_received = 0;
  common::Bytes packet;
  std::size_t packet_used = kPacket;

  // One STREAM frame of `len` bytes whose data is a slice of a shared 1200-byte packet, as the
  // frame decoder hands it on.
  std::expected<bool, velk_proto::TransportError> frame(StreamId id, uint64_t offset, std::size_t len) {
    if (packet_used + len + 8 > kPacket) {
      packet = test_streams::pattern(offset, kPacket);
      packet_used = 0;
    }
    packet_used += 8;
    common::Bytes data = packet.slice(packet_used, packet_used + len);
    packet_used += len;
    bytes_received += len;
    return s.on_stream_frame(frame::Stream{id, offset, false, data}, kPacket);
  }
};

// Heap bytes held beyond `before`: what the receive side costs at this moment.
std::size_t held_since(std::size_t before) {
  const std::size_t now = test_alloc::live_bytes();
  return now > before ? now - before : 0;
}

}  // namespace

// One byte at every other offset, on one stream or spread over many: each piece would cost its
// bookkeeping (about 150 bytes) for one byte of data, so 8 MiB of such frames would pin hundreds
// of megabytes. The connection is closed instead, while the memory held is at most a fixed floor
// plus a small multiple of the bytes received.
TEST(Fragmentation, HostilePiecesCloseTheConnectionWithBoundedMemory) {
  struct Case {
    std::string name;
    uint64_t streams;  // pieces go round-robin over this many streams
  };
  for (const Case& c : {Case{"one stream", 1}, Case{"many streams", 64}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = test_alloc::live_bytes();
    {
      Receiver r;
      std::optional<velk_proto::TransportError> error;
      std::size_t peak = 0;
      for (uint64_t i = 0; i < (kConnectionWindow / 2) && !error; ++i) {
        const StreamId id = peer_stream(i % c.streams);
        const uint64_t offset = 1 + 2 * (i / c.streams);
        if (offset >= kStreamWindow) break;
        auto result = r.frame(id, offset, 1);
        if (!result) error = result.error();
        peak = std::max(peak, held_since(before));
        ASSERT_LE(held_since(before), (2u << 20) + 64 * r.bytes_received);
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, TransportErrorCode::PROTOCOL_VIOLATION);
      EXPECT_EQ(error->reason, "stream data too fragmented");
      // Refused within the first few thousand bytes, long before the window.
      EXPECT_LT(r.bytes_received, 20000u);
      EXPECT_LE(peak, 2u << 20);
    }
    EXPECT_EQ(test_alloc::live_bytes(), before);
  }
}

// A peer that never sends the first byte of its streams: nothing can be read, so all it sends
// waits as long as the connection lives. What waits behind the gap is kept at its own size rather
// than in the packets it came in, so whatever size its frames have, the connection holds little
// more than the bytes, here with windows of 128 KiB and 80 KiB per stream.
TEST(Fragmentation, DataBehindAMissingFirstByteCostsAboutItsBytes) {
  constexpr uint64_t kWindow = 128 * 1024;
  constexpr uint64_t kStreamWin = 80 * 1024;
  for (std::size_t len : {50u, 400u, 1000u}) {
    SCOPED_TRACE(len);
    const std::size_t before = test_alloc::live_bytes();
    std::size_t peak = 0;
    uint64_t received = 0;
    {
      StreamsState s{Side::Server, 100, 100, 10000000, kWindow, kStreamWin};
      for (uint64_t stream = 0; stream < 100 && s.data_recvd + len + 1 <= kWindow; ++stream) {
        for (uint64_t offset = 1; offset + len <= kStreamWin && s.data_recvd + len + 1 <= kWindow; offset += len) {
          // Each frame in a packet of its own.
          const common::Bytes packet = test_streams::pattern(offset, kPacket);
          ASSERT_TRUE(s.on_stream_frame(frame::Stream{peer_stream(stream), offset, false, packet.slice(40, 40 + len)},
                                        kPacket));
          peak = std::max(peak, held_since(before));
        }
      }
      received = s.data_recvd;
      EXPECT_GT(received, kWindow - 2 * len - 2);
    }
    EXPECT_LE(peak, received * 5 / 4 + 16 * 1024);
    EXPECT_EQ(test_alloc::live_bytes(), before);
  }
}

// A lossy path with spurious retransmissions: one-byte pieces apart, each in a packet of its own,
// then round after round a new piece below them (out of order) and a copy of every piece held.
// Copies of bytes a stream holds are not new pieces: up to the limit (here the floors of windows
// of 128 KiB and 80 KiB per stream: 80 pieces per stream, 128 per connection), however many copies
// come, the connection stays open, on one stream and over two (the connection's limit). Distinct
// pieces beyond the limit still close it, with at most a quarter more held meanwhile.
TEST(Fragmentation, CopiesOfHeldPiecesNeverCloseAStream) {
  constexpr uint64_t kWindow = 128 * 1024;
  constexpr uint64_t kStreamWin = 80 * 1024;
  struct Case {
    std::string name;
    uint64_t streams;
    uint64_t pieces;  // per stream at first; each round adds one
    uint64_t rounds;
    uint64_t limit;  // the limit the distinct pieces reach first
  };
  for (const Case& c : {Case{"one stream, past half its limit", 1, 41, 10, 80},
                        Case{"one stream, up to its limit", 1, 60, 20, 80},
                        Case{"two streams, up to the connection's limit", 2, 54, 10, 128}}) {
    SCOPED_TRACE(c.name);
    StreamsState s{Side::Server, 100, 100, 10000000, kWindow, kStreamWin};
    auto piece = [&](uint64_t stream, uint64_t i) {
      const uint64_t offset = 1 + 2 * i;
      const common::Bytes packet = test_streams::pattern(offset, kPacket);
      return s.on_stream_frame(frame::Stream{peer_stream(stream), offset, false, packet.slice(40, 41)}, kPacket);
    };
    // Pieces at indices [lowest, c.rounds + c.pieces) are held.
    for (uint64_t i = c.rounds; i < c.rounds + c.pieces; ++i)
      for (uint64_t stream = 0; stream < c.streams; ++stream) ASSERT_TRUE(piece(stream, i));
    for (uint64_t lowest = c.rounds; lowest-- > 0;) {
      SCOPED_TRACE(lowest);
      for (uint64_t stream = 0; stream < c.streams; ++stream) ASSERT_TRUE(piece(stream, lowest));
      for (uint64_t copy = 0; copy < 3; ++copy)
        for (uint64_t i = lowest; i < c.rounds + c.pieces; ++i)
          for (uint64_t stream = 0; stream < c.streams; ++stream) ASSERT_TRUE(piece(stream, i));
      EXPECT_LE(s.reassembly_pieces, c.limit * 5 / 4 + 1);
    }

    std::optional<velk_proto::TransportError> error;
    uint64_t distinct = c.streams * (c.pieces + c.rounds);
    for (uint64_t i = c.rounds + c.pieces; i < 4 * c.limit && !error; ++i)
      for (uint64_t stream = 0; stream < c.streams && !error; ++stream) {
        if (auto result = piece(stream, i); !result) error = result.error();
        ++distinct;
      }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TransportErrorCode::PROTOCOL_VIOLATION);
    EXPECT_EQ(error->reason, "stream data too fragmented");
    EXPECT_GT(distinct, c.limit);
    EXPECT_LE(distinct, c.limit * 5 / 4 + 1);
  }
}

// What a lossy path produces: full packets with every other one missing, across the whole
// stream window of several streams, and nothing read yet.
TEST(Fragmentation, ReorderedFullPacketsAreAccepted) {
  Receiver r;
  const std::size_t payload = kPacket - 40;
  for (uint64_t stream = 0; stream < 6; ++stream)
    for (uint64_t offset = payload; offset + payload <= kStreamWindow; offset += 2 * payload) {
      r.packet_used = kPacket;  // a packet of its own
      ASSERT_TRUE(r.frame(peer_stream(stream), offset, payload));
    }
  EXPECT_GT(r.s.reassembly_pieces, 3000u);
}

// Small frames in order that the application does not read yet: the pieces are merged once they
// are many, and the stream stays open.
TEST(Fragmentation, SmallFramesInOrderAreMerged) {
  Receiver r;
  const StreamId id = peer_stream(0);
  uint64_t offset = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(r.frame(id, offset, 10));
    offset += 10;
  }
  EXPECT_LT(r.s.reassembly_pieces, 2 * StreamsState::kStreamPieces + 1);
  // Everything reads back in order, and the count follows the reads.
  auto rc = RecvStream(r.s, r.pending, id).read(true);
  ASSERT_TRUE(rc);
  uint64_t n = 0;
  for (auto chunk = rc->next(SIZE_MAX); chunk && *chunk; chunk = rc->next(SIZE_MAX)) {
    ASSERT_EQ((*chunk)->offset, n);
    n += (*chunk)->bytes.size();
  }
  rc->finalize();
  EXPECT_EQ(n, offset);
  EXPECT_EQ(r.s.reassembly_pieces, 0u);
}

}  // namespace fragmentation_test_file
