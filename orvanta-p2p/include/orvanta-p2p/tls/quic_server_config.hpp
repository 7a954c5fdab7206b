#pragma once
// The QUIC server configuration: the TLS server configuration with ALPN "h3" handed to the QUIC
// stack's crypto binding, and the transport settings the super peer runs its connections with.
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "common/io_error.hpp"
#include "common/peer_probe.hpp"
#include "http3/codes.hpp"
#include "masque-proto/capsule.hpp"
#include "velk-proto/config.hpp"

namespace orvanta_p2p::tls {

// The idle timeout both callers pass (start-up and reload).
inline constexpr uint64_t kQuicIdleTimeoutMs = 30000;

// What a peer's streams carry here is signalling capsules and request heads (tunnels use
// datagrams), and the stream data a connection may have the server hold unread (waiting behind a
// gap, or for its reader) is sized for that. A stream's window takes the largest capsule (a value
// of 65536 bytes behind a header of at most 16) in one DATA frame; a connection's window takes
// such a capsule beside heads and the control streams.
inline constexpr uint64_t kQuicStreamReceiveWindow = 80 * 1024;
inline constexpr uint64_t kQuicReceiveWindow = 128 * 1024;
static_assert(kQuicStreamReceiveWindow >= masque_proto::MAX_CAPSULE_LEN + 9,
              "a stream window takes the largest capsule in one DATA frame");
// Every connection starts with, and always keeps, a window of kQuicGuaranteedReceiveWindow; it
// grows towards kQuicReceiveWindow only while its peer uses up its window, with credit from the
// server's receive budget (server/budgets.hpp). So N connections hold at most the budget and N x
// 16 KiB of stream data unread, and a new peer's /signal works however much other connections took
// (a capsule larger than 16 KiB then takes a few round trips).
inline constexpr uint64_t kQuicGuaranteedReceiveWindow = 16 * 1024;

// Streams a peer may have open at once: bidirectional ones for /signal, its one tunnel and
// requests whose heads are being read (more than kRequestsInProgressCap of those are refused, and
// stay open until the peer ends them), unidirectional ones for the HTTP/3 control and QPACK
// streams and a few of types that are not read. Each may keep a piece of data waiting and its
// records (a few hundred bytes) beside the bytes the windows count, so these bound that cost.
inline constexpr uint64_t kQuicMaxBidiStreams = 32;
inline constexpr uint64_t kQuicMaxUniStreams = 8;
static_assert(kQuicMaxBidiStreams >= http3::limits::kRequestsInProgressCap + 2,
              "/signal and a tunnel beside the requests whose heads are read");

// The defaults with: the given idle timeout, ACK_FREQUENCY requested with thresholds 1 and 2 and
// our own max_ack_delay, two concurrent multipath paths (initial_max_path_id 1), the
// observed-address extension in the reporting role only, the stream counts and receive windows
// above, `receive_budget` (the server's, which the configurations of start-up and every reload
// share; none: windows take no credit and start at their largest), and the server's probe times.
velk_proto::TransportConfig quic_transport_config(uint64_t idle_timeout_ms,
                                                  std::shared_ptr<velk_proto::ReceiveBudget> receive_budget,
                                                  const common::PeerProbeTimes& probes = {});

// The QUIC stack's crypto binding of the certificate and key (ALPN "h3"): all a reload changes.
std::expected<std::shared_ptr<const velk_proto::crypto::CryptoServerConfig>, common::IoError> build_quic_crypto_config(
    std::string_view cert_path, std::string_view key_path);

// `receive_budget`: as above. `connection_limit`: the connections of the server over both
// transports, that QUIC attempts take their places in (none: no limit). `attempt_buffers`: what
// handshake attempts keep of their clients' datagrams (none: velk's default budget).
// `handshakes`: the places of the handshakes in progress (none: velk's default places). `probes`:
// as above.
std::expected<std::shared_ptr<const velk_proto::ServerConfig>, common::IoError> build_quic_server_config(
    std::string_view cert_path, std::string_view key_path, uint64_t idle_timeout_ms,
    std::shared_ptr<velk_proto::ReceiveBudget> receive_budget, std::shared_ptr<common::ConnectionLimit> connection_limit,
    std::shared_ptr<common::SourceBudget> attempt_buffers, std::shared_ptr<common::HandshakePlaces> handshakes = nullptr,
    const common::PeerProbeTimes& probes = {});

}  // namespace orvanta_p2p::tls
