#pragma once
// One QUIC connection on the async runtime: the counted handle `QuicConnection` (streams,
// datagrams, paths, statistics, peer identity, close), `PendingConnection` (the handshake), and
// the path events a connection publishes. Every operation locks the connection's record once and
// wakes its driver task when it created work for it. Waiting operations are poll-style: they take
// the caller's waker and a `WaitSlot` the caller keeps until the operation is ready.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/crypto/session.hpp"
#include "velk-proto/endpoint_event.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/stream_id.hpp"
#include "velk/errors.hpp"
#include "velk/runtime.hpp"
#include "velk/wait.hpp"

namespace velk {

using velk_proto::ConnectionHandle;
using velk_proto::Dir;
using velk_proto::PathId;
using velk_proto::Side;
using velk_proto::StreamId;
using velk_proto::connection::ConnectionStats;
using velk_proto::connection::PathAbandonReason;
using velk_proto::connection::PathStats;
using velk_proto::connection::PathStatus;
using velk_proto::crypto::PeerIdentity;

struct ConnectionState;
class Path;

// What the endpoint tells a connection's driver.
struct ConnectionDriverEvent {
  struct Close {
    wire::VarInt code;
    common::Bytes reason;
  };
  std::variant<Close, velk_proto::ConnectionEvent> value;
};

// Events of a connection's network paths, published to every subscriber of `path_events`.
struct PathObservedAddress {
  PathId id;
  common::SocketAddr address;
};
struct PathOpened {
  PathId id;
};
struct PathAbandoned {
  PathId id;
  PathAbandonReason reason;
};
struct PathDiscarded {
  PathId id;
  std::shared_ptr<const PathStats> stats;  // the path's final statistics
};
struct PeerPathStatus {
  PathId id;
  PathStatus status;
};
using PathEvent = std::variant<PathObservedAddress, PathOpened, PathAbandoned, PathDiscarded, PeerPathStatus>;
PathId path_event_id(const PathEvent& e);

// Path events, a lag notice (how many were missed by falling more than 32 behind), or the end.
using PathEventItem = common::async::BroadcastItem<PathEvent>;

class PathEvents {
 public:
  explicit PathEvents(common::async::BroadcastReceiver<PathEvent> rx) : rx_(std::move(rx)) {}
  std::optional<PathEventItem> poll_next(const Waker& waker) { return rx_.poll_recv(waker); }

 private:
  common::async::BroadcastReceiver<PathEvent> rx_;
};

class QuicConnection;

// A stream handed out by accept or open: build the stream handles from it.
struct OpenedStream;

// Counted handle of one connection. Every copy counts; the release that leaves only the
// connection driver's handle closes the connection (code 0, empty reason) while it is still in
// its handshake or established.
class QuicConnection {
 public:
  QuicConnection(const QuicConnection& o);
  QuicConnection(QuicConnection&& o) noexcept : s_(std::move(o.s_)) {}
  QuicConnection& operator=(QuicConnection o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QuicConnection() { release(); }

  // Starts the connection's driver task; called by the endpoint with its lock held.
  static class PendingConnection spawn(ConnectionHandle handle, std::unique_ptr<velk_proto::connection::Connection> conn,
                                       common::async::Sender<std::pair<ConnectionHandle, velk_proto::EndpointEvent>> endpoint_events,
                                       common::async::Receiver<ConnectionDriverEvent> driver_events,
                                       std::unique_ptr<DatagramSender> sender, std::shared_ptr<RuntimeBinding> runtime);

  // A process-wide id that never repeats (connection handles are reused).
  uint64_t stable_id() const;
  ConnectionHandle handle() const;

  // Application close with the code and reason; waiters see `LocallyClosed`.
  void close(wire::VarInt code, std::span<const uint8_t> reason);
  // Transport close with CONNECTION_REFUSED, for a connection the server has no room for after
  // all (it learns whom it serves only from the handshake); waiters see `LocallyClosed`.
  void refuse();
  // Whether the application waits on the peer (holds it back, or holds room for data it is still
  // to send): the connection then keeps the peer alive with probes, and tells when one went
  // unanswered (`velk_proto::connection::Connection::watch_peer`). Call on a change only: it
  // takes the connection's lock.
  void watch_peer(bool watched);
  // While the peer is watched: true once a probe went unanswered (nothing at all came from the
  // peer within its wait), for the application to give up what it waits for from the peer; the
  // connection goes on to its idle timeout. Otherwise false, the waker stored in `slot` for that.
  bool poll_peer_unanswered(WaitSlot& slot, const Waker& waker);
  std::optional<ConnectionError> close_reason() const;
  // The certificates the peer presented; for a raw public key, its SubjectPublicKeyInfo.
  std::optional<PeerIdentity> peer_identity() const;
  // The negotiated application protocol.
  std::optional<std::vector<uint8_t>> alpn() const;
  Side side() const;
  ConnectionStats stats() const;

  // None when the peer takes no datagrams.
  std::optional<std::size_t> max_datagram_size() const;
  // Queues a datagram, dropping the oldest queued ones when the send buffer is full.
  std::expected<void, DatagramSendError> send_datagram(common::Bytes payload);
  // A received datagram (those that arrived before the end come first), or the error.
  std::optional<std::expected<common::Bytes, ConnectionError>> poll_read_datagram(WaitSlot& slot, const Waker& waker);
  // Received datagrams not read yet (`poll_read_datagram` gives them first, the oldest first).
  std::size_t datagrams_to_read() const;

  std::optional<std::expected<OpenedStream, ConnectionError>> poll_accept_stream(WaitSlot& slot, Dir dir, const Waker& waker);
  std::optional<std::expected<OpenedStream, ConnectionError>> poll_open_stream(WaitSlot& slot, Dir dir, const Waker& waker);

  PathEvents path_events() const;
  // A handle on the path; none when the connection has no such path.
  std::optional<Path> path(PathId id) const;
  // The ids of the connection's current paths, ascending.
  std::vector<PathId> path_ids() const;

  // Ready with the error once the connection has ended.
  std::optional<ConnectionError> poll_closed(WaitSlot& slot, const Waker& waker);

  // The record, for the stream and path handles.
  ConnectionState& state() const { return *s_; }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend class PendingConnection;
  friend struct ConnectionState;
  explicit QuicConnection(std::shared_ptr<ConnectionState> s) : s_(std::move(s)) {}
  void release();

  std::shared_ptr<ConnectionState> s_;
};

struct OpenedStream {
  QuicConnection connection;
  StreamId id;
};

// A connection in its handshake.
class PendingConnection {
 public:
  explicit PendingConnection(QuicConnection conn) : conn_(std::move(conn)) {}
  PendingConnection(PendingConnection&&) noexcept = default;

  // The connection once its handshake completed, or the error that ended it first.
  std::optional<std::expected<QuicConnection, ConnectionError>> poll(const Waker& waker);

 private:
  std::optional<QuicConnection> conn_;
  // The wait for the handshake's outcome, on the connection's own notifications.
  WaitSlot connected_;
};

// The outcome of accepting an attempt as one waitable value.
class AcceptOutcome {
 public:
  AcceptOutcome(std::expected<PendingConnection, ConnectionError> r) : r_(std::move(r)) {}
  std::optional<std::expected<QuicConnection, ConnectionError>> poll(const Waker& waker) {
    if (!r_) return std::expected<QuicConnection, ConnectionError>(std::unexpected(r_.error()));
    return r_->poll(waker);
  }

 private:
  std::expected<PendingConnection, ConnectionError> r_;
};

}  // namespace velk
