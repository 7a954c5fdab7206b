// Path changes a client drives from the wire, against a server connection after a real handshake
// whose transport parameters negotiate multipath: none of them may stop the process, and the
// ones that leave the connection without a path end it with the error the protocol names.
#include <gtest/gtest.h>

#include <functional>

#include "live_connection.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace peer_path_changes_test_file {

using namespace live_connection;
using namespace std::chrono_literals;

namespace {

struct Multipath {
  handshake_server::Server server;
  LiveConnection live{server};
  NetworkPath np2 = path_from("203.0.113.9:4000", "198.51.100.1");
  std::vector<Transmit> sent;
  std::vector<std::vector<Frame>> sent_frames;  // per transmit on PathId 0; empty when it did not open

  explicit Multipath(std::function<void(TransportConfig&)> tune = {}) {
    server.tc->max_concurrent_multipath_paths = 2;
    server.tc->ack_frequency = AckFrequencyConfig{};
    if (tune) tune(*server.tc);
    TransportParameters cp;
    cp.initial_src_cid = cid_of(0xc1);
    cp.active_connection_id_limit = wire::VarInt::from_u32(4);
    cp.initial_max_data = wire::VarInt::from_u32(1 << 20);
    cp.initial_max_path_id = PathId(3);
    cp.min_ack_delay = wire::VarInt::from_u32(1000);
    EXPECT_TRUE(live.handshake(cp));
    EXPECT_TRUE(ConnectionInternals::state(*live.conn).is_established());
    EXPECT_TRUE(ConnectionInternals::is_multipath_negotiated(*live.conn));
    service();
  }

  Connection& conn() { return *live.conn; }

  // What the connection driver does after every event: due timers, CIDs, application events,
  // transmits.
  void service() {
    live.fire_due_timers();
    live.answer_endpoint_events();
    while (conn().poll()) {
    }
    live.transmit([&](const Transmit& t) {
      sent.push_back(t);
      sent_frames.push_back(live.open_sent().value_or(std::vector<Frame>{}));
    });
    live.answer_endpoint_events();
  }
  // The virtual clock runs to `until`, the connection served at every deadline on the way.
  void run_until(Instant until) {
    for (int i = 0; i < 1000; ++i) {
      auto next = ConnectionInternals::timers(conn()).next_deadline();
      if (!next || *next > until) break;
      live.now = std::max(live.now, *next);
      service();
    }
    live.now = until;
    service();
  }
  void receive(PathId path, const NetworkPath& from, std::initializer_list<EncodableFrame> frames) {
    const auto bytes = frame_bytes(frames);
    live.receive(path, from, bytes, path == PathId::ZERO ? 0 : 1200);
    service();
  }
  // An ACK of the largest packet the server sent on PathId 0, `rtt` after it: an RTT sample that
  // makes the path's timers shorter than the ones a fresh estimate gives.
  void ack_largest_after(Duration rtt) {
    std::optional<uint64_t> largest;
    space(ConnectionInternals::spaces(conn()), SpaceId::Data)
        .lookup(PathId::ZERO)
        .sent_packets.for_each([&](uint64_t n, const SentPacketRecord&) {
          largest = n;
          return true;
        });
    ASSERT_TRUE(largest);
    ArrayRangeSet ranges;
    ranges.insert_one(*largest);
    live.now = live.now + rtt;
    receive(PathId::ZERO, server.np, {EncodableFrame::Ack{&ranges, 0, std::nullopt}});
  }
  // The client's CIDs for PathId 1, then a packet opening that path from another address.
  void open_path1() {
    ResetToken token;
    token.bytes.fill(0x77);
    receive(PathId::ZERO, server.np,
            {frame::NewConnectionId{PathId(1), 0, 0, cid_of(0x71), token},
             frame::NewConnectionId{PathId(1), 1, 0, cid_of(0x72), token}});
    receive(PathId(1), np2, {frame::PathChallenge{5}, frame::Ping{}});
    ASSERT_TRUE(ConnectionInternals::paths(conn()).contains(PathId(1)));
  }
  const TransportError* close_error() {
    const auto* closed = ConnectionInternals::state(conn()).closed();
    if (!closed) return nullptr;
    return std::get_if<TransportError>(&closed->remote_reason.value);
  }
  bool sent_connection_close(TransportErrorCode code) const {
    for (const auto& frames : sent_frames)
      for (const Frame& f : frames)
        if (const auto* c = f.get<Close>())
          if (const auto* cc = std::get_if<ConnectionClose>(&c->value); cc && cc->error_code == code) return true;
    return false;
  }
};

}  // namespace

// The client abandons the only path it has: the connection ends at once with NO_VIABLE_PATH,
// sent on that path, rather than live on without a path until a timer meets the empty path table.
TEST(PeerPathChanges, AbandoningTheLastPathEndsTheConnection) {
  Multipath f;
  f.ack_largest_after(10ms);
  f.sent_frames.clear();
  f.receive(PathId::ZERO, f.server.np, {frame::PathAbandon{PathId::ZERO, TransportErrorCode(0x3e76)}});
  const TransportError* err = f.close_error();
  EXPECT_TRUE(err);
  if (err) {
    EXPECT_EQ(err->code, TransportErrorCode::NO_VIABLE_PATH);
    EXPECT_EQ(err->reason, "last path abandoned, no new path opened");
  }
  EXPECT_TRUE(f.sent_connection_close(TransportErrorCode::NO_VIABLE_PATH));
  EXPECT_FALSE(ConnectionInternals::abandoned_paths(f.conn()).contains(PathId::ZERO));
  // Past every drain and close deadline.
  f.run_until(f.live.now + 60s);
  EXPECT_TRUE(ConnectionInternals::state(f.conn()).is_drained());
}

// With a second path open the first may go: it drains away, and the connection goes on over
// the other path; abandoning that one as well ends the connection.
TEST(PeerPathChanges, AbandonedPathDrainsWhileAnotherCarriesOn) {
  Multipath f;
  f.ack_largest_after(10ms);
  f.open_path1();
  f.receive(PathId::ZERO, f.server.np, {frame::PathAbandon{PathId::ZERO, TransportErrorCode(0x3e76)}});
  ASSERT_TRUE(ConnectionInternals::state(f.conn()).is_established());
  EXPECT_TRUE(ConnectionInternals::abandoned_paths(f.conn()).contains(PathId::ZERO));
  f.run_until(f.live.now + 2s);
  ASSERT_FALSE(ConnectionInternals::paths(f.conn()).contains(PathId::ZERO));
  ASSERT_TRUE(ConnectionInternals::state(f.conn()).is_established());
  // A plain ACK names PathId 0, which is gone: ignored.
  ArrayRangeSet ranges;
  ranges.insert_one(0);
  f.receive(PathId(1), f.np2, {EncodableFrame::Ack{&ranges, 0, std::nullopt}, frame::Ping{}});
  ASSERT_TRUE(ConnectionInternals::state(f.conn()).is_established());

  f.receive(PathId(1), f.np2, {frame::PathAbandon{PathId(1), TransportErrorCode(0x3e76)}});
  const TransportError* err = f.close_error();
  EXPECT_TRUE(err);
  if (err) {
    EXPECT_EQ(err->code, TransportErrorCode::NO_VIABLE_PATH);
  }
  f.run_until(f.live.now + 60s);
  EXPECT_TRUE(ConnectionInternals::state(f.conn()).is_drained());
}

}  // namespace peer_path_changes_test_file
