/*
 * Accepts QUIC connections and runs an HTTP/3 exchange loop on each, with one coroutine per
 * connection. After the handshake and the HTTP/3 setup, that coroutine polls a single object that
 * takes new requests, moves each open exchange through its steps and echoes datagrams for open
 * tunnels. Nothing blocks: a poll that yields nothing ends its part of the pass, and the waker
 * passed to it brings the next one. The connections share one stats object, through atomics and a
 * mutex, and a connection's task ends at the first connection-level end that any part sees.
 */
#include "hello_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <random>
#include <variant>

#include "common/async/poll_future.hpp"
#include "echo_server.hpp"
#include "h3-velk/binding.hpp"
#include "http3/server.hpp"
#include "velk/awaitable.hpp"

namespace h3_hello {

namespace asio = boost::asio;
using common::async::Waker;

namespace {

constexpr std::string_view kNotFound = "not found\n";
constexpr int kBudget = 16;  // items of one kind taken per pass before the pass yields

// How a connection ended, as the stats record it. Any part of the connection may be the first to
// see the end (the setup, the request side, the datagram reader): each names it the same way, and
// the peer's orderly close is named as the request side reports it.
std::string end_of(const http3::Error& e) { return e.is_peer_orderly_close() ? "NoMoreRequests" : e.debug(); }

void record_end(HelloStats& stats, std::string end) {
  std::lock_guard lock(stats.mu);
  stats.ends.push_back(std::move(end));
}

// One request and our answer to it.
struct Exchange {
  // An ordinary request goes Head, Body, Finish, Drain, Done; a CONNECT goes Head, Tunnel, Finish,
  // Drain, Done. A failed stream call jumps straight to Done from whichever step it is in.
  enum class Step { Head, Body, Finish, Drain, Tunnel, Done };
  http3::RequestStream stream;
  Step step = Step::Head;
  bool connect = false;
  // Head is entered again after each pending poll_ready; this flag keeps the response head from
  // being sent twice.
  bool head_handed_over = false;
};

// Everything of one connection, polled by its one task.
class HelloConnection {
 public:
  HelloConnection(http3::ServerConnection conn, std::shared_ptr<HelloStats> stats)
      : conn_(std::move(conn)), reader_(conn_.datagram_reader()), sender_(conn_.datagram_sender()), stats_(std::move(stats)) {}

  // One pass; true once the connection is over.
  bool pass(const Waker& w) {
    // The order matters: a request accepted here is advanced in the same pass, which polls its
    // stream with the waker for the first time, and a CONNECT that reaches Tunnel there already
    // counts when the datagrams are read.
    accept(w);
    for (auto& x : exchanges_) advance(x, w);
    std::erase_if(exchanges_, [](const Exchange& x) { return x.step == Exchange::Step::Done; });
    echo_datagrams(w);
    if (end_) record_end(*stats_, *end_);
    return end_.has_value();
  }

 private:
  void over(std::string why) {
    // The first reason wins, so a connection adds one entry to the ends even when several parts
    // see it go.
    if (!end_) end_ = std::move(why);
  }

  void accept(const Waker& w) {
    for (int i = 0; i < kBudget && !end_; ++i) {
      auto r = conn_.poll_accept_request(w);
      if (!r) return;
      if (std::holds_alternative<http3::NoMoreRequests>(*r)) return over("NoMoreRequests");
      if (auto* e = std::get_if<http3::Error>(&*r)) {
        if (e->is_connection_level()) return over(end_of(*e));
        // A failed stream still uses up one turn of the budget.
        continue;  // that one stream failed; the HTTP/3 layer has answered it
      }
      auto& req = std::get<http3::Request>(*r);
      ++stats_->requests;
      {
        std::lock_guard lock(stats_->mu);
        stats_->seen.push_back({req.head, conn_.peer_settings()});
      }
      exchanges_.push_back(Exchange{std::move(req.stream), Exchange::Step::Head, req.head.method == "CONNECT"});
    }
    // The budget ran out without a pending poll, so no wake-up is due from the connection; the
    // task wakes itself. With 20 requests waiting, this pass takes 16 and the next one takes 4.
    w.wake();
  }

  void advance(Exchange& x, const Waker& w) {
    using Step = Exchange::Step;
    // A break leaves only the switch, so the next step runs at once in the same pass; the function
    // returns when a poll is pending, the exchange is done or the read budget is spent.
    for (;;) {
      switch (x.step) {
        case Step::Head: {
          if (!x.head_handed_over) {
            x.head_handed_over = true;
            http3::ResponseHead head{uint16_t(x.connect ? 200 : 404), {}};
            if (!x.connect) head.headers.append("content-type", "text/plain");
            if (!x.stream.send_response(head)) return void(x.step = Step::Done);
          }
          auto r = x.stream.poll_ready(w);
          if (!r) return;
          if (!*r) return void(x.step = Step::Done);
          x.step = x.connect ? Step::Tunnel : Step::Body;
          break;
        }
        case Step::Body: {
          static const common::Bytes body = common::Bytes::copy_from(kNotFound);
          auto r = x.stream.poll_send_data(body, w);
          if (!r) return;
          x.step = *r ? Step::Finish : Step::Done;
          break;
        }
        case Step::Finish: {
          auto r = x.stream.poll_finish(w);
          if (!r) return;
          x.step = *r ? Step::Drain : Step::Done;
          break;
        }
        case Step::Drain:
        case Step::Tunnel: {
          // The rest of the request (nothing we read), up to its end; a tunnel ends with it.
          for (int i = 0; i < kBudget; ++i) {
            // Three layers: an empty outer value means nothing yet, an error means the stream
            // failed, and an empty inner value means the request has ended.
            auto r = x.stream.poll_data(w);
            if (!r) return;
            if (!*r) return void(x.step = Step::Done);
            if (!**r) {
              if (x.step == Step::Tunnel) {
                x.step = Step::Finish;
                break;
              }
              return void(x.step = Step::Done);
            }
          }
          // The break above left only the for loop. A tunnel that just ended goes on to Finish
          // now; otherwise 16 chunks were read and the task wakes itself for the rest.
          if (x.step == Step::Finish) break;
          w.wake();
          return;
        }
        case Step::Done: return;
      }
    }
  }

  void echo_datagrams(const Waker& w) {
    for (int i = 0; i < kBudget && !end_; ++i) {
      auto r = reader_.poll_incoming(w);
      if (!r) return;
      if (!*r) {
        if (r->error().is_connection_level()) over(end_of(r->error()));
        return;
      }
      // Datagrams for a stream that is not an open tunnel are dropped, though they still count
      // against the budget.
      const bool tunnel = std::any_of(exchanges_.begin(), exchanges_.end(), [&](const Exchange& x) {
        return x.step == Exchange::Step::Tunnel && x.stream.id() == (*r)->stream_id;
      });
      if (tunnel && sender_.send((*r)->stream_id, std::move((*r)->payload))) ++stats_->datagrams_echoed;
    }
    w.wake();
  }

  // Declared before the reader and the sender because members are initialised in this order and
  // both are made from it.
  http3::ServerConnection conn_;
  http3::DatagramReader reader_;
  http3::DatagramSender sender_;
  std::shared_ptr<HelloStats> stats_;
  std::vector<Exchange> exchanges_;
  std::optional<std::string> end_;
};

// Takes its arguments by value, since the detached coroutine outlives the loop iteration that
// spawned it. A connection that fails before the HTTP/3 setup leaves no trace in the stats.
asio::awaitable<void> serve(velk::QuicIncoming incoming, std::shared_ptr<HelloStats> stats) {
  auto pending = incoming.accept();
  if (!pending) co_return;
  auto conn = co_await velk::connected(*pending);
  if (!conn) co_return;
  http3::ServerConfig config;
  config.grease_seed = std::random_device{}();
  http3::ServerBuild build(std::make_unique<h3_velk::H3QuicConnection>(std::move(*conn)), config);
  auto built = co_await common::async::poll_future<std::expected<http3::ServerConnection, http3::Error>>(
      [&](const Waker& w) { return build.poll(w); });
  if (!built) {
    // The peer may end the connection while our side of the setup is still being written.
    if (built.error().is_connection_level()) record_end(*stats, end_of(built.error()));
    co_return;
  }
  ++stats->connections;
  HelloConnection hello(std::move(*built), stats);
  co_await common::async::poll_future<bool>([&](const Waker& w) -> std::optional<bool> {
    if (hello.pass(w)) return true;
    return std::nullopt;
  });
}

// Each connection gets its own coroutine, so a slow handshake does not hold up the next accept.
asio::awaitable<void> accept_loop(velk::QuicEndpoint ep, std::shared_ptr<HelloStats> stats) {
  auto ex = co_await asio::this_coro::executor;
  while (auto incoming = co_await velk::accept(ep)) asio::co_spawn(ex, serve(std::move(*incoming), stats), asio::detached);
}

}  // namespace

std::expected<std::unique_ptr<HelloServer>, std::string> HelloServer::start(asio::io_context& io, const common::SocketAddr& listen,
                                                                           std::shared_ptr<const velk_proto::ServerConfig> config) {
  auto ep = velk_echo::bind_endpoint(io, listen, std::move(config));
  if (!ep) return std::unexpected(ep.error());
  std::unique_ptr<HelloServer> s(new HelloServer());
  s->local_ = *ep->local_addr();
  s->endpoint_ = std::move(*ep);
  // The loop gets its own copies of the endpoint handle and the stats pointer, so it does not
  // refer back to the HelloServer.
  asio::co_spawn(io, accept_loop(*s->endpoint_, s->stats_), asio::detached);
  return s;
}

asio::awaitable<void> HelloServer::shutdown() {
  // A local copy keeps the handle usable if release() empties the member during the wait; the
  // member must still be set when this starts.
  velk::QuicEndpoint ep = *endpoint_;
  ep.close(wire::VarInt(), {});
  co_await velk::wait_idle(ep);
}

}  // namespace h3_hello
