// The receive pipeline: what the endpoint hands a connection (routed datagrams and newly issued
// local CIDs), the path checks of a datagram, its coalesced packets, and for each packet the
// decryption, the acceptance checks and the state change an error brings.
#include <algorithm>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/packet_crypto.hpp"
#include "velk-proto/connection/rtt.hpp"

namespace velk_proto::connection {

namespace {
using common::log::kv;
constexpr std::string_view kReceiveTarget = Connection::kTarget;

SpaceId packet_space(const Header& h) {
  if (h.is_initial()) return SpaceId::Initial;
  if (h.is_handshake()) return SpaceId::Handshake;
  return SpaceId::Data;
}

// The packet came over the path's network path: same remote, and the same local IP when both
// sides know it.
bool matches_loosely(const NetworkPath& packet, const NetworkPath& path) {
  return packet.remote == path.remote && (!packet.local_ip || !path.local_ip || packet.local_ip == path.local_ip);
}
}  // namespace

std::expected<void, ConnectionError> Connection::on_first_packet(Instant now, const NetworkPath& network_path,
                                                                 std::optional<EcnCodepoint> ecn, uint64_t number,
                                                                 Packet packet, std::optional<common::BytesMut> rest) {
  path_data_expect(PathId::ZERO).total_recvd = packet.header_data.size() + packet.payload.size();
  HandshakeRecord* hs = state.handshake();
  if (!hs) common::fatal("first packet must be delivered in Handshake state");
  if (const auto* initial = std::get_if<InitialHeader>(&packet.header.value)) hs->expected_token = initial->token;

  on_packet_authenticated(now, SpaceId::Initial, ecn, number, false, false, PathId::ZERO, network_path);
  // A replay of the first packet is a duplicate like any other.
  space(spaces, SpaceId::Initial).lookup(PathId::ZERO).dedup.insert(number);
  if (auto r = process_decrypted_packet(now, network_path, PathId::ZERO, number, packet); !r) return r;
  if (rest) receive_coalesced(now, network_path, PathId::ZERO, ecn, std::move(*rest));
  if (!paths.contains(PathId::ZERO)) common::fatal("path_id was supplied by the caller for an active path");
  return {};
}

void Connection::on_endpoint_event(ConnectionEvent&& event) {
  if (auto* ids = event.new_identifiers()) {
    const PathId path = ids->ids.empty() ? PathId::ZERO : ids->ids.front().path_id;
    if (abandoned_paths.contains(path)) {
      // The endpoint forgets CIDs of a path that is gone again at once.
      if (!state.is_drained())
        for (const IssuedCid& c : ids->ids)
          endpoint_events.push(EndpointEvent::RetireConnectionId{ids->now, path, c.sequence, false});
      return;
    }
    auto it = local_cid_state.find(path);
    if (it == local_cid_state.end())
      it = local_cid_state.emplace(path, CidState(ids->cid_len, ids->cid_lifetime, ids->now, 0)).first;
    it->second.add_issued(ids->ids, ids->now);
    const uint64_t retire_prior_to = it->second.retire_prior_to();
    auto& pending = space(spaces, SpaceId::Data).pending.new_cids;
    for (const IssuedCid& c : ids->ids)
      pending.push_back(frame::NewConnectionId{path == PathId::ZERO ? std::nullopt : std::optional(path), c.sequence,
                                               retire_prior_to, c.id, c.reset_token});
    std::optional<Instant> earliest;
    for (const auto& [_, s] : local_cid_state)
      if (auto e = s.next_expiry(); e && (!earliest || *e < *earliest)) earliest = e;
    if (earliest) timers.set(Timer::conn(ConnTimer::PushNewCid), *earliest);
    return;
  }

  DatagramConnectionEvent& d = *event.datagram();
  const Instant now = d.now;
  const PathId path_id = d.path_id;
  if (state.is_handshake() && path_id != PathId::ZERO) {
    ORV_DEBUG(kReceiveTarget, "discarding multipath packet during handshake", kv("network_path", d.network_path),
              kv("path_id", path_id));
    return;
  }
  // The abandoned set is nearly always empty: asked first, it spares the path lookup.
  if (abandoned_paths.contains(path_id) && !path_data_find(path_id)) {
    ORV_TRACE(kReceiveTarget, "discarding packet for discarded path", kv("path_id", path_id));
    return;
  }
  // Whether the addresses may change is asked only of a datagram from elsewhere.
  auto settled = [&] { return !state.is_handshake() && handshake_keys_discarded(); };
  auto remote_may_change = [&] {
    return settled() && ((server_config && server_config->migration) || nat_traversal);
  };
  auto local_may_change = [&] { return settled() && nat_traversal.has_value(); };

  bool was_amplification_blocked = false;
  if (const PathData* known = path_data_find(path_id)) {
    const NetworkPath& kp = known->network_path;
    if (d.network_path.remote != kp.remote && !remote_may_change()) {
      ORV_TRACE(kReceiveTarget, "discarding packet from unrecognized peer", kv("path_id", path_id),
                kv("network_path", d.network_path), kv("known_path.network_path", kp));
      return;
    }
    if (d.network_path.local_ip && kp.local_ip && d.network_path.local_ip != kp.local_ip && !local_may_change()) {
      ORV_TRACE(kReceiveTarget, "discarding packet sent to incorrect interface", kv("path_id", path_id),
                kv("network_path", d.network_path), kv("known_path.network_path", kp));
      return;
    }
    was_amplification_blocked =
        !known->validated && (unsigned __int128)known->total_sent + 1 > (unsigned __int128)3 * known->total_recvd;
  }

  const std::size_t first_len = d.first_decode.len();
  UdpCounts& rx = path_stats_mut(path_id).udp_rx;
  ++rx.datagrams;
  rx.bytes += first_len;

  const std::size_t datagram_len = first_len + (d.remaining ? d.remaining->size() : 0);
  rx_challenge_credit = uint32_t(std::min<std::size_t>(datagram_len, UINT32_MAX));
  receive_packet(now, d.network_path, path_id, d.ecn, std::move(d.first_decode));
  // Only bytes from the path's own address let us send more to it: a datagram from anywhere
  // else (a probe, or a forged source) must not raise what an unvalidated address gets.
  if (PathData* p = path_data_find(path_id); p && p->network_path.remote == d.network_path.remote)
    p->increase_amplification_budget(first_len);

  if (d.remaining) {
    path_stats_mut(path_id).udp_rx.bytes += d.remaining->size();
    receive_coalesced(now, d.network_path, path_id, d.ecn, std::move(*d.remaining));
  }
  rx_challenge_credit = 0;
  if (was_amplification_blocked) set_loss_detection_timer(now, path_id);
}

void Connection::receive_coalesced(Instant now, const NetworkPath& network_path, PathId path_id,
                                   std::optional<EcnCodepoint> ecn, common::BytesMut data) {
  // The first packet of the datagram did not open this path: its followers have nowhere to go.
  PathData* path = path_data_find(path_id);
  if (!path) return;
  if (path->network_path.remote == network_path.remote) path->increase_amplification_budget(data.size());
  if (local_cid_state.empty()) common::fatal("one cid_state must exist");
  const std::size_t cid_len = local_cid_state.begin()->second.cid_len();
  const uint32_t versions[1] = {version};

  std::optional<common::BytesMut> rest(std::move(data));
  while (rest && !rest->empty()) {
    auto decoded = PartialDecode::decode(std::move(*rest), cid_len, versions, endpoint_greases_quic_bit);
    if (!decoded) {
      ORV_TRACE(kReceiveTarget, fmt::format("malformed header: {}", decoded.error()));
      return;
    }
    rest = std::move(decoded->rest);
    receive_packet(now, network_path, path_id, ecn, std::move(decoded->packet));
  }
}

void Connection::receive_packet(Instant now, const NetworkPath& network_path, PathId path_id,
                                std::optional<EcnCodepoint> ecn, PartialDecode&& decode) {
  const LifecycleState::Tag s0 = state.tag();
  UnprotectedPacket unprotected;
  if (!PacketCrypto::decrypt_packet(keys, std::move(decode), peer_params.stateless_reset_token, unprotected)) return;

  if (unprotected.packet) {
    const Packet& p = *unprotected.packet;
    ORV_TRACE(kReceiveTarget,
              fmt::format("got {} packet ({} bytes) from {} using id {}", debug_name(packet_space(p.header)),
                          p.header_data.size() + p.payload.size(), network_path, p.header.dst_cid()));
  }
  // Built where it stays. Without a packet (only the reset token matched) nothing is opened; the
  // placeholder is never looked at.
  const PacketCrypto::PayloadResult payload =
      unprotected.packet ? PacketCrypto::decrypt_payload(keys, *unprotected.packet, path_id, spaces)
                         : PacketCrypto::PayloadResult(PacketCrypto::NotNumbered{});
  if (const auto* dp = std::get_if<DecryptedPacket>(&payload)) {
    const SpaceId sid = packet_space(unprotected.packet->header);
    if (dp->outgoing_key_update_acked && keys.prev) {
      keys.prev->end_packet = std::pair{dp->number, now};
      set_key_discard_timer(now, sid);
    }
    if (dp->incoming_key_update) {
      ORV_TRACE(kReceiveTarget, "key update authenticated");
      PacketCrypto::update_keys(keys, std::pair{dp->number, now}, true);
      set_key_discard_timer(now, sid);
    }
  }

  // An error is acted on where it is found; the checks of the state change follow below.
  if (unprotected.reset_token_matched) {
    ORV_DEBUG(kReceiveTarget, "got stateless reset");
    on_receive_error(ConnectionError::reset());
  } else if (!unprotected.packet) {
    return;
  } else if (const auto* te = std::get_if<TransportError>(&payload)) {
    // A connection that is draining or drained discards packets: a late packet with reserved
    // bits set or a bad key phase must not try to move it back into Closed.
    if (s0 == LifecycleState::Tag::Draining || s0 == LifecycleState::Tag::Drained) {
      ORV_DEBUG(kReceiveTarget, fmt::format("dropping illegal packet while {}: {}", state.display(), te->display()));
      return;
    }
    ORV_WARN(kReceiveTarget, fmt::format("illegal packet: {}", te->display()));
    on_receive_error(*te);
  } else if (std::holds_alternative<PacketCrypto::AuthFailed>(payload)) {
    ORV_DEBUG(kReceiveTarget, "failed to authenticate packet");
    ++authentication_failures;
    const auto& k = keys.of(highest_space);
    if (!k || authentication_failures <= k->packet.local->integrity_limit()) return;
    on_receive_error(TransportError::aead_limit_reached("integrity limit violated"));
  } else if (std::holds_alternative<PacketCrypto::BadNumber>(payload)) {
    return;
  } else {
    Packet& p = *unprotected.packet;
    // Version Negotiation and Retry carry nothing a server acts on, and anyone who saw our CID can
    // forge them: they neither count as authenticated nor reach the connection's state.
    if (p.header.is_version_negotiate() || p.header.is_retry()) {
      ORV_TRACE(kReceiveTarget, "dropping unexpected Version Negotiation or Retry packet");
      return;
    }
    const SpaceId sid = packet_space(p.header);
    std::optional<uint64_t> number;
    if (const auto* dp = std::get_if<DecryptedPacket>(&payload)) number = dp->number;

    if (state.is_handshake()) {
      if (const PathData* known = path_data_find(path_id)) {
        const NetworkPath& kp = known->network_path;
        if (network_path.remote != kp.remote || (kp.local_ip && network_path.local_ip != kp.local_ip)) {
          ORV_DEBUG(kReceiveTarget, "discarding packet with unexpected remote during handshake",
                    kv("recv_path", network_path), kv("expected_path", kp));
          return;
        }
      }
    }
    if (number) {
      if (PacketNumberSpace* pns = space(spaces, sid).find(path_id); pns && !pns->dedup.insert(*number)) {
        ORV_DEBUG(kReceiveTarget, "discarding possible duplicate packet");
        return;
      }
    }
    if (state.is_handshake() && p.header.is_short()) {
      ORV_TRACE(kReceiveTarget, "dropping short packet during handshake");
      return;
    }
    if (const auto* initial = std::get_if<InitialHeader>(&p.header.value); initial && state.is_handshake()) {
      const common::Bytes& expected = state.handshake()->expected_token;
      if (!std::ranges::equal(initial->token.span(), expected.span())) {
        ORV_WARN(kReceiveTarget, "discarding Initial with invalid retry token");
        return;
      }
    }
    if (state.is_handshake() || state.is_established()) {
      // A known path is the common case: no call to add it.
      const PathData* pd = path_data_find(path_id);
      if (!pd && !abandoned_paths.contains(path_id)) pd = add_path(path_id, network_path, now, number);
      if (pd) {
        const auto* sh = std::get_if<ShortHeader>(&p.header.value);
        on_packet_authenticated(now, sid, ecn, number, sh && sh->spin, sh != nullptr, path_id, network_path);
      }
      // The client is there, and a server's place among its handshakes says so: a packet that
      // decrypts, not a datagram anyone could have forged or mangled. (Its first packet was heard
      // as its attempt took the place.)
      if (HandshakeRecord* hs = state.handshake()) hs->place.heard(now);
    }
    if (auto r = process_decrypted_packet(now, network_path, path_id, number, p); !r)
      on_receive_error(std::move(r.error()));
  }

  const LifecycleState::Tag s1 = state.tag();
  const bool was_live = s0 == LifecycleState::Tag::Handshake || s0 == LifecycleState::Tag::Established;
  const bool now_ended = !(s1 == LifecycleState::Tag::Handshake || s1 == LifecycleState::Tag::Established);
  if (was_live && now_ended) {
    drop_all_path_state();
    if (s1 != LifecycleState::Tag::Drained)
      timers.set(Timer::conn(ConnTimer::Close), checked_add(now, checked_mul(max_pto_over_paths(highest_space), 3)));
  }
  if (s0 != LifecycleState::Tag::Drained && s1 == LifecycleState::Tag::Drained) timers.stop(Timer::conn(ConnTimer::Close));
  if (s1 == LifecycleState::Tag::Closed)
    if (const PathData* known = path_data_find(path_id); known && matches_loosely(network_path, known->network_path))
      close_pending = true;
}

void Connection::on_receive_error(ConnectionError error) {
  using K = ConnectionError::Kind;
  switch (error.kind()) {
    case K::Reset:
      if (!state.is_drained()) state.move_to_drained(std::move(error), endpoint_events);
      return;
    case K::TransportError: {
      const TransportError& te = *error.transport_error();
      if (te.code == TransportErrorCode::AEAD_LIMIT_REACHED) {
        if (!state.is_drained()) state.move_to_drained(std::move(error), endpoint_events);
        return;
      }
      ORV_DEBUG(kReceiveTarget, fmt::format("closing connection due to transport error: {}", te.display()));
      // Only a live connection closes; once Closed the first reason stays (a second one would
      // be reported to the application again).
      if (state.is_handshake() || state.is_established()) state.move_to_closed(CloseReason(te));
      return;
    }
    case K::VersionMismatch:
      if (state.is_handshake() || state.is_established() || state.is_closed())
        state.move_to_draining(std::move(error), endpoint_events);
      return;
    case K::ConnectionClosed:
      if (state.is_handshake() || state.is_established()) state.move_to_closed(CloseReason(*error.connection_closed()));
      return;
    case K::ApplicationClosed:
      if (state.is_handshake() || state.is_established())
        state.move_to_closed(CloseReason(*error.application_closed()));
      return;
    case K::TimedOut:
      common::fatal("timeouts aren't generated by packet processing");
    case K::LocallyClosed:
      common::fatal("LocallyClosed isn't generated by packet processing");
    case K::CidsExhausted:
      common::fatal("CidsExhausted isn't generated by packet processing");
  }
}

}  // namespace velk_proto::connection
