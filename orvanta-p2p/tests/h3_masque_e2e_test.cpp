// CONNECT-UDP bind tunnels over HTTP/3 end to end: QUIC test peers (the payloads travel as HTTP
// datagrams) against an in-process super peer on loopback whose io_context threads also serve
// QUIC, a UDP echo on loopback as the target. The relay both ways with the status rows, the two
// 5-second deadlines, and HTTP datagrams without a tunnel or cut short. The cases both transports
// share are in masque_transports_e2e_test.cpp.
#include <functional>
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

// Only bounds a failure: every wait ends on its event (a sanitized build on a loaded machine may
// go quiet for seconds in the middle of 10,000 round trips).
constexpr Millis kWait(20000);
constexpr Millis kQuiet(300);

quic_test_peer::Address loopback(uint16_t port) { return *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(port)); }

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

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

TEST_F(H3MasqueE2E, RelaysToAUdpEchoAndBackWithItsStatusRow) {
  // Unpaced: the client keeps at most 64 datagrams on their way.
  UdpEcho echo(std::chrono::microseconds(0), true);
  UdpEcho denied;
  MasqueServer server({.mode = TransportMode::Both, .denied = denied.addr().to_string()});
  ArrivalTally tally(server, mq::payload_number);
  auto p = open_h3_tunnel(server, 0);
  ASSERT_TRUE(p.tunnel && p.tunnel->status() == 200);
  const auto target = loopback(echo.port());

  p.tunnel->send(2, target, bytes_of("hello"));
  auto d = p.tunnel->next_datagram(kWait);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->context_id, 2u);
  EXPECT_EQ(d->addr, target);  // the target named as the source
  EXPECT_EQ(d->payload, bytes_of("hello"));
  (void)echo.take_arrivals();  // the greeting, which carries no number

  // 1, 100 and 10,000 datagrams of 1200 bytes, numbered on from one batch to the next: every one
  // goes out, reaches the target once and comes back whole.
  uint64_t numbered = 0;
  for (uint64_t n : {1u, 100u, 10000u}) {
    SCOPED_TRACE(n);
    auto r = mq::round_trips(*p.tunnel, 2, target, n, 1200, 64, kWait, numbered);
    EXPECT_EQ(r.sent, n);
    EXPECT_EQ(r.received, n);
    EXPECT_EQ(r.corrupt, 0u);
    numbered += n;
  }
  tally.take(echo);
  EXPECT_TRUE(tally.clean()) << tally.describe();
  EXPECT_EQ(tally.count(0, numbered), numbered) << tally.describe();
  const uint64_t total = 1 + numbered;  // with the greeting

  // A denied target gets nothing.
  p.tunnel->send(2, loopback(denied.port()), bytes_of("nope"));
  p.tunnel->flush();
  EXPECT_TRUE(eventually(
      [&] { return log_->count("dropping UDP proxy payload: the target is not one this proxy relays to") == 1; }));
  EXPECT_FALSE(p.tunnel->next_datagram(kQuiet).has_value());
  EXPECT_EQ(denied.received(), 0);

  // With /signal the connection is in the table; its row counts what the tunnel relayed.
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

// Ten clients, one after another, each send a burst of 200 HTTP datagrams and `end` their tunnel
// right behind it: every datagram reaches the target, however many of them the connection still
// holds when the end is seen, and every tunnel ends. The target keeps up, so none is shed for want
// of room. The clients stay, so that what comes back cannot reset a connection before its end.
void expect_bursts_arrive(const std::function<void(H3TunnelPeer&)>& end, bool connections_stay) {
  UdpEcho echo(std::chrono::microseconds(0), true);
  MasqueServer server({.mode = TransportMode::Both});
  ArrivalTally tally(server, mq::payload_number);
  const auto target = loopback(echo.port());
  constexpr uint64_t kClients = 10;
  constexpr uint64_t kBurst = 200;
  std::vector<H3TunnelPeer> peers;
  // Client i numbers its burst from i * kBurst on; what it had sent by its end must arrive.
  std::vector<uint64_t> sent(kClients, 0);
  for (uint64_t i = 0; i < kClients; ++i) {
    // Each client's tunnel holds a port until the server has seen it go; the earlier clients keep
    // running meanwhile, since what ends their tunnels (a reset their congestion control holds
    // back, say) may not have left yet.
    ASSERT_TRUE(eventually([&] {
      for (auto& q : peers) q.client->quic().run_for(Millis(1));
      return server.ports_used().first < server.ports_used().second;
    }, kWait));
    auto p = open_h3_tunnel(server, static_cast<std::size_t>(i % 3));
    ASSERT_TRUE(p.tunnel && p.tunnel->status() == 200);
    mq::send_burst(*p.tunnel, 2, target, kBurst, 50, i * kBurst);
    end(p);
    // A loaded machine may keep the last few in the client past its flush (and the stream's end):
    // those may leave later, or never, and need not arrive.
    sent[i] = kBurst - p.client->quic().datagrams_queued();
    peers.push_back(std::move(p));
  }
  uint64_t all_sent = 0;
  for (uint64_t n : sent) all_sent += n;
  EXPECT_GT(all_sent, kClients * kBurst / 2);
  // Clients still connected keep running meanwhile (what they sent last may wait for their pacing).
  auto settled = [&](auto done) {
    return eventually([&] {
      for (auto& p : peers) p.client->quic().run_for(Millis(1));
      return done();
    }, kWait);
  };
  auto all_arrived = [&] {
    tally.take(echo);
    for (uint64_t i = 0; i < kClients; ++i) {
      if (tally.count(i * kBurst, sent[i]) != sent[i]) return false;
    }
    return true;
  };
  EXPECT_TRUE(settled(all_arrived)) << tally.describe() << " of " << all_sent << " sent";
  EXPECT_TRUE(settled([&] { return server.ports_used().first == 0 && server.registered_tunnels() == 0; }));
  tally.take(echo);
  EXPECT_TRUE(tally.clean()) << tally.describe();
  EXPECT_EQ(tally.count(0, kClients * kBurst), tally.count()) << "numbers no client sent arrived";
  if (!connections_stay) return;
  for (auto& p : peers) {
    // The server ended its side of the tunnel's stream, and nothing more.
    EXPECT_TRUE(p.client->quic().run_until([&] { return p.tunnel->ended(); }, kWait));
    EXPECT_FALSE(p.client->quic().finished());
  }
}

TEST_F(H3MasqueE2E, ABurstOfDatagramsRightBeforeTheCloseReachesTheTarget) {
  log_ = &common::testing::LogCapture::start("warn");
  expect_bursts_arrive([](H3TunnelPeer& p) { p.client->quic().close(0, ""); }, false);
}

// Only the tunnel's stream ends (its FIN, or a reset), the connection staying.
TEST_F(H3MasqueE2E, ABurstOfDatagramsRightBeforeTheStreamsEndReachesTheTarget) {
  log_ = &common::testing::LogCapture::start("warn");
  for (mq::StreamEnd how : {mq::StreamEnd::Fin, mq::StreamEnd::Reset}) {
    SCOPED_TRACE(how == mq::StreamEnd::Fin ? "FIN" : "reset");
    expect_bursts_arrive([&](H3TunnelPeer& p) { mq::end_stream(*p.tunnel, how); }, true);
  }
}

// HTTP datagrams are read apart from any tunnel's stream: one for a stream without a tunnel is
// dropped and the connection goes on; one that is no HTTP datagram ends the connection.
TEST_F(H3MasqueE2E, DatagramsWithoutATunnelAreDroppedAndBrokenOnesEndTheConnection) {
  MasqueServer server({.ports = 1, .mode = TransportMode::Both});
  auto client = connect_h3(server.port(), 0);
  ASSERT_TRUE(client);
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

}  // namespace

}  // namespace h3_masque_e2e_test_file
