// CONNECT-UDP bind tunnels end to end: HTTP/2 test peers on loopback against an in-process
// super peer, a UDP echo on loopback as the target. Relay both ways, the target policy, direct
// delivery between two tunnels, refusals with their status, and the port going back to the pool.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "masque_fixture.hpp"
#include "h2_test_peer/masque_client.hpp"
#include "orvanta-p2p/server/status.hpp"

namespace masque_e2e_test_file {

namespace {

using namespace h2_fixture;
using namespace masque_fixture;
using h2_test_peer::BindOptions;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;
using h2_test_peer::UdpAddr;

constexpr Millis kWait(3000);
constexpr Millis kQuiet(300);

std::vector<std::string> header_values(const h2_test_peer::BindResult& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// A peer with an open tunnel whose context 2 is registered.
struct TunnelPeer {
  std::unique_ptr<TestPeer> peer;
  h2_test_peer::BindResult bind;
  UdpAddr public_addr;
  std::vector<uint8_t> ack;
};

TunnelPeer open_tunnel(MasqueServer& server, std::size_t which, BindOptions options = {},
                       std::optional<uint32_t> initial_window = std::nullopt) {
  TunnelPeer t;
  t.peer = server.connect(which, initial_window);
  if (!t.peer) return t;
  t.bind = h2_test_peer::open_bind(*t.peer, options, kWait);
  EXPECT_EQ(t.bind.status, 200);
  if (t.bind.status != 200) return t;
  auto addrs = header_values(t.bind, "proxy-public-address");
  EXPECT_EQ(addrs.size(), 1u);
  if (addrs.size() == 1) {
    std::string text = addrs[0];
    if (text.size() > 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
    t.public_addr = h2_test_peer::parse_udp_addr(text).value_or(UdpAddr{});
  }
  t.peer->send(t.bind.stream, h2_test_peer::assign_capsule(2));
  t.ack = t.peer->next_capsule(t.bind.stream, kWait).value_or(std::vector<uint8_t>{});
  return t;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The next DATAGRAM capsule on the tunnel's stream, decoded.
std::optional<h2_test_peer::BoundDatagram> next_datagram(TunnelPeer& t, Millis timeout = kWait) {
  auto wire = t.peer->next_capsule(t.bind.stream, timeout);
  if (!wire) return std::nullopt;
  auto c = h2_test_peer::parse_capsule(*wire);
  if (!c || c->type != h2_test_peer::kDatagramCapsule) return std::nullopt;
  return h2_test_peer::parse_bound(c->value);
}

class MasqueE2E : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug"); }
  common::testing::LogCapture* log_ = nullptr;
};

TEST_F(MasqueE2E, TunnelRelaysToAUdpTargetAndBack) {
  MasqueServer server;
  UdpEcho echo;
  auto t = open_tunnel(server, 0);
  ASSERT_EQ(t.bind.status, 200);
  EXPECT_EQ(header_values(t.bind, "connect-udp-bind"), std::vector<std::string>{"?1"});
  EXPECT_EQ(header_values(t.bind, "capsule-protocol"), std::vector<std::string>{"?1"});
  // A client without a user-agent gets the bare address form.
  EXPECT_EQ(fmt::format("{}", t.public_addr.to_string()).rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(t.ack, (std::vector<uint8_t>{0x12, 0x01, 0x02}));

  t.peer->send(t.bind.stream, h2_test_peer::datagram_capsule(2, echo.addr(), bytes_of("hello")));
  auto d = next_datagram(t);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->context_id, 2u);
  EXPECT_EQ(d->addr, echo.addr());  // the target is named as the source
  EXPECT_EQ(d->payload, bytes_of("hello"));

  // A burst of 100 datagrams of 1200 bytes to one target: every one goes out (one send of them
  // all would exceed what a UDP send may carry) and comes back.
  std::vector<uint8_t> burst;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> payload(1200, static_cast<uint8_t>(i));
    auto c = h2_test_peer::datagram_capsule(2, echo.addr(), payload);
    burst.insert(burst.end(), c.begin(), c.end());
  }
  t.peer->send(t.bind.stream, burst);
  int back = 0;
  while (back < 100) {
    auto r = next_datagram(t);
    if (!r) break;
    EXPECT_EQ(r->payload.size(), 1200u);
    ++back;
  }
  EXPECT_EQ(back, 100);
  EXPECT_EQ(echo.received(), 101);
}

TEST_F(MasqueE2E, StructuredAddressFormForCurrentClients) {
  MasqueServer server;
  BindOptions o;
  o.user_agent = "orvanta-app/1.0.0";
  auto t = open_tunnel(server, 0, o);
  ASSERT_EQ(t.bind.status, 200);
  auto addrs = header_values(t.bind, "proxy-public-address");
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0], "\"" + t.public_addr.to_string() + "\"");
}

TEST_F(MasqueE2E, DeniedTargetIsNotRelayed) {
  UdpEcho echo;
  MasqueServer server({.denied = echo.addr().to_string()});
  auto t = open_tunnel(server, 0);
  ASSERT_EQ(t.bind.status, 200);
  // /signal puts the connection in the table, where the status report finds its tunnel.
  ASSERT_GT(t.peer->open_signal(kWait), 0);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));

  t.peer->send(t.bind.stream, h2_test_peer::datagram_capsule(2, echo.addr(), bytes_of("hello")));
  EXPECT_TRUE(eventually(
      [&] { return log_->count("dropping UDP proxy payload: the target is not one this proxy relays to") == 1; }));
  EXPECT_FALSE(next_datagram(t, kQuiet).has_value());
  EXPECT_EQ(echo.received(), 0);

  auto snap = take_status_snapshot(server.table(), server.endpoint(), common::Instant::now());
  ASSERT_EQ(snap.rows.size(), 1u);
  ASSERT_EQ(snap.rows[0].tunnels.size(), 1u);
  EXPECT_EQ(snap.rows[0].tunnels[0].rx_datagrams, 1u);
  EXPECT_EQ(snap.rows[0].tunnels[0].tx_datagrams, 0u);
  EXPECT_EQ(snap.ports_used, 1u);
}

TEST_F(MasqueE2E, WithoutRulesNoTargetReachesThisHost) {
  UdpEcho echo;
  MasqueServer server({.allowed = std::nullopt});  // no target rule configured
  auto t = open_tunnel(server, 0);
  ASSERT_EQ(t.bind.status, 200);
  // Sent to "this host" or to loopback, a datagram would reach the echo listening on loopback.
  const std::vector<UdpAddr> targets = {*h2_test_peer::parse_udp_addr(fmt::format("0.0.0.0:{}", echo.port())),
                                        *h2_test_peer::parse_udp_addr(fmt::format("[::ffff:0.0.0.0]:{}", echo.port())),
                                        echo.addr(),
                                        *h2_test_peer::parse_udp_addr(fmt::format("[::ffff:127.0.0.1]:{}", echo.port()))};
  for (const auto& target : targets)
    t.peer->send(t.bind.stream, h2_test_peer::datagram_capsule(2, target, bytes_of("hello")));
  EXPECT_TRUE(eventually([&] {
    return log_->count("dropping UDP proxy payload: the target is not one this proxy relays to") == targets.size();
  }));
  EXPECT_FALSE(next_datagram(t, kQuiet).has_value());
  EXPECT_EQ(echo.received(), 0);
}

TEST_F(MasqueE2E, TwoTunnelsExchangeDatagramsDirectly) {
  MasqueServer server;
  auto a = open_tunnel(server, 0);
  auto b = open_tunnel(server, 1);
  ASSERT_EQ(a.bind.status, 200);
  ASSERT_EQ(b.bind.status, 200);
  ASSERT_NE(a.public_addr.port, b.public_addr.port);
  EXPECT_EQ(server.registered_tunnels(), 2u);

  a.peer->send(a.bind.stream, h2_test_peer::datagram_capsule(2, b.public_addr, bytes_of("from a")));
  auto at_b = next_datagram(b);
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->addr, a.public_addr);  // the sender's proxy endpoint
  EXPECT_EQ(at_b->payload, bytes_of("from a"));

  b.peer->send(b.bind.stream, h2_test_peer::datagram_capsule(2, a.public_addr, bytes_of("from b")));
  auto at_a = next_datagram(a);
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->addr, b.public_addr);
  EXPECT_EQ(at_a->payload, bytes_of("from b"));
  EXPECT_TRUE(eventually([&] { return log_->count("relaying instead of delivering locally") == 0; }));
}

TEST_F(MasqueE2E, DatagramLargerThanTheClientsStreamWindowIsShed) {
  MasqueServer server;
  auto t = open_tunnel(server, 0, {}, 20000);
  ASSERT_EQ(t.bind.status, 200);
  int fd = udp_socket_on_loopback();
  const sockaddr_in to = loopback_destination(t.public_addr.port);
  // Could never be written whole within the client's window: shed, and what follows still flows.
  std::vector<uint8_t> big(30000, 'b');
  ::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(Millis(50));
  ::sendto(fd, "small", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  auto d = next_datagram(t);
  ::close(fd);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->payload, bytes_of("small"));
  EXPECT_EQ(log_->count("a relayed datagram is larger than the client's transport can ever write; shedding it"), 1u);
}

TEST_F(MasqueE2E, AClientThatNeverReadsCostsNoMoreThanItsSendBuffers) {
  MasqueServer server;
  auto t = open_tunnel(server, 0, {}, 0x7fffffff);
  ASSERT_EQ(t.bind.status, 200);
  ASSERT_TRUE(t.peer->open_window(0, 0x7fffffff - 65535));
  ASSERT_GT(t.peer->open_signal(kWait), 0);  // into the table, where the test finds the connection
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  // From here on the client takes nothing off its socket, while 64 MB arrive for it.
  int fd = udp_socket_on_loopback();
  const sockaddr_in to = loopback_destination(t.public_addr.port);
  std::vector<uint8_t> payload(60000, 'f');
  for (int i = 0; i < 1100; ++i) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(Millis(100));
  auto held = held_for_socket(server.table(), t.peer->key());
  ASSERT_TRUE(held.has_value());
  EXPECT_LE(*held, orvanta_p2p::server::connection::h2::kConnectionSendBuffer + 64 * 1024);

  // Once the client reads again, the tunnel moves on: what was held goes out, and a datagram
  // that comes afterwards arrives too.
  auto d = next_datagram(t);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->payload.size(), payload.size());
  bool last_seen = false;
  const auto end = std::chrono::steady_clock::now() + kWait;
  for (int i = 0; !last_seen && std::chrono::steady_clock::now() < end; ++i) {
    if (i % 20 == 0) ::sendto(fd, "last", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    auto next = next_datagram(t, Millis(50));
    last_seen = next && next->payload == bytes_of("last");
  }
  ::close(fd);
  EXPECT_TRUE(last_seen);
}

TEST_F(MasqueE2E, TunnelsTheClientEndsAreEndedOnTheWireToo) {
  MasqueServer server({.ports = 1});
  auto peer = server.connect(0);
  ASSERT_TRUE(peer);
  // More rounds than streams may be open at once: none of them may stay open.
  for (int round = 0; round < 120; ++round) {
    auto bind = h2_test_peer::open_bind(*peer, {}, kWait);
    ASSERT_EQ(bind.status, 200) << "round " << round;
    peer->send(bind.stream, h2_test_peer::assign_capsule(2));
    peer->end_stream(bind.stream);
    bool ended = eventually([&] {
      peer->pump(Millis(5));
      const auto* st = peer->stream(bind.stream);
      return st->ended && st->closed;
    });
    EXPECT_TRUE(ended) << "round " << round;
    if (!ended) break;
    // Its last output, the answer to the assignment, went out before the end.
    EXPECT_EQ(peer->next_capsule(bind.stream, Millis(0)), (std::vector<uint8_t>{0x12, 0x01, 0x02}));
  }
}

TEST_F(MasqueE2E, RefusedRequestsGetTheirStatus) {
  struct Case {
    const char* name;
    BindOptions options;
    int status;
  };
  BindOptions one_wildcard;
  one_wildcard.path = "/.well-known/masque/udp/*/443/";
  BindOptions no_bind_header;
  no_bind_header.bind_header = false;
  BindOptions wrong_protocol;
  wrong_protocol.protocol = "websocket";
  BindOptions not_a_bind_path;
  not_a_bind_path.path = "/.well-known/masque/udp/192.0.2.1/443/";
  // (A CONNECT without :protocol cannot carry a path in HTTP/2: the HTTP/2 layer resets it.)
  const Case cases[] = {
      {"one wildcard", one_wildcard, 400},   {"no connect-udp-bind", no_bind_header, 400},
      {"wrong protocol", wrong_protocol, 400}, {"no wildcard", not_a_bind_path, 404},
  };
  MasqueServer server;
  auto peer = server.connect(0);
  ASSERT_TRUE(peer);
  for (const auto& c : cases) {
    auto r = h2_test_peer::open_bind(*peer, c.options, kWait);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_EQ(server.ports_used().first, 0u);  // refusals never take a port

  // One tunnel per connection: the second is refused while the first stays.
  auto first = h2_test_peer::open_bind(*peer, {}, kWait);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(h2_test_peer::open_bind(*peer, {}, kWait).status, 503);
  EXPECT_EQ(server.ports_used().first, 1u);
  EXPECT_FALSE(peer->closed());
}

TEST_F(MasqueE2E, DisabledTunnellingAnswers404) {
  MasqueServer server({.disable_masque = true});
  auto peer = server.connect(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(h2_test_peer::open_bind(*peer, {}, kWait).status, 404);
}

TEST_F(MasqueE2E, ExhaustedPoolAnswers503) {
  MasqueServer server({.ports = 1});
  auto a = open_tunnel(server, 0);
  ASSERT_EQ(a.bind.status, 200);
  auto b = server.connect(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(h2_test_peer::open_bind(*b, {}, kWait).status, 503);
}

TEST_F(MasqueE2E, FailedSocketBindAnswers503AndGivesThePortBack) {
  // Every bind of a proxy socket fails.
  SignalServer server;
  server.refuse_udp_sockets();
  auto peer = server.connect(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(h2_test_peer::open_bind(*peer, {}, kWait).status, 503);
  EXPECT_EQ(log_->count("failed to bind a proxy endpoint for the MASQUE tunnel"), 1u);
  EXPECT_EQ(server.endpoint().proxy_port_usage().first, 0u);
  EXPECT_FALSE(peer->closed());
}

TEST_F(MasqueE2E, PortGoesBackToThePoolWhenTheStreamEnds) {
  UdpEcho echo;
  MasqueServer server({.ports = 1});
  auto t = open_tunnel(server, 0);
  ASSERT_EQ(t.bind.status, 200);
  EXPECT_EQ(server.ports_used().first, 1u);

  // The client half-closes: the tunnel ends, its port and registry entry go back.
  t.peer->end_stream(t.bind.stream);
  EXPECT_TRUE(eventually([&] {
    t.peer->pump(Millis(10));
    return server.ports_used().first == 0 && server.registered_tunnels() == 0;
  }));
  EXPECT_TRUE(eventually([&] { return log_->count("the client ended the tunnel's stream") == 1; }));

  // The same connection may open a new tunnel on the freed port, and it relays.
  auto again = h2_test_peer::open_bind(*t.peer, {}, kWait);
  ASSERT_EQ(again.status, 200);
  t.bind = again;
  t.peer->send(t.bind.stream, h2_test_peer::assign_capsule(2));
  ASSERT_TRUE(t.peer->next_capsule(t.bind.stream, kWait).has_value());
  t.peer->send(t.bind.stream, h2_test_peer::datagram_capsule(2, echo.addr(), bytes_of("again")));
  auto d = next_datagram(t);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->payload, bytes_of("again"));

  // A malformed capsule ends only its tunnel: the connection stays and the port is free again.
  const uint8_t bad[] = {0x11, 0x01, 0x02};  // COMPRESSION_ASSIGN without its IP version
  t.peer->send(t.bind.stream, bad);
  EXPECT_TRUE(eventually([&] {
    t.peer->pump(Millis(10));
    return server.ports_used().first == 0;
  }));
  EXPECT_TRUE(eventually([&] { return log_->count("the tunnel's capsule stream is malformed") == 1; }));
  EXPECT_FALSE(t.peer->closed());
  EXPECT_EQ(h2_test_peer::open_bind(*t.peer, {}, kWait).status, 200);

  // The connection going away releases its tunnel too.
  t.peer->close();
  EXPECT_TRUE(eventually([&] { return server.ports_used().first == 0 && server.registered_tunnels() == 0; }));
}

// Clients that send a burst of datagrams and close at once, the burst and the close reaching the
// server together (with the tunnel's stream ended first, or the connection's end alone): every
// datagram reaches the target. A burst larger than one flush towards the targets and smaller
// than what a tunnel holds for them, so that none is shed for want of room.
TEST_F(MasqueE2E, ABurstSentRightBeforeTheClientClosesReachesTheTarget) {
  log_ = &common::testing::LogCapture::start("warn");
  UdpEcho echo;
  // Loopback targets are relayed only when the policy names them.
  MasqueServer server({.allowed = echo.addr().to_string()});
  constexpr int kClients = 40;
  constexpr int kBurst = 50;
  for (const bool end_stream : {true, false}) {
    SCOPED_TRACE(end_stream ? "stream ended, then the connection" : "the connection's end alone");
    const int before = echo.received();
    // Kept until the end: closed with unread data (the echo's answers), a socket would reset the
    // connection and could take the burst with it before it left this machine's stack.
    std::vector<std::unique_ptr<TestPeer>> gone;
    for (int i = 0; i < kClients; ++i) {
      // Each client's tunnel holds a port until the server has seen it go.
      ASSERT_TRUE(eventually([&] { return server.ports_used().first < server.ports_used().second; }));
      auto t = open_tunnel(server, static_cast<std::size_t>(i % 3));
      ASSERT_EQ(t.bind.status, 200);
      ASSERT_FALSE(t.ack.empty());
      std::vector<uint8_t> burst;
      for (int j = 0; j < kBurst; ++j) {
        auto c = h2_test_peer::datagram_capsule(2, echo.addr(), std::vector<uint8_t>(100, static_cast<uint8_t>(j)));
        burst.insert(burst.end(), c.begin(), c.end());
      }
      ASSERT_TRUE(t.peer->send(t.bind.stream, burst));
      if (end_stream) {
        ASSERT_TRUE(t.peer->end_stream(t.bind.stream));
      }
      // close_notify and the TCP end, right behind the burst.
      ASSERT_TRUE(t.peer->end_writing(true));
      ASSERT_TRUE(t.peer->end_writing(false));
      gone.push_back(std::move(t.peer));
    }
    EXPECT_TRUE(eventually([&] { return echo.received() - before == kClients * kBurst; }))
        << echo.received() - before << " of " << kClients * kBurst << " datagrams arrived";
  }
  EXPECT_TRUE(eventually([&] { return server.ports_used().first == 0 && server.registered_tunnels() == 0; }));
}

}  // namespace

}  // namespace masque_e2e_test_file
