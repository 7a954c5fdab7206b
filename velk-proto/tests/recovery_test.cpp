// Loss detection and ACK processing over one packet-number space and path.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/loss_detection.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "stream_test_util.hpp"

namespace recovery_test_file {

namespace {

using namespace velk_proto;
using namespace velk_proto::connection;
using namespace std::chrono_literals;

// The value is 1000 s in nanoseconds. Times in the tests are written as offsets from it, so a
// duration in a test reads directly as an age or a round trip.
const Instant t0 = Instant::from_nanos(1'000'000'000'000);

// The packets declared lost lately, empty while the space holds no box for them.
const std::map<uint64_t, LostPacket>& lost_of(const PacketNumberSpace& pns) {
  // The shared empty map gives the function something to return by reference when the space has no
  // box, so callers can ask for size and count without a null check and without allocating one.
  static const std::map<uint64_t, LostPacket> none;
  return pns.lost_packets ? *pns.lost_packets : none;
}

// Counts what the recovery code tells the controller.
struct FakeController final : Controller {
  struct Calls {
    int on_ack = 0;
    int acks_processed = 0;
    int congestion = 0;
    int ecn_congestion = 0;
    bool last_persistent = false;
    int spurious = 0;
    int confirmed = 0;
    int mtu_updates = 0;
    int lost = 0;
  };
  // Held by shared pointer because a test gives the controller away to the path and still has to
  // read the counts afterwards. Copies of the controller share the same counts.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  std::string debug() const override { return "Fake"; }
  void on_ack(Instant, Instant, uint64_t, uint64_t, bool, const RttEstimator&) override { ++calls->on_ack; }
  void on_acks_processed(Instant, uint64_t, bool, std::optional<uint64_t>) override { ++calls->acks_processed; }
  void on_congestion_event(Instant, Instant, bool persistent, bool ecn, uint64_t, uint64_t) override {
    // A congestion event goes to exactly one of the two counters, so a test that expects a count
    // in congestion is not satisfied by an ECN signal.
    ++(ecn ? calls->ecn_congestion : calls->congestion);
    calls->last_persistent = persistent;
  }
  void on_packet_lost(uint64_t, uint64_t, Instant) override { ++calls->lost; }
  void on_spurious_congestion_event() override { ++calls->spurious; }
  void on_congestion_confirmed() override { ++calls->confirmed; }
  void on_mtu_update(uint16_t) override { ++calls->mtu_updates; }
  // The window is constant, so a reduction or its undo shows only in the counters, never in
  // window().
  uint64_t window() const override { return 12000; }
  ControllerMetrics metrics() const override { return {}; }
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<FakeController>(*this); }
  uint64_t initial_window() const override { return 12000; }
};

NetworkPath test_path() { return NetworkPath{*common::SocketAddr::parse("192.0.2.1:4433"), std::nullopt}; }

TransportConfig test_config() {
  TransportConfig c;
  c.initial_rtt = 100ms;  // before any sample: latest 100 ms, variation 50 ms, PTO base 300 ms
  return c;
}

// Ranges are half-open: {0, 4} stands for packets 0 to 3, and {{0, 5}, {6, 10}} leaves out just
// packet 5.
ArrayRangeSet ranges(std::initializer_list<std::pair<uint64_t, uint64_t>> rs) {
  ArrayRangeSet s;
  for (auto [a, b] : rs) s.insert(a, b);
  return s;
}

class Recovery : public ::testing::Test {
 public:
  // Members are initialised in declaration order, so config has to come before path and streams,
  // and rng before space, which are built from them.
  TransportConfig config = test_config();
  ChaChaRng rng{std::array<uint8_t, 32>{}};
  PacketSpace space = PacketSpace::create(t0, SpaceId::Data, rng);
  PathState path{PathData::create(test_path(), false, std::nullopt, t0, 0, config), std::nullopt};
  PathCounters stats;
  streams::StreamsState streams{Side::Server, config};
  AckDelayState ack_delay;
  common::BoxedOptional<AckFrequencyInFlight> ack_frequency;
  std::shared_ptr<FakeController::Calls> calls;

  Recovery() {
    auto fake = std::make_unique<FakeController>();
    // The counts have to be taken before the move below, after which fake is null.
    calls = fake->calls;
    path.data.controller = std::move(fake);
    pns().pn_skip.reset();  // no skipped numbers unless a test sets one
  }

  PacketNumberSpace& pns() { return space.lookup(PathId::ZERO); }
  // Builds a view onto the fixture's own members. What the recovery code changes through it is
  // then visible in space, path, stats and the rest, so a temporary environment is enough for one
  // call.
  RecoveryEnv env(SpaceId id = SpaceId::Data) {
    return RecoveryEnv{id, PathId::ZERO, space, path, stats, streams, config, ack_delay, &ack_frequency, 3};
  }

  // Records a packet as sent without building one. ACK-only packets are passed with size 0 and
  // ack_eliciting false, so they add nothing to the bytes in flight.
  void send(uint64_t n, Instant at, uint16_t size = 1000, bool ack_eliciting = true) {
    SentPacketRecord r;
    r.time_sent = at;
    r.size = size;
    r.ack_eliciting = ack_eliciting;
    // The generation says which path record carries the packet's bytes, which decides where they
    // are released after a migration.
    r.path_generation = path.data.generation;
    pns().on_packet_sent(path, n, std::move(r));
    // Numbers below this one count as sent when an ACK is checked. Taking the maximum keeps the
    // value from going back if a test sends a lower number later.
    pns().next_packet_number = std::max(pns().next_packet_number, n + 1);
  }
  void send_range(uint64_t from, uint64_t to, Instant at, uint16_t size = 1000) {
    for (uint64_t n = from; n < to; ++n) send(n, at, size);
  }
  // Runs one ACK frame through the whole processing path, with the largest number taken from the
  // set itself. The set must not be empty, because its maximum is dereferenced unchecked.
  std::expected<AckOutcome, TransportError> ack(Instant now, const ArrayRangeSet& rs,
                                                std::optional<EcnCounts> ecn = {}, uint64_t delay = 0) {
    RecoveryEnv e = env();
    return process_ack_frame(e, now, AckView{*rs.max(), delay, rs, ecn});
  }
  // Adds up the sizes of the packets still remembered, giving a figure independent of the path's
  // running total. The two have to agree after each ACK, or bytes were released twice or not at
  // all.
  uint64_t held_bytes() {
    uint64_t sum = 0;
    pns().sent_packets.for_each([&](uint64_t, const SentPacketRecord& r) {
      sum += r.size;
      return true;
    });
    return sum;
  }
};

// A second fixture inside a test, for tables of cases.
struct FreshRecovery : Recovery {
  // GoogleTest leaves TestBody pure virtual, so a fixture can be created by hand only with an
  // override. The framework does not call SetUp on such an object, which is fine because Recovery
  // prepares everything in its constructor.
  void TestBody() override {}
};

using LossDetection = Recovery;
using ProcessAck = Recovery;
using ProcessEcn = Recovery;

// ---- loss detection ----

struct ThresholdCase {
  std::string name;
  std::vector<uint64_t> sent;  // all at t0
  uint64_t largest_acked;
  Duration elapsed;
  Duration initial_rtt;
  std::vector<uint64_t> lost;
  // Empty means that no packet is left waiting for the time threshold, so no timer is expected.
  std::optional<Duration> loss_time;  // after t0
};

TEST_F(LossDetection, Thresholds) {
  // With a 100 ms RTT the time threshold is 100 × 1.125 = 112.5 ms. In the first case packet 0 is
  // 3 below the largest and is lost at once, while 1 and 2 are nearer and wait until t0 + 112.5
  // ms. With a 100 µs RTT the product is 112.5 µs, which the 1 ms floor replaces.
  const std::vector<ThresholdCase> cases = {
      {"three above is lost", {0, 1, 2}, 3, 10ms, 100ms, {0}, 112500us},
      {"two above is not", {0, 1}, 2, 10ms, 100ms, {}, 112500us},
      {"exactly the time threshold", {0, 1}, 2, 112500us, 100ms, {0, 1}, std::nullopt},
      {"just under the time threshold", {0, 1}, 2, 112500us - 1ns, 100ms, {}, 112500us},
      {"never under 1 ms", {0}, 1, 999us, 100us, {}, 1ms},
      {"1 ms floor reached", {0}, 1, 1ms, 100us, {0}, std::nullopt},
      {"packets above the largest are not judged", {0, 5, 6}, 4, 1s, 100ms, {0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.initial_rtt = c.initial_rtt;
    // The path has to be rebuilt after the config changes, since its RTT estimate starts from
    // initial_rtt at creation. Its new controller is not connected to calls, which this test does
    // not read.
    path = PathState{PathData::create(test_path(), false, std::nullopt, t0, 0, config), std::nullopt};
    path.data.controller = std::make_unique<FakeController>();
    space = PacketSpace::create(t0, SpaceId::Data, rng);
    for (uint64_t n : c.sent) send(n, t0);
    // Set directly instead of through an ACK, so that no RTT sample is taken and the delay stays
    // tied to the initial RTT.
    pns().largest_acked_packet = c.largest_acked;
    RecoveryEnv e = env();
    // This call only finds the losses and sets loss_time; acting on them is the work of
    // on_packets_lost.
    LostPackets lost = detect_lost_packets(e, t0 + c.elapsed, true);
    EXPECT_EQ(lost.packets, c.lost);
    EXPECT_EQ(pns().loss_time, c.loss_time ? std::optional(t0 + *c.loss_time) : std::nullopt);
  }
}

TEST_F(LossDetection, LossDelayUsesLargerOfLatestAndSmoothed) {
  RttEstimator rtt(100ms);
  EXPECT_EQ(loss_delay(rtt, 1.125f), 112500us);
  rtt.update(0ms, 200ms);  // first sample: smoothed = latest = 200 ms
  // The smoothed value moves by an eighth towards the sample: 200 × 7/8 + 40 × 1/8 = 180 ms.
  rtt.update(0ms, 40ms);   // latest 40 ms, smoothed 180 ms
  // 180 × 1.125 = 202.5 ms. Using the latest sample alone would give 45 ms and declare packets
  // lost far too early after one quick reply.
  EXPECT_EQ(loss_delay(rtt, 1.125f), 202500us);
  EXPECT_EQ(persistent_congestion_period(RttEstimator(100ms), 25ms, 3), 975ms);
  // A period too large to represent comes back empty instead of wrapping round to a short one,
  // which would report persistent congestion at the slightest loss.
  EXPECT_EQ(persistent_congestion_period(RttEstimator(100ms), Duration::max(), 3), std::nullopt);
}

struct PersistentCase {
  std::string name;
  std::vector<std::pair<uint64_t, Duration>> sent;  // number, send time after t0
  // The space and packet number from which an RTT estimate existed. Only packets after this point
  // count towards persistent congestion.
  std::optional<std::pair<SpaceId, uint64_t>> first_after_sample;
  bool due_to_ack;
  bool persistent;
};

TEST_F(LossDetection, PersistentCongestion) {
  // Period: (300 ms PTO base + 25 ms max_ack_delay) × 3 = 975 ms.
  const Duration p = 975ms;
  const std::pair<SpaceId, uint64_t> sample0{SpaceId::Data, 0};
  // The pairs compare by space first and then by number, strictly. A start of (Data, 1) excludes
  // packet 1, so packet 2 alone spans nothing, while (Handshake, 9) lies before all Data packets.
  // Where packet 2 is absent from the record, 1 and 3 are separate runs of one packet, each with a
  // span of zero.
  const std::vector<PersistentCase> cases = {
      {"adjacent losses spanning more than the period", {{1, 0ms}, {2, p + 1ns}}, sample0, true, true},
      {"exactly the period is not enough", {{1, 0ms}, {2, p}}, sample0, true, false},
      {"an acknowledged packet between", {{1, 0ms}, {3, p + 1ns}}, sample0, true, false},
      {"not from the timer", {{1, 0ms}, {2, p + 1ns}}, sample0, false, false},
      {"before the first RTT sample", {{1, 0ms}, {2, p + 1ns}}, std::pair(SpaceId::Data, 1), true, false},
      {"an earlier space's sample start counts", {{1, 0ms}, {2, p + 1ns}}, std::pair(SpaceId::Handshake, 9), true,
       true},
      {"no RTT sample at all", {{1, 0ms}, {2, p + 1ns}}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    space = PacketSpace::create(t0, SpaceId::Data, rng);
    // The path is kept between cases while the space is replaced, so the packets of the previous
    // case have to be taken out of the in-flight totals by hand.
    path.data.in_flight_bytes = 0;
    path.data.in_flight_ack_eliciting = 0;
    path.data.first_packet_after_rtt_sample = c.first_after_sample;
    for (auto [n, at] : c.sent) send(n, t0 + at);
    // Even packet 3 is 7 below this number, so the packet threshold declares all of them lost
    // whatever their age. The outcome then depends on the period rule alone.
    pns().largest_acked_packet = 10;
    RecoveryEnv e = env();
    LostPackets lost = detect_lost_packets(e, t0 + 2s, c.due_to_ack);
    EXPECT_EQ(lost.packets.size(), c.sent.size());
    EXPECT_EQ(lost.persistent_congestion, c.persistent);
  }
}

TEST_F(LossDetection, ReactsToLostPackets) {
  send_range(0, 4, t0);
  SentPacketRecord* r0 = pns().sent_packets.get(0);
  // Marks packet 0 as carrying a MAX_DATA frame. Its loss must move the mark to the space's
  // pending set, or the peer might never learn the new limit.
  r0->retransmits_mut().max_data = true;
  pns().largest_acked_packet = 3;
  ASSERT_TRUE(pns().sent_packets.take(3));
  // Taking the record out does not touch the path's totals, so the acknowledgement of packet 3 is
  // completed here. Of 4000 bytes 3000 remain, and the loss of packet 0 brings that to 2000 in two
  // packets.
  path.data.remove_in_flight(1000, true);
  RecoveryEnv e = env();
  LossOutcome out = detect_and_handle_losses(e, t0 + 1ms, true);
  EXPECT_FALSE(out.black_hole);
  EXPECT_EQ(stats.lost_packets, 1u);
  EXPECT_EQ(stats.lost_bytes, 1000u);
  EXPECT_EQ(stats.congestion_events, 1u);
  EXPECT_EQ(calls->congestion, 1);
  EXPECT_EQ(calls->lost, 1);
  EXPECT_TRUE(space.pending.max_data);
  EXPECT_EQ(path.data.in_flight_bytes, 2000u);
  EXPECT_EQ(path.data.in_flight_ack_eliciting, 2u);
  EXPECT_EQ(lost_of(pns()).count(0), 1u);
  EXPECT_FALSE(pns().sent_packets.contains(0));
}

// Packets 0 and 1 are 5 and 4 below the largest, so both are lost and counted. They carried no
// counted bytes, so they say nothing about congestion the controller could act on.
TEST_F(LossDetection, AckOnlyLossesCauseNoCongestionEvent) {
  send(0, t0, 0, false);
  send(1, t0, 0, false);
  pns().largest_acked_packet = 5;
  RecoveryEnv e = env();
  detect_and_handle_losses(e, t0 + 1ms, true);
  EXPECT_EQ(stats.lost_packets, 2u);
  EXPECT_EQ(stats.congestion_events, 0u);
  EXPECT_EQ(calls->congestion, 0);
}

TEST_F(LossDetection, LostMtuProbeAlone) {
  // The fixture's path is replaced by one on which MTU discovery can send a probe. The new path
  // needs its own controller, and calls has to follow it or the checks would read the old counts.
  path = PathState{PathData::create(test_path(), true, std::nullopt, t0, 0, config), std::nullopt};
  auto fake = std::make_unique<FakeController>();
  calls = fake->calls;
  path.data.controller = std::move(fake);
  // Registers packet number 0 as the probe, so it has to come before the packet is sent and
  // judged. The loss is then reported apart from ordinary ones.
  ASSERT_TRUE(path.data.mtud.poll_probe(t0, 0));
  send(0, t0, 1400);
  pns().sent_packets.get(0)->retransmits_mut().max_data = true;
  pns().largest_acked_packet = 3;
  RecoveryEnv e = env();
  LostPackets lost = detect_lost_packets(e, t0 + 1ms, true);
  EXPECT_TRUE(lost.packets.empty());
  // Zero is a real packet number here and differs from an empty optional, so a probe in packet 0
  // must not be taken for no probe.
  EXPECT_EQ(lost.mtu_probe, 0u);
  on_packets_lost(e, t0 + 1ms, std::move(lost));
  EXPECT_EQ(stats.lost_packets, 0u);
  EXPECT_EQ(stats.congestion_events, 0u);
  EXPECT_EQ(stats.lost_plpmtud_probes, 1u);
  EXPECT_EQ(calls->congestion, 0);
  EXPECT_FALSE(space.pending.max_data);  // a probe's frames are not sent again
  EXPECT_EQ(path.data.in_flight_bytes, 0u);
  EXPECT_EQ(path.data.mtud.in_flight_probe(), std::nullopt);
}

TEST_F(LossDetection, ProbeAlreadyGoneIsNoFault) {
  // A drained path hands its probe over separately; it may no longer be in the record.
  RecoveryEnv e = env();
  LostPackets lost;
  // Number 42 was never sent. The loss is still counted, but there is no record from which bytes
  // could be released.
  lost.mtu_probe = 42;
  on_packets_lost(e, t0, std::move(lost));
  EXPECT_EQ(stats.lost_plpmtud_probes, 1u);
}

TEST_F(LossDetection, BlackHole) {
  LossOutcome out;
  for (uint64_t burst = 0; burst < BlackHoleDetector::kBlackHoleThreshold; ++burst) {
    // Numbers ten apart keep the losses from being neighbours, so each counts as a burst of its
    // own. The detector fires once its threshold of bursts is reached, and out keeps the result of
    // the last pass.
    const uint64_t n = burst * 10;
    send(n, t0, 1400);
    LostPackets lost;
    // The loss is handed over directly, so no ACK and no waiting time is needed to produce it.
    lost.packets = {n};
    lost.lost_bytes = 1400;
    RecoveryEnv e = env();
    out = on_packets_lost(e, t0, std::move(lost));
  }
  EXPECT_TRUE(out.black_hole);
  EXPECT_EQ(stats.black_holes_detected, 1u);
  EXPECT_EQ(calls->mtu_updates, 1);
}

TEST_F(LossDetection, PrunesOldLossRecords) {
  pns().lost_packets = std::make_unique<std::map<uint64_t, LostPacket>>(
      std::map<uint64_t, LostPacket>{{1, LostPacket{t0}}, {2, LostPacket{t0 + 500ms}}});
  RecoveryEnv e = env();
  // An empty set of losses still prunes. The limit is 600 ms: record 1 is 601 ms old and goes,
  // record 2 is 101 ms old and stays.
  on_packets_lost(e, t0 + 601ms, LostPackets{});  // 2 × 300 ms PTO base
  EXPECT_EQ(lost_of(pns()).size(), 1u);
  EXPECT_EQ(lost_of(pns()).count(2), 1u);
}

// ---- ACK processing ----

TEST_F(ProcessAck, UnsentNumbers) {
  send_range(0, 10, t0);
  // The next number to send is 10, and this range reaches up to and including 10. The whole frame
  // is refused, and the valid ACK that follows still works.
  auto r = ack(t0 + 1ms, ranges({{0, 11}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "unsent packet acked");
  EXPECT_EQ(r.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_TRUE(ack(t0 + 1ms, ranges({{0, 10}})));
}

TEST_F(ProcessAck, SkippedNumber) {
  send_range(0, 5, t0);
  send_range(6, 10, t0);
  // Makes 5 the number left out on purpose. A range running from 4 to 6 claims a packet that never
  // existed, which a peer reporting only what it received cannot do.
  pns().pn_skip = PnSkipState{100, 5, 7};
  auto r = ack(t0 + 1ms, ranges({{4, 7}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "unsent packet acked");
  EXPECT_TRUE(ack(t0 + 1ms, ranges({{0, 5}, {6, 10}})));
}

TEST_F(ProcessAck, ReleasesAndSamples) {
  send_range(0, 4, t0);
  auto r = ack(t0 + 50ms, ranges({{0, 4}}), std::nullopt, 1000);  // 1000 << 3 µs = 8 ms
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newly_acked, 4u);
  EXPECT_TRUE(r->rtt_sampled);
  EXPECT_EQ(path.data.rtt.latest, 50ms);
  EXPECT_EQ(path.data.in_flight_bytes, 0u);
  EXPECT_EQ(path.data.in_flight_ack_eliciting, 0u);
  EXPECT_EQ(calls->on_ack, 4);
  EXPECT_EQ(calls->acks_processed, 1);
  // The mark is the next number to be sent, 4, because only packets sent from then on had an RTT
  // estimate behind them.
  EXPECT_EQ(path.data.first_packet_after_rtt_sample, std::pair(SpaceId::Data, uint64_t(4)));
  EXPECT_TRUE(pns().sent_packets.empty());
}

TEST_F(ProcessAck, DuplicateChangesNothingButRunsLossDetection) {
  send_range(0, 6, t0);
  // Packets 0, 1 and 2 are at least 3 below the largest, 5, and are lost. Packet 3 is only 2 below
  // and stays in the record.
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{4, 6}})));
  path.data.pto_count = 3;
  const Duration latest = path.data.rtt.latest;
  // Cleared so that the check below can pass only if the second ACK sets the timer again. At 11 ms
  // packet 3 is just short of the 11.25 ms delay, so it is waiting and not lost.
  pns().loss_time.reset();
  auto r = ack(t0 + 11ms, ranges({{4, 6}}));  // loss delay now 11.25 ms
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newly_acked, 0u);
  EXPECT_FALSE(r->rtt_sampled);
  EXPECT_EQ(path.data.rtt.latest, latest);
  EXPECT_TRUE(pns().loss_time);  // packet 3 waits for the time threshold
  EXPECT_EQ(path.data.pto_count, 0u);
  EXPECT_EQ(calls->acks_processed, 2);
}

TEST_F(ProcessAck, AckOnlyGivesNoSample) {
  send(0, t0, 0, false);
  auto r = ack(t0 + 10ms, ranges({{0, 1}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newly_acked, 1u);
  // The packet is released, but a peer may delay acknowledging an ACK-only packet as long as it
  // likes, so the time would not measure the path.
  EXPECT_FALSE(r->rtt_sampled);
  EXPECT_FALSE(path.data.rtt.smoothed);
}

TEST_F(ProcessAck, AckDelay) {
  struct Case {
    SpaceId space;
    uint64_t encoded;
    uint8_t exponent;
    Duration expected;
  };
  // The delay is the encoded value shifted left by the exponent, in microseconds: 4000 << 3 is 32
  // ms, cut to 25. The two rows after that would overflow or shift past the width of 64 bits, and
  // must end at the cap too. Initial and Handshake ignore the field.
  const Case cases[] = {
      {SpaceId::Data, 1000, 3, 8ms},
      {SpaceId::Data, 4000, 3, 25ms},  // capped at max_ack_delay
      {SpaceId::Data, (uint64_t(1) << 62) - 1, 20, 25ms},
      {SpaceId::Data, 1, 200, 25ms},
      {SpaceId::Initial, 1000, 3, 0ms},
      {SpaceId::Handshake, 1000, 3, 0ms},
  };
  for (const Case& c : cases) EXPECT_EQ(ack_delay_of(c.space, c.encoded, c.exponent, 25ms), c.expected);
}

TEST_F(ProcessAck, SpuriousLoss) {
  send_range(0, 10, t0);
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{3, 10}})));  // 0, 1, 2 lost by the packet threshold
  ASSERT_EQ(lost_of(pns()).size(), 3u);
  // Packets 0 and 1 arrive after all while 2 is still missing. Each is counted as spurious at
  // once, but the reduction stands until the last loss of the episode is accounted for.
  auto partial = ack(t0 + 11ms, ranges({{0, 2}, {3, 10}}));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->spurious_loss);
  EXPECT_EQ(stats.spurious_congestion_events, 0u);
  EXPECT_EQ(stats.spurious_lost_packets, 2u);
  auto all = ack(t0 + 12ms, ranges({{0, 10}}));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->spurious_loss);
  EXPECT_EQ(stats.spurious_congestion_events, 1u);
  // The second frame names 0 and 1 again, yet only packet 2 is added, because a loss record is
  // dropped when its packet is acknowledged.
  EXPECT_EQ(stats.spurious_lost_packets, 3u);
  EXPECT_EQ(calls->spurious, 1);
}

// Losses found while an episode is still open join it: the undo waits for all of them and then
// returns to the state before the first reduction.
TEST_F(ProcessAck, SpuriousEpisodeSpansLaterLosses) {
  send_range(0, 10, t0);
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{3, 10}})));  // 0, 1, 2 lost
  send_range(10, 20, t0 + 20ms);
  // With 19 as the largest, packets 10 to 13 are 9 to 6 below it. The controller is told a second
  // time, but the episode keeps its number because 0, 1 and 2 are still unresolved.
  ASSERT_TRUE(ack(t0 + 30ms, ranges({{3, 10}, {14, 20}})));  // 10-13 lost
  EXPECT_EQ(calls->congestion, 2);
  EXPECT_EQ(path.data.congestion_episode.id, 1u);
  auto first = ack(t0 + 31ms, ranges({{0, 10}, {14, 20}}));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->spurious_loss);  // the second event's losses are still outstanding
  auto rest = ack(t0 + 32ms, ranges({{0, 20}}));
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->spurious_loss);
  EXPECT_EQ(calls->spurious, 1);
  EXPECT_EQ(stats.spurious_congestion_events, 1u);
}

// A loss that carried no counted bytes (ACK-only) belongs to no episode and blocks no undo.
TEST_F(ProcessAck, AckOnlyLossDoesNotBlockTheUndo) {
  send(0, t0, 0, false);
  send_range(1, 10, t0);
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{4, 10}})));  // 0 (ACK-only), 1, 2, 3 lost
  ASSERT_EQ(lost_of(pns()).size(), 4u);
  auto r = ack(t0 + 11ms, ranges({{1, 10}}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->spurious_loss);
  // The record left over is that of packet 0, which this ACK did not cover.
  EXPECT_EQ(lost_of(pns()).size(), 1u);
}

// A loss never acknowledged within two PTO bases was real: its episode's reductions stay (the
// controller is told), and a later spurious episode is undone on its own.
TEST_F(ProcessAck, RealLossConfirmsItsEpisode) {
  send_range(0, 10, t0);
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{3, 10}})));  // 0, 1, 2 lost
  ASSERT_TRUE(ack(t0 + 11ms, ranges({{1, 10}})));  // 1 and 2 arrived; 0 stays lost
  EXPECT_EQ(calls->spurious, 0);
  // The distance counts both ends: 9 − 1 + 1 = 9. This is now the packet threshold, and packet 24
  // is 15 below 39, so the next losses are still found.
  ASSERT_EQ(path.data.reorder.packets, 9u);  // 1 arrived after 9
  // The 10 ms sample gives a PTO base of about 10 + 4 × 5 = 30 ms. After 200 ms the record of
  // packet 0 is therefore well past two of them.
  send_range(10, 40, t0 + 200ms);
  ASSERT_TRUE(ack(t0 + 210ms, ranges({{1, 10}, {25, 40}})));  // 0 forgotten; 10-24 lost
  EXPECT_EQ(calls->confirmed, 1);
  EXPECT_EQ(path.data.congestion_episode.id, 2u);
  auto r = ack(t0 + 212ms, ranges({{1, 40}}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->spurious_loss);
  EXPECT_EQ(calls->spurious, 1);
}

// A CE mark is real congestion: the open episode is no longer undone.
TEST_F(ProcessAck, CeMarkConfirmsTheOpenEpisode) {
  send_range(0, 12, t0);
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{3, 10}}), EcnCounts{7, 0, 0}));  // 0, 1, 2 lost
  // The CE count grows by one for the one newly acknowledged packet, so the counts stay valid and
  // ECN remains in use. The late arrival of 0, 1 and 2 below then finds nothing to undo.
  ASSERT_TRUE(ack(t0 + 11ms, ranges({{3, 11}}), EcnCounts{7, 0, 1}));  // 10 arrived CE-marked
  EXPECT_EQ(calls->ecn_congestion, 1);
  EXPECT_EQ(calls->confirmed, 1);
  auto r = ack(t0 + 12ms, ranges({{0, 11}}), EcnCounts{7, 0, 1});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->spurious_loss);
  EXPECT_EQ(calls->spurious, 0);
}

// A packet declared lost that arrives after all shows how far the path reorders: the packet and
// time thresholds grow to cover it (within their caps), and later packets reordered as far are
// no longer declared lost.
TEST_F(ProcessAck, ReorderingRaisesTheThresholds) {
  struct Case {
    std::string name;
    uint64_t sent;               // packets 0 .. sent-1 at t0
    uint64_t first_acked;        // the first ACK covers first_acked .. sent-1, at t0 + 10 ms
    Duration late_ack;           // the ACK of everything arrives then
    uint64_t want_packets;
    double want_time_factor;     // 0: unchanged
  };
  // Packet 0 arriving after 9 gives 10 packets. The factor is the late time over the 10 ms RTT
  // plus 0.125: 10 ms gives 1.125, no more than the configured value, so it stays 0, while 15 ms
  // gives 1.625. The last case would reach 3000 packets and 3.125 without the caps.
  const Case cases[] = {
      {"by count", 10, 3, 10ms, 10, 0},
      {"by count and time", 10, 3, 15ms, 10, 1.5 + 0.125},
      {"capped", 3000, 3, 30ms, ReorderThresholds::kMaxPackets, ReorderThresholds::kMaxTimeFactor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised thresholds stay with the path, so each case needs a fixture of its own.
    FreshRecovery f;
    f.send_range(0, c.sent, t0);
    ASSERT_TRUE(f.ack(t0 + 10ms, ranges({{c.first_acked, c.sent}})));
    ASSERT_EQ(lost_of(f.pns()).size(), c.first_acked);
    ASSERT_TRUE(f.ack(t0 + c.late_ack, ranges({{0, c.sent}})));
    EXPECT_EQ(f.path.data.reorder.packets, c.want_packets);
    EXPECT_NEAR(f.path.data.reorder.time_factor, c.want_time_factor, 1e-9);
  }
  // The same reordering again: nothing is declared lost.
  send_range(0, 10, t0);
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{3, 10}})));
  ASSERT_TRUE(ack(t0 + 15ms, ranges({{0, 10}})));
  send_range(10, 20, t0 + 20ms);
  // Packet 10 is 9 below the largest, under the raised threshold of 10. The missing packets are 11
  // ms old, and 11 × 1.625 is nearly 18 ms, so the time threshold spares them as well.
  ASSERT_TRUE(ack(t0 + 31ms, ranges({{0, 10}, {13, 20}})));
  EXPECT_TRUE(lost_of(pns()).empty());
  EXPECT_EQ(calls->congestion, 1);
  EXPECT_TRUE(ack(t0 + 33ms, ranges({{0, 20}})));
  EXPECT_EQ(calls->congestion, 1);
}

// A raised threshold finds real losses late: its excess over the configured values halves after
// every 16 round trips without a spurious loss, until the configured values hold again.
TEST_F(ProcessAck, ReorderingThresholdsDecay) {
  send_range(0, 10, t0);
  ASSERT_TRUE(ack(t0 + 10ms, ranges({{3, 10}})));  // RTT 10 ms; 0, 1, 2 lost
  ASSERT_TRUE(ack(t0 + 15ms, ranges({{0, 10}})));  // they arrived: by 10 packets, 1.5 RTT
  ASSERT_EQ(path.data.reorder.packets, 10u);
  ASSERT_NEAR(path.data.reorder.time_factor, 1.625, 1e-9);
  // Each packet is acknowledged one RTT after it was sent, so the RTT stays 10 ms: decay period 160 ms.
  struct Step {
    uint64_t number;
    Duration acked_at;  // after t0
    uint64_t want_packet_threshold;
    double want_time_threshold;
  };
  // The excess starts at 10 − 3 = 7 packets and 1.625 − 1.125 = 0.5. One halving leaves 3.5, and 3
  // + 3.5 is cut to 6; the factor becomes 1.375. After twelve halvings less than one packet is
  // left, and the configured values apply exactly.
  const Step steps[] = {
      {10, 174ms, 10, 1.625},  // 159 ms since the spurious loss
      {11, 176ms, 6, 1.375},   // one period: half the excess
      {12, 2010ms, 3, 1.125},  // eleven more: the configured values
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.number);
    send(st.number, t0 + st.acked_at - 10ms);
    ASSERT_TRUE(ack(t0 + st.acked_at, ranges({{0, st.number + 1}})));
    EXPECT_EQ(path.data.reorder.packet_threshold(3), st.want_packet_threshold);
    EXPECT_NEAR(path.data.reorder.time_threshold(1.125), st.want_time_threshold, 1e-9);
  }
  EXPECT_FALSE(path.data.reorder.raised());
  EXPECT_EQ(calls->congestion, 1);
}

TEST_F(ProcessAck, ForgetsAcknowledgedAckRanges) {
  pns().ack.ranges = ranges({{0, 8}, {10, 12}});
  send(0, t0);
  // Packet 0 carried an ACK up to number 9. Once the peer confirms packet 0 it knows those ranges,
  // so the one below 10 is dropped and the later one must still be reported.
  pns().sent_packets.get(0)->largest_acked.emplace_back(PathId::ZERO, 9);
  ASSERT_TRUE(ack(t0 + 1ms, ranges({{0, 1}})));
  EXPECT_EQ(pns().ack.ranges, ranges({{10, 12}}));
}

TEST_F(ProcessAck, AckFrequencyTakesEffect) {
  send_range(0, 3, t0);
  // The request travelled in packet 1, so the acknowledgement of packet 0 proves nothing about it.
  // Until packet 1 is confirmed, the PTO has to keep allowing for the old 25 ms.
  ack_frequency = AckFrequencyInFlight{1, PathId::ZERO, 7ms};
  ASSERT_TRUE(ack(t0 + 1ms, ranges({{0, 1}})));
  EXPECT_TRUE(ack_frequency);
  EXPECT_EQ(env().pto_ack_delay(), 25ms);
  ASSERT_TRUE(ack(t0 + 2ms, ranges({{0, 2}})));
  EXPECT_FALSE(ack_frequency);
  EXPECT_EQ(ack_delay.peer_max_ack_delay, 7ms);
}

TEST_F(ProcessAck, OlderGenerationReleasesPreviousRecord) {
  // Packets 0 and 1 went out before a migration; the new record starts with nothing in flight.
  send_range(0, 2, t0);
  PathData fresh = PathData::from_previous(test_path(), path.data, t0, 1);
  fresh.controller = std::make_unique<FakeController>();
  auto new_calls = static_cast<FakeController&>(*fresh.controller).calls;
  // The old record has to be moved into prev before path.data is overwritten, or the bytes of
  // packets 0 and 1 would have nowhere to be released.
  path.prev.emplace(std::move(path.data), ConnectionId{});
  path.data = std::move(fresh);
  send(2, t0);
  ASSERT_TRUE(ack(t0 + 5ms, ranges({{0, 2}})));
  EXPECT_EQ(path.prev->first.in_flight_bytes, 0u);
  EXPECT_EQ(path.prev->first.in_flight_ack_eliciting, 0u);
  EXPECT_EQ(path.data.in_flight_bytes, 1000u);
  // The new controller has not seen the old packets leave, so their acknowledgement must not
  // enlarge its window.
  EXPECT_EQ(new_calls->on_ack, 0);
}

TEST_F(ProcessAck, StreamFramesAcknowledgedTogetherSettleTheStream) {
  // One stream's data in four packets; ACKs that take them in runs, with a gap, out of order.
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> acks;
  };
  const std::vector<Case> cases = {
      {"all at once", {{{0, 4}}}},
      {"gap, then the hole", {{{0, 2}, {3, 4}}, {{2, 3}}}},
      {"middle first", {{{2, 3}}, {{0, 2}, {3, 4}}}},
      {"one by one", {{{0, 1}}, {{1, 2}}, {{2, 3}}, {{3, 4}}}},
  };
  for (const Case& c : cases) {
    FreshRecovery r;
    // The limits are granted first, since opening the stream and writing to it depend on what the
    // peer allows, and the result of open is dereferenced unchecked.
    r.streams.set_params(10, 10, 1 << 20, 1 << 16, 1 << 16, 1 << 16);
    Retransmits pending;
    const StreamId id = *r.streams.open(Dir::Uni, true);
    std::vector<uint8_t> data(400, 7);
    ASSERT_TRUE(streams::SendStream(r.streams, pending, true, id).write(data));
    ASSERT_TRUE(streams::SendStream(r.streams, pending, true, id).finish());
    for (uint64_t n = 0; n < 4; ++n) {
      // Room for 120 bytes a packet means three packets cannot hold the 400 bytes, so the data and
      // the end of the stream spread over all four.
      test_streams::FakeBuilder b(120);
      r.streams.write_stream_frames(b, true);
      auto frames = b.all<EncodableFrame::Stream>();
      ASSERT_EQ(frames.size(), 1u) << c.name;
      SentPacketRecord rec;
      rec.time_sent = t0;
      rec.size = 120;
      rec.ack_eliciting = true;
      rec.path_generation = r.path.data.generation;
      // The frame's description is kept with the packet, so its acknowledgement can be credited to
      // the right part of the stream.
      rec.stream_frames.push_back(frames[0].meta);
      r.pns().on_packet_sent(r.path, n, std::move(rec));
      r.pns().next_packet_number = n + 1;
    }
    ASSERT_TRUE(r.streams.send.contains(id)) << c.name << ": the frames hold all the data";
    for (std::size_t i = 0; i < c.acks.size(); ++i) {
      ArrayRangeSet rs;
      for (auto [a, e] : c.acks[i]) rs.insert(a, e);
      ASSERT_TRUE(r.ack(t0 + 10ms, rs)) << c.name;
      const bool last = i + 1 == c.acks.size();
      // The stream must survive while a part is unconfirmed and go with the ACK that fills the
      // last hole. Removing it earlier would lose data that may have to be sent again.
      EXPECT_EQ(r.streams.send.contains(id), !last) << c.name << " after ACK " << i;
    }
    std::vector<streams::StreamEvent> events;
    while (auto e = r.streams.poll_event()) events.push_back(*e);
    EXPECT_EQ(events, (std::vector<streams::StreamEvent>{streams::event::Finished{id}})) << c.name;
    EXPECT_EQ(r.streams.unacked_data, 0u) << c.name;
  }
}

TEST_F(ProcessAck, PathologicalRange) {
  // Ten packets remembered, numbers up to 2^40 in use: the frame's span must not be walked.
  send_range(0, 10, t0);
  // Raised by hand so that the huge range passes the check for unsent numbers and reaches the
  // search through the record.
  pns().next_packet_number = uint64_t(1) << 40;
  auto r = ack(t0 + 1ms, ranges({{0, (uint64_t(1) << 40) - 1}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newly_acked, 10u);
}

TEST_F(ProcessAck, PathologicalManyRanges) {
  send_range(0, 10, t0);
  pns().next_packet_number = uint64_t(1) << 50;
  ArrayRangeSet rs;
  // Each range covers 2^39 numbers and starts 2^40 after the one before, so they never merge. The
  // last ends below 2^46, under the next number to send, and only the first holds real packets.
  for (uint64_t i = 0; i < 64; ++i) rs.insert(i << 40, (i << 40) + (uint64_t(1) << 39));
  auto r = ack(t0 + 1ms, rs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newly_acked, 10u);
}

TEST_F(ProcessAck, RandomizedInvariants) {
  // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937_64 gen(7);  // test data only
  uint64_t next = 0, released = 0, lost_before = 0;
  Instant now = t0;
  for (int round = 0; round < 300; ++round) {
    const uint64_t burst = gen() % 8;
    for (uint64_t i = 0; i < burst; ++i) {
      const bool ack_only = gen() % 5 == 0;
      send(next++, now, ack_only ? 0 : uint16_t(100 + gen() % 1200), !ack_only);
    }
    now += Duration(gen() % 20'000'000);
    // Nothing has been sent yet, and the remainder by next below would divide by zero.
    if (next == 0) continue;
    ArrayRangeSet rs;
    for (int k = 0; k < 1 + int(gen() % 4); ++k) {
      const uint64_t a = gen() % next;
      // A range covers one to six numbers and is cut off at next, so it never names an unsent
      // packet. Ranges may overlap or repeat earlier ACKs, which the processing has to tolerate.
      rs.insert(a, std::min(next, a + 1 + gen() % 6));
    }
    const uint64_t before = pns().sent_packets.size();
    lost_before = stats.lost_packets;
    auto r = ack(now, rs);
    ASSERT_TRUE(r);
    released += r->newly_acked;
    // A packet leaves the record either acknowledged or lost, never both. A late ACK for a packet
    // already lost must not count as newly acknowledged, or this sum would not balance.
    EXPECT_EQ(before - pns().sent_packets.size(), r->newly_acked + (stats.lost_packets - lost_before));
    EXPECT_EQ(path.data.in_flight_bytes, held_bytes());
  }
  EXPECT_EQ(released + stats.lost_packets + pns().sent_packets.size(), next);
}

// ---- ECN ----

struct EcnCase {
  std::string name;
  EcnCounts accepted;
  EcnCounts reported;
  uint64_t newly;
  bool keeps_ecn;
  int ce_events;
};

TEST_F(ProcessEcn, Validation) {
  // The growth in ECT(0) and CE together has to cover the newly acknowledged packets. In the
  // second case 2 + 1 covers 3; in the bleaching case 1 does not. A count that falls, or ECT(1)
  // that grows though it is not sent, fails as well.
  const std::vector<EcnCase> cases = {
      {"all ECT(0)", {4, 0, 0}, {7, 0, 0}, 3, true, 0},
      {"CE growth is a congestion signal", {4, 0, 1}, {6, 0, 2}, 3, true, 1},
      {"ECT(0) regression", {4, 0, 0}, {3, 0, 5}, 1, false, 0},
      {"ECT(1) regression", {4, 2, 0}, {9, 1, 0}, 1, false, 0},
      {"CE regression", {4, 0, 3}, {9, 0, 2}, 1, false, 0},
      {"bleaching", {4, 0, 0}, {5, 0, 0}, 3, false, 0},
      {"ECT(1) growth is corruption", {4, 0, 0}, {6, 2, 0}, 3, false, 0},
  };
  common::log::set_test_writer(*common::log::Filter::parse("debug"), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failed validation turns ECN off for the path, so it has to be switched on again before each
    // case.
    path.data.sending_ecn = true;
    stats = PathCounters{};
    calls->ecn_congestion = 0;
    pns().ecn_feedback = c.accepted;
    RecoveryEnv e = env();
    process_ecn(e, t0, c.newly, c.reported, t0, 9);
    EXPECT_EQ(path.data.sending_ecn, c.keeps_ecn);
    // Accepted counts become the base for the next comparison, while a failure clears them.
    EXPECT_EQ(pns().ecn_feedback, c.keeps_ecn ? c.reported : EcnCounts{});
    EXPECT_EQ(calls->ecn_congestion, c.ce_events);
    EXPECT_EQ(stats.congestion_events, uint64_t(c.ce_events));
  }
  common::log::set_test_writer(common::log::Filter::info(), nullptr);
}

TEST_F(ProcessEcn, CountsPacketsNotRanges) {
  // Two disjoint ranges of three packets in all: an increase of two is bleaching.
  send_range(0, 4, t0);
  path.data.sending_ecn = true;
  // Packets 0, 2 and 3 are acknowledged, so three marks are needed. Counting ranges would need
  // only two and accept the report.
  auto r = ack(t0 + 1ms, ranges({{0, 1}, {2, 4}}), EcnCounts{2, 0, 0});
  ASSERT_TRUE(r);
  EXPECT_FALSE(path.data.sending_ecn);
}

TEST_F(ProcessEcn, MissingCountsTurnEcnOff) {
  std::vector<std::string> lines;
  common::log::set_test_writer(*common::log::Filter::parse("debug"),
                               [&](std::string_view l) { lines.emplace_back(l); });
  send_range(0, 4, t0);
  ASSERT_TRUE(ack(t0 + 1ms, ranges({{0, 4}}), EcnCounts{4, 0, 0}));
  EXPECT_TRUE(path.data.sending_ecn);
  // A frame without counts turns ECN off even though it acknowledges nothing new.
  ASSERT_TRUE(ack(t0 + 2ms, ranges({{0, 4}})));  // the largest did not advance
  EXPECT_FALSE(path.data.sending_ecn);
  // The writer holds a reference to lines, so it has to be replaced before the vector goes out of
  // scope. This also restores the log level for later tests.
  common::log::set_test_writer(common::log::Filter::info(), nullptr);
  bool seen = false;
  for (const auto& l : lines) seen |= l.find("ECN not acknowledged by peer") != std::string::npos;
  EXPECT_TRUE(seen);
}

}  // namespace

}  // namespace recovery_test_file
