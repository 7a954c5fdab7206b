// Resident memory of idle peers in an in-process super peer on loopback. The test peers run in a
// child process, so this process's size is the server's: N authenticated HTTP/2 peers with
// /signal open and nothing more to say, then one idle CONNECT-UDP bind tunnel on each (its
// compression context assigned, no datagram), then N authenticated QUIC (HTTP/3) peers with
// /signal open. Prints per peer of each transport and per idle tunnel: the anonymous resident
// memory, the heap in use (which counts blocks the connections keep unwritten and non-resident),
// and the free room left between heap blocks (fragmentation). The resident figure is taken after
// the heap's free pages are given back (`malloc_trim`); `untrimmed_per` is the same before that,
// as a server that never trims holds it. The program's code and libraries
// paged in when the first peers run is a one-time cost, not a peer's: it is printed apart, as a
// total (`code_resident`). The HTTP/2 peers connect in two halves; the second half's row shows
// what one more peer costs once the allocator's heaps have grown.
// Always exits 0; a setup problem is reported and the figures are skipped.
//
//   idle_memory_bench [peers=1000] [quic|h2]
// With `quic` only the QUIC peers are opened, with `h2` only the HTTP/2 peers (e.g. under a heap
// profiler, with IDLE_BENCH_SETTLE_MS=5000 for the slower peers there). IDLE_BENCH_HOLD_S=N keeps
// the peers (the QUIC ones, or with `h2` the HTTP/2 ones) open N seconds after their figures, for a profiler's snapshot (e.g. massif's
// `vgdb detailed_snapshot`, or heaptrack's leak list after a `kill -9` of the server then).
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/masque_client.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "orvanta-p2p/server/connection/h2/driver.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "common/log.hpp"
#include "peer_process.hpp"
#include "signal_client.hpp"

namespace asio = boost::asio;
using namespace orvanta_p2p::server;
using bench::Line;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;

namespace {

constexpr int kWorkers = 2;
constexpr uint16_t kFirstProxyPort = 50000;

// Resident pages: anonymous ones (the heap and other private memory) and the file-backed rest.
struct Resident {
  std::size_t anon = 0, file = 0;
};
Resident resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0, shared = 0;
  statm >> pages >> resident >> shared;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return Resident{(resident - shared) * page, shared * page};
}
// Allocated from the heap or mapped by the allocator for large blocks.
std::size_t heap_bytes() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
// Free room inside the allocator's heaps (holes between blocks in use) that a trim left.
std::size_t heap_free_bytes() { return mallinfo2().fordblks; }

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// An Ed25519 key pair in PEM files, made in process (a thousand certtool runs take long).
std::optional<h2_test_peer::KeyFiles> make_key(const std::string& dir, int i) {
  h2_test_peer::KeyFiles f{dir + "/p" + std::to_string(i) + ".key", dir + "/p" + std::to_string(i) + ".pub"};
  gnutls_x509_privkey_t x = nullptr;
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_datum_t kd{}, pd{};
  bool ok = gnutls_x509_privkey_init(&x) == 0 && gnutls_x509_privkey_generate(x, GNUTLS_PK_EDDSA_ED25519, 256, 0) == 0 &&
            gnutls_x509_privkey_export2_pkcs8(x, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &kd) == 0 &&
            gnutls_privkey_init(&priv) == 0 && gnutls_privkey_import_x509(priv, x, 0) == 0 &&
            gnutls_pubkey_init(&pub) == 0 && gnutls_pubkey_import_privkey(pub, priv, 0, 0) == 0 &&
            gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_PEM, &pd) == 0;
  if (ok) {
    std::ofstream(f.key) << std::string_view(reinterpret_cast<const char*>(kd.data), kd.size);
    std::ofstream(f.pub) << std::string_view(reinterpret_cast<const char*>(pd.data), pd.size);
  }
  gnutls_free(kd.data);
  gnutls_free(pd.data);
  if (pub) gnutls_pubkey_deinit(pub);
  if (priv) gnutls_privkey_deinit(priv);
  else if (x) gnutls_x509_privkey_deinit(x);
  if (!ok) return std::nullopt;
  return f;
}

// How many QUIC peers connect between two rounds in which the earlier ones answer.
constexpr std::size_t kAnswerEvery = 8;

// The child: connects the HTTP/2 peers, each with a key of its own, opens one tunnel on each when
// asked, then connects as many QUIC peers with keys of their own (`keys` holds twice `count`).
int client_main(Line& in, Line& out, const std::vector<h2_test_peer::KeyFiles>& keys, int count) {
  // Under heaptrack the forked peers would write into the server's trace: their frees of the
  // addresses they share with it would cancel its blocks. Only the server is traced.
  if (auto pause = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "heaptrack_pause"))) pause();
  auto port_line = in.recv();
  if (!port_line) return 1;
  const auto port = static_cast<uint16_t>(std::stoi(*port_line));
  std::vector<std::unique_ptr<TestPeer>> peers;
  std::vector<std::unique_ptr<quic_test_peer::SignalClient>> quic_peers;
  // Idle QUIC peers still answer what the server sends them (acknowledgements, its last
  // handshake messages), so that nothing waits on the server's side for an acknowledgement. A
  // second round after the peers' ACK delay sends the acknowledgements they held back, as a
  // peer left running would.
  auto answer_quic = [&] {
    for (auto& q : quic_peers) q->quic().run_for(Millis(0));
  };
  auto pump_quic = [&] {
    for (int round = 0; round < 3; ++round) {
      if (round > 0) std::this_thread::sleep_for(Millis(60));
      answer_quic();
    }
  };
  for (;;) {
    auto cmd = in.recv();
    if (!cmd || *cmd == "quit") return 0;
    if (cmd->rfind("connect ", 0) == 0) {
      // The next N peers.
      const int more = std::min(std::atoi(cmd->c_str() + 8), count - static_cast<int>(peers.size()));
      for (int n = 0; n < more; ++n) {
        const auto& key = keys[peers.size()];
        auto p = TestPeer::connect("127.0.0.1", port, {key.key, key.pub});
        if (!p) {
          out.send("error a test peer could not connect: " + p.error());
          return 1;
        }
        auto sid = (*p)->open_signal(Millis(5000));
        if (sid < 0 || !(*p)->next_capsule(sid, Millis(5000))) {
          out.send("error /signal was not accepted");
          return 1;
        }
        peers.push_back(std::move(*p));
      }
      out.send("ok");
    } else if (*cmd == "tunnels") {
      int opened = 0;
      for (auto& p : peers) {
        auto r = h2_test_peer::open_bind(*p, h2_test_peer::BindOptions{}, Millis(5000));
        if (r.status != 200) {
          if (opened == 0) std::fprintf(stderr, "tunnel refused with %d\n", r.status);
          continue;
        }
        auto assign = h2_test_peer::assign_capsule(2);
        if (p->send(r.stream, assign)) ++opened;
      }
      for (auto& p : peers) p->pump(Millis(0));
      out.send("ok " + std::to_string(opened));
    } else if (*cmd == "quic") {
      for (int i = 0; i < count; ++i) {
        quic_test_peer::ClientConfig cfg;
        cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(port));
        cfg.key = quic_test_peer::KeyChoice{quic_test_peer::KeyChoice::Kind::File, keys[static_cast<std::size_t>(count + i)].key};
        auto q = quic_test_peer::SignalClient::connect(cfg, Millis(5000));
        if (!q) {
          out.send("error a QUIC test peer could not connect: " + q.error());
          return 1;
        }
        if ((*q)->open_signal(Millis(5000)) != 200 || !(*q)->next_capsule(Millis(5000))) {
          out.send("error /signal over HTTP/3 was not accepted");
          return 1;
        }
        quic_peers.push_back(std::move(*q));
        // The peers connected so far answer now and then while more connect, as running peers
        // would: otherwise what the server keeps until a peer acknowledges it (its last handshake
        // flight, the first responses) stays between the later peers' blocks, and leaves a hole
        // there once freed, which no real peer's delay would cause.
        if (quic_peers.size() % kAnswerEvery == 0) answer_quic();
      }
      pump_quic();
      out.send("ok");
    } else if (*cmd == "pump") {
      for (auto& p : peers) p->pump(Millis(0));
      pump_quic();
      out.send("ok");
    }
  }
}

asio::awaitable<void> accept_loop(endpoint::ServerEndpoint ep, runtime::IncomingHandler handler) {
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    handler(std::move(*incoming));
  }
}

struct Sample {
  Resident rss;
  std::size_t heap = 0, heap_free = 0;
  // Resident before the trim below: the server never trims its heap, so free pages between live
  // blocks stay resident there.
  std::size_t untrimmed_anon = 0;
  static Sample now() {
    const std::size_t untrimmed = resident_bytes().anon;
    // What the allocator keeps for later is not the peers': give it back first.
    ::malloc_trim(0);
    return Sample{resident_bytes(), heap_bytes(), heap_free_bytes(), untrimmed};
  }
};

void print_row(const char* what, const Sample& before, const Sample& after, std::size_t n) {
  auto per = [&](std::size_t a, std::size_t b) { return (static_cast<double>(a) - static_cast<double>(b)) / static_cast<double>(n); };
  std::printf("%s: count=%zu resident_per=%.0f B (%.1f KiB) untrimmed_per=%.0f B heap_per=%.0f B heap_free_per=%.0f B "
              "code_resident=%.0f KiB\n",
              what, n, per(after.rss.anon, before.rss.anon), per(after.rss.anon, before.rss.anon) / 1024.0,
              per(after.untrimmed_anon, before.untrimmed_anon), per(after.heap, before.heap),
              per(after.heap_free, before.heap_free),
              (static_cast<double>(after.rss.file) - static_cast<double>(before.rss.file)) / 1024.0);
}

enum class Only { All, Quic, H2 };

int run(int count, Only only) {
  raise_descriptor_limit();
  const bench::TempDir temp("orv-idle-bench-");
  const std::string& dir = temp.path;
  auto server_cert = h2_test_peer::make_server_cert(dir);
  if (!server_cert) {
    std::puts("setup failed: certtool could not make the server certificate");
    return 0;
  }
  std::vector<h2_test_peer::KeyFiles> keys;
  for (int i = 0; i < 2 * count; ++i) {
    auto k = make_key(dir, i);
    if (!k) {
      std::puts("setup failed: no peer key");
      return 0;
    }
    keys.push_back(*k);
  }
  auto peers = bench::PeerProcess::fork([&](Line& in, Line& out) { return client_main(in, out, keys, count); });
  if (!peers) {
    std::puts("setup failed: no child process for the test peers");
    return 0;
  }
  auto ask = [&](const std::string& cmd) -> std::optional<std::string> {
    peers->to.send(cmd);
    auto r = peers->from.recv();
    if (!r || r->rfind("ok", 0) != 0) {
      std::printf("setup failed: %s\n", r ? r->c_str() : "the test peers' process ended");
      return std::nullopt;
    }
    return r;
  };

  // The runtime as the server's main sets it up: one io_context, run by the worker threads.
  asio::io_context io(kWorkers);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([&io] { io.run(); });
  ServerSettings s;
  s.cert = server_cert->pub;
  s.key = server_cert->key;
  s.listen = common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 0);
  s.proxy_ports.ranges = {{kFirstProxyPort, static_cast<uint16_t>(kFirstProxyPort + count + 16)}};
  s.proxy_public_addresses = {common::IpAddr::v4(127, 0, 0, 1)};
  s.transport_mode = TransportMode::Both;
  auto bound = endpoint::ServerEndpoint::bind_on(io.get_executor(), s, s.listen);
  if (!bound) {
    std::printf("setup failed: %s\n", bound.error().display().c_str());
    return 0;
  }
  std::optional<endpoint::ServerEndpoint> ep(std::move(*bound));
  uint16_t port = ep->lock()->tcp_listener->local_endpoint().port();
  PeerTable table;
  asio::co_spawn(io, accept_loop(ep->clone(), lifecycle::lifecycle_handler(io.get_executor(), table)), asio::detached);
  auto registered = [&] { return ep->lock()->registry.h2_count(); };
  // Connections give back what they kept for their traffic once idle for a while.
  // IDLE_BENCH_SETTLE_MS lengthens the wait, e.g. under a heap profiler, where everything is slower.
  const char* settle_env = std::getenv("IDLE_BENCH_SETTLE_MS");
  const Millis extra_settle(settle_env ? std::max(0, std::atoi(settle_env)) : 0);
  auto settle = [&] { std::this_thread::sleep_for(connection::kIdleRelease + Millis(300) + extra_settle); };

  auto hold = [] {
    std::fflush(stdout);
    if (const char* h = std::getenv("IDLE_BENCH_HOLD_S")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(h)));
  };

  peers->to.send(std::to_string(port));
  std::printf("peers=%d server_workers=%d\n", count, kWorkers);
  const Sample start = Sample::now();
  // Half the peers first, so that the second half shows what one more peer costs once the
  // allocator's heaps and the code are in place.
  const int first_half = count / 2;
  std::optional<Sample> half;
  std::size_t half_registered = 0;
  if (only != Only::Quic && ask("connect " + std::to_string(first_half))) {
    settle();
    half = Sample::now();
    half_registered = registered();
  }
  if (half && ask("connect " + std::to_string(count - first_half))) {
    settle();
    const Sample with_peers = Sample::now();
    print_row("h2_idle_peer", start, with_peers, std::max<std::size_t>(registered(), 1));
    print_row("h2_idle_peer_second_half", *half, with_peers, std::max<std::size_t>(registered() - half_registered, 1));
    if (only == Only::H2) hold();
    if (only == Only::All && ask("tunnels")) {
      settle();
      ask("pump");
      settle();
      const Sample with_tunnels = Sample::now();
      const auto opened = std::max<std::size_t>(ep->proxy_port_usage().first, 1);
      print_row("h2_idle_tunnel", with_peers, with_tunnels, opened);
    }
  }
  // QUIC peers with /signal, the HTTP/2 peers and their tunnels still open.
  const Sample before_quic = Sample::now();
  const auto h2_peers = registered();
  if (only != Only::H2 && ask("quic")) {
    settle();
    ask("pump");
    settle();
    const Sample with_quic = Sample::now();
    const auto quic = table.len() > h2_peers ? table.len() - h2_peers : 1;
    print_row("quic_idle_peer", before_quic, with_quic, quic);
    hold();
  }

  ep->close(0, {});
  for (int i = 0; i < 2000 && registered() > 0; ++i) std::this_thread::sleep_for(Millis(5));
  ep.reset();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* f = std::getenv("ORVANTA_SP_LOG")) {
    if (auto filter = common::log::Filter::parse(f)) common::log::init(*filter, false);
  }
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::string_view mode = argc > 2 ? argv[2] : "";
  return run(count, mode == "quic" ? Only::Quic : mode == "h2" ? Only::H2 : Only::All);
}
