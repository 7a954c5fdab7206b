/*
 * Checks how the proxy hands out ports: which port a client key gets, when it becomes free again
 * and which public addresses lead to it. The choice is arithmetic on a keyed hash, so the hash is
 * first pinned to reference values, and the expected ports are then computed with proxy_port_hash
 * itself. A take tries the candidates of indices 0 to 9, then scans from the position that index
 * 10 gives. Release and local_endpoint compare addresses by different rules.
 */
#include "masque-proto/proxy/pool.hpp"

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"

namespace pool_test_file {

using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto::proxy;

namespace {

struct Range {
  uint16_t low, high;
};

std::array<uint8_t, 32> seq_key() {
  std::array<uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
  return k;
}

using common::testing::LogCapture;

const IpAddr kListen6 = IpAddr::unspecified_v6();

}  // namespace

// Vectors from tests/tools/siphash13_reference.py, an independent implementation.
TEST(SipHash13, MatchesReferenceVectors) {
  EXPECT_EQ(common::siphash13({0, 0}, "", 0), 0xd1fba762150c532cULL);
  const common::SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  uint8_t data[41];
  for (int i = 0; i < 41; ++i) data[i] = uint8_t(i);
  // SipHash takes its input in 8-byte words, so 7 and 8, and 15 and 16, lie on either side of a
  // word boundary, and 41 leaves one byte over.
  const std::pair<std::size_t, uint64_t> cases[] = {{0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},
                                                    {7, 0xd3927d989bb11140ULL},  {8, 0x369095118d299a8eULL},
                                                    {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL},
                                                    {41, 0x667cc1923f1ad944ULL}};
  for (auto [n, want] : cases) EXPECT_EQ(common::siphash13(key, data, n), want) << n;
}

// Indices 0 and 9 are the first and last candidate of a key, and 10 starts the fallback scan. A
// changed hash would move keys to other ports.
TEST(SipHash13, ProxyPortHashMatchesReference) {
  auto pk = seq_key();
  EXPECT_EQ(proxy_port_hash(pk, 0), 0x56cf2b4d01eacc67ULL);
  EXPECT_EQ(proxy_port_hash(pk, 9), 0x5fa113467a3eee02ULL);
  EXPECT_EQ(proxy_port_hash(pk, 10), 0x816b7d0be6ea4daeULL);
  std::array<uint8_t, 32> ab;
  ab.fill(0xab);
  EXPECT_EQ(proxy_port_hash(ab, 0), 0xda505246aca89207ULL);
  EXPECT_EQ(proxy_port_hash(ab, 10), 0xef3fd1573ecdfa71ULL);
}

// Ports end up sorted and without duplicates: 5000-5010 and 5005-5020 share six, so 11 + 16 - 6 =
// 21 remain. Port 0 is dropped with one warning, a reversed range is empty without one, and a pool
// with no ports can be created but has nothing to take.
TEST(ProxyEndpointPool, PortListIsNormalised) {
  struct Case {
    std::vector<Range> ranges;
    std::vector<uint16_t> first_last;  // empty: no ports
    std::size_t count;
    std::size_t warns;
  } cases[] = {
      {{{0, 10}}, {1, 10}, 10, 1},
      {{{0, 0}}, {}, 0, 1},
      {{{5000, 5010}, {5005, 5020}}, {5000, 5020}, 21, 0},
      {{{10, 5}}, {}, 0, 0},
      {{{7, 7}, {3, 4}, {7, 7}}, {3, 7}, 3, 0},
  };
  for (const auto& c : cases) {
    auto& logs = LogCapture::start();
    auto pool = ProxyEndpointPool::create(SocketAddr(kListen6, 8443), c.ranges, {});
    EXPECT_EQ(logs.count("ignoring port 0 in the proxy port range: a proxy cannot hand out a port the kernel picks"), c.warns);
    ASSERT_EQ(pool->ports().size(), c.count);
    EXPECT_TRUE(std::is_sorted(pool->ports().begin(), pool->ports().end()));
    if (c.count) {
      EXPECT_EQ(pool->ports().front(), c.first_last[0]);
      EXPECT_EQ(pool->ports().back(), c.first_last[1]);
    } else {
      EXPECT_FALSE(pool->take(seq_key()).has_value());
    }
  }
}

TEST(ProxyEndpointPool, SameKeyAndOccupancyGiveTheSamePort) {
  const std::vector<Range> ranges{{40000, 40015}};
  auto a = ProxyEndpointPool::create(SocketAddr(kListen6, 8443), ranges, {IpAddr::v4(192, 0, 2, 1), *IpAddr::parse("2001:db8::1")});
  auto b = ProxyEndpointPool::create(SocketAddr(kListen6, 8443), ranges, {IpAddr::v4(192, 0, 2, 1), *IpAddr::parse("2001:db8::1")});
  auto pk = seq_key();
  auto ea = a->take(pk);
  auto eb = b->take(pk);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(*ea, *eb);
  // The index is the hash modulo the number of ports. For this key the hash ends in hex 7, so
  // modulo 16 it is 7 and the port is 40007.
  const uint16_t want = uint16_t(40000 + proxy_port_hash(pk, 0) % 16);
  EXPECT_EQ(ea->port(), want);
  EXPECT_EQ(ea->bind_addr, SocketAddr(kListen6, want));
  ASSERT_EQ(ea->public_addrs.size(), 2u);
  EXPECT_EQ(ea->public_addrs[0], SocketAddr(IpAddr::v4(192, 0, 2, 1), want));
  EXPECT_EQ(ea->public_addrs[1], SocketAddr(*IpAddr::parse("2001:db8::1"), want));

  // The second tunnel of the same peer gets the next free candidate of its sequence.
  auto second = a->take(pk);
  ASSERT_TRUE(second);
  uint16_t expect_second = 0;
  // Follows the pool's own walk: different indices can fall on the same port, so a candidate equal
  // to the first port is already taken and is passed over.
  for (uint8_t k = 1; k < 10 && !expect_second; ++k) {
    uint16_t p = uint16_t(40000 + proxy_port_hash(pk, k) % 16);
    if (p != want) expect_second = p;
  }
  EXPECT_EQ(second->port(), expect_second);
  EXPECT_EQ(a->usage(), std::make_pair(std::size_t{2}, std::size_t{16}));
}

TEST(ProxyEndpointPool, FallbackScanWrapsFromTheTenthHash) {
  const uint16_t n = 64;
  auto pool = ProxyEndpointPool::create(SocketAddr(IpAddr::v4(127, 0, 0, 1), 8443), std::vector<Range>{{1000, uint16_t(1000 + n - 1)}}, {});
  auto pk = seq_key();
  // A set, because two of the ten hashes can meet modulo 64; its size is the number of takes the
  // candidates can serve.
  std::set<uint16_t> candidates;
  for (uint8_t k = 0; k < 10; ++k) candidates.insert(uint16_t(1000 + proxy_port_hash(pk, k) % n));
  // Every take of this key lands on a candidate until all are taken.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto e = pool->take(pk);
    ASSERT_TRUE(e);
    EXPECT_TRUE(candidates.contains(e->port()));
  }
  std::size_t taken = candidates.size();
  // For this key the hash of index 10 ends in hex ae, which is 46 modulo 64, so the scan begins at
  // port 1046 and goes from 1063 back to 1000.
  const std::size_t start = proxy_port_hash(pk, 10) % n;
  // From then on: the first free port at or after the start index, wrapping around.
  while (taken < n) {
    std::set<uint16_t> assigned;
    {
      // The assigned ports are copied inside a block so that the guard is gone before take() is
      // called below.
      auto g = pool->lock();
      assigned.insert(g.assigned().begin(), g.assigned().end());
    }
    uint16_t want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      uint16_t p = uint16_t(1000 + (start + i) % n);
      if (!assigned.contains(p)) {
        want = p;
        break;
      }
    }
    auto e = pool->take(pk);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->port(), want);
    ++taken;
  }
  EXPECT_FALSE(pool->take(pk));
}

// Release compares the bind address as it stands: the IPv4-mapped IPv6 form of the same address
// does not match, and a refused release leaves the port assigned. Releasing twice fails the second
// time, as the port is already free.
TEST(ProxyEndpointPool, ReleaseNeedsTheExactBindAddress) {
  auto pool = ProxyEndpointPool::create(SocketAddr(IpAddr::v4(127, 0, 0, 1), 8443), std::vector<Range>{{7000, 7000}}, {});
  auto e = pool->take(seq_key());
  ASSERT_TRUE(e);
  EXPECT_FALSE(pool->take(seq_key()));  // the only port is assigned
  EXPECT_FALSE(pool->release(SocketAddr(*IpAddr::parse("::ffff:127.0.0.1"), 7000)));
  EXPECT_FALSE(pool->release(SocketAddr(IpAddr::v4(127, 0, 0, 2), 7000)));
  EXPECT_FALSE(pool->release(SocketAddr(IpAddr::v4(127, 0, 0, 1), 7001)));
  EXPECT_EQ(pool->usage().first, 1u);
  EXPECT_TRUE(pool->release(e->bind_addr));
  EXPECT_FALSE(pool->release(e->bind_addr));
  EXPECT_EQ(pool->usage().first, 0u);
  EXPECT_TRUE(pool->take(seq_key()));
}

// Here, unlike in release, an IPv4 address and its mapped IPv6 form count as the same, whichever
// was configured or asked for. The answer is the bind address, not the public one, and there is
// none for a port that is not assigned.
TEST(ProxyEndpointPool, LocalEndpointMatchesCanonicalPublicAddresses) {
  auto pool = ProxyEndpointPool::create(SocketAddr(kListen6, 8443), std::vector<Range>{{7000, 7001}},
                                        {IpAddr::v4(192, 0, 2, 1), *IpAddr::parse("::ffff:198.51.100.9"), *IpAddr::parse("2001:db8::5")});
  std::array<uint8_t, 32> pk{};
  auto e = pool->take(pk);
  ASSERT_TRUE(e);
  const uint16_t held = e->port();
  const uint16_t free_port = held == 7000 ? 7001 : 7000;
  const SocketAddr bind(kListen6, held);
  struct Case {
    const char* target;
    std::optional<SocketAddr> want;
  } cases[] = {
      {"192.0.2.1", bind},
      {"::ffff:192.0.2.1", bind},
      {"198.51.100.9", bind},
      {"::ffff:198.51.100.9", bind},
      {"2001:db8::5", bind},
      {"2001:db8::6", std::nullopt},
      {"192.0.2.2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool->local_endpoint(SocketAddr(*IpAddr::parse(c.target), held)), c.want) << c.target;
  }
  EXPECT_EQ(pool->local_endpoint(SocketAddr(IpAddr::v4(192, 0, 2, 1), free_port)), std::nullopt);
  EXPECT_EQ(pool->local_endpoint(SocketAddr(IpAddr::v4(192, 0, 2, 1), 9999)), std::nullopt);
}

}  // namespace pool_test_file
