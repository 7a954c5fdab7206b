#include "orvanta-p2p/server/runtime.hpp"

// GCC 12 takes the inlined frames of Asio awaitables for mismatched new/delete; the frame's own
// operator new and delete are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/poll_future.hpp"
#include "common/async/poll_timer.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/log_budget.hpp"

namespace orvanta_p2p::server::runtime {

namespace asio = boost::asio;
using common::log::kv;

bool StatusInterval::poll(common::Instant now) {
  if (now < next_) return false;
  // Next point of the grid strictly after `now`: overdue ticks are not delivered in a burst.
  auto elapsed = now - start_;
  auto periods = elapsed / period_ + 1;
  next_ = start_ + period_ * periods;
  return true;
}

ServerRuntime ServerRuntime::create(endpoint::ServerEndpoint endpoint) {
  return ServerRuntime{std::move(endpoint), kStatusInterval, kDrainLimit, drop_incoming, nullptr};
}

ServerRuntime ServerRuntime::clone() const {
  return ServerRuntime{endpoint.clone(), status_interval, drain_limit, spawn_lifecycle, print_status};
}

void ServerRuntime::handle_incoming(incoming::IncomingConnection connection) const {
  // Anyone can open connections without a key (spoofed Initials cost nothing): the lines are
  // limited per source address.
  static common::log::SourceLogBudget accept_log;
  const std::string_view message = connection.is_h2() ? "accepting H2 connection" : "accepting H3 connection";
  const common::SocketAddr remote = connection.remote_address();
  if (accept_log.admit(remote, common::log::Level::Info, kLogTarget, message, common::Instant::now()))
    ORV_INFO(kLogTarget, message, kv("remote_address", remote));
  if (spawn_lifecycle) {
    spawn_lifecycle(std::move(connection));
  } else {
    drop_incoming(std::move(connection));
  }
}

void drop_incoming(incoming::IncomingConnection connection) {
  ORV_DEBUG(incoming::kLogTarget, "no connection set-up available yet, closing",
            kv("remote_address", connection.remote_address()));
}

namespace {

// The shutdown signal, run as a task of its own so the loop can poll whether it completed.
class ShutdownFlag : public std::enable_shared_from_this<ShutdownFlag> {
 public:
  void fire() {
    common::async::Waker w;
    {
      std::lock_guard lock(mu_);
      fired_ = true;
      w = std::move(waker_);
    }
    w.wake();
  }
  bool poll(const common::async::Waker& waker) {
    std::lock_guard lock(mu_);
    if (fired_) return true;
    waker_ = waker;
    return false;
  }

 private:
  std::mutex mu_;
  bool fired_ = false;
  common::async::Waker waker_;
};

// A uniform choice among n branches; any source of randomness serves.
unsigned pick(unsigned n) {
  thread_local uint64_t state = [] {
    uint64_t s = 0;
    common::os_random({reinterpret_cast<uint8_t*>(&s), sizeof s});
    return s | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<unsigned>(state % n);
}

// Closes every connection and waits for them to drain, at most `limit`.
asio::awaitable<void> close_and_drain(endpoint::ServerEndpoint& endpoint, common::Duration limit) {
  ORV_INFO(kLogTarget, "closing endpoint and waiting for connections to drain");
  endpoint.close(0, {});
  // Awaited apart from the `if`: GCC 12 builds a co_await in an if's condition into a frame that
  // traps when it resumes.
  const bool drained = co_await endpoint.wait_drained(common::Instant::now() + limit);
  if (drained) {
    ORV_INFO(kLogTarget, "all connections drained, exit");
  } else {
    ORV_INFO(kLogTarget, "connections still closing at the drain limit, exit",
             kv("still_closing", endpoint.connections_left()),
             kv("limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  }
}

struct RuntimeEvent {
  enum class Kind { Shutdown, Accepted, StatusTick } kind;
  std::optional<incoming::IncomingConnection> accepted;  // Accepted: none when accepting ended
};

}  // namespace

asio::awaitable<void> run_main_loop(ServerRuntime runtime, asio::awaitable<void> shutdown_signal) {
  auto executor = co_await asio::this_coro::executor;
  auto shutdown = std::make_shared<ShutdownFlag>();
  asio::co_spawn(executor, std::move(shutdown_signal), [shutdown](std::exception_ptr e) {
    if (!e) shutdown->fire();
  });

  StatusInterval interval(common::Instant::now(), runtime.status_interval);
  common::async::PollTimer tick_timer(executor);
  auto& endpoint = runtime.endpoint;

  for (;;) {
    endpoint::ServerEndpoint::AcceptWait accept_wait;  // a fresh accept on every pass
    auto event = co_await common::async::poll_future<RuntimeEvent>(
        [&](const common::async::Waker& waker) -> std::optional<RuntimeEvent> {
          // Start at a random branch so that a busy source cannot starve the others.
          unsigned start = pick(3);
          for (unsigned i = 0; i < 3; ++i) {
            switch ((start + i) % 3) {
              case 0:
                if (shutdown->poll(waker)) return RuntimeEvent{RuntimeEvent::Kind::Shutdown, std::nullopt};
                break;
              case 1:
                if (auto r = endpoint.poll_accept(accept_wait, waker)) {
                  return RuntimeEvent{RuntimeEvent::Kind::Accepted, std::move(*r)};
                }
                break;
              default:
                if (interval.poll(common::Instant::now())) return RuntimeEvent{RuntimeEvent::Kind::StatusTick, std::nullopt};
                if (tick_timer.poll(interval.deadline(), waker)) {
                  interval.poll(common::Instant::now());
                  return RuntimeEvent{RuntimeEvent::Kind::StatusTick, std::nullopt};
                }
                break;
            }
          }
          return std::nullopt;
        });

    switch (event.kind) {
      case RuntimeEvent::Kind::Shutdown:
        co_await close_and_drain(endpoint, runtime.drain_limit);
        co_return;
      case RuntimeEvent::Kind::Accepted:
        if (event.accepted) {
          runtime.handle_incoming(std::move(*event.accepted));
          break;
        }
        {
          ORV_INFO(kLogTarget, "endpoint accept closed");
          // The connections may take arbitrarily long to end by themselves: the shutdown
          // signal must still be obeyed here, or the process could only be killed.
          endpoint::ServerEndpoint::DrainWait drain;
          bool drained = co_await common::async::poll_future<bool>(
              [&](const common::async::Waker& waker) -> std::optional<bool> {
                if (endpoint.poll_connections_closed(drain, waker)) return true;
                if (shutdown->poll(waker)) return false;
                return std::nullopt;
              });
          if (drained) co_return;
          co_await close_and_drain(endpoint, runtime.drain_limit);
          co_return;
        }
      case RuntimeEvent::Kind::StatusTick:
        if (runtime.print_status) runtime.print_status(endpoint);
        break;
    }
  }
}

}  // namespace orvanta_p2p::server::runtime
