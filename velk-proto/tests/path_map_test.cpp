// The per-path map (the first path's entry inline, the others in a tree made on demand) and the
// boxed tree map: both read as std::map does, and hold their boxes only while they need them.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "velk-proto/connection/timer.hpp"
#include "velk-proto/path_map.hpp"

namespace path_map_test_file {

using namespace velk_proto;

namespace {
template <typename M>
std::vector<std::pair<uint32_t, int>> entries(const M& m) {
  std::vector<std::pair<uint32_t, int>> out;
  for (const auto& [k, v] : m) out.emplace_back(k.value, v);
  return out;
}
}  // namespace

TEST(PathMap, OnePathNeedsNoTree) {
  PathMap<int> m;
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.begin() == m.end());
  auto [it, inserted] = m.emplace(PathId::ZERO, 7);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(it->second, 7);
  EXPECT_FALSE(m.emplace(PathId::ZERO, 8).second);
  EXPECT_EQ(m.at(PathId::ZERO), 7);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_FALSE(m.has_tree());
  EXPECT_FALSE(m.contains(PathId(1)));
  EXPECT_TRUE(m.find(PathId(1)) == m.end());
  EXPECT_FALSE(m.has_tree());  // a lookup of another path makes nothing
  EXPECT_EQ(entries(m), (std::vector<std::pair<uint32_t, int>>{{0, 7}}));
}

TEST(PathMap, OtherPathsGoToTheTreeInAscendingOrder) {
  PathMap<int> m;
  m[PathId(5)] = 50;
  EXPECT_TRUE(m.has_tree());
  m[PathId(2)] = 20;
  m.emplace(PathId::ZERO, 1);
  m.insert_or_assign(PathId(2), 21);
  m.try_emplace(PathId(9), 90);
  EXPECT_EQ(entries(m), (std::vector<std::pair<uint32_t, int>>{{0, 1}, {2, 21}, {5, 50}, {9, 90}}));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.find(PathId(5))->second, 50);
  EXPECT_EQ(*m.find_value(PathId(9)), 90);
  EXPECT_EQ(m.count(PathId(3)), 0u);
}

TEST(PathMap, EntriesStayPutWhileOthersComeAndGo) {
  PathMap<std::string> m;
  std::string* zero = &m[PathId::ZERO];
  *zero = "first";
  std::string* two = &m[PathId(2)];
  *two = "two";
  for (uint32_t k = 3; k < 40; ++k) m[PathId(k)] = "x";
  for (uint32_t k = 3; k < 40; ++k) m.erase(PathId(k));
  EXPECT_EQ(&m[PathId::ZERO], zero);
  EXPECT_EQ(&m[PathId(2)], two);
  EXPECT_EQ(*zero, "first");
  EXPECT_EQ(m.size(), 2u);
}

// As in a std::map, an entry added while a loop runs over the map is visited when it comes after
// the loop's position, and the loop still ends: the first one added makes the tree.
TEST(PathMap, EntriesAddedWhileIteratingAreVisited) {
  PathMap<int> m;
  m[PathId::ZERO] = 0;
  std::vector<uint32_t> seen;
  for (auto& [k, v] : m) {
    seen.push_back(k.value);
    if (k.value < 3) m[PathId(k.value + 1)] = v + 1;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(m.at(PathId(3)), 3);
  // An end taken before the tree was made is still the end.
  PathMap<int> n;
  n[PathId::ZERO] = 1;
  const auto end_before = n.end();
  n[PathId(6)] = 6;
  auto it = n.find(PathId(6));
  EXPECT_TRUE(++it == end_before);
}

TEST(PathMap, EraseByKeyAndIterator) {
  PathMap<int> m;
  for (uint32_t k : {0u, 1u, 2u, 3u}) m[PathId(k)] = int(k) * 10;
  EXPECT_EQ(m.erase(PathId::ZERO), 1u);
  EXPECT_EQ(m.erase(PathId::ZERO), 0u);
  EXPECT_EQ(m.begin()->first, PathId(1));
  m[PathId::ZERO] = 5;  // the first path again: inline, still first
  auto it = m.begin();
  EXPECT_EQ(it->first, PathId::ZERO);
  it = m.erase(it);
  EXPECT_EQ(it->first, PathId(1));
  it = m.erase(m.find(PathId(2)));
  EXPECT_EQ(it->first, PathId(3));
  EXPECT_TRUE(m.erase(it) == m.end());
  EXPECT_EQ(entries(m), (std::vector<std::pair<uint32_t, int>>{{1, 10}}));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.has_tree());
}

TEST(PathMap, MoveLeavesTheSourceEmpty) {
  PathMap<int> a;
  a[PathId::ZERO] = 1;
  a[PathId(4)] = 4;
  PathMap<int> b = std::move(a);
  EXPECT_TRUE(a.empty());  // a moved-from map is empty, as a std::map is
  EXPECT_EQ(entries(b), (std::vector<std::pair<uint32_t, int>>{{0, 1}, {4, 4}}));
  PathMap<int> c;
  c[PathId(7)] = 7;
  c = std::move(b);
  EXPECT_EQ(entries(c), (std::vector<std::pair<uint32_t, int>>{{0, 1}, {4, 4}}));
  const PathMap<int> copy = c;
  EXPECT_EQ(entries(copy), entries(c));
}

// Random operations against std::map: same contents, same order.
TEST(PathMap, MatchesStdMap) {
  std::mt19937 rng(11);
  PathMap<int> m;
  std::map<PathId, int> ref;
  for (int step = 0; step < 4000; ++step) {
    const PathId k(rng() % 6);
    const int v = int(rng() % 1000);
    switch (rng() % 4) {
      case 0: m[k] = v, ref[k] = v; break;
      case 1: m.erase(k), ref.erase(k); break;
      case 2: m.try_emplace(k, v), ref.try_emplace(k, v); break;
      default: m.insert_or_assign(k, v), ref.insert_or_assign(k, v); break;
    }
    ASSERT_EQ(m.size(), ref.size());
    std::vector<std::pair<uint32_t, int>> want;
    for (const auto& [key, val] : ref) want.emplace_back(key.value, val);
    ASSERT_EQ(entries(m), want);
  }
}

// The timer table's map for the paths beyond the inline ones is made only for such a path.
TEST(TimerTablePaths, MapMadeOnlyForPathsBeyondTheInlineOnes) {
  using namespace velk_proto::connection;
  const Instant t0 = Instant::from_nanos(1'000'000'000);
  TimerTable t;
  for (uint32_t p = 0; p < TimerTable::kInlinePaths; ++p) t.set(Timer::path(PathId(p), PathTimer::Pacing), t0);
  EXPECT_FALSE(t.in_map(PathId(0)));
  const PathId extra(uint32_t(TimerTable::kInlinePaths));
  EXPECT_FALSE(t.in_map(extra));
  t.set(Timer::path(extra, PathTimer::PathIdle), t0 + std::chrono::seconds(1));
  EXPECT_TRUE(t.in_map(extra));
  EXPECT_EQ(t.get(Timer::path(extra, PathTimer::PathIdle)), t0 + std::chrono::seconds(1));
  EXPECT_EQ(t.next_deadline(), t0);
}

}  // namespace path_map_test_file
