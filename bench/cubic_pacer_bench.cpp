// Per-ACK and per-packet costs of a path's congestion controller and pacer: both run on the
// transmit and acknowledgement hot paths.
#include <benchmark/benchmark.h>

#include <memory>

#include "velk-proto/connection/cubic.hpp"
#include "velk-proto/connection/pacing.hpp"
#include "velk-proto/connection/rtt.hpp"

using namespace std::chrono_literals;
using namespace velk_proto::connection;

namespace {

const Instant t0 = Instant::from_nanos(1'000'000'000'000);

// Congestion avoidance: the cubic curve and the Reno estimate evaluated on every ACK.
void BM_CubicOnAckAvoidance(benchmark::State& state) {
  auto config = std::make_shared<CubicConfig>();
  Cubic cubic(config, 1200);
  cubic.state_mut().window = 1'000'000;
  cubic.on_congestion_event(t0, t0 - 1ms, false, false, 1200, 0);
  RttEstimator rtt(50ms);
  rtt.update(0ms, 50ms);
  Instant now = t0;
  uint64_t pn = 1;
  for (auto _ : state) {
    now += 10us;
    cubic.on_ack(now, now - 50ms, 1200, pn++, false, rtt);
    // Keep the epoch from ending in an ever-growing window: restart it now and then.
    if ((pn & 0xffff) == 0) cubic.on_congestion_event(now, now - 1us, false, false, 1200, pn);
    benchmark::DoNotOptimize(cubic.window());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CubicOnAckAvoidance);

void BM_CubicOnAckSlowStart(benchmark::State& state) {
  Cubic cubic(std::make_shared<CubicConfig>(), 1200);
  RttEstimator rtt(50ms);
  Instant now = t0;
  for (auto _ : state) {
    now += 10us;
    cubic.on_ack(now, now - 50ms, 1200, 0, false, rtt);
    if (cubic.window() > (uint64_t(1) << 40)) cubic.state_mut().window = 12000;
    benchmark::DoNotOptimize(cubic.window());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CubicOnAckSlowStart);

void BM_CubicCongestionEvent(benchmark::State& state) {
  Cubic cubic(std::make_shared<CubicConfig>(), 1200);
  Instant now = t0;
  for (auto _ : state) {
    now += 1ms;
    cubic.state_mut().window = 100000;
    cubic.on_congestion_event(now, now - 1us, false, false, 1200, 0);
    benchmark::DoNotOptimize(cubic.window());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CubicCongestionEvent);

// Pacer with tokens at hand: the common case of a path that is not rate limited.
void BM_PacerDelayTokensAvailable(benchmark::State& state) {
  Pacer pacer(50ms, 1'000'000, 1200, t0, std::nullopt);
  ControllerMetrics m;
  m.congestion_window = 1'000'000;
  Instant now = t0;
  for (auto _ : state) {
    now += 1ms;
    benchmark::DoNotOptimize(pacer.delay(50ms, m, 1200, 1200, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacerDelayTokensAvailable);

// Pacer that runs dry every packet: refill arithmetic and the delay computation on each call.
void BM_PacerDelayAndSend(benchmark::State& state) {
  Pacer pacer(50ms, 120000, 1200, t0, std::nullopt);
  ControllerMetrics m;
  m.congestion_window = 120000;
  Instant now = t0;
  for (auto _ : state) {
    if (auto d = pacer.delay(50ms, m, 1200, 1200, now)) {
      now += *d;
    } else {
      pacer.on_transmit(1200);
    }
    benchmark::DoNotOptimize(pacer.tokens());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacerDelayAndSend);

void BM_RttUpdate(benchmark::State& state) {
  RttEstimator rtt(333ms);
  int64_t i = 0;
  for (auto _ : state) {
    rtt.update(1ms, Duration(40'000'000 + (i++ & 0xfffff)));
    benchmark::DoNotOptimize(rtt.smoothed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RttUpdate);

}  // namespace

BENCHMARK_MAIN();
