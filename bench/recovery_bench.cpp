// Acknowledgement and loss-detection costs of one packet-number space on one path: both run for
// every ACK frame a connection receives.
#include <benchmark/benchmark.h>

#include <memory>

#include "velk-proto/config.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/loss_detection.hpp"
#include "velk-proto/connection/streams/state.hpp"

using namespace std::chrono_literals;
using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

const Instant t0 = Instant::from_nanos(1'000'000'000'000);

struct Bed {
  TransportConfig config;
  ChaChaRng rng{std::array<uint8_t, 32>{}};
  PacketSpace space = PacketSpace::create(t0, SpaceId::Data, rng);
  PathState path{PathData::create(NetworkPath{*common::SocketAddr::parse("192.0.2.1:4433"), std::nullopt}, false,
                                  std::nullopt, t0, 0, config),
                 std::nullopt};
  PathCounters stats;
  streams::StreamsState streams{Side::Server, config};
  AckDelayState ack_delay;
  common::BoxedOptional<AckFrequencyInFlight> ack_frequency;

  Bed() { space.lookup(PathId::ZERO).pn_skip.reset(); }
  PacketNumberSpace& pns() { return space.lookup(PathId::ZERO); }
  RecoveryEnv env() {
    return RecoveryEnv{SpaceId::Data, PathId::ZERO, space, path, stats, streams, config, ack_delay, &ack_frequency, 3};
  }
  void send(uint64_t n, Instant at) {
    SentPacketRecord r;
    r.time_sent = at;
    r.size = 1200;
    r.ack_eliciting = true;
    pns().on_packet_sent(path, n, std::move(r));
    pns().next_packet_number = std::max(pns().next_packet_number, n + 1);
  }
};

// One ACK frame with 64 ranges of one packet each, all newly acknowledged: release, RTT sample,
// controller, loss detection. The 64 packets are sent again (untimed) before each frame.
void BM_ProcessAck64Ranges(benchmark::State& state) {
  Bed bed;
  Instant now = t0;
  uint64_t base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ArrayRangeSet ranges;
    for (uint64_t i = 0; i < 64; ++i) {
      bed.send(base + 2 * i, now);
      ranges.insert(base + 2 * i, base + 2 * i + 1);
    }
    now += 1ms;
    state.ResumeTiming();
    RecoveryEnv env = bed.env();
    auto r = process_ack_frame(env, now, AckView{base + 126, 0, ranges, std::nullopt});
    benchmark::DoNotOptimize(r);
    base += 128;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessAck64Ranges);

// Loss detection over 10,000 packets in flight below the largest acknowledged one, none of them
// lost yet: the walk of the whole record that every ACK may cost.
void BM_LossDetection10000InFlight(benchmark::State& state) {
  Bed bed;
  bed.config.packet_threshold = UINT32_MAX;  // only the time threshold, which is not reached
  for (uint64_t n = 0; n < 10'000; ++n) bed.send(n, t0);
  bed.pns().largest_acked_packet = 10'000;
  bed.pns().next_packet_number = 10'001;
  for (auto _ : state) {
    RecoveryEnv env = bed.env();
    LostPackets lost = detect_lost_packets(env, t0 + 1ms, true);
    benchmark::DoNotOptimize(lost);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LossDetection10000InFlight);

}  // namespace

BENCHMARK_MAIN();
