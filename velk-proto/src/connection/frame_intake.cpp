// The frames of 0-RTT and 1-RTT packets: each is checked against the connection's state and handed
// to the component that owns it; after the last one, the packet's acknowledgement, stream-count
// credit and the peer's close are settled.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "common/log.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kFrameIntakeTarget = Connection::kTarget;
// Our min_ack_delay: a peer may not ask for less.
constexpr Duration kMinAckDelay = std::chrono::microseconds(1000);
// RFC 9000 holds max_ack_delay below 2^14 ms, and the ACK-frequency extension holds a requested
// one to the same limit: a peer asking for more could hold back our acknowledgements, and with
// them its own loss recovery and our view of the path, for years.
constexpr Duration kMaxAckDelayLimit = std::chrono::milliseconds(1 << 14);
// RETIRE_CONNECTION_ID frames waiting to be sent before the peer is cut off.
constexpr std::size_t kMaxQueuedRetiredCids = 50;
constexpr uint64_t kMaxStreamLimit = uint64_t(1) << 60;

// Frames a 0-RTT packet may not carry.
bool forbidden_in_0rtt(const Frame& f) {
  if (const auto* n = f.get<frame::NewConnectionId>()) return n->path_id.has_value();
  if (const auto* r = f.get<frame::RetireConnectionId>()) return r->path_id.has_value();
  if (const auto* c = f.get<Close>()) return c->is_application();
  return f.is<frame::PathAck>() || f.is<frame::Crypto>() || f.is<frame::ObservedAddr>() ||
         f.is<frame::PathAbandon>() || f.is<frame::PathStatusAvailable>() || f.is<frame::PathStatusBackup>() ||
         f.is<frame::MaxPathId>() || f.is<frame::PathsBlocked>() || f.is<frame::PathCidsBlocked>();
}

bool is_probing(const Frame& f) {
  return f.is<frame::Padding>() || f.is<frame::NewConnectionId>() || f.is<frame::PathChallenge>() ||
         f.is<frame::PathResponse>() || f.is<frame::ObservedAddr>();
}

bool elicits_ack(const Frame& f) { return !f.is<frame::Ack>() && !f.is<frame::PathAck>() && !f.is<Close>(); }

void trace_frame(const Frame& f) {
  if (!common::log::enabled(common::log::Level::Trace, kFrameIntakeTarget)) return;
  if (const auto* c = f.get<frame::Crypto>()) {
    ORV_TRACE(kFrameIntakeTarget, "got frame CRYPTO", common::log::kv("offset", c->offset),
              common::log::kv("len", c->data.size()));
  } else if (const auto* s = f.get<frame::Stream>()) {
    ORV_TRACE(kFrameIntakeTarget, "got frame STREAM", common::log::kv("id", s->id), common::log::kv("offset", s->offset),
              common::log::kv("len", s->data.size()), common::log::kv("fin", s->fin));
  } else if (const auto* d = f.get<frame::Datagram>()) {
    ORV_TRACE(kFrameIntakeTarget, "got frame DATAGRAM", common::log::kv("len", d->data.size()));
  } else {
    ORV_TRACE(kFrameIntakeTarget, fmt::format("got frame {}", f.display()));
  }
}

}  // namespace

std::expected<void, TransportError> Connection::on_stop_sending(const frame::StopSending& f) {
  const StreamId id = f.id;
  if (streams.is_local(id)) {
    if ((id.value >> 2) >= streams.next[std::size_t(id.dir())])
      return std::unexpected(TransportError::stream_state_error("STOP_SENDING on unopened stream"));
  } else if (id.dir() == Dir::Uni) {
    ORV_DEBUG(kFrameIntakeTarget, fmt::format("got STOP_SENDING on recv-only {}", id));
    return std::unexpected(TransportError::stream_state_error("STOP_SENDING on recv-only stream"));
  }
  streams.on_stop_sending(id, f.error_code);
  return {};
}

std::expected<void, TransportError> Connection::on_new_connection_id(const NetworkPath& network_path,
                                                                     const frame::NewConnectionId& f) {
  const PathId path = f.path_id.value_or(PathId::ZERO);
  if (abandoned_paths.contains(path)) {
    ORV_TRACE(kFrameIntakeTarget, "ignoring issued CID for abandoned path");
    return {};
  }
  auto it = remote_cids.find(path);
  if (it == remote_cids.end()) it = remote_cids.emplace(path, CidQueue(f.id)).first;
  CidQueue& queue = it->second;
  if (queue.active().size() == 0)
    return std::unexpected(TransportError::protocol_violation("NEW_CONNECTION_ID when CIDs aren't in use"));

  auto inserted = queue.insert(f);
  if (!inserted) {
    if (inserted.error() == CidQueue::InsertError::Retired) {
      ORV_TRACE(kFrameIntakeTarget, "discarding already-retired");
      // A CID issued below a retire_prior_to already acted on (reordered, or sent again) must be
      // retired when it arrives: a large jump of retire_prior_to retires only the first few
      // sequence numbers at once, so nothing may have retired this one yet. Retiring a number
      // twice is harmless to the peer; one still queued is not queued again.
      auto& retire = space(spaces, SpaceId::Data).pending.retire_cids;
      const std::pair<PathId, uint64_t> late{path, f.sequence};
      if (std::find(retire.begin(), retire.end(), late) != retire.end()) return {};
      if (retire.size() + 1 > kMaxQueuedRetiredCids)
        return std::unexpected(TransportError::connection_id_limit_error("queued too many retired CIDs"));
      retire.push_back(late);
      return {};
    }
    if (inserted.error() == CidQueue::InsertError::Conflict)
      return std::unexpected(TransportError::protocol_violation("NEW_CONNECTION_ID changes a sequence number's CID"));
    return std::unexpected(TransportError::connection_id_limit_error(""));
  }
  if (const auto& retired = *inserted) {
    auto& retire = space(spaces, SpaceId::Data).pending.retire_cids;
    if ((retired->end - retired->start) + retire.size() > kMaxQueuedRetiredCids)
      return std::unexpected(TransportError::connection_id_limit_error("queued too many retired CIDs"));
    for (uint64_t seq = retired->start; seq < retired->end; ++seq) retire.emplace_back(path, seq);
    endpoint_events.push(EndpointEvent::ResetToken{network_path.remote, path, retired->token});
    if (path == PathId::ZERO) peer_params.stateless_reset_token = retired->token;
  }
  // Off the client's handshake CID as soon as it gave us another one.
  if (path == PathId::ZERO && remote_cids.at(PathId::ZERO).active_seq() == 0) rotate_remote_cid(PathId::ZERO);
  return {};
}

std::expected<void, TransportError> Connection::on_retire_connection_id(Instant now,
                                                                        const frame::RetireConnectionId& f) {
  const PathId path = f.path_id.value_or(PathId::ZERO);
  auto it = local_cid_state.find(path);
  if (it == local_cid_state.end()) {
    ORV_DEBUG(kFrameIntakeTarget, "RETIRE_CONNECTION_ID for unknown path", common::log::kv("path_id", path.value));
    return {};
  }
  const uint64_t limit = std::min<uint64_t>(peer_params.active_connection_id_limit.into_inner(), 12);
  auto allow_more = it->second.on_retire_connection_id(f.sequence, limit);
  if (!allow_more) return std::unexpected(std::move(allow_more.error()));
  endpoint_events.push(
      EndpointEvent::RetireConnectionId{now, path, f.sequence, *allow_more && !abandoned_paths.contains(path)});
  return {};
}

std::expected<void, TransportError> Connection::on_ack_frequency(const frame::AckFrequency& f) {
  const uint64_t seq = f.sequence.into_inner();
  if (last_ack_frequency_seq && seq <= *last_ack_frequency_seq) return {};
  last_ack_frequency_seq = seq;
  const Duration delay = common::micros_saturating(f.request_max_ack_delay.into_inner());
  if (delay < kMinAckDelay)
    return std::unexpected(TransportError::protocol_violation(
        "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"));
  if (delay >= kMaxAckDelayLimit)
    return std::unexpected(
        TransportError::protocol_violation("Requested Max Ack Delay in ACK_FREQUENCY frame is 2^14 ms or more"));
  local_ack_delay = delay;
  for (auto& [id, pns] : space(spaces, SpaceId::Data).number_spaces) {
    pns.ack.ack_eliciting_threshold = f.ack_eliciting_threshold.into_inner();
    pns.ack.reordering_threshold = f.reordering_threshold.into_inner();
    if (!abandoned_paths.contains(id) && pns.ack.earliest_unacked_ack_eliciting)
      timers.set(Timer::path(id, PathTimer::MaxAckDelay),
                 common::saturating_deadline(*pns.ack.earliest_unacked_ack_eliciting, delay));
  }
  return {};
}

// The frames of a 0-RTT or 1-RTT packet, one overload per kind and none for "any other", so that
// a kind added to Frame does not compile until it is handled here.
struct Connection::DataFrameIntake {
  using Result = std::expected<void, TransportError>;
  Connection& c;
  const Connection::FrameArrival& at;
  std::size_t backing;
  std::optional<Close>& close;

  // PADDING and PING need nothing beyond the packet's flags.
  Result operator()(const frame::Padding&) const { return {}; }
  Result operator()(const frame::Ping&) const { return {}; }
  Result operator()(const frame::Ack& ack) const {
    return c.handle_ack(at.now, SpaceId::Data, PathId::ZERO, AckView::of(ack));
  }
  Result operator()(const frame::ResetStream& r) const {
    auto credit = c.streams.on_reset_stream(r);
    if (!credit) return std::unexpected(std::move(credit.error()));
    if (*credit) space(c.spaces, SpaceId::Data).pending.max_data = true;
    return {};
  }
  Result operator()(const frame::StopSending& s) const { return c.on_stop_sending(s); }
  Result operator()(const frame::Crypto& cr) const { return c.on_crypto_frame(SpaceId::Data, cr, backing); }
  Result operator()(const frame::NewToken&) const {
    return std::unexpected(TransportError::protocol_violation("client sent NEW_TOKEN"));
  }
  Result operator()(const frame::Stream& s) const { return c.apply_stream_frame(s, backing); }
  Result operator()(const frame::MaxData& m) const {
    c.streams.on_max_data(m.value.into_inner());
    return {};
  }
  Result operator()(const frame::MaxStreamData& m) const { return c.streams.on_max_stream_data(m.id, m.offset); }
  Result operator()(const frame::MaxStreams& m) const { return c.streams.on_max_streams(m.dir, m.count); }
  Result operator()(const frame::DataBlocked& b) const {
    ORV_DEBUG(kFrameIntakeTarget, "peer claims to be blocked at connection level", common::log::kv("offset", b.offset));
    return {};
  }
  Result operator()(const frame::StreamDataBlocked& b) const {
    if (b.id.dir() == Dir::Uni && c.streams.is_local(b.id)) {
      ORV_DEBUG(kFrameIntakeTarget, fmt::format("got STREAM_DATA_BLOCKED on send-only {}", b.id));
      return std::unexpected(TransportError::stream_state_error("STREAM_DATA_BLOCKED on send-only stream"));
    }
    ORV_DEBUG(kFrameIntakeTarget, "peer claims to be blocked at stream level", common::log::kv("stream", b.id),
              common::log::kv("offset", b.offset));
    return {};
  }
  Result operator()(const frame::StreamsBlocked& b) const {
    if (b.limit > kMaxStreamLimit)
      return std::unexpected(TransportError::frame_encoding_error("unrepresentable stream limit"));
    ORV_DEBUG(kFrameIntakeTarget,
              fmt::format("peer claims to be blocked opening more than {} {} streams", b.limit, display(b.dir)));
    return {};
  }
  Result operator()(const frame::NewConnectionId& n) const {
    if (n.path_id)
      if (auto gate = c.check_path_new_cid(n); !gate) return gate;
    return c.on_new_connection_id(at.network_path, n);
  }
  Result operator()(const frame::RetireConnectionId& r) const { return c.on_retire_connection_id(at.now, r); }
  Result operator()(const Close& cl) const {
    close = cl;  // a later close frame in the packet replaces an earlier one
    return {};
  }
  Result operator()(const frame::Datagram& d) const {
    auto first = c.datagrams_mut().on_datagram_frame(d.data, backing, c.config->datagram_receive_buffer_size);
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first) c.events.emplace_back(app_event::DatagramReceived{});
    return {};
  }
  Result operator()(const frame::AckFrequency& a) const { return c.on_ack_frequency(a); }
  Result operator()(const frame::ImmediateAck&) const {
    // Abandoned paths whose number space is still kept included.
    for (auto& [id, pns] : space(c.spaces, SpaceId::Data).number_spaces) pns.ack.ack_now = true;
    return {};
  }
  Result operator()(const frame::HandshakeDone&) const {
    return std::unexpected(TransportError::protocol_violation("client sent HANDSHAKE_DONE"));
  }
  // Path management.
  Result operator()(const frame::PathChallenge& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::PathResponse& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::ObservedAddr& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::PathAck& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::PathAbandon& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::PathStatusAvailable& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::PathStatusBackup& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::MaxPathId& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::PathsBlocked& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::PathCidsBlocked& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::AddAddress& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::ReachOut& f) const { return c.on_path_frame(at, f); }
  Result operator()(const frame::RemoveAddress& f) const { return c.on_path_frame(at, f); }
};

std::expected<void, TransportError> Connection::process_data_frames(Instant now, const NetworkPath& network_path,
                                                                    PathId path_id, uint64_t number, Packet& packet) {
  if (packet.payload.empty()) return std::unexpected(TransportError::protocol_violation("packet payload is empty"));
  const bool zero_rtt = packet.header.is_0rtt();
  common::Bytes payload = std::move(packet.payload).freeze();
  // Frames kept for later are weighed against what they keep alive: the packet, or the whole
  // receive block it shares with other datagrams.
  const std::size_t backing = std::max(payload.size(), payload.storage_size());
  FrameIter frames(std::move(payload));

  bool ack_eliciting = false;
  bool probing = true;
  std::optional<Close> close;
  pending_observed_address.reset();
  const FrameArrival at{now, network_path, path_id, number};
  const DataFrameIntake intake{*this, at, backing, close};
  Frame f(frame::Padding{});
  while (true) {
    const auto more = frames.read(f);
    if (!more) return std::unexpected(more.error().to_transport_error());
    if (!*more) break;
    if (f.is<frame::Padding>()) continue;
    trace_frame(f);
    // STREAM, nearly every frame of a busy connection, goes straight to its handler (it is
    // allowed in 0-RTT).
    if (const auto* s = f.get<frame::Stream>()) {
      path_stats_mut(path_id).frame_rx.record_stream();
      ack_eliciting = true;
      probing = false;
      if (auto r = apply_stream_frame(*s, backing); !r) return r;
      continue;
    }
    path_stats_mut(path_id).frame_rx.record(f.ty());
    if (zero_rtt && forbidden_in_0rtt(f))
      return std::unexpected(TransportError::protocol_violation("illegal frame type in 0-RTT"));
    ack_eliciting |= elicits_ack(f);
    probing &= is_probing(f);
    if (auto r = std::visit(intake, f.value); !r) return r;
  }

  PacketNumberSpace& pns = space(spaces, SpaceId::Data).lookup(path_id);
  if (pns.ack.on_packet_received(now, number, ack_eliciting, pns.dedup)) {
    if (abandoned_paths.contains(path_id)) pns.ack.ack_now = true;
    else timers.set(Timer::path(path_id, PathTimer::MaxAckDelay), common::saturating_deadline(now, local_ack_delay));
  }

  Retransmits& pending = space(spaces, SpaceId::Data).pending;
  auto stream_credit_due = [&](Dir dir) {
    const std::size_t d = std::size_t(dir);
    return streams.max_remote[d] > streams.sent_max_remote[d] &&
           streams.max_remote[d] - streams.sent_max_remote[d] > streams.max_concurrent_remote_count[d] / 8;
  };
  if (stream_credit_due(Dir::Bi)) pending.max_bi_streams = true;
  if (stream_credit_due(Dir::Uni)) pending.max_uni_streams = true;

  if (close && (state.is_handshake() || state.is_established())) {
    ConnectionError e = close->connection() ? ConnectionError(*close->connection())
                                            : ConnectionError(*close->application());
    state.move_to_draining(std::move(e), endpoint_events);
    close_pending = true;
  }
  // Without NAT traversal a packet from the path's own remote moves nothing: told here, without
  // the call.
  const PathData* own = nat_traversal ? nullptr : path_data_find(path_id);
  if (!own || own->network_path.remote != network_path.remote)
    migrate_after_packet(now, network_path, path_id, number, probing);
  pending_observed_address.reset();
  return {};
}

}  // namespace velk_proto::connection
