#pragma once
// The shared record of one authenticated peer connection over QUIC with HTTP/3: the QUIC
// connection and its paths, the HTTP/3 server connection with the one request and response in
// progress, the /signal channel with its queue, the MASQUE state, the channels to and from the
// server endpoint and the close reason. One mutex guards all of it.
//
// Counted handles (the lifecycle task's, the peer table's) are distinct from plain references
// (the driver task's): the release of the last handle closes the QUIC connection (code 0, empty
// reason) and records the end. The connection is marked closed once: the first reason stays and
// the endpoint hears Closed exactly once, from the driver or, if it never ran again, from the
// record's own end.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/small_mutex.hpp"
#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/waker.hpp"
#include "common/boxed_optional.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "http3/server.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"
#include "orvanta-p2p/server/connection/claim_wait.hpp"
#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/h3/masque.hpp"
#include "orvanta-p2p/server/connection/peer_connection.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/registry.hpp"
#include "velk/connection.hpp"
#include "velk/path.hpp"
#include "velk-proto/path_map.hpp"

namespace orvanta_p2p::server::connection::h3 {

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection::h3";

using endpoint::InboxMessage;
using endpoint::PeerHandleId;
using endpoint::RoutedEvent;
using orvanta_p2p_proto::PubKey;
using proto::server::connection::PeerProtocolState;

// The one response waiting to be sent, with its send task once started. No further request is
// taken while it waits, so every response carries a deadline: a peer that gives it no room has its
// stream reset then, and its later requests go on. Its parts, its kind too, live in a box made
// when it is queued: an idle peer has none, and the record keeps one word for it.
struct PendingResponse {
  struct Parts {
    ResponseKind kind = ResponseKind::Empty;
    uint64_t stream_id = 0;  // Kept: the stream that lives on
    std::optional<http3::RequestStream> stream;
    std::optional<http3::ResponseHead> head;
    std::optional<common::Instant> deadline;
    std::optional<http3::SendResponse> send;
  };
  std::unique_ptr<Parts> parts;  // while not empty
  bool empty() const { return !parts; }
  void queue(ResponseKind k, http3::RequestStream request, http3::ResponseHead h, common::Instant until) {
    parts = std::make_unique<Parts>();
    parts->kind = k;
    parts->stream_id = request.id();
    parts->stream.emplace(std::move(request));
    parts->head.emplace(std::move(h));
    parts->deadline = until;
  }
  // A response without a body whose stream is released once it is sent (refusals, 404).
  void queue_plain(http3::RequestStream request, uint16_t status, common::Instant until) {
    queue(ResponseKind::Plain, std::move(request), http3::ResponseHead{status, {}}, until);
  }
};

// The /signal slot: none, taken out (its 200 is being sent, or a capsule write is in flight),
// or the stream with the bytes received and not yet decoded.
struct SignalTaken {};
// The stream's id is read from the stream, not kept beside it: the slot holds it for the
// channel's life.
struct SignalPresent {
  http3::RequestStream stream;
  common::BytesMut buffer;
};
using SignalSlot = std::variant<std::monostate, SignalTaken, SignalPresent>;

// The /signal stream taken out for one capsule write.
struct SignalWrite {
  http3::RequestStream stream;
  common::BytesMut buffer;  // received bytes not yet decoded: they wait for the stream's return
  common::Bytes payload;
  bool started = false;  // the DATA frame was handed over; polls continue it
};

// The ids of a connection's paths, in order, each with the status the peer last gave it (none
// before it gave one): nearly always the handshake path alone, which the map keeps in place.
using KnownPaths = velk_proto::PathMap<std::optional<velk::PathStatus>>;

struct H3PeerState {
  velk::QuicConnection quic;
  std::optional<velk::PathEvents> path_events;
  KnownPaths paths;  // the paths known to exist; 0, the handshake path, from the start
  common::async::Waker driver_waker;
  http3::ServerConnection h3_conn;  // for the record's life
  PendingResponse pending_response;
  common::async::Sender<RoutedEvent> event_tx;
  common::async::Receiver<InboxMessage> inbox;  // an empty receiver reads as none
  PeerProtocolState protocol;  // its closed_queued is the connection's closed flag
  // Boxed: filled once, at the end of the connection's life.
  common::BoxedOptional<PeerConnectionError> close_reason;
  H3MasqueState masque;
  SignalSlot signal_stream;
  // The capsule write in flight, boxed: none while no write is out, as on an idle peer.
  std::unique_ptr<SignalWrite> signal_writer;
  SignalQueue signal_queue;
  ClaimNotify claim_notify;
  // Set once, as the record is made: read without the lock too (the record's stable id).
  PeerHandleId id;

  H3PeerState(PubKey pk, velk::QuicConnection quic_, http3::ServerConnection h3, endpoint::H3Registration reg);
  bool closed() const { return protocol.closed_queued; }
};

// The send deadline of a response queued now.
inline common::Instant response_deadline(const H3PeerState& st) {
  return common::Instant::now() + st.protocol.settings->response_send_timeout;
}

// The remote address and local IP of the first path of `ids` that the connection still has and
// that has a remote address.
struct PathAddresses {
  common::SocketAddr remote;
  std::optional<common::IpAddr> local_ip;
};
std::optional<PathAddresses> path_addresses(const velk::QuicConnection& quic, const KnownPaths& paths);
// The same of path `id` alone.
std::optional<PathAddresses> path_address(const velk::QuicConnection& quic, uint32_t id);

class H3PeerConnection {
  struct Tag {};

 public:
  // The record with its first counted handle; built under the server endpoint's lock.
  static std::shared_ptr<H3PeerConnection> create(PubKey peer_key, velk::QuicConnection quic, http3::ServerConnection h3,
                                                  endpoint::H3Registration reg);
  H3PeerConnection(Tag, PubKey pk, velk::QuicConnection quic, http3::ServerConnection h3, endpoint::H3Registration reg);
  // The end of the last reference: tunnels dropped, unsent events discarded, and Closed sent to
  // the endpoint directly if the connection was never marked closed.
  ~H3PeerConnection();

  // The protocol state's key, the record's only copy: set as the record is made and never
  // changed, so reading it takes no lock.
  const PubKey& peer_key() const { return state_.protocol.pk; }

  class Locked {
   public:
    H3PeerState* operator->() { return &rec_->state_; }
    H3PeerState& operator*() { return rec_->state_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class H3PeerConnection;
    explicit Locked(H3PeerConnection& r) : lock_(r.mu_), rec_(&r) {}
    std::unique_lock<common::SmallMutex> lock_;
    H3PeerConnection* rec_;
  };
  Locked lock() { return Locked(*this); }

  // The id the endpoint knows the connection by: unique for the process's life.
  uint64_t stable_id() const { return state_.id.value; }

  // Counts one more handle; the caller makes it from a handle it holds (`PeerConnection::clone_handle`),
  // so that the record keeps no reference to itself.
  void add_handle();
  // The last handle's release closes the QUIC connection (0, "") unless the connection ended
  // before, and wakes the driver either way.
  void release_handle();
  // Marks the connection closed with `reason` (with the lock held): tunnels dropped, the reason
  // kept, Closed queued. Nothing when it was closed before.
  static void record_close(H3PeerState& st, PeerConnectionError reason);
  // A failure of the HTTP/3 side: when the QUIC connection has ended, its error is the reason
  // (so a local close or a peer's graceful close reads as such, whichever task notices first);
  // otherwise `failure`.
  static void record_failure(H3PeerState& st, PeerConnectionError failure);
  // An application close of the QUIC connection; the record's own state is untouched.
  void close(uint64_t code, std::span<const uint8_t> reason);
  std::optional<common::SocketAddr> remote_address();

  // Poll form of the claim wait: true once the record holds a /signal stream (taken out or not).
  bool poll_signal_claimed(std::optional<common::async::Notify::Waiter>& waiter, const common::async::Waker& waker);
  boost::asio::awaitable<void> wait_signal_claimed();
  // Poll form of the close wait: once the QUIC connection has ended, the recorded reason if
  // there is one, else the QUIC error. `quic` is the caller's own handle (taken by `quic_handle`).
  std::optional<PeerConnectionError> poll_closed(velk::QuicConnection& quic, velk::WaitSlot& slot,
                                                 const common::async::Waker& waker);
  // The same through the record's own handle, for a waiter that keeps none: the handle is set as
  // the record is made and never replaced, so reading it takes no lock.
  std::optional<PeerConnectionError> poll_closed(velk::WaitSlot& slot, const common::async::Waker& waker) {
    return poll_closed(state_.quic, slot, waker);
  }
  velk::QuicConnection quic_handle();
  boost::asio::awaitable<PeerConnectionError> wait_closed();

 private:
  common::SmallMutex mu_;
  uint32_t handle_count_ = 1;  // under `mu_`; beside it, in what would be its padding
  H3PeerState state_;
};

}  // namespace orvanta_p2p::server::connection::h3
