// Signalling over HTTP/2 through an in-process super peer on loopback: N pairs of test peers
// exchange Offer and Answer capsules. Prints forwarded capsules per second, the forward latency
// (sender's write to the receiver's read) at p50 and p99, and the CPU time of the server's
// worker threads. Always exits 0; a setup problem is reported and the figures are skipped.
//
//   h2_signal_bench [pairs=4] [rounds=500]
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"

namespace asio = boost::asio;
using namespace orvanta_p2p::server;
using Clock = std::chrono::steady_clock;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;

namespace {

// Sizes the pool, the clock list and the barrier together; a pool with fewer threads than this
// would leave the barrier below waiting forever.
constexpr int kWorkers = 2;

// Both parameters are taken by value, so the coroutine frame owns them across each suspension; the
// caller passes temporaries, which references would outlive. The loop ends once accept yields
// nothing.
asio::awaitable<void> accept_loop(endpoint::ServerEndpoint ep, runtime::IncomingHandler handler) {
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    handler(std::move(*incoming));
  }
}

// The reading is a running total for the thread, so callers take the difference of two. The zeroed
// timespec makes a failed clock call read as 0.
double thread_cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Here the session is the round number, so an offer and its answer carry the same one.
common::Bytes capsule(uint64_t type, const std::array<uint8_t, 32>& src, const std::array<uint8_t, 32>& dst,
                      uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p;
  p.session_id = session;
  p.src_pk.bytes = src;
  p.dst_pk.bytes = dst;
  p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 7).to_v6_mapped(), 5000)});
  return orvanta_p2p_proto::encode_signaling_capsule(type, p);
}

int run(int pairs, int rounds) {
  // The process id in the name keeps runs going on at the same time out of each other's key files.
  auto dir = (std::filesystem::temp_directory_path() / ("orv-h2-bench-" + std::to_string(::getpid()))).string();
  // Declared ahead of the pool, so it is destroyed after it, and the directory goes away on every
  // return path. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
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
  // Pair i uses keys 2i and 2i+1, so 4 pairs need 8 keys.
  std::vector<h2_test_peer::KeyFiles> keys;
  for (int i = 0; i < 2 * pairs; ++i) {
    auto k = h2_test_peer::make_ed25519_key(dir, "p" + std::to_string(i));
    if (!k) {
      std::puts("setup failed: certtool could not make a peer key");
      return 0;
    }
    keys.push_back(*k);
  }

  asio::thread_pool pool(kWorkers);
  // The CPU clocks of the pool's threads: each thread takes one task while all are held.
  std::vector<clockid_t> clocks(kWorkers);
  {
    // With 2 workers the barrier expects 3 arrivals. A thread that took one task is blocked in it
    // and cannot take the other, so each clock slot belongs to a different thread. This thread
    // passes only after both slots are written. Shared ownership keeps the barrier alive for a
    // worker still leaving the wait when this block ends.
    auto sync = std::make_shared<std::barrier<>>(kWorkers + 1);
    for (int i = 0; i < kWorkers; ++i) {
      asio::post(pool, [&clocks, sync, i] {
        // The clock id lets the main thread read this worker's CPU time later, as long as the
        // worker has not ended.
        pthread_getcpuclockid(pthread_self(), &clocks[static_cast<std::size_t>(i)]);
        sync->arrive_and_wait();
      });
    }
    sync->arrive_and_wait();
  }

  ServerSettings s;
  s.cert = server_cert->pub;
  s.key = server_cert->key;
  // Port 0 lets the system pick a free port, which is read back from the listener after binding.
  s.listen = common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 0);
  s.proxy_ports.ranges = {{50000, 50009}};
  s.transport_mode = TransportMode::H2Only;
  auto bound = endpoint::ServerEndpoint::bind_on(pool.get_executor(), s, s.listen);
  if (!bound) {
    std::printf("setup failed: %s\n", bound.error().display().c_str());
    return 0;
  }
  // Optional, so that the handle can be dropped at the end while the pool still exists.
  std::optional<endpoint::ServerEndpoint> ep(std::move(*bound));
  uint16_t port = ep->lock()->tcp_listener->local_endpoint().port();
  PeerTable table;
  asio::co_spawn(pool, accept_loop(ep->clone(), lifecycle::lifecycle_handler(pool.get_executor(), table)),
                 asio::detached);

  struct Pair {
    std::unique_ptr<TestPeer> a, b;
    int32_t sa = -1, sb = -1;
  };
  std::vector<Pair> ps(static_cast<std::size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    auto& p = ps[static_cast<std::size_t>(i)];
    auto a = TestPeer::connect("127.0.0.1", port, {keys[2 * i].key, keys[2 * i].pub});
    auto b = TestPeer::connect("127.0.0.1", port, {keys[2 * i + 1].key, keys[2 * i + 1].pub});
    if (!a || !b) {
      std::puts("setup failed: a test peer could not connect");
      ep->close(0, {});
      return 0;
    }
    p.a = std::move(*a);
    p.b = std::move(*b);
    p.sa = p.a->open_signal(Millis(5000));
    p.sb = p.b->open_signal(Millis(5000));
    if (p.sa < 0 || p.sb < 0) {
      std::puts("setup failed: /signal was not accepted");
      ep->close(0, {});
      return 0;
    }
    // The measuring loop takes whatever capsule comes next without checking its type, so this
    // first one has to be consumed here.
    p.a->next_capsule(p.sa, Millis(5000));  // ObservedAddress
    p.b->next_capsule(p.sb, Millis(5000));
  }
  // Routes exist once the endpoint has seen every channel open.
  for (int i = 0; i < 400 && table.len() < static_cast<std::size_t>(2 * pairs); ++i)
    std::this_thread::sleep_for(Millis(5));

  // Baseline taken after connecting, so the handshakes' CPU time is left out of the result.
  std::vector<double> cpu0(kWorkers);
  for (int i = 0; i < kWorkers; ++i) cpu0[static_cast<std::size_t>(i)] = thread_cpu_seconds(clocks[static_cast<std::size_t>(i)]);
  std::atomic<uint64_t> forwarded{0}, lost{0};
  // One vector per pair, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(pairs));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    threads.emplace_back([&, i] {
      auto& p = ps[static_cast<std::size_t>(i)];
      auto& lat = latencies[static_cast<std::size_t>(i)];
      for (int r = 0; r < rounds; ++r) {
        // Built before the clock is read, so encoding is not part of the latency.
        auto offer = capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p.a->key(), p.b->key(), static_cast<uint64_t>(r));
        auto t0 = Clock::now();
        p.a->send(p.sa, offer.span());
        auto got = p.b->next_capsule(p.sb, Millis(2000));
        auto t1 = Clock::now();
        // A missing offer skips the answer too, so it counts as one loss although two capsules are
        // absent from the forwarded count.
        if (!got) {
          ++lost;
          continue;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++forwarded;
        auto answer = capsule(orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, p.b->key(), p.a->key(), static_cast<uint64_t>(r));
        auto t2 = Clock::now();
        p.b->send(p.sb, answer.span());
        auto back = p.a->next_capsule(p.sa, Millis(2000));
        auto t3 = Clock::now();
        if (!back) {
          ++lost;
          continue;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        ++forwarded;
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = 0;
  // Must run before the pool stops, since the clock ids refer to its live threads.
  for (int i = 0; i < kWorkers; ++i) cpu += thread_cpu_seconds(clocks[static_cast<std::size_t>(i)]) - cpu0[static_cast<std::size_t>(i)];

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Takes the lower neighbouring rank without interpolating. With 4 pairs, 500 rounds and no loss
  // there are 4000 samples: p99 gives 0.99 * 3999 = 3959.01, so index 3959. The empty check also
  // keeps size() - 1 from wrapping around.
  auto pct = [&](double q) {
    if (all.empty()) return 0.0;
    auto idx = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
    return all[idx];
  };
  std::printf("pairs=%d rounds=%d server_workers=%d\n", pairs, rounds, kWorkers);
  std::printf("forwarded_capsules=%llu lost=%llu elapsed_s=%.3f\n", static_cast<unsigned long long>(forwarded.load()),
              static_cast<unsigned long long>(lost.load()), elapsed);
  std::printf("forwarded_per_second=%.0f\n", elapsed > 0 ? static_cast<double>(forwarded.load()) / elapsed : 0.0);
  std::printf("forward_latency_us p50=%.1f p99=%.1f\n", pct(0.50), pct(0.99));
  std::printf("server_cpu_s=%.3f server_cpu_us_per_capsule=%.1f\n", cpu,
              forwarded.load() ? cpu * 1e6 / static_cast<double>(forwarded.load()) : 0.0);

  // The peers go first, then the endpoint closes, and the workers keep running for up to 2 seconds
  // while the table empties. Stopping the pool earlier would abandon that pending work.
  ps.clear();
  ep->close(0, {});
  for (int i = 0; i < 400 && table.len() > 0; ++i) std::this_thread::sleep_for(Millis(5));
  ep.reset();
  pool.stop();
  pool.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1; the default of 4 applies only when
  // the argument is absent.
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  return run(pairs, rounds);
}
