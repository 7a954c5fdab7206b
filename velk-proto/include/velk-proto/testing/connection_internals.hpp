#pragma once
// The one door of tests, fuzz harnesses and benchmarks to a connection's record: they arrange
// states no peer could reach in a few packets and inspect what an operation changed. Production
// code asks the connection's operations instead.
#include <concepts>
#include <type_traits>

#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

// A connection, or a const one (whose fields then read as const).
template <typename C>
concept ConnectionRecord = std::same_as<std::remove_const_t<C>, Connection>;

struct ConnectionInternals {
  static auto& config(ConnectionRecord auto& c) { return c.config; }
  static auto& version(ConnectionRecord auto& c) { return c.version; }
  static auto& rng(ConnectionRecord auto& c) { return c.rng; }
  static auto& spaces(ConnectionRecord auto& c) { return c.spaces; }
  static auto& state(ConnectionRecord auto& c) { return c.state; }
  static auto& close_pending(ConnectionRecord auto& c) { return c.close_pending; }
  static auto& highest_space(ConnectionRecord auto& c) { return c.highest_space; }
  static auto& send_observed_address(ConnectionRecord auto& c) { return c.send_observed_address; }
  static auto& idle_timeout(ConnectionRecord auto& c) { return c.idle_timeout; }
  static auto& keys(ConnectionRecord auto& c) { return c.keys; }
  static auto& paths(ConnectionRecord auto& c) { return c.paths; }
  static auto& abandoned_paths(ConnectionRecord auto& c) { return c.abandoned_paths; }
  static auto& remote_cids(ConnectionRecord auto& c) { return c.remote_cids; }
  static auto& local_cid_state(ConnectionRecord auto& c) { return c.local_cid_state; }
  static auto& path_generation(ConnectionRecord auto& c) { return c.path_generation; }
  static auto& local_max_path_id(ConnectionRecord auto& c) { return c.local_max_path_id; }
  static auto& remote_max_path_id(ConnectionRecord auto& c) { return c.remote_max_path_id; }
  static auto& max_path_id_with_cids(ConnectionRecord auto& c) { return c.max_path_id_with_cids; }
  static auto& nat_traversal(ConnectionRecord auto& c) { return c.nat_traversal; }
  static auto& timers(ConnectionRecord auto& c) { return c.timers; }
  static auto& streams(ConnectionRecord auto& c) { return c.streams; }
  static auto& datagrams(ConnectionRecord auto& c) { return c.datagrams; }
  static auto& peer_params(ConnectionRecord auto& c) { return c.peer_params; }
  static auto& ack_delay(ConnectionRecord auto& c) { return c.ack_delay; }
  static auto& ack_frequency_in_flight(ConnectionRecord auto& c) { return c.ack_frequency_in_flight; }
  static auto& local_ack_delay(ConnectionRecord auto& c) { return c.local_ack_delay; }
  static auto& events(ConnectionRecord auto& c) { return c.events; }
  static auto& endpoint_events(ConnectionRecord auto& c) { return c.endpoint_events; }
  static auto& spin(ConnectionRecord auto& c) { return c.spin; }
  static auto& receiving_ecn(ConnectionRecord auto& c) { return c.receiving_ecn; }
  static auto& total_authed_packets(ConnectionRecord auto& c) { return c.total_authed_packets; }
  static auto& pending_observed_address(ConnectionRecord auto& c) { return c.pending_observed_address; }
  static auto& path_stats_map(ConnectionRecord auto& c) { return c.path_stats_map; }
};

}  // namespace velk_proto::connection
