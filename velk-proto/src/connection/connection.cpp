// The connection record: construction, application events, local close, statistics and the small
// helpers the receive and transmit sides share.
// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "velk-proto/connection/connection.hpp"

#include <algorithm>
#include <limits>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/rtt.hpp"
#include "saturating.hpp"

namespace velk_proto::connection {

namespace {

// Stops at the largest value, so that a full counter does not wrap round to 0.
void bump(uint64_t& c) {
  if (c != std::numeric_limits<uint64_t>::max()) ++c;
}

// An absent limit and a configured 0 both mean that there is no idle timeout, not one that expires
// at once.
std::optional<Duration> idle_from_config(const TransportConfig& c) {
  if (!c.max_idle_timeout || c.max_idle_timeout->into_inner() == 0) return std::nullopt;
  return duration_from_peer_millis(c.max_idle_timeout->into_inner());
}

HandshakeRecord server_handshake_record(std::optional<Instant> deadline, common::HandshakePlace place) {
  HandshakeRecord r;
  r.rem_cid_set = true;  // the client's source CID is known from its first packet
  r.deadline = deadline;
  r.place = std::move(place);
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

namespace {

// The counters of FrameStats in the order of their slots.
constexpr std::array<uint64_t FrameStats::*, FrameStats::kCounters> kFrameCounters = {
    // The base protocol's frames.
    &FrameStats::acks,
    &FrameStats::crypto,
    &FrameStats::connection_close,
    &FrameStats::data_blocked,
    &FrameStats::max_data,
    &FrameStats::max_stream_data,
    &FrameStats::max_streams_bidi,
    &FrameStats::max_streams_uni,
    &FrameStats::new_connection_id,
    &FrameStats::new_token,
    &FrameStats::path_challenge,
    &FrameStats::path_response,
    &FrameStats::ping,
    &FrameStats::reset_stream,
    &FrameStats::retire_connection_id,
    &FrameStats::stream_data_blocked,
    &FrameStats::streams_blocked_bidi,
    &FrameStats::streams_blocked_uni,
    &FrameStats::stop_sending,
    &FrameStats::stream,
    // The extensions'.
    &FrameStats::path_acks,
    &FrameStats::ack_frequency,
    &FrameStats::datagram,
    &FrameStats::immediate_ack,
    &FrameStats::path_new_connection_id,
    &FrameStats::path_retire_connection_id,
    &FrameStats::observed_addr,
    &FrameStats::path_abandon,
    &FrameStats::path_status_available,
    &FrameStats::path_status_backup,
    &FrameStats::max_path_id,
    &FrameStats::paths_blocked,
    &FrameStats::path_cids_blocked,
    &FrameStats::add_address,
    &FrameStats::reach_out,
    &FrameStats::remove_address,
};

// A counter's slot, its index in kFrameCounters, found while compiling so that no frame kind
// can count into another kind's slot when the table changes.
template <uint64_t FrameStats::*Counter>
constexpr std::size_t kSlot = [] {
  std::size_t i = 0;
  while (kFrameCounters.at(i) != Counter) ++i;  // past the end does not compile
  return i;
}();
// frame_slot returns kStreamSlot directly, so it has to name the row the table gives the stream
// counter. The second check pins the border between common and rare counters: path_acks must be
// the first rare one, so a row added to or taken from the base protocol's part needs
// kCommonCounters changed with it.
static_assert(kSlot<&FrameStats::stream> == FrameStats::kStreamSlot);
static_assert(kSlot<&FrameStats::stream> < FrameStats::kCommonCounters &&
              kSlot<&FrameStats::path_acks> == FrameStats::kCommonCounters);

// The slot of the frame kind's counter; kHandshakeDoneSlot for HANDSHAKE_DONE, kNoSlot for
// PADDING.
constexpr std::size_t kHandshakeDoneSlot = FrameStats::kCounters;
// Both markers lie past the end of the table, so the test slot < kCounters in the record methods
// keeps them from indexing it.
constexpr std::size_t kNoSlot = FrameStats::kCounters + 1;

// Variants of one frame share a counter: ACK with and without ECN counts, the transport and
// application close, and the IPv4 and IPv6 forms of the address frames. The switch has no default,
// so that the compiler can warn about an enumerator left out.
[[gnu::always_inline]] inline std::size_t frame_slot(FrameType ty) {
  using K = FrameType::Kind;
  switch (ty.kind) {
    case K::Padding: return kNoSlot;
    case K::Ping: return kSlot<&FrameStats::ping>;
    case K::Ack:
    case K::AckEcn: return kSlot<&FrameStats::acks>;
    case K::ResetStream: return kSlot<&FrameStats::reset_stream>;
    case K::StopSending: return kSlot<&FrameStats::stop_sending>;
    case K::Crypto: return kSlot<&FrameStats::crypto>;
    case K::NewToken: return kSlot<&FrameStats::new_token>;
    case K::Stream: return FrameStats::kStreamSlot;
    case K::MaxData: return kSlot<&FrameStats::max_data>;
    case K::MaxStreamData: return kSlot<&FrameStats::max_stream_data>;
    case K::MaxStreamsBidi: return kSlot<&FrameStats::max_streams_bidi>;
    case K::MaxStreamsUni: return kSlot<&FrameStats::max_streams_uni>;
    case K::DataBlocked: return kSlot<&FrameStats::data_blocked>;
    case K::StreamDataBlocked: return kSlot<&FrameStats::stream_data_blocked>;
    case K::StreamsBlockedBidi: return kSlot<&FrameStats::streams_blocked_bidi>;
    case K::StreamsBlockedUni: return kSlot<&FrameStats::streams_blocked_uni>;
    case K::NewConnectionId: return kSlot<&FrameStats::new_connection_id>;
    case K::RetireConnectionId: return kSlot<&FrameStats::retire_connection_id>;
    case K::PathChallenge: return kSlot<&FrameStats::path_challenge>;
    case K::PathResponse: return kSlot<&FrameStats::path_response>;
    case K::ConnectionClose:
    case K::ApplicationClose: return kSlot<&FrameStats::connection_close>;
    case K::HandshakeDone: return kHandshakeDoneSlot;
    case K::AckFrequency: return kSlot<&FrameStats::ack_frequency>;
    case K::ImmediateAck: return kSlot<&FrameStats::immediate_ack>;
    case K::Datagram: return kSlot<&FrameStats::datagram>;
    case K::ObservedIpv4Addr:
    case K::ObservedIpv6Addr: return kSlot<&FrameStats::observed_addr>;
    case K::PathAck:
    case K::PathAckEcn: return kSlot<&FrameStats::path_acks>;
    case K::PathAbandon: return kSlot<&FrameStats::path_abandon>;
    case K::PathStatusBackup: return kSlot<&FrameStats::path_status_backup>;
    case K::PathStatusAvailable: return kSlot<&FrameStats::path_status_available>;
    case K::PathNewConnectionId: return kSlot<&FrameStats::path_new_connection_id>;
    case K::PathRetireConnectionId: return kSlot<&FrameStats::path_retire_connection_id>;
    case K::MaxPathId: return kSlot<&FrameStats::max_path_id>;
    case K::PathsBlocked: return kSlot<&FrameStats::paths_blocked>;
    case K::PathCidsBlocked: return kSlot<&FrameStats::path_cids_blocked>;
    case K::AddIpv4Address:
    case K::AddIpv6Address: return kSlot<&FrameStats::add_address>;
    case K::ReachOutAtIpv4:
    case K::ReachOutAtIpv6: return kSlot<&FrameStats::reach_out>;
    case K::RemoveAddress: return kSlot<&FrameStats::remove_address>;
  }
  // A kind that matches no case is treated like PADDING and counted nowhere.
  return kNoSlot;
}

}  // namespace

// HANDSHAKE_DONE has no row in the table: its count is a single byte beside it, which stops at
// 255.
void FrameStats::record(FrameType ty) {
  const std::size_t slot = frame_slot(ty);
  if (slot < kCounters) return bump(this->*kFrameCounters[slot]);
  if (slot == kHandshakeDoneSlot && handshake_done != 255) ++handshake_done;
}

void FrameStats::add(const FrameStats& o) {
  for (auto counter : kFrameCounters) this->*counter = sat_add(this->*counter, o.*counter);
  // Summed as int and then capped: 200 + 100 gives 300 and is stored as 255, where byte arithmetic
  // would wrap to 44.
  handshake_done = uint8_t(std::min(255, int(handshake_done) + int(o.handshake_done)));
}

// Splits each common counter into its low 16 bits, held in low_, and the rest, held in the wide
// part; 70000 becomes low 4464 and high 1. Rare counters are held whole in the wide part. wide()
// is called only for a value that is not zero, because full() reads a missing wide part as zeros.
FrameCounters::FrameCounters(const FrameStats& start) : handshake_done_(start.handshake_done) {
  for (std::size_t i = 0; i < FrameStats::kCounters; ++i) {
    const uint64_t v = start.*kFrameCounters[i];
    if (i >= kCommon) {
      if (v != 0) wide().rare[i - kCommon] = v;
      continue;
    }
    low_[i] = uint16_t(v);
    if (v >> kLowBits != 0) wide().high[i] = v >> kLowBits;
  }
}

void FrameCounters::record(FrameType ty) {
  const std::size_t slot = frame_slot(ty);
  // This bump is the class's own and takes a slot; it hides the saturating helper above, which
  // takes a counter by reference.
  if (slot < FrameStats::kCounters) return bump(slot);
  if (slot == kHandshakeDoneSlot && handshake_done_ != 255) ++handshake_done_;
}

// Counts one frame where the low half alone cannot. For a common slot this is right only when low_
// is at its maximum, because low_ is set to 0 as high goes up by one: high 1 and low 65535 stand
// for 131071, and become high 2 and low 0, which is 131072. A rare slot has no low half and is
// simply incremented until it is full.
void FrameCounters::carry(std::size_t slot) {
  Wide& w = wide();
  if (slot >= kCommon) {
    uint64_t& n = w.rare[slot - kCommon];
    if (n != UINT64_MAX) ++n;
    return;
  }
  // Leaving low_ untouched here matters as well: setting it to 0 would make the total fall.
  if (w.high[slot] == kHighMax) return;  // saturated at 2^64 - 1
  ++w.high[slot];
  low_[slot] = 0;
}

// Puts the halves together again, the reverse of the constructor. The shifted high half has zeros
// in all the bits that low_ can use, so the OR acts as an addition.
FrameStats FrameCounters::full() const {
  FrameStats out;
  for (std::size_t i = 0; i < kCommon; ++i)
    out.*kFrameCounters[i] = (wide_ ? wide_->high[i] << kLowBits : 0) | low_[i];
  if (wide_)
    for (std::size_t i = kCommon; i < FrameStats::kCounters; ++i) out.*kFrameCounters[i] = wide_->rare[i - kCommon];
  out.handshake_done = handshake_done_;
  return out;
}

PathStats PathCounters::full() const {
  PathStats out;
  out.udp_tx = udp_tx.full();
  out.udp_rx = udp_rx.full();
  out.frame_tx = frame_tx.full();
  out.frame_rx = frame_rx.full();
  // Assigns only the shared base with the loss counts. The round-trip time, window and MTU are not
  // counters; path_stats fills them in from the live path.
  static_cast<PathLossCounts&>(out) = *this;
  return out;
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
    : config(std::move(config_)),
      server_config(std::move(server.server_config)),
      version(version_),
      rng(seed),
      spaces(make_packet_spaces(now, rng)),
      state(server_handshake_record(server.handshake_deadline, std::move(server.handshake_place))),
      allow_mtud(allow_mtud_),
      idle_timeout(idle_from_config(*config)),
      keys(ConnectionKeys::create(std::move(session), init_cid, Side::Server, rng, std::move(server.initial_keys))),
      streams(Side::Server, *config) {
  spaces.set_long_header_cids(loc_cid, rem_cid);
  endpoint_greases_quic_bit = endpoint_config_->grease_quic_bit;
  for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data})
    space(spaces, id).lookup(PathId::ZERO).opened_reported = true;

  // The count includes the CIDs handed out before this record existed: sequence 0, and sequence 1
  // when a preferred address carried one. CidState numbers them from 0 and gives them one common
  // expiry, so a wrong count here would make a valid RETIRE_CONNECTION_ID look like one for an
  // unissued number.
  local_cid_state.emplace(PathId::ZERO, CidState(cid_gen.cid_len(), cid_gen.cid_lifetime(), now,
                                                 server.pref_addr_cid_issued ? 2 : 1));
  paths.emplace(PathId::ZERO, PathState{PathData::create(network_path, allow_mtud, std::nullopt, now, 0, *config),
                                        std::nullopt});
  // 7 in 8 connections spin, so that the bit tells an observer nothing about the stack.
  spin_enabled = config->allow_spin && rng.next_u32() < 0xe0000000u;
  // The client's CID enters the queue as sequence 0 without a reset token, which is how
  // CidQueue::insert tells it from CIDs that came in a frame.
  remote_cids.emplace(PathId::ZERO, CidQueue(rem_cid));
  send_observed_address = config->address_discovery_role.send && peer_params.address_discovery_role.receive;
  if (server.path_validated) mark_path_flag_early(PathId::ZERO);
}

// ---- events ----

void Connection::release_idle_memory() {
  events.release_idle();
  endpoint_events.release_idle();
  streams.release_idle();
  if (datagrams) {
    DatagramState& d = *datagrams;
    // Kept while it holds anything or counts a drop the statistics still report.
    if (d.incoming.empty() && d.outgoing.empty() && !d.send_blocked && d.outgoing_dropped == 0 && d.incoming_dropped == 0)
      datagrams.reset();
    else {
      d.incoming.release_idle();
      d.outgoing.release_idle();
    }
  }
  spaces.release_idle();
  spaces.for_each([this](PacketSpace& sp) {
    sp.pending.release_idle();
    for (auto& [id, pns] : sp.number_spaces) {
      // The ACK-only records go first: while they are held, the ring is in use and has nothing to
      // release.
      drop_ack_only_records(id, pns);
      pns.sent_packets.release_idle();
    }
  });
  keys.release_idle();
}

// A peer acknowledges an ACK-only packet only along with a later packet of ours that asks for an
// acknowledgement, so a quiet connection would keep the records of its last ACKs, and the ring that
// holds them, for as long as it stays quiet. All they are good for is the acknowledgement of an
// ACK, which lets the ranges we acknowledge shrink; without it they stay within their bound. A
// padded one leaves the path's bytes in flight as an acknowledgement would take it out.
void Connection::drop_ack_only_records(PathId id, PacketNumberSpace& pns) {
  // The numbers are gathered first and taken out afterwards, so that the container does not change
  // while for_each walks it. Up to four fit without a heap allocation.
  boost::container::small_vector<uint64_t, 4> ack_only;
  pns.sent_packets.for_each([&](uint64_t n, const SentPacketRecord& rec) {
    if (!rec.ack_eliciting) ack_only.push_back(n);
    return true;
  });
  if (ack_only.empty()) return;
  // The path may be gone already. Its records are still dropped then, but there are no bytes in
  // flight left to correct.
  PathState* path = path_find(id);
  for (uint64_t n : ack_only)
    if (auto rec = pns.sent_packets.take(n); rec && path)
      path->remove_in_flight(rec->path_generation, rec->size, rec->ack_eliciting);
  // What is left asks for acknowledgements: no ACK-only packet follows the last of them.
  pns.non_ack_eliciting_tail = 0;
}

// Hands out one event per call, and none once all three sources are empty. The close reason is
// looked at last, so the application gets the queued events and the stream events before it learns
// that the connection is lost.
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

// The first close wins: a connection that is already closed, draining or drained keeps its reason
// and its timer.
void Connection::close(Instant now, Close reason) {
  if (state.is_closed() || state.is_draining() || state.is_drained()) return;
  drop_all_path_state();
  const Duration pto = max_pto_over_paths(highest_space);
  // The closing state lasts three probe timeouts, as QUIC asks, so that packets still on their way
  // can be answered; with a longest timeout of 50 ms the timer fires after 150 ms.
  timers.set(Timer::conn(ConnTimer::Close), checked_add(now, checked_mul(pto, 3)));
  close_pending = true;
  state.move_to_closed_local(std::move(reason));
}

void Connection::close_at_once(Instant now, Close reason) {
  // Repeats the check made in close(), which returns nothing. Without it, a connection closed
  // earlier would have its Close timer pulled forward to now and its closing period cut short.
  if (state.is_closed() || state.is_draining() || state.is_drained()) return;
  close(now, std::move(reason));
  timers.set(Timer::conn(ConnTimer::Close), now);
}

std::optional<common::Eviction> Connection::poll_place_lost(const common::async::Waker& waker) {
  // Once the state no longer holds a handshake record there is no place to lose: the result is
  // none and the waker is not passed on.
  HandshakeRecord* hs = state.handshake();
  return hs ? hs->place.poll_evicted(waker) : std::nullopt;
}

// ---- statistics ----

ConnectionStats Connection::stats() const {
  // Paths already discarded live on only in these totals, and the loop adds those still in the
  // map. A path must not be in both, or its traffic would count twice.
  const ConnectionStats* discarded = abandoned_paths.discarded_totals();
  ConnectionStats out = discarded ? *discarded : ConnectionStats{};
  for (const auto& [id, s] : path_stats_map) {
    out.udp_tx.add(s.udp_tx.full());
    out.udp_rx.add(s.udp_rx.full());
    out.frame_tx.add(s.frame_tx.full());
    out.frame_rx.add(s.frame_rx.full());
    out.lost_packets = sat_add(out.lost_packets, s.lost_packets);
    out.lost_bytes = sat_add(out.lost_bytes, s.lost_bytes);
  }
  // Assigned rather than added, since drops are counted for the connection and not per path.
  // release_idle_memory frees this state only while both counts are 0, so no drop disappears from
  // the statistics.
  if (datagrams) {
    out.datagrams_tx_dropped = datagrams->outgoing_dropped;
    out.datagrams_rx_dropped = datagrams->incoming_dropped;
  }
  return out;
}

std::optional<PathStats> Connection::path_stats(PathId id) const {
  auto p = paths.find(id);
  if (p == paths.end()) return std::nullopt;
  PathStats out;
  // A path without an entry in the map still gets an answer, with its counters as PathStats
  // initializes them and the live values below.
  if (auto s = path_stats_map.find(id); s != path_stats_map.end()) out = s->second.full();
  const PathData& data = p->second.data;
  out.rtt = data.rtt.get();
  out.cwnd = data.controller->window();
  out.current_mtu = data.current_mtu();
  return out;
}

// ---- what an owner outside the core asks ----

std::optional<wire::VarInt> Connection::stop_sending_code(StreamId id) const {
  // While this flag is unset the answer is none for every stream, and the lookup is spared.
  if (!streams.stop_received) return std::nullopt;
  // Looked up without the record memo, which serves the streams the transmit path is busy with.
  auto it = streams.send.find(id);
  // The map can hold a stream whose record is empty, so the pointer is checked before the reason
  // behind it.
  if (it == streams.send.end() || !it->second || !it->second->stop_reason) return std::nullopt;
  return *it->second->stop_reason;
}

std::optional<crypto::PeerIdentity> Connection::peer_identity() const {
  if (!keys.session) return std::nullopt;
  return keys.session->peer_identity();
}

std::optional<std::vector<uint8_t>> Connection::alpn() const {
  if (!keys.session) return std::nullopt;
  auto hd = keys.session->handshake_data();
  // No session and no handshake data yet give the same empty result as a handshake that settled on
  // no protocol.
  if (!hd) return std::nullopt;
  return hd->protocol;
}

// The result depends on the current MTU and the length of the peer's CIDs, so it can change during
// the connection. send_datagram therefore works it out again for each payload.
std::optional<std::size_t> Connection::max_datagram_size() const {
  std::optional<uint64_t> peer;
  if (peer_params.max_datagram_frame_size) peer = peer_params.max_datagram_frame_size->into_inner();
  return DatagramState::max_size(peer, current_mtu(), packet_overhead());
}

std::expected<void, DatagramQueueError> Connection::send_datagram(common::Bytes payload) {
  const std::optional<std::size_t> max_size = max_datagram_size();
  return datagrams_mut().send(DatagramLimits::from(*config), max_size, std::move(payload), true);
}

std::vector<PathId> Connection::path_ids() const {
  std::vector<PathId> out;
  out.reserve(paths.size());
  for (const auto& [id, p] : paths) out.push_back(id);
  return out;
}

// ---- path lookup ----

void Connection::unknown_path(PathId id) const {
  std::string known;
  for (const auto& [k, _] : paths) known += (known.empty() ? "" : ", ") + std::to_string(k.value);
  common::fatal(fmt::format("unknown path: {}, known paths: {}", id, known));
}

// For callers that already know the path exists: a miss is a broken invariant and ends in
// common::fatal, which does not return, so there is no null to check for.
PathData& Connection::path_data_expect(PathId id) {
  if (auto* d = path_data_find(id)) return *d;
  common::fatal("known path");
}

// ---- shared helpers ----

Duration Connection::pto_base_with_ack_delay(SpaceId space_id, PathId path) const {
  Duration base = path_data(path).rtt.pto_base();
  // Only acknowledgements of the Data space may be held back on purpose. Initial and Handshake
  // packets are to be acknowledged at once, so waiting longer there would only delay recovery;
  // ack_delay_of makes the same distinction.
  if (space_id == SpaceId::Data) base = checked_add(base, ack_delay.max_ack_delay());
  return base;
}

// Upper bound on what a short-header packet adds to its payload: one flags byte, the CID, the
// longest packet number of four bytes, and the tag. An 8-byte CID and a 16-byte tag give 1 + 8 + 4
// + 16 = 29. Guessing high only makes datagrams smaller; guessing low would let one through that
// does not fit.
std::size_t Connection::packet_overhead() const {
  std::size_t cid_len = 0;
  if (remote_cids.empty()) cid_len = MAX_CID_SIZE;
  // The longest active CID over all paths counts, as the packet may leave on any of them. active()
  // is fatal on a queue without a current CID, so each queue in the map must have one.
  for (const auto& [id, q] : remote_cids) cid_len = std::max(cid_len, q.active().size());
  std::size_t tag = 16;
  // Until the Data keys exist, the 16 bytes set above stand in for the tag length.
  if (const auto& k = keys.of(SpaceId::Data)) tag = k->packet.local->tag_len();
  return 1 + cid_len + 4 + tag;
}

// Arms the path's single loss timer for one of two purposes. A pending loss time comes first, and
// the probe timeout is used only when there is none. It has to be called again whenever something
// that feeds either deadline changes.
void Connection::set_loss_detection_timer(Instant now, PathId path) {
  if (state.is_closed() || state.is_draining() || state.is_drained()) return;
  // Data has to stay last, because last(1) below picks it out by position.
  static constexpr std::array<SpaceId, 3> kAll = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};
  const Timer timer = Timer::path(path, PathTimer::LossDetection);
  // Once the handshake's spaces are gone (every call of a transfer) only Data can hold a loss time.
  const std::span<const SpaceId> held = spaces.early_held() ? std::span(kAll) : std::span(kAll).last(1);
  if (auto loss = earliest_loss_time(spaces, held, path, std::nullopt)) {
    timers.set(timer, loss->first);
    return;
  }
  // Checked after the loss time: packets sent on an abandoned path can still be declared lost on
  // time, but no probe timeout is armed for it.
  if (abandoned_paths.contains(path)) {
    timers.stop(timer);
    return;
  }
  auto pto = pto_deadline(now, path);
  // Without a deadline the timer is stopped, so that one set earlier does not fire for a reason
  // that has passed.
  timers.set_or_stop(timer, pto ? std::optional(pto->first) : std::nullopt);
}

}  // namespace velk_proto::connection
