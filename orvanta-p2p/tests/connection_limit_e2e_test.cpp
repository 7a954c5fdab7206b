// The server's limit on connections over both transports, end to end with test peers on loopback:
// past it a new connection is refused before anything is kept for it (QUIC: CONNECTION_REFUSED;
// HTTP/2: the TCP connection closed before TLS), and once its open part, half of it, is in use one
// source holds at most its share while peers from other addresses still connect.
#include <memory>
#include <string>
#include <vector>

#include "h2_server_fixture.hpp"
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
  EXPECT_TRUE(connect("127.0.0.1").refused);
  EXPECT_EQ(limit->in_use(), 4u);

  held.push_back(connect("127.0.0.2"));
  ASSERT_TRUE(held.back().up());
  EXPECT_TRUE(connect("127.0.0.2").refused);  // its share of one, the open part taken
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    held.push_back(connect(from));
    ASSERT_TRUE(held.back().up()) << from;
  }
  EXPECT_EQ(limit->in_use(), 8u);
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

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionLimitE2E,
                         ::testing::Values(Transport::Http2, Transport::Http3), transport_fixture::transport_name);

}  // namespace connection_limit_e2e_test_file
