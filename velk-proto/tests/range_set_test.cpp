/*
 * Exercises two sets that store integers as sorted, half-open ranges: ArrayRangeSet over 64-bit
 * values and PathIdSet over path ids. Single edits are checked against a table, and long edit
 * sequences against a std::set holding the same values one by one. Other tests cover the text
 * form, building from the top down, and how many ranges fit before storage moves to the heap,
 * observed through an allocation counter and spilled().
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "alloc_counter.hpp"
#include "velk-proto/range_set.hpp"

namespace range_set_test_file {

using namespace velk_proto;

namespace {

using R = ArrayRangeSet::Range;

ArrayRangeSet make(std::initializer_list<R> ranges) {
  ArrayRangeSet s;
  for (auto r : ranges) s.insert(r.start, r.end);
  return s;
}

std::vector<R> ranges_of(const ArrayRangeSet& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(ArrayRangeSet, InsertAndRemoveEdgeCases) {
  enum Op { Insert, Remove };
  struct Case {
    std::vector<R> before;
    Op op;
    R arg;
    // Whether the call changed the set: inserting [3, 4) into [0, 10) gives false, and so do the
    // empty [7, 7) and the reversed [9, 5).
    bool ret;
    std::vector<R> after;
  };
  std::vector<Case> cases = {
      {{{0, 5}, {10, 20}}, Insert, {5, 10}, true, {{0, 20}}},
      {{{0, 10}}, Insert, {3, 4}, false, {{0, 10}}},
      {{{0, 10}}, Insert, {7, 7}, false, {{0, 10}}},
      {{{0, 10}}, Insert, {9, 5}, false, {{0, 10}}},
      {{{5, 10}}, Insert, {0, 5}, true, {{0, 10}}},             // touching below joins
      {{{5, 10}}, Insert, {10, 12}, true, {{5, 12}}},           // touching above joins
      {{{5, 10}}, Insert, {0, 3}, true, {{0, 3}, {5, 10}}},
      {{{5, 10}}, Insert, {3, 7}, true, {{3, 10}}},              // only the start lowered
      {{{0, 2}, {4, 6}, {8, 10}}, Insert, {1, 9}, true, {{0, 10}}},
      {{{0, 10}}, Remove, {4, 6}, true, {{0, 4}, {6, 10}}},
      {{{0, 10}}, Remove, {10, 20}, false, {{0, 10}}},
      {{{0, 10}}, Remove, {5, 5}, false, {{0, 10}}},
      {{{0, 3}, {5, 8}, {10, 20}}, Remove, {0, 12}, true, {{12, 20}}},
      {{{0, 3}, {5, 8}}, Remove, {2, 6}, true, {{0, 2}, {6, 8}}},
      {{{5, 8}}, Remove, {0, 20}, true, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    ArrayRangeSet s;
    // The starting state is itself built with insert, so ranges in `before` must neither touch nor
    // overlap, or they would merge before the operation under test.
    for (auto r : c.before) s.insert(r.start, r.end);
    bool got = c.op == Insert ? s.insert(c.arg.start, c.arg.end) : s.remove(c.arg.start, c.arg.end);
    EXPECT_EQ(got, c.ret) << "case " << i;
    EXPECT_EQ(ranges_of(s), c.after) << "case " << i << ": " << s.to_string();
  }
}

TEST(ArrayRangeSet, ReadersAndText) {
  auto s = make({{7, 10}, {0, 5}});
  EXPECT_EQ(s.min(), 0u);
  // The largest value contained, not the exclusive end: 9 for [7, 10).
  EXPECT_EQ(s.max(), 9u);
  EXPECT_TRUE(s.contains(4));
  EXPECT_FALSE(s.contains(5));
  EXPECT_TRUE(s.contains(9));
  EXPECT_FALSE(s.contains(10));
  EXPECT_EQ(s.to_string(), "[0..5,7..10]");
  EXPECT_EQ(fmt::format("{}", s), "[0..5,7..10]");
  // Takes out the whole lowest range, not just its smallest value.
  EXPECT_EQ(s.pop_min(), (R{0, 5}));
  EXPECT_EQ(ranges_of(s), (std::vector<R>{{7, 10}}));
  EXPECT_EQ(ArrayRangeSet().to_string(), "[]");
  EXPECT_FALSE(ArrayRangeSet().max());
}

TEST(ArrayRangeSet, InlineUntilThirdRangeThenHeapForGood) {
  ArrayRangeSet s;
  {
    test_alloc::Scope scope;
    s.insert(0, 1);
    s.insert(5, 6);
    // Joins [0, 1) into [0, 3), so the set still has two ranges; the remove below only trims that
    // to [1, 3).
    s.insert(1, 3);
    s.remove(0, 1);
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_FALSE(s.spilled());
  s.insert(100, 101);
  EXPECT_TRUE(s.spilled());
  // Emptying the set does not bring it back to inline storage.
  s.remove(0, 1000);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.spilled());
}

TEST(ArrayRangeSet, MatchesModelUnderRandomOperations) {
  std::mt19937_64 rng(7);
  ArrayRangeSet s;
  std::set<uint64_t> model;
  for (int step = 0; step < 100000; ++step) {
    // b may equal a, so empty ranges are tried too; small values make overlaps and joins frequent.
    uint64_t a = rng() % 512, b = a + rng() % 24;
    bool ins = rng() % 2;
    bool expect = false;
    // Must run before the model is updated: an insert reports a change if some value was absent, a
    // remove if some value was present.
    for (uint64_t x = a; x < b; ++x) expect |= ins ? !model.contains(x) : model.contains(x);
    for (uint64_t x = a; x < b; ++x) ins ? (void)model.insert(x) : (void)model.erase(x);
    bool got = ins ? s.insert(a, b) : s.remove(a, b);
    ASSERT_EQ(got, expect) << "step " << step;
    if (step % 97 == 0) {
      std::set<uint64_t> from_set;
      const R* prev = nullptr;
      for (const auto& r : s) {
        ASSERT_LT(r.start, r.end);
        if (prev) {
          // Strictly less, because touching ranges must have been joined: [0, 5) and [5, 8) hold
          // the same values as [0, 8), so comparing with the model alone would not notice.
          ASSERT_LT(prev->end, r.start);
        }
        prev = &r;
        for (uint64_t x = r.start; x < r.end; ++x) from_set.insert(x);
      }
      ASSERT_EQ(from_set, model) << "step " << step;
    }
  }
}

TEST(ArrayRangeSet, DescendingBulkBuild) {
  ArrayRangeSet s;
  // Ranges go in highest first; after finish_descending the set reads in ascending order.
  s.push_descending(20, 30);
  s.push_descending(10, 15);
  s.push_descending(0, 2);
  s.finish_descending();
  EXPECT_EQ(s.to_string(), "[0..2,10..15,20..30]");
}

TEST(PathIdSet, InsertJoinsAndRefusesTheTopValue) {
  PathIdSet s;
  for (uint32_t i : {0u, 1u, 2u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(s.insert(PathId(i)));
  EXPECT_EQ(s.to_string(), "[0..3,4..8]");
  EXPECT_TRUE(s.insert(PathId(3)));
  EXPECT_EQ(s.to_string(), "[0..8]");
  EXPECT_FALSE(s.insert(PathId(3)));
  EXPECT_FALSE(s.contains(PathId(8)));
  EXPECT_TRUE(s.contains(PathId(7)));
  EXPECT_FALSE(s.insert(PathId::MAX));
  EXPECT_FALSE(s.contains(PathId::MAX));
  EXPECT_EQ(s.to_string(), "[0..8]");
  // The highest id accepted here: its exclusive end, 4294967295, is the last value a uint32_t can
  // hold.
  EXPECT_TRUE(s.insert(PathId(UINT32_MAX - 1)));
  EXPECT_TRUE(s.contains(PathId(UINT32_MAX - 1)));
  EXPECT_TRUE(s.insert(PathId(10)));
  EXPECT_TRUE(s.insert(PathId(9)));  // lowers the start of [10, 11)
  EXPECT_EQ(s.to_string(), "[0..8,9..11,4294967294..4294967295]");
}

TEST(PathIdSet, SixteenRangesInline) {
  PathIdSet s;
  test_alloc::Scope scope;
  // Steps of two leave a gap after each id, giving sixteen separate ranges; consecutive ids would
  // merge into one.
  for (uint32_t i = 0; i < 16; ++i) s.insert(PathId(i * 2));
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_FALSE(s.spilled());
  s.insert(PathId(100));
  EXPECT_TRUE(s.spilled());
}

}  // namespace range_set_test_file
