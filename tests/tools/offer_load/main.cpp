// offer-load: pairs of authenticated peers on /signal over HTTP/3 that send each other one Offer of
// a given size, all pairs at once, round after round with a quiet pause between the rounds. Prints
// each round's delivery times (from the sender's write to the arrival of the datagram that
// completed the Offer at its receiver) and, with --server-pid, the server's CPU time in the round
// per Offer. Many pairs at once load the server with large capsules; one pair with a pause of a
// second or more shows what a connection that went quiet costs its next Offer.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_options.hpp"
#include "signal_client.hpp"

namespace {

using namespace quic_test_peer;
using Millis = std::chrono::milliseconds;

struct Options {
  Address target;
  unsigned peers = 2;
  uint64_t bytes = 60000;
  unsigned rounds = 1;
  double quiet_ms = 0;
  unsigned threads = 4;
  double timeout_s = 30;
  double delay_ms = 0;
  long server_pid = 0;
  bool count_datagrams = false;
  unsigned sources = 1;  // local addresses 127.0.0.1 on, one after another, in turn
};

const char* kUsage =
    "usage: offer-load --target ADDR:PORT [--peers N] [--bytes B] [--rounds R] [--quiet-ms Q] [--threads T]\n"
    "                  [--timeout S] [--delay-ms D] [--server-pid PID] [--count-datagrams 1]\n"
    "                  [--sources N]\n"
    "  Connects N peers (2; pairs of neighbours) and opens /signal on each; then R rounds (1), each\n"
    "  with every peer sending its partner one Offer of about B bytes (60000; at most 65000) at once,\n"
    "  and Q ms (0) of quiet after it. Prints per round the delivery times (p50, p99, max, in ms),\n"
    "  the Offers lost after --timeout S (30) and with --server-pid the server's CPU time per Offer\n"
    "  and the delivery times counted in the server's CPU time (what it ran from send to arrival).\n"
    "  --delay-ms D holds each peer's datagrams D ms (0) each way: a round trip of 2D to the server.\n"
    "  --count-datagrams 1 adds the UDP datagrams the host sent in the round per Offer (/proc/net/snmp:\n"
    "  run it and the server in a network namespace of their own).\n"
    "  --sources N: the peers come from N loopback addresses in turn (1), 127.0.0.1, 127.0.0.2, ...,\n"
    "  127.0.0.254, 127.0.1.1, ..., so that no one source's shares of the server's budgets decide.\n";

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool ok = read_load_options(argc, argv, o.target, [&](const std::string& a, const std::string& v) {
    auto n = number_option(v);
    if (!n) return false;
    if (a == "--peers") o.peers = unsigned(*n);
    else if (a == "--bytes") o.bytes = uint64_t(*n);
    else if (a == "--rounds") o.rounds = unsigned(*n);
    else if (a == "--quiet-ms") o.quiet_ms = *n;
    else if (a == "--threads") o.threads = std::max(1u, unsigned(*n));
    else if (a == "--timeout") o.timeout_s = *n;
    else if (a == "--delay-ms") o.delay_ms = *n;
    else if (a == "--server-pid") o.server_pid = long(*n);
    else if (a == "--count-datagrams") o.count_datagrams = *n != 0;
    else if (a == "--sources") o.sources = std::clamp(unsigned(*n), 1u, 60000u);
    else return false;
    return true;
  });
  if (!ok || o.peers < 2 || o.peers % 2 != 0 || o.bytes > 65000) return std::nullopt;
  return o;
}

int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The CPU time all threads of a process have run, in nanoseconds (0 when unknown).
uint64_t process_cpu_ns(long pid) {
  if (pid == 0) return 0;
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    uint64_t run = 0;
    if (f >> run) total += run;
  }
  return total;
}

// A peer is run by one thread; the main thread reads its times once a round is over.
// UDP datagrams the host (its network namespace) has sent.
uint64_t udp_datagrams_sent() {
  std::ifstream f("/proc/net/snmp");
  std::string header, values;
  while (std::getline(f, header) && std::getline(f, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), counts(values);
    std::string name, count;
    while (names >> name && counts >> count)
      if (name == "OutDatagrams") return std::stoull(count);
  }
  return 0;
}

struct Peer {
  std::unique_ptr<SignalClient> client;
  std::atomic<int64_t> sent_at{0};       // this round's Offer, written
  std::atomic<int64_t> delivered_at{0};  // this round's Offer from the partner, arrived
  unsigned delivered_round = 0;
};

// The session id an Offer carries: the round that sent it.
uint64_t session_of(const capsule::Capsule& c) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < c.value.size(); ++i) v = (v << 8) | c.value[i];
  return v;
}

std::string summary(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, "p50 %.1f ms, p99 %.1f ms, max %.1f ms", v[v.size() / 2],
                v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = start_load_tool(argc, argv, parse, kUsage);
  std::vector<Peer> peers(o.peers);
  const unsigned threads = std::min(o.threads, o.peers);
  std::atomic<unsigned> failed{0};
  std::atomic<unsigned> round{0};   // the round under way; 0 before the first
  std::atomic<unsigned> delivered{0};
  std::atomic<bool> stop{false};
  // Each thread connects its own peers (index % threads), then runs them: a client is never
  // touched by two threads.
  std::barrier ready(threads + 1);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (unsigned i = t; i < o.peers; i += threads) {
        ClientConfig c;
        c.server = o.target;
        c.one_way_delay = std::chrono::microseconds(int64_t(o.delay_ms * 1000));
        const unsigned source = i % o.sources;
        c.local = Address::parse("127.0." + std::to_string(source / 254) + "." + std::to_string(1 + source % 254) + ":0");
        auto s = SignalClient::connect(c, Millis(10000));
        if (!s) {
          ++failed;
          continue;
        }
        auto status = (*s)->open_signal(Millis(10000));
        if (!status || *status != 200) {
          ++failed;
          continue;
        }
        peers[i].client = std::move(*s);
      }
      ready.arrive_and_wait();  // all connected
      ready.arrive_and_wait();  // keys known to all
      unsigned my_round = 0;
      std::vector<pollfd> fds;
      std::vector<unsigned> owner;
      std::vector<unsigned> active;
      while (!stop.load()) {
        if (const unsigned r = round.load(); r != my_round) {
          my_round = r;
          for (unsigned i = t; i < o.peers; i += threads) {
            Peer& p = peers[i];
            const Peer& partner = peers[i ^ 1];
            if (!p.client || !partner.client) continue;
            std::vector<capsule::Candidate> candidates((o.bytes - std::min<uint64_t>(o.bytes, 80)) / 18);
            for (std::size_t k = 0; k < candidates.size(); ++k) candidates[k].port = uint16_t(k);
            const auto offer =
                capsule::encode_signaling(capsule::OFFER, r, *p.client->key(), *partner.client->key(), candidates);
            p.sent_at.store(realtime_ns());
            p.client->h3().send_data(p.client->signal_stream(), offer, false);
            p.client->quic().run_for(Millis(0));
          }
        }
        fds.clear();
        owner.clear();
        auto wake = std::chrono::steady_clock::now() + Millis(5);
        for (unsigned i = t; i < o.peers; i += threads) {
          if (!peers[i].client) continue;
          QuicClient& q = peers[i].client->quic();
          for (int fd : q.socket_fds()) {
            fds.push_back(pollfd{fd, POLLIN, 0});
            owner.push_back(i);
          }
          wake = std::min(wake, q.next_timer());
        }
        const auto wait = std::max(wake - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec tmo{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        ::ppoll(fds.data(), fds.size(), &tmo, nullptr);
        active.clear();
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < fds.size(); ++k)
          if (fds[k].revents & POLLIN) active.push_back(owner[k]);
        for (unsigned i = t; i < o.peers; i += threads)
          if (peers[i].client && peers[i].client->quic().next_timer() <= now) active.push_back(i);
        std::sort(active.begin(), active.end());
        active.erase(std::unique(active.begin(), active.end()), active.end());
        for (unsigned i : active) {
          Peer& p = peers[i];
          while (auto c = p.client->next_capsule(Millis(0))) {
            // The round under way, not this thread's: a partner on a thread that saw the new
            // round first may have sent its Offer before this one looked.
            const unsigned now_round = round.load();
            if (c->type != capsule::OFFER || session_of(*c) != now_round || p.delivered_round == now_round) continue;
            p.delivered_round = now_round;
            p.delivered_at.store(c->arrived ? c->arrived : realtime_ns());
            ++delivered;
          }
        }
      }
    });
  ready.arrive_and_wait();
  std::printf("peers connected: %u (failed %u)\n", o.peers - failed.load(), failed.load());
  // The peers' keys reach the peer table with their /signal: a moment for the last ones.
  std::this_thread::sleep_for(Millis(200));
  unsigned pairs = 0;
  for (unsigned i = 0; i < o.peers; i += 2) pairs += peers[i].client && peers[i + 1].client;
  ready.arrive_and_wait();
  for (unsigned r = 1; r <= o.rounds; ++r) {
    for (auto& p : peers) p.delivered_at.store(0);
    delivered.store(0);
    const uint64_t cpu_before = process_cpu_ns(o.server_pid);
    const uint64_t sent_before = o.count_datagrams ? udp_datagrams_sent() : 0;
    round.store(r);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.timeout_s);
    // The server's CPU time through the round: on a busy machine the share of a core the server
    // gets varies from run to run, and the delivery times in its own CPU time vary far less.
    std::vector<std::pair<int64_t, uint64_t>> clock{{realtime_ns(), cpu_before}};
    while (delivered.load() < 2 * pairs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(1));
      if (o.server_pid) clock.emplace_back(realtime_ns(), process_cpu_ns(o.server_pid));
    }
    clock.emplace_back(realtime_ns(), process_cpu_ns(o.server_pid));
    // The server's CPU time at a wall-clock instant of the round, interpolated.
    auto cpu_at = [&](int64_t t) {
      auto it = std::lower_bound(clock.begin(), clock.end(), t, [](const auto& e, int64_t v) { return e.first < v; });
      if (it == clock.begin()) return double(clock.front().second);
      if (it == clock.end()) return double(clock.back().second);
      const auto& [t1, c1] = *it;
      const auto& [t0, c0] = *std::prev(it);
      return double(c0) + double(c1 - c0) * double(t - t0) / double(std::max<int64_t>(1, t1 - t0));
    };
    const uint64_t cpu = process_cpu_ns(o.server_pid) - cpu_before;
    const uint64_t datagrams = o.count_datagrams ? udp_datagrams_sent() - sent_before : 0;
    std::vector<double> ms, cpu_ms;
    for (unsigned i = 0; i < o.peers; ++i)
      if (const int64_t at = peers[i].delivered_at.load(); at && peers[i ^ 1].sent_at.load()) {
        const int64_t sent = peers[i ^ 1].sent_at.load();
        ms.push_back(double(at - sent) / 1e6);
        cpu_ms.push_back((cpu_at(at) - cpu_at(sent)) / 1e6);
      }
    char cpu_text[64] = "", datagram_text[64] = "";
    if (o.server_pid && !ms.empty())
      std::snprintf(cpu_text, sizeof cpu_text, ", server cpu %.1f us per Offer", double(cpu) / 1e3 / double(ms.size()));
    if (o.count_datagrams && !ms.empty())
      std::snprintf(datagram_text, sizeof datagram_text, ", %.1f datagrams per Offer", double(datagrams) / double(ms.size()));
    std::printf("round %u: delivered %zu of %u, %s%s%s\n", r, ms.size(), 2 * pairs, summary(ms).c_str(), cpu_text,
                datagram_text);
    if (o.server_pid && !cpu_ms.empty())
      std::printf("round %u in server cpu time: %s\n", r, summary(cpu_ms).c_str());
    if (r < o.rounds) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o.quiet_ms));
  }
  stop.store(true);
  for (auto& w : workers) w.join();
  for (auto& p : peers)
    if (p.client && !p.client->quic().finished()) p.client->quic().close(0, "");
  return 0;
}
