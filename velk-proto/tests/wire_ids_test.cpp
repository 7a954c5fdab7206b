/*
 * Pins down how connection, stream and path IDs compare, print and travel on the wire. Each test
 * builds IDs from literal values and checks the results against fixed texts or bytes, so a change
 * to a log format or an encoding shows up here. Round trips go through a writer and a reader over
 * plain vectors, with no socket or connection involved. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "velk-proto/connection_id.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/stream_id.hpp"

namespace wire_ids_test_file {

using namespace velk_proto;

TEST(ConnectionId, PrintsHexAndDecimalList) {
  const uint8_t b[] = {0x0a, 0xff};
  ConnectionId c(b);
  EXPECT_EQ(fmt::format("{}", c), "0aff");
  EXPECT_EQ(c.debug(), "[10, 255]");
  EXPECT_EQ(fmt::format("{}", ConnectionId()), "");
  EXPECT_EQ(ConnectionId().debug(), "[]");
  // One length byte plus room for the 20-byte maximum: the ID is held inline, with no padding.
  EXPECT_EQ(sizeof(ConnectionId), 21u);
}

TEST(ConnectionId, EqualityIsLengthAndBytes) {
  const uint8_t a[] = {1, 2, 3};
  EXPECT_EQ(ConnectionId(std::span(a, 2)), ConnectionId(std::span(a, 2)));
  EXPECT_NE(ConnectionId(std::span(a, 2)), ConnectionId(std::span(a, 3)));
  EXPECT_NE(ConnectionId(), ConnectionId(std::span(a, 1)));
  // Out of buffers that differ past the length, and over a longer ID: only the ID's bytes count.
  const uint8_t b[] = {1, 2, 9, 9};
  EXPECT_EQ(ConnectionId(std::span(a, 2)), ConnectionId(std::span(b, 2)));
  ConnectionId c(std::span(b, 4));
  // Going from four bytes to two must leave no trace of the old tail in the comparison.
  c = ConnectionId(std::span(a, 2));
  EXPECT_EQ(c, ConnectionId(std::span(b, 2)));
}

TEST(ConnectionId, LongFormAndReading) {
  const uint8_t a[] = {9, 8, 7};
  std::vector<uint8_t> out;
  wire::BufWriter w{out};
  ConnectionId(a).encode_long(w);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 9, 8, 7}));
  // Skips the length byte that encode_long wrote, since from_buf takes the length as an argument.
  wire::Reader r(std::span<const uint8_t>(out).subspan(1));
  EXPECT_EQ(ConnectionId::from_buf(r, 3), ConnectionId(a));
  EXPECT_FALSE(r.has_remaining());
}

TEST(ConnectionId, OverlongIsProcessFatal) {
  std::vector<uint8_t> big(21, 0);
  // The check ends the process, so it runs in a death-test child; 21 bytes is the first length
  // refused.
  EXPECT_DEATH(ConnectionId{big}, "longer than 20");
}

TEST(StreamId, PartsAndTexts) {
  struct Case {
    uint64_t id;
    Side side;
    Dir dir;
    uint64_t index;
    const char* text;
  };
  // Bit 0 gives the initiator, bit 1 the direction, and the rest the index: 7 is 0b111, so server,
  // unidirectional, 7 >> 2 = 1.
  for (auto c : {Case{0, Side::Client, Dir::Bi, 0, "client bidirectional stream 0"},
                 Case{1, Side::Server, Dir::Bi, 0, "server bidirectional stream 0"},
                 Case{2, Side::Client, Dir::Uni, 0, "client unidirectional stream 0"},
                 Case{7, Side::Server, Dir::Uni, 1, "server unidirectional stream 1"}}) {
    StreamId s(c.id);
    EXPECT_EQ(s.initiator(), c.side);
    EXPECT_EQ(s.dir(), c.dir);
    EXPECT_EQ(s.index(), c.index);
    EXPECT_EQ(StreamId::make(c.side, c.dir, c.index), s);
    EXPECT_EQ(fmt::format("{}", s), c.text);
  }
  EXPECT_EQ(StreamId(7).debug(), "StreamId(7)");
  EXPECT_EQ(opposite(Side::Client), Side::Server);
}

TEST(StreamId, DirTextsHonourWidth) {
  EXPECT_EQ(fmt::format("{}", Dir::Bi), "bidirectional");
  // The text has 14 characters, so width 15 shows exactly one space of padding.
  EXPECT_EQ(fmt::format("[{:>15}]", Dir::Uni), "[ unidirectional]");
  EXPECT_EQ(fmt::format("[{:<14}]", Dir::Bi), "[bidirectional ]");
  EXPECT_EQ(debug(Dir::Bi), "Bi");
  EXPECT_EQ(debug(Dir::Uni), "Uni");
}

TEST(PathId, WireRangeAndTexts) {
  struct Case {
    std::vector<uint8_t> in;
    std::optional<uint32_t> v;
  };
  // 2^32 - 1 and 2^32 as 8-byte VarInts.
  for (auto& c : std::vector<Case>{{{0x03}, 3},
                                   {{0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, UINT32_MAX},
                                   {{0xc0, 0, 0, 1, 0, 0, 0, 0}, std::nullopt},
                                   {{0x40}, std::nullopt}}) {
    wire::Reader r(c.in);
    auto got = PathId::decode(r);
    if (c.v) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->value, *c.v);
    } else {
      // A value past 32 bits gives the same error as truncated input, such as 0x40, which
      // announces a two-byte VarInt but has no second byte.
      EXPECT_EQ(got, std::unexpected(wire::UnexpectedEnd{}));
    }
  }
  EXPECT_EQ(fmt::format("{}", PathId(3)), "3");
  EXPECT_EQ(PathId(3).debug(), "PathId(3)");
  EXPECT_EQ(PathId::ZERO.value, 0u);
  EXPECT_EQ(PathId::MAX.saturating_add(5), PathId::MAX);
  // At the maximum, next() yields nothing instead of wrapping to 0, while saturating_add stays
  // put.
  EXPECT_FALSE(PathId::MAX.next());
}

}  // namespace wire_ids_test_file
