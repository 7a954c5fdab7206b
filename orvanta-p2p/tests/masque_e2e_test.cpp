// CONNECT-UDP bind tunnels over HTTP/2 end to end: HTTP/2 test peers on loopback against an
// in-process super peer, a UDP echo on loopback as the target. What rides the request stream
// over HTTP/2 only: the relay both ways in DATAGRAM capsules, the target policy, the client's
// stream window and a client that never reads. The cases both transports share are in
// masque_transports_e2e_test.cpp.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "masque_fixture.hpp"
#include "h2_test_peer/masque_client.hpp"
#include "masque_client.hpp"

namespace masque_e2e_test_file {

namespace {

using namespace h2_fixture;
using namespace masque_fixture;
using h2_test_peer::BindOptions;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;
using h2_test_peer::UdpAddr;

constexpr Millis kWait(3000);
constexpr Millis kQuiet(300);
// Only bounds a failure: the waits for what the target received end once it all arrived.
constexpr Millis kArrivals(30000);

std::vector<std::string> header_values(const h2_test_peer::BindResult& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// A peer with an open tunnel whose context 2 is registered.
struct TunnelPeer {
  std::unique_ptr<TestPeer> peer;
  h2_test_peer::BindResult bind;
  UdpAddr public_addr;
  std::vector<uint8_t> ack;
};

TunnelPeer open_tunnel(MasqueServer& server, std::size_t which, BindOptions options = {},
                       std::optional<uint32_t> initial_window = std::nullopt) {
  TunnelPeer t;
  t.peer = server.connect(which, initial_window);
  if (!t.peer) return t;
  t.bind = h2_test_peer::open_bind(*t.peer, options, kWait);
  EXPECT_EQ(t.bind.status, 200);
  if (t.bind.status != 200) return t;
  auto addrs = header_values(t.bind, "proxy-public-address");
  EXPECT_EQ(addrs.size(), 1u);
  if (addrs.size() == 1) {
    std::string text = addrs[0];
    if (text.size() > 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
    t.public_addr = h2_test_peer::parse_udp_addr(text).value_or(UdpAddr{});
  }
  t.peer->send(t.bind.stream, h2_test_peer::assign_capsule(2));
  t.ack = t.peer->next_capsule(t.bind.stream, kWait).value_or(std::vector<uint8_t>{});
  return t;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The next DATAGRAM capsule on the tunnel's stream, decoded.
std::optional<h2_test_peer::BoundDatagram> next_datagram(TunnelPeer& t, Millis timeout = kWait) {
  auto wire = t.peer->next_capsule(t.bind.stream, timeout);
  if (!wire) return std::nullopt;
  auto c = h2_test_peer::parse_capsule(*wire);
  if (!c || c->type != h2_test_peer::kDatagramCapsule) return std::nullopt;
  return h2_test_peer::parse_bound(c->value);
}

class MasqueE2E : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug"); }
  common::testing::LogCapture* log_ = nullptr;
};

TEST_F(MasqueE2E, TunnelRelaysToAUdpTargetAndBack) {
  MasqueServer server;
  UdpEcho echo;
  auto t = open_tunnel(server, 0);
  ASSERT_EQ(t.bind.status, 200);
  EXPECT_EQ(header_values(t.bind, "connect-udp-bind"), std::vector<std::string>{"?1"});
  EXPECT_EQ(header_values(t.bind, "capsule-protocol"), std::vector<std::string>{"?1"});
  // A client without a user-agent gets the bare address form.
  EXPECT_EQ(fmt::format("{}", t.public_addr.to_string()).rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(t.ack, (std::vector<uint8_t>{0x12, 0x01, 0x02}));

  t.peer->send(t.bind.stream, h2_test_peer::datagram_capsule(2, echo.addr(), bytes_of("hello")));
  auto d = next_datagram(t);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->context_id, 2u);
  EXPECT_EQ(d->addr, echo.addr());  // the target is named as the source
  EXPECT_EQ(d->payload, bytes_of("hello"));

  // A burst of 100 datagrams of 1200 bytes to one target: every one goes out (one send of them
  // all would exceed what a UDP send may carry) and comes back.
  std::vector<uint8_t> burst;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> payload(1200, static_cast<uint8_t>(i));
    auto c = h2_test_peer::datagram_capsule(2, echo.addr(), payload);
    burst.insert(burst.end(), c.begin(), c.end());
  }
  t.peer->send(t.bind.stream, burst);
  int back = 0;
  while (back < 100) {
    auto r = next_datagram(t);
    if (!r) break;
    EXPECT_EQ(r->payload.size(), 1200u);
    ++back;
  }
  EXPECT_EQ(back, 100);
  EXPECT_EQ(echo.received(), 101);
}

// One DATA frame may carry hundreds of small DATAGRAM capsules, more than a tunnel queues for its
// socket: the stream's flow control holds the client back instead, and every datagram reaches the
// target, the first ones after the context's registration too.
TEST_F(MasqueE2E, EveryDatagramOfAFullDataFrameReachesTheTarget) {
  struct Case {
    const char* name;
    bool wait_for_ack;  // the datagrams follow the registration's answer, or the registration itself
    int count;
    std::size_t size;
  };
  const Case cases[] = {
      {"700 datagrams of 12 bytes", true, 700, 12},
      {"the registration and 130 datagrams of 112 bytes, right behind the 200", false, 130, 112},
  };
  MasqueServer server;
  UdpEcho echo(std::chrono::microseconds(0), true);
  ArrivalTally tally(server, quic_test_peer::masque::payload_number);
  std::size_t which = 0;
  uint64_t first = 0;  // the cases' payloads are numbered on from one to the next
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = server.connect(which++);
    ASSERT_TRUE(peer);
    auto bind = h2_test_peer::open_bind(*peer, {}, kWait);
    ASSERT_EQ(bind.status, 200);
    std::vector<uint8_t> frame = h2_test_peer::assign_capsule(2);
    if (c.wait_for_ack) {
      peer->send(bind.stream, frame);
      ASSERT_TRUE(peer->next_capsule(bind.stream, kWait));
      frame.clear();
    }
    std::vector<uint8_t> payload(c.size);
    for (int i = 0; i < c.count; ++i) {
      quic_test_peer::masque::fill_payload(payload, first + i);
      auto d = h2_test_peer::datagram_capsule(2, echo.addr(), payload);
      frame.insert(frame.end(), d.begin(), d.end());
    }
    ASSERT_LE(frame.size(), 16384u);  // one DATA frame
    // Each number counts once; what the target's socket had no room for (the host caps its
    // buffer) reached it too, though what it was is not known.
    const int dropped_before = echo.dropped();
    const auto arrived = [&] {
      tally.take(echo);
      return tally.count(first, c.count) + std::size_t(echo.dropped() - dropped_before);
    };
    peer->send(bind.stream, frame);
    EXPECT_TRUE(eventually([&] { return arrived() >= std::size_t(c.count); }, kArrivals))
        << tally.describe() << "; " << echo.dropped() - dropped_before << " dropped by the echo's socket; " << c.count
        << " sent";
    EXPECT_EQ(arrived(), std::size_t(c.count));
    first += c.count;
  }
  tally.take(echo);
  EXPECT_TRUE(tally.clean()) << tally.describe();
  EXPECT_EQ(tally.count(0, first), tally.count()) << "numbers never sent arrived";
}

TEST_F(MasqueE2E, WithoutRulesNoTargetReachesThisHost) {
  UdpEcho echo;
  MasqueServer server({.allowed = std::nullopt});  // no target rule configured
  auto t = open_tunnel(server, 0);
  ASSERT_EQ(t.bind.status, 200);
  // Sent to "this host" or to loopback, a datagram would reach the echo listening on loopback.
  const std::vector<UdpAddr> targets = {*h2_test_peer::parse_udp_addr(fmt::format("0.0.0.0:{}", echo.port())),
                                        *h2_test_peer::parse_udp_addr(fmt::format("[::ffff:0.0.0.0]:{}", echo.port())),
                                        echo.addr(),
                                        *h2_test_peer::parse_udp_addr(fmt::format("[::ffff:127.0.0.1]:{}", echo.port()))};
  for (const auto& target : targets)
    t.peer->send(t.bind.stream, h2_test_peer::datagram_capsule(2, target, bytes_of("hello")));
  EXPECT_TRUE(eventually([&] {
    return log_->count("dropping UDP proxy payload: the target is not one this proxy relays to") == targets.size();
  }));
  EXPECT_FALSE(next_datagram(t, kQuiet).has_value());
  EXPECT_EQ(echo.received(), 0);
}

TEST_F(MasqueE2E, DatagramLargerThanTheClientsStreamWindowIsShed) {
  MasqueServer server;
  auto t = open_tunnel(server, 0, {}, 20000);
  ASSERT_EQ(t.bind.status, 200);
  int fd = udp_socket_on_loopback();
  const sockaddr_in to = loopback_destination(t.public_addr.port);
  // Could never be written whole within the client's window: shed, and what follows still flows.
  std::vector<uint8_t> big(30000, 'b');
  ::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(Millis(50));
  ::sendto(fd, "small", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  auto d = next_datagram(t);
  ::close(fd);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->payload, bytes_of("small"));
  EXPECT_EQ(log_->count("a relayed datagram is larger than the client's transport can ever write; shedding it"), 1u);
}

TEST_F(MasqueE2E, AClientThatNeverReadsCostsNoMoreThanItsSendBuffers) {
  MasqueServer server;
  auto t = open_tunnel(server, 0, {}, 0x7fffffff);
  ASSERT_EQ(t.bind.status, 200);
  ASSERT_TRUE(t.peer->open_window(0, 0x7fffffff - 65535));
  ASSERT_GT(t.peer->open_signal(kWait), 0);  // into the table, where the test finds the connection
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  // From here on the client takes nothing off its socket, while 64 MB arrive for it.
  int fd = udp_socket_on_loopback();
  const sockaddr_in to = loopback_destination(t.public_addr.port);
  std::vector<uint8_t> payload(60000, 'f');
  for (int i = 0; i < 1100; ++i) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(Millis(100));
  auto held = held_for_socket(server.table(), t.peer->key());
  ASSERT_TRUE(held.has_value());
  EXPECT_LE(*held, ::h2::kConnectionSendBuffer + 64 * 1024);

  // Once the client reads again, the tunnel moves on: what was held goes out, and a datagram
  // that comes afterwards arrives too.
  auto d = next_datagram(t);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->payload.size(), payload.size());
  bool last_seen = false;
  const auto end = std::chrono::steady_clock::now() + kWait;
  for (int i = 0; !last_seen && std::chrono::steady_clock::now() < end; ++i) {
    if (i % 20 == 0) ::sendto(fd, "last", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    auto next = next_datagram(t, Millis(50));
    last_seen = next && next->payload == bytes_of("last");
  }
  ::close(fd);
  EXPECT_TRUE(last_seen);
}

}  // namespace

}  // namespace masque_e2e_test_file
