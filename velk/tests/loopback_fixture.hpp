#pragma once
// A velk endpoint on a real loopback socket with its io_context on worker threads, and the
// independent test peer as client in the test's thread. The server is either the echo application
// or bare: then accepted connections are handed to the test, which drives their handles itself.
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client.hpp"
#include "echo_server.hpp"
#include "velk/awaitable.hpp"

namespace velk_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Flag2 : common::async::Wakeable {
  std::atomic<int> wakes{0};
  void wake() override { wakes.fetch_add(1); }
};

// Repeats `f` (with a waker) until it gives a value, letting the client answer meanwhile.
template <typename F>
auto poll_with(quic_test_peer::QuicClient* client, F&& f, std::chrono::milliseconds limit = 5000ms)
    -> decltype(f(std::declval<const common::async::Waker&>())) {
  auto flag = std::make_shared<Flag2>();
  common::async::Waker waker(flag);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto r = f(waker)) return r;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    if (client) client->run_for(2ms);
    else std::this_thread::sleep_for(1ms);
  }
}

class LoopbackServer {
 public:
  // `bare`: no application; accepted connections queue up for `next_connection`. `listen`: the
  // address to listen on.
  explicit LoopbackServer(bool bare = false, velk_echo::EchoOptions opts = {}, const char* listen = "[::1]:0")
      : work_(asio::make_work_guard(io_)) {
    opts.application = !bare;
    config_ = velk_echo::server_config_self_signed(opts);
    auto s = velk_echo::EchoServer::start(io_, *common::SocketAddr::parse(listen), config_, opts);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    echo_ = std::move(*s);
    // Every established connection is also handed to the test, until the server stops: the hook
    // runs on an io thread once the server's side completed, which may be after the client saw
    // the handshake confirmed and the test went on to stop the server. A handle kept then would
    // never be taken, and would hold the endpoint's socket, whose pending receive keeps the io
    // threads running for ever.
    echo_->on_established([this](const velk::QuicConnection& c) {
      std::lock_guard lock(mu_);
      if (!stopping_) accepted_.push_back(c);
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServer() { stop(); }

  std::string address() const { return echo_->local_addr().to_string(); }
  velk_echo::EchoServer& echo() { return *echo_; }
  velk::QuicEndpoint& endpoint() { return echo_->endpoint(); }
  asio::io_context& io() { return io_; }
  // Attempts that arrive from now on are judged by the server's configuration as `change` leaves it.
  template <class F>
  void change_server_config(F&& change) {
    auto changed = std::make_shared<velk_proto::ServerConfig>(*config_);
    change(*changed);
    config_ = changed;
    endpoint().set_server_config(config_);
  }

  quic_test_peer::ClientConfig client_config(std::string alpn = "echo") const {
    quic_test_peer::ClientConfig c;
    c.server = *quic_test_peer::Address::parse(address());
    c.alpn = std::move(alpn);
    return c;
  }
  std::unique_ptr<quic_test_peer::QuicClient> connect(quic_test_peer::ClientConfig c) {
    auto client = quic_test_peer::QuicClient::connect(std::move(c));
    EXPECT_TRUE(client);
    if (!client) return nullptr;
    (*client)->run_until([&] { return (*client)->handshake_confirmed(); }, 5s);
    return std::move(*client);
  }
  // The next connection the bare server accepted.
  std::optional<velk::QuicConnection> next_connection(quic_test_peer::QuicClient* client) {
    return poll_with(client, [&](const common::async::Waker&) -> std::optional<velk::QuicConnection> {
      std::lock_guard lock(mu_);
      if (accepted_.empty()) return std::nullopt;
      auto c = std::move(accepted_.front());
      accepted_.pop_front();
      return c;
    });
  }
  // Closes the endpoint and waits until no connection is live: false when `limit` passed first.
  // The close goes on then, and stop() still waits for it: the coroutine reads the endpoint
  // until it ends, so nothing it uses is released before.
  bool shutdown(std::chrono::milliseconds limit = kIdleWait) {
    return closing().wait_for(limit) == std::future_status::ready;
  }
  // Ends everything: the threads return once every connection has drained.
  void stop() {
    if (threads_.empty()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      accepted_.clear();
    }
    if (!shutdown()) {
      ADD_FAILURE() << "the endpoint did not become idle within " << kIdleWait.count() << " ms";
      closing().wait();
    }
    echo_->release();
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<const velk_proto::ServerConfig> config_;
  std::unique_ptr<velk_echo::EchoServer> echo_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::deque<velk::QuicConnection> accepted_;
  bool stopping_ = false;  // no connection is kept from then on
  std::shared_future<void> closing_;  // the endpoint's close, once begun

  // Only bounds a failure: draining ends on its own, however loaded the machine.
  static constexpr std::chrono::milliseconds kIdleWait{60000};

  // The close of the endpoint and the wait for it to become idle, begun on the first call.
  std::shared_future<void> closing() {
    std::lock_guard lock(mu_);
    if (!closing_.valid()) closing_ = asio::co_spawn(io_, echo_->shutdown(), asio::use_future).share();
    return closing_;
  }
};

}  // namespace velk_test
