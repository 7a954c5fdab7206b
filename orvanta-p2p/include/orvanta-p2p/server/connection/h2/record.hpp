#pragma once
// The record of one authenticated peer connection over HTTP/2: what `PeerRecord` holds for both
// transports, and the HTTP/2 server connection, the /signal stream with its pending write and its
// send-capacity watch, and the connection's MASQUE tunnels. The driver does all protocol work in
// passes under the record's mutex; the lifecycle task waits for the /signal claim and for the
// close; the peer table holds counted handles on it.
//
// The close reason is also published on a watch, only after the state shows the close, so a
// waiter that wakes finds the connection already shut down.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/async/watch.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "h2/server.hpp"
#include "masque-proto/capsule_budget.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque/proxy/tunnel/connection_tunnels.hpp"
#include "masque/proxy/tunnel/h2_tunnels.hpp"
#include "orvanta-p2p/server/connection/driver_follower.hpp"
#include "orvanta-p2p/server/connection/http_stream_id.hpp"
#include "orvanta-p2p/server/connection/peer_handle.hpp"
#include "orvanta-p2p/server/connection/peer_record.hpp"

namespace orvanta_p2p::server::connection::h2 {

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::connection::h2";
inline constexpr uint32_t kAltSvcMaxAge = 2592000;

using connection::HttpStreamId;
// The HTTP/2 session this peer code drives.
using ::h2::AcceptEvent;
using ::h2::CapacityEvent;
using ::h2::DataEvent;
using ::h2::EndOfRequests;
using ::h2::H2Error;
using ::h2::H2Request;
using ::h2::H2ServerConnection;
using ::h2::NotSending;
using ::h2::ResponseHead;
using ::h2::StreamEnd;

// Where a pending write goes; only the /signal stream so far.
struct WriteTarget {
  HttpStreamId signal;
};

struct H2SignalStream {
  HttpStreamId stream_id;
  masque_proto::BegunCapsule begun;  // the capsule it is in the middle of
  bool recv = true;   // the receiving half is held (taken out while the reader runs)
  bool send = false;  // the sending half is held: set once the 200 went out
};

struct PendingSignalWrite {
  common::Bytes payload;  // the bytes of the capsule not yet handed to the stream
  WriteTarget target;
};

// A close reason as the watch carries it: absent until the close.
using SharedCloseReason = std::shared_ptr<const PeerConnectionError>;

// The tunnels of a connection and their I/O side (sockets, inboxes, timers; receives go through
// the worker thread's batch). An HTTP/2 tunnel's 2xx goes out within its admission, so none is
// ever held.
using H2TunnelState = masque::proxy::tunnel::ConnectionTunnels<masque::proxy::tunnel::h2::H2Tunnels>;

// What the connection's HTTP/2 side is made of.
struct H2Link {
  std::optional<common::IpAddr> local_ip;
  common::SocketAddr remote_address;
  std::unique_ptr<H2ServerConnection> connection;  // none: a record without a session (tests)
};

struct H2PeerState : PeerState {
  std::unique_ptr<H2ServerConnection> connection;
  bool accept_closed = false;
  std::optional<H2SignalStream> signal;
  std::optional<PendingSignalWrite> pending_write;
  std::optional<common::Instant> no_capacity_since;
  std::optional<common::Instant> capacity_warned_since;
  // MASQUE state, made with the first tunnel request: a peer that only signals has none.
  std::unique_ptr<H2TunnelState> tunnel_state;
  // A pass handed over to run in the driver's task after its own (`run_with_driver`).
  FollowerSlot follower;

  H2PeerState(const PubKey& pk, PeerRegistration& reg, std::unique_ptr<H2ServerConnection> conn);
  H2TunnelState& made_tunnels();
};

class H2PeerConnection final : public PeerRecordOf<H2PeerState> {
  struct Tag {};

 public:
  // The record, without handles: registration makes the first (`PeerHandle::adopt`).
  static std::shared_ptr<H2PeerConnection> create(const PubKey& peer_key, H2Link link, PeerRegistration reg);
  H2PeerConnection(Tag, const PubKey& pk, H2Link link, PeerRegistration reg);

  const common::SocketAddr remote_address;
  const std::optional<common::IpAddr> local_ip;

  // Has `pass` run in the driver's task after each of the driver's passes, instead of in a task
  // of its own, until it returns true; the task ends once both are done. False (and `pass` left
  // untouched) when the driver has finished already.
  bool run_with_driver(FollowerPass& pass);

  // Closes with `reason` unless the connection closed before.
  void close(PeerConnectionError reason);
  void close_superseded() override;
  void close_unclaimed() override;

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
  bool send_h2_response(H2PeerState& st, uint64_t stream_id, ResponseHead head, bool end_stream);

  // What a waiter for the close keeps between polls.
  using CloseWait = common::async::WatchReceiver<SharedCloseReason>;
  CloseWait close_wait() const { return close_tx_.subscribe(); }
  std::optional<PeerConnectionError> poll_closed(CloseWait& rx, const common::async::Waker& waker);
  boost::asio::awaitable<PeerConnectionError> wait_closed();

  std::optional<std::string> client_description();
  bool signal_present();
  SignalSummary signal_summary(common::Instant now);
  bool is_closed();

 private:
  bool signal_claimed_locked() override { return state_.signal || state_.protocol.signal_claimed; }
  void release_last_handle() override;

  common::async::WatchSender<SharedCloseReason> close_tx_;
};

// The alt-svc value: h3=":{port}"; ma=2592000, the port configured for it or the listen port.
std::string alt_svc_value(const ServerSettings& settings);

}  // namespace orvanta_p2p::server::connection::h2

template <>
struct fmt::formatter<orvanta_p2p::server::connection::h2::WriteTarget> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p::server::connection::h2::WriteTarget& t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Signal(HttpStreamId({}))", t.signal.value);
  }
};
