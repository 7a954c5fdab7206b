// HTTP/2 test peers on loopback against an in-process super peer: what only HTTP/2 signalling
// has (a stalled writer and the warning of a peer that grants no window, concurrent requests,
// the handshake limits). The cases both transports share
// are in signal_transports_e2e_test.cpp.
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
