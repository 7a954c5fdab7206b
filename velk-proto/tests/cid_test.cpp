// Remote connection-ID queue and local connection-ID state.
#include <gtest/gtest.h>

#include <random>

#include "common/log.hpp"
#include "velk-proto/connection/cid_queue.hpp"
#include "velk-proto/connection/cid_state.hpp"

namespace cid_test_file {

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

ConnectionId cid(uint64_t seq) {
  std::array<uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(seq >> (8 * i));
  return ConnectionId(b);
}
ResetToken token(uint64_t seq) {
  std::array<uint8_t, 16> b{};
  b[0] = uint8_t(seq);
  b[15] = 0xaa;
  return ResetToken(b);
}
frame::NewConnectionId ncid(uint64_t seq, uint64_t retire_prior_to) {
  return frame::NewConnectionId{std::nullopt, seq, retire_prior_to, cid(seq), token(seq)};
}

const Instant t0 = Instant::from_nanos(5'000'000'000);

std::vector<IssuedCid> issued(uint64_t from, uint64_t n) {
  std::vector<IssuedCid> v;
  for (uint64_t s = from; s < from + n; ++s) v.push_back(IssuedCid{PathId::ZERO, s, cid(s), token(s)});
  return v;
}

}  // namespace

TEST(CidQueue, Scenarios) {
  using R = CidQueue::Retired;
  struct Step {
    uint64_t seq, retire_prior_to;
    std::expected<std::optional<R>, CidQueue::InsertError> result;
    uint64_t active_seq;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const std::optional<R> none;
  const Scenario scenarios[] = {
      {"sequences 1 to 4 fit",
       {{1, 0, none, 0}, {2, 0, none, 0}, {3, 0, none, 0}, {4, 0, none, 0}}},
      {"sequence 5 without retiring exceeds the limit",
       {{1, 0, none, 0}, {2, 0, none, 0}, {3, 0, none, 0}, {4, 0, none, 0},
        {5, 0, std::unexpected(CidQueue::InsertError::ExceedsLimit), 0}}},
      {"sequence 5 retiring 0 activates 1",
       {{1, 0, none, 0}, {2, 0, none, 0}, {3, 0, none, 0}, {4, 0, none, 0},
        {5, 1, std::optional(R{0, 1, token(1)}), 1}}},
      {"retire prior to 3 activates 3",
       {{1, 0, none, 0}, {2, 0, none, 0}, {3, 0, none, 0}, {4, 0, none, 0},
        {4, 3, std::optional(R{0, 3, token(3)}), 3}}},
      {"a repeat below the offset is already retired",
       {{1, 0, none, 0}, {2, 1, std::optional(R{0, 1, token(1)}), 1},
        {0, 0, std::unexpected(CidQueue::InsertError::Retired), 1}}},
      {"retiring past every stored CID activates the new one",
       {{1, 0, none, 0}, {9, 9, std::optional(R{0, 5, token(9)}), 9}}},
      {"a gap: the first stored CID above the window becomes active",
       {{3, 0, none, 0}, {4, 2, std::optional(R{0, 3, token(3)}), 3}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    CidQueue q(cid(0));
    for (const auto& st : sc.steps) {
      auto got = q.insert(ncid(st.seq, st.retire_prior_to));
      EXPECT_EQ(got, st.result) << "seq " << st.seq;
      EXPECT_EQ(q.active_seq(), st.active_seq);
      EXPECT_EQ(q.active(), cid(st.active_seq));
    }
  }
}

// A queue starts with a CID standing in for sequence 0 (a new path's first frame may have been
// a later one): the real sequence 0, when it comes, replaces it. A sequence number stored from a
// frame keeps its CID and token.
TEST(CidQueue, StandInIsReplacedButStoredCidsAreKept) {
  CidQueue q(cid(9));
  ASSERT_TRUE(q.insert(ncid(1, 0)));
  ASSERT_TRUE(q.insert(ncid(0, 0)));
  EXPECT_EQ(q.active(), cid(0));
  EXPECT_TRUE(q.insert(ncid(1, 0)));  // the same frame again
  frame::NewConnectionId other = ncid(1, 0);
  other.id = cid(7);
  EXPECT_EQ(q.insert(other), std::unexpected(CidQueue::InsertError::Conflict));
  other = ncid(1, 0);
  other.reset_token = token(7);
  EXPECT_EQ(q.insert(other), std::unexpected(CidQueue::InsertError::Conflict));
  ASSERT_TRUE(q.insert(ncid(2, 1)));
  EXPECT_EQ(q.active(), cid(1));
}

TEST(CidQueue, CursorsMoveWithTheActiveCid) {
  CidQueue q(cid(0));
  EXPECT_FALSE(q.active_reset_token());
  ASSERT_TRUE(q.insert(ncid(1, 0)));
  ASSERT_TRUE(q.insert(ncid(2, 0)));
  EXPECT_EQ(q.reserved_cursor(), 0u);
  ASSERT_TRUE(q.insert(ncid(3, 2)));
  EXPECT_EQ(q.cursor(), 2u);
  EXPECT_EQ(q.reserved_cursor(), 2u);
  EXPECT_EQ(q.active_reset_token(), token(2));
  // next(): rotate to the following stored CID.
  auto r = q.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CidQueue::Retired{2, 3, token(3)}));
  EXPECT_EQ(q.active(), cid(3));
  EXPECT_FALSE(q.next());
  EXPECT_EQ(q.active(), cid(3));
}

// Random frame streams that respect the decoder's rule (retire_prior_to <= sequence): the queue
// never loses its active CID and the active sequence follows the highest retire_prior_to.
TEST(CidQueue, RandomStreamsKeepAnActiveCid) {
  std::mt19937_64 rng(11);
  for (int run = 0; run < 200; ++run) {
    CidQueue q(cid(0));
    uint64_t max_r = 0, next_seq = 1;
    for (int i = 0; i < 60; ++i) {
      uint64_t seq = next_seq + rng() % 3;
      if (rng() % 4 == 0 && seq > 2) seq -= 2;  // repeats and reordering
      uint64_t r = rng() % 3 == 0 ? seq - rng() % (seq + 1) / 2 : std::min(max_r, seq);
      auto res = q.insert(ncid(seq, r));
      if (res) {
        max_r = std::max(max_r, r);
        next_seq = std::max(next_seq, seq + 1);
      }
      EXPECT_GE(q.active_seq(), max_r);
      EXPECT_EQ(q.active(), cid(q.active_seq()));
    }
  }
}

TEST(CidState, RetireConnectionId) {
  CidState s(8, std::nullopt, t0, 1);
  s.add_issued(issued(1, 3), t0);
  EXPECT_EQ(s.issued(), 4u);
  auto ok = s.on_retire_connection_id(3, 4);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);  // 3 of a limit of 4 left
  ok = s.on_retire_connection_id(3, 2);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);  // retiring again changes nothing
  auto bad = s.on_retire_connection_id(4, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_TRUE(bad.error().frame.is_none());
  EXPECT_EQ(bad.error().reason, "RETIRE_CONNECTION_ID for unissued sequence number");

  CidState zero(0, std::nullopt, t0, 1);
  auto z = zero.on_retire_connection_id(0, 4);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().code.value, 0x0au);
  EXPECT_EQ(z.error().reason, "RETIRE_CONNECTION_ID when CIDs aren't in use");
}

TEST(CidState, ActiveSeqBounds) {
  CidState s(8, std::nullopt, t0, 1);
  EXPECT_EQ(s.active_seq_bounds(), (std::pair<uint64_t, uint64_t>{0, 0}));
  s.add_issued(issued(1, 4), t0);
  ASSERT_TRUE(s.on_retire_connection_id(0, 1));
  EXPECT_EQ(s.active_seq_bounds(), (std::pair<uint64_t, uint64_t>{1, 4}));
  for (uint64_t q = 1; q <= 4; ++q) ASSERT_TRUE(s.on_retire_connection_id(q, 1));
  EXPECT_EQ(s.active_seq_bounds(), (std::pair<uint64_t, uint64_t>{UINT64_MAX, 0}));
}

// Retirements in any order, a repeated one included, leave exactly the rest active.
TEST(CidState, ActiveSetFollowsRetirementsInAnyOrder) {
  CidState s(8, std::nullopt, t0, 1);
  s.add_issued(issued(1, 5), t0);  // 0 .. 5
  for (uint64_t seq : {3u, 0u, 5u, 3u}) ASSERT_TRUE(s.on_retire_connection_id(seq, 8));
  for (uint64_t seq = 0; seq < 6; ++seq) EXPECT_EQ(s.is_active(seq), seq == 1 || seq == 2 || seq == 4) << seq;
  EXPECT_EQ(s.active_count(), 3u);
  EXPECT_EQ(s.active_seq_bounds(), (std::pair<uint64_t, uint64_t>{1, 4}));
  s.add_issued(issued(6, 1), t0);
  EXPECT_TRUE(s.is_active(6));
  EXPECT_EQ(s.active_seq_bounds(), (std::pair<uint64_t, uint64_t>{1, 6}));
}

TEST(CidState, WithoutLifetimeNothingExpires) {
  CidState s(8, std::nullopt, t0, 1);
  s.add_issued(issued(1, 2), t0);
  EXPECT_FALSE(s.next_expiry());
  EXPECT_FALSE(s.retire_expired());
  EXPECT_EQ(s.retire_prior_to(), 0u);
}

TEST(CidState, TimelineMergesBatchesOfTheSameInstant) {
  const auto life = std::chrono::seconds(10);
  CidState s(8, life, t0, 1);
  EXPECT_EQ(s.timeline_len(), 1u);
  s.add_issued(issued(1, 2), t0);  // same instant as the first batch
  EXPECT_EQ(s.timeline_len(), 1u);
  EXPECT_EQ(s.oldest_batch()->first, 2u);
  s.add_issued(issued(3, 1), t0 + std::chrono::seconds(1));
  EXPECT_EQ(s.timeline_len(), 2u);
  EXPECT_EQ(s.next_expiry(), t0 + life);
  s.add_issued({}, t0 + std::chrono::seconds(2));
  EXPECT_EQ(s.timeline_len(), 2u);
  EXPECT_EQ(s.issued(), 4u);
}

// The window is not raised again while IDs it asked the peer to retire are still active.
TEST(CidState, RetireExpiredWaitsForThePeer) {
  const auto life = std::chrono::seconds(10);
  CidState s(8, life, t0, 2);                              // 0, 1 expire at t0 + 10
  s.add_issued(issued(2, 2), t0 + std::chrono::seconds(1));  // 2, 3 at t0 + 11
  s.add_issued(issued(4, 1), t0 + std::chrono::seconds(2));  // 4 at t0 + 12
  EXPECT_TRUE(s.retire_expired());
  EXPECT_EQ(s.retire_prior_to(), 2u);
  // 0 and 1 still active: no raise, the next batch's entry is dropped.
  EXPECT_FALSE(s.retire_expired());
  EXPECT_EQ(s.retire_prior_to(), 2u);
  ASSERT_TRUE(s.on_retire_connection_id(0, 8));
  ASSERT_TRUE(s.on_retire_connection_id(1, 8));
  EXPECT_TRUE(s.retire_expired());
  EXPECT_EQ(s.retire_prior_to(), 5u);  // the later entry covers the dropped one
  EXPECT_FALSE(s.next_expiry());
}

TEST(CidState, ExpiryThatWouldOverflowIsNotRecorded) {
  CidState s(8, common::Duration::max(), t0, 1);
  EXPECT_EQ(s.timeline_len(), 0u);
}

}  // namespace cid_test_file
