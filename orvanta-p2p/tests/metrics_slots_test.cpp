#include "orvanta-p2p/server/metrics_slots.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace metrics_slots_test_file {

namespace {

using orvanta_p2p::server::prometheus::ConnectionSlots;

// The slot table with named connections; `dropped` lists, in order, those whose slot was taken.
struct Table {
  ConnectionSlots slots;
  std::map<std::string, ConnectionSlots::SlotId> ids;
  std::vector<std::string> dropped;

  void admit(const std::string& name, const char* source) {
    ids[name] = slots.admit(*common::SocketAddr::parse(source), [this, name] { dropped.push_back(name); });
  }
  // `count` connections named prefix0, prefix1, ... from `source`.
  void fill(const std::string& prefix, const char* source, int count) {
    for (int i = 0; i < count; ++i) admit(prefix + std::to_string(i), source);
  }
  void answering(const std::string& name) { slots.request_received(ids.at(name)); }
  void waiting(const std::string& name) { slots.awaiting_request(ids.at(name)); }
  void release(const std::string& name) { slots.release(ids.at(name)); }
};

TEST(MetricsSlots, OneSourceHoldsAtMostFourTakingItsOwnLongestWaiting) {
  Table t;
  t.fill("a", "192.0.2.1:1", 4);
  // The fifth from that address takes the slot of its first, not room left in the table.
  t.admit("a4", "192.0.2.1:2");
  EXPECT_EQ(t.dropped, std::vector<std::string>{"a0"});
  EXPECT_EQ(t.slots.size(), 4u);
  // Another address is unaffected.
  t.fill("b", "192.0.2.2:1", 4);
  EXPECT_EQ(t.dropped.size(), 1u);
  EXPECT_EQ(t.slots.size(), 8u);
}

TEST(MetricsSlots, WhatCountsAsOneSource) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1:1", "192.0.2.1:9", true},
      {"192.0.2.1:1", "192.0.2.2:1", false},
      {"192.0.2.1:1", "[::ffff:192.0.2.1]:1", true},  // an IPv4 client of a dual-stack listener
      {"[2001:db8:0:1::1]:1", "[2001:db8:0:1:ffff::7]:1", true},  // one /64
      {"[2001:db8:0:1::1]:1", "[2001:db8:0:2::1]:1", false},
  };
  for (const auto& c : cases) {
    Table t;
    t.fill("x", c.first, 4);
    t.admit("y", c.second);
    EXPECT_EQ(t.dropped.size(), c.same ? 1u : 0u) << c.first << " " << c.second;
  }
}

TEST(MetricsSlots, AFullTableGivesTheSlotOfTheLongestWaitingConnection) {
  Table t;
  t.fill("a", "192.0.2.1:1", 4);
  t.fill("b", "192.0.2.2:1", 4);
  t.fill("c", "192.0.2.3:1", 4);
  t.fill("d", "192.0.2.4:1", 4);
  // a0 answers a request, a1 got its answer and waits again: b0 has waited longest.
  t.answering("a0");
  t.answering("a1");
  t.waiting("a1");
  t.admit("e0", "192.0.2.5:1");
  t.admit("e1", "192.0.2.5:1");
  t.admit("e2", "192.0.2.5:1");
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"a2", "a3", "b0"}));
  EXPECT_EQ(t.slots.size(), 16u);
}

// A client that never reads its answers stalls their writes: its connection keeps the slot only
// while another waits for a request, then the one whose answer has waited longest goes.
TEST(MetricsSlots, AnsweringConnectionsGoAfterWaitingOnesLongestAnsweringFirst) {
  Table t;
  t.fill("a", "192.0.2.1:1", 4);
  for (const char* name : {"a2", "a0", "a3", "a1"}) t.answering(name);
  // Its own share is all answering, though the table has room: its longest answering goes.
  t.admit("a4", "192.0.2.1:1");
  EXPECT_EQ(t.dropped, std::vector<std::string>{"a2"});
  t.answering("a4");
  t.fill("b", "192.0.2.2:1", 4);
  t.fill("c", "192.0.2.3:1", 4);
  t.fill("d", "192.0.2.4:1", 4);
  for (const char* p : {"b", "c", "d"})
    for (int i = 0; i < 4; ++i) t.answering(p + std::to_string(i));
  t.waiting("c2");  // answered last, and waits for its next request
  t.admit("e0", "192.0.2.5:1");
  t.answering("e0");
  t.admit("e1", "192.0.2.5:1");
  t.admit("e2", "192.0.2.5:1");
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"a2", "c2", "a0", "e1"}));
  EXPECT_EQ(t.slots.size(), 16u);
  // One that ends makes room without taking anyone's slot.
  t.release("b0");
  t.admit("f", "192.0.2.6:1");
  EXPECT_EQ(t.dropped.size(), 4u);
}

TEST(MetricsSlots, TheEndOfADisplacedConnectionFreesNothing) {
  Table t;
  t.fill("a", "192.0.2.1:1", 4);
  t.admit("a4", "192.0.2.1:1");
  ASSERT_EQ(t.dropped, std::vector<std::string>{"a0"});
  t.release("a0");
  EXPECT_EQ(t.slots.size(), 4u);
  // Its slot now belongs to a4: still counted for the source.
  t.admit("a5", "192.0.2.1:1");
  EXPECT_EQ(t.dropped, (std::vector<std::string>{"a0", "a1"}));
}

}  // namespace

}  // namespace metrics_slots_test_file
