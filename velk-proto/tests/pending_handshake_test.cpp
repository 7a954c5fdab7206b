// What a connection holds while its handshake is pending. A server keeps up to its cap on
// handshakes in progress of them, each for as long as its handshake may take.
#include <gtest/gtest.h>
#include <malloc.h>

#include <vector>

#include "alloc_counter.hpp"
#include "common/testing/heap_measure.hpp"
#include "connection_test_util.hpp"
#include "handshake_server.hpp"
#include "quic_tls_client.hpp"
#include "velk-proto/endpoint.hpp"

namespace pending_handshake_test_file {

using namespace conn_test;
using namespace handshake_server;
using namespace quic_tls_client;

namespace {

// Heap bytes in use, the TLS library's (plain malloc) included.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The ClientHello of a client that the test drives on.
struct Client {
  ClientKey key;
  ConnectionId scid = cid_of(0xc1, 5);
  std::unique_ptr<QuicClient> tls;
  std::vector<uint8_t> hello;
  Client() {
    TransportParameters cp;
    cp.initial_src_cid = scid;
    tls = std::make_unique<QuicClient>(key.cred, encode(cp));
    tls->step();
    hello = tls->take(0);
  }
};

std::vector<uint8_t> initial_with(const ConnectionId& init, const ConnectionId& scid, uint64_t pn, uint64_t offset,
                                  std::span<const uint8_t> part) {
  return seal(initial_header(init, scid, pn), pn, crypto_frame(offset, part), client_initial_keys(init), 1200);
}

}  // namespace

// An attempt whose first Initial carries only part of its ClientHello cannot be answered yet, and
// holds little more than those bytes: the TLS library's session starts when the ClientHello is
// whole, and then the handshake goes on as usual.
TEST(PendingHandshake, PartOfAClientHelloHoldsNoTlsSession) {
  Server server;
  constexpr int kAttempts = 50;
  std::vector<Client> clients(kAttempts);
  std::vector<std::unique_ptr<Connection>> conns;
  const bool measured = common::testing::heap_measured();
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kAttempts; ++i) {
    const auto& hello = clients[std::size_t(i)].hello;
    const ConnectionId init = cid_of(uint8_t(i));
    auto o = try_open_initial(initial_with(init, clients[std::size_t(i)].scid, 0, 0,
                                           std::span(hello).first(hello.size() / 2)),
                              init);
    ASSERT_TRUE(o);
    conns.push_back(server.accept(init, clients[std::size_t(i)].scid));
    ASSERT_TRUE(conns.back()->on_first_packet(t0, server.np, std::nullopt, o->number, std::move(o->packet),
                                              std::move(o->rest)));
    EXPECT_FALSE(drain_crypto(*conns.back(), SpaceId::Initial).value_or(std::vector<uint8_t>{}).size());
  }
  // The connection's own records and keys are some 7 KB; the library's session would add 11 KB.
  const std::size_t per_attempt = (heap_in_use() - before) / kAttempts;
  if (measured) {
    EXPECT_LT(per_attempt, std::size_t(12) << 10) << per_attempt << " bytes per attempt";
  }

  // The rest of one ClientHello: the server answers with its flight, which the client takes.
  Client& c = clients[0];
  const ConnectionId init = cid_of(0);
  Connection& conn = *conns[0];
  const std::size_t half = c.hello.size() / 2;
  conn.on_endpoint_event(datagram(t0, server.np, initial_with(init, c.scid, 1, half, std::span(c.hello).subspan(half))));
  const auto server_hello = drain_crypto(conn, SpaceId::Initial);
  ASSERT_TRUE(server_hello && !server_hello->empty());
  c.tls->feed(0, *server_hello);
  c.tls->feed(1, drain_crypto(conn, SpaceId::Handshake).value_or(std::vector<uint8_t>{}));
  EXPECT_EQ(c.tls->last_rc, 0) << gnutls_strerror(c.tls->last_rc);
}

// The session hands its flight over instead of copying it, and keeps no room for it afterwards.
TEST(PendingHandshake, TlsSessionKeepsNoRoomForItsFlight) {
  Server server;
  Client c;
  TransportParameters p;
  p.initial_src_cid = server.loc;
  p.original_dst_cid = cid_of(0xa1);
  auto session = server.crypto->start_session(1, p);
  const std::size_t before = test_alloc::live_bytes();
  ASSERT_TRUE(session->read_handshake(c.hello));
  std::size_t flight = 0;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> out;
    auto keys = session->write_handshake(out);
    flight += out.size();
  }
  EXPECT_GT(flight, 500u);
  // What remains is the client's transport parameters, a few dozen bytes.
  const std::size_t kept = test_alloc::live_bytes() - before;
  EXPECT_LT(kept, 256u) << kept << " bytes kept";
}

// A handshake that does not complete is dropped at its deadline, the handshake timeout after its
// first Initial, however many Initials its client goes on sending (each would restart the idle
// timer), and no longer counts as in progress. The attempt it came from holds its place no longer
// either: one accepted after the deadline is abandoned.
TEST(PendingHandshake, NoProgressIsDroppedAtItsDeadline) {
  Server server;
  server.sc->transport = server.tc;
  Endpoint ep(server.ep, server.sc, true);
  const Duration deadline = *server.sc->handshake_timeout;
  ASSERT_LT(deadline, std::chrono::seconds(30));
  Client c;
  const ConnectionId init = cid_of(0xa7);
  std::vector<uint8_t> out;
  auto first = [&](const ConnectionId& dcid) {
    out.clear();
    return ep.handle_datagram(t0, server.np, std::nullopt,
                              common::BytesMut::copy_from(initial_with(dcid, c.scid, 0, 0, c.hello)), out);
  };
  auto late = first(cid_of(0xa8));
  ASSERT_TRUE(late && late->new_connection());
  EXPECT_FALSE(ep.accept(std::move(*late->new_connection()), t0 + deadline, out));

  auto ev = first(init);
  ASSERT_TRUE(ev && ev->new_connection());
  auto accepted = ep.accept(std::move(*ev->new_connection()), t0, out);
  ASSERT_TRUE(accepted);
  Connection& conn = *accepted->connection;
  EXPECT_EQ(ep.handshakes_in_progress(), 1u);
  const Keys keys = client_initial_keys(init);
  uint64_t pn = 1;
  for (Instant now = t0 + std::chrono::milliseconds(500); now < t0 + deadline; now += std::chrono::milliseconds(500)) {
    conn.on_endpoint_event(datagram(now, server.np, seal(initial_header(init, c.scid, pn), pn, ping(), keys, 1200)));
    ++pn;
    conn.on_timeout(now);
    ASSERT_FALSE(conn.is_drained()) << "dropped " << (now - t0).count() << " ns after its first Initial";
  }
  conn.on_timeout(t0 + deadline);
  EXPECT_TRUE(conn.is_drained());
  while (auto e = conn.poll_endpoint_events()) ep.handle_event(accepted->handle, *e);
  EXPECT_EQ(ep.handshakes_in_progress(), 0u);
}

}  // namespace pending_handshake_test_file
