#pragma once
// The record of one authenticated peer connection over QUIC with HTTP/3: what `PeerRecord` holds
// for both transports, and the QUIC connection with its paths, the HTTP/3 server connection with
// the one request and response in progress, the /signal slot and its write in flight, and the
// MASQUE state.
//
// The release of the last handle closes the QUIC connection (code 0, empty reason) and records
// the end. The endpoint hears Closed exactly once, from the driver or, if it never ran again,
// from the record's own end.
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
#include "masque-proto/capsule_budget.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"
#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/h3/masque.hpp"
#include "orvanta-p2p/server/connection/http_stream_id.hpp"
#include "orvanta-p2p/server/connection/peer_handle.hpp"
#include "orvanta-p2p/server/connection/peer_record.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "orvanta-p2p/server/registry.hpp"
#include "velk/connection.hpp"
#include "velk/path.hpp"
#include "velk-proto/path_map.hpp"

namespace orvanta_p2p::server::connection::h3 {

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection::h3";
// The application closes of a connection the peer table replaced, and of one that opened no
// /signal channel in time; both reasons are sent as their bytes.
inline constexpr uint64_t kSupersededCode = 1;
inline constexpr std::string_view kSupersededReason = "superseded";
inline constexpr uint64_t kNoSignalCode = 2;
inline constexpr std::string_view kNoSignalReason = "no signal channel opened";

using connection::HttpStreamId;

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
// or the stream with the capsule it is in the middle of.
struct SignalTaken {};
// The stream's id is read from the stream, not kept beside it: the slot holds it for the
// channel's life.
struct SignalPresent {
  http3::RequestStream stream;
  masque_proto::BegunCapsule begun;
};
using SignalSlot = std::variant<std::monostate, SignalTaken, SignalPresent>;

// The /signal stream taken out for one capsule write.
struct SignalWrite {
  http3::RequestStream stream;
  masque_proto::BegunCapsule begun;  // the capsule it is in the middle of, until the stream's return
  common::Bytes payload;
  bool started = false;  // the DATA frame was handed over; polls continue it
};

// The ids of a connection's paths, in order, each with the status the peer last gave it (none
// before it gave one): nearly always the handshake path alone, which the map keeps in place.
using KnownPaths = velk_proto::PathMap<std::optional<velk::PathStatus>>;

struct H3PeerState : PeerState {
  velk::QuicConnection quic;
  std::optional<velk::PathEvents> path_events;
  KnownPaths paths;  // the paths known to exist; 0, the handshake path, from the start
  http3::ServerConnection h3_conn;  // for the record's life
  PendingResponse pending_response;
  H3MasqueState masque_state;
  SignalSlot signal_stream;
  // The capsule write in flight (empty while none is out), boxed. A busy stream writes every
  // capsule from the one box (a box each would be an allocation per capsule); the idle release
  // gives it back, so an idle peer keeps none.
  std::unique_ptr<std::optional<SignalWrite>> signal_writer;

  H3PeerState(const PubKey& pk, PeerRegistration& reg, velk::QuicConnection quic_, http3::ServerConnection h3);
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

class H3PeerConnection final : public PeerRecordOf<H3PeerState> {
  struct Tag {};

 public:
  // The record, without handles (registration makes the first, `PeerHandle::adopt`); built under
  // the server endpoint's lock.
  static std::shared_ptr<H3PeerConnection> create(const PubKey& peer_key, velk::QuicConnection quic,
                                                  http3::ServerConnection h3, PeerRegistration reg);
  H3PeerConnection(Tag, const PubKey& pk, velk::QuicConnection quic, http3::ServerConnection h3, PeerRegistration reg);
  // The end of the last reference: tunnels dropped (then, as for every record, unsent events
  // discarded and Closed sent to the endpoint directly if the connection was never marked closed).
  ~H3PeerConnection();

  // Marks the connection closed with `reason` (with the lock held): tunnels dropped, the reason
  // kept, Closed queued. Nothing when it was closed before.
  static void record_close(H3PeerState& st, PeerConnectionError reason);
  // A failure of the HTTP/3 side: when the QUIC connection has ended, its error is the reason
  // (so a local close or a peer's graceful close reads as such, whichever task notices first);
  // otherwise `failure`.
  static void record_failure(H3PeerState& st, PeerConnectionError failure);
  // An application close of the QUIC connection; the record's own state is untouched.
  void close(uint64_t code, std::span<const uint8_t> reason);
  // Application close 1 "superseded".
  void close_superseded() override;
  // Application close 2 "no signal channel opened".
  void close_unclaimed() override;
  std::optional<common::SocketAddr> remote_address();

  // What a waiter for the close keeps between polls.
  using CloseWait = velk::WaitSlot;
  CloseWait close_wait() const { return CloseWait{}; }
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
  // The claim holds while the record holds a /signal stream (taken out or not).
  bool signal_claimed_locked() override { return !std::holds_alternative<std::monostate>(state_.signal_stream); }
  // Closes the QUIC connection (0, "") unless the connection ended before, and wakes the driver
  // either way.
  void release_last_handle() override;
};

}  // namespace orvanta_p2p::server::connection::h3
