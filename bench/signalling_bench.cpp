// Signalling through an in-process super peer on loopback, over HTTP/2 and over HTTP/3: N pairs
// of test peers exchange Offer and Answer capsules, and each transport's figures are printed side
// by side. The test peers run in a child process, so that the server process holds the server
// alone: its worker threads' CPU time, and (with --strace, when strace is installed) its system
// calls, are the server's only.
//
// Closed loop: each pair sends an Offer, waits for it to arrive, answers, waits again; prints
// forwarded capsules per second, the forward latency (sender's write to the receiver's read) at
// p50 and p99, the server's CPU time per capsule and the peers' (which shows whose cores set the
// rate). Open loop (--rate): Offers leave on a fixed schedule whatever the server does, and the
// latency counts from the scheduled time, so a server that falls behind shows it; a second line
// splits it into the sender's lateness, its write, and the rest (the server's forward and the
// receiver's read), with each part's mean over the slowest 1%, which says whose the tail is.
// Without --rate, the open loop of every transport runs at a tenth of the first transport's
// closed-loop rate. Always exits 0; a setup problem is reported and that
// transport's figures are skipped.
//
//   signalling_bench [pairs=4] [rounds=500] [--window=64] [--rate=CAPSULES_PER_S] [--seconds=2]
//                    [--strace] [--workers=2] [--transport=both|h2|h3] [--peer-window=BYTES]
//                    [--plain-threads]
// The server's workers run in the program's WorkerPool (threads the load does not need wait
// outside the runtime); --plain-threads runs them as plain threads that all wait inside it.
// --window=W: each closed-loop leg sends W capsules before it reads them (64 by default, which
// measures the rate a few busy pairs reach; 1 shows the cost of a capsule that travels alone).
// --peer-window=BYTES: the peers' stream and connection receive windows (HTTP/2 SETTINGS and
// WINDOW_UPDATE; QUIC initial max_stream_data and max_data). With the HTTP/2 defaults (64 KiB) a
// peer that lags a few milliseconds behind stops the server's writer, and its queue of 100
// capsules then drops the oldest; larger windows let the server's socket absorb the lag.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "orvanta-p2p/util/worker_pool.hpp"
#include "peer_process.hpp"
#include "signal_client.hpp"

extern char** environ;

// Allocations through operator new in this process; the test peers run in another, so those
// counted during a phase are the server's.
#include "alloc_count.hpp"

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
  int window = 64;  // capsules each closed-loop leg has in flight
  uint32_t peer_window = 0;  // the peers' receive windows (stream and connection); 0: the defaults
  std::vector<TransportMode> transports = {TransportMode::H2Only, TransportMode::H3Only};
  bool plain_threads = false;  // the workers as plain threads instead of the program's WorkerPool
};

const char* transport_name(TransportMode m) { return m == TransportMode::H3Only ? "HTTP/3" : "HTTP/2"; }

using bench::Line;

// Offers a late open-loop sender puts in one write.
constexpr int kBurst = 16;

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

// Where one open-loop Offer's latency went: the sender's lateness (its thread woke after the
// scheduled time), its write (until the write returned, the packet on its way), and the rest: the
// server's forward and the receiver's read.
struct Parts {
  double late = 0, write = 0, rest = 0;
  // The rest split at the kernel's arrival stamp on the receiver's socket, when the transport has
  // one: the server's part (with the way through loopback) and the receiver's (its wake-up and
  // read). -1 without a stamp.
  double server = -1, receiver = -1;
};

struct Latencies {
  std::vector<double> us;
  std::vector<Parts> parts;  // open loop, in the order of `us` before it is sorted
  uint64_t forwarded = 0, lost = 0;
  Clock::time_point last{};  // of the last capsule taken
  double pct(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
  }
};

// " late p50 p99 write p50 p99 rest p50 p99 tail late write rest" for an open loop's Offers: each
// part's median and 99th percentile, then the mean of each part over the slowest 1% (which part
// makes the tail); then, when the receivers' datagrams carried arrival stamps, " server p50 p99
// receiver p50 p99 tail server receiver" for the rest split at the stamp. Empty without parts.
std::string breakdown(const Latencies& l) {
  if (l.parts.empty() || l.parts.size() != l.us.size()) return {};
  auto pct = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::vector<double> late, write, rest, server, receiver;
  for (const auto& p : l.parts) {
    late.push_back(p.late);
    write.push_back(p.write);
    rest.push_back(p.rest);
    if (p.server >= 0) {
      server.push_back(p.server);
      receiver.push_back(p.receiver);
    }
  }
  std::vector<std::size_t> order(l.us.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return l.us[a] > l.us[b]; });
  const std::size_t tail = std::max<std::size_t>(1, order.size() / 100);
  Parts sum{0, 0, 0, 0, 0};
  std::size_t split = 0;
  for (std::size_t i = 0; i < tail; ++i) {
    const Parts& p = l.parts[order[i]];
    sum.late += p.late;
    sum.write += p.write;
    sum.rest += p.rest;
    if (p.server >= 0) {
      sum.server += p.server;
      sum.receiver += p.receiver;
      ++split;
    }
  }
  const auto n = static_cast<double>(tail);
  char buf[256];
  std::snprintf(buf, sizeof buf, " %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f", pct(late, 0.5), pct(late, 0.99),
                pct(write, 0.5), pct(write, 0.99), pct(rest, 0.5), pct(rest, 0.99), sum.late / n, sum.write / n,
                sum.rest / n);
  std::string out = buf;
  // Only when most Offers had a stamp.
  if (server.size() * 2 > l.parts.size() && split * 2 > tail) {
    const auto m = static_cast<double>(split);
    std::snprintf(buf, sizeof buf, " %.1f %.1f %.1f %.1f %.1f %.1f", pct(server, 0.5), pct(server, 0.99),
                  pct(receiver, 0.5), pct(receiver, 0.99), sum.server / m, sum.receiver / m);
    out += buf;
  }
  return out;
}

// CPU time of the whole process, all threads, user and system.
double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The process's CPU time split into user and kernel, and its context switches: a server that
// waits for each capsule pays its wake-ups in the kernel and in switches, not in its own code.
struct Usage {
  double user = 0, sys = 0;
  uint64_t switches = 0;  // voluntary (waits) and involuntary
  static Usage now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {sec(ru.ru_utime), sec(ru.ru_stime), static_cast<uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw)};
  }
};

using Key = std::array<uint8_t, 32>;
using Wire = std::vector<uint8_t>;

// One peer with its /signal channel open and its ObservedAddress taken, whatever the transport.
struct Peer {
  Key key{};
  std::function<void(std::span<const uint8_t>)> send;
  std::function<std::optional<Wire>(Millis)> next;
  // When the datagram that completed the capsule `next` last gave reached the receiver's socket,
  // on the steady clock in nanoseconds; 0 when the transport gives no stamp.
  std::function<int64_t()> arrival = [] { return int64_t(0); };
  std::function<void()> pump;  // what the server sent (acknowledgements, window updates), without blocking
  std::shared_ptr<void> keep;  // the transport's client
};

// `window`: the receive windows of a stream and of the connection, 0 for the client's defaults.
std::optional<Peer> h2_peer(uint16_t port, const h2_test_peer::KeyFiles& k, uint32_t window) {
  h2_test_peer::PeerOptions po{k.key, k.pub};
  if (window) {
    po.initial_window = window;
    po.connection_window = static_cast<int32_t>(window);
  }
  auto made = h2_test_peer::TestPeer::connect("127.0.0.1", port, po);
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

std::optional<Peer> h3_peer(uint16_t port, const h2_test_peer::KeyFiles& k, uint32_t window) {
  quic_test_peer::ClientConfig cfg;
  cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(port));
  cfg.key = quic_test_peer::KeyChoice{quic_test_peer::KeyChoice::Kind::File, k.key};
  if (window) {
    cfg.max_stream_data = window;
    cfg.max_data = window;
  }
  auto made = quic_test_peer::SignalClient::connect(cfg, Millis(5000));
  if (!made) return std::nullopt;
  std::shared_ptr<quic_test_peer::SignalClient> c = std::move(*made);
  if (c->open_signal(Millis(5000)) != 200 || !c->next_capsule(Millis(5000)) || !c->key()) return std::nullopt;
  Peer out;
  out.key = *c->key();
  out.send = [c](std::span<const uint8_t> b) { c->send(b); };
  auto arrived = std::make_shared<int64_t>(0);
  out.next = [c, arrived](Millis t) -> std::optional<Wire> {
    auto got = c->next_capsule(t);
    if (!got) return std::nullopt;
    *arrived = got->arrived;
    return std::move(got->wire);
  };
  // The kernel stamps on the real-time clock.
  out.arrival = [arrived] {
    if (*arrived == 0) return int64_t(0);
    timespec rt{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &rt);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t offset = (int64_t(rt.tv_sec) - int64_t(mono.tv_sec)) * 1'000'000'000 + (rt.tv_nsec - mono.tv_nsec);
    return *arrived - offset;
  };
  // What the server sent (acknowledgements, window updates) is read without waiting, and the
  // client's timers run, as a peer's event loop would do: a sender that left them unread kept
  // every packet in flight until its congestion window stopped it, took RTT samples as late as
  // it read, and never ran its loss timers.
  out.pump = [c] { c->quic().run_for(Millis(0)); };
  out.keep = c;
  return out;
}

struct Pair {
  Peer a, b;
};

// The child: on "connect <h2|h3> <port>" connects the pairs over that transport, then runs what
// the parent asks for and reports, until the next "connect" or "quit".
int client_main(Line& in, Line& out, const std::vector<h2_test_peer::KeyFiles>& keys, int pairs,
                uint32_t peer_window) {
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
        auto a = connect(static_cast<uint16_t>(port), keys[static_cast<std::size_t>(2 * i)], peer_window);
        auto b = connect(static_cast<uint16_t>(port), keys[static_cast<std::size_t>(2 * i + 1)], peer_window);
        if (!a || !b) break;
        ps.push_back({std::move(*a), std::move(*b)});
      }
      const bool all = ps.size() == static_cast<std::size_t>(pairs);
      out.send(all ? "ready" : "error a test peer could not connect or open /signal");
      continue;
    }
    std::vector<Latencies> lat(static_cast<std::size_t>(pairs));
    std::vector<std::thread> threads;
    const double cpu_start = process_cpu_seconds();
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
      // another takes them off b; the latency counts from each Offer's scheduled time.
      const double per_pair = rate / pairs;
      const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_pair));
      const auto total = static_cast<uint64_t>(per_pair * seconds);
      for (int i = 0; i < pairs; ++i) {
        auto sent_at = std::make_shared<std::vector<std::atomic<int64_t>>>(total);
        // When the write carrying each Offer began and when it returned: what the sender's own
        // lateness and its write took, apart from the rest (the server and the receiver).
        auto began = std::make_shared<std::vector<std::atomic<int64_t>>>(total);
        auto left = std::make_shared<std::vector<std::atomic<int64_t>>>(total);
        auto sent = std::make_shared<std::atomic<uint64_t>>(0);
        // Spread the pairs' schedules over one interval.
        const auto start = Clock::now() + std::chrono::milliseconds(10) + interval * i / pairs;
        threads.emplace_back([&, i, sent_at, began, left, sent, start] {
          // A sleep ends up to the thread's timer slack (50 us by default) after its time: every
          // Offer would leave that late, whatever the server.
          ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
          auto& p = ps[static_cast<std::size_t>(i)];
          std::vector<uint8_t> due;
          for (uint64_t n = 0; n < total;) {
            std::this_thread::sleep_until(start + interval * static_cast<int64_t>(n));
            // The Offers whose time has come leave now, up to kBurst in one write: a sender that
            // fell behind catches up as a peer would, instead of paying a write per Offer, and
            // stays well below the 100 capsules a target's queue holds. Each is stamped with its
            // scheduled time, so that the delay shows in the latency.
            const auto now = Clock::now();
            due.clear();
            const uint64_t first = n;
            for (int k = 0; k < kBurst && n < total && start + interval * static_cast<int64_t>(n) <= now; ++k, ++n) {
              auto offer = capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p.a.key, p.b.key, n);
              due.insert(due.end(), offer.data(), offer.data() + offer.size());
              const auto at = start + interval * static_cast<int64_t>(n);
              (*sent_at)[n].store(at.time_since_epoch().count(), std::memory_order_relaxed);
            }
            for (uint64_t k = first; k < n; ++k)
              (*began)[k].store(now.time_since_epoch().count(), std::memory_order_relaxed);
            sent->store(n, std::memory_order_release);
            p.a.send(due);
            p.a.pump();
            const auto done = Clock::now().time_since_epoch().count();
            for (uint64_t k = first; k < n; ++k) (*left)[k].store(done, std::memory_order_relaxed);
          }
        });
        threads.emplace_back([&, i, sent_at, began, left, sent, start] {
          auto& p = ps[static_cast<std::size_t>(i)];
          auto& l = lat[static_cast<std::size_t>(i)];
          const auto end = start + interval * static_cast<int64_t>(total) + std::chrono::seconds(2);
          while (l.forwarded < total && Clock::now() < end) {
            auto got = p.b.next(Millis(10));
            if (!got) continue;
            auto t = Clock::now().time_since_epoch().count();
            auto id = session_of(*got);
            if (!id || *id >= sent->load(std::memory_order_acquire)) continue;
            const int64_t at = (*sent_at)[*id].load(std::memory_order_relaxed);
            l.us.push_back(static_cast<double>(t - at) / 1000.0);
            // The write may still be returning when the Offer arrives: its end counts as now then.
            const int64_t b = (*began)[*id].load(std::memory_order_relaxed);
            int64_t e = (*left)[*id].load(std::memory_order_relaxed);
            if (e == 0 || e > t) e = t;
            Parts part{static_cast<double>(b - at) / 1000.0, static_cast<double>(e - b) / 1000.0,
                       static_cast<double>(t - e) / 1000.0};
            if (const int64_t in = p.b.arrival(); in >= e && in <= t) {
              part.server = static_cast<double>(in - e) / 1000.0;
              part.receiver = static_cast<double>(t - in) / 1000.0;
            }
            l.parts.push_back(part);
            ++l.forwarded;
            l.last = Clock::now();
          }
          l.lost = total - l.forwarded;
        });
      }
    } else {
      return 1;
    }
    for (auto& t : threads) t.join();
    // Until the last capsule arrived: the wait for lost ones is not part of the rate.
    auto t_end = Clock::now();
    if (kind == "open") {
      t_end = t_start;
      for (auto& l : lat) t_end = std::max(t_end, l.last);
    }
    double elapsed = std::chrono::duration<double>(t_end - t_start).count();
    Latencies all;
    for (auto& l : lat) {
      all.us.insert(all.us.end(), l.us.begin(), l.us.end());
      all.parts.insert(all.parts.end(), l.parts.begin(), l.parts.end());
      all.forwarded += l.forwarded;
      all.lost += l.lost;
    }
    const std::string where = breakdown(all);
    char buf[256];
    std::snprintf(buf, sizeof buf, "result %llu %llu %.6f %.1f %.1f %.6f",
                  static_cast<unsigned long long>(all.forwarded), static_cast<unsigned long long>(all.lost), elapsed,
                  all.pct(0.5), all.pct(0.99), process_cpu_seconds() - cpu_start);
    out.send(buf + where);
  }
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
  double peers_cpu = 0;  // the test peers' process
  uint64_t allocations = 0;  // the server's, through operator new
  double user = 0, sys = 0;  // the server's CPU time in its own code and in the kernel
  uint64_t switches = 0;     // the server's context switches
  // Open loop: p50 and p99 of the sender's lateness, its write and the rest, then their means over
  // the slowest 1% (see `breakdown`).
  std::optional<std::array<double, 9>> parts;
  std::optional<std::array<double, 6>> split;  // the rest's server and receiver parts, likewise
};

// System calls per forwarded capsule by name, with their sum as "total".
using Syscalls = std::map<std::string, double>;

// What one transport gave: the closed loop, the open loop and the system calls per capsule of a
// shorter closed loop and of an open loop under strace, each when it ran.
struct Figures {
  std::string problem;
  std::optional<Result> closed, open;
  double offered = 0;
  std::optional<Syscalls> closed_syscalls, open_syscalls;
};

// The server in `mode` as its main sets it up (one io_context run by the worker threads) with the
// child's pairs connected over that transport; `rate` is the open loop's, 0 for a tenth of this
// closed loop's, which is then given back.
Figures run_transport(const Options& o, TransportMode mode, const h2_test_peer::KeyFiles& server_cert, Line& to,
                      Line& from, double& rate, const std::string& dir) {
  Figures f;
  asio::io_context io(o.workers);
  auto work = asio::make_work_guard(io);
  // The program's pool parks the threads the load does not need; plain threads all wait inside
  // the runtime, which then hands every event on to another thread.
  std::optional<orvanta_p2p::util::WorkerPool> pool;
  std::vector<std::thread> workers;
  if (o.plain_threads) {
    for (int i = 0; i < o.workers; ++i) workers.emplace_back([&io] { io.run(); });
  } else {
    pool.emplace(io, static_cast<unsigned>(o.workers));
  }
  struct Stop {
    asio::io_context& io;
    std::optional<orvanta_p2p::util::WorkerPool>& pool;
    std::vector<std::thread>& workers;
    ~Stop() {
      if (pool) pool->release();
      io.stop();
      if (pool) pool->join();
      for (auto& t : workers) t.join();
    }
  } stop{io, pool, workers};
  // The process holds the server alone (the peers run in the child, and this thread only waits
  // for the child's lines), so its CPU time is the server's, the pool's load watch included.
  auto server_cpu = [] { return process_cpu_seconds(); };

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
    const Usage use0 = Usage::now();
    const uint64_t allocs0 = bench::allocations();
    to.send(cmd);
    auto line = from.recv();
    double cpu1 = server_cpu();
    const Usage use1 = Usage::now();
    const uint64_t allocs1 = bench::allocations();
    if (!line || line->rfind("result ", 0) != 0) return std::nullopt;
    Result r;
    std::istringstream is(line->substr(7));
    is >> r.forwarded >> r.lost >> r.elapsed >> r.p50 >> r.p99 >> r.peers_cpu;
    std::array<double, 9> parts{};
    if (std::all_of(parts.begin(), parts.end(), [&](double& v) { return static_cast<bool>(is >> v); })) {
      r.parts = parts;
      std::array<double, 6> split{};
      if (std::all_of(split.begin(), split.end(), [&](double& v) { return static_cast<bool>(is >> v); })) r.split = split;
    }
    r.cpu = cpu1 - cpu0;
    r.allocations = allocs1 - allocs0;
    r.user = use1.user - use0.user;
    r.sys = use1.sys - use0.sys;
    r.switches = use1.switches - use0.switches;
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
  // System calls per capsule of one phase under strace.
  auto traced = [&](const std::string& cmd) -> std::optional<Syscalls> {
    Strace st;
    if (!st.start(dir)) return std::nullopt;
    auto r = phase(cmd);
    auto calls = st.stop();
    if (!r || !r->forwarded) return std::nullopt;
    calls.erase("total");
    Syscalls per;
    double total = 0;
    for (auto& [name, n] : calls) {
      const double each = static_cast<double>(n) / static_cast<double>(r->forwarded);
      total += each;
      if (each >= 0.01) per[name] = each;
    }
    per["total"] = total;
    return per;
  };
  if (o.strace) {
    f.closed_syscalls =
        traced("closed " + std::to_string(std::max(50, o.rounds / 4)) + " " + std::to_string(o.window));
    if (rate > 0) {
      char cmd[96];
      std::snprintf(cmd, sizeof cmd, "open %.1f %.3f", rate, std::min(o.seconds, 1.0));
      f.open_syscalls = traced(cmd);
    }
  }
  return f;
}

int run(const Options& o) {
  const bench::TempDir temp("orv-signal-bench-");
  const std::string& dir = temp.path;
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
  auto peers = bench::PeerProcess::fork(
      [&](Line& in, Line& out) { return client_main(in, out, keys, o.pairs, o.peer_window); });
  if (!peers) {
    std::puts("setup failed: no child process for the test peers");
    return 0;
  }
  double rate = o.rate;
  std::vector<Figures> figures;
  for (auto mode : o.transports) {
    figures.push_back(run_transport(o, mode, *server_cert, peers->to, peers->from, rate, dir));
  }

  std::printf("pairs=%d rounds=%d server_workers=%d (%s) window=%d peer_window=%s\n", o.pairs, o.rounds, o.workers,
              o.plain_threads ? "plain threads" : "WorkerPool", o.window,
              o.peer_window ? std::to_string(o.peer_window).c_str() : "default");
  // The peers' side: when it uses its cores fully, the rate is theirs, not the server's.
  std::printf("%-12s %-9s %10s %6s %12s %10s %10s %14s %11s %14s %12s %15s %8s %8s %9s\n", "loop", "transport",
              "forwarded", "lost", "forwarded/s", "p50_us", "p99_us", "cpu_us/capsule", "peers_cpu_s",
              "peers_us/capsule", "server_busy", "allocs/capsule", "user_us", "sys_us", "switches");
  auto row = [&o](const char* loop, const char* name, const Result& r) {
    const double f = r.forwarded ? static_cast<double>(r.forwarded) : 1.0;
    std::printf("%-12s %-9s %10llu %6llu %12.0f %10.1f %10.1f %14.2f %11.3f %14.2f %11.0f%% %15.2f %8.2f %8.2f %9.2f\n",
                loop, name, static_cast<unsigned long long>(r.forwarded), static_cast<unsigned long long>(r.lost),
                r.elapsed > 0 ? static_cast<double>(r.forwarded) / r.elapsed : 0.0, r.p50, r.p99, r.cpu * 1e6 / f,
                r.peers_cpu, r.peers_cpu * 1e6 / f, r.elapsed > 0 ? 100.0 * r.cpu / (r.elapsed * o.workers) : 0.0,
                static_cast<double>(r.allocations) / f, r.user * 1e6 / f, r.sys * 1e6 / f,
                static_cast<double>(r.switches) / f);
  };
  std::printf("(peers_cpu_s, peers_us/capsule: the test peers' process; server_busy: %% of %d workers; "
              "allocs/capsule: the server's operator new calls; user_us, sys_us: the server's CPU time per "
              "capsule in its own code and in the kernel; switches: its context switches per capsule)\n",
              o.workers);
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
  // Where the open loop's latency went: the peers' sender (its lateness, its write) or the rest
  // (the server's forward and the receiver's read).
  for (std::size_t i = 0; i < figures.size(); ++i) {
    if (!figures[i].open || !figures[i].open->parts) continue;
    const auto& p = *figures[i].open->parts;
    std::printf("open %s where (us): sender_late p50=%.1f p99=%.1f  write p50=%.1f p99=%.1f  "
                "server+receiver p50=%.1f p99=%.1f  slowest 1%% mean: late=%.1f write=%.1f server+receiver=%.1f\n",
                transport_name(o.transports[i]), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
    if (const auto& s = figures[i].open->split) {
      std::printf("open %s server+receiver split at the receiver socket's arrival stamp (us): server p50=%.1f "
                  "p99=%.1f  receiver p50=%.1f p99=%.1f  slowest 1%% mean: server=%.1f receiver=%.1f\n",
                  transport_name(o.transports[i]), (*s)[0], (*s)[1], (*s)[2], (*s)[3], (*s)[4], (*s)[5]);
    }
  }
  if (o.strace) {
    auto print_syscalls = [](const char* loop, const char* name, const std::optional<Syscalls>& s) {
      if (!s) {
        std::printf("%s syscalls_per_capsule %s: strace is not available or the run failed\n", loop, name);
        return;
      }
      std::printf("%s syscalls_per_capsule %s: total=%.2f", loop, name, s->at("total"));
      for (auto& [call, n] : *s)
        if (call != "total") std::printf(" %s=%.2f", call.c_str(), n);
      std::printf("\n");
    };
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const char* name = transport_name(o.transports[i]);
      print_syscalls("closed", name, figures[i].closed_syscalls);
      if (figures[i].offered > 0) print_syscalls("open", name, figures[i].open_syscalls);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The server's log, when asked for (e.g. ORVANTA_SP_LOG=warn shows capsules a full queue dropped).
  if (const char* f = std::getenv("ORVANTA_SP_LOG")) {
    if (auto filter = common::log::Filter::parse(f)) common::log::init(*filter, false);
  }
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
    } else if (a.rfind("--peer-window=", 0) == 0) {
      o.peer_window = static_cast<uint32_t>(std::clamp(std::atoll(a.c_str() + 14), 0LL, 0x7fffffffLL));
    } else if (a.rfind("--transport=", 0) == 0) {
      const std::string t = a.substr(12);
      if (t == "h2") {
        o.transports = {TransportMode::H2Only};
      } else if (t == "h3") {
        o.transports = {TransportMode::H3Only};
      }
    } else if (a == "--plain-threads") {
      o.plain_threads = true;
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
