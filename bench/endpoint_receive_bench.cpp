// The receive path of the async endpoint, from the socket's receive batch through the endpoint
// driver to a connection's task: ns and heap allocations per received datagram. A scripted socket
// hands the driver batches of 32 messages of short-header datagrams for one accepted connection
// (one datagram per message, or 32 coalesced per message); the connection's task takes each one
// and drops it (it cannot be decrypted), so what is counted is the endpoint's routing, the copy a
// kept datagram gets and the hand-over to the connection, not packet processing.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "client.hpp"
#include "echo_server.hpp"
#include "velk/endpoint.hpp"
#include "velk/runtime.hpp"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Every operator new of the process; the benchmark runs on one thread.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using common::Instant;
using common::async::Waker;

// Tasks polled by hand, one thread, no timers that fire.
class BenchRuntime final : public velk::RuntimeBinding {
 public:
  struct Task : common::async::Wakeable {
    velk::TaskBody body;
    std::atomic<int> wakes{1};
    bool done = false;
    void wake() override { wakes.fetch_add(1, std::memory_order_relaxed); }
  };
  struct IdleTimer final : velk::DriverTimer {
    std::string debug() const override { return "IdleTimer"; }
    void reset(Instant) override {}
    bool poll(const Waker&) override { return false; }
  };
  std::vector<std::shared_ptr<Task>> tasks;

  std::string debug() const override { return "BenchRuntime"; }
  std::unique_ptr<velk::DriverTimer> create_timer(Instant) override { return std::make_unique<IdleTimer>(); }
  void spawn(velk::TaskBody body) override {
    auto t = std::make_shared<Task>();
    t->body = std::move(body);
    tasks.push_back(std::move(t));
  }
  velk::IoResult<std::unique_ptr<velk::DatagramSocket>> adopt_socket(int) override {
    return std::unexpected(velk::IoError::other("no sockets here"));
  }
  Instant now() const override { return Instant::from_nanos(5'000'000'000'000); }
  void run() {
    for (bool any = true; any;) {
      any = false;
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        Task& t = *tasks[i];
        if (t.done || t.wakes.exchange(0) == 0) continue;
        any = true;
        if (t.body(Waker(tasks[i]))) t.done = true;
      }
    }
  }
};

struct Wire {
  // Messages to receive and their stride; the bytes belong to the caller.
  std::deque<std::pair<const std::vector<uint8_t>*, std::size_t>> inbound;
  std::vector<std::vector<uint8_t>> sent;
  Waker reader;
};

class BenchSender final : public velk::DatagramSender {
 public:
  explicit BenchSender(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  std::string debug() const override { return "BenchSender"; }
  velk_udp::Poll<void> poll_send(const velk_udp::Transmit& t, const Waker&) override {
    if (w_->sent.size() < 16) w_->sent.emplace_back(t.contents.begin(), t.contents.end());
    return velk::IoResult<void>{};
  }
  std::size_t max_transmit_segments() const override { return 1; }

 private:
  std::shared_ptr<Wire> w_;
};

class BenchSocket final : public velk::DatagramSocket {
 public:
  BenchSocket(std::shared_ptr<Wire> w, std::size_t gro) : w_(std::move(w)), gro_(gro) {}
  std::string debug() const override { return "BenchSocket"; }
  std::unique_ptr<velk::DatagramSender> create_sender() override { return std::make_unique<BenchSender>(w_); }
  velk_udp::Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<velk_udp::ReceiveMeta> meta,
                                        const Waker& waker) override {
    std::size_t n = 0;
    while (n < bufs.size() && !w_->inbound.empty()) {
      auto& [bytes, stride] = w_->inbound.front();
      std::copy(bytes->begin(), bytes->end(), bufs[n].begin());
      meta[n].addr = kClient;
      meta[n].len = bytes->size();
      meta[n].stride = stride;
      w_->inbound.pop_front();
      ++n;
    }
    if (n > 0) return velk::IoResult<std::size_t>(n);
    w_->reader = waker;
    return std::nullopt;
  }
  velk::IoResult<common::SocketAddr> local_addr() const override { return kServer; }
  std::size_t max_receive_segments() const override { return gro_; }
  bool may_fragment() const override { return false; }

  static inline const common::SocketAddr kServer{common::IpAddr::v4(127, 0, 0, 1), 4433};
  static inline const common::SocketAddr kClient{common::IpAddr::v4(127, 0, 0, 1), 50000};

 private:
  std::shared_ptr<Wire> w_;
  std::size_t gro_;
};

// The first datagram of a real client.
std::vector<uint8_t> client_initial() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  quic_test_peer::ClientConfig cfg;
  cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  cfg.alpn = "echo";
  auto client = quic_test_peer::QuicClient::connect(cfg);
  std::vector<uint8_t> buf(2048);
  ssize_t n = -1;
  for (int i = 0; client && i < 100 && n < 0; ++i) {
    (*client)->run_for(std::chrono::milliseconds(5));
    n = ::recv(fd, buf.data(), buf.size(), 0);
  }
  ::close(fd);
  buf.resize(std::size_t(std::max<ssize_t>(n, 0)));
  return buf;
}

// An endpoint with one accepted connection; `cid` routes to it.
struct Setup {
  std::shared_ptr<BenchRuntime> rt = std::make_shared<BenchRuntime>();
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::optional<velk::QuicEndpoint> ep;
  std::optional<velk::PendingConnection> conn;
  std::vector<uint8_t> cid;

  explicit Setup(std::size_t gro) {
    auto cfg = std::make_shared<velk_proto::EndpointConfig>(velk_proto::EndpointConfig::default_config());
    auto e = velk::QuicEndpoint::create(cfg, velk_echo::server_config_self_signed({}),
                                        std::make_unique<BenchSocket>(wire, gro), rt);
    if (!e) return;
    ep.emplace(std::move(*e));
    rt->run();
    const std::vector<uint8_t> initial = client_initial();
    wire->inbound.emplace_back(&initial, 0);
    std::exchange(wire->reader, Waker{}).wake();
    rt->run();
    velk::WaitSlot slot;
    auto inc = ep->poll_accept(slot, Waker{});
    if (!inc || !*inc) return;
    auto pending = (*inc)->accept();
    if (!pending) return;
    conn.emplace(std::move(*pending));
    rt->run();
    // The server's first Initial names its connection ID: type byte, version, DCID, then SCID.
    for (const auto& d : wire->sent) {
      if (d.size() < 7 || (d[0] & 0x80) == 0) continue;
      const std::size_t dlen = d[5];
      if (d.size() < 7 + dlen) continue;
      const std::size_t slen = d[6 + dlen];
      if (d.size() < 7 + dlen + slen) continue;
      cid.assign(d.begin() + std::ptrdiff_t(7 + dlen), d.begin() + std::ptrdiff_t(7 + dlen + slen));
      break;
    }
  }
};

// Args: datagram size, datagrams per message (1: no coalescing).
void BM_EndpointReceive(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0));
  const std::size_t per_message = std::size_t(state.range(1));
  Setup s(per_message > 1 ? 64 : 1);
  if (s.cid.empty()) {
    state.SkipWithError("no connection");
    return;
  }
  std::mt19937 rng(7);
  std::vector<uint8_t> datagram(size);
  for (auto& b : datagram) b = uint8_t(rng());
  datagram[0] = 0x40 | (datagram[0] & 0x3f);
  std::copy(s.cid.begin(), s.cid.end(), datagram.begin() + 1);
  std::vector<uint8_t> message;
  for (std::size_t i = 0; i < per_message; ++i) message.insert(message.end(), datagram.begin(), datagram.end());
  constexpr std::size_t kMessages = 32;
  uint64_t allocations = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kMessages; ++i) s.wire->inbound.emplace_back(&message, size);
    const uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
    std::exchange(s.wire->reader, Waker{}).wake();
    s.rt->run();
    allocations += g_allocations.load(std::memory_order_relaxed) - a0;
  }
  const double datagrams = double(state.iterations() * kMessages * per_message);
  state.SetItemsProcessed(int64_t(datagrams));
  state.counters["allocs/datagram"] = double(allocations) / datagrams;
}

}  // namespace

BENCHMARK(BM_EndpointReceive)->Args({64, 1})->Args({1200, 1})->Args({1200, 32});
BENCHMARK_MAIN();
