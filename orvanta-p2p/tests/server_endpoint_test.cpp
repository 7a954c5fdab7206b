#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 false positives on moved variants

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/testing/eventually.hpp"
#include "common/async/poll_future.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/registry.hpp"
#include "orvanta-p2p/server/runtime.hpp"
#include "orvanta-p2p/server/socket_options.hpp"
#include "io_threads.hpp"
#include "test_certs.hpp"

namespace server_endpoint_test_file {

namespace asio = boost::asio;
using namespace orvanta_p2p::server;
using endpoint::InboxMessage;
using endpoint::PeerEvent;
using endpoint::PeerHandleId;
using endpoint::RoutedEvent;
using endpoint::ServerEndpoint;
using orvanta_p2p_proto::PubKey;

namespace {

using common::testing::LogCapture;

PubKey key(uint8_t b) {
  PubKey k;
  k.bytes.fill(b);
  return k;
}

PeerEvent offer(const PubKey& src, const PubKey& dst, std::string_view wire, bool answer = false) {
  if (answer) return PeerEvent{PeerEvent::Answer{7, src, dst, common::Bytes::copy_from(wire)}};
  return PeerEvent{PeerEvent::Offer{7, src, dst, common::Bytes::copy_from(wire)}};
}

// ----- signalling routes -----

// One event applied to a registry, and the key's route it leaves.
struct RouteStep {
  const char* what;
  PeerHandleId id;
  PeerEvent event;
  std::optional<PeerHandleId> route;
};

void apply_steps(endpoint::ConnectionRegistry& reg, const PubKey& key, std::span<const RouteStep> steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    reg.apply(RoutedEvent{s.id, {}, s.event});
    EXPECT_EQ(reg.route(key), s.route);
  }
}

TEST(ConnectionRegistry, RoutesFollowTheNewestOpenSignalChannel) {
  auto [tx, rx] = common::async::unbounded_channel<RoutedEvent>();
  endpoint::ConnectionRegistry reg(tx);
  const PubKey a = key(0xaa);
  const PeerHandleId h1{101}, h2{102}, stranger{999};
  auto inbox1 = reg.register_connection(h1, a, true);
  auto inbox2 = reg.register_connection(h2, a, true);

  const RouteStep steps[] = {
      {"h1 opens /signal", h1, {PeerEvent::SignalOpened{}}, h1},
      {"h2 opens /signal: the newest wins", h2, {PeerEvent::SignalOpened{}}, h2},
      {"h1 reopens: newest again", h1, {PeerEvent::SignalOpened{}}, h1},
      {"h1 closes /signal: falls back to h2", h1, {PeerEvent::SignalClosed{}}, h2},
      {"unknown handle is ignored", stranger, {PeerEvent::SignalOpened{}}, h2},
      {"h2 closes: no route left", h2, {PeerEvent::Closed{}}, std::nullopt},
      {"SignalOpened after Closed is ignored", h2, {PeerEvent::SignalOpened{}}, std::nullopt},
      {"h1 opens again", h1, {PeerEvent::SignalOpened{}}, h1},
      {"h1 closes the connection", h1, {PeerEvent::Closed{}}, std::nullopt},
  };
  apply_steps(reg, a, steps);
}

// The newest of a key's open channels sits apart from the older ones: channels leaving from
// anywhere, in any order, keep the opening order of the rest.
TEST(ConnectionRegistry, ChannelsOfOneKeyLeaveFromAnyPlaceInTheOrder) {
  auto [tx, rx] = common::async::unbounded_channel<RoutedEvent>();
  endpoint::ConnectionRegistry reg(tx);
  const PubKey a = key(0xaa);
  const PeerHandleId h1{301}, h2{302}, h3{303}, h4{304};
  auto i1 = reg.register_connection(h1, a, true);
  auto i2 = reg.register_connection(h2, a, true);
  auto i3 = reg.register_connection(h3, a, true);
  auto i4 = reg.register_connection(h4, a, true);
  for (auto h : {h1, h2, h3, h4}) reg.apply(RoutedEvent{h, {}, {PeerEvent::SignalOpened{}}});
  const RouteStep steps[] = {
      {"an older one leaves from the middle", h2, {PeerEvent::SignalClosed{}}, h4},
      {"the oldest leaves", h1, {PeerEvent::SignalClosed{}}, h4},
      {"the newest leaves: the next older one", h4, {PeerEvent::SignalClosed{}}, h3},
      {"one opened again goes last", h1, {PeerEvent::SignalOpened{}}, h1},
      {"the newest opened again stays", h1, {PeerEvent::SignalOpened{}}, h1},
      {"h2 opens again", h2, {PeerEvent::SignalOpened{}}, h2},
      {"its connection ends", h2, {PeerEvent::Closed{}}, h1},
      {"then h1's", h1, {PeerEvent::Closed{}}, h3},
      {"and the last one's", h3, {PeerEvent::SignalClosed{}}, std::nullopt},
  };
  apply_steps(reg, a, steps);
}

// A key's route is chosen among its own open channels only: another key's channels opening and
// closing leave it alone, and a connection registered again under a new key leaves the old one's.
TEST(ConnectionRegistry, AKeysRouteIsChosenAmongItsOwnChannels) {
  auto [tx, rx] = common::async::unbounded_channel<RoutedEvent>();
  endpoint::ConnectionRegistry reg(tx);
  const PubKey a = key(0xaa), b = key(0xbb);
  const PeerHandleId ha{201}, hb1{202}, hb2{203};
  auto inbox_a = reg.register_connection(ha, a, true);
  auto inbox_b1 = reg.register_connection(hb1, b, true);
  auto inbox_b2 = reg.register_connection(hb2, b, false);
  reg.apply(RoutedEvent{ha, {}, {PeerEvent::SignalOpened{}}});
  reg.apply(RoutedEvent{hb1, {}, {PeerEvent::SignalOpened{}}});
  reg.apply(RoutedEvent{hb2, {}, {PeerEvent::SignalOpened{}}});
  EXPECT_EQ(reg.route(a), ha);
  EXPECT_EQ(reg.route(b), hb2);
  reg.apply(RoutedEvent{hb2, {}, {PeerEvent::SignalClosed{}}});
  EXPECT_EQ(reg.route(b), hb1);
  EXPECT_EQ(reg.route(a), ha);
  reg.apply(RoutedEvent{hb1, {}, {PeerEvent::Closed{}}});
  EXPECT_EQ(reg.route(b), std::nullopt);
  EXPECT_EQ(reg.route(a), ha);
  // ha registered again under b: its open channel no longer routes a, and b's opens anew.
  auto inbox_a2 = reg.register_connection(ha, b, true);
  EXPECT_EQ(reg.route(a), std::nullopt);
  EXPECT_EQ(reg.route(b), std::nullopt);
  reg.apply(RoutedEvent{ha, {}, {PeerEvent::SignalOpened{}}});
  EXPECT_EQ(reg.route(b), ha);
}

// Each forwarded capsule carries the address the connection that sent it was admitted from, whose
// share of the signalling budget it counts in.
TEST(ConnectionRegistry, ForwardsCapsuleBytesUnchangedOrDropsWithTheRightLevel) {
  auto& logs = LogCapture::start();
  auto [tx, rx] = common::async::unbounded_channel<RoutedEvent>();
  endpoint::ConnectionRegistry reg(tx);
  const PubKey a = key(0xaa), b = key(0xbb), nobody = key(0xcc);
  const PeerHandleId ha{1}, hb{2};
  const auto from_a = common::IpAddr::v4(192, 0, 2, 10), from_b = common::IpAddr::v4(198, 51, 100, 7);
  auto inbox_a = reg.register_connection(ha, a, true);
  auto inbox_b = reg.register_connection(hb, b, false);
  reg.apply({ha, from_a, {PeerEvent::SignalOpened{}}});
  reg.apply({hb, from_b, {PeerEvent::SignalOpened{}}});

  reg.apply({ha, from_a, offer(a, b, "offer-bytes")});
  reg.apply({hb, from_b, offer(b, a, "answer-bytes", true)});
  auto got_b = inbox_b.try_recv();
  ASSERT_TRUE(got_b && *got_b);
  EXPECT_EQ((*got_b)->kind, InboxMessage::Kind::Offer);
  EXPECT_EQ((*got_b)->bytes.as_string_view(), "offer-bytes");
  EXPECT_EQ((*got_b)->sender, from_a);
  auto got_a = inbox_a.try_recv();
  ASSERT_TRUE(got_a && *got_a);
  EXPECT_EQ((*got_a)->kind, InboxMessage::Kind::Answer);
  EXPECT_EQ((*got_a)->bytes.as_string_view(), "answer-bytes");
  EXPECT_EQ((*got_a)->sender, from_b);
  EXPECT_EQ(logs.count("TRACE orvanta_p2p::server::endpoint: Offer capsule received and forwarded"), 1u);
  EXPECT_EQ(logs.count("target_handle=ConnectionHandle(2)"), 1u);

  reg.apply({ha, from_a, offer(a, nobody, "x")});
  reg.apply({ha, from_a, offer(a, nobody, "x", true)});
  EXPECT_EQ(logs.count("DEBUG orvanta_p2p::server::endpoint: Offer capsule received but target peer is not connected, dropping"), 1u);
  EXPECT_EQ(logs.count(" WARN orvanta_p2p::server::endpoint: Answer capsule received but target peer is not connected, dropping"), 1u);

  // A flood of them from one connection: a few lines, the rest counted.
  for (int i = 0; i < 1000; ++i) reg.apply({ha, from_a, offer(a, nobody, "x", true)});
  EXPECT_LE(logs.count("Answer capsule received but target peer is not connected"), 10u);

  // A route whose inbox was closed: logged as forwarded, bytes dropped, nothing else.
  { auto gone = std::move(inbox_b); }
  reg.apply({ha, from_a, offer(a, b, "late")});
  EXPECT_EQ(logs.count("Offer capsule received and forwarded"), 2u);
}

// A connection's last capsules may reach the registry after its end (they are read after the
// close is queued): they still count against the address the sender was admitted from, not
// against one shared source of all ended senders, in the target's queue as everywhere.
TEST(ConnectionRegistry, AnEndedSendersCapsuleCountsAgainstItsOwnAddress) {
  auto [tx, rx] = common::async::unbounded_channel<RoutedEvent>();
  endpoint::ConnectionRegistry reg(tx);
  const PubKey a = key(0xaa), b = key(0xbb);
  const PeerHandleId ha{1}, hb{2};
  const auto from_a = common::IpAddr::v4(192, 0, 2, 10), from_b = common::IpAddr::v4(198, 51, 100, 7);
  auto inbox_a = reg.register_connection(ha, a, true);
  auto inbox_b = reg.register_connection(hb, b, false);
  reg.apply({hb, from_b, {PeerEvent::SignalOpened{}}});
  reg.apply({ha, from_a, {PeerEvent::Closed{}}});
  std::vector<uint8_t> big(60000, 0x5a);
  reg.apply({ha, from_a, offer(a, b, std::string_view(reinterpret_cast<const char*>(big.data()), big.size()))});
  auto got = inbox_b.try_recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->sender, from_a);

  // In a queue past its own allowance, it takes from the ended sender's share.
  common::SourceBudget signals(16 << 20, 2 << 20);
  connection::SignalQueue queue;
  const auto now = common::Instant::now();
  queue.push_back((*got)->bytes, now, signals, (*got)->sender, b);
  queue.push_back((*got)->bytes, now, signals, (*got)->sender, b);
  EXPECT_GT(signals.held_by(from_a), 0u);
  EXPECT_EQ(signals.held_by(common::IpAddr{}), 0u);
  EXPECT_EQ(signals.held(), signals.held_by(from_a));
}

TEST(ConnectionRegistry, ClosedReportsWhenNoHttp2ConnectionIsLeft) {
  auto [tx, rx] = common::async::unbounded_channel<RoutedEvent>();
  endpoint::ConnectionRegistry reg(tx);
  auto i1 = reg.register_connection(PeerHandleId{1}, key(1), true);
  auto i3 = reg.register_connection(PeerHandleId{3}, key(3), false);  // HTTP/3: not in the drain set
  auto i2 = reg.register_connection(PeerHandleId{2}, key(2), true);
  EXPECT_FALSE(reg.apply({PeerHandleId{1}, {}, {PeerEvent::Closed{}}}));
  EXPECT_TRUE(reg.apply({PeerHandleId{2}, {}, {PeerEvent::Closed{}}}));
  EXPECT_TRUE(reg.h2_empty());
  EXPECT_FALSE(reg.inboxes_empty());
  // A new registration under an id still registered replaces (and ends) the earlier inbox.
  auto again = reg.register_connection(PeerHandleId{3}, key(3), false);
  auto ended = i3.try_recv();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());
}

// ----- socket options -----

TEST(SocketOptions, ReceiveBufferSizeSaturatesAtIntMax) {
  EXPECT_EQ(endpoint::recv_buffer_request(8388608), 8388608);
  EXPECT_EQ(endpoint::recv_buffer_request(2147483647ULL), 2147483647);
  EXPECT_EQ(endpoint::recv_buffer_request(4294967296ULL), 2147483647);  // would wrap to 0 as a C int
  EXPECT_EQ(endpoint::recv_buffer_request(UINT64_MAX), 2147483647);

  auto& logs = LogCapture::start();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  endpoint::size_quic_recv_buffer(fd, 4294967296ULL);
  ::close(fd);
  EXPECT_EQ(logs.count("the kernel capped the QUIC receive buffer; raise net.core.rmem_max to lift it wanted=4294967296"), 1u);
}

TEST(StatusInterval, FirstTickAtOnceThenOnTheGridAndMissedTicksCollapse) {
  using std::chrono::seconds;
  const auto t0 = common::Instant::from_nanos(1'000'000'000);
  runtime::StatusInterval iv(t0, seconds(5));
  EXPECT_TRUE(iv.poll(t0));
  EXPECT_FALSE(iv.poll(t0 + seconds(4)));
  EXPECT_TRUE(iv.poll(t0 + seconds(5)));
  EXPECT_EQ(iv.deadline(), t0 + seconds(10));
  // Stalled for 12 seconds: one tick when polled again, the next on the grid.
  EXPECT_TRUE(iv.poll(t0 + seconds(22)));
  EXPECT_FALSE(iv.poll(t0 + seconds(22)));
  EXPECT_EQ(iv.deadline(), t0 + seconds(25));
}

// ----- the endpoint on loopback -----

ServerSettings settings(TransportMode mode = TransportMode::H2Only) {
  ServerSettings s;
  s.cert = orv_test::certs().file("server.pem").string();
  s.key = orv_test::certs().file("server.key").string();
  s.listen = common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 0);
  s.proxy_ports.ranges = {{50000, 50009}};
  s.transport_mode = mode;
  return s;
}

uint16_t port_of(const ServerEndpoint& ep) { return ep.lock()->tcp_listener->local_endpoint().port(); }

// From 127.0.0.`from` (a source of its own for the server's per-source limits).
int connect_loopback(uint16_t port, uint8_t from = 1) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + from);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

using common::testing::eventually;

TEST(ServerEndpoint, BindFailsWhenThePortIsTakenOrTheKeyIsMissing) {
  asio::io_context io;
  auto first = ServerEndpoint::bind_on(io.get_executor(), settings(), settings().listen);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  auto s = settings();
  s.listen.port = port_of(*first);
  auto second = ServerEndpoint::bind_on(io.get_executor(), s, s.listen);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, common::IoErrorKind::AddrInUse);
  EXPECT_NE(second.error().debug().find("Address already in use"), std::string::npos);

  // TCP taken, UDP free: bind fails after the QUIC side was opened, and gives that up again.
  auto both = settings(TransportMode::Both);
  both.listen.port = port_of(*first);
  auto third = ServerEndpoint::bind_on(io.get_executor(), both, both.listen);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind, common::IoErrorKind::AddrInUse);

  for (auto mode : {TransportMode::H2Only, TransportMode::Both, TransportMode::H3Only}) {
    auto s2 = settings(mode);
    s2.key = "/nonexistent/key.pem";
    auto bad_key = ServerEndpoint::bind_on(io.get_executor(), s2, s2.listen);
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().kind, common::IoErrorKind::NotFound);
  }
  // QUIC needs an io_context behind the executor.
  asio::thread_pool pool(1);
  auto no_runtime = ServerEndpoint::bind_on(pool.get_executor(), settings(TransportMode::H3Only), settings().listen);
  ASSERT_FALSE(no_runtime.has_value());
  EXPECT_EQ(no_runtime.error().display(), "no async runtime found");
  pool.join();
}

// The QUIC side's UDP port, 0 when there is none.
uint16_t udp_port_of(const ServerEndpoint& ep) {
  auto l = ep.lock();
  if (!l->quic_endpoint) return 0;
  return l->quic_endpoint->local_addr()->port;
}

TEST(ServerEndpoint, TransportModesBindWhatTheySayAlsoAfterAReload) {
  struct Case {
    TransportMode mode;
    bool tcp, udp;
  };
  for (const Case c : {Case{TransportMode::Both, true, true}, Case{TransportMode::H2Only, true, false},
                       Case{TransportMode::H3Only, false, true}}) {
    SCOPED_TRACE(std::string(debug_name(c.mode)));
    asio::io_context io;
    auto ep = ServerEndpoint::bind_on(io.get_executor(), settings(c.mode), settings().listen);
    ASSERT_TRUE(ep.has_value()) << ep.error().debug();
    auto check = [&] {
      auto l = ep->lock();
      EXPECT_EQ(l->tcp_listener.has_value(), c.tcp);
      EXPECT_EQ(l->h2_tls_config != nullptr, c.tcp);
      EXPECT_EQ(l->quic_endpoint.has_value(), c.udp);
    };
    check();
    ASSERT_TRUE(ep->reload_tls().has_value());
    check();
    // One port for both listeners, and the settings announce it (alt-svc names it).
    const uint16_t port = ep->lock()->settings->listen.port;
    EXPECT_NE(port, 0);
    if (c.tcp) {
      EXPECT_EQ(port_of(*ep), port);
    }
    if (c.udp) {
      EXPECT_EQ(udp_port_of(*ep), port);
    }
    ep->close(0, {});
    { auto gone = std::move(*ep); }
    io.run_for(std::chrono::milliseconds(200));
  }
}

// Every server builds its budgets and its connection limit at its bind, or takes those it is
// given, and hands the same records to its connections; two servers in one process share none,
// and a reload keeps them.
TEST(ServerEndpoint, TwoServersInOneProcessHoldBudgetsOfTheirOwn) {
  asio::io_context io;
  auto a = ServerEndpoint::bind_on(io.get_executor(), settings(TransportMode::Both), settings().listen);
  ASSERT_TRUE(a.has_value()) << a.error().debug();
  ServerBudgets given = ServerBudgets::create(2);
  given.capsules = std::make_shared<common::SourceBudget>(1 << 20, 256 << 10);  // no open part
  auto b = ServerEndpoint::bind_on(io.get_executor(), settings(TransportMode::Both), settings().listen, given);
  ASSERT_TRUE(b.has_value()) << b.error().debug();
  ASSERT_TRUE(b->reload_tls().has_value());
  {
    auto la = a->lock();
    auto lb = b->lock();
    const ServerBudgets& ba = la->budgets;
    const ServerBudgets& bb = lb->budgets;
    EXPECT_EQ(bb.connections, given.connections);
    EXPECT_EQ(bb.quic_receive, given.quic_receive);
    EXPECT_EQ(bb.quic_attempts, given.quic_attempts);
    EXPECT_EQ(bb.capsules, given.capsules);
    EXPECT_EQ(bb.h2_buffers, given.h2_buffers);
    EXPECT_EQ(bb.signals, given.signals);
    EXPECT_EQ(lb->masque->budgets.capsules, given.capsules);
    EXPECT_EQ(lb->masque->budgets.signals, given.signals);
    EXPECT_EQ(la->masque->budgets.capsules, ba.capsules);
    for (const auto& [x, y] : {std::pair<const void*, const void*>{ba.connections.get(), bb.connections.get()},
                               {ba.quic_receive.get(), bb.quic_receive.get()},
                               {ba.quic_attempts.get(), bb.quic_attempts.get()},
                               {ba.capsules.get(), bb.capsules.get()},
                               {ba.h2_buffers.get(), bb.h2_buffers.get()},
                               {ba.signals.get(), bb.signals.get()}}) {
      EXPECT_NE(x, nullptr);
      EXPECT_NE(x, y);
    }
    EXPECT_EQ(ba.connections->max(), std::size_t(kDefaultMaxConnections));
    EXPECT_EQ(ba.capsules->open_part(), kCapsuleBudgetOpenPart);
    EXPECT_EQ(bb.capsules->open_part(), 0u);
  }
  // What one server holds, the other does not see: B's two places taken, A still admits.
  const common::SocketAddr from(common::IpAddr::v4(192, 0, 2, 7), 4000), other(common::IpAddr::v4(192, 0, 2, 8), 4000);
  auto limit_b = b->lock()->budgets.connections;
  common::ConnectionSlot s1 = limit_b->take(from), s2 = limit_b->take(other);
  EXPECT_TRUE(s1 && s2);
  EXPECT_FALSE(limit_b->admits(from));
  EXPECT_TRUE(a->lock()->budgets.connections->admits(from));
  EXPECT_EQ(a->lock()->budgets.connections->in_use(), 0u);
  for (auto* ep : {&*a, &*b}) {
    ep->close(0, {});
    { auto gone = std::move(*ep); }
  }
  io.run_for(std::chrono::milliseconds(200));
}

TEST(ServerEndpoint, AnIpv6ListenerIsDualStack) {
  asio::thread_pool pool(1);
  auto s = settings();
  s.listen = common::SocketAddr(common::IpAddr::unspecified_v6(), 0);
  auto ep = ServerEndpoint::bind_on(pool.get_executor(), s, s.listen);
  if (!ep) GTEST_SKIP() << "no IPv6 here: " << ep.error().debug();
  int fd = connect_loopback(port_of(*ep));  // IPv4 client
  std::promise<std::optional<incoming::IncomingConnection>> got;
  asio::co_spawn(pool, ep->accept(), [&](std::exception_ptr, std::optional<incoming::IncomingConnection> c) {
    got.set_value(std::move(c));
  });
  auto c = got.get_future().get();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->remote_address().to_canonical().ip, common::IpAddr::v4(127, 0, 0, 1));
  c.reset();
  ::close(fd);
  ep->close(0, {});
  { auto gone = std::move(*ep); }
  pool.join();
}

TEST(ServerEndpoint, ReloadInstallsANewConfigurationOnlyWhenTheFilesAreGood) {
  namespace fs = std::filesystem;
  auto dir = orv_test::certs().dir / "reload";
  fs::create_directories(dir);
  fs::copy_file(orv_test::certs().file("server.pem"), dir / "cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(orv_test::certs().file("server.key"), dir / "key.pem", fs::copy_options::overwrite_existing);
  auto s = settings();
  s.cert = (dir / "cert.pem").string();
  s.key = (dir / "key.pem").string();
  asio::io_context io;
  auto ep = ServerEndpoint::bind_on(io.get_executor(), s, s.listen);
  ASSERT_TRUE(ep.has_value());
  auto before = ep->lock()->h2_tls_config;

  std::ofstream(dir / "key.pem") << "garbage";
  auto failed = ep->reload_tls();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, common::IoErrorKind::InvalidData);
  EXPECT_EQ(ep->lock()->h2_tls_config, before);

  fs::copy_file(orv_test::certs().file("server.key"), dir / "key.pem", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(ep->reload_tls().has_value());
  auto after = ep->lock()->h2_tls_config;
  EXPECT_NE(after, before);
  ASSERT_NE(after, nullptr);
}

TEST(ServerEndpoint, AcceptQueueHoldsAtMost64AndResumesWhenOneIsTaken) {
  orv_test::IoThreads pool;
  auto ep = ServerEndpoint::bind_on(pool.get_executor(), settings(TransportMode::Both), settings().listen);
  ASSERT_TRUE(ep.has_value()) << ep.error().debug();
  const uint16_t port = port_of(*ep);
  std::vector<int> clients;
  // From several addresses, as peers behind a few hosts.
  for (int i = 0; i < 70; ++i) clients.push_back(connect_loopback(port, uint8_t(1 + i / 10)));

  auto pending = [&] { return ep->lock()->pending_h2.size(); };
  EXPECT_TRUE(eventually([&] { return pending() == 64; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pending(), 64u);  // the rest wait in the kernel's backlog

  // One accept takes the oldest entry and wakes the driver, which fills the queue again.
  std::promise<std::optional<incoming::IncomingConnection>> got;
  asio::co_spawn(pool.get_executor(), ep->accept(), [&](std::exception_ptr, std::optional<incoming::IncomingConnection> c) {
    got.set_value(std::move(c));
  });
  auto first = got.get_future().get();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_h2());
  EXPECT_EQ(first->remote_address().ip, common::IpAddr::v4(127, 0, 0, 1));
  {
    int fd = std::get<incoming::IncomingH2>(first->kind).connection.stream.native_handle();
    auto opt = [fd](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      ::getsockopt(fd, level, name, &v, &len);
      return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 6);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);
  }
  EXPECT_TRUE(eventually([&] { return pending() == 64; }));

  ep->close(0, {});
  EXPECT_EQ(pending(), 0u);
  first.reset();
  for (int fd : clients) ::close(fd);
  auto owned = std::move(*ep);
  { auto gone = std::move(owned); }
  pool.join();
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs in a child process with a low descriptor limit: accepting fails with "too many open
// files" over and over, for `run`. Returns the lines logged meanwhile, or the exit status of a
// set-up that failed.
std::variant<int, std::vector<std::string>> fail_accepts_for(std::chrono::milliseconds run) {
  auto& logs = LogCapture::start();
  asio::io_context io;
  auto ep = ServerEndpoint::bind_on(io.get_executor(), settings(), settings().listen);
  if (!ep) return 2;
  const uint16_t port = port_of(*ep);
  io.poll();
  rlimit lim{open_fds() + 3, open_fds() + 3};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 3;
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 4;
    clients.push_back(fd);
  }
  io.run_for(run);
  return logs.lines();
}

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

constexpr std::string_view kAcceptFailed =
    "WARN orvanta_p2p::server::endpoint: TCP accept failed, retrying after backoff error=Too many open files";

// Each failure is logged once per retry delay instead of in a loop.
int accept_errors_are_paced() {
  auto run = fail_accepts_for(std::chrono::milliseconds(300));
  if (auto* rc = std::get_if<int>(&run)) return *rc;
  const std::size_t warns = count_lines(std::get<1>(run), kAcceptFailed);
  // 300 ms at one retry per 50 ms: a handful of lines, never a flood.
  if (warns < 1 || warns > 12) return 10 + static_cast<int>(std::min<std::size_t>(warns, 100));
  return 0;
}

// The same for longer: a limit that holds costs a few warnings a second, and the ones held back
// are counted in the next line that gets through.
int accept_error_warnings_are_rationed() {
  auto run = fail_accepts_for(std::chrono::milliseconds(1300));
  if (auto* rc = std::get_if<int>(&run)) return *rc;
  const auto& lines = std::get<1>(run);
  const std::size_t warns = count_lines(lines, kAcceptFailed);
  const std::size_t counted = count_lines(lines,
                                          "WARN orvanta_p2p::server::endpoint: log lines suppressed: too many like the next one "
                                          "message=TCP accept failed, retrying after backoff suppressed=");
  // About 26 failed tries in two windows of the budget: at most its share of each gets through.
  const std::size_t most = 2 * common::log::LogBudget::kPerSecond;
  if (warns < 1 || warns > most) return 10 + static_cast<int>(std::min<std::size_t>(warns, 100));
  if (counted != 1) return 5;
  return 0;
}

TEST(ServerEndpoint, AcceptErrorsPauseBeforeTheNextTry) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers need file descriptors of their own for their checks; with every descriptor
  // taken they report false errors.
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  EXPECT_EXIT(std::exit(accept_errors_are_paced()), ::testing::ExitedWithCode(0), "");
}

TEST(ServerEndpoint, AcceptErrorWarningsAreRationedWhileTheLimitHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  EXPECT_EXIT(std::exit(accept_error_warnings_are_rationed()), ::testing::ExitedWithCode(0), "");
}

// Releases the test's last endpoint handle and runs the driver's final pass, which drops the
// driver's own handle: without it the endpoint would outlive the io_context.
void let_driver_finish(asio::io_context& io, ServerEndpoint& last) {
  { ServerEndpoint gone = std::move(last); }
  for (int i = 0; i < 50; ++i) io.poll();
}

// A shutdown source the test fires by hand.
struct ManualShutdown {
  common::async::Notify notify;
  asio::awaitable<void> wait() {
    auto n = notify;
    co_await common::async::notified(n);
  }
  void fire() { notify.notify_one(); }
};

// The main loop over a fresh endpoint with one HTTP/2 connection registered, run by hand on an
// io_context; the test fires its shutdown and ends the connection.
struct LoopWithOneConnection {
  asio::io_context io;
  std::optional<ServerEndpoint> ep;
  std::optional<endpoint::H2Registration> reg;
  ManualShutdown shutdown;
  bool done = false;
  common::Duration drain_limit = runtime::kDrainLimit;

  // Binds, registers the connection of `k` and runs the loop's first steps; fails the test when
  // the endpoint cannot bind or refuses the connection.
  void start(uint8_t k) {
    auto bound = ServerEndpoint::bind_on(io.get_executor(), settings(), settings().listen);
    ASSERT_TRUE(bound.has_value());
    ep.emplace(std::move(*bound));
    {
      auto l = ep->lock();
      auto r = ServerEndpoint::register_h2(l, key(k), {});
      ASSERT_TRUE(r.has_value());
      reg.emplace(std::move(*r));
    }
    auto rt = runtime::ServerRuntime::create(ep->clone());
    rt.drain_limit = drain_limit;
    asio::co_spawn(io, runtime::run_main_loop(std::move(rt), shutdown.wait()), [this](std::exception_ptr) { done = true; });
    io.poll();
  }
  // The connection's Closed event, as its driver applies it; the loop may end then.
  void close_connection() {
    reg->peer.events.send(RoutedEvent{reg->peer.id, {}, {PeerEvent::Closed{}}});
    for (int i = 0; i < 200 && !done; ++i) io.run_one_for(std::chrono::milliseconds(10));
  }
  ~LoopWithOneConnection() {
    reg.reset();
    if (ep) let_driver_finish(io, *ep);
  }
};

TEST(ServerRuntime, DrainWaitsForRegisteredHttp2Connections) {
  auto& logs = LogCapture::start();
  LoopWithOneConnection run;
  ASSERT_NO_FATAL_FAILURE(run.start(0x11));
  EXPECT_EQ(logs.count("all connections drained"), 0u);
  run.shutdown.fire();
  for (int i = 0; i < 20; ++i) run.io.poll();
  EXPECT_FALSE(run.done);
  EXPECT_EQ(logs.count("INFO orvanta_p2p::server::runtime: closing endpoint and waiting for connections to drain"), 1u);
  EXPECT_EQ(logs.count("all connections drained, exit"), 0u);

  // The connection got the endpoint's close; registering after close is refused.
  auto msg = run.reg->peer.inbox.try_recv();
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((*msg)->kind, InboxMessage::Kind::Close);
  {
    auto l = run.ep->lock();
    auto late = ServerEndpoint::register_h2(l, key(0x12), {});
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is<connection::PeerConnectionError::ConnectionClosed>());
  }

  // Its Closed event, applied by the driver, ends the drain.
  run.close_connection();
  EXPECT_TRUE(run.done);
  EXPECT_EQ(logs.count("INFO orvanta_p2p::server::runtime: all connections drained, exit"), 1u);
}

// A connection whose peer has gone without a word never finishes closing in time: the drain
// gives up on it at its limit, and the loop ends all the same.
TEST(ServerRuntime, ADrainEndsAtItsLimitWhenAConnectionNeverCloses) {
  auto& logs = LogCapture::start();
  LoopWithOneConnection run;
  run.drain_limit = std::chrono::milliseconds(20);
  ASSERT_NO_FATAL_FAILURE(run.start(0x31));
  run.shutdown.fire();
  for (int i = 0; i < 500 && !run.done; ++i) run.io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(run.done);
  EXPECT_EQ(logs.count("INFO orvanta_p2p::server::runtime: connections still closing at the drain limit, exit "
                       "still_closing=1 limit_ms=20"),
            1u);
  EXPECT_EQ(logs.count("all connections drained"), 0u);
}

TEST(ServerRuntime, AfterTheAcceptSourceEndsTheShutdownSignalIsStillObeyed) {
  auto& logs = LogCapture::start();
  LoopWithOneConnection run;
  ASSERT_NO_FATAL_FAILURE(run.start(0x21));
  run.ep->close(0, {});  // the accept source ends without the loop's shutdown
  for (int i = 0; i < 20; ++i) run.io.poll();
  EXPECT_EQ(logs.count("INFO orvanta_p2p::server::runtime: endpoint accept closed"), 1u);
  EXPECT_FALSE(run.done);

  run.shutdown.fire();
  for (int i = 0; i < 20; ++i) run.io.poll();
  EXPECT_EQ(logs.count("closing endpoint and waiting for connections to drain"), 1u);
  EXPECT_FALSE(run.done);
  run.close_connection();
  EXPECT_TRUE(run.done);
  EXPECT_EQ(logs.count("all connections drained, exit"), 1u);
}

TEST(ServerRuntime, AcceptedConnectionsAreHandedOnAndTheFirstStatusTickComesAtOnce) {
  auto& logs = LogCapture::start();
  asio::io_context io;
  auto ep = ServerEndpoint::bind_on(io.get_executor(), settings(), settings().listen);
  ASSERT_TRUE(ep.has_value());
  auto rt = runtime::ServerRuntime::create(ep->clone());
  int ticks = 0;
  std::vector<common::SocketAddr> handed;
  rt.print_status = [&](const ServerEndpoint&) { ++ticks; };
  rt.spawn_lifecycle = [&](incoming::IncomingConnection c) { handed.push_back(c.remote_address()); };
  ManualShutdown shutdown;
  bool done = false;
  asio::co_spawn(io, runtime::run_main_loop(std::move(rt), shutdown.wait()), [&](std::exception_ptr) { done = true; });
  int fd = connect_loopback(port_of(*ep));
  for (int i = 0; i < 200 && handed.empty(); ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(logs.count("INFO orvanta_p2p::server::runtime: accepting H2 connection remote_address=127.0.0.1:"), 1u);
  shutdown.fire();
  for (int i = 0; i < 200 && !done; ++i) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
  ::close(fd);
  let_driver_finish(io, *ep);
}

}  // namespace

}  // namespace server_endpoint_test_file
