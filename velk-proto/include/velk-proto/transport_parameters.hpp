#pragma once
// The transport parameters each side announces in the TLS handshake: the record, the server's
// own set, the wire codec with every validity rule, and the 0-RTT compatibility check.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/socket_addr.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/path_id.hpp"
#include "common/slim_optional.hpp"
#include "velk-proto/stream_id.hpp"
#include "velk-proto/token.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

class ChaChaRng;
class ConnectionIdGenerator;
struct EndpointConfig;
struct ServerConfig;
struct TransportConfig;

namespace address_discovery {
// The observed-address role: `send` reports the peer's address, `receive` wants reports.
// On the wire: 0 send only, 1 receive only, 2 both; neither is not sent.
struct Role {
  bool send = false;
  bool receive = false;
  bool is_enabled() const { return send || receive; }
  // "Role { send: true, receive: false }"
  std::string debug() const;
  bool operator==(const Role&) const = default;
};
}  // namespace address_discovery

enum class TransportParameterId : uint64_t {
  OriginalDestinationConnectionId = 0x00,
  MaxIdleTimeout = 0x01,
  StatelessResetToken = 0x02,
  MaxUdpPayloadSize = 0x03,
  InitialMaxData = 0x04,
  InitialMaxStreamDataBidiLocal = 0x05,
  InitialMaxStreamDataBidiRemote = 0x06,
  InitialMaxStreamDataUni = 0x07,
  InitialMaxStreamsBidi = 0x08,
  InitialMaxStreamsUni = 0x09,
  AckDelayExponent = 0x0a,
  MaxAckDelay = 0x0b,
  DisableActiveMigration = 0x0c,
  PreferredAddress = 0x0d,
  ActiveConnectionIdLimit = 0x0e,
  InitialSourceConnectionId = 0x0f,
  RetrySourceConnectionId = 0x10,
  ReservedTransportParameter = 0x1b,
  MaxDatagramFrameSize = 0x20,
  InitialMaxPathId = 0x3e,
  GreaseQuicBit = 0x2ab2,
  ObservedAddr = 0x9f81a176,
  MinAckDelayDraft07 = 0xff04de1b,
  ZqNatTraversal = 0x3d7f91120401,
};
// The name ("MaxIdleTimeout").
std::string_view debug(TransportParameterId id);

// The ids in write-order slot order; slot 11 stands for the grease parameter.
inline constexpr std::array<TransportParameterId, 24> kTransportParameterSlots = {
    TransportParameterId::MaxIdleTimeout,
    TransportParameterId::MaxUdpPayloadSize,
    TransportParameterId::InitialMaxData,
    TransportParameterId::InitialMaxStreamDataBidiLocal,
    TransportParameterId::InitialMaxStreamDataBidiRemote,
    TransportParameterId::InitialMaxStreamDataUni,
    TransportParameterId::InitialMaxStreamsBidi,
    TransportParameterId::InitialMaxStreamsUni,
    TransportParameterId::AckDelayExponent,
    TransportParameterId::MaxAckDelay,
    TransportParameterId::ActiveConnectionIdLimit,
    TransportParameterId::ReservedTransportParameter,
    TransportParameterId::StatelessResetToken,
    TransportParameterId::DisableActiveMigration,
    TransportParameterId::MaxDatagramFrameSize,
    TransportParameterId::PreferredAddress,
    TransportParameterId::OriginalDestinationConnectionId,
    TransportParameterId::InitialSourceConnectionId,
    TransportParameterId::RetrySourceConnectionId,
    TransportParameterId::GreaseQuicBit,
    TransportParameterId::MinAckDelayDraft07,
    TransportParameterId::ObservedAddr,
    TransportParameterId::InitialMaxPathId,
    TransportParameterId::ZqNatTraversal,
};

struct PreferredAddress {
  std::optional<common::SocketAddr> address_v4;
  std::optional<common::SocketAddr> address_v6;
  ConnectionId connection_id;
  ResetToken stateless_reset_token;
  bool operator==(const PreferredAddress&) const = default;
};

// A grease parameter (id 31 * N + 27) with 0 to 15 payload bytes.
struct ReservedTransportParameter {
  wire::VarInt id;
  std::array<uint8_t, 16> payload{};
  uint8_t payload_len = 0;
  static ReservedTransportParameter random(ChaChaRng& rng);
  bool operator==(const ReservedTransportParameter&) const = default;
};

enum class TransportParameterError : uint8_t { Malformed, IllegalValue };
// "malformed" / "illegal value"
std::string_view display(TransportParameterError e);
// TRANSPORT_PARAMETER_ERROR with the error's text as the reason.
TransportError to_transport_error(TransportParameterError e);

struct TransportParameters {
  std::optional<ConnectionId> original_dst_cid;
  wire::VarInt max_idle_timeout;  // ms, 0 = none
  std::optional<ResetToken> stateless_reset_token;
  wire::VarInt max_udp_payload_size = wire::VarInt::from_u32(65527);
  wire::VarInt initial_max_data;
  wire::VarInt initial_max_stream_data_bidi_local;
  wire::VarInt initial_max_stream_data_bidi_remote;
  wire::VarInt initial_max_stream_data_uni;
  wire::VarInt initial_max_streams_bidi;
  wire::VarInt initial_max_streams_uni;
  wire::VarInt ack_delay_exponent = wire::VarInt::from_u32(3);
  wire::VarInt max_ack_delay = wire::VarInt::from_u32(25);  // ms
  bool disable_active_migration = false;
  // Boxed, like the greasing parameter and the write order below: every connection keeps its peer's
  // set for its whole life, and a client's never holds any of the three.
  common::BoxedOptional<PreferredAddress> preferred_address;
  wire::VarInt active_connection_id_limit = wire::VarInt::from_u32(2);
  std::optional<ConnectionId> initial_src_cid;
  std::optional<ConnectionId> retry_src_cid;
  std::optional<wire::VarInt> max_datagram_frame_size;
  bool grease_quic_bit = false;
  std::optional<wire::VarInt> min_ack_delay;  // us
  address_discovery::Role address_discovery_role;
  std::optional<PathId> initial_max_path_id;
  uint8_t zq_nat_traversal = 0;  // 0: absent
  common::BoxedOptional<ReservedTransportParameter> grease_transport_parameter;
  common::BoxedOptional<std::array<uint8_t, 24>> write_order;

  // The server's own set. `endpoint.accept` fills original_dst_cid, retry_src_cid and
  // stateless_reset_token before the set is encoded.
  static TransportParameters create(const TransportConfig& config, const EndpointConfig& endpoint_config,
                                    const ConnectionIdGenerator& cid_gen, const ConnectionId& initial_src_cid,
                                    const ServerConfig* server_config, ChaChaRng& rng);

  // Appends the encoded set, in the stored write order.
  void write(std::vector<uint8_t>& out) const;
  // Decodes a peer's set; `side` is the local side.
  static std::expected<TransportParameters, TransportParameterError> read(Side side, std::span<const uint8_t> data);

  // For accepted 0-RTT data: the parameters now received must not be below the remembered ones.
  std::expected<void, TransportError> check_0rtt_compatible(const TransportParameters& remembered) const;

  bool operator==(const TransportParameters&) const = default;
};

// What a connection keeps of its peer's transport parameters once they took effect: the few read
// again later (for each packet, CID and path), not the whole set of a few hundred bytes. Before
// the peer's set arrives these are the parameters' defaults.
struct PeerParams {
  // The byte-aligned fields first, then the path id: together they fill the words before the
  // 8-byte values rather than padding each.
  std::optional<ResetToken> stateless_reset_token;
  address_discovery::Role address_discovery_role;
  bool grease_quic_bit = false;
  // At most 20 (larger values fail decoding): a byte, in the word of the flags above.
  uint8_t ack_delay_exponent = 3;
  std::optional<PathId> initial_max_path_id;
  wire::VarInt max_udp_payload_size = wire::VarInt::from_u32(65527);
  wire::VarInt active_connection_id_limit = wire::VarInt::from_u32(2);
  common::SlimOptional<wire::VarInt> max_datagram_frame_size;
  common::SlimOptional<wire::VarInt> min_ack_delay;  // us

  PeerParams() = default;
  explicit PeerParams(const TransportParameters& p)
      : stateless_reset_token(p.stateless_reset_token),
        address_discovery_role(p.address_discovery_role),
        grease_quic_bit(p.grease_quic_bit),
        ack_delay_exponent(uint8_t(std::min<uint64_t>(p.ack_delay_exponent.into_inner(), 20))),
        initial_max_path_id(p.initial_max_path_id),
        max_udp_payload_size(p.max_udp_payload_size),
        active_connection_id_limit(p.active_connection_id_limit),
        max_datagram_frame_size(p.max_datagram_frame_size),
        min_ack_delay(p.min_ack_delay) {}

  bool operator==(const PeerParams&) const = default;
};

}  // namespace velk_proto
