// The MASQUE side of an HTTP/2 connection as its driver uses it, with scripted streams, real
// proxy sockets on loopback and a shared pool and local delivery registry.
#include "masque/proxy/tunnel/h2_tunnels.hpp"
#include "masque/proxy/tunnel/connection_tunnels.hpp"
#include "masque/proxy/tunnel/h2_streams.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "common/async/poll_timer.hpp"
#include "loopback_udp.hpp"
#include "tunnel_fakes.hpp"
#include "wire/codec.hpp"

namespace h2_tunnels_test_file {

using common::HeaderMap;
using common::IoError;
using namespace masque::proxy;
using namespace masque::proxy::tunnel::h2;
using namespace std::chrono_literals;
using namespace tunnel_fakes;

namespace {

// Streams come into being when an id is first touched, through operator[]. poll_data hands out the
// queued events in order and ignores the waker, so after feeding a stream a test has to run the
// connection itself.
struct FakeStreams : ConnectionStreams {
  struct S {
    std::deque<ReadEvent> incoming;
    std::vector<uint8_t> sent;
    std::size_t reserved = 0;
  };
  std::map<uint64_t, S> streams;
  std::optional<ReadEvent> poll_data(uint64_t id, const common::async::Waker&) override {
    auto& s = streams[id];
    if (s.incoming.empty()) return std::nullopt;
    ReadEvent e = std::move(s.incoming.front());
    s.incoming.pop_front();
    return e;
  }
  void release_capacity(uint64_t, std::size_t) override {}
  void grant_burst(uint64_t) override {}
  void reserve_capacity(uint64_t id, std::size_t n) override { streams[id].reserved = n; }
  // The same amount whatever has been sent, and poll_capacity below has no event to add. If the
  // target were higher, a flush would simply go on with this figure.
  std::size_t capacity(uint64_t) const override { return 1 << 20; }
  std::optional<CapacityEvent> poll_capacity(uint64_t, const common::async::Waker&) override { return std::nullopt; }
  std::expected<void, IoError> send_data(uint64_t id, const Bytes& chunk) override {
    auto& s = streams[id].sent;
    s.insert(s.end(), chunk.begin(), chunk.end());
    return {};
  }
  std::vector<uint64_t> dropped;
  // Only records the id. The stream's entry stays, so a test can still look at what was sent on
  // it.
  void drop_stream(uint64_t id) override { dropped.push_back(id); }
  void feed(uint64_t id, const std::vector<uint8_t>& b) { streams[id].incoming.emplace_back(Bytes::copy_from(b)); }
};

// A port that was free a moment ago.
uint16_t free_port() {
  auto s = bind_loopback_udp();
  ::close(s.fd);
  return s.port;
}

const HeaderMap kHeaders{{"connect-udp-bind", "?1"}, {"capsule-protocol", "?1"}};
// Wildcards for both host and port, the form that the accepted requests here use. The refusal
// tests vary it.
const std::string kPath = std::string(MASQUE_UDP_PATH_PREFIX) + "*/*/";

// One client connection with its protocol state, mounted tunnels and streams. tunnels is another
// name for the base's mounted member, so a copied Conn would still refer to the tunnels of the
// first. Tests with two connections change a byte of key to make them different peers.
struct Conn : masque::proxy::tunnel::ConnectionTunnels<H2Tunnels> {
  Conn() : ConnectionTunnels(loopback_allowed(), true) {}
  H2Tunnels& tunnels = mounted;
  FakeStreams streams;
  std::array<uint8_t, 32> key{};
};

// What the connections of a test share: the port pool, the delivery registry, the io context and
// the waker. There is no driver behind it; a test calls run for each pass it wants, which makes
// the order between two connections explicit.
struct Fixture {
  // The capsule budget the tunnels count in, and their connection's source; a Conn of a test is
  // made after its fixture and goes first.
  common::SourceBudget capsules{16 << 20, 256 << 10};
  const IpAddr source = IpAddr::v4(203, 0, 113, 5);
  boost::asio::io_context io;
  std::shared_ptr<ProxyEndpointPool> pool;
  LocalDeliveryRegistry delivery;
  std::shared_ptr<CountingWake> wake = std::make_shared<CountingWake>();
  common::async::Waker waker{wake};

  explicit Fixture(std::vector<uint16_t> ports) : pool(ProxyEndpointPool::from_ports(IpAddr::v4(127, 0, 0, 1), std::move(ports), {IpAddr::v4(127, 0, 0, 1)})) {}

  // Does the admission alone. The result already holds a bound socket and an assigned port, and
  // the tunnel is entered in c.proxy, so a test must go on to mount it, abandon it or let the
  // fixture go.
  std::expected<AdmittedTunnel, uint16_t> admit(Conn& c, uint64_t id, std::string_view path = kPath,
                                                std::optional<std::string_view> protocol = "connect-udp") {
    const SocketAdopter adopt = asio_adopter(io);
    return admit_tunnel(c.proxy, TunnelSources{pool, adopt},
                        TunnelRequest{c.key, id, BindRequestHead{"CONNECT", path, kHeaders}, protocol, true}, Instant::now());
  }
  // Takes a tunnel through admission, mounting and its first exchange: kAssign2 goes in and kAck2
  // has to come out. The timer is null, so deadlines in the future do not fire. A failed ASSERT
  // leaves this function only, and the calling test goes on.
  void open(Conn& c, uint64_t id) {
    auto a = admit(c, id);
    ASSERT_TRUE(a);
    c.tunnels.mount_tunnel(parts(c), id, std::move(*a), nullptr, Instant::now());
    c.streams.feed(id, kAssign2);
    run(c);
    ASSERT_EQ(c.streams.streams[id].sent, kAck2);
    // Later checks then see only what was written after the exchange.
    c.streams.streams[id].sent.clear();
  }
  H2TunnelParts parts(Conn& c) { return {c.proxy, c.streams, delivery, *pool, capsules, source}; }
  bool run(Conn& c) { return c.tunnels.run(parts(c), waker, Instant::now()); }
};

}  // namespace

TEST(H2Tunnels, RefusalsAndBindFailures) {
  Fixture f({free_port()});
  Conn c;
  {
    auto& logs = LogCapture::start("trace");
    // A wildcard host with a fixed port and a request without a protocol both give 400, while a
    // path with something after its end gives 404.
    EXPECT_EQ(f.admit(c, 1, std::string(MASQUE_UDP_PATH_PREFIX) + "*/443/"), std::unexpected(uint16_t(400)));
    EXPECT_EQ(f.admit(c, 1, kPath, std::nullopt), std::unexpected(uint16_t(400)));
    EXPECT_EQ(f.admit(c, 1, kPath + "x"), std::unexpected(uint16_t(404)));
    EXPECT_EQ(logs.matching("MASQUE CONNECT-UDP refused stream_id=1 status=404").size(), 1u);
  }
  // The only port is held by someone else: 503, the tunnel is gone and the port is free again.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(f.pool->ports()[0]);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    auto& logs = LogCapture::start("debug");
    // The single port cannot be bound and stays assigned during the retries, so the pool has no
    // other to offer. bind_proxy_socket gives up and admit_tunnel answers with 503.
    EXPECT_EQ(f.admit(c, 3), std::unexpected(uint16_t(503)));
    EXPECT_EQ(logs.matching("failed to bind a proxy endpoint for the MASQUE tunnel stream_id=3 error=").size(), 1u);
  }
  EXPECT_TRUE(c.proxy.tunnels.empty());
  EXPECT_EQ(f.pool->usage().first, 0u);
  ::close(fd);
}

// Follows one tunnel through its life: admitted, mounted, made active by the first exchange, ended
// by its client and removed, after which the connection accepts another.
TEST(H2Tunnels, MountRunAndRemoveOnStreamEnd) {
  Fixture f({free_port()});
  Conn c;
  auto a = f.admit(c, 1);
  ASSERT_TRUE(a);
  const SocketAddr bind = a->bound.endpoint.bind_addr;
  EXPECT_EQ(a->response.headers.entries.back(), (std::pair<std::string, std::string>{"proxy-public-address", "\"" + bind.to_string() + "\""}));
  // Only one tunnel per connection.
  EXPECT_EQ(f.admit(c, 3), std::unexpected(uint16_t(503)));
  {
    auto& logs = LogCapture::start("debug");
    c.tunnels.mount_tunnel(f.parts(c), 1, std::move(*a), nullptr, Instant::now());
    EXPECT_EQ(logs.matching("MASQUE tunnel accepted stream_id=1 listen_addr=" + bind.to_string()).size(), 1u);
  }
  // The reservation comes from mounting, before any run has polled the stream.
  EXPECT_EQ(c.streams.streams[1].reserved, kStreamCapacityTarget);
  EXPECT_EQ(f.delivery.len(), 1u);
  c.streams.feed(1, kAssign2);
  f.run(c);
  EXPECT_EQ(c.streams.streams[1].sent, kAck2);
  EXPECT_EQ(c.proxy.find(1)->state, TunnelState::Active);
  c.streams.streams[1].incoming.emplace_back(StreamEnd{});
  auto& logs = LogCapture::start("debug");
  // One pass has to do it all: read the end, stop the tunnel, log it and remove it.
  EXPECT_TRUE(f.run(c));
  EXPECT_EQ(logs.matching("MASQUE tunnel ended stream_id=1").size(), 1u);
  EXPECT_EQ(c.streams.dropped, std::vector<uint64_t>{1});
  // The tunnel was known in several places, and each is checked on its own: protocol state,
  // mounted tunnels, inboxes, delivery registry and port pool. One that was forgotten would keep
  // the port or the inbox alive.
  EXPECT_TRUE(c.proxy.tunnels.empty());
  EXPECT_TRUE(c.tunnels.tunnels.empty());
  EXPECT_TRUE(c.tunnels.inboxes.empty());
  EXPECT_EQ(f.delivery.len(), 0u);
  EXPECT_EQ(f.pool->usage().first, 0u);
  // Accepted again once the first is gone.
  EXPECT_TRUE(f.admit(c, 5));
}

// A datagram from A's client to B's endpoint passes through the delivery registry into B's inbox
// and from there to B's client, which sees A's endpoint as the sender.
TEST(H2Tunnels, TwoLocalTunnelsReachEachOtherWithoutTheNetwork) {
  Fixture f({free_port(), free_port()});
  Conn a, b;
  // Both connections take ports from one pool, and the differing key makes them two peers there.
  b.key[0] = 1;
  f.open(a, 1);
  f.open(b, 1);
  const SocketAddr a_bind = a.tunnels.tunnels.at(1).own_endpoint;
  const SocketAddr b_bind = b.tunnels.tunnels.at(1).own_endpoint;
  ASSERT_NE(a_bind, b_bind);
  // A's client sends to B's public endpoint.
  a.streams.feed(1, datagram(SocketAddr(IpAddr::v4(127, 0, 0, 1), b_bind.port), "local"));
  EXPECT_TRUE(f.run(a));
  EXPECT_TRUE(f.run(b));  // the delivery is taken from B's inbox and queued for B's client
  // Within a run the tunnels are polled before the inboxes are emptied, so what the pass above
  // queued is written by the poll of this one.
  f.run(b);               // and written
  // The bytes on the stream form a capsule: its type, its length and then a payload of that
  // length, which holds the sender's address and the data.
  wire::Reader rd(b.streams.streams[1].sent);
  ASSERT_EQ(*rd.var_u64(), DATAGRAM_CAPSULE_TYPE);
  const uint64_t n = *rd.var_u64();
  auto bp = BoundPayload::decode(Bytes::copy_from(*rd.bytes(n)), 2);
  ASSERT_TRUE(bp);
  EXPECT_EQ(bp->addr, SocketAddr(IpAddr::v4(127, 0, 0, 1), a_bind.port));
  EXPECT_EQ(bp->payload, Bytes::copy_from("local"));
}

// Fills the inbox of a tunnel whose connection does not run meanwhile, and checks which side the
// lost datagrams are counted on.
TEST(H2Tunnels, ALocalTunnelWithoutRoomCountsAgainstTheSender) {
  Fixture f({free_port(), free_port()});
  Conn a, b;
  b.key[0] = 1;
  f.open(a, 1);
  f.open(b, 1);
  const uint16_t b_port = b.tunnels.tunnels.at(1).own_endpoint.port;
  std::vector<uint8_t> burst;
  for (int i = 0; i < 100; ++i) {
    auto d = datagram(SocketAddr(IpAddr::v4(127, 0, 0, 1), b_port), "local");
    burst.insert(burst.end(), d.begin(), d.end());
  }
  // All 100 capsules arrive as one chunk, so B gets no chance to empty its inbox in between.
  a.streams.feed(1, burst);
  EXPECT_TRUE(f.run(a));
  // B's inbox holds 64 until B's connection runs; the rest is shed and counted by A.
  EXPECT_EQ(a.proxy.find(1)->rx_dropped, 100u - kTunnelInboxCapacity);
  EXPECT_EQ(a.proxy.find(1)->tx_dropped, 0u);
  EXPECT_TRUE(f.run(b));
  // A single pass of B takes in everything its inbox accepted, and B itself counts no loss.
  EXPECT_EQ(b.proxy.find(1)->tx_datagrams, kTunnelInboxCapacity);
  EXPECT_EQ(b.proxy.find(1)->rx_dropped + b.proxy.find(1)->tx_dropped, 0u);
}

TEST(H2Tunnels, ShutdownLetsEverythingGo) {
  Fixture f({free_port()});
  Conn c;
  f.open(c, 1);
  // Shows that the port is really in use, so that the zero at the end proves a release.
  EXPECT_EQ(f.pool->usage().first, 1u);
  // Neither a stream end nor another run is needed: this one call has to clear the tunnels, their
  // inboxes, the registry entry and the port.
  c.drop_all(&f.delivery, f.pool.get());
  EXPECT_TRUE(c.proxy.tunnels.empty());
  EXPECT_TRUE(c.tunnels.tunnels.empty());
  EXPECT_TRUE(c.tunnels.inboxes.empty());
  EXPECT_EQ(f.delivery.len(), 0u);
  EXPECT_EQ(f.pool->usage().first, 0u);
}

// Covers a tunnel that was admitted but never mounted. No pass would remove it, so abandon takes
// the bound socket back, drops the tunnel's entry and frees the port.
TEST(H2Tunnels, AbandonedTunnelGivesItsPortBack) {
  Fixture f({free_port()});
  Conn c;
  auto a = f.admit(c, 1);
  ASSERT_TRUE(a);
  c.abandon(*f.pool, 1, std::move(a->bound));
  EXPECT_TRUE(c.proxy.tunnels.empty());
  EXPECT_EQ(f.pool->usage().first, 0u);
}

namespace {

// The shape of the HTTP/2 server connection's stream operations, with its own result types.
struct Err {
  std::string message;
  std::string display() const { return message; }
};
struct End {};
struct Idle {};
// data and cap hold one answer each. The exchange in the poll functions hands it out once and
// leaves the field empty, so a second poll finds nothing.
struct FakeConn {
  std::optional<std::variant<Bytes, End, Err>> data;
  std::optional<std::variant<std::size_t, Idle, Err>> cap;
  std::vector<uint8_t> sent;
  std::vector<uint64_t> dropped;
  std::size_t reserved = 0;
  std::optional<std::variant<Bytes, End, Err>> poll_data(uint64_t, const common::async::Waker&) { return std::exchange(data, std::nullopt); }
  std::size_t released = 0;
  std::vector<uint64_t> bursts;
  void release_capacity(uint64_t, std::size_t n) { released += n; }
  void grant_burst(uint64_t id) { bursts.push_back(id); }
  void reserve_capacity(uint64_t, std::size_t n) { reserved = n; }
  std::size_t capacity(uint64_t) const { return 42; }
  std::optional<std::variant<std::size_t, Idle, Err>> poll_capacity(uint64_t, const common::async::Waker&) { return std::exchange(cap, std::nullopt); }
  std::expected<void, Err> send_data(uint64_t, std::span<const uint8_t> d) {
    // Gives the test a way to provoke a send error without any further state.
    if (d.empty()) return std::unexpected(Err{"empty"});
    sent.insert(sent.end(), d.begin(), d.end());
    return {};
  }
  void drop_stream(uint64_t id) { dropped.push_back(id); }
};

}  // namespace

// Checks how StreamsOf translates a connection's own result types: End becomes StreamEnd, Idle
// becomes NotSending, Err becomes an IoError with the same text, and bytes and sizes come through
// unchanged. The other calls must reach the connection with their arguments intact.
TEST(H2Tunnels, StreamsOverAConnectionMapTheirResults) {
  FakeConn c;
  StreamsOf<FakeConn> s(c);
  // An empty answer means no event yet and must not be taken for an end.
  EXPECT_FALSE(s.poll_data(1, {}));
  c.data = Bytes::copy_from("ab");
  EXPECT_EQ(std::get<Bytes>(*s.poll_data(1, {})), Bytes::copy_from("ab"));
  c.data = End{};
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(*s.poll_data(1, {})));
  c.data = Err{"reset"};
  EXPECT_EQ(std::get<IoError>(*s.poll_data(1, {})).display(), "reset");
  c.cap = std::size_t(7);
  EXPECT_EQ(std::get<std::size_t>(*s.poll_capacity(1, {})), 7u);
  c.cap = Idle{};
  EXPECT_TRUE(std::holds_alternative<NotSending>(*s.poll_capacity(1, {})));
  c.cap = Err{"gone"};
  EXPECT_EQ(std::get<IoError>(*s.poll_capacity(1, {})).display(), "gone");
  s.release_capacity(1, 101);
  EXPECT_EQ(c.released, 101u);
  s.grant_burst(5);
  EXPECT_EQ(c.bursts, std::vector<uint64_t>{5});
  EXPECT_TRUE(s.send_data(1, Bytes::copy_from("xyz")));
  EXPECT_EQ(s.send_data(1, Bytes()).error().display(), "empty");
  // Only the first send left its bytes; the refused one added nothing.
  EXPECT_EQ(c.sent, (std::vector<uint8_t>{'x', 'y', 'z'}));
  s.reserve_capacity(1, 9);
  EXPECT_EQ(c.reserved, 9u);
  EXPECT_EQ(s.capacity(1), 42u);
  s.drop_stream(3);
  EXPECT_EQ(c.dropped, std::vector<uint64_t>{3});
}

}  // namespace h2_tunnels_test_file
