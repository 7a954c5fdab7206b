// Endpoint dispatch of 1-RTT datagrams to 10,000 connections: datagrams per second through
// `Endpoint::handle_datagram` (header read, local-CID look-up, routing event).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "velk-proto/config.hpp"
#include "velk-proto/endpoint.hpp"

using namespace velk_proto;

namespace {

constexpr std::size_t kConnections = 10000;
constexpr std::size_t kBatch = 1024;

struct Setup {
  std::shared_ptr<EndpointConfig> config = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::unique_ptr<Endpoint> ep;
  std::vector<ConnectionId> cids;

  Setup() {
    config->rng_seed = std::array<uint8_t, 32>{1};
    ep = std::make_unique<Endpoint>(config, nullptr, true);
    for (std::size_t i = 0; i < kConnections; ++i) {
      common::SocketAddr remote(common::IpAddr::v4_from_u32(0x0a000000u + uint32_t(i)), 4433);
      ConnectionId init = ep->cid_generator().generate_cid();
      ConnectionId loc = ep->new_cid(ep->next_handle(), PathId::ZERO);
      ep->insert_connection(init, loc, std::nullopt, NetworkPath{remote, std::nullopt});
      cids.push_back(loc);
    }
  }
};

void BM_EndpointDispatch1Rtt(benchmark::State& state) {
  static Setup setup;
  const std::size_t size = std::size_t(state.range(0));
  // A batch of short-header datagrams to random connections, laid out back to back as a receive
  // batch would be.
  std::mt19937 rng(3);
  std::vector<uint8_t> batch(kBatch * size, 0x5a);
  std::vector<NetworkPath> paths;
  for (std::size_t i = 0; i < kBatch; ++i) {
    std::size_t c = rng() % kConnections;
    uint8_t* d = batch.data() + i * size;
    d[0] = 0x41;
    std::memcpy(d + 1, setup.cids[c].data(), setup.cids[c].size());
    paths.push_back(NetworkPath{common::SocketAddr(common::IpAddr::v4_from_u32(0x0a000000u + uint32_t(c)), 4433),
                                std::nullopt});
  }
  const Instant now = Instant::from_nanos(1'000'000'000);
  std::vector<uint8_t> response;
  std::size_t routed = 0;
  for (auto _ : state) {
    // One copy in, as from the socket's receive buffer; each datagram is then split off for free.
    common::BytesMut all = common::BytesMut::copy_from(batch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      common::BytesMut d = all.split_to(size);
      auto ev = setup.ep->handle_datagram(now, paths[i], std::nullopt, std::move(d), response);
      routed += ev && ev->connection_event();
      benchmark::DoNotOptimize(ev);
    }
  }
  if (routed != state.iterations() * kBatch) state.SkipWithError("a datagram was not routed");
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * size));
  state.counters["connections"] = double(kConnections);
}

}  // namespace

BENCHMARK(BM_EndpointDispatch1Rtt)->Arg(64)->Arg(1200);
BENCHMARK_MAIN();
