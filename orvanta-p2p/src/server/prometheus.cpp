#include "orvanta-p2p/server/prometheus.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
// GCC reports a false maybe-uninitialized inside Beast's parser (a boost::optional) in
// sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "common/async/strand.hpp"
#include "common/log.hpp"
#include "common/log_budget.hpp"
#include "common/peer_text.hpp"
#include "common/io_error.hpp"
#include "orvanta-p2p/server/metrics.hpp"
#include "orvanta-p2p/server/metrics_slots.hpp"

namespace orvanta_p2p::server::prometheus {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "orvanta_p2p::server::prometheus";
constexpr std::string_view kBearer = "Bearer ";
// Scrapes carry no body; a bounded one still lets a POST through.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// What is read of a request while its connection waits for a slot: a whole scrape.
constexpr std::size_t kFirstRead = 4096;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return common::IoError::from_errno(ec.value()).display();
  return ec.message();
}

tcp::endpoint to_endpoint(const common::SocketAddr& a) {
  if (a.is_v4()) return {asio::ip::address_v4(a.ip.v4_u32()), a.port};
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.ip.bytes.data(), 16);
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

common::SocketAddr from_endpoint(const tcp::endpoint& ep) {
  return common::SocketAddr::from_sockaddr(ep.data(), ep.size()).value_or(common::SocketAddr{});
}

// The path of an origin-form or absolute-form request target, without the query.
std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      auto query = target.find('?', scheme + 3);
      if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) return "/";
      target = target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

// Whether `buffer` begins with a whole request without a body, as a scrape is; parsed apart from
// the request the connection is served.
bool whole_request(const beast::flat_buffer& buffer) {
  http::request_parser<http::empty_body> probe;
  boost::system::error_code ec;
  probe.put(buffer.data(), ec);
  return !ec && probe.is_done();
}

// NoSlot: it waited in the queue for its request deadline; QueueFull: the queue overflowed and
// its place went (on its arrival or later).
enum class Outcome { Handled, Failed, TimedOut, NoRequest, Displaced, NoSlot, QueueFull };
struct ConnectionEnd {
  Outcome outcome;
  std::string error;
};

// One accepted connection; shared with its slot's notification, which starts it when it gets a
// slot and closes it when another connection takes its slot or place.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), admitted(stream.get_executor()) {}
  beast::tcp_stream stream;
  // While the connection waits for a slot: cancelled when it gets one or loses its place.
  asio::steady_timer admitted;
  bool served = false;
  bool displaced = false;
};

// What the listener's connections share, on its strand.
struct Listener {
  Listener(const asio::any_io_executor& executor, std::optional<std::string> token_, metrics::Registry& registry)
      : token(std::move(token_)),
        dropped(metrics::CounterVec::shared(registry, "orvanta_sp_metrics_connections_dropped_total",
                                            "Connections to the metrics listener closed unserved: they found every "
                                            "slot taken and lost their place in the queue, or no slot came free "
                                            "for them in time.",
                                            {})),
        promotion(executor) {}
  ConnectionSlots slots;
  const std::optional<std::string> token;
  // Any client can end connections with errors as fast as it connects: their lines are a few a
  // second per source.
  common::log::SourceLogBudget error_log;
  // Connections closed without a slot: counted, and a few lines a second say so.
  metrics::CounterVec dropped;
  common::log::LogBudget dropped_log;
  // Expires when a slot may next be taken for a queued connection.
  asio::steady_timer promotion;

  void follow_promotions() {
    const auto next = slots.next_promotion();
    promotion.expires_at(next ? next->tp : asio::steady_timer::time_point::max());
  }
};

// Gives queued connections the slots whose holders have had their time, as those times come.
asio::awaitable<void> run_promotions(std::shared_ptr<Listener> listener) {
  while (true) {
    auto [ec] = co_await listener->promotion.async_wait(kUseTuple);
    if (ec) continue;  // set anew
    listener->slots.promote(common::Instant::now());
    listener->follow_promotions();
  }
}

// Serves one connection on the listener's strand; it holds slot `slot` of the listener's slots, or
// waits for it in the queue until its first request is due.
asio::awaitable<ConnectionEnd> serve_connection(Connection& conn, Listener& listener, ConnectionSlots::SlotId slot,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::chrono::milliseconds request_deadline,
                                                const metrics::Registry& registry) {
  ConnectionSlots& slots = listener.slots;
  beast::tcp_stream& stream = conn.stream;
  beast::flat_buffer buffer;
  // The first request is due within the request deadline of the accept, queued or not.
  auto request_by = std::min(deadline, std::chrono::steady_clock::now() + request_deadline);
  for (bool first = true;; first = false) {
    if (!first) request_by = std::min(deadline, std::chrono::steady_clock::now() + request_deadline);
    // A request's first bytes are read whether the connection holds a slot or waits for one, and
    // while it waits the rest of a short request too: the slot table serves connections by what
    // they have sent, and keeps their slots for them.
    stream.expires_at(request_by);
    for (bool heard = false;;) {
      if (buffer.size() > 0 && !heard) {
        slots.heard(slot, common::Instant::now());
        heard = true;
      }
      if (heard && conn.served) break;  // the parser reads the rest
      if (heard && whole_request(buffer)) {
        slots.request_received(slot, common::Instant::now());
        break;
      }
      if (buffer.size() >= kFirstRead) break;
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead - buffer.size()), kUseTuple);
      buffer.commit(n);
      if (conn.displaced) co_return ConnectionEnd{conn.served ? Outcome::Displaced : Outcome::QueueFull, {}};
      if (ec == asio::error::eof && !heard) co_return ConnectionEnd{Outcome::Handled, {}};
      if (ec == asio::error::eof) break;  // the parser tells what is missing
      if (ec == beast::error::timeout) {
        if (!conn.served) co_return ConnectionEnd{Outcome::NoSlot, {}};
        co_return ConnectionEnd{request_by < deadline ? Outcome::NoRequest : Outcome::TimedOut, {}};
      }
      if (ec) co_return ConnectionEnd{Outcome::Failed, error_text(ec)};
    }
    listener.follow_promotions();
    if (!conn.served && !conn.displaced) {
      conn.admitted.expires_at(request_by);
      co_await conn.admitted.async_wait(kUseTuple);
    }
    if (!conn.served) co_return ConnectionEnd{conn.displaced ? Outcome::QueueFull : Outcome::NoSlot, {}};
    if (conn.displaced) co_return ConnectionEnd{Outcome::Displaced, {}};

    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    (void)n;
    if (conn.displaced) co_return ConnectionEnd{Outcome::Displaced, {}};
    if (rec == http::error::end_of_stream) co_return ConnectionEnd{Outcome::Handled, {}};
    if (rec == beast::error::timeout)
      co_return ConnectionEnd{request_by < deadline ? Outcome::NoRequest : Outcome::TimedOut, {}};
    if (rec) {
      if (rec.category() == http::make_error_code(http::error::bad_target).category() &&
          rec != http::error::partial_message) {
        // A request that does not parse: tell the client before closing.
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::connection, "close");
        bad.prepare_payload();
        stream.expires_at(deadline);
        co_await http::async_write(stream, bad, kUseTuple);
      }
      co_return ConnectionEnd{Outcome::Failed, error_text(rec)};
    }

    slots.request_received(slot, common::Instant::now());
    const auto& req = parser.get();
    std::optional<std::string_view> authorization;
    if (auto it = req.find(http::field::authorization); it != req.end()) authorization = it->value();
    MetricsResponse answer = handle_metrics_request(req.target(), authorization, listener.token, registry);

    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    if (!answer.www_authenticate.empty()) res.set(http::field::www_authenticate, answer.www_authenticate);
    bool keep_alive = !answer.close && req.keep_alive();
    if (!keep_alive) res.set(http::field::connection, "close");
    res.body() = std::move(answer.body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays announced

    // Written piece by piece, so that the slot table tells an answer that a client takes slowly
    // from one it has stopped taking (whose slot a queued connection may have).
    stream.expires_at(deadline);
    http::response_serializer<http::string_body> serializer(res);
    boost::system::error_code wec;
    while (!serializer.is_done() && !wec) {
      auto [ec, written] = co_await http::async_write_some(stream, serializer, kUseTuple);
      if (conn.displaced) co_return ConnectionEnd{Outcome::Displaced, {}};
      wec = ec;
      if (written > 0) slots.wrote(slot, common::Instant::now());
    }
    if (wec == beast::error::timeout) co_return ConnectionEnd{Outcome::TimedOut, {}};
    if (wec) co_return ConnectionEnd{Outcome::Failed, error_text(wec)};
    if (!keep_alive) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return ConnectionEnd{Outcome::Handled, {}};
    }
    slots.awaiting_request(slot, common::Instant::now());
  }
}

}  // namespace

bool bearer_authorized(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization) return false;
  std::string_view v = *authorization;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return false;
  }
  if (v.size() < kBearer.size() || v.substr(0, kBearer.size()) != kBearer) return false;
  std::string_view given = v.substr(kBearer.size());
  if (given.size() != token.size()) return false;
  // Every byte is looked at, so the time taken does not tell where a guess went wrong.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

MetricsResponse handle_metrics_request(std::string_view target, std::optional<std::string_view> authorization,
                                       const std::optional<std::string>& token, const metrics::Registry& registry) {
  std::string_view path = target_path(target);
  if (path != "/metrics") {
    ORV_TRACE(kTarget, "non-metrics path accessed", common::log::kv("path", common::log::peer_text(path)));
    return {.status = 404, .close = true, .body = "Not Found"};
  }
  // The challenge names the scheme a client must use (RFC 6750, section 3).
  if (token && !token->empty() && !bearer_authorized(authorization, *token))
    return {.status = 401, .close = true, .www_authenticate = "Bearer", .body = "Unauthorized"};
  return {.status = 200, .content_type = metrics::kTextContentType, .body = registry.encode_text()};
}

asio::awaitable<void> serve_metrics(common::SocketAddr listen, std::optional<std::string> token,
                                    ListenerConfig config) {
  auto executor = co_await asio::this_coro::executor;
  metrics::Registry& registry = config.registry ? *config.registry : metrics::Registry::global();

  ORV_TRACE(kTarget, "bind Prometheus server", common::log::kv("listen", listen));
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint = to_endpoint(listen);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) {
    // The server goes on without metrics; the line says which setting to fix, and that.
    ORV_ERROR(kTarget, fmt::format("Prometheus bind failed: cannot listen on TCP ORVANTA_SP_PROMETHEUS_LISTEN={}: {}; "
                                   "the server runs without metrics",
                                   listen, error_text(ec)));
    co_return;
  }
  if (config.on_bound) config.on_bound(from_endpoint(acceptor.local_endpoint(ec)));

  // Connections are served side by side on this task's strand, so that one client that holds
  // its connection open cannot delay a scrape; the slot table (plain data on the strand) decides
  // which connections may stay.
  auto listener = std::make_shared<Listener>(executor, std::move(token), registry);
  listener->follow_promotions();
  asio::co_spawn(executor, run_promotions(listener), asio::detached);
  // An accept that keeps failing (out of descriptors while a connection waits) fails at every
  // pause: a few lines a second, then a count.
  common::log::LogBudget accept_log;
  asio::steady_timer pause(executor);
  while (true) {
    tcp::endpoint peer;
    auto [aec, socket] = co_await acceptor.async_accept(peer, kUseTuple);
    if (aec) {
      const std::string line = fmt::format("Prometheus accept failed: {}", error_text(aec));
      if (accept_log.admit(common::log::Level::Error, kTarget, line, common::Instant::now())) ORV_ERROR(kTarget, line);
      pause.expires_after(config.accept_retry_pause);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    const auto addr = from_endpoint(peer);
    auto conn = std::make_shared<Connection>(std::move(socket));
    const std::weak_ptr<Connection> weak = conn;
    const auto admission = listener->slots.admit(
        addr, common::Instant::now(),
        [weak](ConnectionSlots::Event event) {
          auto c = weak.lock();
          if (!c) return;
          if (event == ConnectionSlots::Event::Served) {
            c->served = true;
          } else {
            c->displaced = true;
            c->stream.close();
          }
          c->admitted.cancel();
        },
        // Bytes that wait unread: sent, though not read yet.
        [weak] {
          auto c = weak.lock();
          boost::system::error_code ec;
          return c && c->stream.socket().is_open() && c->stream.socket().available(ec) > 0;
        });
    conn->served = conn->served || admission.served;
    const auto slot = admission.id;
    if (!admission.served) listener->follow_promotions();
    const auto deadline = std::chrono::steady_clock::now() + config.connection_limit;
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Connection> conn, std::shared_ptr<Listener> listener, ConnectionSlots::SlotId slot,
           std::chrono::steady_clock::time_point deadline, common::SocketAddr addr, std::chrono::milliseconds connection_limit,
           std::chrono::milliseconds request_deadline, const metrics::Registry& registry) -> asio::awaitable<void> {
          ConnectionEnd end = co_await serve_connection(*conn, *listener, slot, deadline, request_deadline, registry);
          listener->slots.release(slot, common::Instant::now());
          listener->follow_promotions();
          switch (end.outcome) {
            case Outcome::Handled:
              ORV_TRACE(kTarget, "Prometheus connection handled", common::log::kv("addr", addr));
              break;
            case Outcome::Failed: {
              const std::string line = fmt::format("Prometheus server error: {}", end.error);
              if (listener->error_log.admit(addr, common::log::Level::Error, kTarget, line, common::Instant::now()))
                ORV_ERROR(kTarget, line, common::log::kv("addr", addr));
              break;
            }
            case Outcome::TimedOut:
              ORV_ERROR(kTarget, fmt::format("Prometheus server timeout after {} ms for {}",
                                             connection_limit.count(), addr));
              break;
            case Outcome::NoRequest:
              ORV_DEBUG(kTarget,
                        fmt::format("Prometheus connection closed: no request within {} ms",
                                    request_deadline.count()),
                        common::log::kv("addr", addr));
              break;
            case Outcome::Displaced:
              ORV_TRACE(kTarget, "Prometheus connection closed: its slot went to another connection",
                        common::log::kv("addr", addr));
              break;
            case Outcome::NoSlot:
            case Outcome::QueueFull: {
              listener->dropped.add({}, 1);
              static constexpr std::string_view kDropped =
                  "Prometheus connections dropped: every slot is taken and the queue is full or moves too slowly; "
                  "keep ORVANTA_SP_PROMETHEUS_LISTEN reachable by the scrapers only";
              if (listener->dropped_log.admit(common::log::Level::Warn, kTarget, kDropped, common::Instant::now()))
                ORV_WARN(kTarget, kDropped, common::log::kv("addr", addr),
                         common::log::kv("slots", ConnectionSlots::kMaxConnections),
                         common::log::kv("queue", ConnectionSlots::kMaxQueued));
              if (end.outcome == Outcome::NoSlot)
                ORV_DEBUG(kTarget, "Prometheus connection closed: no slot came free for it",
                          common::log::kv("addr", addr));
              else
                ORV_DEBUG(kTarget, "Prometheus connection closed: the queue for a slot was full",
                          common::log::kv("addr", addr));
              break;
            }
          }
        }(std::move(conn), listener, slot, deadline, addr, config.connection_limit, config.request_deadline, registry),
        asio::detached);
  }
}

void spawn_serve_metrics(const asio::any_io_executor& executor, common::SocketAddr listen,
                         std::optional<std::string> token, ListenerConfig config) {
  // The strand keeps the stream's timer and I/O completions apart when the runtime has several
  // threads.
  asio::co_spawn(common::async::new_strand(executor), serve_metrics(listen, std::move(token), std::move(config)),
                 asio::detached);
}

}  // namespace orvanta_p2p::server::prometheus
