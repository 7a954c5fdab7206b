/*
 * Builds the QUIC side of the server's TLS set-up: transport limits, HTTP/3 crypto and the shared
 * admission objects, joined in one immutable server config. build_quic_server_config is the entry
 * point; it makes the transport settings first, then loads the certificate and key, and returns an
 * error only from that second step.
 */
#include "orvanta-p2p/tls/quic_server_config.hpp"

#include <gnutls/gnutls.h>

#include "common/fatal.hpp"
#include "orvanta-p2p/tls/server_config.hpp"
#include "velk-proto/crypto/tls_session.hpp"

namespace orvanta_p2p::tls {

velk_proto::TransportConfig quic_transport_config(uint64_t idle_timeout_ms,
                                                  std::shared_ptr<velk_proto::ReceiveBudget> receive_budget,
                                                  const common::PeerProbeTimes& probes) {
  // A QUIC variable-length integer holds at most 2^62 - 1, so a larger timeout has no encoding. It
  // goes to common::fatal instead of the caller's error path, and the dereference below relies on
  // this check.
  auto idle = wire::VarInt::from_u64(idle_timeout_ms);
  if (!idle) common::fatal("valid idle timeout");
  velk_proto::TransportConfig t;
  t.max_idle_timeout = *idle;
  t.ack_frequency = velk_proto::AckFrequencyConfig{wire::VarInt::from_u32(1), wire::VarInt::from_u32(2),
                                                   std::nullopt};
  t.max_concurrent_multipath_paths = 2;
  t.address_discovery_role.send = true;
  t.address_discovery_role.receive = false;
  t.max_concurrent_bidi_streams = wire::VarInt::from_u32(kQuicMaxBidiStreams);
  t.max_concurrent_uni_streams = wire::VarInt::from_u32(kQuicMaxUniStreams);
  t.stream_receive_window = wire::VarInt::from_u32(kQuicStreamReceiveWindow);
  t.receive_window = wire::VarInt::from_u32(kQuicReceiveWindow);
  t.receive_budget = std::move(receive_budget);
  t.peer_probe_interval = probes.interval;
  t.peer_probe_wait = probes.wait;
  return t;
}

std::expected<std::shared_ptr<const velk_proto::crypto::CryptoServerConfig>, common::IoError> build_quic_crypto_config(
    std::string_view cert_path, std::string_view key_path) {
  // Errors from here already name the file at fault, so they are passed up unchanged.
  auto cred = load_server_credentials(cert_path, key_path);
  if (!cred) return std::unexpected(cred.error());
  // The crypto binding takes the credentials over; a failure there frees them.
  auto tls = velk_proto::crypto::TlsServerConfig::create(cred->release(), {"h3"});
  if (!tls) return std::unexpected(common::IoError::other(tls.error()));
  auto crypto = velk_proto::crypto::TlsServerCryptoConfig::create(*tls);
  // The binding's result carries no reason that is used here; an empty one is reported with this
  // fixed text.
  if (!crypto) return std::unexpected(common::IoError::other("no initial cipher suite found"));
  return std::shared_ptr<const velk_proto::crypto::CryptoServerConfig>(std::move(*crypto));
}

std::expected<std::shared_ptr<const velk_proto::ServerConfig>, common::IoError> build_quic_server_config(
    std::string_view cert_path, std::string_view key_path, uint64_t idle_timeout_ms,
    std::shared_ptr<velk_proto::ReceiveBudget> receive_budget, std::shared_ptr<common::ConnectionLimit> connection_limit,
    std::shared_ptr<common::SourceBudget> attempt_buffers, std::shared_ptr<common::HandshakePlaces> handshakes,
    const common::PeerProbeTimes& probes) {
  auto transport = std::make_shared<const velk_proto::TransportConfig>(
      quic_transport_config(idle_timeout_ms, std::move(receive_budget), probes));
  auto crypto = build_quic_crypto_config(cert_path, key_path);
  if (!crypto) return std::unexpected(crypto.error());
  // The object stays mutable only while the fields below are filled in; callers get it as a
  // pointer to const.
  auto config = std::make_shared<velk_proto::ServerConfig>(velk_proto::ServerConfig::with_crypto(std::move(*crypto)));
  config->transport = std::move(transport);
  config->connection_limit = std::move(connection_limit);
  // A null attempt_buffers or handshakes keeps what with_crypto put there, whereas
  // connection_limit above is assigned even when null.
  if (attempt_buffers) config->incoming_buffers = std::move(attempt_buffers);
  if (handshakes) config->handshakes = std::move(handshakes);
  return std::shared_ptr<const velk_proto::ServerConfig>(std::move(config));
}

}  // namespace orvanta_p2p::tls
