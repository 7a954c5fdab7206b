// The HTTP/2 tunnel I/O against a scripted request stream: bytes fed in as DATA chunks, bytes
// taken out as what was sent; the proxy socket is scripted too, or a real one on loopback.
#include "masque/proxy/tunnel/h2.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/poll_timer.hpp"
#include "common/log.hpp"
#include "masque-proto/capsule.hpp"
#include "masque-proto/proxy/payload.hpp"
#include "masque/proxy/io.hpp"
#include "loopback_udp.hpp"
#include "tunnel_fakes.hpp"
#include "wire/codec.hpp"

namespace tunnel_h2_test_file {

using common::Bytes;
using common::Instant;
using common::IoError;
using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto;
using namespace masque_proto::proxy;
using namespace masque::proxy;
using namespace masque::proxy::tunnel;
using namespace masque::proxy::tunnel::h2;
using namespace std::chrono_literals;
using namespace tunnel_fakes;

namespace {

struct FakeStream : TunnelStream {
  std::deque<ReadEvent> incoming;
  std::size_t released = 0;
  std::size_t cap = 1 << 20;
  std::optional<CapacityEvent> cap_event;
  std::vector<uint8_t> sent;
  std::optional<IoError> send_error;
  std::size_t reserved = 0;

  std::optional<ReadEvent> poll_data(const common::async::Waker&) override {
    if (incoming.empty()) return std::nullopt;
    ReadEvent e = std::move(incoming.front());
    incoming.pop_front();
    return e;
  }
  void release_capacity(std::size_t n) override { released += n; }
  void reserve_capacity(std::size_t n) override { reserved = n; }
  std::size_t capacity() const override { return cap; }
  std::optional<CapacityEvent> poll_capacity(const common::async::Waker&) override {
    auto e = std::move(cap_event);
    cap_event.reset();
    return e;
  }
  std::expected<void, IoError> send_data(const Bytes& chunk) override {
    if (send_error) return std::unexpected(*send_error);
    EXPECT_LE(chunk.size(), cap);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    cap -= chunk.size();
    return {};
  }
};

struct Fixture : MountedTunnel<H2Tunnel> {
  FakeStream stream;

  Fixture()
      : MountedTunnel(TunnelTransport::Http2, [](Tunnel& t, masque::proxy::BoundProxySocket bound) {
          return mount(t, std::move(bound), nullptr, T0);
        }) {}
  void feed(const std::vector<uint8_t>& bytes) { stream.incoming.emplace_back(Bytes::copy_from(bytes)); }
  PollOutcome run(Instant now = T0) { return poll(h, tunnel, stream, PollRound{waker, batch, now, capsules, kClientSource}); }
  // Registers context 2 and takes its answer off the stream.
  void activate() {
    feed(kAssign2);
    ASSERT_TRUE(run().running);
    ASSERT_EQ(stream.sent, kAck2);
    stream.sent.clear();
  }
};

}  // namespace

TEST(H2Tunnel, MountSetsTheStreamLimits) {
  Fixture f;
  EXPECT_EQ(f.tunnel.queue_limit, 128u);
  EXPECT_EQ(f.tunnel.client_byte_budget, 81632u);
  EXPECT_EQ(f.tunnel.max_client_write, 262144u);
  EXPECT_EQ(f.tunnel.own_endpoint, SocketAddr(IpAddr::v4(127, 0, 0, 1), 40000));
  EXPECT_EQ(f.h.own_endpoint, *f.tunnel.own_endpoint);
  EXPECT_EQ(f.tunnel.assignment_deadline, T0 + 5s);
}

TEST(H2Tunnel, AssignmentIsAnsweredAtOnceAndTheTunnelRuns) {
  Fixture f;
  f.activate();
  EXPECT_EQ(f.tunnel.state, TunnelState::Active);
  EXPECT_EQ(f.stream.released, kAssign2.size());
  EXPECT_EQ(f.stream.reserved, 0u);  // enough capacity: nothing asked for
  EXPECT_TRUE(f.run().running);
}

TEST(H2Tunnel, DatagramsGoToTheTargetAndRepliesComeBackAsCapsules) {
  Fixture f;
  f.activate();
  f.feed(datagram(kTarget, "hello"));
  f.socket->rounds = 1;
  ASSERT_TRUE(f.run().running);
  ASSERT_EQ(f.sender->sends.size(), 1u);
  EXPECT_EQ(f.sender->sends[0], std::pair(kTarget, std::size_t(5)));
  // 32 replies, each a DATAGRAM capsule naming the target as its source.
  wire::Reader rd(f.stream.sent);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(*rd.var_u64(), DATAGRAM_CAPSULE_TYPE);
    const uint64_t n = *rd.var_u64();
    auto bp = BoundPayload::decode(Bytes::copy_from(*rd.bytes(n)), 2);
    ASSERT_TRUE(bp);
    EXPECT_EQ(bp->addr, kTarget);
    EXPECT_EQ(bp->payload, Bytes::copy_from(std::vector<uint8_t>(10, uint8_t(i))));
  }
  EXPECT_EQ(rd.remaining(), 0u);
  EXPECT_EQ(f.tunnel.rx_datagrams, 1u);
  EXPECT_EQ(f.tunnel.tx_datagrams, 32u);
}

TEST(H2Tunnel, StreamEndings) {
  struct Case {
    const char* name;
    std::vector<uint8_t> last_bytes;
    std::vector<std::string> lines;
    TunnelRunState run_state;
    bool flushed;
  };
  const Case cases[] = {
      {"half-close", {}, {"the client ended the tunnel's stream"}, TunnelRunState::Stopped, true},
      {"mid-capsule",
       {0x00, 0x05, 0x02},
       {"the client ended the tunnel's stream", "the stream ended mid-capsule error=MASQUE stream closed with an incomplete capsule"},
       TunnelRunState::Ending,
       true},  // the partial chunk is followed by a flush, like every chunk
      {"malformed", {0x00, 0x80, 0x01, 0x00, 0x01}, {"the tunnel's capsule stream is malformed error="}, TunnelRunState::Ending, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.activate();
    f.stream.cap = 0;  // a reply waits in the client queue
    f.tunnel.relay_to_client(kTarget, std::vector<uint8_t>(4, 'x'));
    ASSERT_EQ(f.run().running, true);
    ASSERT_EQ(f.tunnel.client_queue.size(), 1u);
    f.stream.cap = 1 << 20;
    if (!c.last_bytes.empty()) f.feed(c.last_bytes);
    if (std::string_view(c.name) != "malformed") f.stream.incoming.emplace_back(StreamEnd{});
    auto& logs = LogCapture::start("debug");
    auto out = f.run();
    EXPECT_FALSE(out.running);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(f.tunnel.run_state, c.run_state);
    EXPECT_EQ(f.stream.sent.empty(), !c.flushed);
    auto lines = logs.matching("masque::proxy::tunnel::h2");
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
    // Nothing more happens on later polls.
    EXPECT_FALSE(f.run().running);
  }
}

TEST(H2Tunnel, NoAssignmentInTimeEndsTheTunnel) {
  Fixture f;
  EXPECT_TRUE(f.run(T0 + 4s).running);
  auto& logs = LogCapture::start("debug");
  auto out = f.run(T0 + 5s);
  EXPECT_FALSE(out.running);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(f.tunnel.run_state, TunnelRunState::Ending);
  EXPECT_EQ(f.tunnel.next_deadline(), std::nullopt);
  EXPECT_EQ(logs.matching("ending the tunnel: no compression assignment arrived").size(), 1u);
}

TEST(H2Tunnel, AtMostEightReceiveRoundsThenItWakesItself) {
  Fixture f;
  f.activate();
  f.socket->rounds = 10;
  f.socket->prepares = 0;
  const int wakes = f.wake->n;
  ASSERT_TRUE(f.run().running);
  EXPECT_EQ(f.socket->prepares, 8);
  EXPECT_EQ(f.wake->n, wakes + 1);
  EXPECT_EQ(f.tunnel.tx_datagrams, 8u * 32);
  EXPECT_TRUE(f.tunnel.client_queue.empty());
  ASSERT_TRUE(f.run().running);
  EXPECT_EQ(f.socket->prepares, 8 + 3);  // two more batches, then not ready
  EXPECT_EQ(f.tunnel.tx_datagrams, 10u * 32);
}

TEST(H2Tunnel, AClientThatDoesNotReadPausesTheSocket) {
  Fixture f;
  f.activate();
  f.stream.cap = 0;
  f.socket->rounds = 3;
  f.socket->prepares = 0;
  ASSERT_TRUE(f.run().running);
  // The first batch fills the client queue; with no capacity it stays, so no second receive.
  EXPECT_EQ(f.socket->prepares, 1);
  EXPECT_EQ(f.tunnel.client_queue.size(), 32u);
  EXPECT_EQ(f.stream.reserved, kStreamCapacityTarget);
  ASSERT_TRUE(f.run().running);
  EXPECT_EQ(f.socket->prepares, 1);
  // The client reads: capacity comes back, the queue drains and receiving goes on.
  f.stream.cap = 1 << 20;
  f.stream.cap_event = std::size_t(1 << 20);
  ASSERT_TRUE(f.run().running);
  EXPECT_EQ(f.socket->prepares, 1 + 3);
  EXPECT_TRUE(f.tunnel.client_queue.empty());
}

TEST(H2Tunnel, GrantedCapacityWakesTheTaskOnlyWhenItGrew) {
  Fixture f;
  f.stream.cap = 100;
  f.stream.cap_event = std::size_t(100);
  const int before = f.wake->n;
  EXPECT_EQ(poll_capacity(f.h, f.stream, f.waker), 100u);
  EXPECT_EQ(f.wake->n, before);
  f.stream.cap_event = NotSending{};
  auto r = poll_capacity(f.h, f.stream, f.waker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the tunnel's send stream closed while waiting for capacity");
}

TEST(H2Tunnel, StreamFailuresFinishTheTunnelOnce) {
  {
    Fixture f;
    f.stream.incoming.emplace_back(IoError::other("stream reset"));
    auto out = f.run();
    EXPECT_FALSE(out.running);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->display(), "stream reset");
    EXPECT_TRUE(f.h.finished);
    EXPECT_FALSE(f.run().error);
  }
  {
    Fixture f;
    f.stream.send_error = IoError::other("broken pipe");
    f.feed(kAssign2);
    auto& logs = LogCapture::start("debug");
    auto out = f.run();
    EXPECT_FALSE(out.running);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(logs.matching("failed to write to the tunnel's stream error=broken pipe").size(), 1u);
  }
  {
    Fixture f;
    f.stream.cap = 0;
    f.stream.cap_event = NotSending{};
    f.feed(kAssign2);
    auto out = f.run();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->display(), "the tunnel's send stream closed while waiting for capacity");
  }
}

// What the client sent before its side ended or failed still goes to the targets, more than one
// flush's share of it: the tunnel keeps running until the socket took it all, then ends (with
// the client's error, if there was one). After a failed write to the client, what its stream
// already holds is still read.
TEST(H2Tunnel, WhatTheClientSentGoesToTheTargetsWhenItsSideEnds) {
  struct Case {
    const char* name;
    std::optional<ReadEvent> last;        // after the datagrams
    std::optional<IoError> send_error;    // writes to the client fail
    std::optional<std::string> error;     // the tunnel's end
  };
  const Case cases[] = {
      {"the stream's end", StreamEnd{}, std::nullopt, std::nullopt},
      {"the stream fails", IoError::other("connection closed"), std::nullopt, "connection closed"},
      {"a write to the client fails", std::nullopt, IoError::other("broken pipe"), "broken pipe"},
  };
  constexpr std::size_t kBurst = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.sender->max_segments = 1;  // one send per datagram: a flush stops after 32
    f.stream.send_error = c.send_error;
    std::vector<uint8_t> burst = kAssign2;
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto d = datagram(kTarget, "x");
      burst.insert(burst.end(), d.begin(), d.end());
    }
    f.feed(burst);
    if (c.last) f.stream.incoming.push_back(*c.last);
    PollOutcome out{true, std::nullopt};
    for (int polls = 0; polls < 10 && out.running; ++polls) out = f.run();
    EXPECT_FALSE(out.running);
    EXPECT_EQ(f.sender->sends.size(), kBurst);
    EXPECT_EQ(out.error.has_value(), c.error.has_value());
    if (out.error && c.error) {
      EXPECT_EQ(out.error->display(), *c.error);
    }
    EXPECT_TRUE(f.h.finished);
  }
}

TEST(H2Tunnel, FlushToTargetsKeepsWhatTheSocketRefusesAndStopsAfter32) {
  Fixture f;
  f.activate();
  f.sender->max_segments = 1;
  for (int i = 0; i < 100; ++i) f.tunnel.queue_transmit(kTarget, Bytes::copy_from("abc"));
  f.sender->not_ready = 1;
  EXPECT_FALSE(flush_to_targets(f.h, f.tunnel, f.waker));
  EXPECT_TRUE(f.sender->sends.empty());
  EXPECT_TRUE(f.h.socket.pending);
  EXPECT_EQ(f.tunnel.transmit_queue.size(), 99u);
  const int before = f.wake->n;
  EXPECT_FALSE(flush_to_targets(f.h, f.tunnel, f.waker));
  EXPECT_EQ(f.sender->sends.size(), 32u);
  EXPECT_EQ(f.wake->n, before + 1);  // more is queued: go on soon
  EXPECT_FALSE(flush_to_targets(f.h, f.tunnel, f.waker));
  EXPECT_FALSE(flush_to_targets(f.h, f.tunnel, f.waker));
  EXPECT_FALSE(flush_to_targets(f.h, f.tunnel, f.waker));
  EXPECT_EQ(f.sender->sends.size(), 100u);
  EXPECT_FALSE(f.h.socket.pending);
}

// The stream window is given back only for what was read.
TEST(H2Tunnel, AFullTransmitQueueHoldsTheStreamBack) {
  Fixture f;
  expect_a_full_transmit_queue_holds_the_stream_back(f, [](Fixture& g, std::size_t chunk) {
    EXPECT_EQ(g.stream.released, kAssign2.size() + 7 * chunk);
  });
}

// A capsule its source's share of the capsule budget has no room for waits in the stream, its
// window closed, until the budget grants it.
TEST(H2Tunnel, ACapsulePastItsSourcesShareWaitsUnread) {
  Fixture f;
  expect_a_capsule_past_its_sources_share_waits_unread(f, [](Fixture& g) { return g.stream.released; });
}

// One chunk of the stream may carry hundreds of small capsules, far more than the transmit queue
// holds: the tunnel decodes them as the queue has room, and gives the client's window back only
// for what it decoded, so that every datagram reaches the target, in order, the first ones too.
TEST(H2Tunnel, ManySmallCapsulesInOneChunkAllReachTheTarget) {
  struct Case {
    const char* name;
    bool registered;    // context 2 registered before the chunk, or by its first capsule
    std::size_t count;  // datagrams in the chunk
    std::size_t size;   // payload bytes of the first; each next one a byte longer, cycling over 7
  };
  const Case cases[] = {
      {"700 small datagrams", true, 700, 12},
      {"the registration and 130 datagrams, right behind the 200", false, 130, 112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.registered) f.activate();
    f.sender->max_segments = 1;  // one send per datagram
    std::vector<uint8_t> chunk = c.registered ? std::vector<uint8_t>{} : kAssign2;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < c.count; ++i) {
      sizes.push_back(c.size + i % 7);
      auto d = datagram(kTarget, std::string(sizes.back(), 'd'));
      chunk.insert(chunk.end(), d.begin(), d.end());
    }
    const std::size_t released_before = f.stream.released;
    f.feed(chunk);
    for (int polls = 0; polls < 100 && f.sender->sends.size() < c.count; ++polls) {
      ASSERT_TRUE(f.run().running);
      // The window reopens for what was decoded only.
      EXPECT_EQ(f.stream.released - released_before + f.h.unread.size(), chunk.size());
    }
    ASSERT_EQ(f.sender->sends.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(f.sender->sends[i].second, sizes[i]) << "datagram " << i;
    }
    EXPECT_EQ(f.tunnel.rx_dropped, 0u);
    EXPECT_EQ(f.stream.released - released_before, chunk.size());
  }
}

// Datagrams shed in either direction are counted, and the debug log says so at once and then at
// most once a second, however many follow: a burst of datagrams from outside the stream (as
// HTTP/3 datagrams arrive) that the socket cannot take overflows the transmit queue, replies
// beyond the client's budget are shed.
TEST(H2Tunnel, DropsAreCountedAndLoggedAtMostOnceASecond) {
  Fixture f;
  f.activate();
  auto& logs = LogCapture::start("debug");
  f.sender->not_ready = 1 << 20;
  f.sender->max_segments = 1;
  f.tunnel.client_byte_budget = 100;  // five 18-byte bound payloads of the 32 a receive brings
  const std::string line = "the MASQUE tunnel dropped datagrams for want of room endpoint=127.0.0.1:40000";
  for (int i = 0; i < 200; ++i) f.tunnel.handle_datagram(bound_payload(kTarget, "x"));
  f.socket->rounds = 1;
  ASSERT_TRUE(f.run(T0).running);
  EXPECT_EQ(f.tunnel.rx_dropped, 200u - kQueueLimit);
  EXPECT_EQ(f.tunnel.tx_dropped, 27u);
  EXPECT_EQ(logs.count(line + " new=99 to_client=27 from_client=72"), 1u);
  // More drops within the second: counted, not logged.
  f.socket->rounds = 1;
  ASSERT_TRUE(f.run(T0 + 500ms).running);
  f.socket->rounds = 1;
  ASSERT_TRUE(f.run(T0 + 900ms).running);
  EXPECT_EQ(f.tunnel.tx_dropped, 3u * 27);
  EXPECT_EQ(logs.count(line), 1u);
  // A second after the first line one line covers them all; without new drops nothing more.
  ASSERT_TRUE(f.run(T0 + 1s).running);
  EXPECT_EQ(logs.count(line + " new=54 to_client=81 from_client=72"), 1u);
  ASSERT_TRUE(f.run(T0 + 5s).running);
  EXPECT_EQ(logs.count(line), 2u);
  EXPECT_EQ(f.tunnel.rx_datagrams, 200u);
  EXPECT_EQ(f.tunnel.tx_datagrams, 3u * 32);
}

TEST(H2Tunnel, SegmentedSendsCountTheirDatagrams) {
  Fixture f;
  f.activate();
  for (int i = 0; i < 70; ++i) f.tunnel.queue_transmit(kTarget, Bytes::copy_from(std::vector<uint8_t>(1200, 1)));
  EXPECT_FALSE(flush_to_targets(f.h, f.tunnel, f.waker));
  // 54 x 1200 fits one UDP payload; that batch alone reaches 32 datagrams.
  ASSERT_EQ(f.sender->sends.size(), 1u);
  EXPECT_EQ(f.sender->sends[0].second, 54u * 1200);
  EXPECT_FALSE(flush_to_targets(f.h, f.tunnel, f.waker));
  ASSERT_EQ(f.sender->sends.size(), 2u);
  EXPECT_EQ(f.sender->sends[1].second, 16u * 1200);
}

TEST(H2Tunnel, EndingDropsThePendingSend) {
  Fixture f;
  f.activate();
  f.tunnel.queue_transmit(kTarget, Bytes::copy_from("abc"));
  f.sender->not_ready = 1;
  ASSERT_TRUE(f.run().running);
  ASSERT_TRUE(f.h.socket.pending);
  f.feed({0x00, 0x80, 0x01, 0x00, 0x01});  // malformed
  EXPECT_FALSE(f.run().running);
  EXPECT_FALSE(f.h.socket.pending);
  EXPECT_TRUE(f.sender->sends.empty());
}

TEST(H2Tunnel, RelaysThroughARealProxySocketOnLoopback) {
  boost::asio::io_context io;
  UdpEcho echo;
  auto pool = ProxyEndpointPool::from_ports(IpAddr::v4(127, 0, 0, 1), {0}, {});
  // Port 0 is not a pool port: bind a free port and mount the tunnel on it.
  auto bound = bind_udp_socket(asio_adopter(io), SocketAddr(IpAddr::v4(127, 0, 0, 1), 0));
  ASSERT_TRUE(bound);
  const SocketAddr local = *bound->first->local_addr();
  Tunnel tunnel(loopback_allowed(), true, TunnelTransport::Http2);
  tunnel.state = TunnelState::AwaitingCompressionCapsule;
  H2Tunnel h = mount(tunnel, masque::proxy::BoundProxySocket{ProxyEndpoint{{local}, local}, std::move(bound->first), std::move(bound->second)},
                     nullptr, Instant::now());
  FakeStream stream;
  UdpRecvBatch batch;
  auto wake = std::make_shared<CountingWake>();
  common::async::Waker waker(wake);
  const SocketAddr target(IpAddr::v4(127, 0, 0, 1), echo.port);
  common::SourceBudget capsules(64 * kClientShare, kClientShare);
  std::vector<uint8_t> in = kAssign2;
  for (std::string_view p : {"one", "two", "three"}) {
    auto d = datagram(target, p);
    in.insert(in.end(), d.begin(), d.end());
  }
  // Split inside a capsule: the tunnel gathers it across chunks.
  stream.incoming.emplace_back(Bytes::copy_from(std::span(in).first(9)));
  stream.incoming.emplace_back(Bytes::copy_from(std::span(in).subspan(9)));
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(poll(h, tunnel, stream, PollRound{waker, batch, Instant::now(), capsules, kClientSource}).running);
    wire::Reader rd(stream.sent);
    std::size_t used = 0;
    while (rd.remaining() > 0) {
      auto type = rd.var_u64();
      auto n = rd.var_u64();
      if (*type == COMPRESSION_ACK_CAPSULE_TYPE) {
        (void)rd.bytes(*n);
      } else {
        auto bp = BoundPayload::decode(Bytes::copy_from(*rd.bytes(*n)), 2);
        ASSERT_TRUE(bp);
        EXPECT_EQ(bp->addr, target);
        got.emplace_back(bp->payload.begin(), bp->payload.end());
      }
      used = stream.sent.size() - rd.remaining();
    }
    stream.sent.erase(stream.sent.begin(), stream.sent.begin() + used);
    io.run_for(5ms);
    io.restart();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(stream.released, in.size());
}

TEST(H2Tunnel, TheTimerFollowsTheDeadline) {
  boost::asio::io_context io;
  // The poll arms the timer before the deadline passes: a poll that a loaded machine held up
  // past it is tried again with more time ahead.
  for (auto lead = 20ms;; lead *= 2) {
    ASSERT_LT(lead, 30s) << "the poll never ran ahead of the deadline";
    Fixture f;
    f.h.timer = std::make_unique<common::async::PollTimer>(io.get_executor());
    const Instant start = Instant::now();
    f.tunnel.assignment_deadline = start + lead;
    const bool running = f.run(start).running;
    if (Instant::now() >= start + lead) continue;
    ASSERT_TRUE(running);
    EXPECT_EQ(f.wake->n, 0);
    const auto until = std::chrono::steady_clock::now() + 30s;  // only bounds a failure
    while (f.wake->n == 0 && std::chrono::steady_clock::now() < until) {
      io.run_for(10ms);
      io.restart();
    }
    EXPECT_EQ(f.wake->n, 1);
    // Woken by the timer, the poll ends the tunnel even when handed an earlier instant.
    EXPECT_FALSE(f.run(start).running);
    EXPECT_EQ(f.tunnel.run_state, TunnelRunState::Ending);
    return;
  }
}

}  // namespace tunnel_h2_test_file
