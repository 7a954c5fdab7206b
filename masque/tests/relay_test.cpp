// A tunnel relaying through a real proxy socket on loopback: client payloads go out through the
// socket (as segmented sends when they can), an echo target answers, and the answers come back
// through the receive batch as DATAGRAM capsules for the client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "masque-proto/proxy/tunnel.hpp"
#include "wire/codec.hpp"
#include "masque/proxy/io.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "loopback_udp.hpp"

namespace relay_test_file {

using common::Bytes;
using common::Instant;
using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto;
using namespace masque_proto::proxy;
using namespace masque::proxy;

namespace {

std::vector<uint8_t> assign2() { return {0x11, 0x02, 0x02, 0x00}; }

// A capsule budget as the client sees it: nothing else holds it, and every tunnel gives back what
// it was granted as it goes.
const CapsuleGate& gate() {
  static common::SourceBudget budget(16 * 1024 * 1024, 256 * 1024);
  static const IpAddr source = IpAddr::v4(198, 51, 100, 7);
  static const common::async::Waker waker;
  static const CapsuleGate g{budget, source, waker};
  return g;
}

struct Relay {
  boost::asio::io_context io;
  std::shared_ptr<ProxyEndpointPool> pool;
  BoundProxySocket sock;
  Tunnel tunnel{loopback_allowed(), true, TunnelTransport::Http2};
  UdpRecvBatch batch;
  std::vector<uint8_t> scratch;

  explicit Relay(IpAddr bind_ip) {
    // Port 0 is not a pool port: bind the proxy socket on a free port and make a pool of it. The
    // receive buffer is raised because this test sends a whole burst before it reads the echoes.
    int fd = ::socket(bind_ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rcvbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_storage ss{};
    unsigned len = SocketAddr(bind_ip, 0).to_sockaddr(ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    auto adopted = asio_adopter(io)(fd);
    EXPECT_TRUE(adopted);
    auto sender = (*adopted)->create_sender();
    auto r = std::optional(std::pair{std::move(*adopted), std::move(sender)});
    uint16_t port = r->first->local_addr()->port;
    pool = ProxyEndpointPool::from_ports(bind_ip, {port}, {IpAddr::v4(127, 0, 0, 1)});
    std::array<uint8_t, 32> pk{};
    auto e = pool->take(pk);
    sock = BoundProxySocket{*e, std::move(r->first), std::move(r->second)};
    tunnel.state = TunnelState::AwaitingCompressionCapsule;
    tunnel.pool = pool;
    tunnel.mount(e->bind_addr, 128, 1 << 24, 262144, Instant::now());
    EXPECT_TRUE(tunnel.handle_stream_data(Bytes::copy_from(assign2()), Instant::now(), gate()));
    std::vector<uint8_t> ack;
    EXPECT_EQ(tunnel.take_client_output(100, ack), 3u);
  }

  std::vector<Bytes> parts;

  // Gathering into scratch, or sending the queued payloads as they are.
  void flush_to_targets(bool gather = true) {
    for (;;) {
      const std::size_t max = sock.sender->max_transmit_segments();
      auto b = gather ? tunnel.take_transmit_batch(max, scratch) : tunnel.take_transmit_parts(max, parts);
      if (!b) break;
      velk_udp::Transmit t;
      if (auto* s = std::get_if<TransmitBatch::Single>(&b->kind)) {
        t.destination = s->target;
        t.contents = s->payload.span();
      } else {
        auto& g = std::get<TransmitBatch::Segmented>(b->kind);
        t.destination = g.target;
        if (gather) {
          t.contents = std::span<const uint8_t>(scratch.data(), g.len);
        } else {
          t.parts = parts;
        }
        t.segment_size = g.segment_size;
      }
      auto r = sock.sender->poll_send(t, {});
      ASSERT_TRUE(r.has_value());
    }
  }

  // Receives what comes back until `want` datagrams were relayed to the client or time is up.
  std::size_t receive(std::size_t want) {
    std::size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < want && std::chrono::steady_clock::now() < deadline) {
      auto n = batch.prepare(*sock.socket, {});
      if (!n) {
        io.run_for(std::chrono::milliseconds(5));
        io.restart();
        continue;
      }
      EXPECT_TRUE(n->has_value());
      UdpRecvBatch::Cursor c{**n};
      while (auto d = batch.next_datagram(c)) {
        tunnel.relay_to_client(d->source, d->bytes);
        ++got;
      }
    }
    return got;
  }
};

std::vector<uint8_t> datagram_capsule(const SocketAddr& target, std::size_t len, uint8_t fill) {
  std::vector<uint8_t> payload(len, fill);
  auto bp = BoundPayload::encode(2, target, payload);
  std::vector<uint8_t> out;
  encode_capsule(out, DATAGRAM_CAPSULE_TYPE, bp->span());
  return out;
}

}  // namespace

TEST(Relay, EchoComesBackAsCapsulesNamingTheTarget) {
  for (IpAddr bind_ip : {IpAddr::v4(127, 0, 0, 1), IpAddr::unspecified_v6()}) {
    UdpEcho echo;
    Relay r(bind_ip);
    const SocketAddr target(IpAddr::v4(127, 0, 0, 1), echo.port);
    ASSERT_TRUE(r.tunnel.handle_stream_data(Bytes::copy_from(datagram_capsule(target, 5, 'h')), Instant::now(), gate()));
    r.flush_to_targets();
    ASSERT_EQ(r.receive(1), 1u);
    std::vector<uint8_t> out;
    ASSERT_TRUE(r.tunnel.take_client_output(1 << 16, out));
    wire::Reader rd(out);
    EXPECT_EQ(*rd.var_u64(), DATAGRAM_CAPSULE_TYPE);
    const uint64_t n = *rd.var_u64();
    auto bp = BoundPayload::decode(Bytes::copy_from(rd.rest()), 2);
    ASSERT_TRUE(bp);
    EXPECT_EQ(n, rd.remaining());
    // A dual-stack proxy socket sees the target in mapped form; either way it is the target.
    EXPECT_EQ(bp->addr.to_canonical(), target);
    EXPECT_EQ(bp->payload, Bytes::copy_from("hhhhh"));
  }
}

TEST(Relay, BurstOfEqualDatagramsAllArrive) {
  for (bool gather : {true, false}) {
  SCOPED_TRACE(gather);
  UdpEcho echo;
  Relay r(IpAddr::v4(127, 0, 0, 1));
  const SocketAddr target(IpAddr::v4(127, 0, 0, 1), echo.port);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 100; ++i) {
    auto c = datagram_capsule(target, 1200, uint8_t(i));
    stream.insert(stream.end(), c.begin(), c.end());
  }
  ASSERT_TRUE(r.tunnel.handle_stream_data(Bytes::copy_from(stream), Instant::now(), gate()));
  ASSERT_EQ(r.tunnel.transmit_queue.size(), 100u);
  r.flush_to_targets(gather);
  EXPECT_EQ(r.receive(100), 100u);
  EXPECT_EQ(echo.received.load(), 100);
  ASSERT_EQ(r.tunnel.client_queue.size(), 100u);
  // In order and intact.
  for (std::size_t i = 0; i < 100; ++i) {
    auto w = r.tunnel.client_queue.take_front().wire;
    EXPECT_EQ(w.size(), 3u + 8 + 1200);
    EXPECT_EQ(w[w.size() - 1], uint8_t(i));
  }
  }
}

}  // namespace relay_test_file
