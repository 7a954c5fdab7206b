// The receive path of the async endpoint, from the socket's receive batch through the endpoint
// driver to a connection's task: ns and heap allocations per received datagram. A scripted socket
// hands the driver batches of 32 messages of short-header datagrams for one accepted connection
// (one datagram per message, or 32 coalesced per message); the connection's task takes each one
// and drops it (it cannot be decrypted), so what is counted is the endpoint's routing, the copy a
// kept datagram gets and the hand-over to the connection, not packet processing.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "alloc_count.hpp"
#include "client_initial.hpp"
#include "echo_server.hpp"
#include "fakes.hpp"
#include "velk/endpoint.hpp"
#include "velk/runtime.hpp"

namespace {

using common::Instant;
using common::async::Waker;

struct Wire {
  // Messages to receive from `next` on, and their stride; the bytes belong to the caller. A
  // vector that keeps its capacity, so that queueing allocates nothing.
  std::vector<std::pair<const std::vector<uint8_t>*, std::size_t>> inbound;
  std::size_t next = 0;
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
    while (n < bufs.size() && w_->next < w_->inbound.size()) {
      auto& [bytes, stride] = w_->inbound[w_->next++];
      std::copy(bytes->begin(), bytes->end(), bufs[n].begin());
      meta[n].addr = kClient;
      meta[n].len = bytes->size();
      meta[n].stride = stride;
      ++n;
    }
    if (w_->next == w_->inbound.size()) {
      w_->inbound.clear();
      w_->next = 0;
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

// An endpoint with one accepted connection; `cid` routes to it.
struct Setup {
  std::shared_ptr<velk_test::ManualRuntime> rt =
      std::make_shared<velk_test::ManualRuntime>(Instant::from_nanos(5'000'000'000'000));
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
    const std::vector<uint8_t> initial = velk_test::capture_client_initial();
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
    for (const auto& d : wire->sent) {
      cid = velk_test::long_header_scid(d);
      if (!cid.empty()) break;
    }
  }
};

constexpr std::size_t kMessages = 32;
// Batches received by the process so far, all runs of the benchmark included: what callgrind's
// count covers when one benchmark is selected.
uint64_t g_batches = 0;

// One receive batch through the driver and the connection's task; callgrind counts this function
// alone (`--toggle-collect=*receive_batch*`).
[[gnu::noinline]] void receive_batch(Setup& s, const std::vector<uint8_t>& message, std::size_t stride) {
  for (std::size_t i = 0; i < kMessages; ++i) s.wire->inbound.emplace_back(&message, stride);
  std::exchange(s.wire->reader, Waker{}).wake();
  s.rt->run();
  ++g_batches;
}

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
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t a0 = bench::allocations();
    receive_batch(s, message, size);
    allocations += bench::allocations() - a0;
  }
  const double datagrams = double(state.iterations() * kMessages * per_message);
  state.SetItemsProcessed(int64_t(datagrams));
  state.counters["allocs/datagram"] = double(allocations) / datagrams;
  state.counters["datagrams_total"] = double(g_batches * kMessages * per_message);
}

}  // namespace

BENCHMARK(BM_EndpointReceive)->Args({64, 1})->Args({1200, 1})->Args({1200, 32});
BENCHMARK_MAIN();
