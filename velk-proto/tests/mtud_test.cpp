#include "velk-proto/connection/mtud.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace mtud_test_file {

using namespace std::chrono_literals;
using namespace velk_proto::connection;

namespace {

const Instant t0 = Instant::from_nanos(1'000'000'000'000);

MtuDiscovery fresh(std::optional<uint16_t> peer_max = std::nullopt) {
  return MtuDiscovery::enabled(1200, peer_max, MtuDiscoveryConfig{}, 1200);
}

// Polls and acknowledges every probe; returns the probe sizes in order.
std::vector<uint16_t> run_search(MtuDiscovery& m, Instant now, uint64_t& pn) {
  std::vector<uint16_t> sizes;
  while (auto size = m.poll_probe(now, pn)) {
    sizes.push_back(*size);
    EXPECT_TRUE(m.on_probe_acked(SpaceId::Data, pn, *size));
    ++pn;
  }
  return sizes;
}

}  // namespace

TEST(MtuDiscovery, DefaultSearchConvergesOnTheUpperBound) {
  MtuDiscovery m = fresh();
  uint64_t pn = 10;
  EXPECT_EQ(run_search(m, t0, pn), (std::vector<uint16_t>{1326, 1389, 1420, 1452}));
  EXPECT_EQ(m.current_mtu(), 1452);
  ASSERT_TRUE(std::holds_alternative<MtuDiscovery::Complete>(*m.state()));
  EXPECT_EQ(std::get<MtuDiscovery::Complete>(*m.state()).search_again_at, t0 + 600s);
  // Nothing before the interval; the repeated search at 600 s finds nothing more to probe.
  EXPECT_FALSE(m.poll_probe(t0 + 599s, pn));
  EXPECT_FALSE(m.poll_probe(t0 + 600s, pn));
  EXPECT_EQ(std::get<MtuDiscovery::Complete>(*m.state()).search_again_at, t0 + 1200s);
}

TEST(MtuDiscovery, ProbeInFlightBlocksFurtherProbes) {
  MtuDiscovery m = fresh();
  ASSERT_EQ(m.poll_probe(t0, 1), 1326);
  EXPECT_EQ(m.in_flight_probe(), 1u);
  EXPECT_FALSE(m.poll_probe(t0, 2));
  // Acknowledgements of other spaces or packets do not count as the probe.
  EXPECT_FALSE(m.on_probe_acked(SpaceId::Handshake, 1, 1326));
  EXPECT_FALSE(m.on_probe_acked(SpaceId::Data, 2, 1200));
  EXPECT_EQ(m.current_mtu(), 1200);
}

TEST(MtuDiscovery, ThreeLossesLowerTheUpperBound) {
  MtuDiscovery m = fresh();
  ASSERT_EQ(m.poll_probe(t0, 1), 1326);
  m.on_probe_lost();
  EXPECT_EQ(m.lost_probe_count(), 1u);
  ASSERT_EQ(m.poll_probe(t0, 2), 1326);
  m.on_probe_lost();
  ASSERT_EQ(m.poll_probe(t0, 3), 1326);
  m.on_probe_lost();
  // 1326 failed: the search goes on between 1200 and 1325.
  ASSERT_EQ(m.poll_probe(t0, 4), (1200 + 1325) / 2);
  const auto& s = std::get<MtuDiscovery::Searching>(*m.state());
  EXPECT_EQ(s.upper, 1325);
  EXPECT_EQ(s.lower, 1200);
  EXPECT_EQ(m.current_mtu(), 1200);
}

TEST(MtuDiscovery, PeerMaximumCapsEveryProbe) {
  MtuDiscovery m = fresh(1350);
  uint64_t pn = 0;
  auto sizes = run_search(m, t0, pn);
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 1350);
  EXPECT_EQ(sizes.back(), 1350);
  EXPECT_EQ(m.current_mtu(), 1350);
}

TEST(MtuDiscovery, PeerMaximumBelowCurrentMtuLowersIt) {
  MtuDiscovery m = MtuDiscovery::enabled(1400, 1300, MtuDiscoveryConfig{}, 1200);
  EXPECT_EQ(m.current_mtu(), 1300);
  EXPECT_FALSE(m.poll_probe(t0, 0));  // lower = upper = 1300: nothing to search
}

TEST(MtuDiscovery, ConvergesOnTheLargestProbeThePathCarries) {
  for (uint16_t path_mtu : {1200, 1300, 1350, 1452, 1500}) {
    MtuDiscovery m = fresh();
    uint64_t pn = 0;
    uint16_t largest_acked = 1200;
    int probes = 0;
    while (auto size = m.poll_probe(t0, pn)) {
      ASSERT_LT(++probes, 64);
      if (*size <= path_mtu) {
        EXPECT_TRUE(m.on_probe_acked(SpaceId::Data, pn, *size));
        largest_acked = std::max(largest_acked, *size);
      } else {
        m.on_probe_lost();
      }
      ++pn;
    }
    EXPECT_EQ(m.current_mtu(), largest_acked) << path_mtu;
    EXPECT_LE(m.current_mtu(), path_mtu);
    // Within the search's resolution of the best reachable size.
    EXPECT_LT(std::min<int>(path_mtu, 1452) - m.current_mtu(), 2 * 20) << path_mtu;
    EXPECT_TRUE(std::holds_alternative<MtuDiscovery::Complete>(*m.state()));
  }
}

// A path keeps the settings' durations in whole milliseconds: a search never comes back sooner
// than asked, and a huge interval stays huge rather than wrapping.
TEST(MtuDiscovery, SettingsKeepTheirDurationsInWholeMilliseconds) {
  struct Case {
    Duration given, kept;
  };
  for (const Case& c : {Case{600s, 600s}, Case{1500us, 2ms}, Case{Duration::zero(), Duration::zero()},
                        Case{Duration(-5), Duration::zero()}, Case{std::chrono::hours(24 * 365), std::chrono::milliseconds(UINT32_MAX)}}) {
    MtuDiscoveryConfig cfg;
    cfg.interval = c.given;
    cfg.black_hole_cooldown = c.given;
    cfg.upper_bound = 1400;
    MtuDiscovery m = MtuDiscovery::enabled(1200, std::nullopt, cfg, 1200);
    auto kept = m.config();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->interval, c.kept) << c.given.count();
    EXPECT_EQ(kept->black_hole_cooldown, c.kept) << c.given.count();
    EXPECT_EQ(kept->upper_bound, 1400);
    EXPECT_EQ(kept->minimum_change, cfg.minimum_change);
  }
  // The repeated search waits the whole rounded interval.
  MtuDiscoveryConfig cfg;
  cfg.interval = 1500us;
  MtuDiscovery m = MtuDiscovery::enabled(1200, std::nullopt, cfg, 1200);
  uint64_t pn = 0;
  run_search(m, t0, pn);
  ASSERT_TRUE(std::holds_alternative<MtuDiscovery::Complete>(*m.state()));
  EXPECT_EQ(std::get<MtuDiscovery::Complete>(*m.state()).search_again_at, t0 + 2ms);
  EXPECT_FALSE(MtuDiscovery::disabled(1300, 1200).config());
}

TEST(MtuDiscovery, DisabledNeverProbes) {
  MtuDiscovery m = MtuDiscovery::disabled(1300, 1200);
  EXPECT_FALSE(m.is_enabled());
  EXPECT_FALSE(m.poll_probe(t0, 0));
  EXPECT_EQ(m.current_mtu(), 1300);
  EXPECT_FALSE(m.on_probe_acked(SpaceId::Data, 0, 1300));
}

TEST(BlackHoleDetector, FourSuspiciousBurstsFallBackToTheBaseMtu) {
  MtuDiscovery m = fresh();
  uint64_t pn = 0;
  run_search(m, t0, pn);
  ASSERT_EQ(m.current_mtu(), 1452);
  // Bursts of 1400-byte packets, separated in packet-number space, nothing large acknowledged.
  for (int burst = 0; burst < 4; ++burst) {
    m.on_non_probe_lost(100 + burst * 10, 1400);
    m.on_non_probe_lost(101 + burst * 10, 1400);
    EXPECT_EQ(m.on_burst_end(t0 + 1s), burst == 3) << burst;
  }
  EXPECT_EQ(m.current_mtu(), 1200);
  ASSERT_TRUE(std::holds_alternative<MtuDiscovery::Complete>(*m.state()));
  EXPECT_EQ(std::get<MtuDiscovery::Complete>(*m.state()).search_again_at, t0 + 1s + 60s);
  EXPECT_FALSE(m.poll_probe(t0 + 60s, 200));
  EXPECT_EQ(m.poll_probe(t0 + 61s, 200), 1326);
}

TEST(BlackHoleDetector, LossesOfBaseSizedPacketsNeverCount) {
  BlackHoleDetector d(1200);
  for (uint64_t i = 0; i < 20; ++i) {
    d.on_lost(i * 3, 1200);
    d.on_lost(i * 3 + 1, 1400);  // the burst's smallest packet is 1200
    EXPECT_FALSE(d.on_burst_end());
  }
  EXPECT_EQ(d.suspicious_count(), 0u);
}

TEST(BlackHoleDetector, LargerPacketAcknowledgedAfterTheBurstClearsSuspicion) {
  BlackHoleDetector d(1200);
  d.on_lost(5, 1400);
  EXPECT_FALSE(d.on_burst_end());
  EXPECT_EQ(d.suspicious_count(), 1u);
  // A 1450-byte packet got through: bursts of smaller sizes were not a black hole.
  d.on_non_probe_acked(9, 1450);
  EXPECT_EQ(d.suspicious_count(), 0u);
  // A burst before that acknowledged packet, of packets no larger, is not suspicious either.
  d.on_lost(7, 1420);
  EXPECT_FALSE(d.on_burst_end());
  EXPECT_EQ(d.suspicious_count(), 0u);
  // One after it is.
  d.on_lost(12, 1420);
  EXPECT_FALSE(d.on_burst_end());
  EXPECT_EQ(d.suspicious_count(), 1u);
}

TEST(BlackHoleDetector, ConsecutiveLossesFormOneBurst) {
  BlackHoleDetector d(1200);
  for (uint64_t pn = 0; pn < 10; ++pn) d.on_lost(pn, 1400);
  EXPECT_FALSE(d.on_burst_end());
  EXPECT_EQ(d.suspicious_count(), 1u);
  // Gaps split bursts within one loss event.
  d.on_lost(20, 1400);
  d.on_lost(22, 1400);
  d.on_lost(24, 1400);
  EXPECT_TRUE(d.on_burst_end());
  EXPECT_EQ(d.suspicious_count(), 0u);
}

}  // namespace mtud_test_file
