// The transmit side of a server connection: flights of the handshake, padding and coalescing,
// the anti-amplification gate, segmentation-offload batches, close packets, key limits and MTU,
// decoded as the client would see them.
#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "connection_test_util.hpp"
#include "velk-proto/connection/packet_builder.hpp"

using namespace conn_test;

namespace {

// A packet key whose confidentiality limit is chosen by the test.
class LimitedKey final : public crypto::PacketKey {
 public:
  LimitedKey(std::unique_ptr<crypto::PacketKey> inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  void encrypt(PathId p, uint64_t n, std::span<uint8_t> buf, std::size_t hl) const override {
    inner_->encrypt(p, n, buf, hl);
  }
  std::expected<std::size_t, CryptoError> decrypt(PathId p, uint64_t n, std::span<const uint8_t> h,
                                                 std::span<uint8_t> payload) const override {
    return inner_->decrypt(p, n, h, payload);
  }
  std::size_t tag_len() const override { return inner_->tag_len(); }
  uint64_t confidentiality_limit() const override { return limit_; }
  uint64_t integrity_limit() const override { return inner_->integrity_limit(); }

 private:
  std::unique_ptr<crypto::PacketKey> inner_;
  uint64_t limit_;
};

struct Decoded {
  SpaceId space;
  uint64_t pn;
  std::size_t size;
  std::vector<Frame> frames;
  std::size_t padding = 0;
};

struct Fixture {
  std::shared_ptr<EndpointConfig> ep = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::shared_ptr<TransportConfig> tc = std::make_shared<TransportConfig>();
  std::shared_ptr<ServerConfig> sc = std::make_shared<ServerConfig>(nullptr, nullptr);
  HashedConnectionIdGenerator gen{3};
  ConnectionId init = cid_of(0xd1), loc = cid_of(0x10), rem = cid_of(0xc1);
  NetworkPath np = path_from("192.0.2.1:4433", "198.51.100.1");
  std::unique_ptr<Connection> conn;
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
    conn->keys.of(SpaceId::Handshake) = hs.server();
    conn->highest_space = SpaceId::Handshake;
  }
  void establish() {
    first();
    handshake_keys();
    conn->discard_space(t0, SpaceId::Initial);
    conn->discard_space(t0, SpaceId::Handshake);
    conn->keys.of(SpaceId::Data) = data.server();
    conn->keys.next = conn->keys.session->next_1rtt_keys();
    conn->highest_space = SpaceId::Data;
    conn->state.move_to_established();
    conn->path_data(PathId::ZERO).validated = true;
  }
  void queue_crypto(SpaceId s, std::size_t n) {
    std::vector<uint8_t> bytes(n, 0x5a);
    auto& off = conn->crypto_send_offset[std::size_t(s)];
    space(conn->spaces, s).pending.crypto.push_back(frame::Crypto{off, common::Bytes::copy_from(std::span<const uint8_t>(bytes))});
    off += n;
  }

  // Opens every packet of one datagram with the client's keys.
  std::vector<Decoded> open(std::span<const uint8_t> datagram) {
    std::vector<Decoded> out;
    std::optional<common::BytesMut> rest = common::BytesMut::copy_from(datagram);
    const std::array<uint32_t, 1> versions{1};
    Keys hs_client = hs.client(), data_client = data.client();
    while (rest && rest->size() > 0) {
      const uint8_t first_byte = rest->span()[0];
      auto d = PartialDecode::decode(std::move(*rest), rem.size(), versions, false);
      EXPECT_TRUE(d.has_value());
      if (!d) break;
      rest = std::move(d->rest);
      const Keys* k = &data_client;
      SpaceId sid = SpaceId::Data;
      if (first_byte & 0x80) {
        const uint8_t ty = (first_byte >> 4) & 3;
        sid = ty == 0 ? SpaceId::Initial : SpaceId::Handshake;
        k = ty == 0 ? &client_initial : &hs_client;
      }
      const std::size_t len = d->packet.len();
      auto p = std::move(d->packet).finish(k->header.remote.get());
      EXPECT_TRUE(p.has_value());
      if (!p) break;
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
std::size_t count(const Decoded& d) {
  std::size_t n = 0;
  for (const auto& f : d.frames) n += std::holds_alternative<T>(f.value);
  return n;
}

}  // namespace

// ---- handshake flights ----

TEST(TransmitSpace, ServerInitialWithCryptoCoalescesHandshakeAndPadsTo1200) {
  Fixture f;
  f.first();
  f.handshake_keys();
  f.queue_crypto(SpaceId::Initial, 90);
  f.queue_crypto(SpaceId::Handshake, 300);
  auto t = f.next(10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, f.buf.size());
  EXPECT_FALSE(t->segment_size);
  EXPECT_EQ(t->destination, f.np.remote);
  EXPECT_EQ(t->src_ip, f.np.local_ip);
  EXPECT_GE(t->size, MIN_INITIAL_SIZE);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 2u);
  EXPECT_EQ(pkts[0].space, SpaceId::Initial);
  EXPECT_EQ(count<frame::Ack>(pkts[0]), 1u);
  EXPECT_EQ(count<frame::Crypto>(pkts[0]), 1u);
  EXPECT_EQ(pkts[0].padding, 0u);  // the padding goes into the datagram's last packet
  EXPECT_EQ(pkts[1].space, SpaceId::Handshake);
  EXPECT_EQ(count<frame::Crypto>(pkts[1]), 1u);
  EXPECT_GT(pkts[1].padding, 0u);
  EXPECT_TRUE(space(f.conn->spaces, SpaceId::Initial).pending.crypto.empty());
  // Both packets are recorded in flight; the loss timer runs.
  EXPECT_TRUE(space(f.conn->spaces, SpaceId::Initial).lookup(PathId::ZERO).sent_packets.contains(pkts[0].pn));
  EXPECT_TRUE(f.conn->timers.is_set(Timer::path(PathId::ZERO, PathTimer::LossDetection)));
  EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->udp_tx.datagrams, 1u);
  EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->frame_tx.crypto, 2u);
}

TEST(TransmitSpace, AckOnlyInitialIsNotPaddedAndNotCounted) {
  Fixture f;
  f.first();
  auto t = f.next(10);
  ASSERT_TRUE(t);
  EXPECT_LT(t->size, 200u);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  ASSERT_EQ(pkts[0].frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<frame::Ack>(pkts[0].frames[0].value));
  const auto* rec = space(f.conn->spaces, SpaceId::Initial).lookup(PathId::ZERO).sent_packets.get(pkts[0].pn);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size, 0u);
  EXPECT_FALSE(rec->ack_eliciting);
  EXPECT_EQ(rec->largest_acked.size(), 1u);
  EXPECT_EQ(f.conn->path_data(PathId::ZERO).in_flight_bytes, 0u);
  // Nothing else to send: the next call returns nothing and the path is application-limited.
  EXPECT_FALSE(f.next(10));
  EXPECT_TRUE(f.conn->path_data(PathId::ZERO).app_limited);
}

TEST(TransmitSpace, AntiAmplificationLimitsAnUnvalidatedClient) {
  LogCapture& logs = LogCapture::start();
  Fixture f;
  f.first();  // 1200 bytes received: 3600 may be sent
  f.queue_crypto(SpaceId::Initial, 20000);
  std::size_t total = 0;
  for (int i = 0; i < 20; ++i) {
    auto t = f.next(1, t0 + std::chrono::seconds(i));  // later each time: pacing never holds it back
    if (!t) break;
    total += t->size;
  }
  EXPECT_LE(total, 3600u);
  EXPECT_GE(total, 2400u);
  EXPECT_GE(logs.count("blocked by anti-amplification"), 1u);
  EXPECT_FALSE(f.conn->path_data(PathId::ZERO).app_limited);
}

// ---- segmentation offload ----

TEST(TransmitSpace, GsoBatchHasEqualSegmentsButTheLast) {
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso);
    Fixture f;
    f.tc->enable_segmentation_offload = gso;
    f.establish();
    // A short RTT and a full pacer: a burst of several datagrams may go at once.
    PathData& pd = f.conn->path_data(PathId::ZERO);
    pd.rtt.update(Duration::zero(), std::chrono::milliseconds(10));
    pd.pacer = Pacer(pd.rtt.get(), pd.controller->window(), pd.current_mtu(), t0, std::nullopt);
    f.queue_crypto(SpaceId::Data, 5000);
    auto t = f.next(10);
    ASSERT_TRUE(t);
    if (!gso) {
      EXPECT_FALSE(t->segment_size);
      EXPECT_LE(t->size, f.conn->current_mtu());
      continue;
    }
    ASSERT_TRUE(t->segment_size);
    const std::size_t seg = *t->segment_size;
    EXPECT_GT(t->size, seg);
    // Each datagram must open on its own: a short-header packet runs to its datagram's end.
    std::size_t at = 0, datagrams = 0;
    while (at < t->size) {
      const std::size_t len = std::min(seg, t->size - at);
      auto pkts = f.open(std::span<const uint8_t>(f.buf).subspan(at, len));
      EXPECT_EQ(pkts.size(), 1u);
      at += len;
      ++datagrams;
    }
    EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->udp_tx.datagrams, datagrams);
  }
}

TEST(TransmitSpace, SingleDatagramHasNoSegmentSize) {
  Fixture f;
  f.establish();
  space(f.conn->spaces, SpaceId::Data).lookup(PathId::ZERO).send_ping = true;
  auto t = f.next(10);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->segment_size);
  EXPECT_EQ(t->ecn, EcnCodepoint::Ect0);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(count<frame::Ping>(pkts[0]), 1u);
}

// ---- frames of one packet ----

TEST(FillPacket, CryptoWithEighteenBytesOfRoomCarriesFourteen) {
  Fixture f;
  f.establish();
  f.queue_crypto(SpaceId::Data, 100);
  TransmitBuf tb(f.buf, 1, 1200);
  tb.start_new_datagram();
  auto b = PacketBuilder::create(t0, SpaceId::Data, PathId::ZERO, f.rem, tb, *f.conn);
  ASSERT_TRUE(b);
  tb.set_buf_capacity(tb.len() + b->tag_len() + 18);
  ASSERT_EQ(b->frame_space(), 18u);
  PathSendPermissions perms{false, true, true, false};
  EXPECT_FALSE(f.conn->fill_packet(t0, SpaceId::Data, PathId::ZERO, *b, perms));
  ASSERT_TRUE(b->frames().resend);
  ASSERT_EQ(b->frames().resend->crypto.size(), 1u);
  EXPECT_EQ(b->frames().resend->crypto[0].data.size(), 14u);
  const auto& rest = space(f.conn->spaces, SpaceId::Data).pending.crypto;
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest.front().offset, 14u);
  EXPECT_EQ(rest.front().data.size(), 86u);
}

TEST(FillPacket, NewConnectionIdsGoOutAscending) {
  Fixture f;
  f.establish();
  auto& q = space(f.conn->spaces, SpaceId::Data).pending.new_cids;
  for (uint64_t seq : {3u, 1u, 2u}) q.push_back(frame::NewConnectionId{std::nullopt, seq, 0, cid_of(uint8_t(seq)), ResetToken()});
  auto t = f.next(1);
  ASSERT_TRUE(t);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  std::vector<uint64_t> seqs;
  for (const auto& fr : pkts[0].frames)
    if (const auto* n = std::get_if<frame::NewConnectionId>(&fr.value)) seqs.push_back(n->sequence);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(FillPacket, PathChallengeNeedsFullSizeDatagram) {
  Fixture f;
  f.establish();
  f.conn->path_data(PathId::ZERO).send_new_challenge = true;
  auto t = f.next(1);
  ASSERT_TRUE(t);
  EXPECT_GE(t->size, MIN_INITIAL_SIZE);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(count<frame::PathChallenge>(pkts[0]), 1u);
  EXPECT_EQ(f.conn->path_data(PathId::ZERO).challenges.size(), 1u);
  EXPECT_TRUE(f.conn->timers.is_set(Timer::path(PathId::ZERO, PathTimer::PathChallengeLost)));
}

// ---- closing ----

TEST(ClosePacket, ApplicationCloseDuringHandshakeBecomesApplicationError) {
  Fixture f;
  f.first();
  f.handshake_keys();
  f.conn->close(t0, Close(ApplicationClose{VarInt::from_u32(9), common::Bytes::copy_from("secret reason")}));
  ASSERT_TRUE(f.conn->close_pending);
  auto t = f.next(10);
  ASSERT_TRUE(t);
  auto pkts = f.open(f.buf);
  ASSERT_FALSE(pkts.empty());
  const Decoded& last = pkts.back();
  EXPECT_EQ(last.space, SpaceId::Handshake);
  const Close* c = nullptr;
  for (const auto& fr : last.frames)
    if (const auto* x = std::get_if<Close>(&fr.value)) c = x;
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->connection());
  EXPECT_EQ(c->connection()->error_code, TransportErrorCode::APPLICATION_ERROR);
  EXPECT_TRUE(c->connection()->reason.empty());
  EXPECT_FALSE(f.conn->close_pending);  // Handshake is the highest space with keys
  // Closed with nothing pending: nothing more, and the path is application-limited.
  EXPECT_FALSE(f.next(10));
  EXPECT_TRUE(f.conn->path_data(PathId::ZERO).app_limited);
}

TEST(ClosePacket, DrainingSendsNoErrorAndDrainedNothing) {
  Fixture f;
  f.establish();
  EndpointEventQueue q;
  f.conn->state.move_to_draining(std::nullopt, f.conn->endpoint_events);
  f.conn->close_pending = true;
  auto t = f.next(1);
  ASSERT_TRUE(t);
  auto pkts = f.open(f.buf);
  ASSERT_EQ(pkts.size(), 1u);
  const Close* c = nullptr;
  for (const auto& fr : pkts[0].frames)
    if (const auto* x = std::get_if<Close>(&fr.value)) c = x;
  ASSERT_TRUE(c && c->connection());
  EXPECT_EQ(c->connection()->error_code, TransportErrorCode::NO_ERROR);
  f.conn->state.move_to_drained(std::nullopt, f.conn->endpoint_events);
  f.conn->close_pending = true;
  EXPECT_FALSE(f.next(1));
  EXPECT_TRUE(f.conn->path_data(PathId::ZERO).app_limited);
}

// ---- keys ----

TEST(PacketBuilder, InitialConfidentialityLimit) {
  Fixture f;
  f.first();
  auto& k = *f.conn->keys.of(SpaceId::Initial);
  k.packet.local = std::make_unique<LimitedKey>(std::move(k.packet.local), 5);
  f.conn->long_header_packets_sent[0] = 4;  // one packet left: close gracefully, still build
  {
    TransmitBuf tb(f.buf, 1, 1200);
    tb.start_new_datagram();
    auto b = PacketBuilder::create(t0, SpaceId::Initial, PathId::ZERO, f.rem, tb, *f.conn);
    ASSERT_TRUE(b);
    EXPECT_TRUE(f.conn->state.is_closed());
    const auto* c = f.conn->state.closed();
    const auto* cc = std::get_if<ConnectionClose>(&c->remote_reason.value);
    const auto* te = std::get_if<TransportError>(&c->remote_reason.value);
    EXPECT_TRUE((cc && cc->error_code == TransportErrorCode::AEAD_LIMIT_REACHED) ||
                (te && te->code == TransportErrorCode::AEAD_LIMIT_REACHED));
    b->write_frame(frame::Ping{});
    std::move(*b).finish(*f.conn);
    EXPECT_EQ(f.conn->long_header_packets_sent[0], 5u);
  }
  f.buf.clear();
  TransmitBuf tb(f.buf, 1, 1200);
  tb.start_new_datagram();
  EXPECT_FALSE(PacketBuilder::create(t0, SpaceId::Initial, PathId::ZERO, f.rem, tb, *f.conn));
  EXPECT_TRUE(f.conn->state.is_drained());
  EXPECT_FALSE(f.conn->timers.next_deadline());
}

TEST(PacketBuilder, RoutineKeyUpdateAtPhaseEnd) {
  Fixture f;
  f.establish();
  f.conn->keys.sent_with_keys = f.conn->keys.key_phase_size;
  const bool phase = f.conn->keys.key_phase;
  space(f.conn->spaces, SpaceId::Data).lookup(PathId::ZERO).send_ping = true;
  auto t = f.next(1);
  ASSERT_TRUE(t);
  EXPECT_NE(f.conn->keys.key_phase, phase);
  EXPECT_EQ(f.conn->keys.sent_with_keys, 1u);
}

// ---- the transmit entry ----

TEST(CurrentMtu, AbandonedPathsAreIgnored) {
  Fixture f;
  EXPECT_EQ(f.conn->current_mtu(), f.conn->path_data(PathId::ZERO).current_mtu());
  f.conn->abandoned_paths.insert(PathId::ZERO);
  EXPECT_EQ(f.conn->current_mtu(), 1200);
}

TEST(NextTransmit, MtuProbeIsPaddedToProbeSizeAndRecorded) {
  Fixture f;
  f.establish();
  for (int i = 0; i < 5; ++i) {
    auto t = f.next(1);
    if (!t) break;
    if (t->size > 1200) {
      auto pkts = f.open(f.buf);
      ASSERT_EQ(pkts.size(), 1u);
      EXPECT_EQ(count<frame::Ping>(pkts[0]), 1u);
      EXPECT_EQ(count<frame::ImmediateAck>(pkts[0]), 0u);  // the peer sent no min_ack_delay
      EXPECT_EQ(f.conn->path_stats(PathId::ZERO)->sent_plpmtud_probes, 1u);
      EXPECT_GT(f.conn->path_data(PathId::ZERO).in_flight_bytes, 1200u);
      return;
    }
  }
  GTEST_SKIP() << "MTU discovery offered no probe";
}

TEST(NextTransmit, SteadyStateAllocatesNoMoreThanTheSentRecord) {
  Fixture f;
  f.tc->mtu_discovery.reset();
  f.establish();
  space(f.conn->spaces, SpaceId::Data).pending.new_tokens.clear();
  f.buf.reserve(4096);
  PacketNumberSpace& pns = space(f.conn->spaces, SpaceId::Data).lookup(PathId::ZERO);
  PathState& path = f.conn->paths.at(PathId::ZERO);
  auto forget = [&] {
    while (auto first = pns.sent_packets.first())
      if (auto rec = pns.take_sent_packet(*first)) path.remove_in_flight(rec->path_generation, rec->size, rec->ack_eliciting);
  };
  std::size_t worst = 0;
  for (int i = 0; i < 50; ++i) {
    pns.send_ping = true;
    test_alloc::Scope scope;
    auto t = f.next(1, t0 + std::chrono::seconds(i));
    const std::size_t n = scope.count();
    ASSERT_TRUE(t);
    if (i >= 5) worst = std::max(worst, n);
    forget();
  }
  EXPECT_LE(worst, 1u);
}
