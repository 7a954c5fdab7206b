// CONNECT-UDP bind tunnels over HTTP/3 end to end: QUIC test peers (the payloads travel as HTTP
// datagrams) against an in-process super peer on loopback whose io_context threads also serve
// QUIC, a UDP echo on loopback as the target. Admission outcomes, the relay both ways with the
// status rows, local delivery between tunnels of either transport, the two 5-second deadlines,
// and input that ends a tunnel or the connection.
#include <thread>

#include "common/testing/log_capture.hpp"
#include "h3_peer_fixture.hpp"
#include "masque_client.hpp"
#include "masque_fixture.hpp"
#include "orvanta-p2p/server/status.hpp"
#include "signal_client.hpp"

namespace h3_masque_e2e_test_file {

namespace {

using namespace masque_fixture;
using h3_fixture::connect_h3;
using h2_test_peer::Millis;
using quic_test_peer::SignalClient;
namespace mq = quic_test_peer::masque;
namespace h3 = quic_test_peer::h3;

constexpr Millis kWait(5000);
constexpr Millis kQuiet(300);


quic_test_peer::Address loopback(uint16_t port) { return *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(port)); }

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> values(const mq::Tunnel& t, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : t.headers())
    if (f.name == name) out.push_back(f.value);
  return out;
}

// A QUIC peer with a tunnel whose context 2 is registered (its COMPRESSION_ACK taken).
struct H3TunnelPeer {
  std::unique_ptr<SignalClient> client;
  std::optional<mq::Tunnel> tunnel;
  std::optional<quic_test_peer::Address> public_addr;
};

H3TunnelPeer open_h3_tunnel(MasqueServer& server, std::size_t which, mq::BindOptions options = {}) {
  H3TunnelPeer p;
  p.client = connect_h3(server.port(), which);
  if (!p.client) return p;
  p.tunnel.emplace(mq::Tunnel::open(*p.client, options, kWait));
  EXPECT_EQ(p.tunnel->status(), 200);
  if (p.tunnel->status() != 200) return p;
  p.public_addr = p.tunnel->public_address();
  EXPECT_TRUE(p.public_addr.has_value());
  p.tunnel->send_capsule(mq::assign_capsule(2));
  auto ack = p.tunnel->next_capsule(kWait);
  EXPECT_TRUE(ack.has_value());
  if (ack) {
    EXPECT_EQ(ack->wire, (h3::Buf{0x12, 0x01, 0x02}));
  }
  return p;
}

class H3MasqueE2E : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug,orvanta_p2p::server::connection::h3=trace"); }
  common::testing::LogCapture* log_ = nullptr;
};

TEST_F(H3MasqueE2E, AdmissionAnswersAsOverHttp2) {
  struct Case {
    const char* what;
    mq::BindOptions options;
    int status;
  };
  mq::BindOptions one_wildcard;
  one_wildcard.path = "/.well-known/masque/udp/*/443/";
  mq::BindOptions no_bind_header;
  no_bind_header.bind_header = false;
  mq::BindOptions wrong_protocol;
  wrong_protocol.protocol = "websocket";
  mq::BindOptions not_a_bind_path;
  not_a_bind_path.path = "/.well-known/masque/udp/192.0.2.1/443/";
  // (A CONNECT without :protocol cannot carry a path in HTTP/3 either: the HTTP/3 layer resets it.)
  const Case refused[] = {
      {"one wildcard", one_wildcard, 400},        {"no connect-udp-bind", no_bind_header, 400},
      {"wrong protocol", wrong_protocol, 400},    {"no wildcard", not_a_bind_path, 404},
  };
  MasqueServer server({.ports = 1, .mode = TransportMode::Both});
  auto client = connect_h3(server.port(), 0);
  ASSERT_TRUE(client);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mq::Tunnel::open(*client, c.options, kWait).status(), c.status);
  }
  EXPECT_EQ(server.ports_used().first, 0u);  // refusals never take a port
  EXPECT_EQ(log_->count("MASQUE CONNECT-UDP refused"), std::size(refused));

  // Admitted: the bind headers, the bare address form for a client without a user-agent.
  auto first = mq::Tunnel::open(*client, {}, kWait);
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(values(first, "connect-udp-bind"), std::vector<std::string>{"?1"});
  EXPECT_EQ(values(first, "capsule-protocol"), std::vector<std::string>{"?1"});
  auto addrs = values(first, "proxy-public-address");
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(eventually([&] { return log_->count("MASQUE tunnel mounted") == 1; }));
  // One tunnel per connection; a second connection finds the pool of one port exhausted.
  EXPECT_EQ(mq::Tunnel::open(*client, {}, kWait).status(), 503);
  auto other = connect_h3(server.port(), 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(mq::Tunnel::open(*other, {}, kWait).status(), 503);
  EXPECT_EQ(server.ports_used().first, 1u);
  EXPECT_FALSE(client->quic().finished());

  // A current client gets the structured form (on the freed port, once the first has gone).
  client->quic().close(h3::H3_NO_ERROR, "");
  ASSERT_TRUE(eventually([&] { return server.ports_used().first == 0; }));
  mq::BindOptions current;
  current.user_agent = "orvanta-app/1.0.0";
  auto quoted = mq::Tunnel::open(*other, current, kWait);
  ASSERT_EQ(quoted.status(), 200);
  auto q = values(quoted, "proxy-public-address");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].front(), '"');
  EXPECT_EQ(q[0].back(), '"');

  MasqueServer off({.disable_masque = true, .mode = TransportMode::Both});
  auto c2 = connect_h3(off.port(), 0);
  ASSERT_TRUE(c2);
  EXPECT_EQ(mq::Tunnel::open(*c2, {}, kWait).status(), 404);
}

TEST_F(H3MasqueE2E, FailedSocketBindAnswers503AndGivesThePortBack) {
  SignalServer server({}, TransportMode::Both);
  server.refuse_udp_sockets();
  auto client = connect_h3(server.port(), 0);
  ASSERT_TRUE(client);
  EXPECT_EQ(mq::Tunnel::open(*client, {}, kWait).status(), 503);
  EXPECT_EQ(log_->count("failed to bind a proxy endpoint for the MASQUE tunnel"), 1u);
  EXPECT_EQ(server.endpoint().proxy_port_usage().first, 0u);
  EXPECT_FALSE(client->quic().finished());
}

TEST_F(H3MasqueE2E, RelaysToAUdpEchoAndBackWithItsStatusRow) {
  // Unpaced: the client keeps at most 64 datagrams on their way.
  UdpEcho echo(std::chrono::microseconds(0));
  UdpEcho denied;
  MasqueServer server({.mode = TransportMode::Both, .denied = denied.addr().to_string()});
  auto p = open_h3_tunnel(server, 0);
  ASSERT_TRUE(p.tunnel && p.tunnel->status() == 200);
  const auto target = loopback(echo.port());

  p.tunnel->send(2, target, bytes_of("hello"));
  auto d = p.tunnel->next_datagram(kWait);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->context_id, 2u);
  EXPECT_EQ(d->addr, target);  // the target named as the source
  EXPECT_EQ(d->payload, bytes_of("hello"));

  // 1, 100 and 10,000 datagrams of 1200 bytes: every one goes out and comes back whole.
  uint64_t total = 1;
  for (uint64_t n : {1u, 100u, 10000u}) {
    SCOPED_TRACE(n);
    auto r = mq::round_trips(*p.tunnel, 2, target, n, 1200, 64, kWait);
    EXPECT_EQ(r.sent, n);
    EXPECT_EQ(r.received, n);
    EXPECT_EQ(r.corrupt, 0u);
    total += n;
  }
  EXPECT_EQ(uint64_t(echo.received()), total);

  // A denied target gets nothing.
  p.tunnel->send(2, loopback(denied.port()), bytes_of("nope"));
  p.tunnel->flush();
  EXPECT_TRUE(eventually(
      [&] { return log_->count("dropping UDP proxy payload: the target is not one this proxy relays to") == 1; }));
  EXPECT_FALSE(p.tunnel->next_datagram(kQuiet).has_value());
  EXPECT_EQ(denied.received(), 0);

  // /signal puts the connection in the table, where the status report finds its tunnel.
  ASSERT_EQ(p.client->open_signal(kWait), 200);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  auto snap = take_status_snapshot(server.table(), server.endpoint(), common::Instant::now());
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_TRUE(snap.rows[0].is_h3());
  ASSERT_EQ(snap.rows[0].tunnels.size(), 1u);
  const auto& row = snap.rows[0].tunnels[0];
  EXPECT_EQ(row.rx_datagrams, total + 1);
  // What the client sent counts with its bound-payload head (context, IP version, address, port).
  EXPECT_EQ(row.rx_bytes, (5 + 8) + (1200 + 8) * (total - 1) + (4 + 8));
  EXPECT_EQ(row.tx_datagrams, total);
  EXPECT_EQ(row.tx_dropped, 0u);
  EXPECT_EQ(row.rx_dropped, 0u);
  EXPECT_EQ(snap.ports_used, 1u);
  const std::string report = render_status_report(snap);
  EXPECT_NE(report.find("    MASQUE Tunnels:\n      endpoint=" + p.public_addr->to_string() + " status=Active\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(fmt::format("        RX: datagrams={} bytes=", total + 1)), std::string::npos) << report;
}

TEST_F(H3MasqueE2E, TunnelsDeliverToEachOtherLocallyAcrossTransports) {
  MasqueServer server({.mode = TransportMode::Both});
  auto a = open_h3_tunnel(server, 0);
  auto b = open_h3_tunnel(server, 1);
  ASSERT_TRUE(a.tunnel && b.tunnel && a.public_addr && b.public_addr);
  EXPECT_EQ(server.registered_tunnels(), 2u);

  // HTTP/3 to HTTP/3, both ways.
  a.tunnel->send(2, *b.public_addr, bytes_of("from a"));
  a.tunnel->flush();
  auto at_b = b.tunnel->next_datagram(kWait);
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->addr, *a.public_addr);  // the sender's proxy endpoint
  EXPECT_EQ(at_b->payload, bytes_of("from a"));
  b.tunnel->send(2, *a.public_addr, bytes_of("from b"));
  b.tunnel->flush();
  auto at_a = a.tunnel->next_datagram(kWait);
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->addr, *b.public_addr);
  EXPECT_EQ(at_a->payload, bytes_of("from b"));

  // HTTP/3 and HTTP/2, both ways.
  auto h2 = server.connect(2);
  ASSERT_TRUE(h2);
  auto bind = h2_test_peer::open_bind(*h2, {}, kWait);
  ASSERT_EQ(bind.status, 200);
  h2->send(bind.stream, h2_test_peer::assign_capsule(2));
  ASSERT_TRUE(h2->next_capsule(bind.stream, kWait).has_value());
  std::optional<UdpAddr> h2_public;
  for (const auto& [n, v] : bind.headers)
    if (n == "proxy-public-address") h2_public = h2_test_peer::parse_udp_addr(v);
  ASSERT_TRUE(h2_public.has_value());
  EXPECT_EQ(server.registered_tunnels(), 3u);

  a.tunnel->send(2, loopback(h2_public->port), bytes_of("to h2"));
  a.tunnel->flush();
  auto wire = h2->next_capsule(bind.stream, kWait);
  ASSERT_TRUE(wire.has_value());
  auto c = h2_test_peer::parse_capsule(*wire);
  ASSERT_TRUE(c.has_value());
  auto at_h2 = h2_test_peer::parse_bound(c->value);
  ASSERT_TRUE(at_h2.has_value());
  EXPECT_EQ(at_h2->addr.to_string(), a.public_addr->to_string());
  EXPECT_EQ(at_h2->payload, bytes_of("to h2"));

  h2->send(bind.stream, h2_test_peer::datagram_capsule(2, *h2_test_peer::parse_udp_addr(a.public_addr->to_string()),
                                                       bytes_of("to h3")));
  auto at_h3 = a.tunnel->next_datagram(kWait);
  ASSERT_TRUE(at_h3.has_value());
  EXPECT_EQ(at_h3->addr.to_string(), h2_public->to_string());
  EXPECT_EQ(at_h3->payload, bytes_of("to h3"));
  EXPECT_EQ(log_->count("relaying instead of delivering locally"), 0u);

  // The connection going away takes its port and registry entry along.
  a.client->quic().close(h3::H3_NO_ERROR, "");
  EXPECT_TRUE(eventually([&] { return server.registered_tunnels() == 2u && server.ports_used().first == 2u; }));
}

// Both deadlines are fixed at 5 s: they run side by side, on two connections.
TEST_F(H3MasqueE2E, DeadlinesEndTunnelsAfterFiveSeconds) {
  MasqueServer server({.mode = TransportMode::Both});
  // This client grants one byte on its streams: the 200 of its tunnel cannot go out.
  auto stuck = connect_h3(server.port(), 0, [](quic_test_peer::ClientConfig& c) {
    c.max_stream_data_bidi_local = 1;
    c.extend_stream_windows = false;
  });
  ASSERT_TRUE(stuck);
  auto idle = connect_h3(server.port(), 1);
  ASSERT_TRUE(idle);
  auto stuck_tunnel = mq::Tunnel::open(*stuck, {}, Millis(200));
  EXPECT_EQ(stuck_tunnel.status(), 0);
  // Mounted, but never assigned a context.
  auto idle_tunnel = mq::Tunnel::open(*idle, {}, kWait);
  ASSERT_EQ(idle_tunnel.status(), 200);
  EXPECT_EQ(server.ports_used().first, 2u);

  const auto start = std::chrono::steady_clock::now();
  auto both_done = [&] {
    stuck->quic().run_for(Millis(5));
    idle->quic().run_for(Millis(5));
    return server.ports_used().first == 0;
  };
  EXPECT_TRUE(eventually(both_done, Millis(9000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(log_->count("The client never took the response for its MASQUE tunnel"), 1u);
  EXPECT_EQ(log_->count("MASQUE tunnel mounted"), 1u);  // the idle one only
  EXPECT_EQ(log_->count("MASQUE tunnel ended"), 1u);
  EXPECT_EQ(stuck->h3().response(stuck_tunnel.stream()).reset_code, std::optional<uint64_t>(0x10c));
  EXPECT_EQ(server.registered_tunnels(), 0u);
  EXPECT_FALSE(stuck->quic().finished());
  EXPECT_FALSE(idle->quic().finished());
}

TEST_F(H3MasqueE2E, TunnelsTheClientEndsLeaveNoStreamOpen) {
  MasqueServer server({.ports = 1, .mode = TransportMode::Both});
  auto client = connect_h3(server.port(), 0);
  ASSERT_TRUE(client);
  // More rounds than the server lets streams be open at once: each tunnel's stream must close.
  for (int round = 0; round < 110; ++round) {
    auto t = mq::Tunnel::open(*client, {}, kWait);
    ASSERT_EQ(t.status(), 200) << "round " << round;
    t.send_capsule(mq::assign_capsule(2));
    t.finish();
    // Its last output, the answer to the assignment, goes out before the end of the stream.
    auto ack = t.next_capsule(kWait);
    ASSERT_TRUE(ack.has_value()) << "round " << round;
    EXPECT_EQ(ack->wire, (h3::Buf{0x12, 0x01, 0x02}));
    ASSERT_TRUE(eventually([&] {
      client->quic().run_for(Millis(2));
      return t.ended() && server.ports_used().first == 0;
    })) << "round " << round;
  }
  EXPECT_FALSE(client->quic().finished());
}

TEST_F(H3MasqueE2E, BadCapsulesEndOnlyTheirTunnel) {
  struct Case {
    const char* what;
    h3::Buf bytes;  // sent on the request stream, then (when `end`) the stream is ended
    bool end;
    const char* event;
  };
  const Case cases[] = {
      {"malformed capsule", {0x11, 0x01, 0x02}, false, "the tunnel's capsule stream is malformed"},
      {"ended mid-capsule", {0x11, 0x05, 0x02}, true, "the stream ended mid-capsule"},
      {"ended at a capsule boundary", {}, true, "the client ended the tunnel's stream"},
  };
  UdpEcho echo;
  MasqueServer server({.ports = 1, .mode = TransportMode::Both});
  auto client = connect_h3(server.port(), 0);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_->clear();
    auto t = mq::Tunnel::open(*client, {}, kWait);
    ASSERT_EQ(t.status(), 200);
    t.send_capsule(mq::assign_capsule(2));
    ASSERT_TRUE(t.next_capsule(kWait).has_value());
    t.send(2, loopback(echo.port()), bytes_of("up"));
    ASSERT_TRUE(t.next_datagram(kWait).has_value());
    if (!c.bytes.empty()) t.send_capsule(c.bytes);
    if (c.end) t.finish();
    EXPECT_TRUE(eventually([&] {
      client->quic().run_for(Millis(5));
      return server.ports_used().first == 0 && server.registered_tunnels() == 0;
    }));
    EXPECT_EQ(log_->count(c.event), 1u);
    EXPECT_EQ(log_->count("MASQUE tunnel ended"), 1u);
    if (std::string_view(c.what) == "ended mid-capsule") {
      EXPECT_EQ(log_->count("MASQUE stream closed with an incomplete capsule"), 1u);
    }
    EXPECT_FALSE(client->quic().finished());
  }
  // A datagram for a stream without a tunnel is dropped; the connection goes on.
  client->h3().send_datagram(400, bytes_of("nobody"));
  client->quic().run_until([&] { return client->quic().datagrams_queued() == 0; }, kWait);
  EXPECT_TRUE(eventually([&] {
    client->quic().run_for(Millis(5));
    return log_->count("HTTP datagram for a stream without a tunnel stream_id=HttpStreamId(400)") == 1;
  }));
  EXPECT_EQ(client->request(h3::RequestSpec{}, kWait), 404);

  // A QUIC datagram that is no HTTP datagram (its quarter stream id cut short) ends the connection.
  const uint8_t truncated[] = {0x40};
  client->quic().send_datagram(truncated);
  EXPECT_TRUE(eventually([&] {
    client->quic().run_for(Millis(5));
    return client->quic().finished();
  }));
  ASSERT_TRUE(client->quic().close_info().has_value());
  EXPECT_EQ(client->quic().close_info()->code, 0x33u);  // H3_DATAGRAM_ERROR
  EXPECT_TRUE(eventually([&] { return log_->count("Failed to read an HTTP datagram") == 1; }));
}

// Clients that send a burst of DATAGRAM capsules on the tunnel's stream and close their
// connection at once (with the stream ended first, or not): every datagram reaches the target,
// as over HTTP/2.
TEST_F(H3MasqueE2E, ABurstSentRightBeforeTheClientClosesReachesTheTarget) {
  log_ = &common::testing::LogCapture::start("warn");
  UdpEcho echo;
  // Loopback targets are relayed only when the policy names them.
  MasqueServer server({.mode = TransportMode::Both, .allowed = echo.addr().to_string()});
  const auto target = loopback(echo.port());
  constexpr int kClients = 30;
  constexpr int kBurst = 50;
  for (const bool end_stream : {true, false}) {
    SCOPED_TRACE(end_stream ? "stream ended, then the connection" : "the connection's end alone");
    const int before = echo.received();
    for (int i = 0; i < kClients; ++i) {
      // Each client's tunnel holds a port until the server has seen it go.
      ASSERT_TRUE(eventually([&] { return server.ports_used().first < server.ports_used().second; }, kWait));
      auto p = open_h3_tunnel(server, static_cast<std::size_t>(i % 3));
      ASSERT_TRUE(p.tunnel && p.tunnel->status() == 200);
      h3::Buf burst;
      for (int j = 0; j < kBurst; ++j) {
        const std::vector<uint8_t> payload(100, static_cast<uint8_t>(j));
        auto c = quic_test_peer::capsule::encode(0x00, mq::bound_payload(2, target, payload));  // DATAGRAM
        burst.insert(burst.end(), c.begin(), c.end());
      }
      p.tunnel->send_capsule(burst);
      if (end_stream) p.tunnel->finish();
      p.client->quic().close(0, "");
    }
    EXPECT_TRUE(eventually([&] { return echo.received() - before == kClients * kBurst; }, kWait))
        << echo.received() - before << " of " << kClients * kBurst << " datagrams arrived";
  }
}

}  // namespace

}  // namespace h3_masque_e2e_test_file
