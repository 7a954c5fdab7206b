// The connection record: construction, application events, local close, statistics and the small
// helpers the receive and transmit sides share.
#include "velk-proto/connection/connection.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/rtt.hpp"
#include "saturating.hpp"

namespace velk_proto::connection {

namespace {

void bump(uint64_t& c) {
  if (c != std::numeric_limits<uint64_t>::max()) ++c;
}

std::optional<Duration> idle_from_config(const TransportConfig& c) {
  if (!c.max_idle_timeout || c.max_idle_timeout->into_inner() == 0) return std::nullopt;
  return duration_from_peer_millis(c.max_idle_timeout->into_inner());
}

HandshakeRecord server_handshake_record() {
  HandshakeRecord r;
  r.rem_cid_set = true;  // the client's source CID is known from its first packet
  return r;
}

}  // namespace

Duration duration_from_peer_millis(uint64_t ms) { return common::millis_saturating(ms); }

// ---- statistics ----

void UdpStats::add(const UdpStats& o) {
  datagrams = sat_add(datagrams, o.datagrams);
  bytes = sat_add(bytes, o.bytes);
  ios = sat_add(ios, o.ios);
}

void FrameStats::record(FrameType ty) {
  using K = FrameType::Kind;
  switch (ty.kind) {
    case K::Padding: return;
    case K::Ping: return bump(ping);
    case K::Ack:
    case K::AckEcn: return bump(acks);
    case K::ResetStream: return bump(reset_stream);
    case K::StopSending: return bump(stop_sending);
    case K::Crypto: return bump(crypto);
    case K::NewToken: return bump(new_token);
    case K::Stream: return bump(stream);
    case K::MaxData: return bump(max_data);
    case K::MaxStreamData: return bump(max_stream_data);
    case K::MaxStreamsBidi: return bump(max_streams_bidi);
    case K::MaxStreamsUni: return bump(max_streams_uni);
    case K::DataBlocked: return bump(data_blocked);
    case K::StreamDataBlocked: return bump(stream_data_blocked);
    case K::StreamsBlockedBidi: return bump(streams_blocked_bidi);
    case K::StreamsBlockedUni: return bump(streams_blocked_uni);
    case K::NewConnectionId: return bump(new_connection_id);
    case K::RetireConnectionId: return bump(retire_connection_id);
    case K::PathChallenge: return bump(path_challenge);
    case K::PathResponse: return bump(path_response);
    case K::ConnectionClose:
    case K::ApplicationClose: return bump(connection_close);
    case K::HandshakeDone:
      if (handshake_done != 255) ++handshake_done;
      return;
    case K::AckFrequency: return bump(ack_frequency);
    case K::ImmediateAck: return bump(immediate_ack);
    case K::Datagram: return bump(datagram);
    case K::ObservedIpv4Addr:
    case K::ObservedIpv6Addr: return bump(observed_addr);
    case K::PathAck:
    case K::PathAckEcn: return bump(path_acks);
    case K::PathAbandon: return bump(path_abandon);
    case K::PathStatusBackup: return bump(path_status_backup);
    case K::PathStatusAvailable: return bump(path_status_available);
    case K::PathNewConnectionId: return bump(path_new_connection_id);
    case K::PathRetireConnectionId: return bump(path_retire_connection_id);
    case K::MaxPathId: return bump(max_path_id);
    case K::PathsBlocked: return bump(paths_blocked);
    case K::PathCidsBlocked: return bump(path_cids_blocked);
    case K::AddIpv4Address:
    case K::AddIpv6Address: return bump(add_address);
    case K::ReachOutAtIpv4:
    case K::ReachOutAtIpv6: return bump(reach_out);
    case K::RemoveAddress: return bump(remove_address);
  }
}

void FrameStats::add(const FrameStats& o) {
  for (auto [a, b] : {std::pair{&acks, &o.acks},
                      {&path_acks, &o.path_acks},
                      {&ack_frequency, &o.ack_frequency},
                      {&crypto, &o.crypto},
                      {&connection_close, &o.connection_close},
                      {&data_blocked, &o.data_blocked},
                      {&datagram, &o.datagram},
                      {&immediate_ack, &o.immediate_ack},
                      {&max_data, &o.max_data},
                      {&max_stream_data, &o.max_stream_data},
                      {&max_streams_bidi, &o.max_streams_bidi},
                      {&max_streams_uni, &o.max_streams_uni},
                      {&new_connection_id, &o.new_connection_id},
                      {&path_new_connection_id, &o.path_new_connection_id},
                      {&new_token, &o.new_token},
                      {&path_challenge, &o.path_challenge},
                      {&path_response, &o.path_response},
                      {&ping, &o.ping},
                      {&reset_stream, &o.reset_stream},
                      {&retire_connection_id, &o.retire_connection_id},
                      {&path_retire_connection_id, &o.path_retire_connection_id},
                      {&stream_data_blocked, &o.stream_data_blocked},
                      {&streams_blocked_bidi, &o.streams_blocked_bidi},
                      {&streams_blocked_uni, &o.streams_blocked_uni},
                      {&stop_sending, &o.stop_sending},
                      {&stream, &o.stream},
                      {&observed_addr, &o.observed_addr},
                      {&path_abandon, &o.path_abandon},
                      {&path_status_available, &o.path_status_available},
                      {&path_status_backup, &o.path_status_backup},
                      {&max_path_id, &o.max_path_id},
                      {&paths_blocked, &o.paths_blocked},
                      {&path_cids_blocked, &o.path_cids_blocked},
                      {&add_address, &o.add_address},
                      {&reach_out, &o.reach_out},
                      {&remove_address, &o.remove_address}})
    *a = sat_add(*a, *b);
  handshake_done = uint8_t(std::min(255, int(handshake_done) + int(o.handshake_done)));
}

std::string PathAbandonReason::debug() const {
  switch (kind) {
    case Kind::ApplicationClosed: return fmt::format("ApplicationClosed {{ error_code: {} }}", error_code.into_inner());
    case Kind::ValidationFailed: return "ValidationFailed";
    case Kind::TimedOut: return "TimedOut";
    case Kind::UnusableAfterNetworkChange: return "UnusableAfterNetworkChange";
    case Kind::RemoteAbandoned: return fmt::format("RemoteAbandoned {{ error_code: {} }}", error_code.into_inner());
  }
  return "TimedOut";
}

// ---- construction ----

Connection::Connection(std::shared_ptr<const EndpointConfig> endpoint_config_,
                       std::shared_ptr<const TransportConfig> config_, const ConnectionId& init_cid,
                       const ConnectionId& loc_cid, const ConnectionId& rem_cid, const NetworkPath& network_path,
                       std::unique_ptr<crypto::CryptoSession> session, const ConnectionIdGenerator& cid_gen,
                       Instant now, uint32_t version_, bool allow_mtud_, const std::array<uint8_t, 32>& seed,
                       ServerArgs server)
    : endpoint_config(std::move(endpoint_config_)),
      config(std::move(config_)),
      server_config(std::move(server.server_config)),
      version(version_),
      allow_mtud(allow_mtud_),
      handshake_cid(loc_cid),
      rem_handshake_cid(rem_cid),
      orig_rem_cid(rem_cid),
      initial_dst_cid(init_cid),
      rng(seed),
      spaces(make_packet_spaces(now, rng)),
      state(server_handshake_record()),
      idle_timeout(idle_from_config(*config)),
      keys(ConnectionKeys::create(std::move(session), init_cid, Side::Server, rng, std::move(server.initial_keys))),
      streams(Side::Server, *config) {
  for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data})
    space(spaces, id).lookup(PathId::ZERO).opened_reported = true;

  local_cid_state.emplace(PathId::ZERO, CidState(cid_gen.cid_len(), cid_gen.cid_lifetime(), now,
                                                 server.pref_addr_cid_issued ? 2 : 1));
  paths.emplace(PathId::ZERO, PathState{PathData::create(network_path, allow_mtud, std::nullopt, now, 0, *config),
                                        std::nullopt});
  // 7 in 8 connections spin, so that the bit tells an observer nothing about the stack.
  spin_enabled = config->allow_spin && rng.next_u32() < 0xe0000000u;
  remote_cids.emplace(PathId::ZERO, CidQueue(rem_cid));
  send_observed_address = config->address_discovery_role.send && peer_params.address_discovery_role.receive;
  if (server.path_validated) mark_path_flag_early(PathId::ZERO);
}

// ---- events ----

void Connection::release_idle_memory() {
  events.release_if_empty();
  endpoint_events.release_idle();
  streams.release_idle();
  datagrams.incoming.release_if_empty();
  datagrams.outgoing.release_if_empty();
  spaces.release_idle();
  spaces.for_each([](PacketSpace& sp) {
    for (auto& [id, pns] : sp.number_spaces) pns.sent_packets.release_idle();
  });
}

std::optional<AppEvent> Connection::poll() {
  if (!events.empty()) {
    AppEvent e = std::move(events.front());
    events.pop_front();
    return e;
  }
  if (auto s = streams.poll_event()) return app_event::Stream{std::move(*s)};
  if (auto reason = state.take_close_reason())
    return app_event::ConnectionLost{std::make_unique<ConnectionError>(std::move(*reason))};
  return std::nullopt;
}

void Connection::close(Instant now, Close reason) {
  if (state.is_closed() || state.is_draining() || state.is_drained()) return;
  drop_all_path_state();
  const Duration pto = max_pto_over_paths(highest_space);
  timers.set(Timer::conn(ConnTimer::Close), checked_add(now, checked_mul(pto, 3)));
  close_pending = true;
  state.move_to_closed_local(std::move(reason));
}

// ---- statistics ----

ConnectionStats Connection::stats() const {
  ConnectionStats out = discarded_stats ? *discarded_stats : ConnectionStats{};
  for (const auto& [id, s] : path_stats_map) {
    out.udp_tx.add(s.udp_tx);
    out.udp_rx.add(s.udp_rx);
    out.frame_tx.add(s.frame_tx);
    out.frame_rx.add(s.frame_rx);
    out.lost_packets = sat_add(out.lost_packets, s.lost_packets);
    out.lost_bytes = sat_add(out.lost_bytes, s.lost_bytes);
  }
  return out;
}

std::optional<PathStats> Connection::path_stats(PathId id) const {
  auto p = paths.find(id);
  if (p == paths.end()) return std::nullopt;
  PathStats out;
  if (auto s = path_stats_map.find(id); s != path_stats_map.end()) out = s->second;
  const PathData& data = p->second.data;
  out.rtt = data.rtt.get();
  out.cwnd = data.controller->window();
  out.current_mtu = data.current_mtu();
  return out;
}

// ---- path lookup ----

void Connection::unknown_path(PathId id) const {
  std::string known = "[";
  for (const auto& [k, _] : paths) known += (known.size() > 1 ? ", " : "") + k.debug();
  known += "]";
  common::fatal(fmt::format("unknown path: {}, currently known paths: {}", id, known));
}

PathData& Connection::path_data_expect(PathId id) {
  if (auto* d = path_data_find(id)) return *d;
  common::fatal("known path");
}

// ---- shared helpers ----

Duration Connection::pto_base_with_ack_delay(SpaceId space_id, PathId path) const {
  Duration base = path_data(path).rtt.pto_base();
  if (space_id == SpaceId::Data) base = checked_add(base, ack_delay.max_ack_delay());
  return base;
}

std::size_t Connection::packet_overhead() const {
  std::size_t cid_len = 0;
  if (remote_cids.empty()) cid_len = MAX_CID_SIZE;
  for (const auto& [id, q] : remote_cids) cid_len = std::max(cid_len, q.active().size());
  std::size_t tag = 16;
  if (const auto& k = keys.of(SpaceId::Data)) tag = k->packet.local->tag_len();
  return 1 + cid_len + 4 + tag;
}

void Connection::set_loss_detection_timer(Instant now, PathId path) {
  if (state.is_closed() || state.is_draining() || state.is_drained()) return;
  static constexpr std::array<SpaceId, 3> kAll = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};
  const Timer timer = Timer::path(path, PathTimer::LossDetection);
  if (auto loss = earliest_loss_time(spaces, kAll, path, std::nullopt)) {
    timers.set(timer, loss->first);
    return;
  }
  if (abandoned_paths.contains(path)) {
    timers.stop(timer);
    return;
  }
  auto pto = pto_deadline(now, path);
  timers.set_or_stop(timer, pto ? std::optional(pto->first) : std::nullopt);
}

}  // namespace velk_proto::connection
