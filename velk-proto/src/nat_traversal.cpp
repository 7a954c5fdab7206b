/*
 * Runs the probing side of NAT traversal in numbered rounds. Addresses from REACH_OUT frames are
 * converted to the form the local socket uses, then queued; sending a probe moves its address from
 * the pending set to a map keyed by challenge, where a response is looked up. The per-address
 * state in `round_addresses_` decides what a retry queues again, and a newer round discards all of
 * it.
 */
#include "velk-proto/nat_traversal.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace velk_proto {

namespace {
constexpr const char* kNatTraversalTarget = "velk_proto::zq_nat_traversal";

bool same_candidate(const common::SocketAddr& a, const common::SocketAddr& b) { return a.ip == b.ip && a.port == b.port; }
}  // namespace

// An IPv6 socket takes IPv4 peers in v4-mapped form, while an IPv4 socket needs mapped addresses
// unwrapped. Using one form lets duplicates be found and responses be compared by plain equality.
std::optional<ZqNatTraversal::Candidate> ZqNatTraversal::canonical_candidate(const common::SocketAddr& addr,
                                                                            bool ipv6_socket) {
  if (addr.is_v6()) {
    if (ipv6_socket) return Candidate(addr.ip, addr.port);
    if (addr.ip.is_v4_mapped()) return Candidate(addr.ip.to_canonical(), addr.port);
    return std::nullopt;
  }
  if (ipv6_socket) return Candidate(addr.ip.to_v6_mapped(), addr.port);
  return Candidate(addr.ip, addr.port);
}

std::expected<void, ZqNatTraversalError> ZqNatTraversal::on_reach_out(uint64_t round, const common::IpAddr& ip,
                                                                       uint16_t port, bool ipv6_socket) {
  if (round < current_round_) {
    ORV_TRACE(kNatTraversalTarget, "ignoring REACH_OUT for previous round", common::log::kv("current_round", current_round_));
    return {};
  }
  std::optional<Candidate> addr = canonical_candidate(common::SocketAddr(ip, port), ipv6_socket);
  if (!addr) {
    ORV_TRACE(kNatTraversalTarget, "Ignoring IPv6 REACH_OUT frame due to not supporting IPv6 locally");
    return {};
  }
  // Clearing the sent probes as well means that a late answer to the previous round no longer
  // matches.
  if (round > current_round_) {
    current_round_ = round;
    retry_count_ = 0;
    round_addresses_.clear();
    sent_probes_.clear();
    pending_probes_.clear();
  } else {
    // Tested before the limit, so a repeated address in a full round is no error and keeps its
    // remaining retries or its success.
    if (round_addresses_.contains(*addr)) return {};
    if (round_addresses_.size() >= max_remote_addresses_)
      return std::unexpected(ZqNatTraversalError(ZqNatTraversalError::Kind::TooManyAddresses));
  }
  round_addresses_.emplace(*addr, ProbeActive{kProbeRetries});
  pending_probes_.insert(*addr);
  return {};
}

void ZqNatTraversal::next_probe(Candidate addr, uint64_t challenge) {
  // By value: callers usually pass a member of `pending_probes_`, which the erase destroys.
  pending_probes_.erase(addr);
  sent_probes_.insert_or_assign(challenge, addr);
}

void ZqNatTraversal::requeue_probes(bool /*ipv6_socket*/) {
  // Addresses were canonicalised on intake, so the socket family plays no part here.
  retry_count_ = uint8_t(retry_count_ + 1);
  for (auto& [addr, state] : round_addresses_) {
    auto* active = std::get_if<ProbeActive>(&state);
    if (!active || active->remaining == 0) continue;
    // The first send was queued by on_reach_out without being counted, so kProbeRetries limits the
    // resends alone.
    active->remaining -= 1;
    pending_probes_.insert(addr);
  }
}

// With an initial RTT of 300 ms the base is 30 ms: retry counts 0 and 1 give 30, 2 gives 60, 3
// gives 120, each subject to kMaxRetryDelay. The factor stops growing at 128. No value means that
// no address has retries left.
std::optional<common::Duration> ZqNatTraversal::retry_delay(common::Duration initial_rtt) const {
  const bool any_left = std::any_of(round_addresses_.begin(), round_addresses_.end(), [](const auto& e) {
    auto* a = std::get_if<ProbeActive>(&e.second);
    return a && a->remaining > 0;
  });
  if (!any_left) return std::nullopt;
  const common::Duration base = initial_rtt / 10;
  common::Duration delay = base;
  if (retry_count_ > 0) {
    const int shift = std::min<int>(retry_count_, 8) - 1;
    // A huge initial RTT saturates here; the cap below applies either way.
    delay = common::saturating_mul(base, int64_t(1) << shift);
  }
  return std::min(delay, kMaxRetryDelay);
}

bool ZqNatTraversal::on_probe_response(const connection::NetworkPath& network_path, uint64_t challenge) {
  auto it = sent_probes_.find(challenge);
  if (it == sent_probes_.end()) return false;
  if (!same_candidate(it->second, network_path.remote)) {
    ORV_DEBUG(kNatTraversalTarget, "PATH_RESPONSE matched a NAT traversal probe but mismatching addr",
              common::log::kv("challenge", challenge), common::log::kv("src.remote", network_path.remote));
    // The probe stays recorded, so a response from the expected address can still succeed.
    return false;
  }
  // Copied first, because erasing the entry destroys the address it holds.
  const Candidate addr = it->second;
  sent_probes_.erase(it);
  round_addresses_.insert_or_assign(addr, ProbeSucceeded{});
  return true;
}

}  // namespace velk_proto
