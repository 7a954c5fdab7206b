#pragma once
// An established connection with multipath negotiated (two paths allowed, the peer allowing
// PathIds up to 2), and a forge for client packets on any PathId: frames are encoded with our own
// encoder and sealed with the path's nonce, then routed in as the endpoint would.
#include <gtest/gtest.h>

#include "established_fixture.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace conn_test {

struct Multipath : Established {
  NetworkPath np2 = path_from("203.0.113.7:5000", "198.51.100.1");
  uint32_t next_cid_fill = 0x60;

  explicit Multipath(bool multipath = true) {
    if (!multipath) return;
    tc->max_concurrent_multipath_paths = 2;
    ConnectionInternals::peer_params(*conn).initial_max_path_id = PathId(2);
    ConnectionInternals::local_max_path_id(*conn) = 1;
    ConnectionInternals::remote_max_path_id(*conn) = 2;
    ConnectionInternals::max_path_id_with_cids(*conn) = 1;
  }

  // The client's CIDs for a path (a queue with `count` CIDs, so rotation has somewhere to go).
  void give_remote_cids(PathId p, uint64_t count = 2) {
    CidQueue q(cid_of(uint8_t(next_cid_fill++)));
    for (uint64_t seq = 1; seq < count; ++seq) {
      ResetToken token;
      token.bytes.fill(uint8_t(next_cid_fill));
      EXPECT_TRUE(q.insert(frame::NewConnectionId{p, seq, 0, cid_of(uint8_t(next_cid_fill++)), token}));
    }
    ConnectionInternals::remote_cids(*conn).insert_or_assign(p, std::move(q));
  }

  // At least 56 bytes: room for the header-protection sample.
  std::vector<uint8_t> sealed(PathId p, uint64_t pn, std::vector<uint8_t> frames) {
    return seal(short_header(loc, pn), pn, std::move(frames), data.client(), 56, 0, p);
  }
  // A datagram of one 1-RTT packet on PathId `p` from `from`, through the receive pipeline.
  void receive(PathId p, const NetworkPath& from, uint64_t pn, std::vector<uint8_t> frames, Instant at = t0) {
    conn->on_endpoint_event(datagram(at, from, sealed(p, pn, std::move(frames)), p));
  }
  // Frames straight into the frame intake as if received on `p` over `from`.
  std::expected<void, TransportError> frames_on(PathId p, const NetworkPath& from, uint64_t pn,
                                                std::vector<uint8_t> payload, Instant at = t0) {
    Packet packet{short_header(loc, pn), common::Bytes{}, common::BytesMut::copy_from(payload)};
    data_pns(p).ack.insert_received(pn, at);
    return ConnectionInternals::process_data_frames(*conn, at, from, p, pn, packet);
  }
  // Opens PathId 1 from np2 as the client would, with CIDs for it.
  void open_path1(uint64_t pn = 0) {
    give_remote_cids(PathId(1));
    receive(PathId(1), np2, pn, frame_bytes({frame::Ping{}}));
    ASSERT_TRUE(ConnectionInternals::paths(*conn).contains(PathId(1)));
  }
  std::vector<PathEvent> path_events() {
    std::vector<PathEvent> out;
    for (AppEvent& e : ConnectionInternals::events(*conn))
      if (auto* p = std::get_if<app_event::Path>(&e)) out.push_back(std::move(p->event));
    ConnectionInternals::events(*conn).clear();
    return out;
  }
};

}  // namespace conn_test
