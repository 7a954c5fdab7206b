#pragma once
// An in-process super peer on loopback for the HTTP/2 signalling tests: the server endpoint on
// a free port, an accept loop that hands every connection to its lifecycle task, and key files
// for test peers, made once per test program and removed at exit.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "h2_test_peer/keys.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/heap_measure.hpp"
#include "io_threads.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "orvanta-p2p/server/peer_table.hpp"

namespace h2_fixture {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvanta_p2p::server;

inline fs::path key_dir() { return fs::temp_directory_path() / ("orv-h2-test-" + std::to_string(::getpid())); }

struct Keys {
  h2_test_peer::KeyFiles server;
  std::vector<h2_test_peer::KeyFiles> peers;  // a, b, c
};

inline const Keys& keys() {
  static Keys k = [] {
    Keys k;
    auto dir = key_dir().string();
    k.server = *h2_test_peer::make_server_cert(dir);
    for (const char* n : {"a", "b", "c"}) k.peers.push_back(*h2_test_peer::make_ed25519_key(dir, n));
    return k;
  }();
  return k;
}

struct KeyCleanup : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(key_dir(), ec);
  }
};
[[maybe_unused]] inline ::testing::Environment* const key_cleanup = ::testing::AddGlobalTestEnvironment(new KeyCleanup);

// What the heap holds in use now, in every arena and in the chunks mapped on their own: what
// the live allocations of this process (server and test peers alike) cost. Unlike the resident
// size it does not count what the allocator keeps aside after earlier tests in the same process
// (freed pages it did not give back, its mapping threshold raised by their large blocks).
inline std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The most the heap held in use above what it held at the start, sampled by a thread of its own
// from construction until it is read, so that memory held for a while and then let go counts too.
class HeapGrowth {
 public:
  HeapGrowth() : base_(heap_in_use()), peak_(base_) {
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Stops the sampling; the peak's growth over the start.
  std::size_t peak() {
    if (sampler_.joinable()) {
      sampler_.request_stop();
      sampler_.join();
    }
    sample();
    return peak_.load() - base_;
  }

 private:
  void sample() {
    const std::size_t now = heap_in_use();
    std::size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  const std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::jthread sampler_;
};

// The heap's peak growth stays below `bound`. The sanitizers' allocators keep their own books
// (and AddressSanitizer holds freed memory in quarantine), which the C library's counters do not
// see: there the test is recorded as skipped instead, and goes on.
inline void expect_heap_growth_below(HeapGrowth& growth, std::size_t bound) {
  if (common::testing::heap_measured()) {
    EXPECT_LT(growth.peak(), bound);
  }
}

// What the server holds for the socket of a peer's HTTP/2 connection (the peer must have opened
// /signal to be in the table); none when it is not there.
inline std::optional<std::size_t> held_for_socket(PeerTable& table, const std::array<uint8_t, 32>& key) {
  std::optional<std::size_t> out;
  table.for_each([&](const orvanta_p2p_proto::PubKey& pk, const PeerEntry& e) {
    if (pk.bytes != key || !e.slots[kSlotH2]) return;
    auto l = e.slots[kSlotH2]->h2()->lock();
    if (l->connection) out = l->connection->held_for_socket();
  });
  return out;
}

using common::testing::eventually;

// Closes the endpoint, waits (bounded) until every connection has left it and the table, and
// lets it go.
inline void close_and_drain(std::optional<endpoint::ServerEndpoint>& ep, PeerTable& table) {
  ep->close(0, {});
  eventually([&] {
    auto l = ep->lock();
    return l->registry.h2_empty() && l->registry.inboxes_empty() && table.len() == 0;
  });
  ep.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Settings of a super peer listening on a free loopback port with the test certificate.
inline ServerSettings loopback_settings() {
  ServerSettings s;
  s.cert = keys().server.pub;
  s.key = keys().server.key;
  s.listen = common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 0);
  return s;
}

// Hands every accepted connection to `handler` until the endpoint closes.
inline asio::awaitable<void> accept_loop(endpoint::ServerEndpoint ep, runtime::IncomingHandler handler) {
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    handler(std::move(*incoming));
  }
}

// A test peer connected to the server on `port`; null (and a failed expectation) when it could not.
inline std::unique_ptr<h2_test_peer::TestPeer> connect_peer(uint16_t port, const h2_test_peer::PeerOptions& o) {
  auto p = h2_test_peer::TestPeer::connect("127.0.0.1", port, o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  if (!p) return nullptr;
  return std::move(*p);
}

// The server endpoint on a free loopback port. TCP picks the port and QUIC needs the same number
// on UDP, which another process on this machine may hold: another free port is tried then. A
// failure throws, which fails the test that asked.
// The server builds its budgets at their usual sizes unless `budgets` are given.
inline endpoint::ServerEndpoint bind_test_endpoint(const asio::any_io_executor& ex, const ServerSettings& s,
                                                   const std::optional<ServerBudgets>& budgets = std::nullopt) {
  auto bind = [&] {
    return endpoint::ServerEndpoint::bind_on(ex, s, s.listen,
                                             budgets ? *budgets : ServerBudgets::create(std::size_t(s.max_connections)));
  };
  auto ep = bind();
  for (int attempt = 1; !ep && attempt < 20; ++attempt) ep = bind();
  if (!ep) throw std::runtime_error("the test server could not bind: " + ep.error().display());
  return std::move(*ep);
}

// The super peer on loopback with the given settings (listening on a free port): two I/O
// threads, and an accept loop that hands every connection to its lifecycle task. At the end the
// endpoint closes and every connection drains before the threads stop.
class LoopbackServer {
 public:
  explicit LoopbackServer(const ServerSettings& s, lifecycle::LifecycleOptions options = {},
                          const std::optional<ServerBudgets>& budgets = std::nullopt) {
    ep_.emplace(bind_test_endpoint(pool_.get_executor(), s, budgets));
    port_ = ep_->lock()->settings->listen.port;
    auto handler = lifecycle::lifecycle_handler(pool_.get_executor(), table_, options);
    asio::co_spawn(pool_.get_executor(), accept_loop(ep_->clone(), handler), asio::detached);
  }
  ~LoopbackServer() {
    close_and_drain(ep_, table_);
    pool_.stop();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The port of both listeners (TCP and QUIC).
  uint16_t port() const { return port_; }
  PeerTable& table() { return table_; }
  endpoint::ServerEndpoint& endpoint() { return *ep_; }
  // Nothing of the server runs until the hold goes.
  orv_test::IoThreads::Hold hold() { return pool_.hold_all(); }

 protected:
  orv_test::IoThreads pool_;
  PeerTable table_;
  std::optional<endpoint::ServerEndpoint> ep_;
  uint16_t port_ = 0;
};

// The signalling super peer; in mode both (or h3-only) it serves QUIC on the same port as TCP.
class SignalServer : public LoopbackServer {
 public:
  explicit SignalServer(lifecycle::LifecycleOptions options = {}, TransportMode mode = TransportMode::H2Only,
                        std::optional<uint16_t> alt_svc_port = 443,
                        const std::optional<ServerBudgets>& budgets = std::nullopt,
                        const common::PeerProbeTimes& probes = {})
      : LoopbackServer(settings(mode, alt_svc_port, probes), options, budgets) {}

  // From now on every proxy socket fails to reach the runtime, as on a runtime without UDP.
  void refuse_udp_sockets() {
    auto l = ep_->lock();
    l->adopt_socket = [](int fd) -> masque::proxy::IoResult<std::unique_ptr<velk_udp::DatagramSocket>> {
      ::close(fd);
      return std::unexpected(masque::proxy::IoError::make(common::IoErrorKind::Unsupported, "no UDP sockets here"));
    };
    // Connections take the parts from the record they all share.
    l->masque = std::make_shared<const connection::MasqueShared>(
        connection::MasqueShared{l->proxy_pool, l->local_delivery, l->adopt_socket, l->runtime, l->budgets});
  }
  // The budgets the server was bound with.
  ServerBudgets budgets() { return ep_->lock()->budgets; }
  bool routed(const std::array<uint8_t, 32>& key) {
    orvanta_p2p_proto::PubKey pk;
    pk.bytes = key;
    return ep_->lock()->registry.current_route(pk).has_value();
  }

  std::unique_ptr<h2_test_peer::TestPeer> connect(std::size_t peer, std::optional<std::string> alpn = "h2") {
    const auto& k = keys().peers.at(peer);
    return connect_peer(port_, h2_test_peer::PeerOptions{k.key, k.pub, alpn});
  }
  // A peer that stops after TLS: it sends hand-made bytes, or nothing at all.
  std::unique_ptr<h2_test_peer::TestPeer> connect_tls_only(std::size_t peer) {
    const auto& k = keys().peers.at(peer);
    h2_test_peer::PeerOptions o{k.key, k.pub};
    o.http2 = false;
    return connect_peer(port_, o);
  }

 private:
  static ServerSettings settings(TransportMode mode, std::optional<uint16_t> alt_svc_port,
                                 const common::PeerProbeTimes& probes) {
    ServerSettings s = loopback_settings();
    s.proxy_ports.ranges = {{50000, 50009}};
    s.transport_mode = mode;
    s.alt_svc_port = alt_svc_port;
    s.peer_probes = probes;
    return s;
  }
};

}  // namespace h2_fixture
