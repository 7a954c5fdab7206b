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
  pending.reset_stream.push_back({StreamId(1), VarInt::from_u32(1)});
  lost.reset_stream.push_back({StreamId(5), VarInt::from_u32(2)});
  pending.paths_blocked = PathId(3);
  lost.paths_blocked = PathId(7);
  pending.path_abandon[PathId(1)] = TransportErrorCode(1);
  lost.path_abandon[PathId(1)] = TransportErrorCode(2);
  pending.merge(std::move(lost));
  ASSERT_EQ(pending.crypto.size(), 3u);
  EXPECT_EQ(pending.crypto[0].offset, 0u);  // lost crypto data first, in its order
  EXPECT_EQ(pending.crypto[1].offset, 50u);
  EXPECT_EQ(pending.crypto[2].offset, 100u);
  EXPECT_TRUE(pending.max_data);
  EXPECT_EQ(pending.reset_stream.size(), 2u);
  EXPECT_EQ(pending.paths_blocked, PathId(7));
  EXPECT_EQ(pending.path_abandon.at(PathId(1)), TransportErrorCode(1));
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
    pending.reach_out_round = 2;
    pending.reach_out = {entry(2, 1), entry(2, 2)};
    lost.reach_out_round = c.lost_round;
    lost.reach_out = {entry(c.lost_round, 3)};
    pending.merge(std::move(lost));
    EXPECT_EQ(pending.reach_out.size(), c.expect_len) << c.name;
    EXPECT_EQ(pending.reach_out_round, c.expect_round) << c.name;
  }
}

TEST(Retransmits, MaxStreamDataCountsOnlyForLiveStreams) {
  streams::StreamsState s(Side::Server, 100, 100, 10000000, VarInt::MAX_VALUE, 1250000);
  Retransmits p;
  EXPECT_TRUE(p.is_empty(s));
  StreamId id = StreamId::make(Side::Client, Dir::Uni, 0);
  p.max_stream_data.insert(id);
  EXPECT_TRUE(p.is_empty(s));  // unknown stream
  ASSERT_TRUE(s.on_stream_frame(frame::Stream{id, 0, false, common::Bytes::copy_from(std::string_view("x"))}, 100));
  EXPECT_FALSE(p.is_empty(s));
  p.max_stream_data.clear();
  p.stop_sending.push_back({id, VarInt::from_u32(0)});
  EXPECT_FALSE(p.is_empty(s));
}

}  // namespace retransmits_test_file
