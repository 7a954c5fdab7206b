#pragma once
// zq NAT traversal, server role: the client announces, round by round, addresses at which it can
// be reached (REACH_OUT); the server probes each with an off-path PATH_CHALLENGE and repeats the
// probes on a timer with growing delay until they are answered or their retries run out.
// Bookkeeping only: no I/O, no clock.
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "velk-proto/connection/paths.hpp"
#include "velk-proto/error.hpp"

namespace velk_proto {

struct ProbeActive {
  uint8_t remaining;  // retries still allowed
  bool operator==(const ProbeActive&) const = default;
};
struct ProbeSucceeded {
  bool operator==(const ProbeSucceeded&) const = default;
};
using ProbeState = std::variant<ProbeActive, ProbeSucceeded>;

class ZqNatTraversal {
 public:
  static constexpr uint8_t kProbeRetries = 8;
  static constexpr common::Duration kMaxRetryDelay = std::chrono::seconds(2);

  // A candidate is an IP address and port; flow label and scope id are always zero.
  using Candidate = common::SocketAddr;

  ZqNatTraversal(uint64_t max_remote_addresses, uint64_t max_local_addresses)
      : max_remote_addresses_(max_remote_addresses), max_local_addresses_(max_local_addresses) {}

  // The form of `addr` that the local socket family can reach: IPv4 and IPv4-mapped IPv6 are
  // converted into each other; a genuine IPv6 address on an IPv4 socket has none.
  static std::optional<Candidate> canonical_candidate(const common::SocketAddr& addr, bool ipv6_socket);

  // REACH_OUT {round, ip, port}. `ipv6_socket`: some path of the connection has an IPv6 remote.
  std::expected<void, ZqNatTraversalError> on_reach_out(uint64_t round, const common::IpAddr& ip, uint16_t port,
                                                        bool ipv6_socket);
  template <typename ReachOutFrame>
  std::expected<void, ZqNatTraversalError> on_reach_out(const ReachOutFrame& f, bool ipv6_socket) {
    return on_reach_out(uint64_t(f.round.into_inner()), f.ip, f.port, ipv6_socket);
  }

  // The transmit side sent a probe to `addr` with this challenge.
  void next_probe(Candidate addr, uint64_t challenge);
  void mark_probe_sent(Candidate addr, uint64_t challenge) { next_probe(addr, challenge); }
  // Retry timer expired: every unanswered address with retries left is owed a probe again.
  void requeue_probes(bool ipv6_socket);
  // Delay before the next retry, none when no address has retries left.
  std::optional<common::Duration> retry_delay(common::Duration initial_rtt) const;
  // True when the PATH_RESPONSE on `network_path` answers one of our probes from the probed address.
  bool on_probe_response(const connection::NetworkPath& network_path, uint64_t challenge);

  uint64_t current_round() const { return current_round_; }
  uint8_t retry_count() const { return retry_count_; }
  uint64_t max_remote_addresses() const { return max_remote_addresses_; }
  uint64_t max_local_addresses() const { return max_local_addresses_; }
  const std::unordered_map<Candidate, ProbeState, common::SocketAddrHash>& round_addresses() const {
    return round_addresses_;
  }
  const std::unordered_map<uint64_t, Candidate>& sent_probes() const { return sent_probes_; }
  const std::unordered_set<Candidate, common::SocketAddrHash>& pending_probes() const { return pending_probes_; }

 private:
  std::unordered_map<Candidate, ProbeState, common::SocketAddrHash> round_addresses_;
  std::unordered_map<uint64_t, Candidate> sent_probes_;
  std::unordered_set<Candidate, common::SocketAddrHash> pending_probes_;
  uint64_t max_remote_addresses_;
  uint64_t max_local_addresses_;
  uint64_t current_round_ = 0;
  uint8_t retry_count_ = 0;
};

}  // namespace velk_proto
