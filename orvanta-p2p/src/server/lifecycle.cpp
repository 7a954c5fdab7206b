#include "orvanta-p2p/server/lifecycle.hpp"

// GCC 12 takes the inlined frames of Asio awaitables for mismatched new/delete; the frame's own
// operator new and delete are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/poll_future.hpp"
#include "common/async/poll_task.hpp"
#include "common/async/poll_timer.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/server/connection/h3/driver.hpp"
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
  ORV_INFO(kTarget, message, kv("remote_address", remote), kv("id", id), kv("pk", pk));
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

common::log::SourceLogBudget& setup_log_budget() {
  static common::log::SourceLogBudget budget;
  return budget;
}

void log_setup_failure(const common::SocketAddr& remote, const PeerConnectionError& error, common::Instant now) {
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
  using common::log::Level;
  struct Line {
    Level level;
    std::string_view message;
  };
  static constexpr Line kLines[] = {
      {Level::Debug, "incoming connection closed during setup (peer)"},
      {Level::Warn, "incoming connection failed during setup (QUIC transport)"},
      {Level::Warn, "incoming connection failed during setup (unexpected QUIC state)"},
      {Level::Error, "incoming connection failed during setup"},
  };
  const Line& line = kLines[std::size_t(verdict)];
  if (!setup_log_budget().admit(remote, line.level, kTarget, line.message, now)) return;
  ORV_LOG(line.level, kTarget, line.message, kv("remote", remote), kv("error", error.display()));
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

asio::awaitable<std::optional<connection::h2::PeerConnection>> set_up_h2_peer(incoming::IncomingConnection connection,
                                                                              H2SetupLimits limits) {
  auto& h2 = std::get<incoming::IncomingH2>(connection.kind);
  common::SocketAddr remote = h2.connection.remote_address;
  auto setup = co_await accept_h2_connection(std::move(h2.connection), std::move(h2.endpoint), limits);
  if (!setup) {
    constexpr std::string_view kClosed = "incoming H2 connection closed during setup";
    if (setup_log_budget().admit(remote, common::log::Level::Debug, kTarget, kClosed, common::Instant::now()))
      ORV_DEBUG(kTarget, kClosed, kv("remote_address", remote), kv("error", setup.error().display()));
    co_return std::nullopt;
  }
  co_return std::move(*setup);
}

namespace {

// A service's wait for the peer's /signal claim, in passes.
struct ClaimWait {
  // What only the wait uses, in one box that goes once the wait is settled, for the rest of the
  // connection's life.
  struct Pending {
    common::Instant deadline;
    common::async::PollTimer timer;
    std::optional<common::async::Notify::Waiter> waiter;
    Pending(common::Instant d, asio::any_io_executor executor) : deadline(d), timer(std::move(executor)) {}
  };
  std::unique_ptr<Pending> pending;  // none once settled

  ClaimWait(common::Instant deadline, asio::any_io_executor executor)
      : pending(std::make_unique<Pending>(deadline, std::move(executor))) {}
  bool settled() const { return !pending; }

  // The claim is looked at first (when it and the close are ready at one wake-up, it wins), then
  // the deadline, then the close. The first outcome settles the wait, which lets go of its waiter
  // and timer.
  template <typename Record, typename PollClose>
  std::optional<ClaimOutcome> poll(Record& record, PollClose&& poll_close, const common::async::Waker& w) {
    std::optional<ClaimOutcome> outcome;
    Pending& p = *pending;
    if (record.poll_signal_claimed(p.waiter, w)) {
      outcome.emplace(Claimed{});
    } else if (p.timer.poll(p.deadline, w)) {
      outcome.emplace(TimedOut{});
    } else if (auto e = poll_close()) {
      outcome.emplace(Closed{std::move(*e)});
    }
    if (!outcome) return std::nullopt;
    pending.reset();
    return outcome;
  }
};

// What a settled claim wait leads to: the claim entered in the table, or the close for the timeout
// (`close_late`) after its line; the connection's end when it closed first.
template <typename Record, typename CloseLate>
std::optional<PeerConnectionError> act_on_claim(ClaimOutcome outcome, PeerTable& table, std::size_t slot, Record& record,
                                                uint64_t id, const orvanta_p2p_proto::PubKey& pk, CloseLate&& close_late) {
  if (std::holds_alternative<Claimed>(outcome)) {
    register_claimed(table, pk, slot, record.clone_handle(), id);
  } else if (std::holds_alternative<TimedOut>(outcome)) {
    ORV_INFO(kTarget, "closing connection: no /signal control channel opened within timeout", kv("id", id), kv("pk", pk));
    close_late();
  } else {
    return std::move(std::get<Closed>(outcome).error);
  }
  return std::nullopt;
}

// The service of an authenticated HTTP/2 peer, run in passes: the wait for the claim, then for the
// end, then the peer table and the last line. Passes keep nothing suspended while the connection
// lasts, only this record.
class H2Service {
 public:
  H2Service(connection::h2::PeerConnection handle, PeerTable table, asio::any_io_executor executor,
            common::Duration claim_timeout)
      : handle_(std::move(handle)),
        record_(handle_.h2_record()),
        table_(std::move(table)),
        claim_(common::Instant::now() + claim_timeout, std::move(executor)) {
    close_rx_.emplace(record_->subscribe_close());
    ORV_INFO(kTarget, "peer authenticated over H2", kv("remote_address", record_->remote_address), kv("id", record_->stable_id),
             kv("pk", record_->peer_key));
  }

  const std::shared_ptr<H2PeerConnection>& record() const { return record_; }

  // True once the connection has ended and its end is logged.
  bool poll(const common::async::Waker& w) {
    if (!claim_.settled()) {
      auto outcome = claim_.poll(*record_, [&] { return record_->poll_closed(*close_rx_, w); }, w);
      if (!outcome) return false;
      auto ended = act_on_claim(std::move(*outcome), table_, kSlotH2, *record_, record_->stable_id, record_->peer_key, [&] {
        record_->close(PeerConnectionError(PeerConnectionError::SignalClaimTimeout{}));
      });
      if (ended) return finish(std::move(*ended));
      close_rx_.reset();
      close_rx_.emplace(record_->subscribe_close());
    }
    auto e = record_->poll_closed(*close_rx_, w);
    if (!e) return false;
    return finish(std::move(*e));
  }

 private:
  bool finish(PeerConnectionError error) {
    table_.unregister(record_->peer_key, record_->stable_id, true);
    ORV_INFO(kTarget, fmt::format("connection closed (error: {})", error.display()),
             kv("remote_address", record_->remote_address), kv("id", record_->stable_id), kv("pk", record_->peer_key));
    // "H2 error" reads the same for a forged record, a peer's fatal alert and a dropped TCP
    // connection: the layer's own error tells them apart.
    if (auto cause = error.cause()) {
      ORV_DEBUG(kTarget, "connection close cause", kv("id", record_->stable_id), kv("pk", record_->peer_key),
                kv("cause", *cause));
    }
    handle_.reset();
    return true;
  }

  connection::h2::PeerConnection handle_;
  std::shared_ptr<H2PeerConnection> record_;
  PeerTable table_;
  ClaimWait claim_;
  std::optional<common::async::WatchReceiver<connection::h2::SharedCloseReason>> close_rx_;
};

}  // namespace

asio::awaitable<void> serve_h2_peer(connection::h2::PeerConnection handle, PeerTable table, common::Duration claim_timeout) {
  H2Service service(std::move(handle), std::move(table), co_await asio::this_coro::executor, claim_timeout);
  co_await common::async::poll_future<bool>([&](const common::async::Waker& w) -> std::optional<bool> {
    if (service.poll(w)) return true;
    return std::nullopt;
  });
}

asio::awaitable<void> run_h2_peer(incoming::IncomingConnection connection, PeerTable table, LifecycleOptions options) {
  auto handle = co_await set_up_h2_peer(std::move(connection), options.setup);
  if (handle) co_await serve_h2_peer(std::move(*handle), std::move(table), options.claim_timeout);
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
// The life of an HTTP/3 peer from its authentication on, run in passes as H2Service: the wait for
// the claim, then for the end, then the peer table and the last line. Nothing of the set-up (the
// incoming attempt, its result) and no suspended frame is kept while the peer stays connected,
// only this record.
class H3Service {
 public:
  H3Service(connection::PeerConnection handle, PeerTable table, asio::any_io_executor executor,
            common::Duration claim_timeout)
      : handle_(std::move(handle)),
        table_(std::move(table)),
        claim_(common::Instant::now() + claim_timeout, std::move(executor)) {
    const auto& rec = handle_.h3();
    ORV_INFO(kTarget, "peer authenticated", kv("remote_address", rec->remote_address()),
             kv("id", rec->stable_id()), kv("pk", rec->peer_key()));
  }

  // Its handle given back: the connection has ended and its end is logged.
  bool done() const { return !handle_; }

  // True once the connection has ended and its end is logged; not polled again then.
  bool poll(const common::async::Waker& w) {
    // The record, through the service's own handle (released only as the service ends).
    H3PeerConnection* rec = handle_.h3();
    if (!claim_.settled()) {
      auto outcome = claim_.poll(*rec, [&] { return rec->poll_closed(closed_slot_, w); }, w);
      if (!outcome) return false;
      auto ended = act_on_claim(std::move(*outcome), table_, kSlotH3, handle_, rec->stable_id(), rec->peer_key(),
                                [&] { rec->close(kNoSignalCode, text_bytes(kNoSignalReason)); });
      if (ended) return finish(std::move(*ended));
      closed_slot_.reset();
    }
    auto e = rec->poll_closed(closed_slot_, w);
    if (!e) return false;
    return finish(std::move(*e));
  }

 private:
  bool finish(PeerConnectionError error) {
    H3PeerConnection* rec = handle_.h3();
    auto remote_at_end = rec->remote_address();
    table_.unregister(rec->peer_key(), rec->stable_id(), false);
    log_h3_end(error, remote_at_end, rec->stable_id(), rec->peer_key());
    handle_.reset();
    return true;
  }

  connection::PeerConnection handle_;
  PeerTable table_;
  ClaimWait claim_;
  velk::WaitSlot closed_slot_;
};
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
  // The service runs in the connection driver's task, held in the task's own block: this set-up
  // frame ends here.
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<H3PeerConnection> record = setup->handle.h3_record();
  std::shared_ptr<velk::RuntimeBinding> runtime = std::move(setup->runtime);
  connection::h3::spawn_h3_peer_driver(std::move(record), *runtime,
                                       H3Service(std::move(setup->handle), std::move(table), executor, options.claim_timeout));
}

runtime::IncomingHandler lifecycle_handler(asio::any_io_executor executor, PeerTable table, LifecycleOptions options) {
  return [executor, table, options](incoming::IncomingConnection connection) {
    if (connection.is_h2()) {
      // Set-up and service are two tasks, so that what only the set-up needs (the accepted
      // connection, the handshake's state) is not kept for the connection's life.
      asio::co_spawn(executor, set_up_h2_peer(std::move(connection), options.setup),
                     [executor, table, claim_timeout = options.claim_timeout](
                         std::exception_ptr, std::optional<connection::h2::PeerConnection> handle) {
                       if (!handle) return;
                       auto service = std::make_shared<H2Service>(std::move(*handle), table, executor, claim_timeout);
                       auto record = service->record();
                       connection::FollowerPass pass = [service](const common::async::Waker& w) {
                         return service->poll(w);
                       };
                       // An idle peer keeps one task: the service runs in its driver's.
                       if (!record->run_with_driver(pass)) {
                         common::async::PollTask::spawn(executor, [service](const common::async::Waker& w) {
                           return service->poll(w);
                         });
                       }
                     });
    } else {
      asio::co_spawn(executor, run_h3_peer(std::move(connection), table, options), asio::detached);
    }
  };
}

}  // namespace orvanta_p2p::server::lifecycle
