// What a decrypted packet may do in each connection state: drive the TLS handshake with the
// frames of Initial and Handshake packets, complete it, reach the data-space frame intake, show
// the peer's close while we close, or nothing at all.
#include <algorithm>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/loss_detection.hpp"
#include "velk-proto/connection/packet_crypto.hpp"

namespace velk_proto::connection {

namespace {
using common::log::kv;
constexpr std::string_view kHandlingTarget = Connection::kTarget;

// Frames that only 0-RTT and 1-RTT packets may carry.
bool is_multipath_or_address_frame(const Frame& f) {
  // Without a path id these two frames return false here, yet process_early_frames still refuses
  // them at its closing error, since no branch there accepts them.
  if (const auto* n = f.get<frame::NewConnectionId>()) return n->path_id.has_value();
  if (const auto* r = f.get<frame::RetireConnectionId>()) return r->path_id.has_value();
  return f.is<frame::PathAck>() || f.is<frame::PathAbandon>() || f.is<frame::PathStatusAvailable>() ||
         f.is<frame::PathStatusBackup>() || f.is<frame::MaxPathId>() || f.is<frame::PathsBlocked>() ||
         f.is<frame::PathCidsBlocked>() || f.is<frame::ObservedAddr>();
}

// Null for headers other than these two. The caller dereferences without a check because it has
// already tested for Initial or Handshake.
const ConnectionId* long_src_cid(const Header& h) {
  if (const auto* i = std::get_if<InitialHeader>(&h.value)) return &i->src_cid;
  if (const auto* l = std::get_if<LongHeader>(&h.value)) return &l->src_cid;
  return nullptr;
}

ConnectionError close_error(const Close& c) {
  if (const auto* cc = c.connection()) return ConnectionError(*cc);
  return ConnectionError(*c.application());
}
}  // namespace

// Success also covers dropped packets and a close by the peer, so the outcome has to be read from
// state. The payload is moved out on the way, so a packet can be processed once.
std::expected<void, ConnectionError> Connection::process_decrypted_packet(Instant now, const NetworkPath& network_path,
                                                                          PathId path_id,
                                                                          std::optional<uint64_t> number,
                                                                          Packet& packet) {
  if (!path_data_find(path_id)) {
    ORV_TRACE(kHandlingTarget, "discarding packet for unknown path", kv("path_id", path_id),
              kv("number", number));
    return {};
  }
  const Header& h = packet.header;
  switch (state.tag()) {
    case LifecycleState::Tag::Handshake: {
      if (h.is_initial() || h.is_handshake()) {
        const ConnectionId& src = *long_src_cid(h);
        // A different source CID drops the packet without an error, so a stray packet cannot end
        // the handshake under way.
        if (src != rem_handshake_cid()) {
          ORV_DEBUG(kHandlingTarget, fmt::format("discarding packet with mismatched remote CID: {} != {}", rem_handshake_cid(), src));
          return {};
        }
      }
      if (h.is_initial()) {
        // process_early_frames can raise highest_space through write_handshake_data. Comparing
        // before and after finds the packet that leaves the Initial level: with a ClientHello
        // split over two Initials, the first changes nothing and the second moves the space on, so
        // the parameter block below runs once.
        const SpaceId before = highest_space;
        if (auto r = process_early_frames(now, path_id, packet); !r) return std::unexpected(ConnectionError(r.error()));
        if (before == SpaceId::Initial && highest_space != SpaceId::Initial) {
          auto params = keys.session->transport_parameters();
          if (!params) return std::unexpected(ConnectionError(params.error()));
          if (!*params)
            return std::unexpected(
                ConnectionError(TransportError::from_code(TransportErrorCode::crypto(0x6d), "transport parameters missing")));
          const auto& ih = std::get<InitialHeader>(h.value);
          if (auto v = validate_peer_params(**params, ih.dst_cid, ih.src_cid); !v)
            return std::unexpected(ConnectionError(v.error()));
          issue_initial_cids(now);
          apply_ticket_params();
        }
        return {};
      }
      if (h.is_handshake()) {
        // A Handshake packet proves the client's address.
        mark_path_flag_early(path_id);
        if (auto r = process_early_frames(now, path_id, packet); !r) return std::unexpected(ConnectionError(r.error()));
        // A close frame makes process_early_frames succeed with the state already moved to
        // draining. Without this check the code below would go on to mark that connection
        // established.
        if (state.is_closed() || state.is_draining() || state.is_drained()) return {};
        if (keys.session->is_handshaking()) {
          ORV_TRACE(kHandlingTarget, "handshake ongoing");
          return {};
        }
        space(spaces, SpaceId::Data).pending.handshake_done = true;
        discard_space(now, SpaceId::Handshake);
        keys.session->handshake_confirmed();
        if (auto kept = keys.session->take_confirmed()) keys.session = std::move(kept);
        events.push_back(app_event::HandshakeConfirmed{});
        ORV_TRACE(kHandlingTarget, "handshake confirmed");
        events.push_back(app_event::Connected{});
        state.move_to_established();
        endpoint_events.push(EndpointEvent::established());
        ORV_TRACE(kHandlingTarget, "established");
        // The handshake's deadline no longer holds: the idle timer runs from this packet.
        reset_idle_timers(now, SpaceId::Handshake, path_id);
        request_path_cids(now);
        return {};
      }
      if (h.is_0rtt()) return process_frames(now, network_path, path_id, number.value_or(0), packet);
      if (h.is_short())
        common::fatal(
            "short packets received during handshake are discarded in "
            "handle_packet");
      // Retry and Version Negotiation: the receive pipeline drops them before they get here; a
      // server acts on neither (only a client is ever sent them).
      ORV_TRACE(kHandlingTarget, "discarding unexpected pre-handshake packet");
      return {};
    }
    case LifecycleState::Tag::Established:
      if (h.is_retry() || h.is_version_negotiate()) {
        ORV_TRACE(kHandlingTarget, "discarding unexpected pre-handshake packet");
        return {};
      }
      if (h.is_initial() || h.is_handshake()) {
        // With the handshake over, on_crypto_frame expects the Data level, so CRYPTO here is
        // accepted when it repeats bytes already read and refused when it brings new ones.
        if (auto r = process_early_frames(now, path_id, packet); !r) return std::unexpected(ConnectionError(r.error()));
        return {};
      }
      // Every 1-RTT packet comes here: the frame intake is called directly, not through the
      // wrapper the 0-RTT case uses.
      if (auto r = process_data_frames(now, network_path, path_id, number.value_or(0), packet); !r)
        return std::unexpected(ConnectionError(std::move(r.error())));
      return {};
    case LifecycleState::Tag::Closed: {
      if (packet.payload.empty())
        return std::unexpected(ConnectionError(TransportError::protocol_violation("packet payload is empty")));
      FrameIter it(std::move(packet.payload).freeze());
      while (auto item = it.next()) {
        // An undecodable frame is logged and skipped instead of failing the packet: the connection
        // is already closing, and the peer's close is all that still matters.
        if (!*item) {
          ORV_DEBUG(kHandlingTarget, fmt::format("frame decoding error: {}", item->error().to_transport_error().display()));
          continue;
        }
        const Frame& f = **item;
        if (f.is<frame::Padding>()) continue;
        ORV_TRACE(kHandlingTarget, "processing frame in closed state", kv("frame", f.debug()));
        path_stats_mut(path_id).frame_rx.record(f.ty());
        if (f.is<Close>()) {
          state.move_to_draining(std::nullopt, endpoint_events);
          break;
        }
      }
      return {};
    }
    case LifecycleState::Tag::Draining:
    case LifecycleState::Tag::Drained:
      return {};
  }
  return {};
}

// Applies the frames of one Initial or Handshake packet in order, then lets TLS write its answer.
// Frames act as they are decoded, so an illegal third frame fails the packet after the first two
// have taken effect.
std::expected<void, TransportError> Connection::process_early_frames(Instant now, PathId path_id, Packet& packet) {
  const SpaceId sid = packet.header.is_initial() ? SpaceId::Initial : SpaceId::Handshake;
  if (packet.payload.empty()) return std::unexpected(TransportError::protocol_violation("packet payload is empty"));
  common::Bytes payload = std::move(packet.payload).freeze();
  // Frames kept for later are weighed against what they keep alive: the packet, or the whole
  // receive block it shares with other datagrams.
  const std::size_t backing = std::max(payload.size(), payload.storage_size());
  FrameIter it(std::move(payload));
  bool ack_eliciting = false;
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(item->error().to_transport_error());
    const Frame& f = **item;
    if (f.is<frame::Padding>()) continue;
    path_stats_mut(path_id).frame_rx.record(f.ty());
    // A packet of just ACK, PATH_ACK, close or padding asks for no acknowledgement; otherwise two
    // endpoints would go on acknowledging each other's ACKs. A single PING among them sets the
    // flag.
    if (!f.is<frame::Ack>() && !f.is<frame::PathAck>() && !f.is<Close>()) ack_eliciting = true;
    if (is_multipath_or_address_frame(f))
      return std::unexpected(TransportError::protocol_violation("illegal frame type in handshake"));
    if (f.is<frame::Ping>()) continue;
    if (const auto* ack = f.get<frame::Ack>()) {
      if (auto r = process_ack(now, sid, PathId::ZERO, *ack); !r) return r;
      continue;
    }
    if (const auto* c = f.get<frame::Crypto>()) {
      if (auto r = on_crypto_frame(sid, *c, backing); !r) return r;
      continue;
    }
    if (const auto* close = f.get<Close>()) {
      state.move_to_draining(close_error(*close), endpoint_events);
      return {};
    }
    return std::unexpected(TransportError::protocol_violation("illegal frame type in handshake").with_frame(f.ty()));
  }
  if (ack_eliciting) space(spaces, sid).lookup(path_id).ack.ack_now = true;
  write_handshake_data();
  return {};
}

// Pulls TLS output until a pass yields neither bytes nor a new key level. Starting at Initial, the
// first pass may return Initial bytes plus Handshake keys, the second Handshake bytes plus Data
// keys, and the third nothing, which ends the loop.
void Connection::write_handshake_data() {
  for (;;) {
    // Read before write_handshake because the returned bytes belong to the level in force before
    // the new keys: they are queued under sid even when highest_space moves on in the same pass.
    const SpaceId sid = highest_space;
    std::vector<uint8_t> out;
    if (auto new_keys = keys.session->write_handshake(out)) {
      SpaceId next = SpaceId::Handshake;
      if (highest_space == SpaceId::Handshake) next = SpaceId::Data;
      if (highest_space == SpaceId::Data)
        common::fatal("got updated secrets during 1-RTT");
      ORV_TRACE(kHandlingTarget, fmt::format("{} keys ready", debug_name(next)));
      keys.slot(next) = std::move(*new_keys);
      highest_space = next;
    }
    if (out.empty()) {
      // Keys without bytes are not the end: the raised level may have output of its own, so
      // another pass follows.
      if (sid == highest_space) return;
      continue;
    }
    const std::size_t len = out.size();
    // A reference to the running position in this space's CRYPTO stream. The frame takes the old
    // value before it advances: 90 bytes go out at offset 0, the next 700 at offset 90.
    auto& offset = space(spaces, sid).crypto_send_offset;
    space(spaces, sid).pending.crypto.push_back(frame::Crypto{offset, common::Bytes::copy_from(std::span<const uint8_t>(out))});
    offset += len;
    ORV_TRACE(kHandlingTarget, fmt::format("wrote {} {} CRYPTO bytes", len, debug_name(sid)));
  }
}

// Drops the keys, then the recovery state, then the space's contents, and sets the timer last so
// that it is computed from what remains. pns refers into number_spaces, so everything that uses it
// has to come before the clear.
void Connection::discard_space(Instant now, SpaceId sid) {
  ORV_TRACE(kHandlingTarget, fmt::format("discarding {} keys", debug_name(sid)));
  keys.discard(sid);
  auto path_it = paths.find(PathId::ZERO);
  if (path_it == paths.end()) common::fatal("PathId::ZERO is alive while Initial/Handshake spaces exist");
  PacketNumberSpace& pns = space(spaces, sid).lookup(PathId::ZERO);
  pns.time_of_last_ack_eliciting_packet.reset();
  pns.loss_time.reset();
  pns.loss_probes = 0;
  // The packets of a discarded space are never acknowledged: they leave the in-flight counts of
  // the record that sent them, and their frames are dropped.
  for (auto& slot : pns.sent_packets.take_all())
    if (slot) path_it->second.remove_in_flight(slot->path_generation, slot->size, slot->ack_eliciting);
  // Packets of this space can no longer be acknowledged late, so an open congestion episode that
  // counts one of them is settled as real.
  forget_lost_packets(path_it->second.data, pns);
  // Nothing reads a space without keys again (a late packet of it is not decrypted, and sending
  // stops at the missing keys): its state goes rather than stay for the connection's life.
  PacketSpace& sp = space(spaces, sid);
  sp.number_spaces.clear();
  sp.pending = Retransmits();
  spaces.on_discarded(sid);
  // The probe timeouts counted were the discarded space's; the next PTO starts unbacked-off.
  path_it->second.data.pto_count = 0;
  set_loss_detection_timer(now, PathId::ZERO);
}

void Connection::initiate_key_update() {
  if (!state.is_established()) {
    ORV_DEBUG(kHandlingTarget, "ignoring forced key update in illegal state");
    return;
  }
  if (keys.prev) {
    ORV_DEBUG(kHandlingTarget, "ignoring redundant forced key update");
    return;
  }
  PacketCrypto::update_keys(keys, std::nullopt, false);
}

void Connection::issue_initial_cids(Instant now) {
  auto it = local_cid_state.find(PathId::ZERO);
  if (it == local_cid_state.end()) common::fatal("PathId::ZERO exists when the connection is created");
  if (it->second.cid_len() == 0) return;
  // The CID of the handshake counts against the peer's limit, and so does a preferred-address CID.
  uint64_t n = std::min<uint64_t>(peer_params.active_connection_id_limit.into_inner(), 12) - 1;
  // With a peer limit of 2, n is 1, or 0 once a preferred address takes its share; a limit of 100
  // is capped at 12 and gives 11 or 10. The subtraction above relies on a limit of at least 1.
  if (server_config && (server_config->preferred_address_v4 || server_config->preferred_address_v6) && n > 0) --n;
  endpoint_events.push(EndpointEvent::NeedIdentifiers{now, n, PathId::ZERO});
}

// Puts CRYPTO bytes into the space's reassembly buffer and feeds TLS whatever is contiguous; bytes
// behind a gap wait for the frame that fills it. payload_len is the memory the frame keeps alive,
// not its own length.
std::expected<void, TransportError> Connection::on_crypto_frame(SpaceId sid, const frame::Crypto& frame,
                                                                std::size_t payload_len) {
  SpaceId expected = SpaceId::Data;
  // Capped at Handshake: after the server's first flight highest_space can already be Data, yet
  // the client still owes its Finished message at the Handshake level.
  if (state.is_handshake()) expected = highest_space == SpaceId::Initial ? SpaceId::Initial : SpaceId::Handshake;
  auto& recv = space(spaces, sid).crypto_recv;
  ReassemblyBuffer& buf = recv ? *recv : recv.emplace();
  const uint64_t end = frame.offset + frame.data.size();
  const uint64_t consumed = buf.bytes_read();
  // A lower level may repeat what was read but add nothing. With 300 bytes read, a frame covering
  // 0 to 300 passes, while 200 to 320 fails for its 20 new bytes.
  if (sid < expected && end > consumed) {
    ORV_WARN(kHandlingTarget, fmt::format("received new {} CRYPTO data when expecting {}", debug_name(sid), debug_name(expected)));
    return std::unexpected(TransportError::protocol_violation("new data at unexpected encryption level"));
  }
  // Measures how far the frame reaches past the read position, gaps included. With a limit of
  // 16384 and 1000 bytes read, a frame may end at 17384 but not at 17385, even if it holds a
  // single byte.
  if (end > consumed && end - consumed > config->crypto_buffer_size)
    return std::unexpected(TransportError::crypto_buffer_exceeded(""));
  buf.insert(frame.offset, frame.data, payload_len);
  buf.ensure_ordering(true);
  while (auto chunk = buf.read(std::numeric_limits<std::size_t>::max(), true)) {
    ORV_TRACE(kHandlingTarget, fmt::format("consumed {} CRYPTO bytes", chunk->bytes.size()));
    auto r = keys.session->read_handshake(chunk->bytes.span());
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) events.push_back(app_event::HandshakeDataReady{});
  }
  return {};
}

}  // namespace velk_proto::connection
