#pragma once
// The server side of an in-memory handshake, set up as the endpoint would: TLS configuration
// with a self-signed certificate, transport parameters and a fresh server connection. No test
// framework in here: the connection fuzz target builds its server the same way.
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "packet_forge.hpp"
#include "quic_tls_client.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/crypto/tls_session.hpp"

namespace handshake_server {

using namespace conn_test;
using namespace velk_proto::crypto;

struct Server {
  quic_tls_client::X509Identity id;
  std::shared_ptr<EndpointConfig> ep = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::shared_ptr<TransportConfig> tc = std::make_shared<TransportConfig>();
  std::shared_ptr<TlsServerCryptoConfig> crypto;
  std::shared_ptr<ServerConfig> sc;
  HashedConnectionIdGenerator gen{7};
  ConnectionId loc = cid_of(0x5e);
  NetworkPath np = path_from("192.0.2.7:50000", "198.51.100.1");

  Server() {
    auto tls = TlsServerConfig::create(id.credentials(), {"h3"});
    if (!tls) std::abort();  // the fixed certificate always makes a configuration
    crypto = *TlsServerCryptoConfig::create(*tls);
    sc = std::make_shared<ServerConfig>(crypto, nullptr);
  }

  std::unique_ptr<Connection> accept(const ConnectionId& init, const ConnectionId& scid) {
    TransportParameters p;
    p.initial_src_cid = loc;
    p.original_dst_cid = init;
    p.stateless_reset_token = ResetToken(std::array<uint8_t, 16>{9});
    p.initial_max_data = wire::VarInt::from_u32(1 << 20);
    p.initial_max_streams_bidi = wire::VarInt::from_u32(100);
    std::array<uint8_t, 32> seed{};
    sc->transport = tc;
    return std::make_unique<Connection>(ep, tc, init, loc, scid, np, crypto->start_session(1, p), gen, t0, 1, true,
                                        seed, ServerArgs{sc, false, false});
  }
};

inline std::vector<uint8_t> encode(const TransportParameters& p) {
  std::vector<uint8_t> out;
  p.write(out);
  return out;
}

}  // namespace handshake_server
