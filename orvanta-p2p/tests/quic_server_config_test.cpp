// The QUIC server configuration the super peer runs with: what its connections announce in their
// transport parameters, and which files it is built from.
#include <gtest/gtest.h>

#include "orvanta-p2p/tls/quic_server_config.hpp"
#include "test_certs.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/rng.hpp"
#include "velk-proto/transport_parameters.hpp"

namespace quic_server_config_test_file {

namespace {

using namespace orvanta_p2p::tls;

TEST(QuicServerConfig, AnnouncesIdleTimeoutTwoPathsAndTheReportingRoleOnly) {
  auto config = build_quic_server_config(orv_test::certs().file("server.pem").string(),
                                         orv_test::certs().file("server.key").string(), kQuicIdleTimeoutMs);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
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
    auto r = build_quic_server_config(k.cert, k.key, kQuicIdleTimeoutMs);
    if (!k.error) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *k.error);
    }
  }
}

TEST(QuicServerConfigDeathTest, AnIdleTimeoutBeyondTheVarIntRangeIsABrokenInvariant) {
  EXPECT_DEATH(quic_transport_config(uint64_t{1} << 62), "valid idle timeout");
}

}  // namespace

}  // namespace quic_server_config_test_file
