// Packet assembly for one packet-number space on one path: where datagrams begin and end in the
// batch, the gates in front of a new datagram (anti-amplification, congestion, pacing),
// coalescing, padding, and the CONNECTION_CLOSE packet while closing.
#include <algorithm>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "transmit_detail.hpp"
#include "saturating.hpp"

namespace velk_proto::connection {

using common::log::kv;

namespace {

// Long-header packets may share a datagram with the next space's packet when this much is left.
constexpr std::size_t kMinCoalesceRoom = 88;
// Below this, a non-empty datagram takes no further packet.
constexpr std::size_t kMaxTooSmallRoom = 86;
// A close frame goes in only with more frame space than this.
constexpr std::size_t kMinCloseSpace = 25;
// Padding beyond this ends a GSO batch instead of padding to the segment size.
constexpr std::size_t kMaxGsoPadding = 32;
// The remote CID length assumed for a path without one.
constexpr std::size_t kDefaultCidLen = 20;
// The tag length assumed before 1-RTT keys exist.
constexpr std::size_t kDefaultTagLen = 16;

// The smallest datagram worth starting for a packet of `space`: its header with a packet number of
// up to 4 bytes, 10 bytes of frames (a PATH_CHALLENGE, or what header protection samples) and the
// tag. Below it a new datagram could only overshoot what it was given.
std::size_t smallest_datagram(SpaceId space, std::size_t dcid_len, std::size_t scid_len, std::size_t tag) {
  const std::size_t header = space == SpaceId::Data
                                 ? 1 + dcid_len + 4
                                 : 1 + 4 + 1 + dcid_len + 1 + scid_len + (space == SpaceId::Initial ? 1 : 0) + 2 + 4;
  return header + 10 + tag;
}

SpaceId highest_space_with_keys(const ConnectionKeys& keys) {
  if (keys.of(SpaceId::Data)) return SpaceId::Data;
  if (keys.of(SpaceId::Handshake)) return SpaceId::Handshake;
  return SpaceId::Initial;
}

}  // namespace

SendableKinds Connection::space_can_send(SpaceId space_id, PathId path_id, std::size_t room, bool closing) const {
  // A server has no 0-RTT keys of its own to send with.
  if (!keys.of(space_id)) return {};
  const PacketSpace& sp = spaces[std::size_t(space_id)];
  // Stream data waiting is the common case of a busy connection and settles `data` alone.
  const bool live_streams = space_id == SpaceId::Data && streams.has_live_stream_frames();
  const SpacePending p = sp.has_pending(path_id, streams, live_streams);
  SendableKinds k{p.acks, closing, p.on_path, p.data};
  if (space_id != SpaceId::Data) return k;

  // (A PATH_RESPONSE owed on the path already counts in `on_path` above.)
  const PathState* path = path_find(path_id);
  if (path) {
    const PathData& pd = path->data;
    k.on_path |= pd.send_new_challenge || pd.observed_address_report_pending;
  }
  if (k.data) return k;
  if (!datagrams_waiting()) return k;

  // The frame space a 1-RTT packet in `room` would leave: whether the next datagram fits.
  std::size_t pn_len = 1;
  if (const PacketNumberSpace* pns = sp.find(path_id)) {
    uint64_t next = pns->next_packet_number;
    if (pns->pn_skip && pns->pn_skip->next_skip == next) ++next;
    pn_len = packet_number_len(next, pns->largest_acked_packet, path ? path->data.reorder.packets : 0);
  }
  auto rc = remote_cids.find(path_id);
  const std::size_t cid_len = rc == remote_cids.end() ? kDefaultCidLen : rc->second.active().size();
  const std::size_t tag = keys.of(SpaceId::Data) ? keys.of(SpaceId::Data)->packet.local->tag_len() : kDefaultTagLen;
  const std::size_t frame_space = sat_sub(room, 1 + cid_len + pn_len + tag);
  const std::size_t n = datagrams->outgoing.front().size();
  if (n + 1 + wire::VarInt::size_of(n) <= frame_space) k.data = true;
  return k;
}

SpaceTransmitOutcome Connection::transmit_space(Instant now, TransmitBuf& buf, SpaceId space_id, PathId path_id,
                                                const ConnectionId& remote_cid, PathSendPermissions perms,
                                                bool closing, PadRequirement pad_req, uint16_t pad_size) {
  bool wrote = false;
  uint64_t last_pn = 0;
  PadRequirement req = pad_req;
  uint16_t req_size = pad_size;
  auto stop = [&](bool blocked) {
    return wrote ? SpaceTransmitOutcome::wrote(last_pn, req, req_size) : SpaceTransmitOutcome::nothing(blocked);
  };
  if (!keys.of(space_id)) return stop(false);
  PacketSpace& sp = spaces[std::size_t(space_id)];

  for (;;) {
    // 1. What the space has for a packet in the room it would get.
    const std::size_t room = buf.datagram_remaining() > 0 ? buf.datagram_remaining() : buf.segment_size();
    const SendableKinds can = space_can_send(space_id, path_id, room, closing);
    PacketNumberSpace* pns = sp.find(path_id);
    if (!pns) common::fatal(fmt::format("PacketNumberSpace missing for {}", path_id.value));
    const bool probes_owed = pns->loss_probes > 0;

    // 2. Whether to send at all.
    bool send;
    if (perms.is_abandoned) {
      send = perms.may_send_own_abandon && sp.pending.ext_view().path_abandon.contains(path_id);
    } else {
      send = (can.close && perms.may_send_close) || can.on_path || probes_owed;
      if (!send && (can.acks || can.data || can.close)) send = perms.may_send_data;
    }
    if (!send) {
      if (!wrote)
        ORV_TRACE(kTarget, "nothing to send in space", kv("space_id", debug_name(space_id)),
                  kv("path_id", path_id.value));
      return stop(false);
    }

    // 3. A nearly full datagram takes no further packet.
    const std::size_t dgram_room = buf.datagram_remaining();
    if (dgram_room >= 1 && dgram_room <= kMaxTooSmallRoom && buf.len() > buf.datagram_start()) {
      ORV_TRACE(kTarget, "datagram too small for another packet, finishing it", kv("datagram_remaining", dgram_room));
      if (buf.num_datagrams() == 1) {
        buf.clip_datagram_size();
      } else {
        buf.set_buf_capacity(buf.len());
        buf.set_max_datagrams(buf.num_datagrams());
      }
    }

    // 4, 5. A packet that still fits is coalesced without gates; a new datagram passes them.
    bool ack_only = false;
    if (buf.datagram_remaining() == 0) {
      const std::size_t bytes = buf.segment_size();
      PathData& pd = path_data(path_id);
      // An address not validated gets at most three times what came from it, the whole of this
      // datagram included: the datagram is cut to what is left, and not started below the
      // smallest useful size. An Initial that must be padded needs room for the full padding.
      std::size_t datagram_size = bytes;
      if (!pd.validated) {
        const uint64_t allowed = pd.total_recvd > UINT64_MAX / 3 ? UINT64_MAX : 3 * pd.total_recvd;
        const uint64_t used = pd.total_sent + buf.len();
        const uint64_t left = allowed > used ? allowed - used : 0;
        const std::size_t tag = keys.of(space_id)->packet.local->tag_len();
        const bool padded_initial =
            space_id == SpaceId::Initial && (((can.on_path || can.data) && !can.close) || probes_owed);
        if (left < smallest_datagram(space_id, remote_cid.size(), handshake_cid().size(), tag) ||
            (padded_initial && left < MIN_INITIAL_SIZE)) {
          ORV_TRACE(kTarget, "blocked by anti-amplification", kv("space_id", debug_name(space_id)),
                    kv("path_id", path_id.value));
          return stop(true);
        }
        if (left < datagram_size) datagram_size = std::size_t(left);
      }
      if (can.data && !can.close && !probes_owed) {
        const uint64_t window = pd.controller->window();
        if (pd.in_flight_bytes + bytes >= window) {
          ORV_TRACE(kTarget, "blocked by congestion control", kv("space_id", debug_name(space_id)),
                    kv("path_id", path_id.value), kv("in_flight", pd.in_flight_bytes),
                    kv("congestion_window", window));
          // ACK-only packets are neither congestion controlled nor paced: holding the
          // acknowledgements back behind our own data would stall the peer's sending too.
          if (!can.acks || !perms.may_send_data || perms.is_abandoned) return stop(true);
          ack_only = true;
        }
      }
      if (auto delay = ack_only ? std::nullopt : pd.pacing_delay(bytes, now)) {
        timers.set(Timer::path(path_id, PathTimer::Pacing), checked_add(now, *delay));
        ORV_TRACE(kTarget, "blocked by pacing", kv("space_id", debug_name(space_id)), kv("path_id", path_id.value),
                  kv("delay", fmt::format("{}ns", delay->count())));
        return stop(true);
      }
      if (buf.num_datagrams() >= buf.max_datagrams()) return stop(false);
      if (probes_owed) {
        sp.prepare_probe(path_id, space_id == SpaceId::Data && peer_params.min_ack_delay.has_value(), streams);
        --pns->loss_probes;
        buf.start_new_datagram_with_size(std::min<std::size_t>({datagram_size, MIN_INITIAL_SIZE}));
      } else if (datagram_size < bytes) {
        buf.start_new_datagram_with_size(datagram_size);
      } else {
        buf.start_new_datagram();
      }
      ORV_TRACE(kTarget, "new datagram started", kv("count", buf.num_datagrams()));
      req = PadRequirement::None;
      req_size = 0;
    }

    // 6. The packet is about to use the current keys.
    if (keys.prev) keys.prev->update_unacked = false;

    // 7.
    std::optional<PacketBuilder> builder = PacketBuilder::create(now, space_id, path_id, remote_cid, buf, *this);
    if (!builder) return SpaceTransmitOutcome::nothing(false);
    const uint64_t pn = builder->pn();

    // 8. What the datagram owes in padding.
    if (space_id == SpaceId::Data) {
      if (config->pad_to_mtu && req != PadRequirement::ToMinSize) req = PadRequirement::ToSegmentSize;
    } else if (space_id == SpaceId::Initial) {
      if (((can.on_path || can.data) && !can.close) || probes_owed) req = PadRequirement::ToMinSize;
    }

    // 9. The CONNECTION_CLOSE packet.
    if (can.close && perms.may_send_close) {
      ORV_TRACE(kTarget, "sending CONNECTION_CLOSE");
      const bool path_ack = space_id == SpaceId::Data && is_multipath_negotiated();
      for (const auto& [id, other] : sp.number_spaces)
        if (!other.ack.ranges.empty()) write_ack(now, space_id, id, path_ack, *builder);
      if (builder->frame_space() > kMinCloseSpace) {
        std::optional<Close> close;
        if (const auto* c = state.closed()) {
          close = std::visit(
              [&](const auto& r) -> Close {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, ApplicationClose>) {
                  if (space_id == SpaceId::Data) return Close(r);
                  return Close(ConnectionClose{TransportErrorCode::APPLICATION_ERROR, MaybeFrameType(), common::Bytes()});
                } else {
                  return Close(r);
                }
              },
              c->remote_reason.value);
        } else if (state.is_draining()) {
          close.emplace(ConnectionClose{TransportErrorCode::NO_ERROR, MaybeFrameType(), common::Bytes()});
        } else {
          common::fatal(
              "tried to make a close packet when the connection wasn't "
              "closed");
        }
        builder->write_frame(EncodableFrame::Close{std::move(*close), builder->frame_space()});
      }
      std::move(*builder).pad_and_finish(now, *this, path_id, req, req_size);
      if (space_id == highest_space_with_keys(keys)) close_pending = false;
      return SpaceTransmitOutcome::wrote(pn, req, req_size);
    }

    // 10. The frames: only acknowledgements while the congestion window is full.
    if (ack_only) {
      const bool path_ack = space_id == SpaceId::Data && is_multipath_negotiated();
      for (auto& [id, other] : sp.number_spaces)
        if (other.ack.ack_now && !other.ack.ranges.empty())
          write_ack(now, space_id, id, path_ack, *builder);
      for (const auto& [id, largest] : builder->frames().ack_largest_by_path) {
        if (PacketNumberSpace* other = sp.find(id)) other->ack.on_ack_sent();
        timers.stop(Timer::path(id, PathTimer::MaxAckDelay));
      }
      std::move(*builder).pad_and_finish(now, *this, path_id, req, req_size);
      wrote = true;
      last_pn = pn;
      if (buf.num_datagrams() == 1) buf.clip_datagram_size();
      return stop(true);
    }
    const std::size_t before_frames = buf.len();
    if (fill_packet(now, space_id, path_id, *builder, perms)) req = PadRequirement::ToMinSize;
    const bool empty_packet = buf.len() == before_frames;

    // 11. Ending the packet.
    const std::size_t len = buf.len();
    const std::size_t padding = std::max(builder->min_size(), len) - len;
    const std::size_t tag = builder->tag_len();
    const std::size_t remaining = sat_sub(buf.datagram_remaining(), tag + padding);
    if (path_id == PathId::ZERO && space_id != SpaceId::Data && remaining >= kMinCoalesceRoom &&
        space_can_send(space_id, PathId::ZERO, remaining, closing).empty()) {
      bool next_has = false;
      if (space_id == SpaceId::Initial) {
        next_has = !space_can_send(SpaceId::Handshake, PathId::ZERO, remaining, closing).empty() ||
                   !space_can_send(SpaceId::Data, PathId::ZERO, remaining, closing).empty();
      } else {
        next_has = !space_can_send(SpaceId::Data, PathId::ZERO, remaining, closing).empty();
      }
      if (next_has) {
        ORV_TRACE(kTarget, "will coalesce with next packet");
        std::move(*builder).pad_and_finish(now, *this, path_id, PadRequirement::None, 0);
        return SpaceTransmitOutcome::wrote(pn, req, req_size);
      }
    }
    if (buf.num_datagrams() >= 2 && req == PadRequirement::None) {
      if (buf.datagram_remaining() > tag + padding + kMaxGsoPadding) {
        const std::size_t demand = sat_sub(std::max(buf.buf_capacity(), len), std::max(builder->min_size(), len) + tag);
        ORV_TRACE(kTarget, fmt::format("GSO truncated by demand for {} padding bytes", demand));
        std::move(*builder).pad_and_finish(now, *this, path_id, PadRequirement::None, 0);
        return SpaceTransmitOutcome::end_batch(pn);
      }
      std::move(*builder).pad_and_finish(now, *this, path_id, PadRequirement::ToSegmentSize, 0);
    } else {
      std::move(*builder).pad_and_finish(now, *this, path_id, req, req_size);
    }
    wrote = true;
    last_pn = pn;
    if (buf.num_datagrams() == 1) buf.clip_datagram_size();
    // A packet that found nothing to carry would only repeat itself: leave the rest for later.
    if (empty_packet) return stop(false);
  }
}

}  // namespace velk_proto::connection
