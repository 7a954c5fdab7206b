/*
 * Checks how proxy sockets are bound to ports taken from a pool, using real loopback sockets. The
 * fixture builds its pool from ports that it occupies itself, so a test decides which binds
 * succeed by releasing holders before it calls bind_proxy_socket. Pool usage and the count of
 * retry log lines then show how many ports were tried and whether the failed ones went back.
 */
#include "masque/proxy/io.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "loopback_udp.hpp"

namespace proxy_socket_test_file {

using common::IpAddr;
using common::SocketAddr;
using masque_proto::proxy::ProxyEndpointPool;
using namespace masque::proxy;

namespace {

using common::testing::LogCapture;

// A UDP socket holding a free loopback port, so that binding that port again fails.
struct Holder {
  int fd = -1;
  uint16_t port = 0;
  Holder() {
    auto s = bind_loopback_udp();
    fd = s.fd;
    port = s.port;
  }
  // Growing the holders vector moves its elements. Leaving -1 in the source keeps its destructor
  // from closing a descriptor that the new element now owns.
  Holder(Holder&& o) noexcept : fd(std::exchange(o.fd, -1)), port(o.port) {}
  ~Holder() { if (fd >= 0) ::close(fd); }
  // The port number stays readable after the release, and the -1 left in fd keeps the destructor
  // from closing the descriptor again.
  void release() { ::close(std::exchange(fd, -1)); }
};

struct Fixture {
  boost::asio::io_context io;
  SocketAdopter adopt = asio_adopter(io);
  std::vector<Holder> holders;
  std::shared_ptr<ProxyEndpointPool> pool;
  std::array<uint8_t, 32> pk{};

  explicit Fixture(std::size_t ports) {
    std::vector<uint16_t> list;
    // All holders stay open while the list is built, so the system cannot hand out the same port
    // twice and the pool gets distinct ports.
    for (std::size_t i = 0; i < ports; ++i) {
      holders.emplace_back();
      list.push_back(holders.back().port);
    }
    pool = ProxyEndpointPool::from_ports(IpAddr::v4(127, 0, 0, 1), list, {IpAddr::v4(127, 0, 0, 1)});
  }
  void free_all() {
    for (auto& h : holders) h.release();
  }
};

}  // namespace

TEST(ProxySocket, BindsAtTheTakenEndpoint) {
  Fixture f(3);
  f.free_all();
  auto e = f.pool->take(f.pk);
  ASSERT_TRUE(e);
  auto bound = bind_proxy_socket(f.adopt, *f.pool, f.pk, *e);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(bound->endpoint, *e);
  EXPECT_EQ((*bound->socket->local_addr()).port, e->port());
  EXPECT_GE(bound->sender->max_transmit_segments(), 1u);
  EXPECT_EQ(f.pool->usage().first, 1u);
}

TEST(ProxySocket, AsksForALargerReceiveBuffer) {
  Fixture f(1);
  f.free_all();
  int fd = -1;
  // Wraps the real adopter only to note the descriptor, which the test needs for getsockopt; the
  // socket in `bound` keeps it open until the test ends.
  SocketAdopter adopt = [&](int d) {
    fd = d;
    return f.adopt(d);
  };
  auto bound = bind_proxy_socket(adopt, *f.pool, f.pk, *f.pool->take(f.pk));
  ASSERT_TRUE(bound) << bound.error().display();
  int granted = 0;
  socklen_t len = sizeof granted;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
  // However little the system allows, more than a socket gets by default.
  int fallback = 0;
  FILE* in = std::fopen("/proc/sys/net/core/rmem_default", "r");
  ASSERT_TRUE(in);
  ASSERT_EQ(std::fscanf(in, "%d", &fallback), 1);
  std::fclose(in);
  // Linux reports twice the size that was set, while an untouched socket reports the default
  // itself. A request capped at 212992 thus reads back as 425984, above a default of 212992.
  EXPECT_GT(granted, fallback);
}

TEST(ProxySocket, RetriesOnAnotherPortAndGivesTheFailedOneBack) {
  Fixture f(2);
  auto e = f.pool->take(f.pk);
  ASSERT_TRUE(e);
  for (auto& h : f.holders) {
    if (h.port != e->port()) h.release();  // only the first choice stays occupied
  }
  auto& logs = LogCapture::start("debug");
  auto bound = bind_proxy_socket(f.adopt, *f.pool, f.pk, *e);
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->endpoint.port(), e->port());
  EXPECT_EQ(logs.count("assigned proxy port could not be bound; trying another"), 1u);
  // Holding the lock across both checks reads one state of the pool: exactly one port is assigned,
  // and it is the one that was bound, so the first choice was given back.
  auto g = f.pool->lock();
  EXPECT_EQ(g.assigned().size(), 1u);
  EXPECT_TRUE(g.assigned().contains(bound->endpoint.port()));
}

TEST(ProxySocket, GivesUpAfterFourBindsAndFreesEveryPort) {
  // Eight held ports are more than the four attempts, so it is the attempt limit that ends the
  // loop and not an empty pool. The fourth failure is logged like the others.
  Fixture f(8);
  auto e = f.pool->take(f.pk);
  auto& logs = LogCapture::start("debug");
  auto bound = bind_proxy_socket(f.adopt, *f.pool, f.pk, *e);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().os_code, EADDRINUSE);
  EXPECT_EQ(logs.count("assigned proxy port could not be bound; trying another"), 4u);
  EXPECT_EQ(f.pool->usage().first, 0u);
}

TEST(ProxySocket, StopsWhenThePoolRunsDry) {
  Fixture f(2);
  auto e = f.pool->take(f.pk);
  auto& logs = LogCapture::start("debug");
  auto bound = bind_proxy_socket(f.adopt, *f.pool, f.pk, *e);
  ASSERT_FALSE(bound);
  // Two held ports give two attempts, short of the limit of four, so a port that failed is not
  // tried again within the same call.
  EXPECT_EQ(logs.count("assigned proxy port could not be bound; trying another"), 2u);
  EXPECT_EQ(f.pool->usage().first, 0u);
}

TEST(ProxySocket, BindUdpSocketOnIpv6Loopback) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a port, which is why the checks below compare the address
  // exactly but only require a nonzero port.
  auto r = bind_udp_socket(asio_adopter(io), SocketAddr(*IpAddr::parse("::1"), 0));
  ASSERT_TRUE(r) << r.error().display();
  auto local = r->first->local_addr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip, *IpAddr::parse("::1"));
  EXPECT_NE(local->port, 0);
}

}  // namespace proxy_socket_test_file
