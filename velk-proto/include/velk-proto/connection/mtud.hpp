#pragma once
// Packetization-layer path MTU discovery (RFC 8899): a binary search with probe packets between
// the MTU known to work and an upper bound, repeated after a fixed interval, with a fall-back to
// the base MTU when lost bursts of large packets reveal a black hole.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "common/time.hpp"
#include "velk-proto/connection/space_id.hpp"
#include "common/slim_optional.hpp"

namespace velk_proto::connection {

using common::Duration;
using common::Instant;

struct MtuDiscoveryConfig {
  Duration interval = std::chrono::seconds(600);            // between searches
  Duration black_hole_cooldown = std::chrono::seconds(60);  // before searching again after a black hole
  uint16_t upper_bound = 1452;                              // largest MTU probed
  uint16_t minimum_change = 20;                             // the search stops at smaller steps
};

inline constexpr uint16_t kDefaultPeerMaxUdpPayload = 65527;

// Watches bursts of lost packets above the base MTU. A burst is suspicious unless a packet at
// least as large as its smallest one was acknowledged after it; 4 suspicious bursts make a black
// hole.
class BlackHoleDetector {
 public:
  static constexpr std::size_t kBlackHoleThreshold = 4;

  explicit BlackHoleDetector(uint16_t base_mtu) : base_mtu_(base_mtu), largest_acked_size_(base_mtu) {}

  // One lost packet; the packets of one loss event arrive in ascending packet-number order.
  void on_lost(uint64_t packet_number, uint16_t size);
  // After the lost packets of one loss event: closes the open burst and tells whether a black
  // hole was detected (the suspicious list is then cleared).
  bool on_burst_end();
  // An acknowledged packet that was not the probe in flight.
  void on_non_probe_acked(uint64_t packet_number, uint16_t size);

  uint16_t base_mtu() const { return base_mtu_; }
  std::size_t suspicious_count() const { return suspicious_len_; }

 private:
  // The open burst carries its own flag, in its padding: an optional around it took a word more.
  struct Burst {
    uint64_t latest_pn = 0;
    uint16_t smallest_size = 0;
    bool open = false;
  };
  void finish_burst();

  // Widest first, so that the small fields share one padded word.
  Burst current_;
  uint64_t largest_acked_pn_ = 0;
  std::array<uint16_t, kBlackHoleThreshold> suspicious_{};
  uint16_t base_mtu_;
  uint16_t largest_acked_size_;
  uint32_t suspicious_len_ = 0;
};

class MtuDiscovery {
 public:
  struct Initial {};
  struct Searching {
    uint16_t lower;
    uint16_t upper;
    uint16_t minimum_change;
    uint16_t last_probed;
    common::SlimOptional<uint64_t> in_flight;  // packet numbers stay below 2^62
    uint32_t lost_count = 0;  // consecutive losses of `last_probed`
  };
  struct Complete {
    Instant search_again_at;
  };
  using State = std::variant<Initial, Searching, Complete>;

  // Discovery on: the MTU starts at min(peer's maximum, current) when the peer sent one.
  static MtuDiscovery enabled(uint16_t current_mtu, std::optional<uint16_t> peer_max_udp_payload,
                              MtuDiscoveryConfig config, uint16_t min_mtu);
  // Discovery off: the MTU stays where it is unless a black hole drops it to the minimum.
  static MtuDiscovery disabled(uint16_t current_mtu, uint16_t min_mtu);

  uint16_t current_mtu() const { return current_mtu_; }
  bool is_enabled() const { return enabled_.has_value(); }
  // Null when discovery is off.
  const State* state() const { return enabled_ ? &enabled_->state : nullptr; }
  // None when discovery is off; the durations come back in whole milliseconds.
  std::optional<MtuDiscoveryConfig> config() const;
  std::optional<uint64_t> in_flight_probe() const;
  uint32_t lost_probe_count() const;

  // The size of the probe to send now with packet number `pn`, which is recorded as the probe
  // in flight; none when no probe is due.
  std::optional<uint16_t> poll_probe(Instant now, uint64_t pn);
  // True when `pn` was the probe in flight: the MTU rose and the controller must be told.
  bool on_probe_acked(SpaceId space, uint64_t pn, uint16_t size);
  // The probe in flight was declared lost: the same size is tried again, up to 3 times.
  void on_probe_lost();

  BlackHoleDetector& black_hole_detector() { return black_hole_; }
  void on_non_probe_lost(uint64_t pn, uint16_t size) { black_hole_.on_lost(pn, size); }
  // After a loss event: true when a black hole was detected; the MTU is then the base MTU and
  // the caller tells the controller.
  bool on_burst_end(Instant now);

 private:
  // The settings as a path keeps them: its durations in milliseconds (rounded up, at most 49
  // days), 12 bytes rather than 24 in every path's record.
  struct Settings {
    uint32_t interval_ms;
    uint32_t black_hole_cooldown_ms;
    uint16_t upper_bound;
    uint16_t minimum_change;
    static Settings of(const MtuDiscoveryConfig& c);
    Duration interval() const { return std::chrono::milliseconds(interval_ms); }
    Duration black_hole_cooldown() const { return std::chrono::milliseconds(black_hole_cooldown_ms); }
  };
  struct Enabled {
    Settings config;
    uint16_t peer_max_udp_payload;
    State state;
  };
  MtuDiscovery(uint16_t mtu, std::optional<Enabled> e, uint16_t min_mtu)
      : enabled_(std::move(e)), black_hole_(min_mtu), current_mtu_(mtu) {}

  std::optional<uint16_t> next_probe_size(Searching& s, Instant now, uint64_t pn);

  std::optional<Enabled> enabled_;
  BlackHoleDetector black_hole_;
  uint16_t current_mtu_;
};

}  // namespace velk_proto::connection
