// The per-direction stream map: entries in place up to its inline room, in a vector with an index
// beyond, back in place when few are left; records never move; and the stream table's memo of the
// last live send record stays right across the map's moves.
#include "velk-proto/connection/streams/stream_map.hpp"

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/connection/streams/state.hpp"

namespace stream_map_test_file {

using velk_proto::Dir;
using velk_proto::Side;
using velk_proto::StreamId;
using wire::VarInt;
using velk_proto::connection::Retransmits;
using namespace velk_proto::connection::streams;

namespace {

using Map = StreamMap<std::unique_ptr<int>>;
// The step tables below are written for a room of four entries; with another room their is_inline
// expectations would no longer hold.
constexpr std::size_t kInline = Map::kInline;

// The map holds exactly the model's entries, each slot with the value it was given.
void expect_same(const Map& m, const std::map<uint64_t, int>& model, const char* what) {
  // A failed ASSERT returns from this helper only, so the calling test goes on with its next step.
  ASSERT_EQ(m.size(), model.size()) << what;
  // The walk is counted because an entry visited twice would pass each check inside the loop. The
  // lookups further down go the other way and show that every model ID can also be found by
  // itself.
  std::size_t seen = 0;
  for (const auto& [id, slot] : m) {
    auto it = model.find(id.value);
    ASSERT_NE(it, model.end()) << what << " id " << id.value;
    ASSERT_TRUE(slot) << what;
    EXPECT_EQ(*slot, it->second) << what;
    ++seen;
  }
  EXPECT_EQ(seen, model.size()) << what;
  for (const auto& [id, v] : model) {
    auto it = m.find(StreamId(id));
    ASSERT_NE(it, m.end()) << what << " id " << id;
    EXPECT_EQ(*it->second, v) << what;
  }
}

}  // namespace

TEST(StreamMap, InsertEraseLookupAndGrowth) {
  enum class Op { Insert, Erase, ReleaseIdle };
  struct Step {
    Op op;
    uint64_t id = 0;
    bool changed = true;  // inserted / erased
    // Expected form after the step, checked even when the step changed nothing. ReleaseIdle reads
    // neither id nor changed.
    bool is_inline = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in place up to the inline room",
       {{Op::Insert, 0}, {Op::Insert, 4}, {Op::Insert, 8}, {Op::Insert, 12}, {Op::Erase, 4}, {Op::Insert, 16}}},
      {"a present ID is not inserted again, an absent one not erased",
       {{Op::Insert, 3}, {Op::Insert, 3, false}, {Op::Erase, 7, false}, {Op::Erase, 3}, {Op::Erase, 3, false}}},
      {"one past the room spills, erasing the last and the first keeps the others",
       {{Op::Insert, 0},
        {Op::Insert, 1},
        {Op::Insert, 2},
        {Op::Insert, 3},
        {Op::Insert, 4, true, false},
        {Op::Insert, 5, true, false},
        {Op::Erase, 5, true, false},
        {Op::Erase, 0, true, false},
        {Op::Insert, 5, true, false}}},
      {"back in place at half the room, not at the room itself",
       {{Op::Insert, 0},
        {Op::Insert, 1},
        {Op::Insert, 2},
        {Op::Insert, 3},
        {Op::Insert, 4, true, false},
        {Op::Erase, 1, true, false},
        {Op::Erase, 3, true, false},
        {Op::Erase, 0, true, true},
        {Op::Insert, 9},
        {Op::Insert, 10},
        {Op::Insert, 11, true, false}}},
      {"an idle release brings back what fits",
       {{Op::Insert, 0},
        {Op::Insert, 1},
        {Op::Insert, 2},
        {Op::Insert, 3},
        {Op::Insert, 4, true, false},
        {Op::ReleaseIdle, 0, true, false},
        {Op::Erase, 2, true, false},
        {Op::ReleaseIdle, 0, true, true},
        {Op::Erase, 4},
        {Op::Insert, 2}}},
  };
  // Spilling and returning have different thresholds. The fifth entry spills the map; erasing down
  // to four and then three leaves it spilled, and two brings it back in place. release_idle only
  // needs the entries to fit, so it does nothing at five and acts at four.
  for (const auto& c : cases) {
    Map m;
    std::map<uint64_t, int> model;
    int next_value = 1;
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Op::Insert: {
          // The offered value goes up even when the insert is refused, so an overwritten slot
          // would show: in the second case ID 3 holds 1, the repeat offers 2, and the model still
          // expects 1.
          auto [it, added] = m.emplace(StreamId(step.id), std::make_unique<int>(next_value));
          EXPECT_EQ(added, step.changed) << c.name;
          EXPECT_EQ(it->first, StreamId(step.id)) << c.name;
          if (added) model.emplace(step.id, next_value);
          ++next_value;
          break;
        }
        case Op::Erase:
          EXPECT_EQ(m.erase(StreamId(step.id)) == 1, step.changed) << c.name;
          model.erase(step.id);
          break;
        case Op::ReleaseIdle:
          m.release_idle();
          break;
      }
      EXPECT_EQ(m.is_inline(), step.is_inline) << c.name << " after id " << step.id;
      expect_same(m, model, c.name);
      EXPECT_FALSE(m.contains(StreamId(1000))) << c.name;
    }
  }
}

// With only 24 IDs, refused inserts and erases of absent IDs come up along with the real ones. The
// fixed seed gives the same sequence on every run.
TEST(StreamMap, RecordsStayPutAcrossSpillsAndAgainstAModel) {
  Map m;
  std::map<uint64_t, int> model;
  // Raw pointers to values the map owns. An entry leaves here together with the map's own, so the
  // address of a destroyed value is not compared.
  std::map<uint64_t, const int*> records;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4000; ++i) {
    const uint64_t id = rng() % 24;
    if (rng() % 2 == 0) {
      auto [it, added] = m.emplace(StreamId(id), std::make_unique<int>(i));
      if (added) {
        model.emplace(id, i);
        records.emplace(id, it->second.get());
      }
    } else {
      m.erase(StreamId(id));
      model.erase(id);
      records.erase(id);
    }
    if (i % 97 == 0) m.release_idle();
    // Checked one way only: with four entries or fewer the map may be in either form, depending on
    // whether it has shrunk to half or been released since it spilled.
    if (m.size() > kInline) {
      EXPECT_FALSE(m.is_inline());
    }
    // Compares addresses, not values: moving entries has to hand over the pointer, never build a
    // new record.
    for (const auto& [rid, ptr] : records) ASSERT_EQ(m.at(StreamId(rid)).get(), ptr);
  }
  expect_same(m, model, "random");
  Map moved(std::move(m));
  // The moved-from map must be empty, not just valid, which the standard containers do not promise
  // in general.
  EXPECT_TRUE(m.empty());
  expect_same(moved, model, "moved");
}

TEST(StreamMap, InsertOrAssignReplacesTheSlot) {
  Map m;
  m.insert_or_assign(StreamId(4), std::make_unique<int>(1));
  m.insert_or_assign(StreamId(4), std::make_unique<int>(2));
  // One entry proves the second call replaced the slot; emplace would have kept the value 1.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.at(StreamId(4)), 2);
}

// The table remembers the send record it last found live; moving the map's entries in and out of
// place must leave that record where the memo points, and freeing the stream must forget it.
TEST(StreamMap, LiveFrameMemoFollowsTheRecordThroughTheMapsMoves) {
  StreamsState s{Side::Server, 100, 100, 10000000, wire::VarInt::MAX_VALUE, 1 << 20};
  s.set_params(100, 100, 1 << 20, 1 << 16, 1 << 16, 1 << 16);
  Retransmits pending;
  const uint8_t data[100] = {};
  auto first = s.open(Dir::Uni, true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(SendStream(s, pending, true, *first).write(data));
  // Asked before live_memo is read, so that the table has already found the record.
  ASSERT_TRUE(s.has_live_stream_frames());
  const SendStreamState* record = s.send.at(*first).get();
  EXPECT_EQ(s.live_memo, record);

  std::vector<StreamId> others;
  // Together with the first stream this makes thirteen entries, well past the inline room.
  for (int i = 0; i < 12; ++i) others.push_back(*s.open(Dir::Uni, true));
  EXPECT_FALSE(s.send.is_inline());
  EXPECT_EQ(s.send.at(*first).get(), record);
  EXPECT_TRUE(s.has_live_stream_frames());
  EXPECT_EQ(s.live_memo, record);

  for (StreamId id : others) s.free_send(id);
  // One entry is left after the frees, so the map must now be in place whichever way it got there.
  s.release_idle();
  EXPECT_TRUE(s.send.is_inline());
  EXPECT_EQ(s.send.at(*first).get(), record);
  EXPECT_EQ(s.live_memo, record);
  EXPECT_TRUE(s.has_live_stream_frames());

  // A memo that outlived this call would point to the record of a stream that no longer exists.
  s.free_send(*first);
  EXPECT_EQ(s.live_memo, nullptr);
  EXPECT_FALSE(s.has_live_stream_frames());
}

}  // namespace stream_map_test_file
