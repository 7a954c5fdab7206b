// The intake of HTTP/3 by the in-process super peer, driven by the QUIC test peer over loopback:
// the peer's STOP_SENDING on the server's control stream closes the connection as HTTP/3 says.
#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "h3_peer_fixture.hpp"
#include "http3/codes.hpp"
#include "signal_client.hpp"

namespace h3_intake_e2e_test_file {

namespace {

using namespace h2_fixture;
using h2_test_peer::Millis;

// Only bounds a failure: every wait ends on its event.
constexpr Millis kWait(20000);

class H3IntakeE2E : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug"); }
  common::testing::LogCapture* log_ = nullptr;
};

// The server's control stream is critical: a STOP_SENDING on it closes the connection with
// H3_CLOSED_CRITICAL_STREAM.
TEST_F(H3IntakeE2E, StopSendingOnTheControlStreamClosesTheConnection) {
  SignalServer server({}, TransportMode::H3Only);
  auto client = h3_fixture::connect_h3(server.port(), 0, {}, kWait);
  ASSERT_TRUE(client);
  auto& q = client->quic();
  ASSERT_TRUE(q.run_until([&] { return client->h3().settings().has_value(); }, kWait));
  // The server's first unidirectional stream (id 3) is its control stream.
  q.stop_sending(3, http3::code::H3_NO_ERROR);
  q.run_until([&] { return q.finished(); }, kWait);
  ASSERT_TRUE(q.close_info().has_value());
  EXPECT_EQ(q.close_info()->kind, quic_test_peer::CloseInfo::Kind::Application);
  EXPECT_EQ(q.close_info()->code, http3::code::H3_CLOSED_CRITICAL_STREAM);
  EXPECT_EQ(q.close_info()->reason, "control stream was stopped with error code H3_NO_ERROR");
}

}  // namespace

}  // namespace h3_intake_e2e_test_file
