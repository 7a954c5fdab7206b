// A reload of the server's credentials (SIGHUP) while QUIC clients are in their handshakes,
// driven from outside over loopback: what a client was sent before the reload holds after it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "attempts.hpp"
#include "h2_server_fixture.hpp"
#include "velk-proto/config.hpp"

namespace quic_reload_e2e_test_file {

namespace {

using namespace h2_fixture;

// The next datagram the server sent to the socket of `s`; none when nothing came (a failure).
std::optional<std::vector<uint8_t>> next_answer(quic_flood::Sources& s) {
  std::array<uint8_t, 2048> b;
  std::optional<std::vector<uint8_t>> got;
  eventually([&] {
    if (auto n = s.receive(0, b)) got.emplace(b.begin(), b.begin() + std::ptrdiff_t(*n));
    return got.has_value();
  });
  return got;
}

// A long header's packet type; the QUIC bit aside, which the server may grease once it has read
// the client's transport parameters.
int long_packet_type(const std::vector<uint8_t>& d) { return d.empty() || (d[0] & 0x80) == 0 ? -1 : (d[0] >> 4) & 0x3; }
constexpr int kInitial = 0;
constexpr int kRetry = 3;

}  // namespace

// A client whose address holds its share of handshakes is sent a Retry, and the server reloads
// its credentials before the client's next Initial, with the token, arrives: the token is good,
// and the server answers with its first flight (an Initial of full size) rather than another
// Retry, which would fail a client that follows one Retry only.
TEST(QuicReload, ARetryTokenIssuedBeforeAReloadIsGoodAfterIt) {
  SignalServer server({}, TransportMode::H3Only);
  const auto target = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(server.port()));
  quic_flood::AttemptMaker maker;
  // Two sockets on one address (127.0.0.2): attempts that never answer, and the client.
  quic_flood::Sources crowd(target, 1);
  quic_flood::Sources client(target, 1);
  ASSERT_TRUE(maker.ok() && crowd.ok() && client.ok());
  const std::size_t share = velk_proto::ServerConfig::with_crypto(nullptr).max_handshakes_per_source;

  // The crowd takes the address's share of handshakes of clients not proven, which hold it for
  // their 10 s; the server reads them before the client's Initial, sent after them on loopback.
  // Should they have timed out before the client's turn, on a machine slow enough, another crowd
  // goes first.
  std::optional<quic_flood::RetryAnswer> retry;
  std::vector<uint8_t> datagram;
  for (int round = 0; round < 3 && !retry; ++round) {
    for (std::size_t i = 0; i < share; ++i) {
      ASSERT_TRUE(maker.make(crowd.local(0), target, datagram));
      ASSERT_TRUE(crowd.send(0, datagram));
    }
    ASSERT_TRUE(maker.make(client.local(0), target, datagram));
    ASSERT_TRUE(client.send(0, datagram));
    auto answer = next_answer(client);
    ASSERT_TRUE(answer);
    retry = quic_flood::read_retry(*answer);
    if (!retry) client.drain_answers();  // its handshake began: the rest of its flight
  }
  ASSERT_TRUE(retry) << "the client was never sent a Retry";

  ASSERT_TRUE(server.endpoint().reload_tls().has_value());
  client.drain_answers();
  ASSERT_TRUE(maker.make(client.local(0), target, datagram, retry->token, retry->scid));
  ASSERT_TRUE(client.send(0, datagram));
  auto answer = next_answer(client);
  ASSERT_TRUE(answer);
  EXPECT_NE(long_packet_type(*answer), kRetry) << "the token was refused: another Retry";
  EXPECT_EQ(long_packet_type(*answer), kInitial);
  EXPECT_GE(answer->size(), 1200u);  // the server's flight, not a refusal
}

}  // namespace quic_reload_e2e_test_file
