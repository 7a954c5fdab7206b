/*
 * Forwards from free-standing static calls to the fields and member functions of a connection
 * passed as the first argument. Nothing is stored here: the first group hands out references to
 * the fields themselves, and the second passes its arguments on and returns the result as it
 * comes. A test typically arranges fields through the first group, drives one step through the
 * second, then reads the fields again. `finish_handshake` alone strings several steps together,
 * and their outcome is spread over the spaces, keys, highest space and state.
 */
#pragma once
// The one door of tests, fuzz harnesses and benchmarks to a connection's record: they arrange
// states no peer could reach in a few packets and inspect what an operation changed. Production
// code asks the connection's operations instead.
#include <concepts>
#include <type_traits>
#include <utility>

#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

// A connection, or a const one (whose fields then read as const).
template <typename C>
concept ConnectionRecord = std::same_as<std::remove_const_t<C>, Connection>;

// Each field accessor returns `auto&`, so constness follows the argument: a const connection gives
// a const reference, a mutable one a reference that can be assigned through. Such a write runs
// none of the connection's operations, so whatever they would have updated alongside is left to
// the test. The references point into the connection and must not outlive it. The concept compares
// exact types, so a class derived from `Connection` is not accepted.
struct ConnectionInternals {
  static auto& config(ConnectionRecord auto& c) { return c.config; }
  static auto& version(ConnectionRecord auto& c) { return c.version; }
  static auto& rng(ConnectionRecord auto& c) { return c.rng; }
  static auto& spaces(ConnectionRecord auto& c) { return c.spaces; }
  // Changing this alone does not make a connection look past its handshake: the early spaces, the
  // 1-RTT keys and `highest_space` stay as they were. `finish_handshake` moves them together.
  static auto& state(ConnectionRecord auto& c) { return c.state; }
  static auto& close_pending(ConnectionRecord auto& c) { return c.close_pending; }
  static auto& highest_space(ConnectionRecord auto& c) { return c.highest_space; }
  static auto& send_observed_address(ConnectionRecord auto& c) { return c.send_observed_address; }
  static auto& idle_timeout(ConnectionRecord auto& c) { return c.idle_timeout; }
  // Holds the keys of a space under `slot(space)`, the following 1-RTT generation in `next`, and
  // the `session` that generation is drawn from.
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
  // Assigning here replaces only the stored value; `apply_peer_params` runs the connection's own
  // handling of the parameters.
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

  // The steps of the operations, for tests that drive one alone.
  static PathCounters& path_stats_mut(Connection& c, PathId id) { return c.path_stats_mut(id); }
  // The constness of `c` picks the overload, and `auto&` compiles only if the lookup yields an
  // lvalue, so a test gets the record itself and not a copy. `path_data_expect` takes a mutable
  // connection only.
  static auto& path_data(ConnectionRecord auto& c, PathId id) { return c.path_data(id); }
  static PathData& path_data_expect(Connection& c, PathId id) { return c.path_data_expect(id); }
  static auto* path_data_find(ConnectionRecord auto& c, PathId id) { return c.path_data_find(id); }
  static auto* path_find(ConnectionRecord auto& c, PathId id) { return c.path_find(id); }
  static PathData* add_path(Connection& c, PathId path_id, const NetworkPath& network_path, Instant now,
                            std::optional<uint64_t> number) {
    return c.add_path(path_id, network_path, now, number);
  }
  static void request_path_cids(Connection& c, Instant now) { c.request_path_cids(now); }
  static void on_path_validated(Connection& c, PathId path_id) { c.on_path_validated(path_id); }
  static void rotate_remote_cid(Connection& c, PathId path_id) { c.rotate_remote_cid(path_id); }
  // Goes through the connection's function and yields a `DatagramState` to write to, where
  // `datagrams` gives the field as it stands.
  static DatagramState& datagrams_mut(Connection& c) { return c.datagrams_mut(); }

  // `spin` and `is_1rtt` are neighbouring bools: swapped at a call, they still compile. `ecn` and
  // `number` are optional, so a packet without either can be played too.
  static void on_packet_authenticated(Connection& c, Instant now, SpaceId space, std::optional<EcnCodepoint> ecn,
                                      std::optional<uint64_t> number, bool spin, bool is_1rtt, PathId path_id,
                                      const NetworkPath& network_path) {
    c.on_packet_authenticated(now, space, ecn, number, spin, is_1rtt, path_id, network_path);
  }
  static void discard_space(Connection& c, Instant now, SpaceId space) { c.discard_space(now, space); }
  // Where a completed handshake leaves a connection: the early spaces gone, `data` the 1-RTT keys
  // (the next generation drawn from the session), established.
  static void finish_handshake(Connection& c, Instant now, crypto::Keys data) {
    // Both early spaces go while the state is not yet established, at the same `now`.
    c.discard_space(now, SpaceId::Initial);
    c.discard_space(now, SpaceId::Handshake);
    // `data` was taken by value, so it can be moved into the slot without a further copy.
    c.keys.slot(SpaceId::Data) = std::move(data);
    // The session is dereferenced, so the connection must have one. The next generation comes from
    // it and not from `data`: nothing here ties the two together, so a test that goes on to a key
    // update has to pass keys that fit its session.
    c.keys.next = c.keys.session->next_1rtt_keys();
    c.highest_space = SpaceId::Data;
    // Last, so that the connection is established only once its keys and highest space are in
    // place.
    c.state.move_to_established();
  }
  static void initiate_key_update(Connection& c) { c.initiate_key_update(); }
  static void issue_initial_cids(Connection& c, Instant now) { c.issue_initial_cids(now); }
  // An error comes back as a value for the test to check; this call does not close the connection
  // over it. `packet` is passed as mutable, so do not count on it being unchanged afterwards.
  static std::expected<void, TransportError> process_data_frames(Connection& c, Instant now,
                                                                 const NetworkPath& network_path, PathId path_id,
                                                                 uint64_t number, Packet& packet) {
    return c.process_data_frames(now, network_path, path_id, number, packet);
  }
  static void apply_peer_params(Connection& c, const TransportParameters& params) { c.apply_peer_params(params); }
  static bool is_multipath_negotiated(const Connection& c) { return c.is_multipath_negotiated(); }

  static std::size_t packet_overhead(const Connection& c) { return c.packet_overhead(); }
  // The builder belongs to the caller, who creates it before the call and finishes it afterwards.
  static bool fill_packet(Connection& c, Instant now, SpaceId space, PathId path_id, PacketBuilder& builder,
                          PathSendPermissions perms) {
    return c.fill_packet(now, space, path_id, builder, perms);
  }
  static std::expected<void, TransportError> handle_ack(Connection& c, Instant now, SpaceId space, PathId path_id,
                                                        const AckView& ack) {
    return c.handle_ack(now, space, path_id, ack);
  }

  static Duration pto_base_with_ack_delay(const Connection& c, SpaceId space, PathId path) {
    return c.pto_base_with_ack_delay(space, path);
  }
  static void set_loss_detection_timer(Connection& c, Instant now, PathId path) {
    c.set_loss_detection_timer(now, path);
  }
  static Duration max_pto_over_paths(const Connection& c, SpaceId space) { return c.max_pto_over_paths(space); }
  // Takes the connection as const, unlike `set_loss_detection_timer`, so the deadline can be asked
  // of a connection that is only being inspected.
  static std::optional<std::pair<Instant, SpaceId>> pto_deadline(const Connection& c, Instant now, PathId path) {
    return c.pto_deadline(now, path);
  }
  static void reset_idle_timers(Connection& c, Instant now, SpaceId space, PathId path) {
    c.reset_idle_timers(now, space, path);
  }
  // The path comes before `now`, the reverse of `set_loss_detection_timer` and
  // `reset_idle_timers`.
  static void reset_keep_alive_timers(Connection& c, PathId path, Instant now) { c.reset_keep_alive_timers(path, now); }
  static void set_key_discard_timer(Connection& c, Instant now, SpaceId space) { c.set_key_discard_timer(now, space); }

  // A failure is a `ClosePathError` for the caller, distinct from the `TransportError` of the
  // frame and ACK steps.
  static std::expected<void, ClosePathError> close_path_inner(Connection& c, Instant now, PathId path_id,
                                                              PathAbandonReason reason) {
    return c.close_path_inner(now, path_id, reason);
  }
  static void on_path_status(Connection& c, PathId path_id, PathStatus status, uint64_t seq) {
    c.on_path_status(path_id, status, seq);
  }
  // Returned by value: the list stays as it was while the test goes on to add or close paths.
  static std::vector<PathId> collect_path_ids(const Connection& c) { return c.collect_path_ids(); }
  static std::vector<PathId> paths_with_pending_acks(const Connection& c) { return c.paths_with_pending_acks(); }
  static std::size_t active_cid_len(const Connection& c, std::size_t start) { return c.active_cid_len(start); }
  static std::size_t max_over_paths(const Connection& c, std::size_t start) { return c.max_over_paths(start); }
  // Needs no connection, only the record of sent packets. It answers in two places, the numbers as
  // the result and a byte count through `bytes`, which the caller should initialise before the
  // call.
  static std::vector<uint64_t> collect_sent_packet_numbers(const SentPackets& sent, uint64_t start, uint64_t end,
                                                           std::optional<uint64_t> exclude, uint64_t& bytes) {
    return Connection::collect_sent_packet_numbers(sent, start, end, exclude, bytes);
  }
};

}  // namespace velk_proto::connection
