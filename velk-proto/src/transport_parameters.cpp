/*
 * Builds, serialises, parses and compares QUIC transport parameters, each carried as an id, a
 * length and a value. create fills a set from the local configuration and draws a random order and
 * a grease entry; write emits it, leaving out values equal to their defaults. read starts from a
 * default set, overwrites what the peer sent, and checks ranges once all the input is consumed.
 * check_0rtt_compatible then compares a fresh set with a remembered one. write and read share the
 * slot table and the value encodings, so a new parameter needs a case in both.
 */
#include "velk-proto/transport_parameters.hpp"

#include <algorithm>
#include <cstring>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/cid_generator.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/rng.hpp"

namespace velk_proto {
namespace {

constexpr std::string_view kParamsLogTarget = "velk_proto::transport_parameters";
using Id = TransportParameterId;
using Err = TransportParameterError;

constexpr uint64_t id_value(Id id) { return static_cast<uint64_t>(id); }

// Size of a path id on the wire by the VarInt thresholds.
constexpr std::size_t path_id_size(uint64_t v) { return wire::VarInt::size_of(v); }

// Leaving out a default is sound because the receiver assumes it for an absent parameter; the
// value passed here must therefore match the one read starts from. A max_ack_delay of 25 writes
// nothing, while 30 writes id, length 1 and one byte.
template <typename W>
void write_varint_param(W& w, Id id, wire::VarInt value, uint64_t default_value) {
  if (value.into_inner() == default_value) return;
  w.var_u64(id_value(id));
  w.var_u64(value.size());
  w.var(value);
}

// An absent CID writes nothing, but a present, empty one writes its id with length 0. The peer can
// tell the two apart.
template <typename W>
void write_cid_param(W& w, Id id, const std::optional<ConnectionId>& cid) {
  if (!cid) return;
  w.var_u64(id_value(id));
  w.var_u64(cid->size());
  w.append(cid->span());
}

// Takes a fixed 6 bytes for IPv4 or 18 for IPv6, which the length computed in write relies on. A
// missing address, or one of the other family, goes out as zeros, and read_preferred_address turns
// those back into an absent address.
template <typename W>
void write_socket_addr(W& w, const std::optional<common::SocketAddr>& a, bool v6) {
  if (!v6) {
    std::array<uint8_t, 4> ip{};
    uint16_t port = 0;
    if (a && a->is_v4()) ip = a->ip.v4_octets(), port = a->port;
    w.append(ip);
    w.u16(port);
  } else {
    std::array<uint8_t, 16> ip{};
    uint16_t port = 0;
    if (a && a->is_v6()) ip = a->ip.bytes, port = a->port;
    w.append(ip);
    w.u16(port);
  }
}

std::expected<PreferredAddress, Err> read_preferred_address(wire::Reader& r) {
  // The fields are read in a row and tested together afterwards. The CID length has to be known
  // good before it is used to read the CID.
  auto v4 = r.array<4>();
  auto p4 = r.u16();
  auto v6 = r.array<16>();
  auto p6 = r.u16();
  auto cid_len = r.u8();
  if (!v4 || !p4 || !v6 || !p6 || !cid_len || *cid_len > MAX_CID_SIZE) return std::unexpected(Err::Malformed);
  auto cid = r.bytes(*cid_len);
  auto token = r.array<16>();
  if (!cid || !token) return std::unexpected(Err::Malformed);
  PreferredAddress pa;
  bool v4_zero = *p4 == 0 && std::all_of(v4->begin(), v4->end(), [](uint8_t b) { return b == 0; });
  bool v6_zero = *p6 == 0 && std::all_of(v6->begin(), v6->end(), [](uint8_t b) { return b == 0; });
  if (!v4_zero) pa.address_v4 = common::SocketAddr(common::IpAddr::v4(*v4), *p4);
  if (!v6_zero) pa.address_v6 = common::SocketAddr(common::IpAddr::v6(*v6), *p6);
  // The bytes parsed correctly but offer no address at all, so this is an illegal value rather
  // than malformed input.
  if (!pa.address_v4 && !pa.address_v6) return std::unexpected(Err::IllegalValue);
  pa.connection_id = ConnectionId(*cid);
  pa.stateless_reset_token = ResetToken(*token);
  return pa;
}

// Bit of a known id in the "seen" mask.
int seen_bit(uint64_t id) {
  // The slot index doubles as the bit number, so the table must stay within the 32 bits of the
  // mask in read. Slot 11 is passed over, which makes its id look unknown and has read skip it.
  for (std::size_t i = 0; i < kTransportParameterSlots.size(); ++i)
    if (id_value(kTransportParameterSlots[i]) == id && i != 11) return int(i);
  return -1;
}

}  // namespace

std::string address_discovery::Role::debug() const {
  return fmt::format("Role {{ send: {}, receive: {} }}", send, receive);
}

std::string_view debug(TransportParameterId id) {
  switch (id) {
    case Id::OriginalDestinationConnectionId: return "OriginalDestinationConnectionId";
    case Id::MaxIdleTimeout: return "MaxIdleTimeout";
    case Id::StatelessResetToken: return "StatelessResetToken";
    case Id::MaxUdpPayloadSize: return "MaxUdpPayloadSize";
    case Id::InitialMaxData: return "InitialMaxData";
    case Id::InitialMaxStreamDataBidiLocal: return "InitialMaxStreamDataBidiLocal";
    case Id::InitialMaxStreamDataBidiRemote: return "InitialMaxStreamDataBidiRemote";
    case Id::InitialMaxStreamDataUni: return "InitialMaxStreamDataUni";
    case Id::InitialMaxStreamsBidi: return "InitialMaxStreamsBidi";
    case Id::InitialMaxStreamsUni: return "InitialMaxStreamsUni";
    case Id::AckDelayExponent: return "AckDelayExponent";
    case Id::MaxAckDelay: return "MaxAckDelay";
    case Id::DisableActiveMigration: return "DisableActiveMigration";
    case Id::PreferredAddress: return "PreferredAddress";
    case Id::ActiveConnectionIdLimit: return "ActiveConnectionIdLimit";
    case Id::InitialSourceConnectionId: return "InitialSourceConnectionId";
    case Id::RetrySourceConnectionId: return "RetrySourceConnectionId";
    case Id::ReservedTransportParameter: return "ReservedTransportParameter";
    case Id::MaxDatagramFrameSize: return "MaxDatagramFrameSize";
    case Id::InitialMaxPathId: return "InitialMaxPathId";
    case Id::GreaseQuicBit: return "GreaseQuicBit";
    case Id::ObservedAddr: return "ObservedAddr";
    case Id::MinAckDelayDraft07: return "MinAckDelayDraft07";
    case Id::ZqNatTraversal: return "ZqNatTraversal";
  }
  // Reached when the argument holds a number that matches no enumerator, which a cast from an
  // integer can produce.
  return "Unknown";
}

std::string_view display(TransportParameterError e) {
  return e == Err::Malformed ? "malformed" : "illegal value";
}

// Both error kinds become the same transport error code and differ only in the reason text.
TransportError to_transport_error(TransportParameterError e) {
  return TransportError::transport_parameter_error(std::string(display(e)));
}

ReservedTransportParameter ReservedTransportParameter::random(ChaChaRng& rng) {
  // Ids of the form 31 * N + 27 are reserved for grease. Rounding r down to a multiple of 31 and
  // adding 27 gives at most r + 27, and the range stops 27 short of 2^62, so the id fits a VarInt.
  // For example, r = 100 gives 93 + 27 = 120.
  constexpr uint64_t kRange = (uint64_t{1} << 62) - 27;
  uint64_t r = rng.below(kRange);
  uint64_t id = 31 * (r / 31) + 27;
  if (id >= (uint64_t{1} << 62))
    common::fatal("generated id does fit into range of allowed transport parameter IDs: [0; 2^62)");
  ReservedTransportParameter p;
  p.id = wire::VarInt::from_u64_unchecked(id);
  // The top four bits give a length of 0 to 15, within the 16-byte payload that write checks for.
  p.payload_len = uint8_t(rng.next_u32() >> 28);
  rng.fill(std::span(p.payload).first(p.payload_len));
  return p;
}

// Sets what follows from configuration alone. The original and Retry CIDs, the stateless reset
// token and the preferred address are left unset, so a server that needs them has to add them
// before calling write.
TransportParameters TransportParameters::create(const TransportConfig& config, const EndpointConfig& endpoint_config,
                                                const ConnectionIdGenerator& cid_gen,
                                                const ConnectionId& initial_src_cid, const ServerConfig* server_config,
                                                ChaChaRng& rng) {
  TransportParameters p;
  p.initial_src_cid = initial_src_cid;
  // Zero stands for no idle timeout, and write then leaves the parameter out.
  p.max_idle_timeout = config.max_idle_timeout.value_or(wire::VarInt());
  p.max_udp_payload_size = endpoint_config.max_udp_payload_size;
  p.initial_max_data = wire::VarInt::from_u64_unchecked(config.initial_receive_window());
  p.initial_max_stream_data_bidi_local = config.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  p.initial_max_stream_data_uni = config.stream_receive_window;
  p.initial_max_streams_bidi = config.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = config.max_concurrent_uni_streams;
  // Only a server configuration can turn migration off; a client's set has the flag false.
  p.disable_active_migration = server_config ? !server_config->migration : false;
  // Without a receive buffer the parameter stays unset, which tells the peer that datagrams are
  // not accepted. Larger buffers are capped at 65535.
  if (config.datagram_receive_buffer_size)
    p.max_datagram_frame_size = wire::VarInt::from_u64_unchecked(std::min<uint64_t>(*config.datagram_receive_buffer_size, 65535));
  p.grease_quic_bit = endpoint_config.grease_quic_bit;
  p.address_discovery_role = config.address_discovery_role;
  // Path ids count from 0, so 4 concurrent paths give a highest id of 3. With a limit of 0 the
  // parameter stays unset, and the test also prevents 0 - 1 from wrapping.
  if (config.max_concurrent_multipath_paths > 0) p.initial_max_path_id = PathId(config.max_concurrent_multipath_paths - 1);
  p.zq_nat_traversal = config.max_nat_traversal_addresses;
  // The grease entry is drawn before the shuffle. Both use the same generator, so swapping them
  // changes the output for a given seed.
  p.grease_transport_parameter = ReservedTransportParameter::random(rng);
  std::array<uint8_t, 24> order;
  // Starting from 0 to 23 makes the shuffled array a permutation, so write visits each slot once:
  // none is lost or sent twice.
  for (uint8_t i = 0; i < 24; ++i) order[i] = i;
  rng.shuffle(order);
  p.write_order = order;
  // 3 and 25 equal the defaults, so write omits both. min_ack_delay is in microseconds and
  // max_ack_delay in milliseconds: 1000 is 1 ms, well under the 25 ms that read would compare it
  // with.
  p.ack_delay_exponent = wire::VarInt::from_u32(3);
  p.max_ack_delay = wire::VarInt::from_u32(25);
  p.min_ack_delay = wire::VarInt::from_u32(1000);
  // With zero-length CIDs there are no further ones to hand out, so the limit stays at 2, the
  // default that write omits.
  p.active_connection_id_limit = wire::VarInt::from_u32(cid_gen.cid_len() == 0 ? 2 : 5);
  return p;
}

// Appends the parameters to out in write_order, or in table order when none is set. The range
// check on slot matters because the order is a plain field that a caller could fill with other
// numbers.
void TransportParameters::write(std::vector<uint8_t>& out) const {
  wire::BufWriter w{out};
  for (std::size_t i = 0; i < 24; ++i) {
    std::size_t slot = write_order ? (*write_order)[i] : i;
    if (slot >= kTransportParameterSlots.size()) common::fatal("index out of bounds");
    Id id = kTransportParameterSlots[slot];
    switch (id) {
      // The last argument of these calls is the protocol default at which the parameter is left
      // out. Changing one here without changing the field's initial value would make the two ends
      // disagree.
      case Id::MaxIdleTimeout: write_varint_param(w, id, max_idle_timeout, 0); break;
      case Id::MaxUdpPayloadSize: write_varint_param(w, id, max_udp_payload_size, 65527); break;
      case Id::InitialMaxData: write_varint_param(w, id, initial_max_data, 0); break;
      case Id::InitialMaxStreamDataBidiLocal: write_varint_param(w, id, initial_max_stream_data_bidi_local, 0); break;
      case Id::InitialMaxStreamDataBidiRemote: write_varint_param(w, id, initial_max_stream_data_bidi_remote, 0); break;
      case Id::InitialMaxStreamDataUni: write_varint_param(w, id, initial_max_stream_data_uni, 0); break;
      case Id::InitialMaxStreamsBidi: write_varint_param(w, id, initial_max_streams_bidi, 0); break;
      case Id::InitialMaxStreamsUni: write_varint_param(w, id, initial_max_streams_uni, 0); break;
      case Id::AckDelayExponent: write_varint_param(w, id, ack_delay_exponent, 3); break;
      case Id::MaxAckDelay: write_varint_param(w, id, max_ack_delay, 25); break;
      case Id::ActiveConnectionIdLimit: write_varint_param(w, id, active_connection_id_limit, 2); break;
      case Id::ReservedTransportParameter:
        // The generated id is written in place of the enumerator's own, so the receiver sees an id
        // it does not know and must ignore.
        if (grease_transport_parameter) {
          const auto& g = *grease_transport_parameter;
          if (g.payload_len > 16) common::fatal("index out of bounds");
          w.var(g.id);
          w.var_u64(g.payload_len);
          w.append(std::span(g.payload).first(g.payload_len));
        }
        break;
      case Id::StatelessResetToken:
        if (stateless_reset_token) {
          w.var_u64(id_value(id));
          w.var_u64(16);
          w.append(stateless_reset_token->span());
        }
        break;
      case Id::DisableActiveMigration:
      case Id::GreaseQuicBit:
        // Presence alone means true, so the value is empty and a false flag is expressed by
        // writing nothing.
        if (id == Id::DisableActiveMigration ? disable_active_migration : grease_quic_bit) {
          w.var_u64(id_value(id));
          w.var_u64(0);
        }
        break;
      case Id::MaxDatagramFrameSize:
      case Id::MinAckDelayDraft07: {
        // Neither has a default value to compare with; being unset is what leaves them out, so a
        // set value of 0 is still written.
        const auto& v = id == Id::MaxDatagramFrameSize ? max_datagram_frame_size : min_ack_delay;
        if (v) {
          w.var_u64(id_value(id));
          w.var_u64(v->size());
          w.var(*v);
        }
        break;
      }
      case Id::PreferredAddress:
        if (preferred_address) {
          const auto& pa = *preferred_address;
          w.var_u64(id_value(id));
          // The fixed part is 4 + 2 for IPv4, 16 + 2 for IPv6, 1 for the CID length and 16 for the
          // reset token, 41 in all. An 8-byte CID gives 49.
          w.var_u64(pa.connection_id.size() + 41);
          write_socket_addr(w, pa.address_v4, false);
          write_socket_addr(w, pa.address_v6, true);
          w.u8(uint8_t(pa.connection_id.size()));
          w.append(pa.connection_id.span());
          w.append(pa.stateless_reset_token.span());
        }
        break;
      case Id::OriginalDestinationConnectionId: write_cid_param(w, id, original_dst_cid); break;
      case Id::InitialSourceConnectionId: write_cid_param(w, id, initial_src_cid); break;
      case Id::RetrySourceConnectionId: write_cid_param(w, id, retry_src_cid); break;
      case Id::ObservedAddr:
        if (address_discovery_role.is_enabled()) {
          const auto& r = address_discovery_role;
          w.var_u64(id_value(id));
          w.var_u64(1);
          // 0 means send only, 1 receive only and 2 both. The last branch relies on the is_enabled
          // test above: with neither flag set it would announce receive.
          w.u8(r.send && r.receive ? 2 : r.send ? 0 : 1);
        }
        break;
      case Id::InitialMaxPathId:
        if (initial_max_path_id) {
          // The length must be that of the shortest encoding, since read rejects another one: path
          // id 100 needs 2 bytes, 63 needs 1.
          uint64_t v = initial_max_path_id->as_u32();
          w.var_u64(id_value(id));
          w.var_u64(path_id_size(v));
          w.var_u64(v);
        }
        break;
      case Id::ZqNatTraversal:
        if (zq_nat_traversal != 0) {
          w.var_u64(id_value(id));
          w.var_u64(1);
          // A raw byte, not a VarInt: 64 takes one byte here but would need two as a VarInt, which
          // would contradict the length of 1.
          w.u8(zq_nat_traversal);
        }
        break;
    }
  }
}

// side is the reader's own role, so Side::Server means that data came from a client. Parsing stops
// at the first error and no partial set is returned.
std::expected<TransportParameters, TransportParameterError> TransportParameters::read(Side side,
                                                                                      std::span<const uint8_t> data) {
  TransportParameters p;
  uint32_t seen = 0;
  wire::Reader r(data);
  while (r.has_remaining()) {
    auto id = r.var_u64();
    auto len = r.var_u64();
    // The length is compared with what is left before the value is taken, since the result of
    // bytes() is dereferenced without a test.
    if (!id || !len || *len > r.remaining()) return std::unexpected(Err::Malformed);
    // Each value is read within its declared length: the next parameter starts after it whatever
    // the value's own encoding says.
    wire::Reader v(*r.bytes(*len));
    int bit = seen_bit(*id);
    if (bit < 0) continue;  // unknown ids and 0x1b (grease) are skipped
    Id pid = static_cast<Id>(*id);
    // A second copy of a known parameter is malformed, as it would silently override the first.
    // GreaseQuicBit is exempt: repeating it just sets the same flag again. Unknown ids have
    // already been skipped, so their repeats go unnoticed.
    if (pid != Id::GreaseQuicBit) {
      if (seen & (1u << bit)) return std::unexpected(Err::Malformed);
      seen |= 1u << bit;
    }
    // A VarInt value that fills its parameter exactly.
    auto exact_var = [&]() -> std::expected<wire::VarInt, Err> {
      auto x = v.var();
      if (!x || x->size() != *len) return std::unexpected(Err::Malformed);
      return *x;
    };
    auto exact_cid = [&]() -> std::expected<ConnectionId, Err> {
      // The CID has no length byte of its own and takes the whole value, so length 0 yields a
      // present, empty CID.
      if (*len > MAX_CID_SIZE) return std::unexpected(Err::Malformed);
      return ConnectionId(v.rest());
    };
    switch (pid) {
      case Id::MaxIdleTimeout:
      case Id::MaxUdpPayloadSize:
      case Id::InitialMaxData:
      case Id::InitialMaxStreamDataBidiLocal:
      case Id::InitialMaxStreamDataBidiRemote:
      case Id::InitialMaxStreamDataUni:
      case Id::InitialMaxStreamsBidi:
      case Id::InitialMaxStreamsUni:
      case Id::AckDelayExponent:
      case Id::MaxAckDelay:
      case Id::ActiveConnectionIdLimit: {
        auto x = exact_var();
        if (!x) return std::unexpected(x.error());
        // The final branch catches whatever the earlier ones do not name. An id added to the case
        // labels but not here would overwrite active_connection_id_limit.
        wire::VarInt* field = pid == Id::MaxIdleTimeout                   ? &p.max_idle_timeout
                        : pid == Id::MaxUdpPayloadSize              ? &p.max_udp_payload_size
                        : pid == Id::InitialMaxData                 ? &p.initial_max_data
                        : pid == Id::InitialMaxStreamDataBidiLocal  ? &p.initial_max_stream_data_bidi_local
                        : pid == Id::InitialMaxStreamDataBidiRemote ? &p.initial_max_stream_data_bidi_remote
                        : pid == Id::InitialMaxStreamDataUni        ? &p.initial_max_stream_data_uni
                        : pid == Id::InitialMaxStreamsBidi          ? &p.initial_max_streams_bidi
                        : pid == Id::InitialMaxStreamsUni           ? &p.initial_max_streams_uni
                        : pid == Id::AckDelayExponent               ? &p.ack_delay_exponent
                        : pid == Id::MaxAckDelay                    ? &p.max_ack_delay
                                                                    : &p.active_connection_id_limit;
        *field = *x;
        break;
      }
      case Id::OriginalDestinationConnectionId:
      case Id::InitialSourceConnectionId:
      case Id::RetrySourceConnectionId: {
        // As above, the last branch is the fallback: a further id sharing these labels would end
        // up in retry_src_cid.
        auto c = exact_cid();
        if (!c) return std::unexpected(c.error());
        (pid == Id::OriginalDestinationConnectionId ? p.original_dst_cid
         : pid == Id::InitialSourceConnectionId     ? p.initial_src_cid
                                                    : p.retry_src_cid) = *c;
        break;
      }
      case Id::StatelessResetToken: {
        auto t = v.array<16>();
        // The array read fails on a short value but leaves extra bytes behind, so the length is
        // compared as well: 20 bytes would otherwise pass.
        if (*len != 16 || !t) return std::unexpected(Err::Malformed);
        p.stateless_reset_token = ResetToken(*t);
        break;
      }
      case Id::DisableActiveMigration:
        if (*len != 0) return std::unexpected(Err::Malformed);
        p.disable_active_migration = true;
        break;
      case Id::GreaseQuicBit:
        if (*len != 0) return std::unexpected(Err::Malformed);
        p.grease_quic_bit = true;
        break;
      case Id::PreferredAddress: {
        auto pa = read_preferred_address(v);
        if (!pa) return std::unexpected(pa.error());
        // Bytes left inside the declared length would otherwise be skipped unread.
        if (v.has_remaining()) return std::unexpected(Err::Malformed);
        p.preferred_address = *pa;
        break;
      }
      case Id::MaxDatagramFrameSize:
      case Id::MinAckDelayDraft07: {
        auto x = exact_var();
        if (!x) return std::unexpected(x.error());
        (pid == Id::MaxDatagramFrameSize ? p.max_datagram_frame_size : p.min_ack_delay) = *x;
        break;
      }
      case Id::InitialMaxPathId: {
        auto x = v.var_u64();
        // Path ids are 32-bit, so larger values are refused rather than truncated by the cast. The
        // size comparison rejects padded encodings: id 5 sent in two bytes has length 2, but its
        // shortest form is 1.
        if (!x || *x > 0xffffffff || path_id_size(*x) != *len || v.has_remaining()) return std::unexpected(Err::Malformed);
        p.initial_max_path_id = PathId(uint32_t(*x));
        break;
      }
      case Id::ObservedAddr: {
        auto x = exact_var();
        if (!x) return std::unexpected(x.error());
        uint64_t role = x->into_inner();
        // The value was encoded properly but names no role, hence illegal rather than malformed.
        // The two lines below undo the mapping in write, with 2 setting both flags.
        if (role > 2) return std::unexpected(Err::IllegalValue);
        p.address_discovery_role.send = role == 0 || role == 2;
        p.address_discovery_role.receive = role == 1 || role == 2;
        ORV_DEBUG(kParamsLogTarget, "address discovery enabled for peer",
                  common::log::kv("role", p.address_discovery_role.debug()));
        break;
      }
      case Id::ZqNatTraversal: {
        if (*len != 1) return std::unexpected(Err::Malformed);
        // The length of exactly 1 makes this dereference valid. Zero is refused because a sender
        // without the feature omits the parameter, as write does.
        uint8_t b = *v.u8();
        if (b == 0) return std::unexpected(Err::IllegalValue);
        p.zq_nat_traversal = b;
        break;
      }
      case Id::ReservedTransportParameter:
        break;
    }
  }

  // These checks wait until the loop ends because parameters come in any order and min_ack_delay
  // is compared with max_ack_delay. Absent ones are checked at their initial values. The factor
  // 1000 turns milliseconds into microseconds: a max_ack_delay of 25 allows a min_ack_delay of up
  // to 25000.
  if (p.ack_delay_exponent.into_inner() > 20 || p.max_ack_delay.into_inner() >= (1u << 14) ||
      p.active_connection_id_limit.into_inner() < 2 || p.max_udp_payload_size.into_inner() < 1200 ||
      p.initial_max_streams_bidi.into_inner() > (uint64_t{1} << 60) ||
      p.initial_max_streams_uni.into_inner() > (uint64_t{1} << 60) ||
      (p.min_ack_delay && p.min_ack_delay->into_inner() > p.max_ack_delay.into_inner() * 1000))
    return std::unexpected(Err::IllegalValue);

  // These four may be sent only by a server, so finding one in a client's set is an error.
  if (side == Side::Server) {
    if (p.original_dst_cid || p.preferred_address || p.retry_src_cid || p.stateless_reset_token)
      return std::unexpected(Err::IllegalValue);
  } else if (p.preferred_address && p.preferred_address->connection_id.empty()) {
    // A client moving to the preferred address needs a CID to use there, so an empty one is
    // refused.
    return std::unexpected(Err::IllegalValue);
  }
  return p;
}

// Called on the newly received set with the one stored from the earlier connection. Early data was
// sent under the remembered limits, so none of those compared here may have shrunk: a remembered
// initial_max_data of 1000 fails against 900 and passes against 1000 or more.
std::expected<void, TransportError> TransportParameters::check_0rtt_compatible(
    const TransportParameters& remembered) const {
  const auto& o = remembered;
  bool ok = active_connection_id_limit >= o.active_connection_id_limit && initial_max_data >= o.initial_max_data &&
            initial_max_stream_data_bidi_local >= o.initial_max_stream_data_bidi_local &&
            initial_max_stream_data_bidi_remote >= o.initial_max_stream_data_bidi_remote &&
            initial_max_stream_data_uni >= o.initial_max_stream_data_uni &&
            initial_max_streams_bidi >= o.initial_max_streams_bidi &&
            initial_max_streams_uni >= o.initial_max_streams_uni;
  // If no datagram limit was remembered, no early datagram relied on one and the new value does
  // not matter. If one was, it must still be present and no smaller.
  if (o.max_datagram_frame_size && (!max_datagram_frame_size || *max_datagram_frame_size < *o.max_datagram_frame_size))
    ok = false;
  // The flag may be gained but not lost, since early packets may already have made use of it.
  if (o.grease_quic_bit && !grease_quic_bit) ok = false;
  // The role and the NAT traversal value are not limits that can grow, so they must match exactly;
  // even a larger value fails.
  if (address_discovery_role != o.address_discovery_role) ok = false;
  if (zq_nat_traversal != o.zq_nat_traversal) ok = false;
  if (!ok) return std::unexpected(TransportError::protocol_violation("0-RTT accepted with incompatible transport parameters"));
  return {};
}

}  // namespace velk_proto
