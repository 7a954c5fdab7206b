// The server's own flights, assembled by the transmit side, take an independent GnuTLS client
// (QUIC mode, Ed25519 raw public key, wired in memory) through the whole handshake: Initial and
// Handshake datagrams out, the client's Finished in, HANDSHAKE_DONE in the first 1-RTT packet.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>

#include <algorithm>
#include <map>

#include "connection_test_util.hpp"
#include "handshake_server.hpp"
#include "quic_tls_client.hpp"
#include "velk-proto/crypto/tls_session.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace transmit_handshake_test_file {

using namespace conn_test;
using namespace velk_proto::crypto;
using namespace quic_tls_client;
using namespace handshake_server;

namespace {

struct Opened {
  SpaceId space;
  std::vector<Frame> frames;
};

// Every packet of one datagram, opened with the client's keys of its level (skipped without).
std::vector<Opened> open_datagram(std::span<const uint8_t> datagram, std::size_t local_cid_len,
                                  const std::array<const Keys*, 3>& keys) {
  std::vector<Opened> out;
  std::optional<common::BytesMut> rest = common::BytesMut::copy_from(datagram);
  const std::array<uint32_t, 1> versions{1};
  while (rest && rest->size() > 0) {
    const uint8_t b0 = rest->span()[0];
    auto d = PartialDecode::decode(std::move(*rest), local_cid_len, versions, false);
    EXPECT_TRUE(d.has_value());
    if (!d) break;
    rest = std::move(d->rest);
    SpaceId sid = SpaceId::Data;
    if (b0 & 0x80) sid = ((b0 >> 4) & 3) == 0 ? SpaceId::Initial : SpaceId::Handshake;
    const Keys* k = keys[std::size_t(sid)];
    if (!k) continue;  // a level the client has no keys for yet
    auto p = std::move(d->packet).finish(k->header.remote.get());
    EXPECT_TRUE(p.has_value());
    if (!p) break;
    const uint64_t n = *p->header.number()->expand(0);
    EXPECT_TRUE(k->packet.remote->decrypt(PathId::ZERO, n, p->header_data.span(), p->payload).has_value());
    Opened o{sid, {}};
    FrameIter it(common::Bytes::copy_from(p->payload.span()));
    while (auto f = it.next()) {
      EXPECT_TRUE(f->has_value());
      if (!f->has_value()) break;
      if (!std::holds_alternative<frame::Padding>((*f)->value)) o.frames.push_back(std::move(**f));
    }
    out.push_back(std::move(o));
  }
  return out;
}

// CRYPTO bytes of one level, put in order.
std::vector<uint8_t> crypto_stream(const std::vector<Opened>& pkts, SpaceId sid) {
  std::map<uint64_t, std::vector<uint8_t>> parts;
  for (const auto& p : pkts)
    if (p.space == sid)
      for (const auto& f : p.frames)
        if (const auto* c = std::get_if<frame::Crypto>(&f.value))
          parts[c->offset].assign(c->data.span().begin(), c->data.span().end());
  std::vector<uint8_t> out;
  for (const auto& [off, bytes] : parts) {
    EXPECT_EQ(off, out.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace

TEST(TransmitHandshake, ServerFlightsCompleteTheHandshakeWithGnutls) {
  Server server;
  ClientKey key;  // Ed25519 raw public key
  const ConnectionId init = cid_of(0xa1), scid = cid_of(0xc1, 5);
  TransportParameters cp;
  cp.initial_src_cid = scid;
  QuicClient client(key.cred, encode(cp));
  client.step();

  auto first = seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)), client_initial_keys(init), 1200);
  const std::size_t first_len = first.size();
  auto opened = open_initial(first, init);
  auto conn = server.accept(init, scid);
  ASSERT_TRUE(conn->on_first_packet(t0, server.np, std::nullopt, opened.number, std::move(opened.packet),
                                    std::move(opened.rest)));

  // The server's flight: every transmit until it has nothing more, within 3 × what it received.
  const Keys initial = client_initial_keys(init);
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> buf;
  std::size_t sent = 0;
  for (int i = 0; i < 20; ++i) {
    auto t = conn->next_transmit(t0 + std::chrono::milliseconds(100 * i), 10, buf);
    if (!t) break;
    EXPECT_EQ(t->destination, server.np.remote);
    const std::size_t seg = t->segment_size.value_or(t->size);
    for (std::size_t at = 0; at < t->size; at += seg)
      datagrams.emplace_back(buf.begin() + at, buf.begin() + std::min(t->size, at + seg));
    sent += t->size;
  }
  ASSERT_FALSE(datagrams.empty());
  EXPECT_LE(sent, 3 * first_len);
  for (const auto& d : datagrams) {
    if ((d[0] & 0x80) && ((d[0] >> 4) & 3) == 0) {
      EXPECT_GE(d.size(), MIN_INITIAL_SIZE);  // the server's Initial datagrams carry CRYPTO
    }
  }

  // The client reads the Initial level, then the Handshake level with the keys it now has.
  std::vector<Opened> initial_pkts, handshake_pkts;
  for (const auto& d : datagrams) {
    auto pkts = open_datagram(d, scid.size(), {&initial, nullptr, nullptr});
    for (auto& p : pkts) (p.space == SpaceId::Initial ? initial_pkts : handshake_pkts).push_back(std::move(p));
  }
  // Datagrams holding Handshake packets are opened again, now with the Handshake keys.
  client.feed(0, crypto_stream(initial_pkts, SpaceId::Initial));
  ASSERT_TRUE(client.read_secret[1]);
  const Keys hs = client.keys(1);
  handshake_pkts.clear();
  for (const auto& d : datagrams)
    for (auto& p : open_datagram(d, scid.size(), {&initial, &hs, nullptr}))
      if (p.space == SpaceId::Handshake) handshake_pkts.push_back(std::move(p));
  ASSERT_FALSE(handshake_pkts.empty());
  client.feed(1, crypto_stream(handshake_pkts, SpaceId::Handshake));
  ASSERT_EQ(client.last_rc, 0) << gnutls_strerror(client.last_rc);

  // The client's Finished completes the handshake on the server.
  const Instant t1 = t0 + std::chrono::seconds(3);
  conn->on_endpoint_event(
      datagram(t1, server.np, seal(handshake_header(server.loc, scid, 0), 0, crypto_frame(0, client.take(1)), hs)));
  ASSERT_TRUE(ConnectionInternals::state(*conn).is_established());

  // The next transmits carry HANDSHAKE_DONE in a 1-RTT packet the client opens with its keys.
  const Keys app = client.keys(2);
  bool handshake_done = false;
  for (int i = 0; i < 10 && !handshake_done; ++i) {
    auto t = conn->next_transmit(t1 + std::chrono::milliseconds(100 * i), 1, buf);
    if (!t) break;
    for (auto& p : open_datagram(std::span<const uint8_t>(buf).first(t->size), scid.size(), {&initial, &hs, &app}))
      for (const auto& f : p.frames) handshake_done |= std::holds_alternative<frame::HandshakeDone>(f.value);
  }
  EXPECT_TRUE(handshake_done);
}

}  // namespace transmit_handshake_test_file
