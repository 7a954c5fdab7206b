// SlimVec and SlimSet against the std containers they stand in for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/slim_vec.hpp"

using common::SlimSet;
using common::SlimVec;

namespace {

struct Code {
  uint64_t id;
  uint32_t code;
  bool operator==(const Code&) const = default;
};

static_assert(sizeof(SlimVec<Code>) == sizeof(void*) && sizeof(SlimSet<uint64_t>) == sizeof(void*));

// A slim vector reads and changes as std::vector does; empty after a shrink, it holds no block.
TEST(SlimVec, ActsAsAVector) {
  SlimVec<Code> v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 0u);
  for (uint32_t i = 0; i < 5; ++i) v.push_back({4 * i, i});
  v.push_back(v[0]);  // an element of its own, across a growth
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v.back(), v.front());
  v.pop_back();
  const std::vector<Code> more{{40, 9}, {44, 8}};
  v.insert(v.begin() + 1, more.begin(), more.end());
  EXPECT_EQ(v[1].id, 40u);
  EXPECT_EQ(v[3].id, 4u);
  v.erase(v.begin() + 1, v.begin() + 3);
  std::vector<Code> want;
  for (uint32_t i = 0; i < 5; ++i) want.push_back({4 * i, i});
  EXPECT_EQ(v, want);
  SlimVec<Code> copy = v;
  EXPECT_EQ(copy, v);
  SlimVec<Code> moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // a moved-from list is empty
  EXPECT_EQ(moved, want);
  moved.assign(2, moved[4]);
  EXPECT_EQ(moved, (std::vector<Code>(2, want[4])));
  v.clear();
  EXPECT_GT(v.capacity(), 0u);  // kept, as std::vector keeps it
  v.shrink_to_fit();
  EXPECT_EQ(v.capacity(), 0u);
  moved.pop_back();
  moved.shrink_to_fit();
  EXPECT_EQ(moved.capacity(), 1u);
  EXPECT_EQ(moved, (std::vector<Code>{want[4]}));
}

// Elements that own memory are moved across a growth and destroyed once each (the sanitizer
// build sees a leak or a double free).
TEST(SlimVec, OwningElementsSurviveGrowthAndErase) {
  SlimVec<std::string> v;
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    std::string s(32, char('a' + i % 26));
    v.push_back(s);
    want.push_back(s);
  }
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), want);
  v.erase(v.begin(), v.begin() + 10);
  want.erase(want.begin(), want.begin() + 10);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), want);
  SlimVec<std::string> w;
  w = v;
  v = std::move(w);
  EXPECT_EQ(v.size(), 30u);
}

// A slim set keeps its values once each, in order, and merges as std::set does.
TEST(SlimSet, KeepsValuesOnceInOrder) {
  SlimSet<uint64_t> a;
  for (uint64_t id : {8, 0, 4, 8, 12}) a.insert(id);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_TRUE(a.contains(4));
  EXPECT_FALSE(a.contains(16));
  EXPECT_EQ(*a.begin(), 0u);
  a.erase(a.begin());
  SlimSet<uint64_t> b;
  for (uint64_t id : {16, 4, 2}) b.insert(id);
  a.merge(b);
  EXPECT_TRUE(b.empty());
  std::vector<uint64_t> got(a.begin(), a.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{2, 4, 8, 12, 16}));
  SlimSet<uint64_t> c;
  c.merge(a);  // into an empty one: taken whole
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c.size(), 5u);
}

}  // namespace
