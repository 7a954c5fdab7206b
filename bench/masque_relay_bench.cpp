// UDP relay through one CONNECT-UDP bind tunnel over HTTP/2: a test peer sends 1200-byte
// payloads as DATAGRAM capsules through an in-process super peer to a UDP echo on loopback and
// reads them back. Printed beside the same exchange over plain loopback UDP (datagrams per
// second, Mbit/s of payload, and the ratio), plus the memory of one idle tunnel (resident-set
// growth over K connections opening one tunnel each). Always exits 0; a setup problem is
// reported and the figures are skipped.
//
//   masque_relay_bench [datagrams=20000] [window=64] [idle_tunnels=50]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/masque_client.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "udp_echo/udp_echo.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "orvanta-p2p/server/peer_table.hpp"

namespace asio = boost::asio;
using namespace orvanta_p2p::server;
using Clock = std::chrono::steady_clock;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;

namespace {

// This size goes into the plain datagrams, into the tunnel capsules and into mbps(), so changing
// it here keeps the two exchanges comparable.
constexpr std::size_t kPayload = 1200;

// Passes the same 4 << 20 (4,194,304 bytes) that Echo passes, so the client end of the plain
// exchange is set up like the echo end.
int loopback_udp() { return udp_echo::loopback_udp(4 << 20); }
using udp_echo::port_of;

// Each port becomes a range of its own, so port 40001 gives {40001, 40001} and the ports need not
// be adjacent.
std::vector<orvanta_p2p_proto::PortRange> free_ports(std::size_t n) {
  std::vector<orvanta_p2p_proto::PortRange> out;
  for (uint16_t p : udp_echo::free_udp_ports(n)) out.push_back({p, p});
  return out;
}

// The echo of both exchanges, with buffers for a window of datagrams in flight.
class Echo : public udp_echo::UdpEcho {
 public:
  Echo() : udp_echo::UdpEcho(udp_echo::Options{4 << 20, std::chrono::microseconds(0)}) {}
};

// Scans for the kernel's VmRSS line and lets stol skip the blanks and stop at the unit, so "VmRSS:
// 5120 kB" gives 5120. The result is 0 when no such line can be read.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Counts what came back, not what was sent, so losses lower the rate. A zero duration gives a rate
// of 0 instead of a division by zero.
struct Rate {
  std::size_t received = 0;
  double seconds = 0;
  double dps() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
  // One datagram is 1200 * 8 = 9600 bits, so 100000 datagrams per second come out as 960 Mbit/s.
  double mbps() const { return dps() * kPayload * 8 / 1e6; }
};

// Plain loopback UDP: the same echo, the same window of datagrams in flight.
Rate plain_udp(uint16_t echo_port, std::size_t total, std::size_t window) {
  int fd = loopback_udp();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo_port);
  std::vector<uint8_t> payload(kPayload, 'p');
  std::vector<uint8_t> buf(65536);
  std::size_t sent = 0, received = 0;
  auto start = Clock::now();
  // Bounds the run when replies stop coming; it is tested once per round, and the rate then covers
  // what arrived until that point.
  auto deadline = start + std::chrono::seconds(30);
  while (received < total && Clock::now() < deadline) {
    // Tops the window up to what is missing: with a window of 64 and 10 replies in, 10 more go
    // out.
    while (sent < total && sent - received < window) {
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) {
      sent = received;  // count what was lost as never sent and go on
      continue;
    }
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++received;
  }
  ::close(fd);
  return Rate{received, std::chrono::duration<double>(Clock::now() - start).count()};
}

// Through the tunnel: DATAGRAM capsules out, DATAGRAM capsules back.
Rate relayed(TestPeer& peer, int32_t stream, const h2_test_peer::UdpAddr& target, std::size_t total, std::size_t window) {
  std::vector<uint8_t> payload(kPayload, 'r');
  // Built once and copied for every send. The 2 must be the number that main announced with
  // assign_capsule(2) on this stream.
  auto capsule = h2_test_peer::datagram_capsule(2, target, payload);
  std::size_t sent = 0, received = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(30);
  while (received < total && Clock::now() < deadline) {
    // All capsules that fit the window are joined into one send; with a window of 64 the first
    // round carries 64 of them. A failed send ends the run with what has been received so far.
    std::vector<uint8_t> batch;
    while (sent < total && sent - received < window) {
      batch.insert(batch.end(), capsule.begin(), capsule.end());
      ++sent;
    }
    if (!batch.empty() && !peer.send(stream, batch)) break;
    auto c = peer.next_capsule(stream, Millis(200));
    if (!c) {
      // After 200 ms of silence the outstanding datagrams are written off, or a full window would
      // never reopen. With 100 sent and 60 received, sent falls back to 60 and the next round
      // sends again.
      sent = received;
      continue;
    }
    ++received;
    // Take whatever else is already there without waiting.
    while (auto more = peer.next_capsule(stream, Millis(0))) ++received;
  }
  return Rate{received, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The super peer inside this process: start() binds the endpoint and runs the io_context on its
// own threads, and the destructor takes it down in the reverse direction.
struct Server {
  asio::io_context io;
  // Keeps io.run() from returning while there is momentarily nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  PeerTable table;
  std::optional<endpoint::ServerEndpoint> ep;
  uint16_t port = 0;

  // Both parameters are taken by value because the coroutine outlives the call that creates it;
  // references to start()'s temporaries would dangle. An empty result from accept() ends the loop.
  static asio::awaitable<void> accept_loop(endpoint::ServerEndpoint ep, runtime::IncomingHandler handler) {
    for (;;) {
      auto incoming = co_await ep.accept();
      if (!incoming) co_return;
      handler(std::move(*incoming));
    }
  }

  // Returns false before any thread exists if the bind fails; ep is then still empty and the
  // destructor has nothing to close or join.
  bool start(const h2_test_peer::KeyFiles& cert, std::size_t ports) {
    ServerSettings s;
    s.cert = cert.pub;
    s.key = cert.key;
    // Port 0 lets the system choose a free port, which is read back from the listener below for
    // the clients to connect to.
    s.listen = common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 0);
    s.proxy_public_addresses = {common::IpAddr::v4(127, 0, 0, 1)};
    s.proxy_ports.ranges = free_ports(ports);
    // The echo is on loopback, which the proxy reaches only through an allow rule written for it.
    s.target_policy = std::make_shared<const masque_proto::proxy::TargetPolicy>(
        masque_proto::proxy::TargetPolicy::create("127.0.0.1", std::nullopt).policy);
    s.transport_mode = TransportMode::H2Only;
    auto bound = endpoint::ServerEndpoint::bind_on(io.get_executor(), s, s.listen);
    if (!bound) return false;
    ep.emplace(std::move(*bound));
    port = ep->lock()->tcp_listener->local_endpoint().port();
    asio::co_spawn(io, accept_loop(ep->clone(), lifecycle::lifecycle_handler(io.get_executor(), table)), asio::detached);
    // Two threads run the same io_context, so handlers of different connections may run at the
    // same time.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    return true;
  }
  // The order matters: the wait for the HTTP/2 registry to empty, at most 5 seconds, needs the
  // threads still running io. Only then is io stopped, and the threads are joined before the
  // members they use are destroyed.
  ~Server() {
    if (ep) {
      ep->close(0, {});
      auto end = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < end && !ep->lock()->registry.h2_empty()) std::this_thread::sleep_for(Millis(5));
      ep.reset();
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::stoul(argv[1]) : 20000;
  std::size_t window = argc > 2 ? std::stoul(argv[2]) : 64;
  std::size_t idle = argc > 3 ? std::stoul(argv[3]) : 50;

  // The process id in the name keeps two runs at the same time out of each other's key files.
  auto dir = (std::filesystem::temp_directory_path() / ("orv-masque-bench-" + std::to_string(::getpid()))).string();
  auto cert = h2_test_peer::make_server_cert(dir);
  auto key = h2_test_peer::make_ed25519_key(dir, "a");
  if (!cert || !key) {
    std::printf("setup failed: could not make keys (certtool)\n");
    return 0;
  }
  {
    // The inner block makes the peers, the echo and the server go away, in that order, before the
    // key directory is removed.
    Server server;
    Echo echo;
    // The port pool grows with the idle count: 50 idle tunnels give 54 ports.
    if (!server.start(*cert, idle + 4)) {
      std::printf("setup failed: the server did not bind\n");
      return 0;
    }
    auto target = *h2_test_peer::parse_udp_addr("127.0.0.1:" + std::to_string(echo.port()));
    auto peer = TestPeer::connect("127.0.0.1", server.port, h2_test_peer::PeerOptions{key->key, key->pub});
    std::optional<h2_test_peer::BindResult> bind;
    if (peer) {
      bind = h2_test_peer::open_bind(**peer, {}, Millis(3000));
      // The reply to the assignment is read here, before any measuring, because relayed() counts
      // whatever capsule it gets as a returned datagram.
      if (bind->status == 200) {
        (*peer)->send(bind->stream, h2_test_peer::assign_capsule(2));
        (*peer)->next_capsule(bind->stream, Millis(3000));
      }
    }
    if (!peer || !bind || bind->status != 200) {
      std::printf("setup failed: no tunnel\n");
    } else {
      // A tenth of the load, 2000 datagrams by default, with its result dropped. It uses the same
      // tunnel as the measured run.
      relayed(**peer, bind->stream, target, total / 10, window);  // warm-up
      Rate r = relayed(**peer, bind->stream, target, total, window);
      Rate u = plain_udp(echo.port(), total, window);
      std::printf("payload %zu bytes, %zu datagrams, window %zu\n", kPayload, total, window);
      std::printf("tunnel (client <-> super peer <-> UDP echo): %zu back, %.0f datagrams/s, %.1f Mbit/s\n", r.received,
                  r.dps(), r.mbps());
      std::printf("plain loopback UDP (client <-> UDP echo):    %zu back, %.0f datagrams/s, %.1f Mbit/s\n", u.received,
                  u.dps(), u.mbps());
      std::printf("ratio tunnel / plain: %.3f\n", u.dps() > 0 ? r.dps() / u.dps() : 0.0);
      (*peer)->close();
    }

    // Memory of an idle tunnel: K connections first, then one tunnel on each.
    std::vector<std::unique_ptr<TestPeer>> peers;
    // Stops at the first failed connection, so fewer than the requested number may be measured.
    // Waiting for the settings puts the connection setup before the first memory reading.
    for (std::size_t i = 0; i < idle; ++i) {
      auto p = TestPeer::connect("127.0.0.1", server.port, h2_test_peer::PeerOptions{key->key, key->pub});
      if (!p) break;
      (*p)->wait_settings(Millis(3000));
      peers.push_back(std::move(*p));
    }
    std::this_thread::sleep_for(Millis(200));
    // Read with the connections already open, so the difference charges the tunnels and not the
    // connections.
    long before = rss_kib();
    std::size_t opened = 0;
    for (auto& p : peers) {
      auto b = h2_test_peer::open_bind(*p, {}, Millis(3000));
      if (b.status != 200) continue;
      p->send(b.stream, h2_test_peer::assign_capsule(2));
      // Only tunnels that answered the assignment count towards the divisor.
      if (p->next_capsule(b.stream, Millis(3000))) ++opened;
    }
    std::this_thread::sleep_for(Millis(200));
    long after = rss_kib();
    if (opened > 0) {
      // Client and server share this process, hence both sides: growth from 20000 to 22500 KiB
      // over 50 tunnels prints 50.0.
      std::printf("idle tunnels: %zu, resident memory %ld KiB -> %ld KiB, %.1f KiB per idle tunnel (both sides)\n", opened,
                  before, after, static_cast<double>(after - before) / static_cast<double>(opened));
    } else {
      std::printf("idle tunnels: none opened\n");
    }
    for (auto& p : peers) p->close();
  }
  // With an error_code the removal reports failure without throwing, so the exit status stays 0.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
