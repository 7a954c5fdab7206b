// HTTP/2 test peers on loopback against an in-process super peer: what only HTTP/2 signalling
// has (a stalled writer and the warning of a peer that grants no window, concurrent requests,
// the handshake limits). The cases both transports share
// are in signal_transports_e2e_test.cpp.
#include <set>

#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "orvanta-p2p-proto/capsule.hpp"

namespace signal_e2e_test_file {

namespace {

using namespace h2_fixture;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;

constexpr Millis kWait(3000);
constexpr Millis kQuiet(300);

uint64_t capsule_type(const std::vector<uint8_t>& wire) {
  std::size_t pos = 0;
  return h2_test_peer::read_varint(wire, pos).value_or(0);
}

// The session id of an Offer; 0 for anything else.
uint64_t offer_session(const std::vector<uint8_t>& wire) {
  auto buf = common::BytesMut::copy_from(wire);
  auto d = orvanta_p2p_proto::decode_peer_capsule(buf);
  if (!d) return 0;
  const auto* offer = std::get_if<orvanta_p2p_proto::OfferCapsule>(&d->capsule);
  return offer ? offer->payload.session_id : 0;
}

// A peer with its /signal stream open.
struct SignalPeer {
  std::unique_ptr<TestPeer> peer;
  int32_t stream = -1;
};

// Test peer a granting a receive window of zero, with its /signal stream open: nothing the server
// sends on it arrives, the ObservedAddress capsule neither.
SignalPeer open_windowless_peer(SignalServer& server) {
  const auto& k = keys().peers[0];
  SignalPeer p;
  p.peer = connect_peer(server.port(), h2_test_peer::PeerOptions{k.key, k.pub, "h2", 0});
  if (p.peer) p.stream = p.peer->open_signal(kWait);
  return p;
}

class SignalE2E : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start(); }
  common::testing::LogCapture* log_ = nullptr;
};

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

// Senders that reset their connection right after a large Offer (as a client's kernel does when
// it closes with bytes unread, such as the server's window updates), while the server gets no
// CPU: the Offer and the reset wait in the server's kernel, and the server's first write after
// reading part of the Offer (a window update) fails while the rest still waits to be read.
// Every Offer reaches the target all the same.
TEST_F(SignalE2E, AnOfferSentRightBeforeAResetArrives) {
  SignalServer server;
  auto target = server.connect(1);
  ASSERT_TRUE(target);
  const int32_t target_sid = target->open_signal(kWait);
  ASSERT_GT(target_sid, 0);
  ASSERT_TRUE(target->next_capsule(target_sid, kWait).has_value());  // its observed address
  ASSERT_TRUE(eventually([&] { return server.routed(target->key()); }));
  // About 60 KB: the server reads it in parts of 16 KB, and once it has taken half the stream's
  // window it writes a window update before it reads the last part.
  orvanta_p2p_proto::SignalingCapsulePayload payload;
  payload.dst_pk.bytes = target->key();
  payload.candidates.resize(3300, orvanta_p2p_proto::PeerEndpointCandidate{{common::IpAddr::v4(192, 0, 2, 1), 4242}});
  constexpr uint64_t kSenders = 20;
  std::set<uint64_t> arrived;
  for (uint64_t session = 1; session <= kSenders; ++session) {
    // Two keys take turns, each used again once its last connection has left the table, so that
    // no sender is replaced by the next one.
    const std::size_t which = session % 2 == 0 ? 0 : 2;
    const auto key = h2_test_peer::read_ed25519_pub(keys().peers[which].pub).value();
    ASSERT_TRUE(eventually([&] { return !server.routed(key); }, kWait));
    auto sender = server.connect(which);
    ASSERT_TRUE(sender);
    const int32_t sid = sender->open_signal(kWait);
    ASSERT_GT(sid, 0);
    ASSERT_TRUE(sender->next_capsule(sid, kWait).has_value());
    payload.session_id = session;
    payload.src_pk.bytes = sender->key();
    const auto offer = orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, payload);
    {
      // The server is held meanwhile, as on a busy machine: the Offer and the reset both wait in
      // its kernel when it next runs.
      auto held = server.hold();
      ASSERT_TRUE(sender->send(sid, offer.span()));
      // The reset drops what the sender's kernel still holds: it goes once the server's kernel
      // has all of it, so that only the server can lose it.
      ASSERT_TRUE(eventually([&] { return sender->unacked_in_socket() == 0; }, kWait));
      sender->reset();
    }
    while (auto got = target->next_capsule(target_sid, Millis(1))) arrived.insert(offer_session(*got));
  }
  EXPECT_TRUE(eventually(
      [&] {
        while (auto got = target->next_capsule(target_sid, Millis(10))) arrived.insert(offer_session(*got));
        return arrived.size() == kSenders;
      },
      Millis(20000)))
      << arrived.size() << " of " << kSenders << " Offers arrived";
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

TEST_F(SignalE2E, SetupRefusesAClientWithoutAlpn) {
  SignalServer server;
  auto p = server.connect(0, std::nullopt);
  if (p) p->wait_closed(kWait);
  EXPECT_TRUE(eventually([&] { return log_->count("incoming H2 connection closed during setup") == 1; }));
  EXPECT_EQ(log_->count("peer authenticated over H2"), 0u);
}

}  // namespace

}  // namespace signal_e2e_test_file
