// velk on real loopback sockets against the independent ngtcp2 test peer: handshakes, the echo of
// streams and datagrams, idle timeout, closes from either side, migration, shutdown, many
// connections at once, answers to packets of no connection and refused keys.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "loopback_fixture.hpp"
#include "common/testing/eventually.hpp"
#include "probes.hpp"
#include "velk-proto/crypto/tls_session.hpp"
#include "velk/path.hpp"

namespace e2e_test_file {

namespace {

using namespace velk_test;
using quic_test_peer::CloseInfo;
using quic_test_peer::KeyChoice;
using quic_test_peer::QuicClient;
using velk_proto::ConnectionError;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::optional<ConnectionError> wait_closed(velk::QuicConnection& conn, QuicClient* client = nullptr) {
  velk::WaitSlot slot;
  return poll_with(client, [&](const common::async::Waker& w) { return conn.poll_closed(slot, w); });
}

using common::testing::eventually;

// Only bounds a failure where many handshakes or a handshake's time-out come first (a sanitized
// build on a loaded machine takes long over them): the waits end on their events.
constexpr std::chrono::milliseconds kLoadedWait(60000);

TEST(VelkOverUdp, HandshakeHandsOutThePeersEd25519Key) {
  LoopbackServer server(true);
  auto client = server.connect(server.client_config());
  ASSERT_TRUE(client && client->handshake_confirmed());
  auto conn = server.next_connection(client.get());
  ASSERT_TRUE(conn);
  auto identity = conn->peer_identity();
  ASSERT_TRUE(identity);
  ASSERT_EQ(identity->size(), 1u);
  EXPECT_TRUE(velk_proto::crypto::is_ed25519_spki((*identity)[0]));
  EXPECT_EQ(conn->alpn(), bytes_of("echo"));
  EXPECT_EQ(conn->side(), velk_proto::Side::Server);

  // Ids never repeat, although the endpoint hands the handle of a drained connection out again.
  const uint64_t first_id = conn->stable_id();
  const auto first_handle = conn->handle();
  client->close(0, "");
  ASSERT_TRUE(wait_closed(*conn));
  conn.reset();
  // Once the first connection is gone, the next one gets its handle.
  std::optional<velk::QuicConnection> conn2;
  std::unique_ptr<QuicClient> client2;
  for (int i = 0; i < 20 && (!conn2 || conn2->handle() != first_handle); ++i) {
    std::this_thread::sleep_for(50ms);
    client2 = server.connect(server.client_config());
    conn2 = server.next_connection(client2.get());
    ASSERT_TRUE(conn2);
  }
  EXPECT_EQ(conn2->handle(), first_handle);
  EXPECT_NE(conn2->stable_id(), first_id);
}

TEST(VelkOverUdp, RefusedKeysAndProtocolsEndTheHandshake) {
  struct Case {
    const char* name;
    KeyChoice::Kind key;
    const char* alpn;
    uint64_t code;
  };
  LoopbackServer server;
  for (const Case& c : {Case{"no key", KeyChoice::Kind::None, "echo", 0x174},
                        Case{"ECDSA raw key", KeyChoice::Kind::GeneratedEcdsa, "echo", 0x12a},
                        Case{"unknown protocol", KeyChoice::Kind::GeneratedEd25519, "nope", 0x178}}) {
    SCOPED_TRACE(c.name);
    auto cfg = server.client_config(c.alpn);
    cfg.key.kind = c.key;
    auto client = QuicClient::connect(cfg);
    ASSERT_TRUE(client);
    (*client)->run_until([&] { return (*client)->finished() || (*client)->handshake_confirmed(); }, 5s);
    EXPECT_FALSE((*client)->handshake_confirmed());
    ASSERT_TRUE((*client)->close_info());
    EXPECT_EQ((*client)->close_info()->code, c.code);
  }
  EXPECT_EQ(server.echo().stats().established.load(), 0u);
}

TEST(VelkOverUdp, SixteenMebibyteEchoArrivesIntact) {
  LoopbackServer server;
  auto cfg = server.client_config();
  cfg.keep_stream_data = false;
  auto client = server.connect(cfg);
  ASSERT_TRUE(client && client->handshake_confirmed());
  constexpr uint64_t n = 16u << 20;
  const int64_t id = client->open_bidi();
  uint64_t checked = 0;
  bool mismatch = false;
  client->on_stream_data = [&](int64_t sid, uint64_t offset, std::span<const uint8_t> data, bool) {
    if (sid != id) return;
    if (offset != checked) mismatch = true;
    for (std::size_t i = 0; i < data.size(); ++i) mismatch |= data[i] != quic_test_peer::pattern_byte(offset + i);
    checked = offset + data.size();
  };
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t off = 0; off < n; off += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = quic_test_peer::pattern_byte(off + i);
    client->send(id, chunk, off + chunk.size() == n);
  }
  ASSERT_TRUE(client->run_until([&] { return client->streams()[id].fin; }, 60s));
  EXPECT_EQ(client->streams()[id].received, n);
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(server.echo().stats().stream_bytes.load(), n);
}

TEST(VelkOverUdp, DatagramsGoBothWays) {
  LoopbackServer server;
  auto client = server.connect(server.client_config());
  ASSERT_TRUE(client);
  for (const char* d : {"one", "two", "three"}) client->send_datagram(bytes_of(d));
  ASSERT_TRUE(client->run_until([&] { return client->datagrams().size() == 3; }, 5s));
  std::multiset<std::string> got;
  for (const auto& d : client->datagrams()) got.emplace(d.begin(), d.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"one", "three", "two"}));
  EXPECT_EQ(server.echo().stats().datagrams.load(), 3u);
}

TEST(VelkOverUdp, IdleConnectionTimesOut) {
  velk_echo::EchoOptions opts;
  opts.idle_timeout_ms = 1000;
  LoopbackServer server(true, opts);
  auto cfg = server.client_config();
  cfg.idle_timeout_ms = 1000;
  auto client = server.connect(cfg);
  ASSERT_TRUE(client);
  auto conn = server.next_connection(client.get());
  ASSERT_TRUE(conn);
  // Neither side sends anything from here on.
  auto reason = wait_closed(*conn, nullptr);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, ConnectionError::timed_out());
}

TEST(VelkOverUdp, EitherSideClosesWithItsCodeAndReason) {
  LoopbackServer server(true);
  {
    auto client = server.connect(server.client_config());
    auto conn = server.next_connection(client.get());
    ASSERT_TRUE(conn);
    client->close(42, "bye");
    auto reason = wait_closed(*conn);
    ASSERT_TRUE(reason && reason->application_closed());
    EXPECT_EQ(reason->application_closed()->error_code.into_inner(), 42u);
    EXPECT_EQ(reason->application_closed()->reason.as_string_view(), "bye");
  }
  {
    auto client = server.connect(server.client_config());
    auto conn = server.next_connection(client.get());
    ASSERT_TRUE(conn);
    conn->close(wire::VarInt::from_u32(7), bytes_of("later"));
    EXPECT_EQ(conn->close_reason(), ConnectionError::locally_closed());
    ASSERT_TRUE(client->run_until([&] { return client->finished(); }, 5s));
    ASSERT_TRUE(client->close_info());
    EXPECT_EQ(client->close_info()->kind, CloseInfo::Kind::Application);
    EXPECT_EQ(client->close_info()->code, 7u);
    EXPECT_EQ(client->close_info()->reason, "later");
  }
}

TEST(VelkOverUdp, ClientMigratesToANewPort) {
  LoopbackServer server;
  auto client = server.connect(server.client_config());
  ASSERT_TRUE(client);
  std::optional<velk::QuicConnection> conn;
  {
    // The echo application also hands its connections to the test.
    conn = server.next_connection(client.get());
    ASSERT_TRUE(conn);
  }
  const uint16_t before = client->local_port();
  ASSERT_TRUE(client->migrate());
  ASSERT_TRUE(client->run_until([&] { return client->migrated() || client->migration_failed(); }, 5s));
  ASSERT_TRUE(client->migrated());
  EXPECT_NE(client->local_port(), before);
  client->send_datagram(bytes_of("moved"));
  ASSERT_TRUE(client->run_until([&] { return !client->datagrams().empty(); }, 5s));
  auto path = conn->path(velk_proto::PathId::ZERO);
  ASSERT_TRUE(path);
  auto remote = path->remote_address();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->port, client->local_port());
}

TEST(VelkOverUdp, CloseThenWaitIdleEndsEveryConnection) {
  LoopbackServer server;
  std::vector<std::unique_ptr<QuicClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(server.connect(server.client_config()));
  for (auto& c : clients) ASSERT_TRUE(c && c->handshake_confirmed());
  std::atomic<bool> idle{false};
  std::thread waiter([&] { idle = server.shutdown(); });
  ASSERT_TRUE(clients[0]->run_until([&] { return clients[0]->finished(); }, 5s));
  // An attempt after the close (the closed connections are still draining) is refused.
  auto late = QuicClient::connect(server.client_config());
  ASSERT_TRUE(late);
  (*late)->run_until([&] { return (*late)->finished(); }, 5s);
  ASSERT_TRUE((*late)->close_info());
  EXPECT_EQ((*late)->close_info()->code, 0x2u) << "CONNECTION_REFUSED";
  // The clients keep answering while the server closes them.
  for (auto& c : clients) c->run_until([&] { return c->finished(); }, 5s);
  waiter.join();
  EXPECT_TRUE(idle) << "live: " << server.endpoint().live_connections();
  for (auto& c : clients) {
    ASSERT_TRUE(c->close_info());
    EXPECT_EQ(c->close_info()->kind, CloseInfo::Kind::Application);
    EXPECT_EQ(c->close_info()->code, 0u);
  }
}

// A wait for the close that gives up leaves the close going on: a later wait, and the fixture's
// end, wait for that same close, and nothing it reads goes before it ends.
TEST(VelkOverUdp, AWaitForTheCloseThatGivesUpLeavesItGoingOn) {
  LoopbackServer server;
  auto client = server.connect(server.client_config());
  ASSERT_TRUE(client && client->handshake_confirmed());
  (void)server.shutdown(0ms);  // gives up at once, as a time-out on a loaded machine would
  std::atomic<bool> idle{false};
  std::thread waiter([&] { idle = server.shutdown(); });
  client->run_until([&] { return client->finished(); }, kLoadedWait);
  waiter.join();
  EXPECT_TRUE(idle) << "live: " << server.endpoint().live_connections();
}

TEST(VelkOverUdp, HundredConnectionsAtOnce) {
  LoopbackServer server;
  // All hundred may be under way at once. With one address's share of handshakes the rest would
  // wait their turn (their own tests cover that), and on a loaded machine some would wait past
  // their handshake deadline and be dropped.
  server.change_server_config([](velk_proto::ServerConfig& sc) { sc.max_handshakes_per_source = 100; });
  std::vector<std::unique_ptr<QuicClient>> clients;
  for (int i = 0; i < 100; ++i) {
    auto c = QuicClient::connect(server.client_config());
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  std::vector<int64_t> ids(clients.size(), -1);
  const auto until = std::chrono::steady_clock::now() + kLoadedWait;
  std::size_t echoed = 0;
  while (echoed < clients.size() && std::chrono::steady_clock::now() < until) {
    echoed = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& c = *clients[i];
      c.run_for(0ms);
      if (c.handshake_confirmed() && ids[i] < 0) {
        ids[i] = c.open_bidi();
        c.send(ids[i], bytes_of("ping " + std::to_string(i)), true);
      }
      if (ids[i] >= 0 && c.streams()[ids[i]].fin) ++echoed;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(echoed, clients.size());
  EXPECT_EQ(server.echo().stats().established.load(), 100u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto& data = clients[i]->streams()[ids[i]].data;
    EXPECT_EQ(std::string(data.begin(), data.end()), "ping " + std::to_string(i));
  }
  // An Initial a client sent again while it waited (a loaded machine answers late) may reach the
  // server after the client went on with another (its Retry token's), and start an attempt that
  // nobody answers: it is live until its handshake times out. The hundred stay.
  EXPECT_TRUE(eventually([&] { return server.endpoint().live_connections() == 100; }, kLoadedWait))
      << server.endpoint().live_connections() << " live";
  for (auto& c : clients) c->close(0, "");
  EXPECT_TRUE(eventually([&] { return server.endpoint().live_connections() == 0; }, kLoadedWait))
      << server.endpoint().live_connections() << " live";
}

// ---- packets of no connection over a real socket ---------------------------------------------

struct RawSocket {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 to{};
  explicit RawSocket(uint16_t port) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
  }
  ~RawSocket() { ::close(fd); }
  std::vector<uint8_t> recv() {
    std::vector<uint8_t> buf(4096);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(std::size_t(std::max<ssize_t>(n, 0)));
    return buf;
  }
};

TEST(VelkOverUdp, UnknownVersionProbeGetsVersionNegotiation) {
  LoopbackServer server;
  RawSocket raw(server.echo().local_addr().port);
  auto p = unknown_version_probe();
  ASSERT_EQ(::sendto(raw.fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&raw.to), sizeof raw.to), 1200);
  auto v = negotiated_versions(raw.recv());
  for (uint32_t want : {0x00000001u, 0xff00001du, 0xff000022u}) EXPECT_TRUE(v.contains(want)) << std::hex << want;
}

TEST(VelkOverUdp, SegmentedSendIsReceivedAsItsDatagrams) {
  LoopbackServer server;
  RawSocket raw(server.echo().local_addr().port);
  std::vector<uint8_t> batch;
  for (int i = 0; i < 3; ++i) {
    auto p = unknown_version_probe();
    batch.insert(batch.end(), p.begin(), p.end());
  }
  // One send of three 1200-byte segments: coalesced again on a receive-offload socket.
  iovec iov{batch.data(), batch.size()};
  alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = &raw.to;
  h.msg_namelen = sizeof raw.to;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = ctrl;
  h.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = 103;  // UDP_SEGMENT
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t seg = 1200;
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  if (::sendmsg(raw.fd, &h, 0) < 0) GTEST_SKIP() << "no segmentation offload here";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(negotiated_versions(raw.recv()).empty()) << i;
}

}  // namespace

}  // namespace e2e_test_file
