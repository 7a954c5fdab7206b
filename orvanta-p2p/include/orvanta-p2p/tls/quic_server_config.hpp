#pragma once
// The QUIC server configuration: the TLS server configuration with ALPN "h3" handed to the QUIC
// stack's crypto binding, and the transport settings the super peer runs its connections with.
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "common/io_error.hpp"
#include "velk-proto/config.hpp"

namespace orvanta_p2p::tls {

// The idle timeout both callers pass (start-up and reload).
inline constexpr uint64_t kQuicIdleTimeoutMs = 30000;

// The defaults with: the given idle timeout, ACK_FREQUENCY requested with thresholds 1 and 2 and
// our own max_ack_delay, two concurrent multipath paths (initial_max_path_id 1), and the
// observed-address extension in the reporting role only.
velk_proto::TransportConfig quic_transport_config(uint64_t idle_timeout_ms);

std::expected<std::shared_ptr<const velk_proto::ServerConfig>, common::IoError> build_quic_server_config(
    std::string_view cert_path, std::string_view key_path, uint64_t idle_timeout_ms);

}  // namespace orvanta_p2p::tls
