// The server's limit on connections over both transports, end to end with test peers on loopback:
// past it a new connection is refused before anything is kept for it (QUIC: CONNECTION_REFUSED;
// HTTP/2: the TCP connection closed before TLS), and once its open part, half of it, is in use one
// source holds at most its share while peers from other addresses still connect. A connection
// counts from its peer's proof of its key: TCP connections that never start TLS hold only a place
// among the TLS handshakes, and keep no peer out. A refusal is said at WARN and counted.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "orvanta-p2p/server/budgets.hpp"
#include "orvanta-p2p/server/metrics.hpp"
#include "transport_peer.hpp"

namespace connection_limit_e2e_test_file {

namespace {

using namespace h2_fixture;
using transport_fixture::Transport;

constexpr std::chrono::milliseconds kWait(10000);
constexpr uint64_t kConnectionRefused = 0x2;

// A connection of a test peer from `from` (a loopback address) over one transport: completed, or
// refused by the server.
struct Connection {
  std::unique_ptr<h2_test_peer::TestPeer> h2;
  std::unique_ptr<quic_test_peer::QuicClient> h3;
  bool refused = false;  // HTTP/2: closed during TLS; QUIC: closed with CONNECTION_REFUSED

  bool up() const { return h2 || (h3 && h3->handshake_confirmed() && !h3->finished()); }
};

Connection connect_from(Transport t, uint16_t port, const std::string& from, std::size_t which) {
  Connection c;
  if (t == Transport::Http2) {
    const auto& k = keys().peers.at(which % 3);
    h2_test_peer::PeerOptions o{k.key, k.pub};
    o.local_address = from;
    auto p = h2_test_peer::TestPeer::connect("127.0.0.1", port, o, kWait);
    if (p) c.h2 = std::move(*p);
    else c.refused = true;
    return c;
  }
  quic_test_peer::ClientConfig cfg;
  cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(port));
  cfg.local = *quic_test_peer::Address::parse(from + ":0");
  auto q = quic_test_peer::QuicClient::connect(cfg);
  EXPECT_TRUE(q);
  if (!q) return c;
  c.h3 = std::move(*q);
  c.h3->run_until([&] { return c.h3->handshake_confirmed() || c.h3->finished(); }, kWait);
  const auto& info = c.h3->close_info();
  c.refused = info && info->kind == quic_test_peer::CloseInfo::Kind::Transport && info->code == kConnectionRefused;
  return c;
}

class ConnectionLimitE2E : public ::testing::TestWithParam<Transport> {};

}  // namespace

// A limit of 8: one host connects as often as it likes until 4 are in use, then it is refused
// while each other address still gets one, until all 8 are taken and everybody is refused; a
// connection that ends gives its place back. What is refused takes no place.
TEST_P(ConnectionLimitE2E, RefusedPastTheLimitAndOneSourceHoldsItsShareOnceTheOpenPartIsTaken) {
  ServerSettings s = loopback_settings();
  s.transport_mode = transport_fixture::only(GetParam());
  s.max_connections = 8;
  LoopbackServer server(s);
  auto limit = server.endpoint().lock()->budgets.connections;
  ASSERT_EQ(limit->max(), 8u);
  std::size_t which = 0;
  auto connect = [&](const std::string& from) { return connect_from(GetParam(), server.port(), from, which++); };

  std::vector<Connection> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect("127.0.0.1"));
    ASSERT_TRUE(held.back().up()) << i;
  }
  // A connection takes its place as the server ends its set-up, just after the client's.
  auto in_use = [&](std::size_t n) { return eventually([&] { return limit->in_use() == n; }, kWait); };
  ASSERT_TRUE(in_use(4));
  EXPECT_TRUE(connect("127.0.0.1").refused);
  EXPECT_EQ(limit->in_use(), 4u);

  held.push_back(connect("127.0.0.2"));
  ASSERT_TRUE(held.back().up());
  ASSERT_TRUE(in_use(5));
  EXPECT_TRUE(connect("127.0.0.2").refused);  // its share of one, the open part taken
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    held.push_back(connect(from));
    ASSERT_TRUE(held.back().up()) << from;
  }
  ASSERT_TRUE(in_use(8));
  EXPECT_TRUE(connect("127.0.0.6").refused);  // all taken
  EXPECT_EQ(limit->in_use(), 8u);

  // A peer of the first host leaves: its place comes back (over QUIC once its connection drained).
  if (held.front().h3) held.front().h3->close(0, "");
  held.erase(held.begin());
  ASSERT_TRUE(eventually([&] { return limit->in_use() == 7; }, kWait));
  held.push_back(connect("127.0.0.6"));
  EXPECT_TRUE(held.back().up());
  held.clear();
}

// Bare TCP connections, many from one address and some from others, past the connection limit in
// number: they hold places among the TLS handshakes only (one source at most its share of them),
// and a new peer of either transport still gets in. A peer refused at the limit is said at WARN,
// naming its setting, and counted by its reason.
TEST_P(ConnectionLimitE2E, BareTcpConnectionsKeepNoPeerOutAndARefusalWarnsAndCounts) {
  auto& logs = common::testing::LogCapture::start("warn");
  ServerSettings s = loopback_settings();
  s.max_connections = 4;
  LoopbackServer server(s);
  const auto budgets = server.endpoint().lock()->budgets;
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> bare;
  auto open_from = [&](const char* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      boost::asio::ip::tcp::socket sock(io);
      sock.open(boost::asio::ip::tcp::v4());
      sock.bind({boost::asio::ip::make_address(from), 0});
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
      bare.push_back(std::move(sock));
    }
  };
  const std::size_t share = kTlsHandshakeShare;
  open_from("127.0.0.7", share + 4);
  open_from("127.0.0.8", 2);
  ASSERT_TRUE(eventually([&] { return budgets.tls_handshakes->in_use() == share + 2; }, kWait));
  EXPECT_TRUE(eventually([&] { return budgets.tls_handshakes->refused(common::HoldBack::SourceShare) == 4; }, kWait));
  EXPECT_EQ(budgets.connections->in_use(), 0u);

  std::size_t which = 0;
  std::vector<Connection> held;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(connect_from(GetParam(), server.port(), from, which++));
    ASSERT_TRUE(held.back().up()) << from;
  }
  // A QUIC connection takes its place as the server ends its set-up, just after the client's.
  ASSERT_TRUE(eventually([&] { return budgets.connections->in_use() == 4; }, kWait));
  EXPECT_TRUE(connect_from(GetParam(), server.port(), "127.0.0.5", which++).refused);
  EXPECT_EQ(budgets.connections->refused(common::HoldBack::Full), 1u);
  EXPECT_EQ(logs.count("refusing new connections: the connection limit is reached; raise ORVANTA_SP_MAX_CONNECTIONS"),
            1u);
  metrics::Registry registry;
  metrics::LimitMetrics limit_metrics(registry);
  limit_metrics.update(budgets.reading());
  const std::string text = registry.encode_text();
  EXPECT_NE(text.find("orvanta_sp_connections_refused_total{reason=\"limit\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("orvanta_sp_connections_in_use 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("orvanta_sp_connection_limit 4\n"), std::string::npos) << text;
  held.clear();
}

// Once bare TCP connections from a few sources hold all the TLS handshakes in progress, a new
// HTTP/2 peer from another address still gets in: it takes the place of the oldest connection of
// the source holding most, which the server closes at once; the others stay open.
TEST(ConnectionLimitE2EEviction, ANewPeerTakesTheOldestTlsHandshakePlaceOfTheSourceHoldingMost) {
  ServerSettings s = loopback_settings();
  s.transport_mode = transport_fixture::only(Transport::Http2);
  LoopbackServer server(s);
  // A small limit of the server's kind, for a flood of a few sockets.
  auto handshakes = common::ConnectionLimit::create_evicting(6, 4);
  server.endpoint().lock()->budgets.tls_handshakes = handshakes;
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> bare;
  for (const char* from : {"127.0.0.7", "127.0.0.7", "127.0.0.7", "127.0.0.7", "127.0.0.8", "127.0.0.8"}) {
    boost::asio::ip::tcp::socket sock(io);
    sock.open(boost::asio::ip::tcp::v4());
    sock.bind({boost::asio::ip::make_address(from), 0});
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    sock.non_blocking(true);
    bare.push_back(std::move(sock));
    // One at a time: the server's accepts, and so its places, in the order opened.
    ASSERT_TRUE(eventually([&] { return handshakes->in_use() == bare.size(); }, kWait));
  }
  auto closed = [](boost::asio::ip::tcp::socket& sock) {
    char byte;
    boost::system::error_code ec;
    sock.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec && ec != boost::asio::error::would_block;
  };

  Connection peer = connect_from(Transport::Http2, server.port(), "127.0.0.1", 0);
  ASSERT_TRUE(peer.up());
  EXPECT_TRUE(eventually([&] { return closed(bare[0]); }, kWait));
  for (std::size_t i = 1; i < bare.size(); ++i) EXPECT_FALSE(closed(bare[i])) << i;
  EXPECT_EQ(handshakes->held_by(*common::SocketAddr::parse("127.0.0.7:1")), 3u);
  EXPECT_EQ(handshakes->refused(common::HoldBack::Full), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionLimitE2E,
                         ::testing::Values(Transport::Http2, Transport::Http3), transport_fixture::transport_name);

}  // namespace connection_limit_e2e_test_file
