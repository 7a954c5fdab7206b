// Packet-number spaces: numbering and skipping, the sent-packet store with its in-flight
// accounting, probes, pending flags, ACK scheduling and loss-time order; the key-phase length.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "connection_test_util.hpp"
#include "velk-proto/connection/spaces.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace spaces_test_file {

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

// A fixed instant keeps the tests off the real clock; loss times are written as distances from it.
const Instant t0 = Instant::from_nanos(1'000'000'000);

// The seed fills one byte of the key and the rest is constant, so a seed gives the same draws on
// each run and a failure can be repeated from the seed it prints.
ChaChaRng rng_from(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s[0] = seed;
  s[1] = 0x5a;
  return ChaChaRng(s);
}

// The generation must agree with path_generation in the records sent on this path, since that is
// what ties a record to the path's in-flight counts. Both helpers default to 0.
PathState make_path(uint64_t generation = 0) {
  NetworkPath np{*common::SocketAddr::parse("192.0.2.1:4433"), std::nullopt};
  return PathState{PathData::create(np, true, std::nullopt, t0, generation, PathConfig{}), std::nullopt};
}

// The record carries no frames to retransmit; a test that needs some adds them through
// retransmits_mut().
SentPacketRecord sent(uint16_t size, bool ack_eliciting, uint64_t generation = 0) {
  SentPacketRecord r;
  r.time_sent = t0;
  r.size = size;
  r.ack_eliciting = ack_eliciting;
  r.path_generation = generation;
  return r;
}

streams::StreamsState make_streams() { return streams::StreamsState(Side::Server, TransportConfig{}); }

}  // namespace

TEST(PacketNumberSpace, InitialAndHandshakeNumbersHaveNoGaps) {
  auto rng = rng_from(1);
  for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake}) {
    auto s = PacketNumberSpace::create(t0, id, rng);
    // 300 numbers run past 64, 128 and 256, the bounds at which the Data space would have drawn
    // new skips.
    for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(s.next_tx_number(rng), i);
  }
}

// Exactly one number skipped in [0, 64), then one in each [2^e, 2^(e+1)); skipped numbers are
// never handed out.
TEST(PacketNumberSpace, DataSpaceSkipsOnePerInterval) {
  // The skipped positions are random, so the rules are checked over 100 different seeds.
  for (uint8_t seed = 0; seed < 100; ++seed) {
    auto rng = rng_from(seed);
    auto s = PacketNumberSpace::create(t0, SpaceId::Data, rng);
    std::set<uint64_t> given;
    uint64_t last = 0;
    for (int i = 0; i < 4000; ++i) {
      uint64_t n = s.next_tx_number(rng);
      // The first number has no predecessor to compare with: last is still its initial 0, and 0
      // may itself be the number handed out.
      if (i > 0) {
        ASSERT_GT(n, last);
      }
      last = n;
      given.insert(n);
    }
    std::vector<uint64_t> missing;
    // Only numbers below the last one handed out count as missing; those above it have not had
    // their turn.
    for (uint64_t x = 0; x < last; ++x)
      if (!given.contains(x)) missing.push_back(x);
    // 4000 increasing numbers from 0 reach at least 3999, so these six intervals are fully
    // covered. The next one would end at 4096 and may be cut short, so it is left out.
    std::vector<std::pair<uint64_t, uint64_t>> intervals = {{0, 64}, {64, 128}, {128, 256}, {256, 512},
                                                            {512, 1024}, {1024, 2048}};
    std::size_t k = 0;
    for (auto [lo, hi] : intervals) {
      std::size_t in = 0;
      for (uint64_t m : missing) in += m >= lo && m < hi;
      // A skip drawn onto the first number right after the previous skip is never reached.
      EXPECT_LE(in, 1u) << "seed " << int(seed) << " interval " << lo;
      k += in;
    }
    // One interval of the six may lack its skip, for the reason given above.
    EXPECT_GE(k, 5u) << "seed " << int(seed);
    // The largest missing number may lie at 2048 or above, outside the listed intervals. A skip is
    // passed over only while handing out a higher number, so the last one is found in missing.
    EXPECT_EQ(s.pn_skip->last_skipped, missing.empty() ? std::nullopt : std::optional(missing.back()));
  }
}

TEST(PacketNumberSpace, LastNumberThenFatal) {
  auto rng = rng_from(2);
  auto s = PacketNumberSpace::create(t0, SpaceId::Initial, rng);
  // Setting the counter directly reaches the end of the range without 2^62 draws.
  s.next_packet_number = kMaxPacketNumber - 1;
  EXPECT_EQ(s.next_tx_number(rng), kMaxPacketNumber - 1);
  // The message is matched as a regular expression, where a bare ^ would be an anchor, hence the
  // escape. The death runs in a child process.
  EXPECT_DEATH(s.next_tx_number(rng), "packet number of 2\\^62 or more");
}

TEST(PacketNumberSpace, InFlightAccountingAndTheNonAckElicitingCap) {
  auto rng = rng_from(3);
  auto s = PacketNumberSpace::create(t0, SpaceId::Initial, rng);
  PathState path = make_path();
  s.on_packet_sent(path, 0, sent(100, true));
  EXPECT_EQ(path.data.in_flight_bytes, 100u);
  EXPECT_EQ(path.data.in_flight_ack_eliciting, 1u);
  EXPECT_EQ(path.data.first_packet_number, 0u);
  // 1002 consecutive non-ack-eliciting packets: the first of them is forgotten.
  for (uint64_t n = 1; n <= 1002; ++n) s.on_packet_sent(path, n, sent(10, false));
  // The cap drops the oldest packet of the non-ack-eliciting run, which is 1; packet 0 is older
  // but ack-eliciting and is kept.
  EXPECT_FALSE(s.sent_packets.contains(1));
  EXPECT_TRUE(s.sent_packets.contains(2));
  EXPECT_EQ(s.sent_packets.size(), 1002u);
  // The forgotten packet's 10 bytes leave the in-flight count with it: 100 for packet 0 and 1001 *
  // 10 for packets 2 to 1002.
  EXPECT_EQ(path.data.in_flight_bytes, 100u + 1001 * 10);
  EXPECT_EQ(s.non_ack_eliciting_tail, 1001u);
  // An ack-eliciting packet resets the tail.
  s.on_packet_sent(path, 1003, sent(50, true));
  EXPECT_EQ(s.non_ack_eliciting_tail, 0u);
  EXPECT_EQ(s.last_ack_eliciting_sent, 1003u);
}

TEST(PacketNumberSpace, DisplacedRecordLeavesTheMatchingGeneration) {
  auto rng = rng_from(4);
  auto s = PacketNumberSpace::create(t0, SpaceId::Data, rng);
  PathState path = make_path(1);
  s.on_packet_sent(path, 5, sent(100, true, 1));
  // Sending number 5 again displaces the first record. Its 100 bytes and its ack-eliciting count
  // are taken off the path before the new ones are added, leaving 30 and 1 rather than 130 and 2.
  s.on_packet_sent(path, 5, sent(30, true, 1));
  EXPECT_EQ(path.data.in_flight_bytes, 30u);
  EXPECT_EQ(path.data.in_flight_ack_eliciting, 1u);
}

TEST(PacketNumberSpace, TakeSentPacketKeepsTheTail) {
  auto rng = rng_from(5);
  auto s = PacketNumberSpace::create(t0, SpaceId::Initial, rng);
  PathState path = make_path();
  s.on_packet_sent(path, 0, sent(10, true));
  s.on_packet_sent(path, 1, sent(10, false));
  s.on_packet_sent(path, 2, sent(10, false));
  EXPECT_EQ(s.non_ack_eliciting_tail, 2u);
  // Taking a non-ack-eliciting packet shortens the tail from 2 to 1. Below, a second take of the
  // same number finds nothing and taking ack-eliciting packet 0 succeeds, and the tail stays at 1
  // through both.
  ASSERT_TRUE(s.take_sent_packet(2));
  EXPECT_EQ(s.non_ack_eliciting_tail, 1u);
  EXPECT_FALSE(s.take_sent_packet(2));
  ASSERT_TRUE(s.take_sent_packet(0));
  EXPECT_EQ(s.non_ack_eliciting_tail, 1u);
  EXPECT_EQ(s.sent_packets.first(), 1u);
}

// Random sends and acknowledgements against std::map.
TEST(PacketNumberSpace, SentPacketStoreMatchesAMap) {
  std::mt19937_64 r(9);
  SentPackets store;
  std::map<uint64_t, uint16_t> model;
  uint64_t next = 0;
  for (int i = 0; i < 20000; ++i) {
    if (r() % 3 != 0) {
      // About one step in sixteen is 2 instead of 1, which leaves holes in the numbering like
      // those of skipped packet numbers.
      next += 1 + (r() % 16 == 0);
      // The size repeats the number, so a record returned from the wrong slot shows up. At most
      // 40000 is reached in 20000 steps, so the 16-bit size does not wrap.
      store.insert(next, sent(uint16_t(next), true));
      model[next] = uint16_t(next);
    } else if (!model.empty()) {
      // Takes the first record at or above a point up to 39 below the newest, so removals are out
      // of order and older records can linger. The min keeps the subtraction from wrapping below
      // zero.
      auto it = model.lower_bound(next - std::min<uint64_t>(next, r() % 40));
      if (it == model.end()) continue;
      auto got = store.take(it->first);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size, it->second);
      model.erase(it);
    }
    ASSERT_EQ(store.size(), model.size());
    // When the lowest record is taken, first() must move over any holes to the next one still
    // held.
    ASSERT_EQ(store.first(), model.empty() ? std::nullopt : std::optional(model.begin()->first));
  }
  std::vector<uint64_t> walked;
  // The callback returns true for each record so that the walk covers the whole store; the map
  // then gives the expected ascending order.
  store.for_each([&](uint64_t n, const SentPacketRecord&) {
    walked.push_back(n);
    return true;
  });
  std::vector<uint64_t> expected;
  for (auto& [n, _] : model) expected.push_back(n);
  EXPECT_EQ(walked, expected);
}

// An idle connection's ring shrinks to what its records need, and goes when nothing is in
// flight; the records and the numbering go on unchanged.
TEST(PacketNumberSpace, SentPacketRingShrinksWhenIdle) {
  SentPackets store;
  for (uint64_t n = 0; n < 40; ++n) store.insert(n, sent(uint16_t(100 + n), true));
  for (uint64_t n = 0; n < 37; ++n) ASSERT_TRUE(store.take(n));
  ASSERT_TRUE(store.take(38));
  // Read after 38 of the 40 records were taken: taking alone does not shrink the ring.
  const std::size_t grown = store.capacity();
  ASSERT_GE(grown, 40u);
  store.release_idle();
  // Numbers 37 to 39 span three slots, and the ring that holds them has four. Number 38 lies
  // inside the span but was taken, so its slot must still read as empty after the move.
  EXPECT_EQ(store.capacity(), 4u) << "37 and 39 in flight: the smallest ring for their span";
  EXPECT_EQ(store.first(), 37u);
  ASSERT_TRUE(store.get(39));
  // 100 + 39 = 139 shows that the record itself survived the move to the smaller ring.
  EXPECT_EQ(store.get(39)->size, 139u);
  EXPECT_FALSE(store.get(38));
  store.insert(40, sent(140, true));
  ASSERT_TRUE(store.take(37));
  ASSERT_TRUE(store.take(39));
  ASSERT_TRUE(store.take(40));
  EXPECT_GT(store.capacity(), 0u) << "emptying it in a burst keeps the ring";
  store.release_idle();
  EXPECT_EQ(store.capacity(), 0u);
  store.insert(41, sent(100, true));
  // With the ring gone, the next insert sets where the store begins: first() is 41, not 0 or an
  // older number.
  EXPECT_EQ(store.first(), 41u);
  EXPECT_TRUE(store.get(41));
  EXPECT_FALSE(store.get(39));
}

// A busy connection's acknowledgements catch up with all it sent again and again: its ring, however
// large, stays for the next packets, and goes only when the connection is idle; then it grows
// again as needed.
TEST(PacketNumberSpace, SentPacketRingEmptiedByAcknowledgementsStaysUntilIdle) {
  SentPackets store;
  uint64_t n = 0;
  for (int burst = 0; burst < 3; ++burst) {
    const uint64_t first = n;
    // The callback fills the stored record through a reference; assigning a whole record sets all
    // its fields, whatever the slot held before.
    for (int i = 0; i < 200; ++i, ++n) store.insert_with(n, [&](SentPacketRecord& r) { r = sent(1200, true); });
    ASSERT_GE(store.capacity(), 200u);
    const std::size_t grown = store.capacity();
    for (uint64_t k = first; k < n; ++k) ASSERT_TRUE(store.take(k)) << k;
    EXPECT_TRUE(store.empty());
    // Emptying the store leaves the capacity exactly as the burst had made it, so the next burst
    // can reuse the ring.
    EXPECT_EQ(store.capacity(), grown) << "burst " << burst;
  }
  store.release_idle();
  EXPECT_EQ(store.capacity(), 0u);
  for (int i = 0; i < 100; ++i, ++n) store.insert_with(n, [&](SentPacketRecord& r) { r = sent(uint16_t(i), true); });
  EXPECT_EQ(store.size(), 100u);
  // Three bursts of 200 end at 600, so the new ring starts at number 600, far from zero. The last
  // record has i = 99 and hence size 99.
  EXPECT_EQ(store.first(), n - 100);
  ASSERT_TRUE(store.get(n - 1));
  EXPECT_EQ(store.get(n - 1)->size, 99u);
}

// A store moved away from holds its records elsewhere, and the one left behind starts afresh.
TEST(PacketNumberSpace, MovedFromSentPacketStoreStartsAfresh) {
  SentPackets store;
  for (uint64_t n = 0; n < 20; ++n) store.insert(n, sent(uint16_t(n), true));
  SentPackets moved = std::move(store);
  EXPECT_EQ(moved.size(), 20u);
  EXPECT_EQ(store.capacity(), 0u);
  // Number 7 is lower than the 20 numbers held before, which works because the moved-from store
  // kept no trace of its old range.
  store.insert(7, sent(7, true));
  EXPECT_EQ(store.first(), 7u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(moved.get(19));
}

// The outcomes are tried in order: data already pending, then frames of a sent packet, then a bare
// PING or IMMEDIATE_ACK. A probe changes the space, so each outcome starts from a new one.
TEST(PacketSpace, PrepareProbeOutcomes) {
  auto rng = rng_from(6);
  auto streams = make_streams();
  PathState path = make_path();
  // Pending data: nothing else changes.
  {
    auto sp = PacketSpace::create(t0, SpaceId::Data, rng);
    sp.pending.max_bi_streams = true;
    sp.prepare_probe(PathId::ZERO, false, streams);
    EXPECT_FALSE(sp.lookup(PathId::ZERO).send_ping);
  }
  // Frames of the lowest-numbered packet that has any are moved.
  {
    auto sp = PacketSpace::create(t0, SpaceId::Data, rng);
    auto& pns = sp.lookup(PathId::ZERO);
    // Packet 1 is ack-eliciting but has no frames to resend, so the search passes over it to
    // packet 2.
    pns.on_packet_sent(path, 1, sent(10, true));
    auto p2 = sent(10, true);
    p2.retransmits_mut().handshake_done = true;
    pns.on_packet_sent(path, 2, std::move(p2));
    auto p3 = sent(10, true);
    p3.retransmits_mut().max_data = true;
    pns.on_packet_sent(path, 3, std::move(p3));
    sp.prepare_probe(PathId::ZERO, false, streams);
    EXPECT_TRUE(sp.pending.handshake_done);
    EXPECT_FALSE(sp.pending.max_data);
    // Packet 2 gives up its frames but its record stays in the store, so it can still be
    // acknowledged or declared lost. Packet 3 keeps its own: one probe empties one packet.
    EXPECT_FALSE(pns.sent_packets.get(2)->retransmits);
    EXPECT_TRUE(pns.sent_packets.get(3)->retransmits);
    EXPECT_FALSE(pns.send_ping);
  }
  // Nothing at all: a PING, or only the IMMEDIATE_ACK when that was asked for.
  {
    auto sp = PacketSpace::create(t0, SpaceId::Data, rng);
    sp.prepare_probe(PathId::ZERO, false, streams);
    EXPECT_TRUE(sp.lookup(PathId::ZERO).send_ping);
    auto sp2 = PacketSpace::create(t0, SpaceId::Data, rng);
    sp2.prepare_probe(PathId::ZERO, true, streams);
    EXPECT_TRUE(sp2.lookup(PathId::ZERO).send_immediate_ack);
    EXPECT_FALSE(sp2.lookup(PathId::ZERO).send_ping);
  }
}

TEST(PacketSpace, HasPendingFlags) {
  auto rng = rng_from(7);
  auto streams = make_streams();
  auto sp = PacketSpace::create(t0, SpaceId::Data, rng);
  // The second path's number space is added by hand, because lookup() of a path without one is
  // fatal.
  sp.number_spaces.emplace(PathId(1), PacketNumberSpace::create(t0, SpaceId::Data, rng));
  EXPECT_EQ(sp.has_pending(PathId::ZERO, streams), SpacePending{});
  auto& other = sp.lookup(PathId(1));
  other.ack.ack_now = true;
  EXPECT_FALSE(sp.has_pending(PathId::ZERO, streams).acks);  // no ranges yet
  other.ack.insert_received(4, t0);
  // Path 1's ranges are reported when asking about path zero: acknowledgements may travel on
  // another path than the one they are for.
  EXPECT_EQ(sp.has_pending(PathId::ZERO, streams), (SpacePending{true, false, false}));
  sp.lookup(PathId::ZERO).send_ping = true;
  sp.pending.max_path_id = true;
  EXPECT_EQ(sp.has_pending(PathId::ZERO, streams), (SpacePending{true, true, true}));
  // The PING was set on path zero, so it does not count as path-bound work for path 1.
  EXPECT_FALSE(sp.has_pending(PathId(1), streams).on_path);
}

TEST(PacketSpace, LookupOfAMissingPathIsFatal) {
  auto rng = rng_from(8);
  auto sp = PacketSpace::create(t0, SpaceId::Data, rng);
  EXPECT_DEATH(sp.lookup(PathId(3)), "PacketNumberSpace missing for 3");
}

TEST(PacketNumberSpace, EarliestLossTimeKeepsTheEarlierOnTies) {
  auto rng = rng_from(9);
  auto spaces = make_packet_spaces(t0, rng);
  space(spaces, SpaceId::Initial).lookup(PathId::ZERO).loss_time = t0 + std::chrono::milliseconds(5);
  space(spaces, SpaceId::Data).lookup(PathId::ZERO).loss_time = t0 + std::chrono::milliseconds(5);
  // The order of this array settles ties: both times are t0 + 5 ms and Initial comes first. At 4
  // ms Data wins, though it is last. Handshake has no loss time and drops out.
  const SpaceId order[] = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};
  auto got = earliest_loss_time(spaces, order, PathId::ZERO, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, SpaceId::Initial);
  space(spaces, SpaceId::Data).lookup(PathId::ZERO).loss_time = t0 + std::chrono::milliseconds(4);
  EXPECT_EQ(earliest_loss_time(spaces, order, PathId::ZERO, std::nullopt)->second, SpaceId::Data);
  // No space has numbers for path 2; here that gives an empty result, while lookup() would abort.
  EXPECT_FALSE(earliest_loss_time(spaces, order, PathId(2), std::nullopt));
}

TEST(AckState, ReceivedRangesKeepTheHighest64) {
  AckState a;
  // Even numbers alone leave a hole between neighbours, so the 100 packets form 100 ranges. The 36
  // lowest, 0 to 70, are dropped, and the lowest one kept is 198 - 126 = 72.
  for (uint64_t n = 0; n < 200; n += 2) a.insert_received(n, t0);
  EXPECT_EQ(a.ranges.len(), 64u);
  EXPECT_EQ(a.ranges.max(), 198u);
  EXPECT_EQ(a.ranges.min(), 198u - 63 * 2);
  EXPECT_EQ(a.largest_received->first, 198u);
}

// (threshold, prior packets, new packet) -> ack_now and whether MaxAckDelay must be armed.
TEST(AckState, OnPacketReceivedRules) {
  struct Case {
    const char* name;
    uint64_t eliciting_threshold;
    uint64_t reordering_threshold;
    std::optional<uint64_t> acked_by_last_ack;
    std::vector<uint64_t> before;  // ack-eliciting packets already received
    uint64_t n;
    bool ack_eliciting;
    bool ack_now;
    bool arm;
  };
  // An ACK is due at once when the waiting ack-eliciting packets exceed the first threshold: with
  // 1 the second packet does it, with 2 it does not. For reordering threshold 3 with 6 missing, 10
  // - 6 = 4 reaches it and 8 - 6 = 2 does not. That test needs an ACK already sent: the same
  // packets without one cause nothing.
  const Case cases[] = {
      {"first packet", 1, 1, std::nullopt, {}, 0, true, false, true},
      {"not ack-eliciting", 1, 1, std::nullopt, {}, 0, false, false, false},
      {"second packet passes the threshold", 1, 1, std::nullopt, {0}, 1, true, true, false},
      {"threshold 2: second packet waits", 2, 1, std::nullopt, {0}, 1, true, false, false},
      {"gap with threshold 1 is reordering", 100, 1, std::nullopt, {0}, 3, true, true, false},
      {"older packet with threshold 1 is reordering", 100, 1, std::nullopt, {0, 1, 2, 3, 4, 5}, 3, true, true, false},
      {"in order with threshold 1", 100, 1, std::nullopt, {0, 1, 2}, 3, true, false, false},
      {"threshold 0: no reordering test", 100, 0, std::nullopt, {0}, 3, true, false, false},
      {"threshold 3 without an ACK sent", 100, 3, std::nullopt, {0, 1, 2, 3, 4, 5, 7, 8, 9}, 10, true, false, false},
      {"threshold 3: missing 6 while 10 arrives", 100, 3, 5, {0, 1, 2, 3, 4, 5, 7, 8, 9}, 10, true, true, false},
      {"threshold 3: missing 6 while 8 arrives", 100, 3, 5, {0, 1, 2, 3, 4, 5, 7}, 8, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckState a;
    a.ack_eliciting_threshold = c.eliciting_threshold;
    a.reordering_threshold = c.reordering_threshold;
    DuplicateWindow w;
    for (uint64_t b : c.before) {
      // The order matters: the window learns the number first, then the packet is judged, and only
      // then do the ranges grow, so the judgement still sees the ranges as they were before this
      // packet.
      w.insert(b);
      (void)a.on_packet_received(t0, b, true, w);
      a.insert_received(b, t0);
    }
    // Set after the earlier packets went in, so that it affects only the packet under test.
    a.largest_acked_by_last_ack = c.acked_by_last_ack;
    w.insert(c.n);
    bool arm = a.on_packet_received(t0, c.n, c.ack_eliciting, w);
    a.insert_received(c.n, t0);
    // Nothing clears ack_now between packets, so an expected false also shows that none of the
    // earlier packets set it.
    EXPECT_EQ(a.ack_now, c.ack_now);
    EXPECT_EQ(arm, c.arm);
  }
}

TEST(AckState, ArmsOnlyOncePerAck) {
  AckState a;
  // A threshold of 10 keeps three packets from forcing an immediate ACK, so only the arming is
  // seen. The timer is armed for the first waiting packet and again after on_ack_sent().
  a.ack_eliciting_threshold = 10;
  DuplicateWindow w;
  w.insert(0);
  EXPECT_TRUE(a.on_packet_received(t0, 0, true, w));
  a.insert_received(0, t0);
  w.insert(1);
  EXPECT_FALSE(a.on_packet_received(t0, 1, true, w));
  a.on_ack_sent();
  w.insert(2);
  EXPECT_TRUE(a.on_packet_received(t0, 2, true, w));
}

TEST(DuplicateWindow, RemembersTheLast128) {
  DuplicateWindow w;
  EXPECT_TRUE(w.insert(5));
  EXPECT_FALSE(w.insert(5));
  EXPECT_TRUE(w.insert(3));
  EXPECT_TRUE(w.contains(3));
  EXPECT_FALSE(w.contains(4));
  // With 300 as the highest, the last 128 numbers are 173 to 300, so 5 is forgotten. Number 100 is
  // refused like a duplicate although it never arrived, while 200 is inside and accepted.
  EXPECT_TRUE(w.insert(300));
  EXPECT_FALSE(w.contains(5));
  EXPECT_FALSE(w.insert(100));  // too old to tell
  EXPECT_TRUE(w.insert(200));
  EXPECT_TRUE(w.contains(200));
}

TEST(ConnectionKeys, KeyPhaseLengthIsUniformInRange) {
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint8_t seed = 0; seed < 200; ++seed) {
    auto rng = rng_from(seed);
    auto k = ConnectionKeys::create(std::make_unique<conn_test::FakeSession>(), ConnectionId(std::array<uint8_t, 8>{1}),
                                    Side::Server, rng);
    // Initial keys exist as soon as the keys are created; Data keys do not yet.
    ASSERT_TRUE(k.of(SpaceId::Initial));
    EXPECT_FALSE(k.of(SpaceId::Data));
    lo = std::min(lo, k.key_phase_size);
    hi = std::max(hi, k.key_phase_size);
  }
  EXPECT_GE(lo, 10u);
  EXPECT_LT(hi, 1000u);
  // Bounds alone would also hold for a constant. Over 200 fixed seeds the lengths must also come
  // near both ends of [10, 1000).
  EXPECT_LT(lo, 100u);
  EXPECT_GT(hi, 900u);
}

}  // namespace spaces_test_file
