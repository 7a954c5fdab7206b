#pragma once
// The protocol core's entry point for UDP datagrams. It owns no socket, thread or clock: the
// endpoint driver hands it each received datagram with the current instant, and it routes the
// datagram to a connection (by connection ID, original destination CID, network path or reset
// token), admits a new connection attempt (`Incoming`), answers with a version negotiation packet,
// a stateless reset or an Initial carrying CONNECTION_CLOSE, or drops it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/boxed_optional.hpp"
#include "common/bytes.hpp"
#include "common/ring_queue.hpp"
#include "common/hash.hpp"
#include "common/time.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/paths.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/endpoint_event.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/packet.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/path_map.hpp"
#include "velk-proto/reset_token.hpp"
#include "velk-proto/rng.hpp"
#include "common/slim_vec.hpp"
#include "velk-proto/token.hpp"

namespace velk_proto {

namespace connection {
class Connection;
}

using common::Instant;
using connection::NetworkPath;

// A datagram routed to a connection: its first packet partly decoded, the rest (coalesced packets)
// untouched.
struct DatagramConnectionEvent {
  Instant now;
  NetworkPath network_path;
  PathId path_id;
  std::optional<EcnCodepoint> ecn;
  PartialDecode first_decode;
  std::optional<common::BytesMut> remaining;
};

struct ConnectionEvent {
  // New local CIDs issued for the connection.
  struct NewIdentifiers {
    std::vector<IssuedCid> ids;
    Instant now;
    std::size_t cid_len = 0;
    std::optional<common::Duration> cid_lifetime;
  };
  std::variant<DatagramConnectionEvent, NewIdentifiers> value;

  // By rvalue: a routed datagram is built once and moved into place, not copied through each layer.
  ConnectionEvent(DatagramConnectionEvent&& d) : value(std::in_place_type<DatagramConnectionEvent>, std::move(d)) {}
  ConnectionEvent(NewIdentifiers&& n) : value(std::in_place_type<NewIdentifiers>, std::move(n)) {}
  // A routed datagram built from its parts where the event holds it.
  template <typename... A>
  explicit ConnectionEvent(std::in_place_type_t<DatagramConnectionEvent> t, A&&... parts)
      : value(t, std::forward<A>(parts)...) {}
  DatagramConnectionEvent* datagram() { return std::get_if<DatagramConnectionEvent>(&value); }
  NewIdentifiers* new_identifiers() { return std::get_if<NewIdentifiers>(&value); }
};

// A first Initial that passed admission, waiting to be accepted, refused or ignored.
class Incoming {
 public:
  Instant received_at;
  NetworkPath network_path;
  std::optional<EcnCodepoint> ecn;
  Packet packet;  // header protection removed, payload opened
  std::optional<common::BytesMut> rest;
  crypto::Keys crypto;  // the Initial keys of the attempt
  IncomingToken token;
  std::size_t incoming_idx = 0;

  Incoming(Instant at, NetworkPath path, std::optional<EcnCodepoint> e, Packet p, std::optional<common::BytesMut> r,
           crypto::Keys k, IncomingToken t, std::size_t idx)
      : received_at(at), network_path(std::move(path)), ecn(e), packet(std::move(p)), rest(std::move(r)),
        crypto(std::move(k)), token(std::move(t)), incoming_idx(idx) {}
  Incoming(Incoming&& o) noexcept;
  Incoming& operator=(Incoming&& o) noexcept;
  Incoming(const Incoming&) = delete;
  // Dropping an attempt that was never settled leaves its buffer and route behind: warn.
  ~Incoming();

  const InitialHeader& header() const { return std::get<InitialHeader>(packet.header.value); }
  uint32_t version() const { return header().version; }
  const ConnectionId& orig_dst_cid() const { return header().dst_cid; }
  const ConnectionId& remote_cid() const { return header().src_cid; }
  // Marks the attempt settled (the endpoint does this when it consumes it).
  void settle() { pending_ = false; }

 private:
  void warn_unsettled() const;
  bool pending_ = true;
};

struct DatagramEvent {
  struct Routed {
    ConnectionHandle handle;
    ConnectionEvent event;
    Routed(ConnectionHandle h, ConnectionEvent&& e) : handle(h), event(std::move(e)) {}
    Routed(ConnectionHandle h, DatagramConnectionEvent&& d) : handle(h), event(std::move(d)) {}
    template <typename... A>
    Routed(ConnectionHandle h, std::in_place_type_t<DatagramConnectionEvent> t, A&&... parts)
        : handle(h), event(t, std::forward<A>(parts)...) {}
  };
  std::variant<Routed, Incoming, Transmit> value;

  DatagramEvent(Routed&& r) : value(std::in_place_type<Routed>, std::move(r)) {}
  // The routed datagram goes straight into its place in the variant.
  DatagramEvent(ConnectionHandle h, DatagramConnectionEvent&& d) : value(std::in_place_type<Routed>, h, std::move(d)) {}
  // The same from the routed datagram's parts: every received datagram, built once in place.
  template <typename... A>
  DatagramEvent(ConnectionHandle h, std::in_place_type_t<DatagramConnectionEvent> t, A&&... parts)
      : value(std::in_place_type<Routed>, h, t, std::forward<A>(parts)...) {}
  DatagramEvent(Incoming i) : value(std::in_place_type<Incoming>, std::move(i)) {}
  DatagramEvent(Transmit t) : value(t) {}
  template <typename... A>
  explicit DatagramEvent(std::in_place_type_t<Incoming> tag, A&&... args) : value(tag, std::forward<A>(args)...) {}
  Routed* connection_event() { return std::get_if<Routed>(&value); }
  Incoming* new_connection() { return std::get_if<Incoming>(&value); }
  Transmit* response() { return std::get_if<Transmit>(&value); }
};

// SipHash-1-3 under a key drawn for each table: for tables whose keys a peer chooses.
// A peer's reset token with the remote address it was announced from: the key under which a
// stateless reset is looked up.
struct RemoteResetToken {
  common::SocketAddr remote;
  ResetToken token;
  // The token compared in constant time: the key of a lookup is a received packet's tail.
  friend bool operator==(const RemoteResetToken& a, const RemoteResetToken& b) {
    return a.token.ct_eq(b.token.span()) && a.remote == b.remote;
  }
};

struct KeyedTableHash {
  common::SipKey key;
  static KeyedTableHash random();
  std::size_t operator()(const ConnectionId& c) const noexcept;
  std::size_t operator()(const common::SocketAddr& a) const noexcept;
  std::size_t operator()(const NetworkPath& p) const noexcept;
  std::size_t operator()(const ResetToken& t) const noexcept;
  std::size_t operator()(const RemoteResetToken& t) const noexcept;
};

// Slots indexed by a number; a freed index is the next one handed out.
template <typename T>
class SlotTable {
 public:
  std::size_t next_index() const { return free_.empty() ? slots_.size() : free_.back(); }
  std::size_t insert(T v) {
    std::size_t i = next_index();
    if (free_.empty()) slots_.emplace_back();
    else free_.pop_back();
    slots_[i].emplace(std::move(v));
    ++count_;
    return i;
  }
  T* get(std::size_t i) { return i < slots_.size() && slots_[i] ? &*slots_[i] : nullptr; }
  const T* get(std::size_t i) const { return i < slots_.size() && slots_[i] ? &*slots_[i] : nullptr; }
  std::optional<T> remove(std::size_t i) {
    if (!get(i)) return std::nullopt;
    std::optional<T> out = std::move(slots_[i]);
    slots_[i].reset();
    free_.push_back(i);
    --count_;
    return out;
  }
  std::size_t size() const { return count_; }

 private:
  std::vector<std::optional<T>> slots_;
  std::vector<std::size_t> free_;
  std::size_t count_ = 0;
};

// Why an attempt was not accepted, and the datagram to answer with, if any.
struct AcceptError {
  ConnectionError cause;
  std::optional<Transmit> response;
};

class Endpoint {
 public:
  struct Accepted {
    ConnectionHandle handle;
    std::unique_ptr<connection::Connection> connection;
  };
  Endpoint(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config,
           bool allow_mtud);

  void set_server_config(std::shared_ptr<const ServerConfig> server_config) { server_config_ = std::move(server_config); }

  // One received datagram; `buf` (empty) receives a response datagram.
  std::optional<DatagramEvent> handle_datagram(Instant now, const NetworkPath& network_path,
                                               std::optional<EcnCodepoint> ecn, common::BytesMut data,
                                               std::vector<uint8_t>& buf);
  // The same for a datagram read in place where it was received: `own` gives it storage of its
  // own, and is called at most once, only for a datagram that is kept (routed to a connection,
  // buffered for an attempt, or a new attempt). Dropped and answered datagrams cost no copy.
  std::optional<DatagramEvent> handle_datagram(Instant now, const NetworkPath& network_path,
                                               std::optional<EcnCodepoint> ecn, std::span<const uint8_t> data,
                                               const std::function<common::BytesMut()>& own,
                                               std::vector<uint8_t>& buf);
  // An event a connection reported.
  std::optional<ConnectionEvent> handle_event(ConnectionHandle handle, const EndpointEvent& event);

  // Refuses an attempt with CONNECTION_REFUSED.
  Transmit refuse(Incoming incoming, std::vector<uint8_t>& buf);
  // The next proven attempt that waited for room in its source's share of handshakes and has it
  // now (an `Incoming`), or the refusal of one that finds no place among the handshakes; none
  // when no attempt can start. Attempts whose handshake deadline passed while they waited are
  // dropped. The endpoint driver calls it after each pass: room comes as handshakes end.
  std::optional<DatagramEvent> start_waiting(Instant now, std::vector<uint8_t>& buf);
  // Drops an attempt without an answer.
  void ignore(Incoming incoming);
  // Builds the attempt's connection and hands it the first packet and the datagrams buffered for
  // it (defined with the connection). `server_config` overrides the endpoint's.
  std::expected<Accepted, AcceptError> accept(Incoming incoming, Instant now, std::vector<uint8_t>& buf,
                                              std::shared_ptr<const ServerConfig> server_config = nullptr);

  // The routing part of accepting an attempt: records the connection's meta data and routes its
  // local CID (and the preferred-address CID) and the client's original destination CID to it.
  // The connection counts as a handshake in progress of its source until it is established;
  // `validated`: the client's address was proven.
  ConnectionHandle insert_connection(const ConnectionId& init_cid, const ConnectionId& loc_cid,
                                     std::optional<ConnectionId> pref_cid, const NetworkPath& network_path,
                                     bool validated = false);
  // The handle the next inserted connection gets.
  ConnectionHandle next_handle() const { return ConnectionHandle{connections_.next_index()}; }
  // A local CID no connection uses yet, registered for (handle, path); zero-length ones are not.
  ConnectionId new_cid(ConnectionHandle handle, PathId path);
  ConnectionEvent issue_cids(Instant now, ConnectionHandle handle, PathId path, uint64_t count);
  // An Initial packet carrying CONNECTION_CLOSE for an attempt.
  Transmit initial_close(uint32_t version, const NetworkPath& network_path, const crypto::Keys& keys,
                         const ConnectionId& remote_cid, const TransportError& reason, std::vector<uint8_t>& buf);

  std::size_t connection_count() const { return connections_.size(); }
  std::size_t incoming_count() const { return incoming_.size(); }
  // Proven attempts waiting for room in their source's share.
  std::size_t waiting_count() const { return waiting_.size(); }
  // Attempts not yet settled and connections not yet established: what the Retry threshold and
  // the sources' shares of the ServerConfig are measured against.
  std::size_t handshakes_in_progress() const { return incoming_.size() + handshaking_.size(); }
  std::size_t local_cid_count() const { return local_cids_.size(); }
  uint64_t incoming_buffered_bytes() const { return all_incoming_buffers_total_bytes_; }
  const EndpointConfig& config() const { return *config_; }
  const std::shared_ptr<const ServerConfig>& server_config() const { return server_config_; }
  // Handed to every new connection: the socket does not fragment.
  bool allow_mtud() const { return allow_mtud_; }
  ConnectionIdGenerator& cid_generator() { return *cid_generator_; }

 private:
  struct RouteDatagramTo {
    enum class Kind : uint8_t { Incoming, Waiting, Connection } kind;
    std::size_t index = 0;  // incoming or waiting index, or connection handle
    PathId path_id;
  };
  // The CIDs issued for one path and not retired, by ascending sequence number: a new one always
  // has the next number, so an array kept in order holds them, a few words each, with no node per
  // CID. A SlimVec: one word in the record every connection keeps.
  struct LocalCids {
    common::SlimVec<std::pair<uint64_t, ConnectionId>> cids;
    uint64_t next_seq = 0;

    void add(uint64_t seq, const ConnectionId& cid) { cids.emplace_back(seq, cid); }
    // The CID of sequence number `seq`, taken out; none when it is not held.
    std::optional<ConnectionId> take(uint64_t seq);
  };
  // Path maps, as the connection's own records: the first path's entries inline.
  struct ConnectionMeta {
    ConnectionId init_cid;
    PathMap<LocalCids> loc_cids;
    // The network path a connection without a local CID is routed by, kept to take its route out
    // again. Boxed: nearly every connection has a CID, and the path is 48 bytes per connection.
    common::BoxedOptional<NetworkPath> cidless_path;
    PathMap<std::pair<common::SocketAddr, ResetToken>> reset_tokens;
  };
  // What the handshakes in progress of one source hold: all of them, and those whose client proved
  // its address. Kept apart, so that attempts forged in a source's name leave its proven ones room.
  // Its proven attempts that found it at its share wait here, oldest first, by index.
  struct SourceHandshakes {
    uint32_t held = 0;
    uint32_t validated = 0;
    common::RingQueue<uint32_t> waiting;
    bool ready = false;  // listed in `ready_sources_`
  };
  // A connection in its handshake: whose share it counts in.
  struct Handshaking {
    common::IpAddr source;
    bool validated = false;
  };
  // The datagrams kept for an attempt until its connection starts, at most
  // `ServerConfig::incoming_buffer_size` bytes, counted against its source's share of the
  // server's budget for them; and the attempt's place among the handshakes in progress, which
  // its connection takes over.
  struct IncomingBuffer {
    std::vector<DatagramConnectionEvent> datagrams;
    common::HandshakePlace place;
    // Kept alive by each buffer that counts in it (a new configuration may bring another), and
    // declared before the credit, which gives its bytes back to it when it goes. Never assigned
    // to: an assignment would let the budget go before the credit gives back to it.
    std::shared_ptr<common::SourceBudget> budget;
    common::SourceCredit credit;

    IncomingBuffer() = default;
    IncomingBuffer(IncomingBuffer&&) noexcept = default;
    IncomingBuffer& operator=(IncomingBuffer&&) = delete;
    uint64_t bytes() const { return credit.held(); }
  };
  // A proven attempt that found its source at its share of proven handshakes: opened and its
  // token used, it starts as soon as one of them ends, so that clients behind one address that
  // start together wait about a handshake rather than for their own retransmission. Datagrams its
  // client sends meanwhile are buffered for it as for any attempt.
  struct WaitingAttempt {
    Incoming attempt;  // settled: not handed out yet
    IncomingBuffer buffer;
  };
  // A source's waiting attempts, at most this many times its share; in all at most as many as the
  // places of handshakes (each holds its first datagram and its Initial keys, a few kilobytes).
  static constexpr std::size_t kWaitingPerShare = 2;

  // The checks on a new connection's first Initial that need only its header and size.
  bool admits_first_packet(const PartialDecode& pd, std::size_t datagram_len) const;
  using TokenCheck = std::expected<IncomingToken, InvalidRetryToken>;
  // A Retry instead of an attempt, decided on the first Initial's header alone; `token` gets the
  // check of the Initial's token when one was made.
  std::optional<Transmit> retry_first_packet(const PartialDecode& pd, const NetworkPath& network_path,
                                             std::optional<TokenCheck>& token, std::vector<uint8_t>& buf);
  // A first Initial that gets past `retry_first_packet`: opened, judged, authenticated, then
  // started as an attempt or left to wait. `checked_token`: the check of its token when
  // `retry_first_packet` made it.
  std::optional<DatagramEvent> handle_first_packet(DatagramConnectionEvent event, std::optional<TokenCheck> checked_token,
                                                   std::vector<uint8_t>& buf);
  // What a datagram that goes no further gets: a response, or nothing (it is dropped).
  using Answer = std::optional<DatagramEvent>;
  // A first Initial opened as far as its admission needs: its Initial keys, the header protection
  // removed (the payload still sealed), and what its token proves.
  struct OpenedInitial {
    Packet packet;
    crypto::Keys keys;
    IncomingToken token;

    const InitialHeader& header() const { return std::get<InitialHeader>(packet.header.value); }
  };
  std::expected<OpenedInitial, Answer> open_first_packet(DatagramConnectionEvent& event,
                                                         std::optional<TokenCheck> checked_token,
                                                         std::vector<uint8_t>& buf);
  // What becomes of an opened first Initial, decided before anything is kept: started, left to
  // wait for its source's share, refused with CONNECTION_REFUSED (a refusal for want of a place
  // among the process's connections is counted there), or dropped unanswered.
  struct Admission {
    enum class Verdict : uint8_t { Start, Wait, Refuse, Ignore } verdict;
  };
  Admission admit_first_packet(const common::SocketAddr& remote, bool validated, const ConnectionId& dst_cid,
                               Instant now) const;
  // Opens the payload and uses up a Retry token: false (dropped) for a packet that does not
  // authenticate or a token used meanwhile.
  bool authenticate_first_packet(OpenedInitial& first) const;
  // Takes an attempt on: it counts in its source's handshakes, the datagrams to its original
  // destination CID go to `buffer` until it is settled, and it is handed out.
  DatagramEvent take_on(Incoming attempt, IncomingBuffer buffer);
  // A proven attempt over its source's share joins the source's queue (see `start_waiting`).
  void wait_for_share(Incoming attempt);
  // An empty buffer for an attempt from `source`.
  IncomingBuffer buffer_for(const common::IpAddr& source) const;
  std::optional<Transmit> send_stateless_reset(Instant now, std::size_t datagram_len, const NetworkPath& network_path,
                                               const ConnectionId& dst_cid, std::vector<uint8_t>& buf);
  Transmit version_negotiation(const NetworkPath& network_path, const PacketDecodeError& e, std::vector<uint8_t>& buf);
  // A Retry for a first Initial (RFC 9000 section 17.2.5): a fresh CID for the client's next
  // Initial and a Retry token that carries the attempt's original destination CID. Nothing is kept.
  Transmit retry(uint32_t version, const NetworkPath& network_path, const ConnectionId& orig_dst_cid,
                 const ConnectionId& remote_cid, std::vector<uint8_t>& buf);
  // Both forms of handle_datagram: the bytes are owned already (`owned`) or get a copy of their
  // own from `own` when kept.
  std::optional<DatagramEvent> route(Instant now, const NetworkPath& network_path, std::optional<EcnCodepoint> ecn,
                                     std::span<const uint8_t> data, common::BytesMut* owned,
                                     const std::function<common::BytesMut()>* own, std::vector<uint8_t>& buf);
  // The buffer of the attempt `route` leads to, with room counted for a datagram to its original
  // destination CID; none when the handshake has no use for the datagram, or the buffer or its
  // source's share has no room for it (it is dropped). Its attempt's place is stamped only once
  // its connection decrypts it.
  IncomingBuffer* reserve_for_attempt(const RouteDatagramTo& route, const PartialDecode& pd, std::size_t datagram_len);
  std::optional<std::pair<ConnectionHandle, PathId>> route_by_reset_token(const common::SocketAddr& remote,
                                                                           std::span<const uint8_t> packet) const;
  bool cids_saturated() const;
  // Whether the source of `remote` holds its share of handshakes in progress: of all of them, or
  // of the proven ones.
  bool source_at_share(const common::SocketAddr& remote, bool validated) const;
  // Whether the process's connection limit (if the configuration has one) has a place for a
  // connection from `remote` now; a refusal is counted there.
  bool limit_admits(const common::SocketAddr& remote, Instant now) const;
  // Whether one more proven attempt of `source` (its source network) may wait for its share.
  bool room_to_wait(const common::IpAddr& source) const;
  // Whether every place among the handshakes in progress is taken.
  bool handshakes_full() const;
  // Takes a place among the handshakes in progress into `buffer` for an attempt from `remote` that
  // starts at `now`: one free, or (for a proven attempt) another handshake's by the places' rule.
  // False when it gets none (refused, and counted there); true with none taken when the
  // configuration bounds no handshakes.
  bool take_place(IncomingBuffer& buffer, const common::SocketAddr& remote, bool validated, Instant now) const;
  void count_handshake(const common::IpAddr& source, bool validated);
  void uncount_handshake(const common::IpAddr& source, bool validated);
  // The connection's handshake no longer counts as in progress (it completed, or the connection
  // is gone); nothing when it did not.
  void end_handshake(ConnectionHandle handle);
  void clean_up_incoming(const Incoming& incoming);
  void remove_reset_token(const common::SocketAddr& remote, const ResetToken& token);
  ConnectionMeta& meta(ConnectionHandle handle);

  SlotTable<ConnectionMeta> connections_;
  SlotTable<IncomingBuffer> incoming_;
  SlotTable<WaitingAttempt> waiting_;
  // Sources with waiting attempts whose proven handshakes went below their share since.
  std::vector<common::IpAddr> ready_sources_;
  std::optional<Instant> last_stateless_reset_;
  std::unordered_map<ConnectionId, RouteDatagramTo, KeyedTableHash> initial_table_;
  // Where a local CID routes: its connection and path in one word, so that a slot of the CID
  // table is 32 bytes rather than 40 (every idle peer holds several). Connection handles are slot
  // indices, far below 2^32.
  struct CidRoute {
    uint32_t handle = 0;
    PathId path;
    static CidRoute of(ConnectionHandle h, PathId p);
    std::pair<ConnectionHandle, PathId> get() const { return {ConnectionHandle{handle}, path}; }
  };
  boost::unordered_flat_map<ConnectionId, CidRoute, ConnectionIdFastHash> local_cids_;
  std::unordered_map<NetworkPath, ConnectionHandle, KeyedTableHash> path_table_;
  // The peers' reset tokens, one table for every address: a lookup costs the same however many
  // connections one address holds (a list per address searched in full let a peer with thousands
  // of connections behind one socket make each stray packet cost thousands of comparisons), and
  // the keyed hash keeps what its timing could tell from the peer.
  std::unordered_map<RemoteResetToken, ConnectionHandle, KeyedTableHash> reset_tokens_;
  std::unique_ptr<ConnectionIdGenerator> cid_generator_;
  std::shared_ptr<const EndpointConfig> config_;
  ChaChaRng rng_;
  std::shared_ptr<const ServerConfig> server_config_;
  uint64_t all_incoming_buffers_total_bytes_ = 0;
  // Connections whose handshake has not completed, by handle: with the attempts, about the places
  // of handshakes in progress (a connection whose place went stays until it drains, at once).
  boost::unordered_flat_map<std::size_t, Handshaking> handshaking_;
  // The handshakes in progress (attempts and connections) by source, for its share; a source
  // with none, and no waiting attempt, has no entry. As many entries as handshakes and waiting
  // attempts at most.
  boost::unordered_flat_map<common::IpAddr, SourceHandshakes, common::IpAddrHash> source_handshakes_;
  bool allow_mtud_ = false;
};

}  // namespace velk_proto
