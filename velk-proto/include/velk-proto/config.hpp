#pragma once
// The configuration records of the protocol core, each built once and shared read-only:
// `TransportConfig` (per-connection transport behaviour), `ServerConfig` (what a server needs to
// accept connections) and `EndpointConfig` (endpoint-wide settings). Every default is a constant.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/connection_limit.hpp"
#include "common/handshake_places.hpp"
#include "common/peer_probe.hpp"
#include "common/socket_addr.hpp"
#include "common/source_budget.hpp"
#include "common/time.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/connection/cubic.hpp"
#include "velk-proto/connection/mtud.hpp"
#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/receive_budget.hpp"
#include "velk-proto/token.hpp"
#include "velk-proto/token_log.hpp"
#include "velk-proto/transport_parameters.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

namespace crypto {
class CryptoServerConfig;
}

using common::Duration;

// The values of the ACK_FREQUENCY frames a connection sends when the configuration asks for them.
struct AckFrequencyConfig {
  wire::VarInt ack_eliciting_threshold = wire::VarInt::from_u32(1);
  wire::VarInt reordering_threshold = wire::VarInt::from_u32(2);
  // None: the connection's own max_ack_delay is requested.
  std::optional<Duration> max_ack_delay;
};

struct TransportConfig {
  std::optional<wire::VarInt> max_idle_timeout = wire::VarInt::from_u32(30000);  // ms
  std::optional<Duration> keep_alive_interval;
  // While the application waits on the peer (`Connection::watch_peer`): a PING every
  // `peer_probe_interval` (a third of the idle timeout when that is shorter), and the application
  // told once nothing comes from the peer within `peer_probe_wait` of one (at least three probe
  // timeouts); the connection itself is left to its idle timeout.
  Duration peer_probe_interval = common::kPeerProbeInterval;
  Duration peer_probe_wait = common::kPeerProbeWait;
  std::optional<Duration> default_path_max_idle_timeout;
  std::optional<Duration> default_path_keep_alive_interval;
  Duration initial_rtt = std::chrono::milliseconds(333);
  wire::VarInt max_concurrent_bidi_streams = wire::VarInt::from_u32(100);
  wire::VarInt max_concurrent_uni_streams = wire::VarInt::from_u32(100);
  wire::VarInt stream_receive_window = wire::VarInt::from_u32(1250000);
  // What a peer may hold buffered in this connection's streams at once. Finite: a peer that
  // withholds the first byte of each of its streams could otherwise make us buffer every stream's
  // whole window. Ample for signalling and tunnel capsules.
  wire::VarInt receive_window = wire::VarInt::from_u32(8 << 20);
  // None: every connection announces `receive_window` at once. Set: it announces the budget's
  // guaranteed window (when smaller) and grows towards `receive_window` only with the budget's
  // credit, so that many connections cannot together hold what the process cannot.
  std::shared_ptr<ReceiveBudget> receive_budget;
  uint64_t send_window = 10000000;
  std::size_t crypto_buffer_size = 16384;
  // None disables the DATAGRAM extension locally.
  std::optional<std::size_t> datagram_receive_buffer_size = 1250000;
  std::size_t datagram_send_buffer_size = 1048576;
  uint32_t packet_threshold = 3;
  float time_threshold = 1.125f;
  uint32_t persistent_congestion_threshold = 3;
  std::shared_ptr<const connection::ControllerFactory> congestion_controller_factory =
      std::make_shared<connection::CubicConfig>(12000);
  std::optional<uint64_t> max_pacing_rate;  // bytes per second
  uint16_t initial_mtu = 1200;
  uint16_t min_mtu = 1200;
  std::optional<connection::MtuDiscoveryConfig> mtu_discovery = connection::MtuDiscoveryConfig{};
  std::optional<AckFrequencyConfig> ack_frequency;
  bool allow_spin = true;
  bool send_fairness = true;
  bool pad_to_mtu = false;
  bool enable_segmentation_offload = true;
  bool allow_server_migration = false;  // client side only
  uint32_t max_concurrent_multipath_paths = 0;  // 0: multipath off
  address_discovery::Role address_discovery_role;
  uint8_t max_nat_traversal_addresses = 0;  // 0: zq NAT traversal off

  // The connection receive window announced in the transport parameters.
  uint64_t initial_receive_window() const {
    const uint64_t most = receive_window.into_inner();
    return receive_budget ? std::min(most, receive_budget->guaranteed_window()) : most;
  }
};

// Wall-clock source of token times.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SystemTime now() const = 0;
};
class StdSystemTime final : public TimeSource {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
};

struct ValidationTokenConfig {
  Duration lifetime = std::chrono::seconds(1209600);  // 14 days
  std::shared_ptr<TokenLog> log = std::make_shared<BloomTokenLog>();
  uint32_t sent = 2;  // NEW_TOKEN tokens per connection
};

// The datagrams attempts keep before their connections start: 8 MiB in all, 512 attempts' whole
// 16 KiB, while an honest one keeps a datagram or two. One source holds at most a 32nd of it once
// half is held; below that, any part (many clients behind one address on a server that is not
// under pressure). One host's attempts keep 2 MiB at most (64 not yet taken up and 64 waiting,
// of 16 KiB each), so it takes 18 addresses to fill it.
inline constexpr std::size_t kIncomingBuffersTotal = 8u << 20;
// Handshakes in progress a server configuration takes unless it is given its own places: the
// bound on what the handshakes of clients that proved their address hold, each about 30 KB.
inline constexpr std::size_t kMaxHandshakes = 1024;
// A budget of `total` bytes for attempts' datagrams, with the shares above.
std::shared_ptr<common::SourceBudget> incoming_buffer_budget(std::size_t total);

struct ServerConfig {
  std::shared_ptr<const TransportConfig> transport = std::make_shared<TransportConfig>();
  std::shared_ptr<const crypto::CryptoServerConfig> crypto;
  std::shared_ptr<const crypto::HandshakeTokenKey> token_key;
  ValidationTokenConfig validation_token;
  Duration retry_token_lifetime = std::chrono::seconds(15);
  // Each Retry token starts at most one handshake.
  std::shared_ptr<RetryTokenLog> retry_token_log = std::make_shared<RetryTokenLog>();
  bool migration = true;
  std::optional<common::SocketAddr> preferred_address_v4;
  std::optional<common::SocketAddr> preferred_address_v6;
  std::size_t max_incoming = 65536;
  // What one attempt keeps of the datagrams its client sends before its connection starts (the
  // first one aside, which the attempt itself holds): a handshake needs only the rest of the
  // client's first flight, a ClientHello that large (post-quantum) key shares spread over two or
  // three datagrams, and, for an attempt that waits for its source's share, the copies its client
  // sends again meanwhile, of which the first to arrive may stand in for a lost one. Nothing else
  // comes before the server answers: early data is not taken (no session tickets are issued), so
  // 0-RTT packets are not kept, and Initials in datagrams under 1200 bytes are dropped, as a
  // server must. 16 KiB is 13 datagrams of 1200 bytes: a three-datagram flight sent four times.
  uint64_t incoming_buffer_size = 16384;
  // What all attempts keep together, of which one source holds its share (see
  // `incoming_buffer_budget`): one source's attempts cannot take what other sources' need.
  std::shared_ptr<common::SourceBudget> incoming_buffers = incoming_buffer_budget(kIncomingBuffersTotal);
  // Handshakes in progress (attempts not yet settled, connections not yet established) from which
  // a new attempt from an address not yet proven is answered with a Retry instead: each one holds
  // about 30 KB until it completes or times out, while a Retry costs no state at all and a real
  // client one round trip more. Peers seldom keep that many handshakes in flight at once.
  std::size_t retry_threshold = 64;
  // The places of the handshakes in progress, one each from an attempt's start to its
  // connection's establishment (none: no bound), which a server may share among its endpoints.
  // While places are free any attempt gets one; once all are taken an attempt not yet proven gets
  // a Retry (counted there as refused), and a proven one takes the place of the handshake whose
  // peer has been silent longest (every packet of its client that decrypts stamps its place;
  // common/handshake_places.hpp). A handshake whose place goes ends at once: an attempt not yet
  // accepted is refused with CONNECTION_REFUSED when it is, a connection sends
  // CONNECTION_REFUSED and is dropped as at its handshake deadline.
  std::shared_ptr<common::HandshakePlaces> handshakes = common::HandshakePlaces::create(kMaxHandshakes);
  // Handshakes in progress one source (an IPv4 address, or an IPv6 /64, which one host commonly
  // holds whole) may hold, so that no one host holds more than a small share of the places: at its
  // share a source's attempts not yet proven get a Retry, and its proven ones wait in its queue
  // (twice its share at most) until one of its proven handshakes ends, within their handshake
  // deadline; past that queue they go unanswered until their clients send them again. Counted
  // apart for proven attempts, so that Initials forged in a victim's name cannot use up the
  // victim's share. Room for a NAT of many peers: handshakes take a round trip or two.
  std::size_t max_handshakes_per_source = 32;
  // A handshake not complete this long after its first Initial is dropped, as at the idle timeout:
  // an attempt that never goes on, or that only keeps sending Initials, does not hold its place
  // for the whole idle timeout. Long enough for three flights lost in a row. None: no such limit.
  std::optional<Duration> handshake_timeout = std::chrono::seconds(10);
  // The connections of the process (none: no limit), in which a connection of this endpoint takes
  // its place once its peer has proven its key: the server's set-up takes it, so that attempts
  // (bounded by the handshake limits above) keep no authenticated peer out. An attempt from a
  // source the limit would not admit now (all taken, or the source holds its share once the
  // limit's open part is taken) is refused with CONNECTION_REFUSED, keeping nothing, and counted
  // there as refused.
  std::shared_ptr<common::ConnectionLimit> connection_limit;
  std::shared_ptr<const TimeSource> time_source = std::make_shared<StdSystemTime>();

  // Every other field at its default.
  ServerConfig(std::shared_ptr<const crypto::CryptoServerConfig> crypto,
               std::shared_ptr<const crypto::HandshakeTokenKey> token_key);
  // With a token key from 64 random bytes.
  static ServerConfig with_crypto(std::shared_ptr<const crypto::CryptoServerConfig> crypto);
  // This configuration serving other credentials, as a reload makes it: the token key does not
  // depend on them, so it carries over with the logs of used tokens, the budgets and every
  // setting, and a Retry or NEW_TOKEN token issued before the reload is good after it.
  ServerConfig with_new_crypto(std::shared_ptr<const crypto::CryptoServerConfig> crypto) const;
};

inline constexpr std::array<uint32_t, 7> kDefaultSupportedVersions = {
    0x00000001, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021, 0xff000022};

struct EndpointConfig {
  std::shared_ptr<const crypto::HmacKey> reset_key;
  wire::VarInt max_udp_payload_size = wire::VarInt::from_u32(1472);
  ConnectionIdGeneratorFactory connection_id_generator_factory = HashedConnectionIdGenerator::factory();
  std::vector<uint32_t> supported_versions{kDefaultSupportedVersions.begin(), kDefaultSupportedVersions.end()};
  bool grease_quic_bit = true;
  Duration min_reset_interval = std::chrono::milliseconds(20);
  std::optional<std::array<uint8_t, 32>> rng_seed;

  explicit EndpointConfig(std::shared_ptr<const crypto::HmacKey> reset_key);
  // With an HMAC-SHA256 reset key over 64 random bytes.
  static EndpointConfig default_config();
};

}  // namespace velk_proto
