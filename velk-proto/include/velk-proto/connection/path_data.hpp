#pragma once
// The record of one network path of a connection: round-trip estimate, congestion controller,
// pacer, MTU discovery, anti-amplification totals, path validation and the peer's path status and
// observed address; the path table with its helpers; the connection's ACK-delay bookkeeping.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "velk-proto/connection/congestion.hpp"
#include "velk-proto/connection/cubic.hpp"
#include "velk-proto/connection/mtud.hpp"
#include "velk-proto/connection/pacing.hpp"
#include "velk-proto/connection/paths.hpp"
#include "velk-proto/connection/rtt.hpp"
#include "velk-proto/connection/space_id.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/path_map.hpp"
#include "common/slim_optional.hpp"
#include "common/slim_vec.hpp"

// A packet number with its space: the number is never 2^64 - 1.
template <>
struct common::SlimNone<std::pair<velk_proto::connection::SpaceId, uint64_t>> {
  using Value = std::pair<velk_proto::connection::SpaceId, uint64_t>;
  static constexpr Value value{velk_proto::connection::SpaceId::Initial, UINT64_MAX};
  static constexpr bool is_none(const Value& v) noexcept { return v.second == UINT64_MAX; }
};

namespace velk_proto::connection {

// The transport settings a path record is built from, with the transport configuration's
// defaults. `from` copies them out of any record with the same field names.
struct PathConfig {
  Duration initial_rtt = std::chrono::milliseconds(333);
  uint16_t initial_mtu = 1200;
  uint16_t min_mtu = 1200;
  std::optional<MtuDiscoveryConfig> mtu_discovery = MtuDiscoveryConfig{};
  std::optional<uint64_t> max_pacing_rate;  // bytes per second
  std::shared_ptr<const ControllerFactory> congestion_controller_factory = std::make_shared<CubicConfig>();
  std::optional<Duration> default_path_max_idle_timeout;
  std::optional<Duration> default_path_keep_alive_interval;

  template <typename TransportConfig>
  static PathConfig from(const TransportConfig& c) {
    PathConfig p;
    p.initial_rtt = c.initial_rtt;
    p.initial_mtu = c.initial_mtu;
    p.min_mtu = c.min_mtu;
    p.mtu_discovery = c.mtu_discovery;
    p.max_pacing_rate = c.max_pacing_rate;
    p.congestion_controller_factory = c.congestion_controller_factory;
    p.default_path_max_idle_timeout = c.default_path_max_idle_timeout;
    p.default_path_keep_alive_interval = c.default_path_keep_alive_interval;
    return p;
  }
};

// PATH_CHALLENGEs received and still to be answered (kept by the path's Data-space number space):
// at most 32, one per remote address, most recent last.
class PathResponses {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  struct Entry {
    uint64_t packet_number;
    uint64_t token;
    NetworkPath network_path;
    // Bytes of the datagrams that brought this remote's challenges since it was last answered:
    // an answer to an address not validated may be at most three times as large.
    uint64_t received = 0;
  };

  // Records a challenge to answer, which came in a datagram of `received` bytes (0 when another
  // challenge of the same datagram was already counted); an older challenge from a remote already
  // answered is ignored (its bytes still count), and a 33rd remote is dropped.
  void push(uint64_t packet_number, uint64_t token, const NetworkPath& network_path, uint64_t received);
  // The most recent entry when it was received on another network path than `current` (it then
  // goes out in a datagram of its own); an entry for the current path stays.
  std::optional<Entry> pop_off_path(const NetworkPath& current);
  // The most recent entry for the current network path.
  std::optional<Entry> pop_on_path(const NetworkPath& current);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const common::SlimVec<Entry>& entries() const { return entries_; }

 private:
  common::SlimVec<Entry> entries_;  // a word: nearly always empty
};

// What a PATH_RESPONSE meant for the path.
struct PathResponseUnknown {
  bool operator==(const PathResponseUnknown&) const = default;
};
struct PathResponseValidated {
  bool operator==(const PathResponseValidated&) const = default;
};
struct PathResponseOtherNetworkPath {
  NetworkPath sent_on;  // where the answered challenge went
  NetworkPath current;
  bool operator==(const PathResponseOtherNetworkPath&) const = default;
};
using OnPathResponse = std::variant<PathResponseUnknown, PathResponseValidated, PathResponseOtherNetworkPath>;

struct SentChallenge {
  uint64_t token;
  Instant sent_at;
  NetworkPath network_path;
};

// The losses behind the controller's reductions of the window since it last saved the state to
// return to: the reductions were spurious when every packet of the episode turns out to have
// arrived after all, and are then undone. Losses found while an episode is open join it, so that
// an undo returns to the state before its first reduction.
struct CongestionEpisode {
  uint64_t id = 0;           // 0 before the first episode
  uint64_t outstanding = 0;  // its lost packets not acknowledged since
  bool undoable = false;     // no real loss or CE mark seen in it yet

  bool open() const { return undoable && outstanding > 0; }
};

// Loss-detection thresholds raised for a path whose packets arrive out of order: a packet that was
// declared lost and arrives after all shows how far (in packets and in time) the path reorders.
// Zero means the configured value. Reordering may have been passing, and a raised threshold finds
// real losses late, so the excess over the configured values halves after every
// `kDecayRoundTrips` round trips without a spurious loss, and is gone once below one packet and
// 1/64 of the RTT.
struct ReorderThresholds {
  static constexpr uint64_t kMaxPackets = 1024;
  static constexpr double kMaxTimeFactor = 2.0;
  static constexpr uint32_t kDecayRoundTrips = 16;
  uint64_t packets = 0;
  double time_factor = 0;
  // Start of the current decay period: the last spurious loss or the last halving.
  Instant since{};

  uint64_t packet_threshold(uint64_t configured) const { return std::max(configured, packets); }
  double time_threshold(double configured) const { return std::max(configured, time_factor); }
  bool raised() const { return packets != 0 || time_factor != 0; }
  // Applies the halvings due by `now` for a round trip of `rtt`.
  void decay(Instant now, Duration rtt, uint64_t configured_packets, double configured_time);
};

struct PathData {
  NetworkPath network_path;
  uint64_t generation = 0;
  Pacer pacer;
  MtuDiscovery mtud;
  std::unique_ptr<Controller> controller;
  RttEstimator rtt;

  // Sent on this path and not yet acknowledged, lost or forgotten.
  uint64_t in_flight_bytes = 0;
  uint64_t in_flight_ack_eliciting = 0;
  common::SlimOptional<uint64_t> first_packet_number;

  // Anti-amplification totals (saturating).
  uint64_t total_sent = 0;
  uint64_t total_recvd = 0;

  // Outstanding PATH_CHALLENGEs we sent: a one-word list, as nearly every path has none.
  common::SlimVec<SentChallenge> challenges;

  // Boxed: only PATH_STATUS and OBSERVED_ADDRESS frames touch them, which most peers never send.
  common::BoxedOptional<std::pair<uint64_t, PathStatus>> remote_status;            // (sequence number, status)
  common::BoxedOptional<std::pair<uint64_t, common::SocketAddr>> observed_address;  // (sequence number, address)

  common::SlimOptional<Duration> idle_timeout;
  common::SlimOptional<Duration> keep_alive_interval;

  // Read and written by the connection engine.
  uint64_t local_status_seq = 0;
  common::SlimOptional<std::pair<SpaceId, uint64_t>> first_packet_after_rtt_sample;
  CongestionEpisode congestion_episode;
  ReorderThresholds reorder;

  // The small fields last, in one padded word rather than one each: the connection keeps the
  // first path's record in its own.
  uint32_t lost_challenge_count = 0;
  uint32_t pto_count = 0;
  bool validated = false;
  bool send_new_challenge = false;
  PathStatus local_status = PathStatus::Available;
  bool app_limited = false;
  bool sending_ecn = true;
  bool permit_idle_reset = true;
  bool observed_address_report_pending = false;

  static PathData create(const NetworkPath& network_path, bool mtud_allowed, std::optional<uint16_t> peer_max_udp_payload,
                         Instant now, uint64_t generation, const PathConfig& config);
  // The same from the transport configuration (any record with PathConfig's field names).
  template <typename TransportConfig>
    requires requires(const TransportConfig& c) { PathConfig::from(c); }
  static PathData create(const NetworkPath& network_path, bool mtud_allowed, std::optional<uint16_t> peer_max_udp_payload,
                         Instant now, uint64_t generation, const TransportConfig& config) {
    return create(network_path, mtud_allowed, peer_max_udp_payload, now, generation, PathConfig::from(config));
  }
  // For a migration: congestion, RTT, MTU and flag state carried over, validation and
  // accounting started afresh.
  static PathData from_previous(const NetworkPath& network_path, const PathData& prev, Instant now,
                                uint64_t generation);

  uint16_t current_mtu() const { return mtud.current_mtu(); }
  // What an unvalidated path may still send: max(0, 3 × received − sent).
  uint64_t anti_amplification_budget() const;
  void decrease_amplification_budget(uint64_t bytes_sent);
  void increase_amplification_budget(uint64_t bytes_received);
  void remove_in_flight(uint64_t size, bool ack_eliciting);
  // Pacing delay for the next datagram of `bytes`, from this path's RTT, window and MTU.
  std::optional<Duration> pacing_delay(uint64_t bytes, Instant now) {
    return pacer.delay(rtt.get(), controller->metrics(), current_mtu(), bytes, now);
  }

  // min(2 s, pto_base × 2^min(lost challenges, 16)).
  Duration challenge_retry_interval() const;
  std::optional<Instant> next_challenge_deadline() const;
  void clear_challenges();
  OnPathResponse on_path_response(Instant now, uint64_t token);
  static void on_path_challenge(PathResponses& pending, uint64_t packet_number, uint64_t token,
                                const NetworkPath& network_path, uint64_t received) {
    pending.push(packet_number, token, network_path, received);
  }
  static std::optional<PathResponses::Entry> pop_pending_response(PathResponses& pending, const NetworkPath& current) {
    return pending.pop_off_path(current);
  }
  // PATH_STATUS_AVAILABLE / PATH_STATUS_BACKUP: only a higher sequence number counts (true when
  // it did).
  bool on_path_status(PathStatus status, uint64_t seq);
  // OBSERVED_ADDRESS: the new address when it changed.
  std::optional<common::SocketAddr> observed_address_update(uint64_t seq, const common::SocketAddr& addr);
};

struct PathState {
  PathData data;
  // The record of the network path used before a migration, until the new one is validated.
  // Boxed: nearly every path record lives and dies without a migration.
  common::BoxedOptional<std::pair<PathData, ConnectionId>> prev;

  // Takes a sent packet out of the counters of the record it was sent under, if still there.
  void remove_in_flight(uint64_t generation, uint64_t size, bool ack_eliciting);
};

// Ascending PathId: the order every per-path loop uses. The first path's record lives in the
// connection's own.
using PathTable = PathMap<PathState>;

// The smallest RTT estimate over all paths and `start`.
Duration paths_min_rtt(const PathTable& paths, Duration start);

// The largest PTO of `space` over all paths and `start`; the connection computes a path's PTO.
template <typename PtoOf>
Duration paths_max_pto(const PathTable& paths, SpaceId space, Duration start, PtoOf&& pto_of) {
  Duration best = start;
  for (const auto& [id, state] : paths) best = std::max(best, pto_of(id, state, space));
  return best;
}

// The connection's ACK-delay bookkeeping: the peer's max_ack_delay and what we asked of it with
// ACK_FREQUENCY.
struct AckDelayState {
  static constexpr uint64_t kMaxSequenceNumber = (uint64_t(1) << 62) - 1;

  Duration peer_max_ack_delay = std::chrono::milliseconds(25);
  common::SlimOptional<Duration> last_requested;
  uint64_t next_outgoing_sequence_number = 0;

  // The larger of the peer's max_ack_delay and the delay last requested.
  Duration max_ack_delay() const {
    return last_requested ? std::max(peer_max_ack_delay, *last_requested) : peer_max_ack_delay;
  }
  // Whether a new ACK_FREQUENCY frame should be sent: none sent yet, or the delay we would ask
  // for now differs from the last one by more than 20 %.
  bool request_outdated(Duration min_rtt, std::optional<Duration> configured,
                        std::optional<uint64_t> peer_min_ack_delay_us) const;
  // The delay to request: the configured one (else the peer's max_ack_delay) clamped to
  // [peer's min_ack_delay, max(min RTT, 25 ms)]; a peer minimum above that range wins.
  Duration desired_delay(Duration min_rtt, std::optional<Duration> configured,
                         std::optional<uint64_t> peer_min_ack_delay_us) const;
  // Records a sent ACK_FREQUENCY frame; the sequence number it carries, none when exhausted.
  std::optional<uint64_t> on_frame_sent(Duration requested);

  // The transmit side's name for `request_outdated`.
  bool should_send(Duration min_rtt, std::optional<Duration> configured,
                   std::optional<uint64_t> peer_min_ack_delay_us) const {
    return request_outdated(min_rtt, configured, peer_min_ack_delay_us);
  }
};

using AckFrequencyState = AckDelayState;

}  // namespace velk_proto::connection
