// The end of mounted tunnels as both transports' drivers share it: which tunnels end in a pass
// and how that is logged, what their removal lets go of, and the release of everything at close.
#include "masque/proxy/tunnel/mounted.hpp"

#include <fmt/format.h>

#include <functional>

#include <gtest/gtest.h>

#include "masque/proxy/tunnel/connection_tunnels.hpp"
#include "tunnel_fakes.hpp"

namespace mounted_tunnels_test_file {

using namespace masque::proxy;
using namespace masque::proxy::tunnel;
using namespace tunnel_fakes;

namespace {

// A transport's record reduced to what the shared part reads; `outcome` is what its next poll
// gives. Its socket, when it has one, closes with it.
struct Record {
  SocketAddr own_endpoint;
  bool finished = false;
  PollOutcome outcome{true, std::nullopt};
  int polls = 0;
  std::unique_ptr<velk_udp::DatagramSocket> socket;
};

// A proxy socket that notes, as it closes, whether the pool still had its port: a port given back
// first could go to the next tunnel, whose bind would then find it still taken.
struct ClosingSocket : FakeSocket {
  ProxyEndpointPool& pool;
  uint16_t port;
  std::vector<bool>& assigned_at_close;
  ClosingSocket(ProxyEndpointPool& p, uint16_t port_, std::vector<bool>& log)
      : pool(p), port(port_), assigned_at_close(log) {}
  ~ClosingSocket() override { assigned_at_close.push_back(pool.lock().assigned().contains(port)); }
};

constexpr DriverLog kLog{"orvanta_p2p::server::connection::test", [](uint64_t id) { return fmt::format("S({})", id); }};

struct Conn {
  std::shared_ptr<ProxyEndpointPool> pool = ProxyEndpointPool::from_ports(IpAddr::v4(127, 0, 0, 1), {40000, 40001, 40002, 40003},
                                                                          {IpAddr::v4(192, 0, 2, 100)});
  LocalDeliveryRegistry delivery;
  ProxyConnection proxy{nullptr, true};
  MountedTunnels<Record> mounted;
  std::array<uint8_t, 32> key{};

  // A tunnel of the connection (when `in_proxy`) with a mounted record on a port of the pool.
  Record& mount(uint64_t id, bool in_proxy = true) {
    key[0] = uint8_t(id);
    auto e = pool->take(key);
    EXPECT_TRUE(e);
    if (in_proxy) proxy.tunnels.emplace(id, Tunnel{nullptr, true, TunnelTransport::Http2});
    mounted.add(id, Record{e->bind_addr}, &delivery);
    return mounted.tunnels.at(id);
  }
  bool poll() {
    return mounted.poll_all(proxy, kLog, [](uint64_t, Record& r, Tunnel&) {
      ++r.polls;
      return r.outcome;
    });
  }
};

}  // namespace

TEST(MountedTunnels, APassEndsTheTunnelsThatStoppedAndLogsEachOnce) {
  struct Case {
    const char* name;
    bool in_proxy;
    bool finished;
    PollOutcome outcome;
    int polls;           // how often the transport's poll ran
    const char* logged;  // the end's line, or none when the tunnel stays
  };
  const Case cases[] = {
      {"running", true, false, {true, std::nullopt}, 1, nullptr},
      {"stopped", true, false, {false, std::nullopt}, 1, "MASQUE tunnel ended stream_id=S(1)"},
      {"failed", true, false, {false, common::IoError::other("reset")}, 1, "MASQUE tunnel failed stream_id=S(1) error=reset"},
      {"left the connection while running", false, false, {true, std::nullopt}, 0, nullptr},
      {"left the connection finished", false, true, {true, std::nullopt}, 0, "MASQUE tunnel ended stream_id=S(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    Record& r = conn.mount(1, c.in_proxy);
    r.finished = c.finished;
    r.outcome = c.outcome;
    auto& logs = LogCapture::start("debug");
    EXPECT_EQ(conn.poll(), c.logged != nullptr);
    EXPECT_EQ(r.polls, c.polls);
    EXPECT_EQ(logs.matching("MASQUE tunnel").size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logs.matching(c.logged).size(), 1u);
    }
    EXPECT_EQ(conn.mounted.ended, c.logged ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
    // The removal at the end of the pass leaves nothing of an ended tunnel behind; a staying one
    // keeps its port and its registry entry.
    std::vector<uint64_t> after;
    EXPECT_EQ(conn.mounted.remove_ended(conn.proxy, &conn.delivery, conn.pool.get(), [&](uint64_t id) { after.push_back(id); }),
              c.logged != nullptr);
    EXPECT_EQ(after, conn.mounted.tunnels.empty() ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
    EXPECT_EQ(conn.mounted.tunnels.size(), c.logged ? 0u : 1u);
    EXPECT_EQ(conn.mounted.inboxes.size(), c.logged ? 0u : 1u);
    EXPECT_EQ(conn.delivery.len(), c.logged ? 0u : 1u);
    EXPECT_EQ(conn.pool->usage().first, c.logged ? 0u : 1u);
    EXPECT_EQ(conn.proxy.tunnels.size(), c.in_proxy && !c.logged ? 1u : 0u);
    EXPECT_TRUE(conn.mounted.ended.empty());
  }
}

TEST(MountedTunnels, DroppingAllLetsGoOfEveryTunnelAtOnce) {
  for (bool with_shared : {true, false}) {
    SCOPED_TRACE(with_shared ? "with registry and pool" : "without");
    Conn c;
    c.mount(1);
    c.mount(5, false);
    c.mounted.ended.push_back(1);
    const std::size_t registered = c.delivery.len();
    c.mounted.drop_all(c.proxy, with_shared ? &c.delivery : nullptr, with_shared ? c.pool.get() : nullptr);
    EXPECT_TRUE(c.proxy.tunnels.empty());
    EXPECT_TRUE(c.mounted.tunnels.empty());
    EXPECT_TRUE(c.mounted.inboxes.empty());
    EXPECT_TRUE(c.mounted.ended.empty());
    EXPECT_EQ(c.delivery.len(), with_shared ? 0u : registered);
    EXPECT_EQ(c.pool->usage().first, with_shared ? 0u : 2u);
  }
}

// However a tunnel's port goes back (its tunnel ended, its connection closed, its 2xx never went
// out, another request took its stream's place), its socket is closed first, so that the next
// tunnel given the port can bind it at once.
TEST(MountedTunnels, ASocketClosesBeforeItsPortGoesBack) {
  struct Env {
    std::vector<bool> assigned_at_close;  // outlives the sockets
    Conn conn;
    ConnectionTunnels<MountedTunnels<Record>> held{nullptr, true};
    // A socket bound at a port of the pool, for the tunnel on stream `id`.
    BoundProxySocket bound(uint64_t id) {
      conn.key[0] = uint8_t(id);
      auto e = conn.pool->take(conn.key);
      EXPECT_TRUE(e);
      auto s = std::make_unique<ClosingSocket>(*conn.pool, e->port(), assigned_at_close);
      return BoundProxySocket{*e, std::move(s), nullptr};
    }
    void mount(uint64_t id, bool ends) {
      Record& r = conn.mount(id);
      r.socket = std::make_unique<ClosingSocket>(*conn.pool, r.own_endpoint.port, assigned_at_close);
      if (ends) r.outcome = PollOutcome{false, std::nullopt};
    }
  };
  struct Case {
    const char* name;
    std::function<void(Env&)> run;
    std::size_t closed;
  };
  const Case cases[] = {
      {"a tunnel that ended", [](Env& e) {
         e.mount(1, true);
         e.mount(3, false);
         e.conn.poll();
         e.conn.mounted.remove_ended(e.conn.proxy, &e.conn.delivery, e.conn.pool.get());
         e.conn.mounted.remove(e.conn.proxy, &e.conn.delivery, e.conn.pool.get(), 3);
       }, 2},
      {"the connection's close", [](Env& e) {
         e.mount(1, false);
         e.mount(3, false);
         e.conn.mounted.drop_all(e.conn.proxy, &e.conn.delivery, e.conn.pool.get());
       }, 2},
      {"a 2xx that never went out", [](Env& e) {
         e.held.hold(1, e.bound(1), *e.conn.pool);
         e.held.abandon(*e.conn.pool, 1, *e.held.take_held(1));
       }, 1},
      {"a held socket replaced, then the connection's close", [](Env& e) {
         e.held.hold(1, e.bound(1), *e.conn.pool);
         e.held.hold(1, e.bound(2), *e.conn.pool);
         e.held.hold(3, e.bound(3), *e.conn.pool);
         e.held.drop_all(&e.conn.delivery, e.conn.pool.get());
       }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    c.run(e);
    EXPECT_EQ(e.assigned_at_close, std::vector<bool>(c.closed, true));
    EXPECT_EQ(e.conn.pool->usage().first, 0u);
  }
}

}  // namespace mounted_tunnels_test_file
