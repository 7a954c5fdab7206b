/*
 * Follows a bind request through accept_tunnel: the head is checked first, then the connection's
 * tunnel limit, and a port is taken from the pool last, so a refused request uses up no port.
 * Refusals are checked by their reason and by what they leave untouched, the pool's usage and the
 * tunnel map. An accepted tunnel stays in the map, and counts against the limit, until remove() is
 * called with its stream id.
 */
#include "masque-proto/proxy/connection.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"

namespace proxy_connection_test_file {

using common::HeaderMap;
using common::Instant;
using common::IpAddr;
using namespace masque_proto::proxy;
using namespace std::chrono_literals;

namespace {

// A fixed instant rather than the clock, so that deadlines can be compared exactly.
const Instant T0 = Instant::from_nanos(int64_t{500} * 1000000000);
const HeaderMap kHeaders{{"connect-udp-bind", "?1"}, {"capsule-protocol", "?1"}};
const std::string kGood = std::string(MASQUE_UDP_PATH_PREFIX) + "*/*/";
// Binding needs both target fields to be wildcards; with a port filled in, the request is refused
// as BadRequest.
const std::string kOneWildcard = std::string(MASQUE_UDP_PATH_PREFIX) + "*/443/";
const std::array<uint8_t, 32> kKey{7};

using common::testing::LogCapture;

struct Fixture {
  std::shared_ptr<ProxyEndpointPool> pool;
  ProxyConnection conn{nullptr, true};
  explicit Fixture(std::vector<uint16_t> ports = {40000, 40001, 40002})
      : pool(ProxyEndpointPool::from_ports(IpAddr::v4(127, 0, 0, 1), std::move(ports), {IpAddr::v4(192, 0, 2, 1)})) {}
  // The defaults make an acceptable request, so a test changes just the part it is about.
  std::expected<ProxyEndpoint, TunnelRefusal> accept(uint64_t id, const std::string& uri = kGood, std::string_view method = "CONNECT") {
    return conn.accept_tunnel(id, pool, kKey, BindRequestHead{method, uri, kHeaders}, false, TunnelTransport::Http2, T0);
  }
};

}  // namespace

TEST(ProxyConnection, AcceptStoresAnAwaitingTunnel) {
  Fixture f;
  auto e = f.accept(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->public_addrs.size(), 1u);
  EXPECT_EQ(f.pool->usage().first, 1u);
  Tunnel* t = f.conn.find(1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, TunnelState::AwaitingCompressionCapsule);
  EXPECT_EQ(t->run_state, TunnelRunState::Running);
  EXPECT_EQ(t->transport_kind, TunnelTransport::Http2);
  // The deadline counts from the instant passed to accept_tunnel, which gives the peer five
  // seconds.
  EXPECT_EQ(t->assignment_deadline, T0 + 5s);
  EXPECT_EQ(t->pool, f.pool);
  EXPECT_TRUE(t->local_delivery);
}

TEST(ProxyConnection, OneTunnelAtATime) {
  Fixture f;
  ASSERT_TRUE(f.accept(1));
  {
    auto& logs = LogCapture::start();
    EXPECT_EQ(f.accept(3), std::unexpected(TunnelRefusal::Unavailable));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("MASQUE tunnel rejected: tunnel limit reached stream_id=3 max=1"), std::string::npos) << logs.lines()[0];
  }
  EXPECT_EQ(f.pool->usage().first, 1u);  // no port taken
  // Malformed requests are refused for what they are, even at the limit.
  EXPECT_EQ(f.accept(5, kOneWildcard), std::unexpected(TunnelRefusal::BadRequest));
  EXPECT_EQ(f.accept(5, kGood, "GET"), std::unexpected(TunnelRefusal::NotFound));
  // An ended tunnel still counts until it is removed.
  f.conn.find(1)->end();
  EXPECT_EQ(f.accept(7), std::unexpected(TunnelRefusal::Unavailable));
  EXPECT_TRUE(f.conn.remove(1));
  EXPECT_FALSE(f.conn.remove(1));
  EXPECT_TRUE(f.accept(9));
  EXPECT_EQ(f.conn.tunnels.size(), 1u);
}

TEST(ProxyConnection, NoFreePortIsUnavailableWithoutALogLine) {
  Fixture f({40000});
  // Takes the only port directly from the pool, so the refusal below comes from the lack of ports
  // and not from the tunnel limit. Both give Unavailable, but only the limit logs a line.
  ASSERT_TRUE(f.pool->take(kKey));
  auto& logs = LogCapture::start();
  EXPECT_EQ(f.accept(1), std::unexpected(TunnelRefusal::Unavailable));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(f.conn.tunnels.empty());
}

TEST(ProxyConnection, RefusedRequestsTakeNoPort) {
  Fixture f;
  HeaderMap no_bind{{"capsule-protocol", "?1"}};
  EXPECT_EQ(f.conn.accept_tunnel(1, f.pool, kKey, BindRequestHead{"CONNECT", kGood, no_bind}, false, TunnelTransport::Http3, T0),
            std::unexpected(TunnelRefusal::BadRequest));
  // The head is valid this time; the true after it is what gets the request refused.
  EXPECT_EQ(f.conn.accept_tunnel(1, f.pool, kKey, BindRequestHead{"CONNECT", kGood, kHeaders}, true, TunnelTransport::Http3, T0),
            std::unexpected(TunnelRefusal::BadRequest));
  EXPECT_EQ(f.pool->usage().first, 0u);
  EXPECT_TRUE(f.conn.tunnels.empty());
  // The policy and the local-delivery switch go to every new tunnel.
  ProxyConnection c(nullptr, false);
  ASSERT_TRUE(c.accept_tunnel(2, f.pool, kKey, BindRequestHead{"CONNECT", kGood, kHeaders}, false, TunnelTransport::Http3, T0));
  EXPECT_FALSE(c.find(2)->local_delivery);
  EXPECT_EQ(c.find(2)->transport_kind, TunnelTransport::Http3);
}

}  // namespace proxy_connection_test_file
