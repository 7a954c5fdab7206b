// The send buffer and the sending half of a stream.
#include "velk-proto/connection/send_buffer.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "stream_test_util.hpp"
#include "velk-proto/connection/streams/handles.hpp"

namespace send_stream_test_file {

using velk_proto::StreamId;
using wire::VarInt;
using velk_proto::connection::PollResult;
using velk_proto::connection::Retransmits;
using velk_proto::connection::SendBuffer;
using velk_proto::connection::SendRange;
using namespace velk_proto::connection::streams;

namespace {

std::vector<uint8_t> bytes(std::size_t n, uint64_t offset = 0) {
  auto b = test_streams::pattern(offset, n);
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace

TEST(SendBuffer, CoalescesSmallWrites) {
  SendBuffer b;
  b.write(bytes(1000));
  b.write(bytes(1000));
  EXPECT_EQ(b.segment_count(), 1u);  // 1452 bytes
  EXPECT_EQ(b.staged(), 548u);
  EXPECT_EQ(b.len(), 2000u);

  SendBuffer big;
  big.write(bytes(1453));
  EXPECT_EQ(big.segment_count(), 1u);
  EXPECT_EQ(big.staged(), 0u);
}

TEST(SendBuffer, GetCopiesAcrossSegmentsAndStaging) {
  SendBuffer b;
  auto src = bytes(5000);
  std::size_t pos = 0;
  for (std::size_t n : {700u, 900u, 2000u, 100u, 1300u}) {
    b.write(std::span(src).subspan(pos, n));
    pos += n;
  }
  for (auto [s, e] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 5000}, {1451, 1453}, {3599, 4999}, {4000, 4001}}) {
    std::vector<uint8_t> out(e - s);
    b.get(SendRange{s, e}, out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin() + s)) << s << ".." << e;
  }
}

TEST(SendBuffer, PollTransmitReservesOffsetAndLength) {
  struct Case {
    const char* name;
    uint64_t sent_before;  // bytes already polled
    std::size_t data;
    std::size_t max_len;
    PollResult expect;
  };
  const Case cases[] = {
      {"offset 0, fills frame", 0, 5000, 100, {{0, 100}, false}},
      {"offset 64, 2 offset bytes", 64, 5000, 100, {{64, 162}, false}},
      {"fits with room: length field", 0, 50, 100, {{0, 50}, true}},
      {"fits at offset 64", 64, 100, 100, {{64, 100}, true}},
      {"exactly the room: no length", 0, 100, 100, {{0, 100}, false}},
  };
  for (const auto& c : cases) {
    SendBuffer b;
    b.write(bytes(c.data));
    if (c.sent_before) b.poll_transmit(c.sent_before);  // sends [0, sent_before)
    ASSERT_EQ(b.unsent(), c.sent_before) << c.name;
    EXPECT_EQ(b.poll_transmit(c.max_len), c.expect) << c.name;
  }
}

TEST(SendBuffer, LostRangesGoFirstAndKeepTheirRest) {
  SendBuffer b;
  b.write(bytes(3000));
  EXPECT_EQ(b.poll_transmit(1000).range, (SendRange{0, 1000}));
  EXPECT_EQ(b.poll_transmit(1000).range, (SendRange{1000, 1998}));
  b.requeue_lost(SendRange{0, 1000});
  auto p = b.poll_transmit(502);  // 2 offset bytes are not needed at 0
  EXPECT_EQ(p.range, (SendRange{0, 502}));
  EXPECT_EQ(b.lost().first_range()->start, 502u);
  EXPECT_EQ(b.poll_transmit(2000).range, (SendRange{502, 1000}));
  EXPECT_EQ(b.poll_transmit(2000).range, (SendRange{1998, 3000}));
  EXPECT_FALSE(b.has_unsent_data());
}

TEST(SendBuffer, AcksReleaseOnlyTheContiguousPrefix) {
  SendBuffer b;
  b.write(bytes(3000));
  b.poll_transmit(4000);
  b.ack(SendRange{1000, 2000});  // beyond a gap: nothing released
  EXPECT_EQ(b.offset(), 0u);
  EXPECT_EQ(b.unacked(), 2000u);
  b.ack(SendRange{0, 1000});
  EXPECT_EQ(b.offset(), 2000u);
  EXPECT_EQ(b.len(), 1000u);
  // A lost range partly below the offset is requeued from the offset only.
  b.requeue_lost(SendRange{1500, 2500});
  EXPECT_EQ(b.lost().first_range()->start, 2000u);
  b.ack(SendRange{2000, 3000});
  EXPECT_TRUE(b.is_fully_acked());
  EXPECT_TRUE(b.lost().empty());
}

// The ranges acknowledged out of order and lost live in a box that only such a stream holds; an
// idle connection gives it back once both are empty, and the next loss makes it again.
TEST(SendBuffer, RangesBoxIsMadeOnDemandAndGivenBackWhenIdle) {
  SendBuffer b;
  b.write(bytes(3000));
  b.poll_transmit(4000);
  b.ack(SendRange{0, 1000});
  EXPECT_FALSE(b.holds_ranges()) << "in-order acknowledgements need no box";
  b.ack(SendRange{2000, 3000});
  b.requeue_lost(SendRange{1000, 2000});
  EXPECT_TRUE(b.holds_ranges());
  b.release_idle();
  EXPECT_TRUE(b.holds_ranges()) << "still holds ranges";
  EXPECT_EQ(b.poll_transmit(4000).range, (SendRange{1000, 2000}));
  b.ack(SendRange{1000, 2000});
  EXPECT_TRUE(b.is_fully_acked());
  EXPECT_TRUE(b.acked().empty());
  EXPECT_TRUE(b.lost().empty());
  b.release_idle();
  EXPECT_FALSE(b.holds_ranges());
  b.write(bytes(10, 3000));
  b.poll_transmit(4000);
  b.requeue_lost(SendRange{3000, 3010});
  EXPECT_TRUE(b.has_unsent_data());
  EXPECT_EQ(b.poll_transmit(4000).range, (SendRange{3000, 3010}));
}

// A stream whose bytes were all acknowledged keeps its staging block for the next write until its
// idle connection gives it back; the next write then takes one again.
TEST(SendBuffer, FullyAcknowledgedBufferHoldsNoStagingBlock) {
  SendBuffer b;
  b.write(bytes(100));
  EXPECT_GT(b.staging_capacity(), 0u);
  b.poll_transmit(4000);
  b.ack(SendRange{0, 60});
  EXPECT_GT(b.staging_capacity(), 0u) << "still holds unacknowledged bytes";
  b.ack(SendRange{60, 100});
  EXPECT_TRUE(b.is_fully_acked());
  EXPECT_GT(b.staging_capacity(), 0u) << "kept for the next write";
  b.release_idle();
  EXPECT_EQ(b.staging_capacity(), 0u);
  b.write(bytes(50, 100));
  EXPECT_EQ(b.poll_transmit(4000).range, (SendRange{100, 150}));
  std::vector<uint8_t> out(50);
  b.get(SendRange{100, 150}, out);
  EXPECT_EQ(out, bytes(50, 100));
}

// A stream that says a few bytes holds a block of about their size; the writes that follow grow
// it up to a segment, and the bytes stay in order across the moves, also after an acknowledgement
// took the front of what was staged.
TEST(SendBuffer, SmallWritesStageInAGrowingBlock) {
  SendBuffer b;
  auto src = bytes(5000);
  b.write(std::span(src).first(10));
  EXPECT_EQ(b.staging_capacity(), SendBuffer::FIRST_STAGING);
  b.poll_transmit(4000);
  b.ack(SendRange{0, 6});
  std::size_t pos = 10;
  for (std::size_t n : {50u, 3u, 200u, 700u, 400u, 1000u, 900u, 1452u, 1u}) {
    b.write(std::span(src).subspan(pos, n));
    pos += n;
    EXPECT_LE(b.staged(), SendBuffer::SEGMENT_SIZE);
    EXPECT_LE(b.staging_capacity(), SendBuffer::SEGMENT_SIZE) << "after " << pos;
  }
  EXPECT_EQ(b.end(), pos);
  std::vector<uint8_t> out(pos - 6);
  b.get(SendRange{6, pos}, out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin() + 6));
  EXPECT_EQ(b.poll_transmit(8000).range, (SendRange{10, pos}));
}

// Small writes to a stream whose peer acknowledges a little behind: the acknowledged front of the
// staging block is gone, yet the staged bytes are not copied into a new block for every write
// (about one new block per segment's worth of writes, not one per write).
TEST(SendBuffer, SmallWritesBehindAcknowledgementsDoNotCopyEachTime) {
  SendBuffer b;
  auto src = bytes(100 * 5000);
  std::size_t pos = 0, regrown = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::size_t before = b.staging_capacity();
    b.write(std::span(src).subspan(pos, 100));
    pos += 100;
    regrown += b.staging_capacity() > before;
    b.poll_transmit(4000);
    if (pos > 1300) b.ack(SendRange{0, pos - 1300});
  }
  EXPECT_LT(regrown, 5000u * 100 / SendBuffer::SEGMENT_SIZE * 2);
  std::vector<uint8_t> out(1300);
  b.get(SendRange{pos - 1300, pos}, out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin() + std::ptrdiff_t(pos - 1300)));
}

// Random writes, frame sizes, acknowledgements and losses: every byte goes out, lost bytes go
// out again, and data is released exactly when acknowledged contiguously.
TEST(SendBuffer, RandomizedAgainstModel) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 30; ++round) {
    SendBuffer b;
    auto src = bytes(200000, round);
    std::size_t written = 0;
    std::vector<SendRange> in_flight;
    std::vector<bool> acked(src.size(), false);
    while (true) {
      if (written < src.size() && rng() % 3 == 0) {
        std::size_t n = std::min<std::size_t>(src.size() - written, 1 + rng() % 4000);
        b.write(std::span(src).subspan(written, n));
        written += n;
      }
      if (b.has_unsent_data()) {
        auto p = b.poll_transmit(20 + rng() % 1400);
        if (p.range.len() > 0) {
          std::vector<uint8_t> out(p.range.len());
          b.get(p.range, out);
          ASSERT_TRUE(std::equal(out.begin(), out.end(), src.begin() + p.range.start));
          in_flight.push_back(p.range);
        }
      }
      if (!in_flight.empty() && rng() % 2 == 0) {
        std::size_t i = rng() % in_flight.size();
        SendRange r = in_flight[i];
        in_flight.erase(in_flight.begin() + i);
        if (rng() % 5 == 0) {
          b.requeue_lost(r);
        } else {
          b.ack(r);
          for (uint64_t x = r.start; x < r.end; ++x) acked[x] = true;
        }
      }
      uint64_t prefix = 0;
      while (prefix < written && acked[prefix]) ++prefix;
      ASSERT_EQ(b.offset(), prefix);
      ASSERT_EQ(b.end(), written);
      if (written == src.size() && in_flight.empty() && !b.has_unsent_data()) break;
    }
    EXPECT_TRUE(b.is_fully_acked());
  }
}

// --- the stream's sending half through its handle ----------------------------------------------

class SendStreamFixture : public ::testing::Test {
 protected:
  StreamsState state{velk_proto::Side::Server, 100, 100, 10000000, wire::VarInt::MAX_VALUE, 1250000};
  Retransmits pending;
  StreamId id;

  void SetUp() override {
    state.set_params(10, 10, 100000, 5000, 5000, 5000);
    id = *state.open(velk_proto::Dir::Uni, true);
  }
  SendStream stream(bool open = true) { return SendStream(state, pending, open, id); }
};

TEST_F(SendStreamFixture, WriteIsLimitedByStreamAndConnectionCredit) {
  auto data = bytes(8000);
  EXPECT_EQ(stream().write(data), 5000u);  // stream limit
  EXPECT_EQ(state.data_sent, 5000u);
  EXPECT_EQ(state.unacked_data, 5000u);
  // Stream credit exhausted, connection credit left: Blocked, without joining the blocked list.
  EXPECT_EQ(stream().write(data).error(), SendWriteError::blocked());
  EXPECT_TRUE(state.connection_blocked.empty());
  // Connection credit exhausted: Blocked and remembered.
  state.max_data = 5000;
  EXPECT_EQ(stream().write(data).error(), SendWriteError::blocked());
  EXPECT_EQ(state.connection_blocked, std::vector<StreamId>{id});
  EXPECT_EQ(stream().write(data).error(), SendWriteError::blocked());
  EXPECT_EQ(state.connection_blocked.size(), 1u);
}

TEST_F(SendStreamFixture, HandleErrors) {
  auto data = bytes(10);
  EXPECT_EQ(stream(false).write(data).error(), SendWriteError::blocked());  // closing connection
  ASSERT_TRUE(stream().finish());
  EXPECT_EQ(stream().finish().error(), SendFinishError::closed_stream());
  EXPECT_EQ(stream().write(data).error(), SendWriteError::closed_stream());
  ASSERT_TRUE(stream().reset(wire::VarInt::from_u32(3)));  // reset after finish is allowed
  EXPECT_FALSE(stream().reset(wire::VarInt::from_u32(3)));
  EXPECT_EQ(pending.reset_stream.size(), 1u);
  SendStream unknown(state, pending, true, StreamId(1000));
  EXPECT_EQ(unknown.write(data).error(), SendWriteError::closed_stream());
}

TEST_F(SendStreamFixture, StopSendingMakesWritesFail) {
  state.on_stop_sending(id, wire::VarInt::from_u32(9));
  EXPECT_EQ(stream().write(bytes(10)).error(), SendWriteError::stopped(wire::VarInt::from_u32(9)));
  EXPECT_EQ(stream().finish().error(), SendFinishError::stopped(wire::VarInt::from_u32(9)));
  EXPECT_TRUE(stream().reset(wire::VarInt::from_u32(9)));
}

TEST_F(SendStreamFixture, ResetReturnsUnackedDataToTheSendWindow) {
  ASSERT_EQ(stream().write(bytes(3000)), 3000u);
  EXPECT_EQ(state.unacked_data, 3000u);
  ASSERT_TRUE(stream().reset(wire::VarInt::from_u32(1)));
  EXPECT_EQ(state.unacked_data, 0u);
  EXPECT_EQ(state.data_sent, 3000u);  // flow control counts what was written
}

}  // namespace send_stream_test_file
