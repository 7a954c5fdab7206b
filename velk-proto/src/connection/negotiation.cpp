// Adopting the client's transport parameters: the check against the handshake's connection IDs,
// then stream limits, idle timeout, ACK delay, multipath, NAT traversal, observed addresses and
// the path MTU; and the first requests for path CIDs once the connection is established.
#include <algorithm>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

namespace {
using common::log::kv;
constexpr std::string_view kNegotiationTarget = Connection::kTarget;

// An optional duration as the logs show it: "10s", "1.5s", "<none>".
std::string optional_duration_text(std::optional<Duration> d) {
  if (!d) return "<none>";
  const uint64_t ns = uint64_t(d->count());
  auto trim = [](uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
    // The fraction is padded to the full width of its unit before trailing zeros go: 1,050,000 ns
    // is 1 ms and 50,000 ns, which gives ".050000" and then "1.05ms". Without the padding it would
    // read "1.5ms".
    std::string f = frac ? fmt::format(".{:0{}}", frac, digits) : std::string();
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}{}{}", whole, f, unit);
  };
  std::string s;
  if (ns >= 1'000'000'000) s = trim(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  else if (ns >= 1'000'000) s = trim(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  else if (ns >= 1'000) s = trim(ns / 1'000, ns % 1'000, 3, "µs");
  else s = fmt::format("{}ns", ns);
  return s;
}
}  // namespace

// Both checks run before anything is applied, so an error leaves the connection's settings as they
// were. The connection ID the peer names in its parameters must equal the one seen in the
// handshake, which ties the unprotected packet headers to the authenticated handshake.
std::expected<void, TransportError> Connection::validate_peer_params(const TransportParameters& params,
                                                                     const ConnectionId& loc_cid,
                                                                     const ConnectionId& rem_cid) {
  if (!params.initial_src_cid || *params.initial_src_cid != rem_cid)
    return std::unexpected(TransportError::transport_parameter_error("CID authentication failure"));
  if (params.initial_max_path_id && (loc_cid.empty() || rem_cid.empty()))
    return std::unexpected(TransportError::protocol_violation("multipath must not use zero-length CIDs"));
  apply_peer_params(params);
  return {};
}

// Expects parameters that validate_peer_params has accepted. The path MTU comes last, since its
// discovery is rebuilt around the peer's payload limit.
void Connection::apply_peer_params(const TransportParameters& params) {
  streams.set_params(params);
  // "Local" is seen from the peer: this limit governs streams the peer opened, so it goes to our
  // send halves of those bidirectional streams that already exist.
  const uint64_t bidi_local = params.initial_max_stream_data_bidi_local.into_inner();
  for (auto& [id, slot] : streams.send)
    if (slot && !streams.is_local(id) && id.dir() == Dir::Bi) slot->max_data = bidi_local;

  // Zero stands for no timeout on either side, so it must not win the minimum: 30000 and 10000
  // give 10000, 0 and 10000 give 10000, and two zeros disable the timeout.
  const uint64_t local = config->max_idle_timeout ? config->max_idle_timeout->into_inner() : 0;
  const uint64_t peer = params.max_idle_timeout.into_inner();
  std::optional<uint64_t> idle_ms;
  if (local != 0) idle_ms = peer != 0 ? std::min(local, peer) : local;
  else if (peer != 0) idle_ms = peer;
  // The peer's value may be up to 2^62 - 1 ms: it saturates rather than overflowing.
  idle_timeout = idle_ms ? std::optional(duration_from_peer_millis(*idle_ms)) : std::nullopt;
  ORV_TRACE(kNegotiationTarget, fmt::format("negotiated max idle timeout {}", optional_duration_text(idle_timeout)));

  ack_delay.peer_max_ack_delay = duration_from_peer_millis(params.max_ack_delay.into_inner());

  const uint32_t n = config->max_concurrent_multipath_paths;
  const uint8_t m = config->max_nat_traversal_addresses;
  const uint8_t z = params.zq_nat_traversal;
  // Path IDs start at 0, so n paths end at ID n - 1; the test for zero also keeps that subtraction
  // from wrapping. With n = 4 and a peer maximum of 2, IDs up to 2 are usable.
  if (n != 0 && params.initial_max_path_id) {
    const uint32_t v = params.initial_max_path_id->value;
    local_max_path_id = n - 1;
    remote_max_path_id = v;
    ORV_DEBUG(kNegotiationTarget, "multipath negotiated", kv("initial_max_path_id", std::min(n - 1, v)));
    if (m != 0 && z != 0) {
      nat_traversal.emplace(m, z);
      ORV_DEBUG(kNegotiationTarget, "zq's nat traversal negotiated", kv("max_remote_addresses", m), kv("max_local_addresses", z));
    }
  } else if (m != 0 && z != 0) {
    ORV_DEBUG(kNegotiationTarget, "zq nat traversal enabled for both endpoints, but multipath is missing");
  }

  peer_params = PeerParams(params);

  PathData& path = path_data_expect(PathId::ZERO);
  // Reports need both sides: we are configured to send them and the peer has said it accepts them.
  send_observed_address = config->address_discovery_role.send && params.address_discovery_role.receive;
  // The clamp keeps the narrowing cast from truncating, and a peer value below our min_mtu is
  // raised to it.
  const uint16_t peer_max =
      uint16_t(std::clamp<uint64_t>(params.max_udp_payload_size.into_inner(), config->min_mtu, 65535));
  const uint16_t before = path.current_mtu();
  if (path.mtud.is_enabled()) {
    // Rebuilding restarts the search from its initial state with the peer's limit as ceiling, and
    // lowers the current MTU if it exceeds that limit.
    path.mtud = MtuDiscovery::enabled(before, peer_max, *path.mtud.config(), config->min_mtu);
  } else if (peer_max < before) {
    // Without discovery the MTU can still be too large for the peer, so it is lowered but never
    // raised here.
    path.mtud = MtuDiscovery::disabled(peer_max, config->min_mtu);
  }
  // The congestion controller hears of the MTU only if it really changed.
  if (path.current_mtu() != before) path.controller->on_mtu_update(path.current_mtu());
}

// Does nothing when the session has no early keys; otherwise the flag and the keys are set
// together.
void Connection::apply_ticket_params() {
  auto early = keys.session->early_crypto();
  if (!early) return;
  ORV_TRACE(kNegotiationTarget, "0-RTT enabled");
  zero_rtt_enabled = true;
  keys.zero_rtt = std::move(*early);
}

// Asks the endpoint for connection IDs for each path ID both sides allow and that has not been
// requested yet. With IDs up to 0 served, a local maximum of 3 and a remote one of 5, it asks for
// paths 1, 2 and 3.
void Connection::request_path_cids(Instant now) {
  if (state.is_handshake()) return;
  if (config->max_concurrent_multipath_paths == 0 || !peer_params.initial_max_path_id) return;
  const uint32_t max = std::min(local_max_path_id, remote_max_path_id);
  // The peer's limit may be huge, so at most 12 IDs are requested per path.
  const uint64_t count = std::min<uint64_t>(peer_params.active_connection_id_limit.into_inner(), 12);
  const uint64_t first = uint64_t(max_path_id_with_cids) + 1;
  // A 64-bit counter: nothing is asked twice once PathId 2^32 - 1 has its CIDs.
  for (uint64_t id = first; id <= max; ++id)
    endpoint_events.push(EndpointEvent::NeedIdentifiers{now, count, PathId{uint32_t(id)}});
  max_path_id_with_cids = max;
}

// Stops the connection's and the paths' timers; the entries in paths themselves stay, so code that
// looks up a path afterwards still finds it.
void Connection::drop_all_path_state() {
  ORV_TRACE(kNegotiationTarget, "connection closed");
  for (std::size_t i = 0; i < kConnTimerCount; ++i) timers.stop(Timer::conn(ConnTimer(i)));
  for (const auto& [id, _] : paths) timers.stop_path(id);
}

}  // namespace velk_proto::connection
