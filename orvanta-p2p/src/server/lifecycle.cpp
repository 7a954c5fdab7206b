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
#include "orvanta-p2p/server/connection/h2/setup.hpp"
#include "orvanta-p2p/server/connection/h3/driver.hpp"
#include "orvanta-p2p/server/connection/h3/setup.hpp"

namespace orvanta_p2p::server::lifecycle {

namespace asio = boost::asio;
using common::log::kv;
using connection::PeerConnectionError;
using connection::PeerHandle;
using connection::h2::H2PeerConnection;
using connection::h3::H3PeerConnection;

namespace {
constexpr std::string_view kTarget = runtime::kLogTarget;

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
void register_claimed(PeerTable& table, PeerHandle handle) {
  const uint64_t id = handle->stable_id();
  const orvanta_p2p_proto::PubKey pk = handle->peer_key();
  if (auto previous = table.register_connection(pk, std::move(handle))) {
    ORV_INFO(kTarget, "closing previous connection (latest connection wins per peer transport)",
             kv("previous_stable_id", (*previous)->stable_id()), kv("new_stable_id", id), kv("pk", pk));
    (*previous)->close_superseded();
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

template <typename Record>
asio::awaitable<ClaimOutcome> wait_signal_or_close(Record& record, common::Instant deadline) {
  common::async::PollTimer timer(co_await asio::this_coro::executor);
  std::optional<common::async::Notify::Waiter> waiter;
  auto close_wait = record.close_wait();
  // One poll function for all three branches: nothing is taken by a branch that loses. The claim
  // is looked at first: when both are ready at one wake-up, the claim wins.
  co_return co_await common::async::poll_future<ClaimOutcome>(
      [&](const common::async::Waker& w) -> std::optional<ClaimOutcome> {
        if (record.poll_signal_claimed(waiter, w)) return ClaimOutcome{Claimed{}};
        if (timer.poll(deadline, w)) return ClaimOutcome{TimedOut{}};
        if (auto e = record.poll_closed(close_wait, w)) return ClaimOutcome{Closed{std::move(*e)}};
        return std::nullopt;
      });
}

asio::awaitable<ClaimOutcome> wait_h2_signal_or_close(H2PeerConnection& record, common::Instant deadline) {
  return wait_signal_or_close(record, deadline);
}

asio::awaitable<ClaimOutcome> wait_h3_signal_or_close(H3PeerConnection& record, common::Instant deadline) {
  return wait_signal_or_close(record, deadline);
}

asio::awaitable<std::optional<PeerHandle>> set_up_h2_peer(incoming::IncomingConnection connection,
                                                         connection::h2::H2SetupLimits limits) {
  auto& h2 = std::get<incoming::IncomingH2>(connection.kind);
  common::SocketAddr remote = h2.connection.remote_address;
  auto setup = co_await connection::h2::accept_h2_connection(std::move(h2.connection), std::move(h2.endpoint), limits);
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
  template <typename PollClose>
  std::optional<ClaimOutcome> poll(connection::PeerRecord& record, PollClose&& poll_close, const common::async::Waker& w) {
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

// The first line of an authenticated peer's life, and its last.
void log_authenticated(H2PeerConnection& rec) {
  ORV_INFO(kTarget, "peer authenticated over H2", kv("remote_address", rec.remote_address), kv("id", rec.stable_id()),
           kv("pk", rec.peer_key()));
}
void log_authenticated(H3PeerConnection& rec) {
  ORV_INFO(kTarget, "peer authenticated", kv("remote_address", rec.remote_address()), kv("id", rec.stable_id()),
           kv("pk", rec.peer_key()));
}
void log_end(H2PeerConnection& rec, const PeerConnectionError& error) {
  ORV_INFO(kTarget, fmt::format("connection closed (error: {})", error.display()), kv("remote_address", rec.remote_address),
           kv("id", rec.stable_id()), kv("pk", rec.peer_key()));
  // "H2 error" reads the same for a forged record, a peer's fatal alert and a dropped TCP
  // connection: the layer's own error tells them apart.
  if (auto cause = error.cause()) {
    ORV_DEBUG(kTarget, "connection close cause", kv("id", rec.stable_id()), kv("pk", rec.peer_key()), kv("cause", *cause));
  }
}
void log_end(H3PeerConnection& rec, const PeerConnectionError& error) {
  log_h3_end(error, rec.remote_address(), rec.stable_id(), rec.peer_key());
}

// The service of an authenticated peer, run in passes: the wait for the claim, then for the end,
// then the peer table and the last line. Passes keep nothing suspended while the connection
// lasts, only this record.
template <typename Record>
class PeerService {
 public:
  PeerService(PeerHandle handle, PeerTable table, asio::any_io_executor executor, common::Duration claim_timeout)
      : handle_(std::move(handle)),
        table_(std::move(table)),
        claim_(common::Instant::now() + claim_timeout, std::move(executor)) {
    // Until its claim the table keeps it apart, where the status report finds its tunnels.
    table_.add_unclaimed(handle_.clone_handle());
    close_.emplace(record().close_wait());
    log_authenticated(record());
  }
  PeerService(PeerService&&) noexcept = default;
  PeerService& operator=(PeerService&&) = delete;
  // A service torn down before it saw its connection's end (its task gone at exit) still takes the
  // connection out of the table, whose handle would otherwise keep the record.
  ~PeerService() {
    if (handle_) table_.unregister(record().peer_key(), record().stable_id(), record().transport());
  }

  // Its handle given back: the connection has ended and its end is logged.
  bool done() const { return !handle_; }

  // True once the connection has ended and its end is logged; not polled again then. The end is
  // acted on once the driver has finished too (`driver_done`; an HTTP/3 service runs in its
  // driver's task and is told): until then it may still be reading what the peer sent before its
  // end, and the service's release of the last handle would close the record under it and drop
  // that (a capsule written right before a close).
  bool poll(const common::async::Waker& w, bool driver_done = true) {
    // The record, through the service's own handle (released only as the service ends).
    Record& rec = record();
    // The driver's pass that finishes is followed by this poll in the same task.
    auto end_seen = [&]() -> std::optional<PeerConnectionError> {
      auto e = rec.poll_closed(*close_, w);
      if (!driver_done) return std::nullopt;
      return e;
    };
    if (!claim_.settled()) {
      auto outcome = claim_.poll(rec, end_seen, w);
      if (!outcome) return false;
      if (std::holds_alternative<Claimed>(*outcome)) {
        register_claimed(table_, handle_.clone_handle());
      } else if (std::holds_alternative<TimedOut>(*outcome)) {
        ORV_INFO(kTarget, "closing connection: no /signal control channel opened within timeout", kv("id", rec.stable_id()),
                 kv("pk", rec.peer_key()));
        rec.close_unclaimed();
      } else {
        return finish(std::move(std::get<Closed>(*outcome).error));
      }
      close_.reset();
      close_.emplace(rec.close_wait());
    }
    auto e = end_seen();
    if (!e) return false;
    return finish(std::move(*e));
  }

 private:
  Record& record() const { return static_cast<Record&>(*handle_); }

  bool finish(PeerConnectionError error) {
    Record& rec = record();
    table_.unregister(rec.peer_key(), rec.stable_id(), rec.transport());
    log_end(rec, error);
    handle_.reset();
    return true;
  }

  PeerHandle handle_;
  PeerTable table_;
  ClaimWait claim_;
  std::optional<typename Record::CloseWait> close_;
};

using H2Service = PeerService<H2PeerConnection>;
using H3Service = PeerService<H3PeerConnection>;

}  // namespace

asio::awaitable<void> serve_h2_peer(PeerHandle handle, PeerTable table, common::Duration claim_timeout) {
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

asio::awaitable<void> run_h3_peer(incoming::IncomingConnection connection, PeerTable table, LifecycleOptions options) {
  auto& h3 = std::get<incoming::IncomingH3>(connection.kind);
  const common::SocketAddr remote = h3.remote;
  velk::QuicIncoming attempt = h3.take();
  velk::AcceptOutcome accepting(attempt.accept());
  auto setup = co_await connection::h3::establish_h3_connection(std::move(accepting), std::move(h3.endpoint), remote.ip);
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
                         std::exception_ptr, std::optional<PeerHandle> handle) {
                       if (!handle) return;
                       auto record = handle->h2_record();
                       auto service = std::make_shared<H2Service>(std::move(*handle), table, executor, claim_timeout);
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
