// Signalling through an in-process super peer on loopback, over HTTP/2 and over HTTP/3: N pairs
// of test peers exchange Offer and Answer capsules. Prints, per transport side by side, the
// forwarded capsules per second, the forward latency (sender's write to the receiver's read) at
// p50 and p99, and the CPU time of the server's worker threads per capsule. Always exits 0; a
// setup problem is reported and that transport's figures are skipped.
//
//   signalling_bench [pairs=4] [rounds=500]
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "signal_client.hpp"

namespace asio = boost::asio;
using namespace orvanta_p2p::server;
using Clock = std::chrono::steady_clock;
using h2_test_peer::Millis;

namespace {

constexpr int kWorkers = 2;

asio::awaitable<void> accept_loop(endpoint::ServerEndpoint ep, runtime::IncomingHandler handler) {
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    handler(std::move(*incoming));
  }
}

double thread_cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using Key = std::array<uint8_t, 32>;
using Wire = std::vector<uint8_t>;

common::Bytes capsule(uint64_t type, const Key& src, const Key& dst, uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p;
  p.session_id = session;
  p.src_pk.bytes = src;
  p.dst_pk.bytes = dst;
  p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 7).to_v6_mapped(), 5000)});
  return orvanta_p2p_proto::encode_signaling_capsule(type, p);
}

// One peer with its /signal channel open, whatever the transport.
struct Peer {
  Key key{};
  std::function<void(std::span<const uint8_t>)> send;
  std::function<std::optional<Wire>(Millis)> next;
  std::shared_ptr<void> keep;  // the transport's client
};

std::optional<Peer> h2_peer(uint16_t port, const h2_test_peer::KeyFiles& k) {
  auto made = h2_test_peer::TestPeer::connect("127.0.0.1", port, {k.key, k.pub});
  if (!made) return std::nullopt;
  std::shared_ptr<h2_test_peer::TestPeer> p = std::move(*made);
  int32_t s = p->open_signal(Millis(5000));
  if (s < 0 || !p->next_capsule(s, Millis(5000))) return std::nullopt;  // ObservedAddress
  Peer out;
  out.key = p->key();
  out.send = [p, s](std::span<const uint8_t> b) { p->send(s, b); };
  out.next = [p, s](Millis t) { return p->next_capsule(s, t); };
  out.keep = p;
  return out;
}

std::optional<Peer> h3_peer(uint16_t port, const h2_test_peer::KeyFiles& k) {
  quic_test_peer::ClientConfig cfg;
  cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(port));
  cfg.key = quic_test_peer::KeyChoice{quic_test_peer::KeyChoice::Kind::File, k.key};
  auto made = quic_test_peer::SignalClient::connect(cfg, Millis(5000));
  if (!made) return std::nullopt;
  std::shared_ptr<quic_test_peer::SignalClient> c = std::move(*made);
  if (c->open_signal(Millis(5000)) != 200 || !c->next_capsule(Millis(5000)) || !c->key()) return std::nullopt;
  Peer out;
  out.key = *c->key();
  out.send = [c](std::span<const uint8_t> b) { c->send(b); };
  out.next = [c](Millis t) -> std::optional<Wire> {
    auto got = c->next_capsule(t);
    if (!got) return std::nullopt;
    return std::move(got->wire);
  };
  out.keep = c;
  return out;
}

struct Figures {
  uint64_t forwarded = 0, lost = 0;
  double elapsed = 0, p50 = 0, p99 = 0, cpu = 0;
};

// The server on an io_context run by kWorkers threads, whose CPU clocks are read around the run.
std::optional<Figures> run(TransportMode mode, int pairs, int rounds, const h2_test_peer::KeyFiles& server_cert,
                           const std::vector<h2_test_peer::KeyFiles>& keys, std::string& problem) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::vector<clockid_t> clocks(kWorkers);
  {
    auto sync = std::make_shared<std::barrier<>>(kWorkers + 1);
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([&io] { io.run(); });
      asio::post(io, [&clocks, sync, i] {
        pthread_getcpuclockid(pthread_self(), &clocks[static_cast<std::size_t>(i)]);
        sync->arrive_and_wait();
      });
    }
    sync->arrive_and_wait();
  }
  struct Stop {
    asio::io_context& io;
    std::vector<std::thread>& threads;
    ~Stop() {
      io.stop();
      for (auto& t : threads) t.join();
    }
  } stop{io, threads};

  ServerSettings s;
  s.cert = server_cert.pub;
  s.key = server_cert.key;
  s.listen = common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 0);
  s.proxy_ports.ranges = {{50000, 50009}};
  s.transport_mode = mode;
  auto bound = endpoint::ServerEndpoint::bind_on(io.get_executor(), s, s.listen);
  if (!bound) {
    problem = bound.error().display();
    return std::nullopt;
  }
  std::optional<endpoint::ServerEndpoint> ep(std::move(*bound));
  const uint16_t port = ep->lock()->settings->listen.port;
  PeerTable table;
  asio::co_spawn(io, accept_loop(ep->clone(), lifecycle::lifecycle_handler(io.get_executor(), table)), asio::detached);

  std::vector<std::pair<Peer, Peer>> ps;
  for (int i = 0; i < pairs; ++i) {
    auto connect = mode == TransportMode::H2Only ? h2_peer : h3_peer;
    auto a = connect(port, keys[static_cast<std::size_t>(2 * i)]);
    auto b = connect(port, keys[static_cast<std::size_t>(2 * i + 1)]);
    if (!a || !b) {
      problem = "a test peer could not connect or open /signal";
      ep->close(0, {});
      return std::nullopt;
    }
    ps.emplace_back(std::move(*a), std::move(*b));
  }
  // Routes exist once the endpoint has seen every channel open.
  auto routed = [&] {
    auto l = ep->lock();
    for (auto& [a, b] : ps)
      for (const Key* k : {&a.key, &b.key}) {
        orvanta_p2p_proto::PubKey pk;
        pk.bytes = *k;
        if (!l->registry.current_route(pk)) return false;
      }
    return true;
  };
  for (int i = 0; i < 400 && !routed(); ++i) std::this_thread::sleep_for(Millis(5));

  std::vector<double> cpu0(kWorkers);
  for (int i = 0; i < kWorkers; ++i) cpu0[static_cast<std::size_t>(i)] = thread_cpu_seconds(clocks[static_cast<std::size_t>(i)]);
  std::atomic<uint64_t> forwarded{0}, lost{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(pairs));
  auto start = Clock::now();
  std::vector<std::thread> drivers;
  for (int i = 0; i < pairs; ++i) {
    drivers.emplace_back([&, i] {
      auto& [a, b] = ps[static_cast<std::size_t>(i)];
      auto& lat = latencies[static_cast<std::size_t>(i)];
      auto one_way = [&](Peer& from, Peer& to, uint64_t type, uint64_t session) {
        auto c = capsule(type, from.key, to.key, session);
        auto t0 = Clock::now();
        from.send(c.span());
        auto got = to.next(Millis(2000));
        auto t1 = Clock::now();
        if (!got) {
          ++lost;
          return;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++forwarded;
      };
      for (int r = 0; r < rounds; ++r) {
        one_way(a, b, orvanta_p2p_proto::OFFER_CAPSULE_TYPE, static_cast<uint64_t>(r));
        one_way(b, a, orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, static_cast<uint64_t>(r));
      }
    });
  }
  for (auto& t : drivers) t.join();
  Figures f;
  f.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < kWorkers; ++i) f.cpu += thread_cpu_seconds(clocks[static_cast<std::size_t>(i)]) - cpu0[static_cast<std::size_t>(i)];
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) {
    if (all.empty()) return 0.0;
    return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))];
  };
  f.forwarded = forwarded.load();
  f.lost = lost.load();
  f.p50 = pct(0.50);
  f.p99 = pct(0.99);

  ps.clear();
  ep->close(0, {});
  for (int i = 0; i < 400 && table.len() > 0; ++i) std::this_thread::sleep_for(Millis(5));
  ep.reset();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;

  auto dir = (std::filesystem::temp_directory_path() / ("orv-signal-bench-" + std::to_string(::getpid()))).string();
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  auto server_cert = h2_test_peer::make_server_cert(dir);
  if (!server_cert) {
    std::puts("setup failed: certtool could not make the server certificate");
    return 0;
  }
  std::vector<h2_test_peer::KeyFiles> keys;
  for (int i = 0; i < 2 * pairs; ++i) {
    auto k = h2_test_peer::make_ed25519_key(dir, "p" + std::to_string(i));
    if (!k) {
      std::puts("setup failed: certtool could not make a peer key");
      return 0;
    }
    keys.push_back(*k);
  }

  std::printf("pairs=%d rounds=%d server_workers=%d\n", pairs, rounds, kWorkers);
  std::printf("%-9s %10s %6s %12s %10s %10s %14s\n", "transport", "forwarded", "lost", "forwarded/s", "p50_us", "p99_us",
              "cpu_us/capsule");
  for (auto [mode, name] : {std::pair{TransportMode::H2Only, "HTTP/2"}, std::pair{TransportMode::H3Only, "HTTP/3"}}) {
    std::string problem;
    auto f = run(mode, pairs, rounds, *server_cert, keys, problem);
    if (!f) {
      std::printf("%-9s setup failed: %s\n", name, problem.c_str());
      continue;
    }
    std::printf("%-9s %10llu %6llu %12.0f %10.1f %10.1f %14.1f\n", name, static_cast<unsigned long long>(f->forwarded),
                static_cast<unsigned long long>(f->lost), f->elapsed > 0 ? static_cast<double>(f->forwarded) / f->elapsed : 0.0,
                f->p50, f->p99, f->forwarded ? f->cpu * 1e6 / static_cast<double>(f->forwarded) : 0.0);
  }
  return 0;
}
