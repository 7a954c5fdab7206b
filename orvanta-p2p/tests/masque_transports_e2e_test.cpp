// CONNECT-UDP bind tunnels end to end, each case once over HTTP/2 and once over HTTP/3: test
// peers on loopback against an in-process super peer, a UDP echo on loopback as the target.
// Admission with its status and headers, the relay and the target policy, a proxy socket that
// cannot be had, local delivery between tunnels of either transport, tunnels the client ends or
// that end on bad capsules, and bursts sent right before the client leaves.
#include "common/testing/log_capture.hpp"
#include "masque_client.hpp"
#include "masque_fixture.hpp"
#include "orvanta-p2p/server/status.hpp"
#include "transport_peer.hpp"
#include "tunnel_peer.hpp"

namespace masque_transports_e2e_test_file {

namespace {

using namespace masque_fixture;
using transport_fixture::Millis;
using transport_fixture::only;
using transport_fixture::Transport;
using transport_fixture::TunnelPeer;
using transport_fixture::Wire;

// Only bounds a failure: every wait ends on its event.
constexpr Millis kWait(5000);
constexpr Millis kQuiet(300);

const Wire kAckOfContext2 = {0x12, 0x01, 0x02};

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class MasqueTransportsE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug,orvanta_p2p::server::connection=trace"); }
  common::testing::LogCapture* log_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, MasqueTransportsE2E, ::testing::Values(Transport::Http2, Transport::Http3),
                         transport_fixture::transport_name);

TEST_P(MasqueTransportsE2E, AdmissionAnswersWithTheStatusOfEachCase) {
  const Transport t = GetParam();
  struct Case {
    const char* what;
    h2_test_peer::BindOptions options;
    int status;
  };
  h2_test_peer::BindOptions one_wildcard;
  one_wildcard.path = "/.well-known/masque/udp/*/443/";
  h2_test_peer::BindOptions no_bind_header;
  no_bind_header.bind_header = false;
  h2_test_peer::BindOptions wrong_protocol;
  wrong_protocol.protocol = "websocket";
  h2_test_peer::BindOptions not_a_bind_path;
  not_a_bind_path.path = "/.well-known/masque/udp/192.0.2.1/443/";
  // (A CONNECT without :protocol cannot carry a path in either HTTP version: its layer resets it.)
  const Case refused[] = {
      {"one wildcard", one_wildcard, 400},     {"no connect-udp-bind", no_bind_header, 400},
      {"wrong protocol", wrong_protocol, 400}, {"no wildcard", not_a_bind_path, 404},
  };
  MasqueServer server({.ports = 1, .mode = only(t)});
  auto p = TunnelPeer::connect(server.port(), t, 0, kWait);
  ASSERT_TRUE(p);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p.bind(c.options, kWait), c.status);
  }
  EXPECT_EQ(server.ports_used().first, 0u);  // refusals never take a port
  EXPECT_EQ(log_->count("MASQUE CONNECT-UDP refused"), std::size(refused));

  // Admitted: the bind headers, the bare address form for a client without a user-agent.
  ASSERT_EQ(p.bind({}, kWait), 200);
  EXPECT_EQ(p.header("connect-udp-bind"), std::vector<std::string>{"?1"});
  EXPECT_EQ(p.header("capsule-protocol"), std::vector<std::string>{"?1"});
  EXPECT_EQ(p.header("proxy-public-address"), std::vector<std::string>{p.public_address()});
  EXPECT_EQ(p.public_address().rfind("127.0.0.1:", 0), 0u);
  if (t == Transport::Http3) {
    EXPECT_TRUE(eventually([&] { return log_->count("MASQUE tunnel mounted") == 1; }));
  }
  // One tunnel per connection; a second connection finds the pool of one port exhausted.
  EXPECT_EQ(p.bind({}, kWait), 503);
  auto other = TunnelPeer::connect(server.port(), t, 1, kWait);
  ASSERT_TRUE(other);
  EXPECT_EQ(other.bind({}, kWait), 503);
  EXPECT_EQ(server.ports_used().first, 1u);
  EXPECT_FALSE(p.closed());

  // A current client gets the structured form (on the freed port, once the first has gone).
  p.leave();
  ASSERT_TRUE(eventually([&] { return server.ports_used().first == 0; }));
  h2_test_peer::BindOptions current;
  current.user_agent = "orvanta-app/1.0.0";
  ASSERT_EQ(other.bind(current, kWait), 200);
  EXPECT_EQ(other.header("proxy-public-address"), std::vector<std::string>{"\"" + other.public_address() + "\""});

  MasqueServer off({.disable_masque = true, .mode = only(t)});
  auto c = TunnelPeer::connect(off.port(), t, 0, kWait);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.bind({}, kWait), 404);
}

// A payload for an allowed target comes back named by the target; one for a denied target, or for
// a link-local one no rule names, is dropped, and the connection's status row counts it as taken
// from the client only.
TEST_P(MasqueTransportsE2E, RelaysToATargetAndBackButNotToADeniedOne) {
  const Transport t = GetParam();
  UdpEcho echo;
  UdpEcho denied;
  MasqueServer server({.mode = only(t), .denied = denied.addr().to_string()});
  auto p = TunnelPeer::open(server.port(), t, 0, kWait);
  ASSERT_TRUE(p.bound());
  p.send_datagram(echo.addr().to_string(), bytes_of("hello"));
  auto d = p.next_datagram(kWait);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->context_id, 2u);
  EXPECT_EQ(d->addr, echo.addr().to_string());  // the target named as the source
  EXPECT_EQ(d->payload, bytes_of("hello"));

  const std::string refused[] = {denied.addr().to_string(), "169.254.169.254:80", "[::ffff:169.254.169.254]:80",
                                 "[fe80::1]:80"};
  for (const auto& target : refused) p.send_datagram(target, bytes_of("nope"));
  for (const auto& target : refused) {
    EXPECT_TRUE(eventually([&] {
      return log_->count("dropping UDP proxy payload: the target is not one this proxy relays to target=" + target) == 1;
    })) << target;
  }
  EXPECT_FALSE(p.next_datagram(kQuiet).has_value());
  EXPECT_EQ(denied.received(), 0);
  EXPECT_EQ(echo.received(), 1);

  // With /signal the connection is in the table; its row counts what the tunnel relayed.
  ASSERT_TRUE(p.open_signal(kWait));
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  auto snap = take_status_snapshot(server.table(), server.endpoint(), common::Instant::now());
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].is_h3(), t == Transport::Http3);
  ASSERT_EQ(snap.rows[0].tunnels.size(), 1u);
  EXPECT_EQ(snap.rows[0].tunnels[0].rx_datagrams, 1 + std::size(refused));
  EXPECT_EQ(snap.rows[0].tunnels[0].tx_datagrams, 1u);
  EXPECT_EQ(snap.ports_used, 1u);
}

// A connection that holds a tunnel without a /signal channel is in the status report (its
// signalling line None) and in the metrics; one with neither is not. Its claim moves it into the
// table, where it stays one row.
TEST_P(MasqueTransportsE2E, ATunnelWithoutSignalIsInTheStatusReport) {
  const Transport t = GetParam();
  MasqueServer server({.mode = only(t)});
  auto bare = TunnelPeer::connect(server.port(), t, 1, kWait);
  ASSERT_TRUE(bare);
  auto p = TunnelPeer::open(server.port(), t, 0, kWait);
  ASSERT_TRUE(p.bound());
  auto snapshot = [&] { return take_status_snapshot(server.table(), server.endpoint(), common::Instant::now()); };
  auto snap = snapshot();
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].is_h3(), t == Transport::Http3);
  EXPECT_FALSE(snap.rows[0].signal_present);
  ASSERT_EQ(snap.rows[0].tunnels.size(), 1u);
  EXPECT_EQ(snap.samples.size(), 1u);
  const std::string report = render_status_report(snap);
  EXPECT_NE(report.find("    Signal Stream: None\n    MASQUE Tunnels:\n      endpoint="), std::string::npos) << report;
  EXPECT_NE(report.find("  Total connections: 1\n"), std::string::npos) << report;

  ASSERT_TRUE(p.open_signal(kWait));
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  snap = snapshot();
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_TRUE(snap.rows[0].signal_present);
  EXPECT_EQ(snap.rows[0].tunnels.size(), 1u);
  EXPECT_EQ(snap.samples.size(), 1u);
}

TEST_P(MasqueTransportsE2E, FailedSocketBindAnswers503AndGivesThePortBack) {
  SignalServer server({}, only(GetParam()));
  server.refuse_udp_sockets();
  auto p = TunnelPeer::connect(server.port(), GetParam(), 0, kWait);
  ASSERT_TRUE(p);
  EXPECT_EQ(p.bind({}, kWait), 503);
  EXPECT_EQ(log_->count("failed to bind a proxy endpoint for the MASQUE tunnel"), 1u);
  EXPECT_EQ(server.endpoint().proxy_port_usage().first, 0u);
  EXPECT_FALSE(p.closed());
}

// A tunnel of this test's transport and one of either transport exchange datagrams through the
// server without the proxy sockets: each sees the other's proxy endpoint as the source.
TEST_P(MasqueTransportsE2E, TunnelsDeliverToEachOtherLocally) {
  MasqueServer server({.mode = TransportMode::Both});
  auto a = TunnelPeer::open(server.port(), GetParam(), 0, kWait);
  ASSERT_TRUE(a.bound());
  EXPECT_EQ(a.ack, kAckOfContext2);
  std::vector<TunnelPeer> others;
  others.reserve(2);
  for (const Transport b_over : {Transport::Http2, Transport::Http3}) {
    SCOPED_TRACE(b_over == Transport::Http2 ? "to a tunnel over HTTP/2" : "to a tunnel over HTTP/3");
    auto& b = others.emplace_back(TunnelPeer::open(server.port(), b_over, others.size() + 1, kWait));
    ASSERT_TRUE(b.bound());
    ASSERT_NE(a.public_address(), b.public_address());
    EXPECT_EQ(server.registered_tunnels(), others.size() + 1);

    a.send_datagram(b.public_address(), bytes_of("from a"));
    auto at_b = b.next_datagram(kWait);
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(at_b->addr, a.public_address());  // the sender's proxy endpoint
    EXPECT_EQ(at_b->payload, bytes_of("from a"));
    b.send_datagram(a.public_address(), bytes_of("from b"));
    auto at_a = a.next_datagram(kWait);
    ASSERT_TRUE(at_a.has_value());
    EXPECT_EQ(at_a->addr, b.public_address());
    EXPECT_EQ(at_a->payload, bytes_of("from b"));
  }
  EXPECT_EQ(log_->count("relaying instead of delivering locally"), 0u);

  // The connection going away takes its port and registry entry along.
  a.leave();
  EXPECT_TRUE(eventually([&] { return server.registered_tunnels() == 2u && server.ports_used().first == 2u; }));
}

TEST_P(MasqueTransportsE2E, TunnelsTheClientEndsAreEndedOnTheWireToo) {
  MasqueServer server({.ports = 1, .mode = only(GetParam())});
  auto p = TunnelPeer::connect(server.port(), GetParam(), 0, kWait);
  ASSERT_TRUE(p);
  // More rounds than streams may be open at once: none of them may stay open.
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(p.bind({}, kWait), 200);
    p.send_capsule(h2_test_peer::assign_capsule(2));
    p.end_stream();
    // Its last output, the answer to the assignment, goes out before the end of the stream.
    EXPECT_EQ(p.next_capsule(kWait), kAckOfContext2);
    ASSERT_TRUE(eventually([&] { return p.stream_ended(Millis(2)) && server.ports_used().first == 0; }));
  }
  EXPECT_FALSE(p.closed());
}

// What ends a tunnel from its stream (a malformed capsule, the stream's end in the middle of a
// capsule or between two) ends only that tunnel: its port and registry entry go back, and the
// same connection opens its next tunnel on the freed port, which relays. The connection's end
// releases its tunnel too.
TEST_P(MasqueTransportsE2E, BadCapsulesAndTheStreamsEndEndOnlyTheirTunnel) {
  const Transport t = GetParam();
  struct Case {
    const char* what;
    Wire bytes;  // sent on the tunnel's stream, then (when `end`) the stream is ended
    bool end;
    const char* event;
  };
  const Case cases[] = {
      {"malformed capsule", {0x11, 0x01, 0x02}, false, "the tunnel's capsule stream is malformed"},  // no IP version
      {"ended mid-capsule", {0x11, 0x05, 0x02}, true, "the stream ended mid-capsule"},
      {"ended at a capsule boundary", {}, true, "the client ended the tunnel's stream"},
  };
  UdpEcho echo;
  MasqueServer server({.ports = 1, .mode = only(t)});
  auto p = TunnelPeer::connect(server.port(), t, 0, kWait);
  ASSERT_TRUE(p);
  auto released = [&] {
    return eventually([&] {
      p.pump(Millis(5));
      return server.ports_used().first == 0 && server.registered_tunnels() == 0;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_->clear();
    ASSERT_EQ(p.bind({}, kWait), 200);
    ASSERT_TRUE(p.send_capsule(h2_test_peer::assign_capsule(2)));
    ASSERT_EQ(p.next_capsule(kWait), kAckOfContext2);
    p.send_datagram(echo.addr().to_string(), bytes_of("up"));
    auto d = p.next_datagram(kWait);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->payload, bytes_of("up"));
    if (!c.bytes.empty()) p.send_capsule(c.bytes);
    if (c.end) p.end_stream();
    EXPECT_TRUE(released());
    EXPECT_EQ(log_->count(c.event), 1u);
    EXPECT_EQ(log_->count("MASQUE tunnel ended"), 1u);
    if (std::string_view(c.what) == "ended mid-capsule") {
      EXPECT_EQ(log_->count("MASQUE stream closed with an incomplete capsule"), 1u);
    }
    EXPECT_FALSE(p.closed());
  }
  ASSERT_EQ(p.bind({}, kWait), 200);
  EXPECT_EQ(server.ports_used().first, 1u);
  p.leave();
  EXPECT_TRUE(released());
}

// Clients that send a burst of DATAGRAM capsules on the tunnel's stream and leave at once, the
// burst and the end reaching the server together (with the tunnel's stream ended first, or the
// connection's end alone): every datagram reaches the target. A burst larger than one flush
// towards the targets and smaller than what a tunnel holds for them, so that none is shed for
// want of room.
TEST_P(MasqueTransportsE2E, ABurstSentRightBeforeTheClientClosesReachesTheTarget) {
  log_ = &common::testing::LogCapture::start("warn");
  const Transport t = GetParam();
  UdpEcho echo(std::chrono::microseconds(300), true);
  // Loopback targets are relayed only when the policy names them.
  MasqueServer server({.mode = only(t), .allowed = echo.addr().to_string()});
  ArrivalTally tally(server, quic_test_peer::masque::payload_number);
  const uint64_t clients = t == Transport::Http2 ? 40 : 30;
  constexpr uint64_t kBurst = 50;
  uint64_t first = 0;  // each payload has a number of its own
  for (const bool end_stream : {true, false}) {
    SCOPED_TRACE(end_stream ? "stream ended, then the connection" : "the connection's end alone");
    const uint64_t first_of_pass = first;
    std::vector<TunnelPeer> gone;
    for (uint64_t i = 0; i < clients; ++i) {
      // Each client's tunnel holds a port until the server has seen it go.
      ASSERT_TRUE(eventually([&] { return server.ports_used().first < server.ports_used().second; }, kWait));
      auto p = TunnelPeer::open(server.port(), t, static_cast<std::size_t>(i % 3), kWait);
      ASSERT_TRUE(p.bound());
      ASSERT_FALSE(p.ack.empty());
      Wire burst;
      std::vector<uint8_t> payload(100);
      for (uint64_t j = 0; j < kBurst; ++j) {
        quic_test_peer::masque::fill_payload(payload, first++);
        auto c = h2_test_peer::datagram_capsule(2, echo.addr(), payload);
        burst.insert(burst.end(), c.begin(), c.end());
      }
      ASSERT_TRUE(p.send_capsule(burst));
      if (end_stream) {
        ASSERT_TRUE(p.end_stream());
      }
      p.leave();
      gone.push_back(std::move(p));
    }
    EXPECT_TRUE(eventually([&] {
      tally.take(echo);
      return tally.count(first_of_pass, clients * kBurst) == clients * kBurst;
    }, kWait)) << tally.describe() << "; " << clients * kBurst << " sent in this pass";
  }
  tally.take(echo);
  EXPECT_TRUE(tally.clean()) << tally.describe();
  EXPECT_EQ(tally.count(0, first), tally.count()) << "numbers never sent arrived";
  EXPECT_TRUE(eventually([&] { return server.ports_used().first == 0 && server.registered_tunnels() == 0; }, kWait));
}

}  // namespace

}  // namespace masque_transports_e2e_test_file
