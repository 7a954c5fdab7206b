#include "orvanta-p2p/server/lifecycle.hpp"

// GCC 12 takes the inlined frames of Asio awaitables for mismatched new/delete; the frame's own
// operator new and delete are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/poll_future.hpp"
#include "common/async/poll_timer.hpp"
#include "common/log.hpp"

namespace orvanta_p2p::server::lifecycle {

namespace asio = boost::asio;
using common::log::kv;
using connection::PeerConnectionError;
using connection::h2::H2PeerConnection;

namespace {
constexpr std::string_view kTarget = runtime::kLogTarget;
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
    if (auto previous = table.register_connection(pk, kSlotH2, record->clone_handle())) {
      ORV_INFO(kTarget, "closing previous connection (latest connection wins per peer transport)",
               kv("previous_stable_id", previous->stable_id()), kv("new_stable_id", id), kv("pk", pk));
      previous->close_superseded();
    }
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

runtime::IncomingHandler lifecycle_handler(asio::any_io_executor executor, PeerTable table, LifecycleOptions options) {
  return [executor, table, options](incoming::IncomingConnection connection) {
    asio::co_spawn(executor, run_h2_peer(std::move(connection), table, options), asio::detached);
  };
}

}  // namespace orvanta_p2p::server::lifecycle
