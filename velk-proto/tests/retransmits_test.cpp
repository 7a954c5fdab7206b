// Merging a lost packet's frames back into the pending set.
#include "velk-proto/connection/retransmits.hpp"

#include <gtest/gtest.h>

#include "velk-proto/connection/streams/state.hpp"

namespace retransmits_test_file {

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {
ReachOutEntry entry(uint64_t round, uint8_t last) { return ReachOutEntry{round, common::IpAddr::v4(10, 0, 0, last), 1}; }
}  // namespace

TEST(Retransmits, MergeRules) {
  Retransmits pending, lost;
  pending.crypto.push_back(frame::Crypto{100, common::Bytes::copy_from(std::string_view("c"))});
  lost.crypto.push_back(frame::Crypto{0, common::Bytes::copy_from(std::string_view("a"))});
  lost.crypto.push_back(frame::Crypto{50, common::Bytes::copy_from(std::string_view("b"))});
  lost.max_data = true;
  pending.reset_stream.push_back({StreamId(1), wire::VarInt::from_u32(1)});
  lost.reset_stream.push_back({StreamId(5), wire::VarInt::from_u32(2)});
  pending.ext_mut().paths_blocked = PathId(3);
  lost.ext_mut().paths_blocked = PathId(7);
  pending.ext_mut().path_abandon[PathId(1)] = TransportErrorCode(1);
  lost.ext_mut().path_abandon[PathId(1)] = TransportErrorCode(2);
  pending.merge(std::move(lost));
  ASSERT_EQ(pending.crypto.size(), 3u);
  EXPECT_EQ(pending.crypto[0].offset, 0u);  // lost crypto data first, in its order
  EXPECT_EQ(pending.crypto[1].offset, 50u);
  EXPECT_EQ(pending.crypto[2].offset, 100u);
  EXPECT_TRUE(pending.max_data);
  EXPECT_EQ(pending.reset_stream.size(), 2u);
  EXPECT_EQ(pending.ext_view().paths_blocked, PathId(7));
  EXPECT_EQ(pending.ext_view().path_abandon.at(PathId(1)), TransportErrorCode(1));
}

TEST(Retransmits, ReachOutRounds) {
  struct Case {
    const char* name;
    uint64_t lost_round;
    std::size_t expect_len;
    uint64_t expect_round;
  };
  const Case cases[] = {{"newer round replaces", 3, 1, 3}, {"same round appends", 2, 3, 2}, {"older round dropped", 1, 2, 2}};
  for (const auto& c : cases) {
    Retransmits pending, lost;
    pending.ext_mut().reach_out_round = 2;
    pending.ext_mut().reach_out = {entry(2, 1), entry(2, 2)};
    lost.ext_mut().reach_out_round = c.lost_round;
    lost.ext_mut().reach_out = {entry(c.lost_round, 3)};
    pending.merge(std::move(lost));
    EXPECT_EQ(pending.ext_view().reach_out.size(), c.expect_len) << c.name;
    EXPECT_EQ(pending.ext_view().reach_out_round, c.expect_round) << c.name;
  }
}

// Credit counts as waiting only while the peer runs short of it (less than half its window
// left), and MAX_STREAM_DATA only for a stream that still takes credit.
TEST(Retransmits, CreditCountsOnlyWhileThePeerRunsShortOfIt) {
  constexpr uint64_t kWindow = 1250000;
  streams::StreamsState s(Side::Server, 100, 100, 10000000, 3 * kWindow / 2, kWindow);
  Retransmits p;
  EXPECT_TRUE(p.is_empty(s));
  StreamId id = StreamId::make(Side::Client, Dir::Uni, 0);
  p.max_stream_data.insert(id);
  EXPECT_TRUE(p.is_empty(s));  // unknown stream
  auto byte_at = [&](uint64_t offset) {
    return s.on_stream_frame(frame::Stream{id, offset, false, common::Bytes::copy_from(std::string_view("x"))}, 100);
  };
  ASSERT_TRUE(byte_at(0));
  EXPECT_TRUE(p.is_empty(s));  // the peer has nearly all its window left
  ASSERT_TRUE(byte_at(kWindow / 2));
  EXPECT_FALSE(p.is_empty(s));
  p.max_stream_data.clear();
  p.max_data = true;
  EXPECT_TRUE(p.is_empty(s));  // the connection's window is larger than the stream's
  ASSERT_TRUE(byte_at(kWindow - 1));
  EXPECT_FALSE(p.is_empty(s));
  p.max_data = false;
  p.stop_sending.push_back({id, wire::VarInt::from_u32(0)});
  EXPECT_FALSE(p.is_empty(s));
}

// The multipath and NAT-traversal frames live in a box made by the first of them: a lost copy's
// box moves over, an empty box counts as nothing waiting and goes when the connection is idle.
TEST(Retransmits, ExtensionBox) {
  streams::StreamsState s(Side::Server, 100, 100, 10000000, wire::VarInt::MAX_VALUE, 1250000);
  Retransmits pending, lost;
  pending.max_data = true;
  lost.max_data = true;
  pending.merge(std::move(lost));
  EXPECT_FALSE(pending.ext.has_value());  // a merge without extension frames makes no box
  EXPECT_TRUE(pending.ext_view().empty());

  Retransmits lost2;
  lost2.ext_mut().path_status.insert(PathId(2));
  pending.merge(std::move(lost2));
  EXPECT_FALSE(lost2.ext.has_value());
  ASSERT_TRUE(pending.ext.has_value());
  EXPECT_TRUE(pending.ext_view().path_status.contains(PathId(2)));
  pending.max_data = false;
  EXPECT_FALSE(pending.is_empty(s));
  pending.release_idle();  // a box with something in it stays
  EXPECT_TRUE(pending.ext.has_value());

  pending.ext_mut().path_status.clear();
  EXPECT_TRUE(pending.is_empty(s));  // an empty box is nothing waiting
  pending.release_idle();
  EXPECT_FALSE(pending.ext.has_value());

  // A box that knows a REACH_OUT round stays: a lost copy of an older round is still dropped.
  pending.ext_mut().reach_out_round = 3;
  pending.release_idle();
  ASSERT_TRUE(pending.ext.has_value());
  Retransmits older;
  older.ext_mut().reach_out_round = 2;
  older.ext_mut().reach_out = {entry(2, 1)};
  pending.merge(std::move(older));
  EXPECT_TRUE(pending.ext_view().reach_out.empty());
  EXPECT_EQ(pending.ext_view().reach_out_round, 3u);
}

}  // namespace retransmits_test_file
