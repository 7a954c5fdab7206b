/*
 * Searches for the largest datagram size a path carries and falls back when large packets stop
 * arriving. MtuDiscovery moves from Initial to Searching on the first poll_probe, and to Complete
 * when no worthwhile size is left; once the interval has passed, poll_probe starts a new search.
 * One probe is in flight at a time, and its ack or loss must be reported before poll_probe yields
 * another. Acks of other packets and bursts of losses feed BlackHoleDetector, whose verdict, read
 * through on_burst_end, returns the MTU to the base size.
 */
#include "velk-proto/connection/mtud.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/log.hpp"
#include "velk-proto/connection/rtt.hpp"

namespace velk_proto::connection {

namespace {
constexpr const char* kMtudTarget = "velk_proto::connection::mtud";
}

// ---- BlackHoleDetector ----

void BlackHoleDetector::on_lost(uint64_t pn, uint16_t size) {
  // A burst is a run of consecutive packet numbers, so losses must be reported in ascending order
  // to be joined. The UINT64_MAX test keeps the + 1 from wrapping to 0.
  if (current_.open && current_.latest_pn != UINT64_MAX && pn == current_.latest_pn + 1) {
    current_.latest_pn = pn;
    current_.smallest_size = std::min(current_.smallest_size, size);
    return;
  }
  if (current_.open) finish_burst();
  current_ = Burst{pn, size, true};
}

void BlackHoleDetector::finish_burst() {
  const Burst b = current_;
  current_.open = false;
  // Packets no larger than the base MTU pass any path: their loss is congestion.
  if (b.smallest_size <= base_mtu_) return;
  // A packet at least this large got through after the burst: the path carries such sizes.
  if (b.latest_pn < largest_acked_pn_ && largest_acked_size_ >= b.smallest_size) return;
  // The burst is newer than the packet behind the acked size, so that size proves nothing any
  // more. Back at the base, a later ack of the same size counts as fresh evidence and can clear
  // suspicions.
  if (b.latest_pn > largest_acked_pn_) largest_acked_size_ = base_mtu_;
  if (suspicious_len_ < kBlackHoleThreshold) {
    suspicious_[suspicious_len_++] = b.smallest_size;
    return;
  }
  // With the table full, the burst replaces the smallest entry only if it is larger: bigger sizes
  // are the ones a later ack is less likely to explain away.
  auto smallest = std::min_element(suspicious_.begin(), suspicious_.end());
  if (b.smallest_size > *smallest) *smallest = b.smallest_size;
}

// Closes the open burst first so that it counts too. A true result empties the table, so the next
// verdict needs a full set of new bursts.
bool BlackHoleDetector::on_burst_end() {
  if (current_.open) finish_burst();
  if (suspicious_len_ < kBlackHoleThreshold) return false;
  suspicious_len_ = 0;
  return true;
}

void BlackHoleDetector::on_non_probe_acked(uint64_t pn, uint16_t size) {
  if (size <= largest_acked_size_) return;
  largest_acked_pn_ = pn;
  largest_acked_size_ = size;
  // Bursts of packets no larger than one that got through were not a black hole.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < suspicious_len_; ++i)
    if (suspicious_[i] > size) suspicious_[kept++] = suspicious_[i];
  suspicious_len_ = kept;
}

// ---- MtuDiscovery ----

namespace {
// Rounds up, so a short positive duration does not become zero (1.2 ms gives 2), and saturates at
// UINT32_MAX.
uint32_t whole_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms >= int64_t{UINT32_MAX} ? UINT32_MAX : uint32_t(ms);
}
}  // namespace

MtuDiscovery::Settings MtuDiscovery::Settings::of(const MtuDiscoveryConfig& c) {
  return Settings{whole_ms(c.interval), whole_ms(c.black_hole_cooldown), c.upper_bound, c.minimum_change};
}

std::optional<MtuDiscoveryConfig> MtuDiscovery::config() const {
  if (!enabled_) return std::nullopt;
  const Settings& s = enabled_->config;
  return MtuDiscoveryConfig{s.interval(), s.black_hole_cooldown(), s.upper_bound, s.minimum_change};
}

MtuDiscovery MtuDiscovery::enabled(uint16_t current_mtu, std::optional<uint16_t> peer_max, MtuDiscoveryConfig config,
                                   uint16_t min_mtu) {
  // The peer's limit also lowers the starting MTU: 1452 with a peer limit of 1350 starts at 1350.
  uint16_t mtu = peer_max ? std::min(*peer_max, current_mtu) : current_mtu;
  return MtuDiscovery(mtu, Enabled{Settings::of(config), peer_max.value_or(kDefaultPeerMaxUdpPayload), Initial{}}, min_mtu);
}

MtuDiscovery MtuDiscovery::disabled(uint16_t current_mtu, uint16_t min_mtu) {
  return MtuDiscovery(current_mtu, std::nullopt, min_mtu);
}

std::optional<uint64_t> MtuDiscovery::in_flight_probe() const {
  if (!enabled_) return std::nullopt;
  if (auto* s = std::get_if<Searching>(&enabled_->state)) return s->in_flight.get();
  return std::nullopt;
}

uint32_t MtuDiscovery::lost_probe_count() const {
  if (!enabled_) return 0;
  if (auto* s = std::get_if<Searching>(&enabled_->state)) return s->lost_count;
  return 0;
}

std::optional<uint16_t> MtuDiscovery::poll_probe(Instant now, uint64_t pn) {
  if (!enabled_) return std::nullopt;
  Enabled& e = *enabled_;
  if (auto* c = std::get_if<Complete>(&e.state)) {
    if (now < c->search_again_at) return std::nullopt;
  }
  if (!std::holds_alternative<Searching>(e.state)) {
    Searching s{};
    s.lower = std::min(e.peer_max_udp_payload, current_mtu_);
    // An upper bound below the starting size would turn the range around; the search then has
    // nothing above the current MTU.
    s.upper = e.config.upper_bound < s.lower ? current_mtu_ : e.config.upper_bound;
    s.upper = std::min(s.upper, e.peer_max_udp_payload);
    s.minimum_change = e.config.minimum_change;
    s.last_probed = s.lower;
    s.in_flight.reset();
    s.lost_count = 0;
    e.state = s;
    // The probe size is written through a reference into the state, so it must be the stored
    // Searching and not the local copy.
    return next_probe_size(std::get<Searching>(e.state), now, pn);
  }
  Searching& s = std::get<Searching>(e.state);
  if (s.in_flight) return std::nullopt;
  // The same size is sent again under a new packet number after the first and second loss; only
  // the third rules it out, since a single loss may be congestion.
  if (s.lost_count == 1 || s.lost_count == 2) {
    s.in_flight = pn;
    return s.last_probed;
  }
  if (s.lost_count >= 3) {
    // This size does not pass: search below it.
    s.upper = s.last_probed > 0 ? uint16_t(s.last_probed - 1) : 0;
    s.lost_count = 0;
  } else {
    // No loss is counted and nothing is in flight, so the last probe was acked and its size
    // becomes the floor.
    s.lower = s.last_probed;
  }
  return next_probe_size(s, now, pn);
}

// Binary search with a smallest useful step. With range 1200 to 1452 and step 20 the first probe
// is 1326; if acked, 1389 follows; if lost three times, the range ends at 1325 and 1262 follows.
// When the midpoint is too close to the last size, the upper end itself is tried once.
std::optional<uint16_t> MtuDiscovery::next_probe_size(Searching& s, Instant now, uint64_t pn) {
  const int32_t lower = s.lower, upper = s.upper, last = s.last_probed, step = s.minimum_change;
  const int32_t mid = (lower + upper) / 2;
  std::optional<uint16_t> size;
  if (std::abs(mid - last) >= step)
    size = uint16_t(mid);
  else if (std::max(upper - last, 0) >= step)
    size = uint16_t(upper);
  if (!size) {
    // This assignment destroys the Searching that s refers to, so s must not be used after it.
    enabled_->state = Complete{checked_add(now, enabled_->config.interval())};
    return std::nullopt;
  }
  s.last_probed = *size;
  s.in_flight = pn;
  return size;
}

// True only when the packet is the probe in flight, which raises the MTU. Any other Data packet is
// evidence for the black hole detector; packets of other spaces are ignored.
bool MtuDiscovery::on_probe_acked(SpaceId space, uint64_t pn, uint16_t size) {
  if (space != SpaceId::Data) return false;
  if (enabled_) {
    if (auto* s = std::get_if<Searching>(&enabled_->state); s && s->in_flight == pn) {
      s->in_flight.reset();
      s->lost_count = 0;
      current_mtu_ = s->last_probed;
      ORV_TRACE(kMtudTarget, "new MTU detected", common::log::kv("current_mtu", current_mtu_));
      return true;
    }
  }
  black_hole_.on_non_probe_acked(pn, size);
  return false;
}

// Leaves the current MTU alone: a lost probe only says that a larger size may not pass.
void MtuDiscovery::on_probe_lost() {
  if (!enabled_) return;
  if (auto* s = std::get_if<Searching>(&enabled_->state); s && s->in_flight) {
    s->in_flight.reset();
    s->lost_count += 1;
  }
}

bool MtuDiscovery::on_burst_end(Instant now) {
  if (!black_hole_.on_burst_end()) return false;
  current_mtu_ = black_hole_.base_mtu();
  // The cooldown takes the place of the usual interval, so probing does not resume at once on a
  // path that has just dropped large packets.
  if (enabled_) enabled_->state = Complete{checked_add(now, enabled_->config.black_hole_cooldown())};
  return true;
}

}  // namespace velk_proto::connection
