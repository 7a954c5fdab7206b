#pragma once
// The shared record of one authenticated peer connection over HTTP/2. The driver does all
// protocol work in passes under the record's mutex; the lifecycle task waits for the /signal
// claim and for the close; the peer table holds counted handles on it.
//
// A connection closes once: the first reason is kept (later ones are dropped), the Closed event
// is queued once, and the reason is published on a watch only after the state shows the close,
// so a waiter that wakes finds the connection already shut down.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/waker.hpp"
#include "common/async/watch.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/io.hpp"
#include "masque/proxy/tunnel/h2_tunnels.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "orvanta-p2p/server/connection/claim_wait.hpp"
#include "orvanta-p2p/server/connection/driver_follower.hpp"
#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/h2_server.hpp"
#include "orvanta-p2p/server/connection/masque_shared.hpp"
#include "orvanta-p2p/server/connection/peer_connection.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "orvanta-p2p/server/registry.hpp"

namespace orvanta_p2p::server::connection::h2 {

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection::h2";
inline constexpr uint32_t kAltSvcMaxAge = 2592000;

using endpoint::InboxMessage;
using endpoint::PeerHandleId;
using endpoint::RoutedEvent;
using orvanta_p2p_proto::PubKey;
using proto::server::connection::PeerProtocolState;

struct HttpStreamId {
  uint64_t value = 0;
  auto operator<=>(const HttpStreamId&) const = default;
};

// Where a pending write goes; only the /signal stream so far.
struct WriteTarget {
  HttpStreamId signal;
};

struct H2SignalStream {
  HttpStreamId stream_id;
  common::BytesMut buffer;  // received bytes not yet decoded
  bool recv = true;   // the receiving half is held (taken out while the reader runs)
  bool send = false;  // the sending half is held: set once the 200 went out
};

struct PendingSignalWrite {
  common::Bytes payload;  // the bytes of the capsule not yet handed to the stream
  WriteTarget target;
};

struct SignalSummary {
  std::size_t queued = 0;
  uint64_t dropped = 0;
  std::optional<common::Duration> oldest_age;
};

// A close reason as the watch carries it: absent until the close.
using SharedCloseReason = std::shared_ptr<const PeerConnectionError>;

// The admitted tunnels of a connection (at most one) and their I/O side (sockets, inboxes,
// timers; receives go through the worker thread's batch).
struct H2TunnelState {
  masque_proto::proxy::ProxyConnection proxy;
  masque::proxy::tunnel::h2::H2Tunnels tunnels;
};

struct H2PeerState {
  std::optional<PeerHandleId> handle_id;
  PeerProtocolState protocol;
  std::unique_ptr<H2ServerConnection> connection;
  bool accept_closed = false;
  std::optional<H2SignalStream> signal;
  std::optional<PendingSignalWrite> pending_write;
  SignalQueue signal_queue;
  std::optional<common::Instant> no_capacity_since;
  std::optional<common::Instant> capacity_warned_since;
  // Boxed: set once, at the close.
  std::unique_ptr<PeerConnectionError> close_reason;
  // MASQUE state, made with the first tunnel request: a peer that only signals has none.
  std::unique_ptr<H2TunnelState> tunnel_state;
  // The server's, shared by all its connections (never null).
  std::shared_ptr<const MasqueShared> masque;
  ClaimNotify claim_notify;
  std::optional<common::async::Sender<RoutedEvent>> events_tx;
  std::optional<common::async::Receiver<InboxMessage>> inbox;
  common::async::Waker driver_waker;
  // A pass handed over to run in the driver's task after its own (`run_with_driver`).
  FollowerSlot follower;
  uint64_t handle_count = 1;

  H2PeerState(PubKey pk, SharedSettings settings, std::unique_ptr<H2ServerConnection> conn,
              std::shared_ptr<const MasqueShared> masque);
  H2TunnelState& made_tunnels();
};

using connection::PeerConnection;

class H2PeerConnection : public std::enable_shared_from_this<H2PeerConnection> {
  struct Tag {};

 public:
  // The record with its first counted handle. `stable_id` is the id the endpoint registers the
  // connection under (unique for the process's life).
  static std::shared_ptr<H2PeerConnection> create(PubKey peer_key, std::optional<common::IpAddr> local_ip,
                                                  common::SocketAddr remote_address,
                                                  std::unique_ptr<H2ServerConnection> connection,
                                                  SharedSettings settings, PeerHandleId stable_id,
                                                  std::shared_ptr<const MasqueShared> masque);
  // The same with parts of its own (a test's, a fuzzer's); the parts left empty get stand-ins.
  static std::shared_ptr<H2PeerConnection> create(PubKey peer_key, std::optional<common::IpAddr> local_ip,
                                                  common::SocketAddr remote_address,
                                                  std::unique_ptr<H2ServerConnection> connection,
                                                  SharedSettings settings, PeerHandleId stable_id,
                                                  MasqueShared masque = {});
  H2PeerConnection(Tag, PubKey pk, std::optional<common::IpAddr> local_ip, common::SocketAddr remote,
                   std::unique_ptr<H2ServerConnection> connection, SharedSettings settings, PeerHandleId stable_id,
                   std::shared_ptr<const MasqueShared> masque);

  const PubKey peer_key;
  const common::SocketAddr remote_address;
  const std::optional<common::IpAddr> local_ip;
  const uint64_t stable_id;

  // The state under the record's mutex.
  class Locked {
   public:
    H2PeerState* operator->() { return &rec_->state_; }
    H2PeerState& operator*() { return rec_->state_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class H2PeerConnection;
    explicit Locked(H2PeerConnection& r) : lock_(r.mu_), rec_(&r) {}
    std::unique_lock<std::mutex> lock_;
    H2PeerConnection* rec_;
  };
  Locked lock() { return Locked(*this); }

  void attach(PeerHandleId id, common::async::Sender<RoutedEvent> events_tx,
              common::async::Receiver<InboxMessage> inbox);

  // Has `pass` run in the driver's task after each of the driver's passes, instead of in a task
  // of its own, until it returns true; the task ends once both are done. False (and `pass` left
  // untouched) when the driver has finished already.
  bool run_with_driver(FollowerPass& pass);

  // A new counted handle.
  PeerConnection clone_handle();
  // Gives one counted handle back; the last one closes the connection with ConnectionClosed.
  void release_handle();
  // Closes with `reason` unless the connection closed before.
  void close(PeerConnectionError reason);

  // With the lock held: drops the connection (no GOAWAY), the /signal stream and every
  // tunnel (ports and registry entries given back), queues Closed once and stores the reason.
  // The caller publishes it.
  static void shutdown(H2PeerState& st, const PeerConnectionError& reason);
  // With the lock held: SignalClosed if a stream was open, the stream dropped, the queue emptied.
  static void close_signal_stream(H2PeerState& st);
  // With the lock held: shutdown unless closed already, then publish.
  void close_locked(H2PeerState& st, PeerConnectionError reason);
  void publish(const PeerConnectionError& reason);

  // Sends a response head on `stream_id`, with alt-svc unless the server runs HTTP/2 only. False
  // when it could not be sent; the whole connection is then closed with H2Build.
  bool send_h2_response(H2PeerState& st, uint64_t stream_id, proto::server::connection::ResponseHead head,
                        bool end_stream);

  // Poll form of the claim wait: true once a /signal stream was accepted.
  bool poll_signal_claimed(std::optional<common::async::Notify::Waiter>& waiter, const common::async::Waker& waker);
  boost::asio::awaitable<void> wait_signal_claimed();
  // Poll form of the close wait; the receiver comes from `subscribe_close`.
  std::optional<PeerConnectionError> poll_closed(common::async::WatchReceiver<SharedCloseReason>& rx,
                                                 const common::async::Waker& waker);
  common::async::WatchReceiver<SharedCloseReason> subscribe_close() const { return close_tx_.subscribe(); }
  boost::asio::awaitable<PeerConnectionError> wait_closed();

  std::optional<std::string> client_description();
  bool signal_present();
  SignalSummary signal_summary(common::Instant now);
  bool is_closed();

 private:
  std::mutex mu_;
  H2PeerState state_;
  common::async::WatchSender<SharedCloseReason> close_tx_;
};

// The alt-svc value: h3=":{port}"; ma=2592000, the port configured for it or the listen port.
std::string alt_svc_value(const ServerSettings& settings);

}  // namespace orvanta_p2p::server::connection::h2

template <>
struct fmt::formatter<orvanta_p2p::server::connection::h2::HttpStreamId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p::server::connection::h2::HttpStreamId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "HttpStreamId({})", id.value);
  }
};
template <>
struct fmt::formatter<orvanta_p2p::server::connection::h2::WriteTarget> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p::server::connection::h2::WriteTarget& t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Signal(HttpStreamId({}))", t.signal.value);
  }
};
