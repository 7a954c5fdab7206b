// The server's limit on connections over both transports, end to end with test peers on loopback:
// past it a new connection is refused before anything is kept for it (QUIC: CONNECTION_REFUSED;
// HTTP/2: the TCP connection closed before TLS), and once its open part, half of it, is in use one
// source holds at most its share while peers from other addresses still connect. A connection
// counts from its peer's proof of its key: TCP connections that never start TLS hold only a place
// among the TLS handshakes, and keep no peer out. A refusal is said at WARN and counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "attempts.hpp"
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
// number: they hold places among the TLS handshakes only (while places are free one address takes
// as many as it opens), and a new peer of either transport still gets in. A peer refused at the limit is said at WARN,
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
  open_from("127.0.0.7", 20);
  open_from("127.0.0.8", 2);
  ASSERT_TRUE(eventually([&] { return budgets.tls_handshakes->in_use() == 22; }, kWait));
  EXPECT_EQ(budgets.tls_handshakes->refused(), 0u);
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

// A TCP socket from `from` to the server, opened and left as it is.
boost::asio::ip::tcp::socket open_bare(boost::asio::io_context& io, const char* from, uint16_t port) {
  boost::asio::ip::tcp::socket sock(io);
  sock.open(boost::asio::ip::tcp::v4());
  const int one = 1;  // as in StalledTls
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sock.bind({boost::asio::ip::make_address(from), 0});
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  sock.non_blocking(true);
  return sock;
}

// Whether the server closed the connection on `fd` (what it sent before is read and dropped).
bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// A TLS client from `from` that sends its ClientHello and stops once the server has answered it:
// a handshake in progress whose peer the server has heard (it reads before it answers), as a peer
// far away waits for the server's flight to arrive.
struct StalledTls {
  int fd = -1;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t s = nullptr;
  bool answered = false;

  StalledTls(uint16_t port, const std::string& from, std::size_t which) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    server.sin_port = htons(port);
    // The port is chosen at the connect, for this destination: one chosen at the bind may meet a
    // connection of an earlier test still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
      return;
    const auto& k = keys().peers.at(which % 3);
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_certificate_set_rawpk_key_file(cred, k.pub.c_str(), k.key.c_str(), GNUTLS_X509_FMT_PEM, nullptr, 0, nullptr,
                                          0, 0, 0);
    gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NONBLOCK);
    gnutls_priority_set_direct(
        s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_datum_t h2{(unsigned char*)"h2", 2};
    gnutls_alpn_set_protocols(s, &h2, 1, 0);
    // It sends its ClientHello and reads nothing: the library never gets to answer.
    gnutls_transport_set_int(s, fd);
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t, void*, size_t) -> ssize_t {
      errno = EAGAIN;
      return -1;
    });
    gnutls_transport_set_pull_timeout_function(s, [](gnutls_transport_ptr_t, unsigned) { return 0; });
    if (gnutls_handshake(s) != GNUTLS_E_AGAIN) return;
    pollfd p{fd, POLLIN, 0};
    answered = ::poll(&p, 1, int(kWait.count())) == 1 && (p.revents & POLLIN);
  }
  ~StalledTls() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }
  StalledTls(const StalledTls&) = delete;
};

// Once all TLS handshake places are taken, an address with handshakes under way (its peers heard,
// waiting for nothing but their own next flight) keeps them all against bare TCP connections from
// many addresses, each holding one: every newcomer takes the place of the oldest connection that
// sent nothing, which the server closes at once, and a new HTTP/2 peer gets in the same way. Each
// place taken is counted by why.
TEST(ConnectionLimitE2EEviction, AnAddressWithTlsHandshakesUnderWayKeepsThemAgainstBareConnectionsFromManyAddresses) {
  ServerSettings s = loopback_settings();
  s.transport_mode = transport_fixture::only(Transport::Http2);
  LoopbackServer server(s);
  // A small set of the server's kind, where a connection that sent nothing at its accept counts as
  // silent a minute longer at once (the bare ones come within milliseconds), longer than the
  // honest peers, under way, will be on a loaded machine.
  auto handshakes = common::HandshakePlaces::create(
      8, {}, {.first_bytes_within = common::Duration::zero(), .unheard_allowance = std::chrono::minutes(1)});
  server.endpoint().lock()->budgets.tls_handshakes = handshakes;
  std::vector<std::unique_ptr<StalledTls>> honest;
  for (std::size_t i = 0; i < 3; ++i) {
    honest.push_back(std::make_unique<StalledTls>(server.port(), "127.0.0.1", i));
    ASSERT_TRUE(honest.back()->answered) << i;
  }
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> bare;
  std::vector<std::string> from;
  for (int i = 0; i < 20; ++i) {
    from.push_back("127.0.1." + std::to_string(i + 1));
    bare.push_back(open_bare(io, from.back().c_str(), server.port()));
    // One at a time: the server's accepts, and so its places, in the order opened.
    const uint64_t taken = uint64_t(std::max(0, int(bare.size()) - 5));
    ASSERT_TRUE(eventually([&] { return handshakes->in_use() == std::min<std::size_t>(8, 3 + bare.size()) &&
                                        handshakes->evicted(common::Eviction::SentNothing) == taken; },
                           kWait))
        << i;
  }
  for (std::size_t i = 0; i < bare.size(); ++i) {
    if (i < 15) EXPECT_TRUE(eventually([&] { return closed_by_server(bare[i].native_handle()); }, kWait)) << i;
    else EXPECT_FALSE(closed_by_server(bare[i].native_handle())) << i;
  }
  for (auto& h : honest) EXPECT_FALSE(closed_by_server(h->fd));

  Connection peer = connect_from(Transport::Http2, server.port(), "127.0.0.2", 0);
  ASSERT_TRUE(peer.up());
  EXPECT_TRUE(eventually([&] { return closed_by_server(bare[15].native_handle()); }, kWait));
  for (auto& h : honest) EXPECT_FALSE(closed_by_server(h->fd));
  EXPECT_EQ(handshakes->evicted(common::Eviction::SentNothing), 16u);
  EXPECT_EQ(handshakes->evicted(common::Eviction::Stopped), 0u);
  EXPECT_EQ(handshakes->evicted(common::Eviction::LongestSilent), 0u);
  EXPECT_EQ(handshakes->refused(), 0u);
  EXPECT_EQ(handshakes->held_by(*common::SocketAddr::parse("127.0.0.1:1")), 3u);

  // The peer's place went back with the end of its TLS handshake.
  ASSERT_TRUE(eventually([&] { return handshakes->in_use() == 7; }, kWait));
  metrics::Registry registry;
  metrics::LimitMetrics limit_metrics(registry);
  limit_metrics.update(server.endpoint().lock()->budgets.reading());
  const std::string text = registry.encode_text();
  EXPECT_NE(text.find("orvanta_sp_handshakes_evicted_total{transport=\"tls\",reason=\"sent_nothing\"} 16\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("orvanta_sp_tls_handshakes_in_progress 7\n"), std::string::npos) << text;
}

// Once every place among the QUIC handshakes in progress is held by attempts whose clients sent
// their first flight and stopped, a new QUIC peer gets in all the same, even from the address of
// those attempts (which holds most): it takes the place of the attempt silent longest, whose
// connection ends at once, and its own handshake completes. Each place taken is counted by why
// (stopped, or longest silent when it came within 100 ms).
TEST(ConnectionLimitE2EEviction, ANewQuicPeerHandshakesWhileThePlacesAreFullOfAttemptsThatStopped) {
  ServerSettings s = loopback_settings();
  s.transport_mode = transport_fixture::only(Transport::Http3);
  ServerBudgets budgets = ServerBudgets::create(std::size_t(s.max_connections));
  // A small set of the server's kind, whose peers count as stopped after 100 ms.
  auto handshakes = common::HandshakePlaces::create(4, {}, {.stopped = std::chrono::milliseconds(100)});
  budgets.quic_handshakes = handshakes;
  LoopbackServer server(s, {}, budgets);
  const auto target = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(server.port()));
  quic_flood::AttemptMaker maker;
  quic_flood::Sources crowd(target, 1);  // 127.0.0.2
  ASSERT_TRUE(maker.ok() && crowd.ok());
  std::vector<uint8_t> datagram;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(maker.make(crowd.local(0), target, datagram));
    ASSERT_TRUE(crowd.send(0, datagram));
  }
  ASSERT_TRUE(eventually([&] { return handshakes->in_use() == 4; }, kWait));

  // From the crowd's own address, at its first attempt.
  Connection peer = connect_from(Transport::Http3, server.port(), "127.0.0.2", 0);
  ASSERT_TRUE(peer.up());
  const uint64_t stopped = handshakes->evicted(common::Eviction::Stopped);
  EXPECT_EQ(stopped + handshakes->evicted(common::Eviction::LongestSilent), 1u);
  EXPECT_EQ(handshakes->refused(), 0u);
  // Its own place went back as its handshake completed; the evicted attempt's is the newcomer's.
  ASSERT_TRUE(eventually([&] { return handshakes->in_use() == 3; }, kWait));
  // The evicted attempt's connection ended at once (not at its 10 s deadline): three of the crowd
  // and the peer are left.
  velk::QuicEndpoint quic = *server.endpoint().lock()->quic_endpoint;
  EXPECT_TRUE(eventually([&] { return quic.live_connections() == 4; }, kWait)) << quic.live_connections();

  metrics::Registry registry;
  metrics::LimitMetrics limit_metrics(registry);
  limit_metrics.update(server.endpoint().lock()->budgets.reading());
  const std::string text = registry.encode_text();
  EXPECT_NE(text.find("orvanta_sp_handshakes_evicted_total{transport=\"quic\",reason=\"stopped\"} " +
                      std::to_string(stopped) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("orvanta_sp_quic_handshakes_in_progress 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("orvanta_sp_connections_refused_total{reason=\"quic_handshakes\"} " +
                      std::to_string(handshakes->refused()) + "\n"),
            std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionLimitE2E,
                         ::testing::Values(Transport::Http2, Transport::Http3), transport_fixture::transport_name);

}  // namespace connection_limit_e2e_test_file
