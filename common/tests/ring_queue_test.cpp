#include "common/ring_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace ring_queue_test_file {

using common::RingQueue;

namespace {

template <typename T>
std::vector<T> contents(const RingQueue<T>& q) {
  return std::vector<T>(q.begin(), q.end());
}

// Counts the live items, so that a test sees every item destroyed exactly once.
struct Counted {
  static inline int live = 0;
  int v = 0;
  explicit Counted(int x) : v(x) { ++live; }
  Counted(const Counted& o) : v(o.v) { ++live; }
  Counted(Counted&& o) noexcept : v(o.v) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  bool operator==(const Counted& o) const { return v == o.v; }
};

}  // namespace

// A reference deque follows the same operations at both ends through wraps and growth.
TEST(RingQueue, KeepsOrderAtBothEndsThroughWrapsAndGrowth) {
  RingQueue<std::string> q;
  std::deque<std::string> ref;
  EXPECT_EQ(sizeof q, sizeof(void*));
  EXPECT_EQ(q.capacity(), 0u);
  for (int step = 0; step < 2000; ++step) {
    const std::string v = std::to_string(step);
    switch ((step * 7) % 5) {
      case 0:
      case 1: q.push_back(v), ref.push_back(v); break;
      case 2: q.push_front(v), ref.push_front(v); break;
      case 3:
        if (!ref.empty()) {
          EXPECT_EQ(q.take_front(), ref.front());
          ref.pop_front();
        }
        break;
      case 4:
        if (!ref.empty()) q.pop_back(), ref.pop_back();
        break;
    }
    ASSERT_EQ(q.size(), ref.size());
    if (!ref.empty()) {
      ASSERT_EQ(q.front(), ref.front());
      ASSERT_EQ(q.back(), ref.back());
      ASSERT_EQ(q[ref.size() / 2], ref[ref.size() / 2]);
    }
  }
  EXPECT_EQ(contents(q), std::vector<std::string>(ref.begin(), ref.end()));
  std::vector<std::string> reversed(q.rbegin(), q.rend());
  EXPECT_EQ(reversed, std::vector<std::string>(ref.rbegin(), ref.rend()));
}

TEST(RingQueue, IteratorsAreRandomAccessForSortedSearches) {
  RingQueue<int> q;
  for (int i = 0; i < 6; ++i) q.push_back(10 * i);
  q.pop_front();
  q.push_back(60);  // wraps around the ring's end
  auto it = std::upper_bound(q.begin(), q.end(), 35);
  EXPECT_EQ(it - q.begin(), 3);
  EXPECT_EQ(*it, 40);
  EXPECT_EQ(it[1], 50);
  RingQueue<int>::const_iterator c = it;
  EXPECT_EQ(*(c - 1), 30);
  EXPECT_TRUE(q.begin() < c);
}

TEST(RingQueue, EraseIfKeepsTheOrderOfTheRest) {
  RingQueue<int> q;
  for (int i = 0; i < 10; ++i) q.push_front(i);
  q.erase_if([](int v) { return v % 3 == 0; });
  EXPECT_EQ(contents(q), (std::vector<int>{8, 7, 5, 4, 2, 1}));
  q.erase_if([](int) { return true; });
  EXPECT_TRUE(q.empty());
}

// An item anywhere goes and the rest keep their order, across the ring's end too.
TEST(RingQueue, EraseOneKeepsTheOrderOfTheRest) {
  for (std::size_t at = 0; at < 7; ++at) {
    SCOPED_TRACE(at);
    RingQueue<Counted> q;
    for (int i = 0; i < 5; ++i) q.emplace_back(i);
    q.pop_front();
    q.pop_front();
    for (int i = 5; i < 10; ++i) q.emplace_back(i);  // 2..9 over the end of a ring of 8
    std::vector<int> want;
    for (int i = 2; i < 10; ++i)
      if (std::size_t(i - 2) != at) want.push_back(i);
    q.erase(at);
    std::vector<int> got;
    for (const Counted& c : q) got.push_back(c.v);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Counted::live, 7);
  }
  EXPECT_EQ(Counted::live, 0);
  RingQueue<int> one;
  one.push_back(1);
  one.erase(0);
  EXPECT_TRUE(one.empty());
}

// The one release policy: made by the first push, doubled when full, kept while items pass
// through, given back when a drained ring is large, at release_idle when empty, and at clear.
TEST(RingQueue, GivesItsRingBackAsItsPolicySays) {
  struct Case {
    const char* name;
    std::size_t pushes;
    bool idle_release;
    std::size_t capacity_after;  // once every item is taken again
  };
  const Case cases[] = {
      {"a small ring stays for the next items", 3, false, 4},
      {"an idle owner gives a small ring back", 3, true, 0},
      {"a drained ring at the bound stays", RingQueue<int>::kKeepSlots, false, RingQueue<int>::kKeepSlots},
      {"a drained ring above the bound goes at once", RingQueue<int>::kKeepSlots + 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingQueue<int> q;
    for (std::size_t i = 0; i < c.pushes; ++i) q.push_back(int(i));
    EXPECT_GE(q.capacity(), c.pushes);
    EXPECT_EQ(q.capacity() & (q.capacity() - 1), 0u) << "a power of two";
    while (!q.empty()) q.pop_front();
    if (c.idle_release) q.release_idle();
    EXPECT_EQ(q.capacity(), c.capacity_after);
  }
  RingQueue<int> flow;
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 5; ++i) flow.push_back(i);
    for (int i = 0; i < 5; ++i) flow.pop_front();
    if (round == 0) flow.push_back(-1);  // one item stays behind: the ring never drains
  }
  EXPECT_EQ(flow.capacity(), 8u) << "a steady flow reuses its ring";
  RingQueue<int> steady;
  for (int i = 0; i < 1000; ++i) {
    steady.push_back(i);
    if (i % 2) steady.pop_front();
  }
  steady.release_idle();  // not empty: kept
  EXPECT_EQ(steady.capacity(), 512u);
  steady.clear();
  EXPECT_EQ(steady.capacity(), 0u);
  EXPECT_TRUE(steady.empty());
}

TEST(RingQueue, EveryItemIsDestroyedOnce) {
  {
    RingQueue<Counted> q;
    for (int i = 0; i < 40; ++i) q.emplace_back(i);
    q.push_front(Counted(-1));
    q.pop_back();
    q.erase_if([](const Counted& c) { return c.v % 2 == 0; });
    EXPECT_EQ(Counted::live, 20);
    RingQueue<Counted> copy = q;
    EXPECT_EQ(Counted::live, 40);
    RingQueue<Counted> moved = std::move(copy);
    EXPECT_EQ(Counted::live, 40);
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(moved == q);
    q.clear();
    EXPECT_EQ(Counted::live, 20);
  }
  EXPECT_EQ(Counted::live, 0);
}

// An argument naming an item of the queue survives the growth it causes.
TEST(RingQueue, PushOfItsOwnItemThroughGrowth) {
  RingQueue<std::string> q;
  q.push_back(std::string(40, 'a'));
  q.push_back(std::string(40, 'b'));
  ASSERT_EQ(q.size(), q.capacity());
  q.push_back(q.front());
  EXPECT_EQ(q.back(), std::string(40, 'a'));
}

}  // namespace ring_queue_test_file
