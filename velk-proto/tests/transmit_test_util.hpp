/*
 * Builds a server-side connection directly and decodes the datagrams it sends. A test walks the
 * connection forward in order: the client's first Initial packet, then handshake keys, then a
 * finished handshake on a validated path, the last step running the earlier ones itself. The test
 * can then queue crypto data, ask for datagrams and hand their bytes to the opener, which splits
 * coalesced packets and decrypts them with the client halves of the fixture's key sets.
 */
#pragma once
// Shared by the transmit-side tests: a server connection as the endpoint builds it, brought to
// the state a test needs, and a client-side opener of the datagrams it sends.
#include <gtest/gtest.h>

#include "connection_test_util.hpp"
#include "velk-proto/connection/packet_builder.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace transmit_test {

using namespace conn_test;

struct Decoded {
  SpaceId space;
  uint64_t pn;
  std::size_t size;
  std::vector<Frame> frames;
  std::size_t padding = 0;
};

struct Fixture : ServerParts {
  Keys client_initial = crypto::initial_keys(crypto::VersionFamily::V1, init.span(), false);
  LevelKeys hs, data;
  std::vector<uint8_t> buf;

  explicit Fixture(bool validated = false) {
    sc->transport = tc;
    std::array<uint8_t, 32> seed{1};
    conn = std::make_unique<Connection>(ep, tc, init, loc, rem, np, std::make_unique<FakeSession>(), gen, t0, 1, true,
                                        seed, ServerArgs{sc, false, validated});
  }
  void first() {
    auto bytes = seal(initial_header(init, rem, 0), 0, ping(), client_initial, 1200);
    auto o = open_initial(bytes, init);
    ASSERT_TRUE(conn->on_first_packet(t0, np, std::nullopt, o.number, std::move(o.packet), std::move(o.rest)));
  }
  void handshake_keys() {
    ConnectionInternals::keys(*conn).slot(SpaceId::Handshake) = hs.server();
    ConnectionInternals::highest_space(*conn) = SpaceId::Handshake;
  }
  void establish() {
    first();
    handshake_keys();
    ConnectionInternals::finish_handshake(*conn, t0, data.server());
    ConnectionInternals::path_data(*conn, PathId::ZERO).validated = true;
  }
  void queue_crypto(SpaceId s, std::size_t n) {
    std::vector<uint8_t> bytes(n, 0x5a);
    // Held by reference, so the frame takes the offset before it advances: from 0, queuing 100 and
    // then 50 bytes gives frames at 0 and 100 and leaves 150.
    auto& off = space(ConnectionInternals::spaces(*conn), s).crypto_send_offset;
    space(ConnectionInternals::spaces(*conn), s)
        .pending.crypto.push_back(frame::Crypto{off, common::Bytes::copy_from(std::span<const uint8_t>(bytes))});
    off += n;
  }

  // Opens every packet of one datagram with the client's keys.
  std::vector<Decoded> open(std::span<const uint8_t> datagram) {
    std::vector<Decoded> out;
    std::optional<common::BytesMut> rest = common::BytesMut::copy_from(datagram);
    const std::array<uint32_t, 1> versions{1};
    Keys hs_client = hs.client(), data_client = data.client();
    while (rest && rest->size() > 0) {
      // Read before decode() takes the buffer. Header protection does not cover the form and type
      // bits tested below, so they are readable here.
      const uint8_t first_byte = rest->span()[0];
      auto d = PartialDecode::decode(std::move(*rest), rem.size(), versions, false);
      EXPECT_TRUE(d.has_value());
      if (!d) break;
      rest = std::move(d->rest);
      const Keys* k = &data_client;
      SpaceId sid = SpaceId::Data;
      if (first_byte & 0x80) {
        // Bits 4 and 5 hold the long-header type: 0xc0 gives 0, Initial, and 0xe0 gives 2. Any
        // nonzero type is taken as Handshake.
        const uint8_t ty = (first_byte >> 4) & 3;
        sid = ty == 0 ? SpaceId::Initial : SpaceId::Handshake;
        k = ty == 0 ? &client_initial : &hs_client;
      }
      const std::size_t len = d->packet.len();
      auto p = std::move(d->packet).finish(k->header.remote.get());
      EXPECT_TRUE(p.has_value());
      if (!p) break;
      // Expanded against 0, so the result is the full number only while it fits the bytes the
      // header carries, as it does early in a connection.
      const uint64_t n = *p->header.number()->expand(0);
      EXPECT_TRUE(k->packet.remote->decrypt(PathId::ZERO, n, p->header_data.span(), p->payload).has_value());
      Decoded dec{sid, n, len, {}};
      FrameIter it(common::Bytes::copy_from(p->payload.span()));
      while (auto f = it.next()) {
        EXPECT_TRUE(f->has_value());
        if (!f->has_value()) break;
        if (std::holds_alternative<frame::Padding>((*f)->value))
          ++dec.padding;
        else
          dec.frames.push_back(std::move(**f));
      }
      out.push_back(std::move(dec));
    }
    return out;
  }
  std::optional<Transmit> next(std::size_t max_datagrams = 1, Instant now = t0) {
    return conn->next_transmit(now, max_datagrams, buf);
  }
};

template <typename T>
inline std::size_t count(const Decoded& d) {
  std::size_t n = 0;
  // A match adds 1. Padding never reaches `frames`, so asking for frame::Padding gives 0; read
  // `padding` instead.
  for (const auto& f : d.frames) n += std::holds_alternative<T>(f.value);
  return n;
}


}  // namespace transmit_test
