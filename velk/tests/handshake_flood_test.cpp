// A flood of connection attempts from sockets that never answer, as from forged addresses, against
// a velk server on loopback whose application accepts every attempt, as the super peer's does.
#include <malloc.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <thread>

#include "attempts.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/heap_measure.hpp"
#include "common/testing/log_capture.hpp"
#include "endpoint_inner.hpp"
#include "endpoint_inspector.hpp"
#include "loopback_fixture.hpp"

namespace handshake_flood_test_file {

namespace {

using namespace velk_test;
using common::testing::eventually;

// A server on IPv4 loopback: the flood's sockets then sit on addresses of their own, 127.0.0.2 on,
// each a source of its own; the test's clients come from 127.0.0.1.
constexpr const char* kIpv4Loopback = "127.0.0.1:0";

// Heap bytes in use in the whole process, mapped blocks included.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Flood {
  quic_flood::AttemptMaker maker{"echo"};
  quic_flood::Sources sources;
  quic_test_peer::Address target;
  std::vector<uint8_t> datagram;
  std::size_t sent = 0;
  std::size_t answers = 0;

  Flood(const std::string& address, unsigned count)
      : sources(*quic_test_peer::Address::parse(address), count), target(*quic_test_peer::Address::parse(address)) {}
  bool ok() const { return maker.ok() && sources.ok(); }
  void send_one() {
    const std::size_t i = sent % sources.size();
    if (maker.make(sources.local(i), target, datagram) && sources.send(i, datagram)) ++sent;
  }
  // Sends `n` attempts in batches, each answered before the next goes: the server's socket buffer
  // never overflows, so every attempt reaches the endpoint.
  bool send_answered(std::size_t n, std::size_t batch = 50) {
    while (n > 0) {
      const std::size_t k = std::min(n, batch);
      for (std::size_t j = 0; j < k; ++j) send_one();
      n -= k;
      if (!eventually([&] { return (answers += sources.drain_answers()) >= sent; })) return false;
    }
    return true;
  }
};

}  // namespace

// Each handshake the server takes on holds tens of kilobytes until it times out. Attempts beyond
// the Retry threshold are sent a Retry, which they never follow, so the handshakes in progress and
// the memory they hold stay within a fixed bound however many attempts arrive.
TEST(HandshakeFlood, MemoryOfPendingHandshakesStaysBounded) {
  LoopbackServer server(false, {}, kIpv4Loopback);  // the attempts come from 64 addresses
  auto inner = velk::EndpointInspector::inner(server.endpoint());
  const std::size_t threshold = [&] {
    std::lock_guard lock(inner->mu);
    return inner->endpoint.server_config()->retry_threshold;
  }();
  Flood flood(server.address(), 64);
  ASSERT_TRUE(flood.ok());
  const bool measured = common::testing::heap_measured();
  const std::size_t before = heap_in_use();

  constexpr std::size_t kAttempts = 1500;
  ASSERT_TRUE(flood.send_answered(kAttempts));
  const std::size_t grown = heap_in_use() - std::min(heap_in_use(), before);
  {
    std::lock_guard lock(inner->mu);
    EXPECT_LE(inner->endpoint.handshakes_in_progress(), threshold);
  }
  EXPECT_LE(server.echo().stats().accepted.load(), threshold);
  // Every attempt taken on would hold some 35 KB (about 50 MB in all). The bound allows that much
  // for each handshake up to the threshold, and a megabyte for the receive pool and tables.
  const std::size_t bound = threshold * (48u << 10) + (1u << 20);
  if (measured) {
    EXPECT_LT(grown, bound) << "heap grew by " << grown << " bytes over " << kAttempts << " attempts";
  }
}

// A real client connects while the flood goes on: it is sent a Retry, follows it, and completes
// the handshake; the server's transport parameters name the Retry's connection IDs as the client
// checks them.
TEST(HandshakeFlood, RealClientConnectsThroughRetry) {
  LoopbackServer server(false, {}, kIpv4Loopback);  // the attempts come from 64 addresses
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> flooded{0};
  std::thread flooder([&] {
    Flood flood(server.address(), 64);
    if (!flood.ok()) return;
    while (!stop.load()) {
      flood.send_one();
      flooded.store(flood.sent);
      flood.sources.drain_answers();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto inner = velk::EndpointInspector::inner(server.endpoint());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(inner->mu);
    return inner->endpoint.handshakes_in_progress() >= inner->endpoint.server_config()->retry_threshold;
  }));

  auto client = server.connect(server.client_config());
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->handshake_confirmed());
  EXPECT_NE(ngtcp2_conn_after_retry(client->conn()), 0);
  const int64_t id = client->open_bidi();
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  client->send(id, hello, true);
  EXPECT_TRUE(client->run_until([&] { return client->streams()[id].fin; }, 5s));
  EXPECT_EQ(client->streams()[id].data, hello);
  stop = true;
  flooder.join();
  EXPECT_GT(flooded.load(), 0u);
  client->close(0, "");
}

// One socket that keeps the token of a Retry and puts it on Initial after Initial, each to a new
// CID, as if it were proven every time: the token lets in no attempt but the one its Retry
// answered, and the socket's address holds no more than its share of the handshakes in progress:
// after the replays, a client from another address still connects at once, without a Retry.
TEST(HandshakeFlood, OneSocketReplayingARetryTokenHoldsOnlyItsShare) {
  LoopbackServer server(false, {}, kIpv4Loopback);
  auto inner = velk::EndpointInspector::inner(server.endpoint());
  auto in_progress = [&] {
    std::lock_guard lock(inner->mu);
    return inner->endpoint.handshakes_in_progress();
  };
  const std::size_t share = [&] {
    std::lock_guard lock(inner->mu);
    return inner->endpoint.server_config()->max_handshakes_per_source;
  }();
  Flood flood(server.address(), 1);  // 127.0.0.2
  ASSERT_TRUE(flood.ok());
  std::optional<quic_flood::RetryAnswer> retry;
  std::size_t answers = 0;
  // True once the server answered every Initial sent (a flight or a Retry each).
  auto answered = [&] {
    std::array<uint8_t, 2048> b;
    while (auto n = flood.sources.receive(0, b)) {
      ++answers;
      if (!retry) retry = quic_flood::read_retry(std::span(b).first(*n));
    }
    return answers >= flood.sent;
  };
  while (!retry && flood.sent < 200) {
    flood.send_one();
    ASSERT_TRUE(eventually(answered));
  }
  ASSERT_TRUE(retry);

  constexpr std::size_t kReplays = 100;
  for (std::size_t i = 0; i < kReplays; ++i) {
    ASSERT_TRUE(flood.maker.make(flood.sources.local(0), flood.target, flood.datagram, retry->token));
    ASSERT_TRUE(flood.sources.send(0, flood.datagram));
    ++flood.sent;
    ASSERT_TRUE(eventually(answered));
  }
  EXPECT_LE(in_progress(), share);
  EXPECT_LE(server.echo().stats().accepted.load(), share);

  // The replays took no more room: a client from another address connects at once. It closes
  // just before the server stops, while the server may not yet have handed the connection on.
  auto client = server.connect(server.client_config());  // from 127.0.0.1
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->handshake_confirmed());
  EXPECT_EQ(ngtcp2_conn_after_retry(client->conn()), 0);
  client->close(0, "");
}

// Clients behind one address that start together, four times the address's share of handshakes:
// the first get in unproven, the rest through a Retry, and proven attempts over the share wait
// for a handshake of their address to end instead of going unanswered until their client sends
// them again. Every client completes, and no Initial of theirs was left unanswered.
TEST(HandshakeFlood, ClientsBehindOneAddressStartingTogetherAreAnsweredAtOnce) {
  auto& log = common::testing::LogCapture::start("velk_proto::endpoint=debug");
  LoopbackServer server(false, {}, kIpv4Loopback);
  constexpr std::size_t kShare = 4;
  server.change_server_config([&](velk_proto::ServerConfig& sc) { sc.max_handshakes_per_source = kShare; });
  constexpr std::size_t kClients = 4 * kShare;  // what one address may have under way at once
  std::atomic<std::size_t> ready{0};
  std::atomic<std::size_t> confirmed{0};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto c = quic_test_peer::QuicClient::connect(server.client_config());  // from 127.0.0.1
      ++ready;
      // All start together.
      while (ready.load() < kClients) std::this_thread::yield();
      if (c && (*c)->run_until([&] { return (*c)->handshake_confirmed(); }, 20s)) {
        ++confirmed;
        (*c)->close(0, "");
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(confirmed.load(), kClients);
  EXPECT_EQ(log.count("its source holds its share of handshakes"), 0u);
}

}  // namespace handshake_flood_test_file
