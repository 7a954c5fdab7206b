#pragma once
// The protocol state machine of one server connection, without I/O, threads or clock: every
// operation takes the current instant from its caller. This header holds the record, its
// application events and statistics; the receive pipeline, the per-state packet handling, the
// negotiation of the peer's transport parameters and the timer arithmetic live in their own
// source files of src/connection/.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/boxed_optional.hpp"
#include "common/bytes.hpp"
#include "common/ring_queue.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/connection/assembler.hpp"
#include "velk-proto/connection/cid_queue.hpp"
#include "velk-proto/connection/cid_state.hpp"
#include "velk-proto/connection/datagrams.hpp"
#include "velk-proto/connection/network_change.hpp"
#include "velk-proto/connection/path_data.hpp"
#include "velk-proto/connection/paths.hpp"
#include "velk-proto/connection/space_id.hpp"
#include "velk-proto/connection/spaces.hpp"
#include "velk-proto/connection/state.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "velk-proto/connection/timer.hpp"
#include "velk-proto/connection/transmit_buf.hpp"
#include "velk-proto/connection/transmit_types.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/crypto/session.hpp"
#include "velk-proto/endpoint.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/frame_type.hpp"
#include "velk-proto/nat_traversal.hpp"
#include "velk-proto/packet.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/range_set.hpp"
#include "velk-proto/rng.hpp"
#include "common/slim_optional.hpp"
#include "velk-proto/transport_parameters.hpp"

namespace velk_proto::connection {

using common::Duration;
using common::Instant;

// ---- statistics ---------------------------------------------------------------------------

struct UdpStats {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t ios = 0;
  void add(const UdpStats& o);
  bool operator==(const UdpStats&) const = default;
};

// One counter per frame kind; PADDING is not counted.
struct FrameStats {
  // The 64-bit counters (all but `handshake_done`); STREAM's is the one counted without a switch.
  // The frames of the base protocol come first, the extensions' after them (see FrameCounters).
  static constexpr std::size_t kCounters = 36;
  static constexpr std::size_t kCommonCounters = 20;
  static constexpr std::size_t kStreamSlot = 19;

  uint64_t acks = 0;
  uint64_t path_acks = 0;
  uint64_t ack_frequency = 0;
  uint64_t crypto = 0;
  uint64_t connection_close = 0;
  uint64_t data_blocked = 0;
  uint64_t datagram = 0;
  uint64_t immediate_ack = 0;
  uint64_t max_data = 0;
  uint64_t max_stream_data = 0;
  uint64_t max_streams_bidi = 0;
  uint64_t max_streams_uni = 0;
  uint64_t new_connection_id = 0;
  uint64_t path_new_connection_id = 0;
  uint64_t new_token = 0;
  uint64_t path_challenge = 0;
  uint64_t path_response = 0;
  uint64_t ping = 0;
  uint64_t reset_stream = 0;
  uint64_t retire_connection_id = 0;
  uint64_t path_retire_connection_id = 0;
  uint64_t stream_data_blocked = 0;
  uint64_t streams_blocked_bidi = 0;
  uint64_t streams_blocked_uni = 0;
  uint64_t stop_sending = 0;
  uint64_t stream = 0;
  uint64_t observed_addr = 0;
  uint64_t path_abandon = 0;
  uint64_t path_status_available = 0;
  uint64_t path_status_backup = 0;
  uint64_t max_path_id = 0;
  uint64_t paths_blocked = 0;
  uint64_t path_cids_blocked = 0;
  uint64_t add_address = 0;
  uint64_t reach_out = 0;
  uint64_t remove_address = 0;
  uint8_t handshake_done = 0;

  // Counters saturate: `handshake_done` at 255, the others at 2^64 - 1.
  void record(FrameType ty);
  // A STREAM frame, the one nearly every packet of a transfer carries: counted without the switch.
  void record_stream() {
    if (stream != UINT64_MAX) ++stream;
  }
  // Field by field, saturating (a wrapped total would be silently wrong).
  void add(const FrameStats& o);
  bool operator==(const FrameStats&) const = default;
};

// The frame counters as a path's record keeps them: for the frames of the base protocol, the low 16
// bits of each in place and the high 48 in a box made when a count first passes 2^16 - 1; the
// extensions' frames (multipath, datagrams, ACK frequency, address discovery, NAT traversal),
// which most connections never send, wholly in that box, made by the first of them. A quiet path
// keeps 40 bytes a direction, and a busy one pays the box once. They saturate as FrameStats does;
// `full` reads them as one.
class FrameCounters {
 public:
  FrameCounters() = default;
  // Counts starting from a report's.
  explicit FrameCounters(const FrameStats& start);
  void record(FrameType ty);
  void record_stream() { bump(FrameStats::kStreamSlot); }
  FrameStats full() const;
  // Whether the box of high bits and extension counts was made.
  bool boxed() const { return wide_ != nullptr; }

 private:
  static constexpr std::size_t kCommon = FrameStats::kCommonCounters;
  static constexpr unsigned kLowBits = 16;
  static constexpr uint64_t kHighMax = UINT64_MAX >> kLowBits;
  struct Wide {
    std::array<uint64_t, kCommon> high{};                         // the high bits of the base frames'
    std::array<uint64_t, FrameStats::kCounters - kCommon> rare{};  // the extensions' counts
  };
  void bump(std::size_t slot) {
    if (slot < kCommon && low_[slot] != UINT16_MAX) ++low_[slot];
    else carry(slot);
  }
  void carry(std::size_t slot);
  Wide& wide() {
    if (!wide_) wide_ = std::make_unique<Wide>();
    return *wide_;
  }
  std::array<uint16_t, kCommon> low_{};
  uint8_t handshake_done_ = 0;
  std::unique_ptr<Wide> wide_;
};

// A path's loss and congestion counts, kept as they are by its record and reported as they are.
struct PathLossCounts {
  uint64_t congestion_events = 0;
  uint64_t spurious_congestion_events = 0;
  uint64_t lost_packets = 0;
  uint64_t spurious_lost_packets = 0;  // declared lost, acknowledged after all
  uint64_t lost_bytes = 0;
  uint64_t sent_plpmtud_probes = 0;
  uint64_t lost_plpmtud_probes = 0;
  uint64_t black_holes_detected = 0;
  bool operator==(const PathLossCounts&) const = default;
};

struct PathStats : PathLossCounts {
  Duration rtt{};
  UdpStats udp_tx;
  UdpStats udp_rx;
  FrameStats frame_tx;
  FrameStats frame_rx;
  uint64_t cwnd = 0;
  uint16_t current_mtu = 0;
  bool operator==(const PathStats&) const = default;
};

// A path's datagram counts. The core sends and receives no datagrams itself, so it counts no I/O
// calls: a report reads them as zero, and the record keeps no word for them.
struct UdpCounts {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  UdpStats full() const { return UdpStats{datagrams, bytes, 0}; }
};

// What a path's record counts as it goes; `Connection::path_stats` adds the path's RTT, window and
// MTU to make it a PathStats.
struct PathCounters : PathLossCounts {
  UdpCounts udp_tx;
  UdpCounts udp_rx;
  FrameCounters frame_tx;
  FrameCounters frame_rx;

  // Without the RTT, window and MTU, which the path's record holds.
  PathStats full() const;
};

struct ConnectionStats {
  UdpStats udp_tx;
  UdpStats udp_rx;
  FrameStats frame_tx;
  FrameStats frame_rx;
  uint64_t lost_packets = 0;
  uint64_t lost_bytes = 0;
  // Datagrams of the application dropped on their way out or in (see DatagramState).
  uint64_t datagrams_tx_dropped = 0;
  uint64_t datagrams_rx_dropped = 0;
  bool operator==(const ConnectionStats&) const = default;
};

// The paths a connection abandoned, the two once-only marks of a path's teardown (the peer
// abandoned it; its drain deadline is set), and the statistics totals of the paths discarded
// after that. One box for all of it, made by the first of them: only a multipath connection
// abandons paths, and each inline set is some 150 bytes.
class AbandonedPaths {
 public:
  bool insert(PathId id) { return box().ours.insert(id); }
  bool contains(PathId id) const { return box_ && box_->ours.contains(id); }
  bool empty() const { return !box_ || box_->ours.empty(); }
  // True the first time for a path.
  bool mark_peer_abandoned(PathId id) { return box().peer.insert(id); }
  bool mark_drain_armed(PathId id) { return box().drain.insert(id); }
  // The totals of the discarded paths; none before the first.
  const ConnectionStats* discarded_totals() const { return box_ ? &box_->discarded : nullptr; }
  ConnectionStats& discarded_totals_mut() { return box().discarded; }

 private:
  struct Box {
    PathIdSet ours, peer, drain;
    ConnectionStats discarded;
  };
  Box& box() {
    if (!box_) box_ = std::make_unique<Box>();
    return *box_;
  }
  std::unique_ptr<Box> box_;
};

// ---- application events -------------------------------------------------------------------

// Why a path is abandoned; decides the PATH_ABANDON error code.
struct PathAbandonReason {
  enum class Kind : uint8_t { ApplicationClosed, ValidationFailed, TimedOut, UnusableAfterNetworkChange, RemoteAbandoned };
  Kind kind = Kind::TimedOut;
  wire::VarInt error_code;  // ApplicationClosed, RemoteAbandoned
  // "TimedOut", "RemoteAbandoned { error_code: 5 }"
  std::string debug() const;
  bool operator==(const PathAbandonReason&) const = default;
};

namespace path_event {
struct Opened {
  PathId id;
};
struct Abandoned {
  PathId id;
  PathAbandonReason reason;
};
struct Discarded {
  PathId id;
  std::unique_ptr<PathStats> stats;  // boxed: keeps every event small
};
struct RemoteStatus {
  PathId id;
  PathStatus status;
};
struct ObservedAddr {
  PathId id;
  common::SocketAddr addr;
};
}  // namespace path_event
using PathEvent = std::variant<path_event::Opened, path_event::Abandoned, path_event::Discarded,
                               path_event::RemoteStatus, path_event::ObservedAddr>;

namespace nat_event {
struct AddressAdded {
  common::SocketAddr addr;
};
struct AddressRemoved {
  common::SocketAddr addr;
};
}  // namespace nat_event
using NatTraversalEvent = std::variant<nat_event::AddressAdded, nat_event::AddressRemoved>;

namespace app_event {
struct HandshakeDataReady {};
struct Connected {};
struct HandshakeConfirmed {};
struct ConnectionLost {
  std::unique_ptr<ConnectionError> reason;  // boxed: keeps every event small
};
struct Stream {
  streams::StreamEvent event;
};
struct DatagramReceived {};
struct DatagramsUnblocked {};
struct Path {
  PathEvent event;
};
struct NatTraversal {
  NatTraversalEvent event;
};
// The watched peer let a probe wait its time with nothing at all from it (`Connection::watch_peer`).
struct PeerUnanswered {};
}  // namespace app_event
using AppEvent = std::variant<app_event::HandshakeDataReady, app_event::Connected, app_event::HandshakeConfirmed,
                              app_event::ConnectionLost, app_event::Stream, app_event::DatagramReceived,
                              app_event::DatagramsUnblocked, app_event::Path, app_event::NatTraversal,
                              app_event::PeerUnanswered>;
static_assert(sizeof(AppEvent) <= 64, "application events are fixed-size records of at most 64 bytes");

// ---- the connection -----------------------------------------------------------------------

// What the accepting server says about the new connection.
struct ServerArgs {
  std::shared_ptr<const ServerConfig> server_config;
  bool pref_addr_cid_issued = false;  // a preferred-address CID went out in the parameters
  bool path_validated = false;        // the client's address was proven by a token
  // The Initial keys the endpoint already derived for this attempt; derived anew when absent.
  std::optional<crypto::Keys> initial_keys;
  // When the connection is dropped if its handshake has not completed by then.
  std::optional<Instant> handshake_deadline;
  // The attempt's place among the server's handshakes in progress, held until the handshake ends.
  common::HandshakePlace handshake_place;
};

class PacketBuilder;

class Connection {
 public:
  static constexpr std::string_view kTarget = "velk_proto::connection";

  Connection(std::shared_ptr<const EndpointConfig> endpoint_config, std::shared_ptr<const TransportConfig> config,
             const ConnectionId& init_cid, const ConnectionId& loc_cid, const ConnectionId& rem_cid,
             const NetworkPath& network_path, std::unique_ptr<crypto::CryptoSession> session,
             const ConnectionIdGenerator& cid_gen, Instant now, uint32_t version, bool allow_mtud,
             const std::array<uint8_t, 32>& seed, ServerArgs server);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The client's first Initial (decrypted by the endpoint) and the rest of its datagram.
  std::expected<void, ConnectionError> on_first_packet(Instant now, const NetworkPath& network_path,
                                                       std::optional<EcnCodepoint> ecn, uint64_t number,
                                                       Packet packet, std::optional<common::BytesMut> rest);
  // A routed datagram or newly issued local CIDs.
  void on_endpoint_event(ConnectionEvent&& event);
  // The next application event: own queue, then stream events, then the close reason once.
  std::optional<AppEvent> poll();
  // The next event for the endpoint.
  std::optional<EndpointEvent> poll_endpoint_events() { return endpoint_events.pop(); }
  // Local close with an application or connection error.
  void close(Instant now, Close reason);
  // The same without the closing period: the CONNECTION_CLOSE goes out with the next transmit and
  // the connection is drained at the next timer check after it. For a server shutting down, whose
  // handshakes in progress would each keep it waiting three probe timeouts for clients that may
  // not exist.
  void close_at_once(Instant now, Close reason);
  // On a server during its handshake: why its place among the handshakes in progress went to a
  // newcomer (its peer the one to give way), at which the connection is to end at once; none
  // while it holds it (or has none), and `waker` is woken when it goes.
  std::optional<common::Eviction> poll_place_lost(const common::async::Waker& waker);
  // Gives back the memory of empty queues and sent-packet rings that traffic grew, the records of
  // ACK-only packets, and the keys' expanded cipher state. For a connection that has been quiet
  // for a while: they grow again with the next burst.
  void release_idle_memory();
  // Whether the application waits on the peer: it holds the peer back (reads none of what the
  // peer sends while it waits for room of its own, so the peer, stopped by flow control, may send
  // nothing for longer than the idle timeout), or holds room for data the peer is still to send.
  // While it does, the peer gets a PING every `peer_probe_interval` (of the configuration; a
  // third of the idle timeout when that is shorter), whose acknowledgement keeps both idle timers
  // fresh (the probes themselves never push the idle deadline back). When nothing at all comes from
  // the peer within `peer_probe_wait` of one (at least three probe timeouts), the application hears
  // PeerUnanswered once (`peer_unanswered` holds from then on): it gives up what it waits for, so
  // that a peer that vanished holds it for seconds only, and stops watching. The connection
  // itself is left to its idle timeout: a peer whose path went dark for less keeps it. Any packet
  // from the peer answers a probe. Only while established; only a change of `watched` does
  // anything, and an end of watching forgets an unanswered probe.
  void watch_peer(Instant now, bool watched);
  // Whether a probe of the watched peer went unanswered since the watch began.
  bool peer_unanswered() const { return peer_watch == PeerWatch::Unanswered; }

  // ---- what an owner outside the core asks (the async layer, tools, tests) ----
  bool is_handshaking() const { return state.is_handshake(); }
  bool is_established() const { return state.is_established(); }
  // Handshaking or established: streams may still be opened and written.
  bool is_open() const { return is_handshaking() || is_established(); }
  bool is_drained() const { return state.is_drained(); }
  // When `on_timeout` is next due; none while no timer runs.
  std::optional<Instant> next_timeout() const { return timers.next_deadline(); }
  // Which end of the connection this is.
  Side side() const { return streams.side; }
  // The next stream the peer opened in `dir` and nobody accepted yet.
  std::optional<StreamId> accept_stream(Dir dir) { return streams.accept(dir); }
  // A new local stream in `dir`; none while the peer's credit is used up (STREAMS_BLOCKED is then
  // owed to the peer).
  std::optional<StreamId> open_stream(Dir dir) { return streams.open(dir, true); }
  // The sending and receiving halves of stream `id`, for one operation each.
  streams::SendStream send_stream(StreamId id) { return {streams, data_pending(), is_open(), id}; }
  streams::RecvStream recv_stream(StreamId id) { return {streams, data_pending(), id}; }
  // The peer's STOP_SENDING code for our sending half of `id`, once it sent one.
  std::optional<wire::VarInt> stop_sending_code(StreamId id) const;
  // After the handshake: the peer's certificate entries and the negotiated application protocol.
  std::optional<crypto::PeerIdentity> peer_identity() const;
  std::optional<std::vector<uint8_t>> alpn() const;
  // The largest datagram payload that fits a packet now; none while the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;
  // Queues a datagram, dropping the oldest queued ones when the queue is full.
  std::expected<void, DatagramQueueError> send_datagram(common::Bytes payload);
  bool has_path(PathId id) const { return paths.contains(id); }
  // The open paths' ids, ascending.
  std::vector<PathId> path_ids() const;
  // The record of path `id`; none when the connection has no such path.
  const PathData* path_data_find(PathId id) const { return const_cast<Connection*>(this)->path_data_find(id); }
  // Our source CID and the peer's in the long headers; held with the early spaces, as only their
  // packets carry them.
  const ConnectionId& handshake_cid() const { return spaces.long_header_local_cid(); }
  const ConnectionId& rem_handshake_cid() const { return spaces.long_header_remote_cid(); }
  // The key phase bit of the 1-RTT packets sent now; it flips with each key update.
  bool key_phase() const { return keys.key_phase; }
  const TransportConfig& transport_config() const { return *config; }
  // The Initial keys while the connection keeps them: the endpoint answers a failed first packet
  // in its stead.
  const crypto::Keys* initial_keys() const {
    const std::optional<crypto::Keys>& k = keys.of(SpaceId::Initial);
    return k ? &*k : nullptr;
  }

  ConnectionStats stats() const;
  std::optional<PathStats> path_stats(PathId id) const;
  // The oldest received datagram.
  std::optional<common::Bytes> recv_datagram() { return datagrams ? datagrams->recv() : std::nullopt; }
  // Received datagrams not read yet.
  std::size_t datagrams_to_read() const { return datagrams ? datagrams->incoming.size() : 0; }
  // The next UDP transmit over all paths, written into `buf` (its old contents are discarded).
  std::optional<Transmit> next_transmit(Instant now, std::size_t max_datagrams, std::vector<uint8_t>& buf);
  // The smallest MTU over the paths not abandoned; 1200 when there is none.
  uint16_t current_mtu() const;
  // Gives every expired timer its effect.
  void on_timeout(Instant now);
  // A server never opens paths: always MultipathNotNegotiated or ServerSideNotAllowed.
  std::expected<PathId, PathError> open_path(const NetworkPath& network_path, PathStatus status, Instant now);
  // The local network changed: probe what can recover, abandon what cannot.
  void on_network_change(std::shared_ptr<const PathRecoveryHint> hint, Instant now);

 private:
  friend struct ConnectionInternals;  // the one door of tests and benchmarks to the record
  // The packet builder numbers, seals and records its packet with the keys, spaces and timers.
  friend class PacketBuilder;

  // ---- steps of the operations above ----
  // Receive pipeline.
  void receive_coalesced(Instant now, const NetworkPath& network_path, PathId path_id, std::optional<EcnCodepoint> ecn,
                         common::BytesMut data);
  void receive_packet(Instant now, const NetworkPath& network_path, PathId path_id, std::optional<EcnCodepoint> ecn,
                      PartialDecode&& decode);
  void on_packet_authenticated(Instant now, SpaceId space, std::optional<EcnCodepoint> ecn,
                               std::optional<uint64_t> number, bool spin, bool is_1rtt, PathId path_id,
                               const NetworkPath& network_path);

  // Handling by connection state.
  void discard_space(Instant now, SpaceId space);
  void initiate_key_update();
  void issue_initial_cids(Instant now);
  std::expected<void, ConnectionError> process_decrypted_packet(Instant now, const NetworkPath& network_path,
                                                                PathId path_id, std::optional<uint64_t> number,
                                                                Packet& packet);
  std::expected<void, TransportError> process_early_frames(Instant now, PathId path_id, Packet& packet);
  void write_handshake_data();
  std::expected<void, TransportError> on_crypto_frame(SpaceId space, const frame::Crypto& frame,
                                                      std::size_t payload_len);
  // Frames of 0-RTT and 1-RTT packets (only what the handshake needs so far).
  std::expected<void, ConnectionError> process_frames(Instant now, const NetworkPath& network_path, PathId path_id,
                                                      uint64_t number, Packet& packet);
  std::expected<void, TransportError> process_ack(Instant now, SpaceId space, PathId path_id, const frame::Ack& ack);
  // The frames of a 0-RTT or 1-RTT packet (frame_intake.cpp), then what the packet as a whole asks
  // for. A failing frame ends the intake; the frames before it keep their effect.
  std::expected<void, TransportError> process_data_frames(Instant now, const NetworkPath& network_path,
                                                          PathId path_id, uint64_t number, Packet& packet);

  // Negotiation.
  void apply_peer_params(const TransportParameters& params);
  // Inline: asked for every packet built.
  bool is_multipath_negotiated() const {
    return !state.is_handshake() && config->max_concurrent_multipath_paths > 0 && peer_params.initial_max_path_id;
  }
  std::expected<void, TransportError> validate_peer_params(const TransportParameters& params,
                                                           const ConnectionId& loc_cid, const ConnectionId& rem_cid);
  void apply_ticket_params();

  // Paths, their statistics, and the queues stream and datagram operations fill.
  // Several frames and datagrams per packet count here: the last path's record is kept at hand
  // (the map's nodes stay put until `erase_path_stats`).
  PathCounters& path_stats_mut(PathId id) {
    if (stats_hint_ && stats_hint_id_ == id) return *stats_hint_;
    PathCounters& s = path_stats_map[id];
    stats_hint_id_ = id;
    stats_hint_ = &s;
    return s;
  }
  PathData& path_data(PathId id) {
    if (PathData* d = path_data_find(id)) return *d;
    unknown_path(id);
  }
  const PathData& path_data(PathId id) const { return const_cast<Connection*>(this)->path_data(id); }
  PathData& path_data_expect(PathId id);
  // Nearly every lookup names the first path, whose record the map keeps inline: answered inline.
  PathData* path_data_find(PathId id) {
    PathState* p = path_find(id);
    return p ? &p->data : nullptr;
  }
  // The same for the whole path record (the transmit side's lookups, several per packet).
  PathState* path_find(PathId id) { return paths.find_value(id); }
  const PathState* path_find(PathId id) const { return const_cast<Connection*>(this)->path_find(id); }
  PathData* add_path(PathId path_id, const NetworkPath& network_path, Instant now, std::optional<uint64_t> number);
  void request_path_cids(Instant now);
  void on_path_validated(PathId path_id);
  void rotate_remote_cid(PathId path_id);
  void drop_all_path_state();
  void mark_path_flag_early(PathId path_id) { on_path_validated(path_id); }
  [[noreturn]] void unknown_path(PathId id) const;
  void erase_path_stats(PathId id) {
    if (stats_hint_id_ == id) stats_hint_ = nullptr;
    path_stats_map.erase(id);
  }
  // The Data space's frames waiting to be sent, which stream operations add to.
  Retransmits& data_pending() { return space(spaces, SpaceId::Data).pending; }
  bool datagrams_waiting() const { return datagrams && !datagrams->outgoing.empty(); }
  // The datagram queues, made on first use.
  DatagramState& datagrams_mut() {
    if (!datagrams) datagrams.emplace();
    return *datagrams;
  }

  // Transmit side.
  std::size_t packet_overhead() const;
  // The frames of one ordinary packet; true when a PATH_CHALLENGE or PATH_RESPONSE went in
  // (fill_packet.cpp).
  bool fill_packet(Instant now, SpaceId space, PathId path_id, PacketBuilder& builder, PathSendPermissions perms);
  Transmit finish_transmit(const TransmitBuf& buf, PathId path_id);
  // Counts a datagram sent on the path.
  void count_datagram(PathId path_id, std::size_t len);
  SendableKinds space_can_send(SpaceId space, PathId path_id, std::size_t room, bool closing) const;
  SpaceTransmitOutcome transmit_space(Instant now, TransmitBuf& buf, SpaceId space, PathId path_id,
                                      const ConnectionId& remote_cid, PathSendPermissions perms, bool closing,
                                      PadRequirement pad_req, uint16_t pad_size);

  // Loss recovery.
  // An ACK (PathId 0) or PATH_ACK frame: discarded paths are ignored, unknown ones are an error;
  // then the frame's effect, the reaction to a black hole and the loss-detection timer.
  std::expected<void, TransportError> handle_ack(Instant now, SpaceId space, PathId path_id, const AckView& ack);
  // The parts of the connection recovery works on for (space, path); both must exist.
  RecoveryEnv recovery_env(SpaceId space, PathId path_id);
  // Loss detection for (space, path) with its reaction.
  void run_loss_detection(Instant now, SpaceId space, PathId path_id, bool due_to_ack);
  // The reaction to lost packets of (space, path), e.g. every packet of a path being discarded.
  void handle_packets_lost(Instant now, SpaceId space, PathId path_id, LostPackets lost);

  // Timers and probe timeouts.
  Duration pto_base_with_ack_delay(SpaceId space, PathId path) const;
  void set_loss_detection_timer(Instant now, PathId path);
  Duration max_pto_over_paths(SpaceId space) const;
  std::optional<std::pair<Instant, SpaceId>> pto_deadline(Instant now, PathId path) const;
  void reset_idle_timers(Instant now, SpaceId space, PathId path);
  void reset_keep_alive_timers(PathId path, Instant now);
  // While the application waits on the peer: the probe interval, and one probe (a PING, its
  // answer's deadline unless an earlier probe's still runs, the next probe armed).
  Duration peer_probe_interval() const;
  void probe_watched_peer(Instant now);
  void set_key_discard_timer(Instant now, SpaceId space);

  // Multipath paths, migration and extension frames.
  // Closes a path for `reason`; never the last open path (LastOpenPath).
  std::expected<void, ClosePathError> close_path_inner(Instant now, PathId path_id, PathAbandonReason reason);
  void on_path_status(PathId path_id, PathStatus status, uint64_t seq);
  // Queries over the paths, ascending PathId where a list is returned.
  // PathIds whose Data-space number space holds received packets to acknowledge.
  std::vector<PathId> collect_path_ids() const;
  // The same, restricted to those that must be acknowledged now.
  std::vector<PathId> paths_with_pending_acks() const;
  // The longest active remote CID over all paths, at least `start`.
  std::size_t active_cid_len(std::size_t start) const;
  // The longest local CID over all paths, at least `start`.
  std::size_t max_over_paths(std::size_t start) const;
  // Numbers of the sent packets in [start, end), ascending, without `exclude`; their sizes are
  // added to `bytes`.
  static std::vector<uint64_t> collect_sent_packet_numbers(const SentPackets& sent, uint64_t start, uint64_t end,
                                                           std::optional<uint64_t> exclude, uint64_t& bytes);
  void abandon_path(Instant now, PathId path_id, PathAbandonReason reason);
  // Raises the local maximum PathId (announced with MAX_PATH_ID) and asks for CIDs of new paths.
  void on_max_path_id(Instant now, PathId max);
  // Where a frame of a 0-RTT or 1-RTT packet arrived.
  struct FrameArrival {
    Instant now;
    const NetworkPath& network_path;
    PathId path_id;
    uint64_t number;
  };
  using FrameResult = std::expected<void, TransportError>;
  // The multipath, observed-address and NAT-traversal frames and PATH_CHALLENGE/PATH_RESPONSE,
  // one overload per kind.
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathAck& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathAbandon& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathStatusAvailable& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathStatusBackup& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::MaxPathId& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathsBlocked& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathCidsBlocked& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::ObservedAddr& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::AddAddress& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::RemoveAddress& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::ReachOut& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathChallenge& f);
  FrameResult on_path_frame(const FrameArrival& at, const frame::PathResponse& f);
  // The gate and limit of PATH_NEW_CONNECTION_ID before the common NEW_CONNECTION_ID steps.
  std::expected<void, TransportError> check_path_new_cid(const frame::NewConnectionId& f) const;
  // After a packet's frames: follow the peer to a new address when the packet allows it.
  void migrate_after_packet(Instant now, const NetworkPath& network_path, PathId path_id, uint64_t number,
                            bool probing);
  // Reached NAT-traversal addresses become paths only on a client; nothing on a server.
  void open_nat_traversal_paths(Instant now);
  bool observed_address_accepted() const {
    return peer_params.address_discovery_role.send && config->address_discovery_role.receive;
  }
  // The earliest expiry of an issued local CID, with its PathId (the lower PathId on a tie).
  std::optional<std::pair<Instant, PathId>> earliest_cid_expiry() const;

  bool handshake_keys_discarded() const { return !keys.of(SpaceId::Handshake).has_value(); }
  // The records of ACK-only packets, which nobody acknowledges while the connection is quiet.
  void drop_ack_only_records(PathId id, PacketNumberSpace& pns);
  void on_receive_error(ConnectionError error);
  // Data-space frames (frame_intake.cpp); the visitor over them is a nested record.
  struct DataFrameIntake;
  // Inline: nearly every frame of a busy connection is a STREAM frame.
  std::expected<void, TransportError> apply_stream_frame(const frame::Stream& s, std::size_t backing) {
    auto credit = streams.on_stream_frame(s, backing);
    if (!credit) return std::unexpected(std::move(credit.error()));
    if (*credit) space(spaces, SpaceId::Data).pending.max_data = true;
    return {};
  }
  std::expected<void, TransportError> on_stop_sending(const frame::StopSending& f);
  std::expected<void, TransportError> on_new_connection_id(const NetworkPath& network_path,
                                                           const frame::NewConnectionId& f);
  std::expected<void, TransportError> on_retire_connection_id(Instant now, const frame::RetireConnectionId& f);
  std::expected<void, TransportError> on_ack_frequency(const frame::AckFrequency& f);
  // What each expired timer does (timer_handling.cpp).
  void push_new_cids(Instant now);
  void on_nat_probe_retry(Instant now);
  void on_loss_detection(Instant now, PathId p);
  void on_path_validation_failed(Instant now, PathId p);
  void on_path_challenge_lost(Instant now, PathId p);
  void on_path_idle(Instant now, PathId p);
  void on_path_drained(Instant now, PathId p);
  void drop_unsendable_datagrams();  // recovery.cpp
  // Extension frames (extension_frames.cpp).
  void request_cids_up_to(Instant now, uint32_t top);
  ZqNatTraversalError client_only_error() const;
  // An ACK or PATH_ACK of `path_id`'s received ranges in `space`, when there are some and they
  // fit; true when written (fill_packet.cpp).
  bool write_ack(Instant now, SpaceId space, PathId path_id, bool path_ack, PacketBuilder& builder);

  // ---- the record ----
  // Configuration.
  std::shared_ptr<const TransportConfig> config;
  std::shared_ptr<const ServerConfig> server_config;
  uint32_t version;
  // Bytes of the datagram being received that no PATH_CHALLENGE of it was credited with yet: the
  // first challenge takes them, for the size its answer may have off the path (paths and
  // migration; kept here beside the version, in the word it pads).
  uint32_t rx_challenge_credit = 0;
  // Randomness first: the spaces and keys below draw from it while being built.
  ChaChaRng rng;
  PacketSpaces spaces;
  // Lifecycle.
  LifecycleState state;
  bool close_pending = false;  // a CONNECTION_CLOSE is to be sent
  // While a transmit assembles its packets, the loss-detection timer of the path is armed once
  // after the last of them rather than after each.
  bool defer_loss_timer = false;
  bool loss_timer_deferred = false;
  // Flags of the sections below, kept here in the padding of the word above.
  SpaceId highest_space = SpaceId::Initial;  // keys
  bool zero_rtt_enabled = false;             // keys
  bool send_observed_address = false;        // paths: we report and the peer wants reports
  bool allow_mtud;                           // configuration: the socket does not fragment
  // Timers: whether the application waits on the peer, and whether a probe went unanswered since.
  enum class PeerWatch : uint8_t { Off, Watched, Unanswered } peer_watch = PeerWatch::Off;
  common::SlimOptional<Duration> idle_timeout;
  // Keys.
  ConnectionKeys keys;
  uint64_t authentication_failures = 0;
  // Paths.
  PathTable paths;
  AbandonedPaths abandoned_paths;
  // Path maps: nearly every connection has one path, whose records these keep inline; a flat
  // map's first group would hold room for fifteen of them (kilobytes per connection, idle ones
  // included), a hash map's bucket array over a hundred bytes beside its one node.
  PathMap<CidQueue> remote_cids;
  PathMap<CidState> local_cid_state;
  uint64_t path_generation = 0;
  uint32_t local_max_path_id = 0;
  uint32_t remote_max_path_id = 0;
  uint32_t max_path_id_with_cids = 0;
  // The path of `stats_hint_` (with the statistics below), kept here in the padding of the word above.
  PathId stats_hint_id_ = PathId::ZERO;
  // Boxed: only a connection that negotiated NAT traversal has one.
  common::BoxedOptional<ZqNatTraversal> nat_traversal;
  // Timers, streams, datagrams.
  TimerTable timers;
  // Declared after `config`: it gives its receive credit back to the budget the config owns.
  streams::StreamsState streams;
  // Made by the first datagram queued or received: most connections never carry one, and the
  // queues with their counts are 56 bytes.
  common::BoxedOptional<DatagramState> datagrams;
  // Peer: what is read again of its transport parameters.
  PeerParams peer_params;
  AckDelayState ack_delay;
  // The newest ACK_FREQUENCY sequence number the peer sent; ours are numbered apart, in ack_delay.
  common::SlimOptional<uint64_t> last_ack_frequency_seq;
  // The ACK_FREQUENCY frame in flight; the transmit side records it when it sends one, and its
  // acknowledgement makes the requested delay the peer's max_ack_delay. Boxed: it lives from the
  // frame's sending to its acknowledgement, and an idle connection has none.
  common::BoxedOptional<AckFrequencyInFlight> ack_frequency_in_flight;
  Duration local_ack_delay = std::chrono::milliseconds(25);
  // Events.
  common::RingQueue<AppEvent> events;
  EndpointEventQueue endpoint_events;
  // Spin bit and ECN.
  bool spin_enabled = false;
  bool spin = false;
  bool receiving_ecn = false;
  // The one thing read of the endpoint's configuration, for the packets coalesced after the first:
  // whether the endpoint greases the QUIC bit (then a packet may arrive with it clear).
  bool endpoint_greases_quic_bit = false;
  // The packets' own coin flips (a spin bit while spinning is off, a greased QUIC bit) guard no
  // secret: they come from a xorshift generator stepped per packet and seeded once from `rng`,
  // whose keystream block per draw would cost more than the packet's header. Kept in the flags'
  // padding; zero until seeded (xorshift never returns to zero).
  uint32_t coin_state = 0;
  bool random_bit() {
    uint32_t x = coin_state;
    if (x == 0) x = rng.next_u32() | 1;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    coin_state = x;
    return (x >> 31) != 0;
  }
  // Counters.
  uint64_t total_authed_packets = 0;
  uint64_t observed_addr_seq = 0;
  // An OBSERVED_ADDRESS of the packet being processed that came over another network path than
  // its path's current one: applied if the packet migrates the path, else dropped with it.
  // Boxed: it lives from such a frame to the end of its packet.
  common::BoxedOptional<frame::ObservedAddr> pending_observed_address;
  // Statistics: the live paths' records (the discarded paths' totals are in `abandoned_paths`).
  PathMap<PathCounters> path_stats_map;  // a path map, as remote_cids
  PathCounters* stats_hint_ = nullptr;
};

// Milliseconds from a peer as a duration; absurd values saturate instead of overflowing.
Duration duration_from_peer_millis(uint64_t ms);

}  // namespace velk_proto::connection
