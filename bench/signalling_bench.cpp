// Signalling through an in-process super peer on loopback, over HTTP/2 and over HTTP/3: N pairs
// of test peers exchange Offer and Answer capsules, and each transport's figures are printed side
// by side. The test peers run in a child process, so that the server process holds the server
// alone: its worker threads' CPU time, and (with --strace, when strace is installed) its system
// calls, are the server's only.
//
// Closed loop: each pair sends an Offer, waits for it to arrive, answers, waits again; prints
// forwarded capsules per second, the forward latency (sender's write to the receiver's read) at
// p50 and p99 and the server's CPU time per capsule. Open loop (--rate): Offers leave on a fixed
// schedule whatever the server does, and the latency counts from the scheduled time, so a server
// that falls behind shows it. Without --rate, the open loop of every transport runs at a tenth of
// the first transport's closed-loop rate. Always exits 0; a setup problem is reported and that
// transport's figures are skipped.
//
//   signalling_bench [pairs=4] [rounds=500] [--window=1] [--rate=CAPSULES_PER_S] [--seconds=2]
//                    [--strace] [--workers=2] [--transport=both|h2|h3]
// --window=W: each closed-loop leg sends W capsules before it reads them.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "peer_process.hpp"
#include "signal_client.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace orvanta_p2p::server;
using Clock = std::chrono::steady_clock;
using h2_test_peer::Millis;

namespace {

struct Options {
  int pairs = 4;
  int rounds = 500;
  double rate = 0;  // open loop, capsules per second in total; 0: a tenth of the closed loop's
  double seconds = 2;
  bool strace = false;
  int workers = 2;
  int window = 1;  // capsules each closed-loop leg has in flight
  std::vector<TransportMode> transports = {TransportMode::H2Only, TransportMode::H3Only};
};

const char* transport_name(TransportMode m) { return m == TransportMode::H3Only ? "HTTP/3" : "HTTP/2"; }

using bench::Line;

common::Bytes capsule(uint64_t type, const std::array<uint8_t, 32>& src, const std::array<uint8_t, 32>& dst,
                      uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p;
  p.session_id = session;
  p.src_pk.bytes = src;
  p.dst_pk.bytes = dst;
  p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 7).to_v6_mapped(), 5000)});
  return orvanta_p2p_proto::encode_signaling_capsule(type, p);
}

std::optional<uint64_t> session_of(const std::vector<uint8_t>& wire) {
  common::BytesMut buf;
  buf.extend(wire);
  auto d = orvanta_p2p_proto::decode_peer_capsule(buf);
  if (!d) return std::nullopt;
  if (auto* o = std::get_if<orvanta_p2p_proto::OfferCapsule>(&d->capsule)) return o->payload.session_id;
  if (auto* a = std::get_if<orvanta_p2p_proto::AnswerCapsule>(&d->capsule)) return a->payload.session_id;
  return std::nullopt;
}

struct Latencies {
  std::vector<double> us;
  uint64_t forwarded = 0, lost = 0;
  double pct(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
  }
};

using Key = std::array<uint8_t, 32>;
using Wire = std::vector<uint8_t>;

// One peer with its /signal channel open and its ObservedAddress taken, whatever the transport.
struct Peer {
  Key key{};
  std::function<void(std::span<const uint8_t>)> send;
  std::function<std::optional<Wire>(Millis)> next;
  std::function<void()> pump;  // what the server sent (window updates), without blocking
  std::shared_ptr<void> keep;  // the transport's client
};

std::optional<Peer> h2_peer(uint16_t port, const h2_test_peer::KeyFiles& k) {
  auto made = h2_test_peer::TestPeer::connect("127.0.0.1", port, {k.key, k.pub});
  if (!made) return std::nullopt;
  std::shared_ptr<h2_test_peer::TestPeer> p = std::move(*made);
  int32_t s = p->open_signal(Millis(5000));
  if (s < 0 || !p->next_capsule(s, Millis(5000))) return std::nullopt;
  Peer out;
  out.key = p->key();
  out.send = [p, s](std::span<const uint8_t> b) { p->send(s, b); };
  out.next = [p, s](Millis t) { return p->next_capsule(s, t); };
  out.pump = [p] { p->pump(Millis(0)); };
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
  out.pump = [] {};  // a send returns once its bytes have left, acknowledgements included
  out.keep = c;
  return out;
}

struct Pair {
  Peer a, b;
};

// The child: on "connect <h2|h3> <port>" connects the pairs over that transport, then runs what
// the parent asks for and reports, until the next "connect" or "quit".
int client_main(Line& in, Line& out, const std::vector<h2_test_peer::KeyFiles>& keys, int pairs) {
  std::vector<Pair> ps;
  for (;;) {
    auto cmd = in.recv();
    if (!cmd || *cmd == "quit") return 0;
    std::istringstream is(*cmd);
    std::string kind;
    is >> kind;
    if (kind == "connect") {
      std::string transport;
      int port = 0;
      is >> transport >> port;
      ps.clear();
      auto connect = transport == "h3" ? h3_peer : h2_peer;
      for (int i = 0; i < pairs; ++i) {
        auto a = connect(static_cast<uint16_t>(port), keys[static_cast<std::size_t>(2 * i)]);
        auto b = connect(static_cast<uint16_t>(port), keys[static_cast<std::size_t>(2 * i + 1)]);
        if (!a || !b) break;
        ps.push_back({std::move(*a), std::move(*b)});
      }
      const bool all = ps.size() == static_cast<std::size_t>(pairs);
      out.send(all ? "ready" : "error a test peer could not connect or open /signal");
      continue;
    }
    std::vector<Latencies> lat(static_cast<std::size_t>(pairs));
    std::vector<std::thread> threads;
    auto t_start = Clock::now();
    if (kind == "closed") {
      int rounds = 0, window = 1;
      is >> rounds >> window;
      window = std::max(1, window);
      for (int i = 0; i < pairs; ++i) {
        threads.emplace_back([&, i, rounds, window] {
          auto& p = ps[static_cast<std::size_t>(i)];
          auto& l = lat[static_cast<std::size_t>(i)];
          std::vector<Clock::time_point> t0(static_cast<std::size_t>(window));
          // `window` capsules one way, all of them read, then as many back.
          auto leg = [&](Peer& from, Peer& to, uint64_t type, uint64_t base) {
            for (int k = 0; k < window; ++k) {
              auto c = capsule(type, from.key, to.key, base + static_cast<uint64_t>(k));
              t0[static_cast<std::size_t>(k)] = Clock::now();
              from.send(c.span());
            }
            for (int k = 0; k < window; ++k) {
              auto got = to.next(Millis(2000));
              auto t1 = Clock::now();
              if (!got) {
                l.lost += static_cast<uint64_t>(window - k);
                return;
              }
              auto id = session_of(*got);
              if (!id || *id < base || *id >= base + static_cast<uint64_t>(window)) continue;
              l.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0[*id - base]).count());
              ++l.forwarded;
            }
          };
          for (int r = 0; r < rounds; ++r) {
            const auto base = static_cast<uint64_t>(r) * static_cast<uint64_t>(window);
            leg(p.a, p.b, orvanta_p2p_proto::OFFER_CAPSULE_TYPE, base);
            leg(p.b, p.a, orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, base);
          }
        });
      }
    } else if (kind == "open") {
      double rate = 0, seconds = 0;
      is >> rate >> seconds;
      // Each pair sends Offers from a to b at its share of the rate, from one thread, while
      // another takes them off b; the latency counts from each Offer's write.
      const double per_pair = rate / pairs;
      const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_pair));
      const auto total = static_cast<uint64_t>(per_pair * seconds);
      for (int i = 0; i < pairs; ++i) {
        auto sent_at = std::make_shared<std::vector<std::atomic<int64_t>>>(total);
        auto sent = std::make_shared<std::atomic<uint64_t>>(0);
        // Spread the pairs' schedules over one interval.
        const auto start = Clock::now() + std::chrono::milliseconds(10) + interval * i / pairs;
        threads.emplace_back([&, i, sent_at, sent, start] {
          auto& p = ps[static_cast<std::size_t>(i)];
          for (uint64_t n = 0; n < total; ++n) {
            std::this_thread::sleep_until(start + interval * static_cast<int64_t>(n));
            auto offer = capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p.a.key, p.b.key, n);
            (*sent_at)[n].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            sent->store(n + 1, std::memory_order_release);
            p.a.send(offer.span());
            p.a.pump();
          }
        });
        threads.emplace_back([&, i, sent_at, sent, start] {
          auto& p = ps[static_cast<std::size_t>(i)];
          auto& l = lat[static_cast<std::size_t>(i)];
          const auto end = start + interval * static_cast<int64_t>(total) + std::chrono::seconds(2);
          while (l.forwarded < total && Clock::now() < end) {
            auto got = p.b.next(Millis(10));
            if (!got) continue;
            auto t = Clock::now().time_since_epoch().count();
            auto id = session_of(*got);
            if (!id || *id >= sent->load(std::memory_order_acquire)) continue;
            l.us.push_back(static_cast<double>(t - (*sent_at)[*id].load(std::memory_order_relaxed)) / 1000.0);
            ++l.forwarded;
          }
          l.lost = total - l.forwarded;
        });
      }
    } else {
      return 1;
    }
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t_start).count();
    Latencies all;
    for (auto& l : lat) {
      all.us.insert(all.us.end(), l.us.begin(), l.us.end());
      all.forwarded += l.forwarded;
      all.lost += l.lost;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "result %llu %llu %.6f %.1f %.1f", static_cast<unsigned long long>(all.forwarded),
                  static_cast<unsigned long long>(all.lost), elapsed, all.pct(0.5), all.pct(0.99));
    out.send(buf);
  }
}

double thread_cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

asio::awaitable<void> accept_loop(endpoint::ServerEndpoint ep, runtime::IncomingHandler handler) {
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    handler(std::move(*incoming));
  }
}

// strace attached to this process for one phase: the system calls of the server's threads.
struct Strace {
  pid_t pid = -1;
  std::string file;
  bool start(const std::string& dir) {
    if (::access("/usr/bin/strace", X_OK) != 0) return false;
    file = dir + "/strace.txt";
    std::string self = std::to_string(::getpid());
    std::vector<std::string> args = {"/usr/bin/strace", "-c", "-f", "-q", "-o", file, "-p", self};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    std::this_thread::sleep_for(Millis(700));  // attaching to every thread
    return true;
  }
  // Calls by name.
  std::map<std::string, uint64_t> stop() {
    std::map<std::string, uint64_t> out;
    if (pid < 0) return out;
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream is(line);
      double pct = 0, secs = 0;
      uint64_t usecs = 0, calls = 0;
      std::string rest;
      if (!(is >> pct >> secs >> usecs >> calls)) continue;
      std::vector<std::string> words;
      while (is >> rest) words.push_back(rest);
      if (words.empty()) continue;
      out[words.back()] = calls;
    }
    return out;
  }
};

struct Result {
  uint64_t forwarded = 0, lost = 0;
  double elapsed = 0, p50 = 0, p99 = 0, cpu = 0;
};

// What one transport gave: the closed loop, the open loop and the system calls per capsule of a
// second closed loop under strace, each when it ran.
struct Figures {
  std::string problem;
  std::optional<Result> closed, open;
  double offered = 0;
  std::optional<std::map<std::string, double>> syscalls;
};

// The server in `mode` as its main sets it up (one io_context run by the worker threads) with the
// child's pairs connected over that transport; `rate` is the open loop's, 0 for a tenth of this
// closed loop's, which is then given back.
Figures run_transport(const Options& o, TransportMode mode, const h2_test_peer::KeyFiles& server_cert, Line& to,
                      Line& from, double& rate, const std::string& dir) {
  Figures f;
  asio::io_context io(o.workers);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < o.workers; ++i) workers.emplace_back([&io] { io.run(); });
  // The CPU clocks of the pool's threads: each thread takes one task while all are held.
  std::vector<clockid_t> clocks(static_cast<std::size_t>(o.workers));
  {
    auto sync = std::make_shared<std::barrier<>>(o.workers + 1);
    for (int i = 0; i < o.workers; ++i) {
      asio::post(io, [&clocks, sync, i] {
        pthread_getcpuclockid(pthread_self(), &clocks[static_cast<std::size_t>(i)]);
        sync->arrive_and_wait();
      });
    }
    sync->arrive_and_wait();
  }
  struct Stop {
    asio::io_context& io;
    std::vector<std::thread>& workers;
    ~Stop() {
      io.stop();
      for (auto& t : workers) t.join();
    }
  } stop{io, workers};
  auto server_cpu = [&] {
    double cpu = 0;
    for (auto c : clocks) cpu += thread_cpu_seconds(c);
    return cpu;
  };

  ServerSettings s;
  s.cert = server_cert.pub;
  s.key = server_cert.key;
  s.listen = common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 0);
  s.proxy_ports.ranges = {{50000, 50009}};
  s.transport_mode = mode;
  auto bound = endpoint::ServerEndpoint::bind_on(io.get_executor(), s, s.listen);
  if (!bound) {
    f.problem = bound.error().display();
    return f;
  }
  std::optional<endpoint::ServerEndpoint> ep(std::move(*bound));
  const uint16_t port = ep->lock()->settings->listen.port;
  PeerTable table;
  asio::co_spawn(io, accept_loop(ep->clone(), lifecycle::lifecycle_handler(io.get_executor(), table)),
                 asio::detached);
  struct Shutdown {
    std::optional<endpoint::ServerEndpoint>& ep;
    PeerTable& table;
    ~Shutdown() {
      ep->close(0, {});
      for (int i = 0; i < 400 && table.len() > 0; ++i) std::this_thread::sleep_for(Millis(5));
      ep.reset();
    }
  } shutdown{ep, table};

  to.send(std::string("connect ") + (mode == TransportMode::H3Only ? "h3 " : "h2 ") + std::to_string(port));
  auto ready = from.recv();
  if (!ready || *ready != "ready") {
    f.problem = ready ? ready->substr(ready->rfind("error ", 0) == 0 ? 6 : 0) : "the test peers' process ended";
    return f;
  }
  // Routes exist once the endpoint has seen every channel open.
  for (int i = 0; i < 400 && table.len() < static_cast<std::size_t>(2 * o.pairs); ++i) {
    std::this_thread::sleep_for(Millis(5));
  }

  auto phase = [&](const std::string& cmd) -> std::optional<Result> {
    double cpu0 = server_cpu();
    to.send(cmd);
    auto line = from.recv();
    double cpu1 = server_cpu();
    if (!line || line->rfind("result ", 0) != 0) return std::nullopt;
    Result r;
    std::istringstream is(line->substr(7));
    is >> r.forwarded >> r.lost >> r.elapsed >> r.p50 >> r.p99;
    r.cpu = cpu1 - cpu0;
    return r;
  };

  f.closed = phase("closed " + std::to_string(o.rounds) + " " + std::to_string(o.window));
  if (!f.closed) {
    f.problem = "the closed loop failed";
    return f;
  }
  if (rate <= 0 && f.closed->elapsed > 0) rate = static_cast<double>(f.closed->forwarded) / f.closed->elapsed / 10;
  if (rate > 0) {
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "open %.1f %.3f", rate, o.seconds);
    f.offered = rate;
    f.open = phase(cmd);
  }
  if (o.strace) {
    Strace st;
    if (st.start(dir)) {
      auto r = phase("closed " + std::to_string(std::max(50, o.rounds / 4)) + " " + std::to_string(o.window));
      auto calls = st.stop();
      if (r && r->forwarded) {
        calls.erase("total");
        std::map<std::string, double> per;
        double total = 0;
        for (auto& [name, n] : calls) {
          const double each = static_cast<double>(n) / static_cast<double>(r->forwarded);
          total += each;
          if (each >= 0.01) per[name] = each;
        }
        per["total"] = total;
        f.syscalls = std::move(per);
      }
    }
  }
  return f;
}

int run(const Options& o) {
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
  for (int i = 0; i < 2 * o.pairs; ++i) {
    auto k = h2_test_peer::make_ed25519_key(dir, "p" + std::to_string(i));
    if (!k) {
      std::puts("setup failed: certtool could not make a peer key");
      return 0;
    }
    keys.push_back(*k);
  }

  // The child is forked before any thread exists.
  auto peers = bench::PeerProcess::fork([&](Line& in, Line& out) { return client_main(in, out, keys, o.pairs); });
  if (!peers) {
    std::puts("setup failed: no child process for the test peers");
    return 0;
  }
  double rate = o.rate;
  std::vector<Figures> figures;
  for (auto mode : o.transports) {
    figures.push_back(run_transport(o, mode, *server_cert, peers->to, peers->from, rate, dir));
  }

  std::printf("pairs=%d rounds=%d server_workers=%d window=%d\n", o.pairs, o.rounds, o.workers, o.window);
  std::printf("%-12s %-9s %10s %6s %12s %10s %10s %14s\n", "loop", "transport", "forwarded", "lost", "forwarded/s",
              "p50_us", "p99_us", "cpu_us/capsule");
  auto row = [](const char* loop, const char* name, const Result& r) {
    std::printf("%-12s %-9s %10llu %6llu %12.0f %10.1f %10.1f %14.2f\n", loop, name,
                static_cast<unsigned long long>(r.forwarded), static_cast<unsigned long long>(r.lost),
                r.elapsed > 0 ? static_cast<double>(r.forwarded) / r.elapsed : 0.0, r.p50, r.p99,
                r.forwarded ? r.cpu * 1e6 / static_cast<double>(r.forwarded) : 0.0);
  };
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const char* name = transport_name(o.transports[i]);
    if (figures[i].closed) {
      row("closed", name, *figures[i].closed);
    } else {
      std::printf("%-12s %-9s failed: %s\n", "closed", name, figures[i].problem.c_str());
    }
  }
  for (std::size_t i = 0; i < figures.size(); ++i) {
    if (!figures[i].open) continue;
    char loop[32];
    std::snprintf(loop, sizeof loop, "open@%.0f/s", figures[i].offered);
    row(loop, transport_name(o.transports[i]), *figures[i].open);
  }
  if (o.strace) {
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const char* name = transport_name(o.transports[i]);
      if (!figures[i].syscalls) {
        std::printf("syscalls_per_capsule %s: strace is not available or the run failed\n", name);
        continue;
      }
      std::printf("syscalls_per_capsule %s: total=%.2f", name, (*figures[i].syscalls)["total"]);
      for (auto& [call, n] : *figures[i].syscalls)
        if (call != "total") std::printf(" %s=%.2f", call.c_str(), n);
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rate=", 0) == 0) {
      o.rate = std::atof(a.c_str() + 7);
    } else if (a.rfind("--seconds=", 0) == 0) {
      o.seconds = std::max(0.1, std::atof(a.c_str() + 10));
    } else if (a.rfind("--workers=", 0) == 0) {
      o.workers = std::max(1, std::atoi(a.c_str() + 10));
    } else if (a.rfind("--window=", 0) == 0) {
      o.window = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--transport=", 0) == 0) {
      const std::string t = a.substr(12);
      if (t == "h2") {
        o.transports = {TransportMode::H2Only};
      } else if (t == "h3") {
        o.transports = {TransportMode::H3Only};
      }
    } else if (a == "--strace") {
      o.strace = true;
    } else if (positional == 0) {
      o.pairs = std::max(1, std::atoi(a.c_str()));
      ++positional;
    } else if (positional == 1) {
      o.rounds = std::max(1, std::atoi(a.c_str()));
      ++positional;
    }
  }
  return run(o);
}
