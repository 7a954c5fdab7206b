// The QUIC server configuration the super peer runs with: what its connections announce in their
// transport parameters, and which files it is built from.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "common/testing/heap_measure.hpp"
#include "orvanta-p2p/server/budgets.hpp"
#include "orvanta-p2p/tls/quic_server_config.hpp"
#include "test_certs.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/connection/retransmits.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "velk-proto/rng.hpp"
#include "velk-proto/transport_parameters.hpp"

namespace quic_server_config_test_file {

namespace {

using namespace orvanta_p2p::tls;
using orvanta_p2p::server::kQuicReceiveBudget;

TEST(QuicServerConfig, AnnouncesIdleTimeoutTwoPathsAndTheReportingRoleOnly) {
  // The attempts keep their datagrams in the budget the server hands in, and the handshakes take
  // their places among the server's.
  auto attempts = velk_proto::incoming_buffer_budget(1 << 20);
  auto handshakes = common::HandshakePlaces::create(16);
  auto config = build_quic_server_config(orv_test::certs().file("server.pem").string(),
                                         orv_test::certs().file("server.key").string(), kQuicIdleTimeoutMs, nullptr,
                                         nullptr, attempts, handshakes);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ((*config)->incoming_buffers, attempts);
  EXPECT_EQ((*config)->handshakes, handshakes);
  const velk_proto::TransportConfig& t = *(*config)->transport;
  ASSERT_TRUE(t.ack_frequency.has_value());
  EXPECT_EQ(t.ack_frequency->ack_eliciting_threshold.into_inner(), 1u);
  EXPECT_EQ(t.ack_frequency->reordering_threshold.into_inner(), 2u);
  EXPECT_FALSE(t.ack_frequency->max_ack_delay.has_value());  // the connection's own is asked for

  velk_proto::EndpointConfig endpoint = velk_proto::EndpointConfig::default_config();
  velk_proto::HashedConnectionIdGenerator gen;
  velk_proto::ChaChaRng rng(std::array<uint8_t, 32>{});
  auto params = velk_proto::TransportParameters::create(t, endpoint, gen, gen.generate_cid(), config->get(), rng);
  EXPECT_EQ(params.max_idle_timeout.into_inner(), 30000u);
  ASSERT_TRUE(params.initial_max_path_id.has_value());
  EXPECT_EQ(params.initial_max_path_id->value, 1u);
  EXPECT_TRUE(params.address_discovery_role.send);
  EXPECT_FALSE(params.address_discovery_role.receive);
  EXPECT_TRUE(params.max_datagram_frame_size.has_value());
}

// The server's receive budget, as its bind builds it.
std::shared_ptr<velk_proto::ReceiveBudget> receive_budget() {
  return orvanta_p2p::server::ServerBudgets::create(1).quic_receive;
}

TEST(QuicServerConfig, AnnouncesStreamCountsAndWindowsSizedForCapsulesAndHeads) {
  const auto budget = receive_budget();
  const velk_proto::TransportConfig t = quic_transport_config(kQuicIdleTimeoutMs, budget);
  velk_proto::EndpointConfig endpoint = velk_proto::EndpointConfig::default_config();
  velk_proto::HashedConnectionIdGenerator gen;
  velk_proto::ChaChaRng rng(std::array<uint8_t, 32>{});
  auto params = velk_proto::TransportParameters::create(t, endpoint, gen, gen.generate_cid(), nullptr, rng);
  EXPECT_EQ(params.initial_max_data.into_inner(), kQuicGuaranteedReceiveWindow);
  EXPECT_EQ(params.initial_max_stream_data_bidi_remote.into_inner(), kQuicStreamReceiveWindow);
  EXPECT_EQ(params.initial_max_stream_data_uni.into_inner(), kQuicStreamReceiveWindow);
  EXPECT_EQ(params.initial_max_streams_bidi.into_inner(), kQuicMaxBidiStreams);
  EXPECT_EQ(params.initial_max_streams_uni.into_inner(), kQuicMaxUniStreams);
  EXPECT_EQ(t.receive_window.into_inner(), kQuicReceiveWindow);
  // The server's budget, whichever configuration a reload builds.
  EXPECT_EQ(t.receive_budget, budget);
  EXPECT_EQ(quic_transport_config(kQuicIdleTimeoutMs, budget).receive_budget, budget);
  EXPECT_EQ(t.receive_budget->capacity(), kQuicReceiveBudget);
  EXPECT_EQ(t.receive_budget->guaranteed_window(), kQuicGuaranteedReceiveWindow);
}

// Peers that never send the first byte of their streams (keys cost nothing, so there may be any
// number of them), each after reading enough to grow its window as far as the budget lets it, and
// with a piece of data waiting on every other stream it may open: each connection holds at most
// its window of stream data, all of them together at most the budget and each one's guaranteed
// window, and the memory that holds it is about as much, with a few hundred bytes per stream.
TEST(QuicServerConfig, ConnectionsWithholdingTheFirstByteStayUnderTheFigures) {
  using namespace velk_proto::connection::streams;
  using velk_proto::StreamId;
  const velk_proto::TransportConfig t = quic_transport_config(kQuicIdleTimeoutMs, receive_budget());
  constexpr int kConnections = 200;
  constexpr uint64_t kFrame = 1000;
  constexpr std::size_t kPacket = 1472;
  // The records of the streams a peer may open, each with one small piece waiting.
  constexpr std::size_t kStreamRecords = (kQuicMaxBidiStreams + kQuicMaxUniStreams) * 384;
  constexpr uint64_t kPiece = 100;
  // Takes the connection's control frames as a packet would.
  struct Packet {
    std::size_t frame_space() const { return 1200; }
    void write_frame(velk_proto::EncodableFrame) {}
    void write_stream_frame(const velk_proto::StreamMeta&, bool) {}
    void append_bytes(std::span<const uint8_t>) {}
  };
  struct Peer {
    explicit Peer(const velk_proto::TransportConfig& t) : s(velk_proto::Side::Server, t) {}
    StreamsState s;
    velk_proto::connection::Retransmits pending;
    uint64_t credit() const { return s.sent_max_data - s.data_recvd; }
    bool send(StreamId id, uint64_t offset, uint64_t len) {
      const common::Bytes packet = common::BytesMut::zeroed(kPacket).freeze();
      auto r = s.on_stream_frame(velk_proto::frame::Stream{id, offset, false, packet.slice(40, 40 + len)}, kPacket);
      if (!r) ADD_FAILURE() << r.error().display();
      return r.has_value();
    }
    void read(StreamId id) {
      auto rc = RecvStream(s, pending, id).read(true);
      ASSERT_TRUE(rc);
      while (auto chunk = rc->next(SIZE_MAX))
        if (!*chunk) break;
      rc->finalize();
      Packet p;
      s.write_control_frames(p, pending);
    }
  };
  const bool measured = common::testing::heap_measured();
  const std::size_t heap_before = mallinfo2().uordblks;
  std::vector<std::unique_ptr<Peer>> peers;
  uint64_t unread_total = 0;
  for (int n = 0; n < kConnections; ++n) {
    const std::size_t before = mallinfo2().uordblks;
    Peer& p = *peers.emplace_back(std::make_unique<Peer>(t));
    // Stream 0 in order, read as the server reads a /signal stream, until the window grows no more.
    const StreamId first = StreamId::make(velk_proto::Side::Client, velk_proto::Dir::Bi, 0);
    uint64_t offset = 0, limit = kQuicStreamReceiveWindow;
    for (uint64_t window = 0; window != p.s.receive_window;) {
      window = p.s.receive_window;
      for (uint64_t len; (len = std::min({kFrame, p.credit(), limit - offset})) > 0; offset += len)
        ASSERT_TRUE(p.send(first, offset, len));
      p.read(first);
      limit = offset + kQuicStreamReceiveWindow;  // all of it read: the MAX_STREAM_DATA went out
    }
    // Then a small piece behind a missing first byte on every other stream it may open, and the
    // rest of its credit on the first of them.
    std::vector<StreamId> others;
    for (uint64_t index = 1; index < kQuicMaxBidiStreams; ++index)
      others.push_back(StreamId::make(velk_proto::Side::Client, velk_proto::Dir::Bi, index));
    for (uint64_t index = 0; index < kQuicMaxUniStreams; ++index)
      others.push_back(StreamId::make(velk_proto::Side::Client, velk_proto::Dir::Uni, index));
    for (StreamId id : others) ASSERT_TRUE(p.send(id, 1, std::min(kPiece, p.credit())));
    for (uint64_t at = 1 + kPiece; at < kQuicStreamReceiveWindow && p.credit() > 0; at += kFrame)
      ASSERT_TRUE(p.send(others.front(), at, std::min({kFrame, p.credit(), kQuicStreamReceiveWindow - at})));
    const uint64_t unread = p.s.unread_bytes();
    EXPECT_LE(unread, kQuicReceiveWindow);
    unread_total += unread;
    if (measured) {
      EXPECT_LE(mallinfo2().uordblks - before, unread * 5 / 4 + kStreamRecords) << "connection " << n;
    }
  }
  EXPECT_LE(unread_total, kQuicReceiveBudget + kConnections * kQuicGuaranteedReceiveWindow);
  // The budget was all taken: more is held than the guaranteed windows alone.
  EXPECT_EQ(t.receive_budget->held(), kQuicReceiveBudget);
  EXPECT_GT(unread_total, kQuicReceiveBudget / 2 + kConnections * kQuicGuaranteedReceiveWindow);
  if (measured) {
    EXPECT_LE(mallinfo2().uordblks - heap_before, unread_total * 5 / 4 + kConnections * kStreamRecords);
  }
  peers.clear();
  EXPECT_EQ(t.receive_budget->held(), 0u);
}

TEST(QuicServerConfig, FilesAreReadAsForHttp2) {
  const auto& c = orv_test::certs();
  struct Case {
    const char* what;
    std::string cert, key;
    std::optional<common::IoErrorKind> error;
  };
  const Case cases[] = {
      {"PEM", c.file("server.pem").string(), c.file("server.key").string(), std::nullopt},
      {"DER", c.file("server.der").string(), c.file("serverkey.der").string(), std::nullopt},
      {"missing key", c.file("server.pem").string(), "/nonexistent/key.pem", common::IoErrorKind::NotFound},
      {"key file as chain", c.file("server.key").string(), c.file("server.key").string(), common::IoErrorKind::InvalidData},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = build_quic_server_config(k.cert, k.key, kQuicIdleTimeoutMs, nullptr, nullptr, nullptr);
    if (!k.error) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *k.error);
    }
  }
}

TEST(QuicServerConfigDeathTest, AnIdleTimeoutBeyondTheVarIntRangeIsABrokenInvariant) {
  EXPECT_DEATH(quic_transport_config(uint64_t{1} << 62, nullptr), "valid idle timeout");
}

}  // namespace

}  // namespace quic_server_config_test_file
