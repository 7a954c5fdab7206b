/*
 * Pins down the state a connection keeps for one network path, from its creation through
 * validation, byte accounting and peer updates, and the timing of requests for a different ACK
 * delay. A path record starts either from configuration or from an earlier path whose congestion
 * state it inherits; challenges and their responses then decide whether it becomes validated. Time
 * enters as explicit instants counted from one fixed start, so deadlines and RTT samples compare
 * exactly and nothing sleeps. Tests that count log lines start the capture before the calls they
 * measure, since the counts are exact.
 */
#include "velk-proto/connection/path_data.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "velk-proto/config.hpp"

namespace path_data_test_file {

using namespace std::chrono_literals;
using namespace velk_proto::connection;
using common::IpAddr;
using common::SocketAddr;
using velk_proto::PathId;

namespace {

const Instant t0 = Instant::from_nanos(1'000'000'000'000);

// Parse results are dereferenced unchecked, so the arguments must be valid literals. Leaving out
// the local address leaves local_ip unset, which is a different state from any concrete address.
NetworkPath np(const char* remote, const char* local = nullptr) {
  NetworkPath p{*SocketAddr::parse(remote), std::nullopt};
  if (local) p.local_ip = *IpAddr::parse(local);
  return p;
}

// Builds a generation 0 path with MTU discovery permitted and no maximum from the peer, so a test
// starts from the configuration's own values unless it passes others.
PathData make_path(const NetworkPath& p = np("192.0.2.1:4433"), PathConfig config = {}) {
  return PathData::create(p, true, std::nullopt, t0, 0, config);
}

using common::testing::LogCapture;

}  // namespace

TEST(NetworkPath, DisplayForm) {
  EXPECT_EQ(np("192.0.2.1:4433").to_string(), "(local: <unspecified>, remote: 192.0.2.1:4433)");
  EXPECT_EQ(np("192.0.2.1:4433", "10.0.0.1").to_string(), "(local: 10.0.0.1, remote: 192.0.2.1:4433)");
  EXPECT_EQ(fmt::format("{}", np("[2001:db8::1]:443", "::1")), "(local: ::1, remote: [2001:db8::1]:443)");
}

// Equality is strict: a known local IP differs from an unset one. The looser check lets an unset
// local IP match, but two different known ones fail, and so does a differing remote port.
TEST(NetworkPath, EqualityAndProbableSameness) {
  EXPECT_EQ(np("192.0.2.1:1", "10.0.0.1"), np("192.0.2.1:1", "10.0.0.1"));
  EXPECT_NE(np("192.0.2.1:1", "10.0.0.1"), np("192.0.2.1:1"));
  EXPECT_TRUE(np("192.0.2.1:1").is_probably_same_path(np("192.0.2.1:1", "10.0.0.1")));
  EXPECT_FALSE(np("192.0.2.1:1", "10.0.0.2").is_probably_same_path(np("192.0.2.1:1", "10.0.0.1")));
  EXPECT_FALSE(np("192.0.2.1:2").is_probably_same_path(np("192.0.2.1:1")));
}

TEST(PathData, NewPathFromDefaults) {
  PathData p = make_path();
  EXPECT_EQ(p.network_path, np("192.0.2.1:4433"));
  EXPECT_EQ(p.current_mtu(), 1200);
  EXPECT_TRUE(p.mtud.is_enabled());
  EXPECT_EQ(p.controller->window(), 12000u);
  EXPECT_EQ(p.rtt.get(), 333ms);
  // With no sample yet the variance is half the initial RTT, 333 / 2 = 166.5 ms. The probe timeout
  // base follows as 333 + 4 × 166.5 = 999 ms, a figure the challenge retry and maximum PTO tests
  // reuse.
  EXPECT_EQ(p.rtt.var, 166500us);
  EXPECT_EQ(p.rtt.pto_base(), 999ms);
  EXPECT_EQ(p.pacer.capacity(), Pacer::optimal_capacity(12000, 333ms, 1200));
  EXPECT_FALSE(p.pacer.max_rate());
  EXPECT_FALSE(p.validated);
  EXPECT_TRUE(p.challenges.empty());
  // The counters are unsigned, so one zero sum checks all four at once.
  EXPECT_EQ(p.total_sent + p.total_recvd + p.in_flight_bytes + p.in_flight_ack_eliciting, 0u);
  EXPECT_FALSE(p.remote_status);
  EXPECT_FALSE(p.observed_address);
  EXPECT_FALSE(p.idle_timeout);
  EXPECT_TRUE(p.sending_ecn);
}

TEST(PathData, NewPathHonoursConfiguration) {
  PathConfig c;
  c.initial_mtu = 1400;
  c.min_mtu = 1250;
  c.max_pacing_rate = 10000;
  c.initial_rtt = 100ms;
  c.default_path_max_idle_timeout = 5s;
  c.default_path_keep_alive_interval = 1s;
  c.congestion_controller_factory = std::make_shared<CubicConfig>(30000);
  PathData p = PathData::create(np("192.0.2.1:1"), true, uint16_t(1300), t0, 7, c);
  EXPECT_EQ(p.generation, 7u);
  EXPECT_EQ(p.current_mtu(), 1300);  // the peer's maximum caps the configured 1400
  EXPECT_EQ(p.controller->window(), 30000u);
  // The pacer starts from the window capped by the rate: round(0.1 × 10000 / 1.25) = 800.
  EXPECT_EQ(p.pacer.capacity(), Pacer::optimal_capacity(800, 100ms, 1400));
  EXPECT_EQ(p.pacer.max_rate(), 10000u);
  EXPECT_EQ(p.rtt.get(), 100ms);
  EXPECT_EQ(p.idle_timeout, 5s);
  EXPECT_EQ(p.keep_alive_interval, 1s);

  // The same config is reused, so its discovery settings are still present here. Discovery is off
  // for q purely because the second argument of create forbids it.
  c.initial_mtu = 1000;  // below the minimum: the minimum wins
  PathData q = PathData::create(np("192.0.2.1:1"), false, std::nullopt, t0, 0, c);
  EXPECT_EQ(q.current_mtu(), 1250);
  EXPECT_FALSE(q.mtud.is_enabled());

  // The opposite case: the caller permits discovery but the config has no settings for it. Both
  // are needed before a path probes for a larger MTU.
  c.mtu_discovery.reset();
  EXPECT_FALSE(PathData::create(np("192.0.2.1:1"), true, std::nullopt, t0, 0, c).mtud.is_enabled());
}

TEST(PathData, NewPathFromTransportConfig) {
  velk_proto::TransportConfig tc;
  tc.initial_rtt = 200ms;
  tc.initial_mtu = 1350;
  tc.default_path_max_idle_timeout = 3s;
  PathData p = PathData::create(np("192.0.2.1:1"), true, std::nullopt, t0, 2, tc);
  EXPECT_EQ(p.rtt.get(), 200ms);
  EXPECT_EQ(p.current_mtu(), 1350);
  // The default window stays at 12000 although the initial MTU is 1350 here, so it is not simply
  // ten times the configured MTU.
  EXPECT_EQ(p.controller->window(), 12000u);
  EXPECT_EQ(p.idle_timeout, 3s);
  EXPECT_TRUE(p.mtud.is_enabled());
}

TEST(PathData, FromPreviousCarriesCongestionStateAndStartsUnvalidated) {
  PathData old = make_path();
  // Gives the old controller a history, so that the window comparison below is about carried state
  // and not about two fresh controllers.
  old.controller->on_congestion_event(t0 + 1s, t0, false, false, 1200, 1);
  // The first sample sets the smoothed RTT to 50 ms, which is the value the new path's pacer
  // capacity is computed from below.
  old.rtt.update(0ms, 50ms);
  old.validated = true;
  old.total_recvd = 5000;
  old.in_flight_bytes = 3000;
  old.first_packet_number = 4;
  old.challenges.push_back({1, t0, old.network_path});
  old.lost_challenge_count = 2;
  old.observed_address = std::pair{uint64_t(1), *SocketAddr::parse("198.51.100.1:1")};
  old.remote_status = std::pair{uint64_t(3), PathStatus::Backup};
  old.idle_timeout = 9s;
  old.reorder = ReorderThresholds{40, 1.5, t0};
  // Each probe is acknowledged as soon as it is offered, until discovery has nothing more to try.
  // That lifts the MTU from 1200 to 1452, a value the new path can have only by inheriting it.
  uint64_t pn = 0;
  while (auto size = old.mtud.poll_probe(t0, pn)) old.mtud.on_probe_acked(SpaceId::Data, pn++, *size);
  ASSERT_EQ(old.current_mtu(), 1452);

  PathData p = PathData::from_previous(np("192.0.2.9:5000"), old, t0 + 2s, 1);
  EXPECT_EQ(p.network_path, np("192.0.2.9:5000"));
  EXPECT_EQ(p.generation, 1u);
  EXPECT_EQ(p.controller->window(), old.controller->window());
  // The window is equal but the object is not: the controller must be duplicated, because a shared
  // one would let events on either path change the other's window.
  EXPECT_NE(p.controller.get(), old.controller.get());
  EXPECT_EQ(p.rtt.smoothed, old.rtt.smoothed);
  EXPECT_EQ(p.current_mtu(), 1452);
  EXPECT_EQ(p.pacer.capacity(), Pacer::optimal_capacity(old.controller->window(), 50ms, 1452));
  // Pacing time starts at the moment of the change, not at the old path's last use, so the time
  // before the change earns the new path no sending credit.
  EXPECT_EQ(p.pacer.prev(), t0 + 2s);
  // What was proven or counted for the old address says nothing about the new one, so validation,
  // byte totals and challenges start over. The peer's path status and the idle timeout do carry
  // over.
  EXPECT_FALSE(p.validated);
  EXPECT_EQ(p.total_recvd + p.total_sent + p.in_flight_bytes, 0u);
  EXPECT_FALSE(p.first_packet_number);
  EXPECT_TRUE(p.challenges.empty());
  EXPECT_EQ(p.lost_challenge_count, 0u);
  EXPECT_FALSE(p.observed_address);
  EXPECT_EQ(p.remote_status, old.remote_status);
  EXPECT_EQ(p.idle_timeout, 9s);
  // How far the old network path reordered does not carry over.
  EXPECT_FALSE(p.reorder.raised());
  EXPECT_EQ(p.reorder.packet_threshold(3), 3u);
}

TEST(PathData, AntiAmplificationBudget) {
  LogCapture& logs = LogCapture::start();
  PathData p = make_path();
  // Three bytes may be sent for each one received: 3 × 1200 = 3600.
  p.increase_amplification_budget(1200);
  EXPECT_EQ(p.anti_amplification_budget(), 3600u);
  p.decrease_amplification_budget(3600);
  EXPECT_EQ(p.anti_amplification_budget(), 0u);
  // The budget is already spent, yet these bytes still enter the sent total, which becomes 3700.
  // The remaining budget is clamped at zero instead of wrapping around.
  p.decrease_amplification_budget(100);  // never below zero
  EXPECT_EQ(p.anti_amplification_budget(), 0u);
  EXPECT_EQ(logs.count("anti amplification budget increased"), 1u);
  EXPECT_EQ(logs.count("anti amplification budget decreased"), 2u);
  EXPECT_EQ(logs.count("anti_amplification_budget=3600"), 1u);
  EXPECT_EQ(logs.count("network_path=(local: <unspecified>, remote: 192.0.2.1:4433)"), 3u);
  // Validated paths count silently; the totals saturate.
  p.validated = true;
  p.increase_amplification_budget(UINT64_MAX);
  p.increase_amplification_budget(1);
  EXPECT_EQ(p.total_recvd, UINT64_MAX);
  // Tripling the received total saturates at UINT64_MAX as well, and the 3700 bytes sent earlier
  // are then subtracted.
  EXPECT_EQ(p.anti_amplification_budget(), UINT64_MAX - 3700);
  EXPECT_EQ(logs.lines().size(), 3u);
}

// The base is the 999 ms probe timeout, doubled per lost challenge: 999, 1998, then 3996, which is
// cut to 2 s.
TEST(PathData, ChallengeRetryIntervalDoublesUpToTwoSeconds) {
  PathData p = make_path();
  const Duration want[] = {999ms, 1998ms, 2s, 2s};
  for (uint32_t lost = 0; lost < 4; ++lost) {
    p.lost_challenge_count = lost;
    EXPECT_EQ(p.challenge_retry_interval(), want[lost]) << lost;
  }
  // Doubling this many times would overflow any integer duration, and a plain shift by that count
  // is undefined, so the cap has to hold without computing the full product.
  p.lost_challenge_count = UINT32_MAX;
  EXPECT_EQ(p.challenge_retry_interval(), 2s);
}

TEST(PathData, NextChallengeDeadlineAndClear) {
  PathData p = make_path();
  EXPECT_FALSE(p.next_challenge_deadline());
  p.challenges.push_back({1, t0 + 100ms, p.network_path});
  // Pushed second but sent first. The deadline is taken from the earliest send time, t0 + 999 ms,
  // not from the order in the list.
  p.challenges.push_back({2, t0, p.network_path});
  EXPECT_EQ(p.next_challenge_deadline(), t0 + 999ms);
  p.send_new_challenge = true;
  p.lost_challenge_count = 3;
  p.clear_challenges();
  EXPECT_FALSE(p.next_challenge_deadline());
  EXPECT_FALSE(p.send_new_challenge);
  EXPECT_EQ(p.lost_challenge_count, 0u);
}

TEST(PathData, PathResponseValidatesAndSeedsRtt) {
  LogCapture& logs = LogCapture::start();
  PathData p = make_path(np("192.0.2.1:4433", "10.0.0.1"));
  // A challenge recorded without a local IP still matches the path.
  p.challenges.push_back({42, t0, np("192.0.2.1:4433")});
  p.challenges.push_back({43, t0, np("192.0.2.1:4433")});
  p.lost_challenge_count = 1;
  // An unknown token must leave the challenges alone, otherwise the genuine answer to 42 on the
  // next line could no longer validate the path.
  EXPECT_EQ(p.on_path_response(t0 + 60ms, 7), OnPathResponse(PathResponseUnknown{}));
  EXPECT_EQ(p.on_path_response(t0 + 60ms, 42), OnPathResponse(PathResponseValidated{}));
  EXPECT_TRUE(p.validated);
  EXPECT_TRUE(p.challenges.empty());
  EXPECT_EQ(p.lost_challenge_count, 0u);
  EXPECT_EQ(p.rtt.latest, 60ms);
  // The response time is used like an initial estimate: the variance is half of it, 60 / 2 = 30
  // ms, and the smoothed value stays unset, so the sample does not count as a regular RTT update.
  EXPECT_EQ(p.rtt.var, 30ms);
  EXPECT_EQ(p.rtt.min, 60ms);
  EXPECT_FALSE(p.rtt.smoothed);
  EXPECT_EQ(logs.count("new path validated"), 1u);
  // Already answered: unknown now.
  EXPECT_EQ(p.on_path_response(t0 + 70ms, 43), OnPathResponse(PathResponseUnknown{}));
}

TEST(PathData, PathResponseForThePreviousNetworkPath) {
  PathData p = make_path(np("192.0.2.1:4433"));
  p.challenges.push_back({1, t0, np("192.0.2.1:4433")});
  p.challenges.push_back({2, t0, np("192.0.2.1:4433")});
  // The peer moved; a challenge went out on the new network path too.
  p.network_path = np("198.51.100.7:5000");
  p.challenges.push_back({3, t0 + 10ms, p.network_path});
  // Token 1 was sent to the old address, so its answer proves nothing about the current one. Both
  // challenges for the old address are dropped, the one for the new address stays, a fresh
  // challenge is requested, and the RTT keeps its initial 333 ms.
  auto r = p.on_path_response(t0 + 50ms, 1);
  EXPECT_EQ(r, OnPathResponse(PathResponseOtherNetworkPath{np("192.0.2.1:4433"), np("198.51.100.7:5000")}));
  EXPECT_FALSE(p.validated);
  ASSERT_EQ(p.challenges.size(), 1u);
  EXPECT_EQ(p.challenges[0].token, 3u);
  EXPECT_TRUE(p.send_new_challenge);
  EXPECT_EQ(p.rtt.latest, 333ms);
}

TEST(PathData, PendingResponsesOnePerRemoteAtMost32) {
  LogCapture& logs = LogCapture::start();
  PathResponses pending;
  const NetworkPath a = np("192.0.2.1:1");
  // Arguments after the list are packet number, token, source path and received bytes. Bytes add
  // up per remote, 50 + 60 = 110, whichever token is kept.
  PathData::on_path_challenge(pending, 10, 100, a, 50);
  PathData::on_path_challenge(pending, 9, 99, a, 60);  // older packet: ignored, its bytes count
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.entries()[0].token, 100u);
  EXPECT_EQ(pending.entries()[0].received, 110u);
  PathData::on_path_challenge(pending, 11, 101, np("192.0.2.1:1", "10.0.0.1"), 0);  // same remote: replaced
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.entries()[0].token, 101u);
  EXPECT_EQ(pending.entries()[0].packet_number, 11u);
  EXPECT_EQ(pending.entries()[0].received, 110u);  // not yet answered: what came before still counts
  // Ports 2 to 40 add 39 remotes to the one already pending, 40 in total. The list holds 32, so
  // the last 8 challenges are dropped and logged.
  for (uint16_t port = 2; port <= 40; ++port)
    PathData::on_path_challenge(pending, 20 + port, port, NetworkPath{SocketAddr(IpAddr::v4(192, 0, 2, 1), port), {}}, 40);
  EXPECT_EQ(pending.size(), PathResponses::kMaxEntries);
  EXPECT_EQ(logs.count("ignoring excessive PATH_CHALLENGE"), 40u - 32u);
}

TEST(PathData, PopPendingResponseOnlyOffPath) {
  PathResponses pending;
  const NetworkPath current = np("192.0.2.1:1", "10.0.0.1");
  PathData::on_path_challenge(pending, 1, 11, np("198.51.100.1:1"), 40);
  PathData::on_path_challenge(pending, 2, 12, current, 40);
  // Only the newest entry is examined. While that one belongs to the current path, the call
  // returns nothing and removes nothing, even though an off-path entry waits behind it; taking the
  // on-path response first uncovers it.
  EXPECT_FALSE(PathData::pop_pending_response(pending, current));  // the last one is on path
  EXPECT_EQ(pending.size(), 2u);
  auto on = pending.pop_on_path(current);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->token, 12u);
  auto off = PathData::pop_pending_response(pending, current);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->token, 11u);
  EXPECT_EQ(off->network_path, np("198.51.100.1:1"));
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(PathData::pop_pending_response(pending, current));
}

TEST(PathData, PathStatusSequenceRules) {
  LogCapture& logs = LogCapture::start();
  PathData p = make_path();
  struct Step {
    PathStatus status;
    uint64_t seq;
    uint64_t want_seq;
    PathStatus want_status;
    // Log counts are running totals since the capture began, not per step, so the order of the
    // rows matters. A status is accepted only with a strictly higher sequence number, and a change
    // is logged only if the value differs from the stored one.
    std::size_t want_debug, want_ignored;
  };
  const Step steps[] = {
      {PathStatus::Backup, 5, 5, PathStatus::Backup, 1, 0},
      {PathStatus::Available, 5, 5, PathStatus::Backup, 1, 1},     // same sequence: ignored
      {PathStatus::Backup, 6, 6, PathStatus::Backup, 1, 1},        // stored, no change reported
      {PathStatus::Available, 4, 6, PathStatus::Backup, 1, 2},     // older: ignored
      {PathStatus::Available, 9, 9, PathStatus::Available, 2, 2},
  };
  for (const Step& s : steps) {
    p.on_path_status(s.status, s.seq);
    ASSERT_TRUE(p.remote_status);
    EXPECT_EQ(p.remote_status->first, s.want_seq);
    EXPECT_EQ(p.remote_status->second, s.want_status);
    EXPECT_EQ(logs.count("remote changed path status"), s.want_debug) << s.seq;
    EXPECT_EQ(logs.count("ignoring path status update"), s.want_ignored) << s.seq;
  }
  EXPECT_EQ(logs.count("status=Backup seq=5"), 1u);
}

TEST(PathData, ObservedAddressSequenceRules) {
  PathData p = make_path();
  const SocketAddr a = *SocketAddr::parse("203.0.113.5:7000"), b = *SocketAddr::parse("203.0.113.6:7000");
  struct Step {
    uint64_t seq;
    SocketAddr addr;
    // The address to report, set only when an accepted update differs from the stored address. The
    // sequence number can advance without a report.
    std::optional<SocketAddr> want;
    uint64_t want_seq;
  };
  const Step steps[] = {
      {3, a, a, 3},
      {3, b, std::nullopt, 3},  // not newer
      {2, b, std::nullopt, 3},
      {5, a, std::nullopt, 5},  // same address: only the sequence number moves
      {6, b, b, 6},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(p.observed_address_update(s.seq, s.addr), s.want) << s.seq;
    EXPECT_EQ(p.observed_address->first, s.want_seq);
  }
  EXPECT_EQ(p.observed_address->second, b);
}

TEST(PathData, RemoveInFlightFindsTheRecordByGeneration) {
  PathState st{make_path(), std::nullopt};
  st.data.generation = 2;
  st.data.in_flight_bytes = 5000;
  st.data.in_flight_ack_eliciting = 3;
  PathData old = make_path();
  old.generation = 1;
  old.in_flight_bytes = 1000;
  old.in_flight_ack_eliciting = 1;
  st.prev.emplace(std::move(old), velk_proto::ConnectionId());
  // The packet's generation selects the record: 2 is the current path, giving 5000 - 1200 = 3800
  // bytes and one ack-eliciting packet fewer, while 1 is the previous path. Charging the wrong
  // record would distort the other path's in-flight count.
  st.remove_in_flight(2, 1200, true);
  EXPECT_EQ(st.data.in_flight_bytes, 3800u);
  EXPECT_EQ(st.data.in_flight_ack_eliciting, 2u);
  st.remove_in_flight(1, 1000, true);
  EXPECT_EQ(st.prev->first.in_flight_bytes, 0u);
  EXPECT_EQ(st.prev->first.in_flight_ack_eliciting, 0u);
  st.remove_in_flight(0, 1000, true);  // a generation that is gone: nothing
  EXPECT_EQ(st.data.in_flight_bytes, 3800u);
  st.remove_in_flight(2, 10000, false);  // saturates rather than wrapping
  EXPECT_EQ(st.data.in_flight_bytes, 0u);
}

TEST(PathData, MinRttAndMaxPtoOverPaths) {
  PathTable paths;
  paths.emplace(PathId(0), PathState{make_path(), std::nullopt});
  paths.emplace(PathId(1), PathState{make_path(np("192.0.2.2:1")), std::nullopt});
  paths.at(PathId(1)).data.rtt.update(0ms, 40ms);
  // The second argument takes part in the minimum, so passing the largest duration leaves the
  // result to the paths: 333 ms for the unsampled one against 40 ms. A lower argument wins, as
  // with 10 ms next.
  EXPECT_EQ(paths_min_rtt(paths, Duration::max()), 40ms);
  EXPECT_EQ(paths_min_rtt(paths, 10ms), 10ms);
  // The caller supplies the per-path PTO. Path 1 gives 40 + 4 × 20 = 120 ms and path 0 gives 999
  // ms, so path 0 decides unless the starting value is larger.
  auto pto = [](PathId, const PathState& s, SpaceId) { return s.data.rtt.pto_base(); };
  EXPECT_EQ(paths_max_pto(paths, SpaceId::Data, 0ms, pto), 999ms);
  EXPECT_EQ(paths_max_pto(paths, SpaceId::Data, 5s, pto), 5s);
}

TEST(PathData, PacingDelayUsesThePathsOwnState) {
  PathData p = make_path();
  const uint64_t cap = p.pacer.capacity();
  EXPECT_FALSE(p.pacing_delay(cap, t0));
  // Spends the whole burst allowance. No time passes before the next query at t0, so nothing is
  // refilled and even one 1200-byte packet has to wait.
  p.pacer.on_transmit(cap);
  EXPECT_TRUE(p.pacing_delay(1200, t0));
}

TEST(AckDelayState, MaxAckDelayIsTheLargerOfPeerAndRequested) {
  AckDelayState s;
  s.peer_max_ack_delay = 25ms;
  EXPECT_EQ(s.max_ack_delay(), 25ms);
  s.last_requested = 40ms;
  EXPECT_EQ(s.max_ack_delay(), 40ms);
  // A request below the peer's announced delay does not lower the result, which stays at 25 ms.
  s.last_requested = 10ms;
  EXPECT_EQ(s.max_ack_delay(), 25ms);
}

TEST(AckDelayState, RequestOutdatedTable) {
  struct Case {
    std::optional<Duration> last_requested;
    Duration min_rtt;
    std::optional<Duration> configured;
    std::optional<uint64_t> peer_min_us;
    bool want;
  };
  // The desired delay is the configured one, or the peer's own if unset, held between the peer's
  // minimum and max(min RTT, 25 ms). It is then compared with the last request, or with the peer's
  // 25 ms if there was none. The 29 ms and 31 ms rows bracket the relative change that makes a new
  // frame worthwhile.
  const Case cases[] = {
      {std::nullopt, 50ms, std::nullopt, std::nullopt, false},  // wants the peer's 25 ms again
      {25ms, 50ms, 29ms, std::nullopt, false},                  // +16 %: not worth a frame
      {25ms, 50ms, 31ms, std::nullopt, true},                   // +24 %
      {25ms, 10ms, 100ms, std::nullopt, false},                 // clamped to max(10 ms, 25 ms)
      {25ms, 200ms, 100ms, std::nullopt, true},                 // clamp at 200 ms leaves 100 ms
      {25ms, 50ms, 1ms, 15000, true},                           // raised to the peer's 15 ms: -40 %
      {15ms, 50ms, 1ms, 15000, false},
  };
  for (const Case& c : cases) {
    AckDelayState s;
    s.peer_max_ack_delay = 25ms;
    // A sequence number of 0 would mean that no frame has gone out yet, which makes one due
    // regardless of the delays and would hide the comparison under test.
    s.next_outgoing_sequence_number = 1;
    s.last_requested = c.last_requested;
    EXPECT_EQ(s.request_outdated(c.min_rtt, c.configured, c.peer_min_us), c.want)
        << c.min_rtt.count() << " " << (c.configured ? c.configured->count() : -1);
  }
}

TEST(AckDelayState, FirstFrameIsAlwaysDue) {
  AckDelayState s;
  EXPECT_TRUE(s.request_outdated(50ms, std::nullopt, std::nullopt));
  EXPECT_EQ(s.on_frame_sent(25ms), 0u);
  EXPECT_EQ(s.on_frame_sent(30ms), 1u);
  EXPECT_EQ(s.last_requested, 30ms);
  EXPECT_EQ(s.next_outgoing_sequence_number, 2u);
  // Once the sequence numbers are used up no further frame can be numbered, so the call returns no
  // value.
  s.next_outgoing_sequence_number = AckDelayState::kMaxSequenceNumber + 1;
  EXPECT_FALSE(s.on_frame_sent(30ms));
}

// A client may announce a min_ack_delay far above max(min RTT, 25 ms); the server must go on
// and ask for the peer's minimum instead of treating the inverted range as a broken invariant.
TEST(AckDelayState, PeerMinAckDelayAboveUpperBoundDoesNotAbort) {
  AckDelayState s;
  s.peer_max_ack_delay = 100ms;
  s.next_outgoing_sequence_number = 1;
  s.last_requested = 25ms;
  const uint64_t peer_min_us = 100'000;  // 100 ms, on a 10 ms path
  // The upper bound is max(10, 25) = 25 ms, below the lower bound of 100 ms. std::clamp requires
  // the bounds in order, so this case needs its own handling, and the peer's minimum wins, also
  // over the configured 5 ms below.
  EXPECT_EQ(s.desired_delay(10ms, std::nullopt, peer_min_us), 100ms);
  EXPECT_TRUE(s.request_outdated(10ms, std::nullopt, peer_min_us));
  EXPECT_EQ(s.desired_delay(10ms, 5ms, peer_min_us), 100ms);
  // The largest value the transport parameters allow, and beyond.
  EXPECT_EQ(s.desired_delay(10ms, std::nullopt, 16'383'000), 16383ms);
  // A minimum this large must not turn into a negative or small duration when microseconds are
  // converted, or the request would look up to date.
  EXPECT_TRUE(s.request_outdated(0ms, std::nullopt, UINT64_MAX));
  s.last_requested = 100ms;
  // After 100 ms has been requested the desired value equals it, so the inverted range does not
  // cause the same request to be sent repeatedly.
  EXPECT_FALSE(s.request_outdated(10ms, std::nullopt, peer_min_us));
}

}  // namespace path_data_test_file
