// Two or three HTTP/2 test peers on loopback against an in-process super peer: the signalling
// channel end to end, its refusals, the claim deadline and the latest-connection-wins rule.
#include <nghttp2/nghttp2.h>

#include <set>

#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"

namespace signal_e2e_test_file {

namespace {

using namespace h2_fixture;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;
using orvanta_p2p_proto::PubKey;

constexpr Millis kWait(3000);
constexpr Millis kQuiet(300);

PubKey key_of(const TestPeer& p) {
  PubKey k;
  k.bytes = p.key();
  return k;
}

common::Bytes signaling(uint64_t type, const PubKey& src, const PubKey& dst, uint64_t session = 7) {
  orvanta_p2p_proto::SignalingCapsulePayload payload;
  payload.session_id = session;
  payload.src_pk = src;
  payload.dst_pk = dst;
  payload.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4242)});
  return orvanta_p2p_proto::encode_signaling_capsule(type, payload);
}

std::vector<uint8_t> to_vec(const common::Bytes& b) { return {b.begin(), b.end()}; }

uint64_t capsule_type(const std::vector<uint8_t>& wire) {
  std::size_t pos = 0;
  return h2_test_peer::read_varint(wire, pos).value_or(0);
}

// A peer with its /signal stream open and the ObservedAddress capsule taken.
struct SignalPeer {
  std::unique_ptr<TestPeer> peer;
  int32_t stream = -1;
  std::vector<uint8_t> observed;
};

SignalPeer open_peer(SignalServer& server, std::size_t which) {
  SignalPeer p;
  p.peer = server.connect(which);
  if (!p.peer) return p;
  p.stream = p.peer->open_signal(kWait);
  EXPECT_GT(p.stream, 0);
  if (p.stream > 0) p.observed = p.peer->next_capsule(p.stream, kWait).value_or(std::vector<uint8_t>{});
  return p;
}

// Test peer a granting a receive window of zero, with its /signal stream open: nothing the server
// sends on it arrives, the ObservedAddress capsule neither.
SignalPeer open_windowless_peer(SignalServer& server) {
  const auto& k = keys().peers[0];
  SignalPeer p;
  p.peer = connect_peer(server.port(), h2_test_peer::PeerOptions{k.key, k.pub, "h2", 0});
  if (p.peer) p.stream = p.peer->open_signal(kWait);
  return p;
}

// Two peers with their /signal streams open, both routed by the server.
void open_routed(SignalServer& server, SignalPeer& a, SignalPeer& b) {
  a = open_peer(server, 0);
  b = open_peer(server, 1);
  ASSERT_GT(a.stream, 0);
  ASSERT_GT(b.stream, 0);
  ASSERT_TRUE(eventually([&] { return server.routed(a.peer->key()) && server.routed(b.peer->key()); }));
}

class SignalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &common::testing::LogCapture::start();
  }
  common::testing::LogCapture* log_ = nullptr;
};

TEST_F(SignalE2E, OfferAndAnswerCrossTheServerUnchanged) {
  SignalServer server;
  auto a = open_peer(server, 0);
  auto b = open_peer(server, 1);
  ASSERT_GT(a.stream, 0);
  ASSERT_GT(b.stream, 0);

  // The settings of the server and its connection window.
  EXPECT_EQ(a.peer->remote_setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), 1u);
  EXPECT_EQ(a.peer->remote_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1048576u);
  EXPECT_EQ(a.peer->connection_send_window(), 2097152);

  // The first capsule on /signal is the peer's own address, IPv4 in mapped form.
  ASSERT_EQ(capsule_type(a.observed), orvanta_p2p_proto::OBSERVED_ADDRESS_CAPSULE_TYPE);
  auto buf = common::BytesMut::copy_from(a.observed);
  auto observed = orvanta_p2p_proto::decode_peer_capsule(buf);
  ASSERT_TRUE(observed.has_value());
  auto addr = std::get<orvanta_p2p_proto::ObservedAddressCapsule>(observed->capsule).observed_addr;
  EXPECT_EQ(fmt::format("{}", addr.ip), "::ffff:127.0.0.1");

  ASSERT_TRUE(eventually([&] { return server.routed(a.peer->key()) && server.routed(b.peer->key()); }));
  EXPECT_TRUE(eventually([&] { return server.table().len() == 2; }));

  auto offer = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*b.peer));
  ASSERT_TRUE(a.peer->send(a.stream, offer.span()));
  auto got = b.peer->next_capsule(b.stream, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, to_vec(offer));

  auto answer = signaling(orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, key_of(*b.peer), key_of(*a.peer));
  ASSERT_TRUE(b.peer->send(b.stream, answer.span()));
  got = a.peer->next_capsule(a.stream, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, to_vec(answer));

  // A capsule that arrives in three DATA frames is forwarded once, whole.
  auto second = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*b.peer), 8);
  auto s = second.span();
  a.peer->send(a.stream, s.subspan(0, 5));
  a.peer->pump(Millis(20));
  a.peer->send(a.stream, s.subspan(5, 40));
  a.peer->pump(Millis(20));
  a.peer->send(a.stream, s.subspan(45));
  got = b.peer->next_capsule(b.stream, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, to_vec(second));
  EXPECT_FALSE(b.peer->next_capsule(b.stream, kQuiet).has_value());
}

// Whether the server still holds an HTTP/2 connection of this peer in its table.
bool in_table(SignalServer& server, const std::array<uint8_t, 32>& key) {
  bool found = false;
  server.table().for_each([&](const PubKey& pk, const PeerEntry& e) { found |= pk.bytes == key && e.slots[kSlotH2]; });
  return found;
}

// Senders that write an Offer and close at once, the Offer and the close reaching the server
// together: every Offer reaches the target all the same.
TEST_F(SignalE2E, AnOfferSentRightBeforeTheSenderClosesArrives) {
  log_ = &common::testing::LogCapture::start("warn");
  SignalServer server;
  auto b = open_peer(server, 1);
  ASSERT_GT(b.stream, 0);
  constexpr uint64_t kSenders = 300;
  std::set<uint64_t> arrived;
  auto take = [&] {
    b.peer->pump(Millis(1));
    while (auto got = b.peer->next_capsule(b.stream, Millis(0))) {
      auto buf = common::BytesMut::copy_from(*got);
      auto d = orvanta_p2p_proto::decode_peer_capsule(buf);
      ASSERT_TRUE(d.has_value());
      const auto* offer = std::get_if<orvanta_p2p_proto::OfferCapsule>(&d->capsule);
      ASSERT_NE(offer, nullptr);
      arrived.insert(offer->payload.session_id);
    }
  };
  for (uint64_t session = 1; session <= kSenders; ++session) {
    // Two keys take turns; a key is used again once its last connection has left the table, so
    // that no sender is ever replaced by the next one (which would end it before its Offer).
    const std::size_t which = session % 2 == 0 ? 0 : 2;
    const auto& key = keys().peers[which];
    ASSERT_TRUE(eventually([&] { return !in_table(server, h2_test_peer::read_ed25519_pub(key.pub).value()); }));
    auto a = open_peer(server, which);
    ASSERT_GT(a.stream, 0);
    auto offer = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*b.peer), session);
    ASSERT_TRUE(a.peer->send(a.stream, offer.span()));
    a.peer.reset();  // close_notify and the TCP end, right behind the Offer
    take();
  }
  EXPECT_TRUE(eventually([&] {
    take();
    return arrived.size() == kSenders;
  })) << arrived.size() << " of " << kSenders << " Offers arrived";
}

// More capsules than a target's queue holds, arriving at once, all reach a target that reads:
// the queue gives way only when the target's stream takes no more.
TEST_F(SignalE2E, ABurstLargerThanTheQueueReachesATargetThatReads) {
  SignalServer server;
  SignalPeer a, b;
  ASSERT_NO_FATAL_FAILURE(open_routed(server, a, b));
  constexpr uint64_t kCount = 3 * orvanta_p2p::server::connection::SignalQueue::MAX_ENTRIES;
  std::vector<uint8_t> burst;
  for (uint64_t i = 0; i < kCount; ++i) {
    auto c = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*b.peer), i);
    burst.insert(burst.end(), c.begin(), c.end());
  }
  ASSERT_TRUE(a.peer->send(a.stream, burst));
  for (uint64_t i = 0; i < kCount; ++i) {
    auto got = b.peer->next_capsule(b.stream, kWait);
    ASSERT_TRUE(got.has_value()) << "capsule " << i;
    ASSERT_EQ(*got, to_vec(signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*b.peer), i)));
  }
  EXPECT_EQ(log_->count("discarding signalling capsules: the peer's control channel is not keeping up"), 0u);
}

TEST_F(SignalE2E, ForgedSourceAndUnknownTargetAreDropped) {
  SignalServer server;
  SignalPeer a, b;
  ASSERT_NO_FATAL_FAILURE(open_routed(server, a, b));

  // A claims to be B.
  auto forged = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*b.peer), key_of(*b.peer));
  a.peer->send(a.stream, forged.span());
  EXPECT_TRUE(eventually([&] {
    return log_->count("Dropping Offer capsule: claimed source does not match the authenticated connection") == 1;
  }));
  // To a key nobody holds.
  PubKey nobody;
  nobody.bytes.fill(0x5a);
  a.peer->send(a.stream, signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), nobody).span());
  EXPECT_TRUE(
      eventually([&] { return log_->count("Offer capsule received but target peer is not connected, dropping") == 1; }));
  EXPECT_FALSE(b.peer->next_capsule(b.stream, kQuiet).has_value());

  // Malformed bytes cost the buffer only: an Offer before them in the same DATA frame is
  // forwarded, and the stream goes on.
  const uint8_t bad[] = {0x80, 0x02, 0x25, 0x27, 0x05, 1, 2, 3, 4, 5};
  auto before_bad = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*b.peer), 9);
  auto frame = to_vec(before_bad);
  frame.insert(frame.end(), std::begin(bad), std::end(bad));
  a.peer->send(a.stream, frame);
  EXPECT_TRUE(eventually([&] { return log_->count("signal stream: malformed capsule bytes, dropping buffered bytes") == 1; }));
  auto got = b.peer->next_capsule(b.stream, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, to_vec(before_bad));
  auto offer = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*b.peer));
  a.peer->send(a.stream, offer.span());
  got = b.peer->next_capsule(b.stream, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, to_vec(offer));
}

TEST_F(SignalE2E, RequestsOtherThanOneSignalChannelAreRefused) {
  SignalServer server({}, TransportMode::Both);
  auto p = server.connect(0);
  ASSERT_TRUE(p);
  struct Case {
    std::string method, path;
    std::optional<std::string> protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/signal", std::nullopt, {}, 404},
      {"CONNECT", "/signals", "x", {{"capsule-protocol", "?1"}}, 404},
      {"CONNECT", "/other", "x", {}, 404},
      {"CONNECT", "/signal", "x", {}, 400},
      {"CONNECT", "/signal", "x", {{"capsule-protocol", "?1"}}, 200},
      {"CONNECT", "/signal", "x", {{"capsule-protocol", "?1"}}, 409},
  };
  int32_t signal = -1;
  for (const auto& c : cases) {
    int32_t id = p->submit(c.method, c.path, c.protocol, c.headers, c.method != "CONNECT");
    ASSERT_GT(id, 0);
    EXPECT_EQ(p->wait_response(id, kWait), c.status) << c.method << " " << c.path;
    const auto* st = p->stream(id);
    bool has_alt_svc = false;
    for (const auto& [n, v] : st->headers) has_alt_svc |= n == "alt-svc" && v == "h3=\":443\"; ma=2592000";
    EXPECT_TRUE(has_alt_svc) << c.path;
    if (c.status == 200) {
      signal = id;
    } else {
      EXPECT_TRUE(eventually([&] {
        p->pump(Millis(10));
        return p->stream(id)->ended;
      })) << c.path;
    }
  }
  // The refused second /signal did not disturb the first.
  ASSERT_GT(signal, 0);
  EXPECT_EQ(capsule_type(p->next_capsule(signal, kWait).value_or(std::vector<uint8_t>{})),
            orvanta_p2p_proto::OBSERVED_ADDRESS_CAPSULE_TYPE);
  EXPECT_FALSE(p->stream(signal)->ended);
}

TEST_F(SignalE2E, APeerWithoutSignalChannelIsClosedAfterTheDeadline) {
  lifecycle::LifecycleOptions options;
  options.claim_timeout = std::chrono::milliseconds(300);
  SignalServer server(options);
  auto p = server.connect(0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_settings(kWait));
  EXPECT_TRUE(p->wait_closed(Millis(5000)));
  const auto pk = key_of(*p).to_string();
  EXPECT_TRUE(eventually([&] { return log_->count("connection closed (error: no signal channel opened)") == 1; }));
  EXPECT_EQ(log_->count("peer authenticated over H2"), 1u);
  EXPECT_EQ(log_->count("closing connection: no /signal control channel opened within timeout"), 1u);
  for (const auto& line : log_->lines()) {
    if (line.find("connection closed (error:") != std::string::npos) {
      EXPECT_NE(line.find(pk), std::string::npos);
    }
  }
  EXPECT_EQ(server.table().len(), 0u);
}

TEST_F(SignalE2E, TheLatestConnectionOfAPeerWins) {
  SignalServer server;
  auto first = open_peer(server, 0);
  ASSERT_GT(first.stream, 0);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  auto second = open_peer(server, 0);
  ASSERT_GT(second.stream, 0);

  EXPECT_TRUE(first.peer->wait_closed(kWait));
  EXPECT_TRUE(eventually([&] {
    return log_->count("closing previous connection (latest connection wins per peer transport)") == 1 &&
           log_->count("connection closed (error: replaced by a new connection from the same peer)") == 1;
  }));
  EXPECT_EQ(server.table().len(), 1u);

  // Forwarded signalling reaches the new connection.
  auto b = open_peer(server, 1);
  ASSERT_GT(b.stream, 0);
  ASSERT_TRUE(eventually([&] { return server.routed(b.peer->key()) && server.routed(second.peer->key()); }));
  auto offer = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*b.peer), key_of(*second.peer));
  b.peer->send(b.stream, offer.span());
  auto got = second.peer->next_capsule(second.stream, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, to_vec(offer));
}

TEST_F(SignalE2E, APeerEndingSignalMidCapsuleClosesOnlyTheChannel) {
  SignalServer server;
  auto a = open_peer(server, 0);
  ASSERT_GT(a.stream, 0);
  auto offer = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, key_of(*a.peer), key_of(*a.peer));
  a.peer->send(a.stream, offer.span().first(10));
  a.peer->end_stream(a.stream);
  EXPECT_TRUE(eventually([&] {
    a.peer->pump(Millis(5));
    return log_->count("signal stream closed with incomplete capsule, dropping buffered bytes") == 1 &&
           log_->count("signal stream closed by peer") == 1;
  }));
  EXPECT_FALSE(a.peer->closed());
}

TEST_F(SignalE2E, AStalledWriterWaitsForTheWindowWithoutSpinning) {
  SignalServer server;
  auto windowless = open_windowless_peer(server);
  ASSERT_GT(windowless.stream, 0);
  auto& p = windowless.peer;
  const int32_t sid = windowless.stream;
  // The window is closed: the ObservedAddress capsule waits, and the driver sleeps meanwhile.
  EXPECT_FALSE(p->next_capsule(sid, kQuiet).has_value());
  auto before = log_->count("Driving signalling queue");
  p->pump(kQuiet);
  EXPECT_LE(log_->count("Driving signalling queue") - before, 5u);
  ASSERT_TRUE(p->open_window(sid, 65535));
  auto got = p->next_capsule(sid, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(capsule_type(*got), orvanta_p2p_proto::OBSERVED_ADDRESS_CAPSULE_TYPE);
}

// Waits a little over the warning's 5 seconds.
TEST_F(SignalE2E, APeerGrantingNoWindowIsWarnedAboutOnceAndThenAllClear) {
  SignalServer server;
  auto windowless = open_windowless_peer(server);
  ASSERT_GT(windowless.stream, 0);
  auto& p = windowless.peer;
  const int32_t sid = windowless.stream;
  const std::string warn = "H2 signal stream has no send capacity; forwarded signalling is not reaching this peer";
  EXPECT_TRUE(eventually([&] {
    p->pump(Millis(10));
    return log_->count(warn) == 1;
  }, Millis(8000)));
  p->pump(kQuiet);
  EXPECT_EQ(log_->count(warn), 1u);
  ASSERT_TRUE(p->open_window(sid, 65535));
  ASSERT_TRUE(p->next_capsule(sid, kWait).has_value());
  EXPECT_TRUE(eventually([&] { return log_->count("H2 signal stream is sending again") == 1; }));
  bool found = false;
  for (const auto& line : log_->lines()) {
    auto at = line.find("waited_ms=");
    if (line.find("is sending again") != std::string::npos && at != std::string::npos) {
      found = true;
      EXPECT_GE(std::stoull(line.substr(at + 10)), 5000u) << line;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(SignalE2E, TwoHundredRequestsAtOnceAreAllAnswered) {
  SignalServer server;
  auto p = server.connect(0);
  ASSERT_TRUE(p);
  // Knowing the server's concurrency limit, the client keeps the requests beyond it until
  // earlier ones are answered.
  ASSERT_TRUE(p->wait_settings(kWait));
  std::vector<int32_t> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(p->submit("GET", "/x" + std::to_string(i), std::nullopt, {}, true));
  for (int32_t id : ids) EXPECT_EQ(p->wait_response(id, kWait), 404);
}

TEST_F(SignalE2E, AClientThatNeverSendsThePrefaceIsDroppedAfterTheHandshakeLimit) {
  lifecycle::LifecycleOptions options;
  options.setup.h2_handshake = std::chrono::milliseconds(300);
  SignalServer server(options);
  auto p = server.connect_tls_only(0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->wait_closed(kWait));
  EXPECT_TRUE(eventually([&] { return log_->count("incoming H2 connection closed during setup") == 1; }));
  EXPECT_EQ(log_->count("peer authenticated over H2"), 0u);
}

TEST_F(SignalE2E, TheEndpointsCloseOrderEndsEveryConnection) {
  SignalServer server;
  auto a = open_peer(server, 0);
  ASSERT_GT(a.stream, 0);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  server.endpoint().close(0, {});
  EXPECT_TRUE(a.peer->wait_closed(kWait));
  EXPECT_TRUE(eventually([&] { return log_->count("connection closed (error: connection closed)") == 1; }));
  EXPECT_TRUE(eventually([&] { return server.table().len() == 0; }));
}

TEST_F(SignalE2E, SetupRefusesAClientWithoutAlpn) {
  SignalServer server;
  auto p = server.connect(0, std::nullopt);
  if (p) p->wait_closed(kWait);
  EXPECT_TRUE(eventually([&] { return log_->count("incoming H2 connection closed during setup") == 1; }));
  EXPECT_EQ(log_->count("peer authenticated over H2"), 0u);
}

}  // namespace

}  // namespace signal_e2e_test_file
