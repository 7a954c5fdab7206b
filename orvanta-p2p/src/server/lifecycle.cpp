#include "orvanta-p2p/server/lifecycle.hpp"

// GCC 12 takes the inlined frames of Asio awaitables for mismatched new/delete; the frame's own
// operator new and delete are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/poll_future.hpp"
#include "common/async/poll_timer.hpp"
#include "common/debug_fmt.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/server/connection/h3/setup.hpp"

namespace orvanta_p2p::server::lifecycle {

namespace asio = boost::asio;
using common::log::kv;
using connection::PeerConnectionError;
using connection::h2::H2PeerConnection;
using connection::h3::H3PeerConnection;

namespace {
constexpr std::string_view kTarget = runtime::kLogTarget;
constexpr std::string_view kNoSignalReason = "no signal channel opened";
constexpr uint64_t kNoSignalCode = 2;

std::span<const uint8_t> text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The final line of an HTTP/3 connection: a local close and a peer's graceful close (code 0, no
// reason) are told apart from every other end.
void log_h3_end(const PeerConnectionError& error, const std::optional<common::SocketAddr>& remote, uint64_t id,
                const orvanta_p2p_proto::PubKey& pk) {
  std::string message;
  if (const auto* q = std::get_if<PeerConnectionError::Quic>(&error.kind)) {
    if (q->error.is(velk::ConnectionError::Kind::LocallyClosed)) {
      message = "connection closed (local)";
    } else if (const auto* app = q->error.application_closed(); app && app->error_code.into_inner() == 0 && app->reason.empty()) {
      message = "connection closed (gracefully)";
    }
  }
  if (message.empty()) message = fmt::format("connection closed (error: {})", error.display());
  ORV_INFO(kTarget, message, kv("remote_address", common::debug_option(remote)), kv("id", id), kv("pk", pk));
}
// Enters a connection that claimed /signal in the table; the connection it replaces there is
// closed after the table's lock was released.
void register_claimed(PeerTable& table, const orvanta_p2p_proto::PubKey& pk, std::size_t slot,
                      connection::PeerConnection handle, uint64_t id) {
  if (auto previous = table.register_connection(pk, slot, std::move(handle))) {
    ORV_INFO(kTarget, "closing previous connection (latest connection wins per peer transport)",
             kv("previous_stable_id", previous->stable_id()), kv("new_stable_id", id), kv("pk", pk));
    previous->close_superseded();
  }
}
}  // namespace

void log_setup_failure(const common::SocketAddr& remote, const PeerConnectionError& error) {
  using Kind = velk::ConnectionError::Kind;
  enum class Verdict { Peer, Transport, Unexpected, Other } verdict = Verdict::Other;
  if (error.is<PeerConnectionError::PeerIdentityMissing>()) verdict = Verdict::Peer;
  if (const auto* q = std::get_if<PeerConnectionError::Quic>(&error.kind)) {
    switch (q->error.kind()) {
      case Kind::VersionMismatch:
      case Kind::ConnectionClosed:
      case Kind::ApplicationClosed:
      case Kind::Reset:
      case Kind::TimedOut: verdict = Verdict::Peer; break;
      case Kind::TransportError: verdict = Verdict::Transport; break;
      case Kind::LocallyClosed:
      case Kind::CidsExhausted: verdict = Verdict::Unexpected; break;
    }
  }
  switch (verdict) {
    case Verdict::Peer:
      ORV_DEBUG(kTarget, "incoming connection closed during setup (peer)", kv("remote", remote), kv("error", error.display()));
      break;
    case Verdict::Transport:
      ORV_WARN(kTarget, "incoming connection failed during setup (QUIC transport)", kv("remote", remote),
               kv("error", error.display()));
      break;
    case Verdict::Unexpected:
      ORV_WARN(kTarget, "incoming connection failed during setup (unexpected QUIC state)", kv("remote", remote),
               kv("error", error.display()));
      break;
    case Verdict::Other:
      ORV_ERROR(kTarget, "incoming connection failed during setup", kv("remote", remote), kv("error", error.display()));
      break;
  }
}

asio::awaitable<ClaimOutcome> wait_h2_signal_or_close(H2PeerConnection& record, common::Instant deadline) {
  common::async::PollTimer timer(co_await asio::this_coro::executor);
  std::optional<common::async::Notify::Waiter> waiter;
  auto close_rx = record.subscribe_close();
  // One poll function for all three branches: nothing is taken by a branch that loses.
  co_return co_await common::async::poll_future<ClaimOutcome>(
      [&](const common::async::Waker& w) -> std::optional<ClaimOutcome> {
        if (record.poll_signal_claimed(waiter, w)) return ClaimOutcome{Claimed{}};
        if (timer.poll(deadline, w)) return ClaimOutcome{TimedOut{}};
        if (auto e = record.poll_closed(close_rx, w)) return ClaimOutcome{Closed{std::move(*e)}};
        return std::nullopt;
      });
}

asio::awaitable<void> run_h2_peer(incoming::IncomingConnection connection, PeerTable table, LifecycleOptions options) {
  auto& h2 = std::get<incoming::IncomingH2>(connection.kind);
  common::SocketAddr remote = h2.connection.remote_address;
  auto setup = co_await accept_h2_connection(std::move(h2.connection), std::move(h2.endpoint), options.setup);
  if (!setup) {
    ORV_DEBUG(kTarget, "incoming H2 connection closed during setup", kv("remote_address", remote),
              kv("error", setup.error().display()));
    co_return;
  }
  connection::h2::PeerConnection handle = std::move(*setup);
  std::shared_ptr<H2PeerConnection> record = handle.h2();
  const auto pk = record->peer_key;
  const uint64_t id = record->stable_id;
  ORV_INFO(kTarget, "peer authenticated over H2", kv("remote_address", record->remote_address), kv("id", id),
           kv("pk", pk));

  auto outcome = co_await wait_h2_signal_or_close(*record, common::Instant::now() + options.claim_timeout);
  std::optional<PeerConnectionError> final_error;
  if (std::holds_alternative<Claimed>(outcome)) {
    register_claimed(table, pk, kSlotH2, record->clone_handle(), id);
    final_error.emplace(co_await record->wait_closed());
  } else if (std::holds_alternative<TimedOut>(outcome)) {
    ORV_INFO(kTarget, "closing connection: no /signal control channel opened within timeout", kv("id", id), kv("pk", pk));
    record->close(PeerConnectionError(PeerConnectionError::SignalClaimTimeout{}));
    final_error.emplace(co_await record->wait_closed());
  } else {
    final_error.emplace(std::move(std::get<Closed>(outcome).error));
  }
  table.unregister(pk, id, true);
  ORV_INFO(kTarget, fmt::format("connection closed (error: {})", final_error->display()),
           kv("remote_address", record->remote_address), kv("id", id), kv("pk", pk));
  handle.reset();
}

asio::awaitable<ClaimOutcome> wait_h3_signal_or_close(H3PeerConnection& record, common::Instant deadline) {
  common::async::PollTimer timer(co_await asio::this_coro::executor);
  std::optional<common::async::Notify::Waiter> waiter;
  velk::QuicConnection quic = record.quic_handle();
  velk::WaitSlot closed_slot;
  // The claim is looked at first: when both are ready at one wake-up, the claim wins.
  co_return co_await common::async::poll_future<ClaimOutcome>(
      [&](const common::async::Waker& w) -> std::optional<ClaimOutcome> {
        if (record.poll_signal_claimed(waiter, w)) return ClaimOutcome{Claimed{}};
        if (timer.poll(deadline, w)) return ClaimOutcome{TimedOut{}};
        if (auto e = record.poll_closed(quic, closed_slot, w)) return ClaimOutcome{Closed{std::move(*e)}};
        return std::nullopt;
      });
}

namespace {
// The life of an HTTP/3 peer from its authentication on. A task of its own: the set-up's state
// (the incoming attempt, the set-up's result) is not kept in a suspended frame for as long as the
// peer stays connected.
asio::awaitable<void> watch_h3_peer(connection::PeerConnection handle, PeerTable table, LifecycleOptions options) {
  std::shared_ptr<H3PeerConnection> record = handle.h3();
  const auto pk = record->peer_key;
  const uint64_t id = record->stable_id();
  ORV_INFO(kTarget, "peer authenticated", kv("remote_address", common::debug_option(record->remote_address())),
           kv("id", id), kv("pk", pk));

  auto outcome = co_await wait_h3_signal_or_close(*record, common::Instant::now() + options.claim_timeout);
  std::optional<PeerConnectionError> final_error;
  if (std::holds_alternative<Claimed>(outcome)) {
    register_claimed(table, pk, kSlotH3, record->clone_handle(), id);
    final_error.emplace(co_await record->wait_closed());
  } else if (std::holds_alternative<TimedOut>(outcome)) {
    ORV_INFO(kTarget, "closing connection: no /signal control channel opened within timeout", kv("id", id), kv("pk", pk));
    record->close(kNoSignalCode, text_bytes(kNoSignalReason));
    final_error.emplace(co_await record->wait_closed());
  } else {
    final_error.emplace(std::move(std::get<Closed>(outcome).error));
  }
  auto remote_at_end = record->remote_address();
  table.unregister(pk, id, false);
  log_h3_end(*final_error, remote_at_end, id, pk);
  handle.reset();
}
}  // namespace

asio::awaitable<void> run_h3_peer(incoming::IncomingConnection connection, PeerTable table, LifecycleOptions options) {
  auto& h3 = std::get<incoming::IncomingH3>(connection.kind);
  const common::SocketAddr remote = h3.remote;
  velk::QuicIncoming attempt = h3.take();
  velk::AcceptOutcome accepting(attempt.accept());
  auto setup = co_await connection::h3::establish_h3_connection(std::move(accepting), std::move(h3.endpoint));
  if (!setup) {
    log_setup_failure(remote, setup.error());
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor, watch_h3_peer(std::move(*setup), std::move(table), options),
                 asio::detached);
}

runtime::IncomingHandler lifecycle_handler(asio::any_io_executor executor, PeerTable table, LifecycleOptions options) {
  return [executor, table, options](incoming::IncomingConnection connection) {
    if (connection.is_h2()) {
      asio::co_spawn(executor, run_h2_peer(std::move(connection), table, options), asio::detached);
    } else {
      asio::co_spawn(executor, run_h3_peer(std::move(connection), table, options), asio::detached);
    }
  };
}

}  // namespace orvanta_p2p::server::lifecycle
