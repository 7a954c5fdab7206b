// The receiving half of one stream: credit checks, final size rules and resets.
#include "velk-proto/connection/streams/recv.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "stream_test_util.hpp"

namespace recv_stream_test_file {

using velk_proto::TransportError;
using velk_proto::TransportErrorCode;
using wire::VarInt;
using velk_proto::connection::streams::RecvStreamState;
namespace frame = velk_proto::frame;

namespace {

// No test reads from a fresh state before its first frame, so the highest offset such a state
// accepts equals this number.
constexpr uint64_t kWindow = 1250000;

frame::Stream stream_frame(uint64_t offset, std::size_t len, bool fin = false) {
  return frame::Stream{velk_proto::StreamId(1), offset, fin, test_streams::pattern(offset, len)};
}

}  // namespace

// A frame meets two limits: its end against the stream's window, and its new bytes plus those
// already received against the connection's.
TEST(RecvStreamState, CreditBoundaries) {
  struct Case {
    const char* name;
    uint64_t offset;
    std::size_t len;
    uint64_t data_recvd;
    uint64_t local_max_data;
    std::optional<TransportError> error;
  };
  const auto fce = TransportError::flow_control_error("");
  // For the stream, 1249990 + 10 = 1250000 passes and 1249990 + 11 does not; for the connection,
  // 900 + 100 = 1000 passes and 900 + 101 does not. UINT64_MAX >> 2 is 2^62 - 1, large enough to
  // keep the connection limit out of the stream cases. The last case ends at exactly 2^62, one
  // past what a QUIC varint can hold, and has its own reason text.
  const Case cases[] = {
      {"end at stream limit", kWindow - 10, 10, 0, UINT64_MAX >> 2, std::nullopt},
      {"one past stream limit", kWindow - 10, 11, 0, UINT64_MAX >> 2, fce},
      {"at connection limit", 0, 100, 900, 1000, std::nullopt},
      {"one past connection limit", 0, 101, 900, 1000, fce},
      {"offset too large", (uint64_t{1} << 62) - 5, 5, 0, UINT64_MAX, TransportError::flow_control_error("maximum stream offset too large")},
  };
  for (const auto& c : cases) {
    RecvStreamState rs(kWindow);
    auto r = rs.ingest(stream_frame(c.offset, c.len), 1200, c.data_recvd, c.local_max_data);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      // New bytes run from the old high water mark, here 0, to the frame's end, so a gap in front
      // of the data is charged too: 10 bytes at 1249990 cost 1250000.
      EXPECT_EQ(r->new_bytes, c.offset + c.len) << c.name;
    }
  }
}

TEST(RecvStreamState, RetransmissionBelowHighWaterCostsNoCredit) {
  RecvStreamState rs(kWindow);
  ASSERT_EQ(rs.ingest(stream_frame(0, 1000), 1200, 0, 10000)->new_bytes, 1000u);
  // Connection credit is exhausted, yet a repeat of old data is accepted and costs nothing.
  auto r = rs.ingest(stream_frame(200, 500), 1200, 10000, 10000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->new_bytes, 0u);
  // The frame ends at 1100 and the mark stands at 1000, so the overlap is free and 100 bytes are
  // charged.
  EXPECT_EQ(rs.ingest(stream_frame(900, 200), 1200, 1000, 10000)->new_bytes, 100u);
}

TEST(RecvStreamState, FinalSizeRules) {
  struct Case {
    const char* name;
    uint64_t offset;
    std::size_t len;
    bool fin;
    bool ok;
  };
  // After a fin frame fixed the final size at 100.
  const Case cases[] = {
      {"data inside", 10, 20, false, true},
      {"data up to the end", 90, 10, false, true},
      {"same fin again", 50, 50, true, true},
      {"data beyond", 95, 10, false, false},
      {"fin earlier", 50, 10, true, false},
      {"fin later", 100, 5, true, false},
  };
  // Once the size is fixed, data may end at or before 100 and a further fin must end at exactly
  // 100: 95 + 10 = 105 fails as data, 50 + 10 = 60 fails as a fin.
  for (const auto& c : cases) {
    RecvStreamState rs(kWindow);
    ASSERT_TRUE(rs.ingest(stream_frame(0, 100, true), 1200, 0, 1 << 30));
    EXPECT_EQ(rs.final_size, 100u);
    auto r = rs.ingest(stream_frame(c.offset, c.len, c.fin), 1200, 100, 1 << 30);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), TransportError::final_size_error("")) << c.name;
    }
  }
}

TEST(RecvStreamState, ResetRules) {
  struct Case {
    const char* name;
    std::optional<uint64_t> fin_at;  // a fin frame before the reset
    uint64_t high_water;
    uint64_t final_size;
    std::optional<std::string> error;  // FINAL_SIZE_ERROR reason
  };
  const Case cases[] = {
      {"at high water", std::nullopt, 100, 100, std::nullopt},
      {"above high water", std::nullopt, 100, 500, std::nullopt},
      {"below high water", std::nullopt, 100, 99, "lower than high water mark"},
      {"matches known final size", 100, 100, 100, std::nullopt},
      {"differs from known final size", 100, 100, 101, "inconsistent value"},
  };
  for (const auto& c : cases) {
    RecvStreamState rs(kWindow);
    // A fin frame fixes the final size before the reset. Without one, plain data moves the high
    // water mark and leaves the size open, so the reset may still name a larger one.
    if (c.fin_at)
      ASSERT_TRUE(rs.ingest(stream_frame(0, *c.fin_at, true), 1200, 0, 1 << 30));
    else
      ASSERT_TRUE(rs.ingest(stream_frame(0, c.high_water), 1200, 0, 1 << 30));
    auto r = rs.reset(wire::VarInt::from_u32(7), c.final_size, c.high_water, 1 << 30);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), TransportError::final_size_error(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(*r) << c.name;
      EXPECT_TRUE(rs.is_reset());
      EXPECT_EQ(rs.buffer.buffered(), 0u);
      // A second identical reset changes nothing.
      auto again = rs.reset(wire::VarInt::from_u32(7), c.final_size, c.high_water, 1 << 30);
      ASSERT_TRUE(again);
      // False reports an accepted repeat, distinct from the first reset's true and from an error.
      EXPECT_FALSE(*again) << c.name;
    }
  }
}

TEST(RecvStreamState, ResetBeyondCreditIsAFlowControlError) {
  // A reset's final size takes credit as received data does, so 1250001 exceeds the stream window
  // although no byte arrived.
  RecvStreamState rs(kWindow);
  auto r = rs.reset(wire::VarInt::from_u32(1), kWindow + 1, 0, UINT64_MAX >> 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::FLOW_CONTROL_ERROR);
}

TEST(RecvStreamState, MaxStreamDataDecision) {
  RecvStreamState rs(kWindow);
  ASSERT_TRUE(rs.ingest(stream_frame(0, 200000), 1200, 0, 1 << 30));
  auto read = [&](std::size_t n) { ASSERT_TRUE(rs.buffer.read(n, true)); };
  // New credit is offered once the limit would move by an eighth of the window: 1250000 / 8 =
  // 156250, so 156249 bytes read are one short. One byte more gives the new limit 156250 + 1250000
  // = 1406250.
  read(156249);
  EXPECT_FALSE(rs.max_stream_data(kWindow));
  read(1);
  EXPECT_EQ(rs.max_stream_data(kWindow), 156250u + kWindow);
  // The read position that has just earned new credit earns none once the stream is stopped.
  rs.stopped = true;
  EXPECT_FALSE(rs.max_stream_data(kWindow));
}

TEST(RecvStreamState, StoppedStreamCountsButKeepsNothing) {
  RecvStreamState rs(kWindow);
  rs.stopped = true;
  auto r = rs.ingest(stream_frame(0, 100, true), 1200, 0, 1 << 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->new_bytes, 100u);
  EXPECT_TRUE(r->closed);
  EXPECT_EQ(rs.buffer.buffered(), 0u);
  EXPECT_EQ(rs.high_water(), 100u);
}

TEST(RecvStreamState, FlowControlErrorIsLoggedWithItsFields) {
  auto& logs = common::testing::LogCapture::start("velk_proto::connection::streams=debug");
  RecvStreamState rs(kWindow);
  EXPECT_FALSE(rs.ingest(stream_frame(0, 101), 1200, 900, 1000));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The logged offset is the frame's end, 0 + 101, not its start. 900 + 101 = 1001 breaks the
  // connection limit while the stream limit is far off.
  for (const char* part : {"velk_proto::connection::streams::recv", "flow control error", "received=900",
                           "new_bytes=101", "max_data=1000", "offset=101", "stream_max_data=1250000"})
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
}

}  // namespace recv_stream_test_file
