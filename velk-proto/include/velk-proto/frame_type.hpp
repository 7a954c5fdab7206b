/*
 * Identifies a frame type as a small value: a kind plus, for STREAM and DATAGRAM, the wire byte
 * whose low bits tell which fields the frame has. A number read from the wire enters through
 * `from_code`, which may find no kind, and leaves through `code`, whose result also decides
 * `size`. Kinds without such bits have named constants, while STREAM and DATAGRAM values come from
 * `stream` and `datagram`, which keep `info` in step with the kind.
 */
#pragma once
// The kinds of QUIC frames this library knows, with their wire codes and names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

struct FrameType {
  // Numbered from 0 in order of declaration, not by wire code: MaxData is 9 here but 0x10 on the
  // wire. Convert with `from_code` and `code`, never with a cast.
  enum class Kind : uint8_t {
    Padding,
    Ping,
    Ack,
    AckEcn,
    ResetStream,
    StopSending,
    Crypto,
    NewToken,
    Stream,
    MaxData,
    MaxStreamData,
    MaxStreamsBidi,
    MaxStreamsUni,
    DataBlocked,
    StreamDataBlocked,
    StreamsBlockedBidi,
    StreamsBlockedUni,
    NewConnectionId,
    RetireConnectionId,
    PathChallenge,
    PathResponse,
    ConnectionClose,
    ApplicationClose,
    HandshakeDone,
    AckFrequency,
    ImmediateAck,
    Datagram,
    ObservedIpv4Addr,
    ObservedIpv6Addr,
    PathAck,
    PathAckEcn,
    PathAbandon,
    PathStatusBackup,
    PathStatusAvailable,
    PathNewConnectionId,
    PathRetireConnectionId,
    MaxPathId,
    PathsBlocked,
    PathCidsBlocked,
    AddIpv4Address,
    AddIpv6Address,
    ReachOutAtIpv4,
    ReachOutAtIpv6,
    RemoveAddress,
  };
  // Must equal the number of enumerators, so that a table indexed by `Kind` has a place for the
  // last one, RemoveAddress, at 43. Adding a kind means raising this too.
  static constexpr std::size_t KIND_COUNT = 44;

  // STREAM type bits.
  static constexpr uint8_t STREAM_OFF = 0x04;
  // Without this bit the frame has no length field and its data runs to the end of the packet, so
  // such a frame can only be the last one.
  static constexpr uint8_t STREAM_LEN = 0x02;
  // Marks the frame's last byte as the end of the stream.
  static constexpr uint8_t STREAM_FIN = 0x01;

  // Decides how `info` is to be read, so test it before using the bit accessors below.
  Kind kind = Kind::Padding;
  // The full one-byte wire code for STREAM (0x08..0x0f) and DATAGRAM (0x30/0x31); 0 otherwise.
  uint8_t info = 0;

  // STREAM with the given OFF/LEN/FIN bits; DATAGRAM with or without a length field.
  static constexpr FrameType stream(uint8_t bits) { return FrameType{Kind::Stream, uint8_t(0x08 | (bits & 7))}; }
  // The low bit is the length flag, which `datagram_len` reads back: 0x31 has the field, 0x30 does
  // not.
  static constexpr FrameType datagram(bool with_len) { return FrameType{Kind::Datagram, uint8_t(with_len ? 0x31 : 0x30)}; }
  // Gives STREAM and DATAGRAM their base codes, 0x08 and 0x30 with no option bits set, because an
  // `info` of 0 would not be a valid code for them. Other kinds keep 0.
  static constexpr FrameType of(Kind k) {
    return k == Kind::Stream ? stream(0) : k == Kind::Datagram ? datagram(false) : FrameType{k, 0};
  }

  // Only declared here, since the struct is still incomplete and cannot yet hold constexpr members
  // of its own type; the definitions follow it. STREAM and DATAGRAM are absent because their
  // values vary with the bits.
  static const FrameType PADDING, PING, ACK, ACK_ECN, RESET_STREAM, STOP_SENDING, CRYPTO, NEW_TOKEN, MAX_DATA,
      MAX_STREAM_DATA, MAX_STREAMS_BIDI, MAX_STREAMS_UNI, DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED_BIDI,
      STREAMS_BLOCKED_UNI, NEW_CONNECTION_ID, RETIRE_CONNECTION_ID, PATH_CHALLENGE, PATH_RESPONSE, CONNECTION_CLOSE,
      APPLICATION_CLOSE, HANDSHAKE_DONE, ACK_FREQUENCY, IMMEDIATE_ACK, OBSERVED_IPV4_ADDR, OBSERVED_IPV6_ADDR, PATH_ACK,
      PATH_ACK_ECN, PATH_ABANDON, PATH_STATUS_BACKUP, PATH_STATUS_AVAILABLE, PATH_NEW_CONNECTION_ID,
      PATH_RETIRE_CONNECTION_ID, MAX_PATH_ID, PATHS_BLOCKED, PATH_CIDS_BLOCKED, ADD_IPV4_ADDRESS, ADD_IPV6_ADDRESS,
      REACH_OUT_AT_IPV4, REACH_OUT_AT_IPV6, REMOVE_ADDRESS;

  // A known kind, or none for a code no frame kind has.
  static std::optional<FrameType> from_code(uint64_t code);
  // The wire code (for STREAM and DATAGRAM the one held in `info`).
  uint64_t code() const;
  // Bytes of the code as a `VarInt`: 1, 2 or 4.
  std::size_t size() const { return wire::VarInt::size_of(code()); }

  // The wire name ("STREAM", "ACK_FREQUENCY").
  std::string_view name() const;
  // The kind's name, with the code byte for STREAM and DATAGRAM ("Stream(StreamInfo(10))").
  std::string debug() const;

  // STREAM bits.
  constexpr bool off() const { return info & STREAM_OFF; }
  // For a STREAM of 0x0a this is true while `off` and `fin` are false, as 0x0a is 0x08 with only
  // the 0x02 bit added.
  constexpr bool len() const { return info & STREAM_LEN; }
  // Tells something about STREAM only: a DATAGRAM of 0x31 has the same low bit set, where it means
  // a length field.
  constexpr bool fin() const { return info & STREAM_FIN; }
  // DATAGRAM with a length field.
  constexpr bool datagram_len() const { return info & 1; }

  // Compares `info` as well, so two STREAM types with different bits are unequal: `stream(0)`
  // differs from `stream(1)`. To ask whether a type is any STREAM, compare `kind`.
  constexpr bool operator==(const FrameType&) const = default;
};

// Being inline, these definitions can sit in a header included by many source files without
// clashing at link time. A new kind without option bits needs its declaration above and its
// definition here.
inline constexpr FrameType FrameType::PADDING{Kind::Padding, 0};
inline constexpr FrameType FrameType::PING{Kind::Ping, 0};
inline constexpr FrameType FrameType::ACK{Kind::Ack, 0};
inline constexpr FrameType FrameType::ACK_ECN{Kind::AckEcn, 0};
inline constexpr FrameType FrameType::RESET_STREAM{Kind::ResetStream, 0};
inline constexpr FrameType FrameType::STOP_SENDING{Kind::StopSending, 0};
inline constexpr FrameType FrameType::CRYPTO{Kind::Crypto, 0};
inline constexpr FrameType FrameType::NEW_TOKEN{Kind::NewToken, 0};
inline constexpr FrameType FrameType::MAX_DATA{Kind::MaxData, 0};
inline constexpr FrameType FrameType::MAX_STREAM_DATA{Kind::MaxStreamData, 0};
inline constexpr FrameType FrameType::MAX_STREAMS_BIDI{Kind::MaxStreamsBidi, 0};
inline constexpr FrameType FrameType::MAX_STREAMS_UNI{Kind::MaxStreamsUni, 0};
inline constexpr FrameType FrameType::DATA_BLOCKED{Kind::DataBlocked, 0};
inline constexpr FrameType FrameType::STREAM_DATA_BLOCKED{Kind::StreamDataBlocked, 0};
inline constexpr FrameType FrameType::STREAMS_BLOCKED_BIDI{Kind::StreamsBlockedBidi, 0};
inline constexpr FrameType FrameType::STREAMS_BLOCKED_UNI{Kind::StreamsBlockedUni, 0};
inline constexpr FrameType FrameType::NEW_CONNECTION_ID{Kind::NewConnectionId, 0};
inline constexpr FrameType FrameType::RETIRE_CONNECTION_ID{Kind::RetireConnectionId, 0};
inline constexpr FrameType FrameType::PATH_CHALLENGE{Kind::PathChallenge, 0};
inline constexpr FrameType FrameType::PATH_RESPONSE{Kind::PathResponse, 0};
inline constexpr FrameType FrameType::CONNECTION_CLOSE{Kind::ConnectionClose, 0};
inline constexpr FrameType FrameType::APPLICATION_CLOSE{Kind::ApplicationClose, 0};
inline constexpr FrameType FrameType::HANDSHAKE_DONE{Kind::HandshakeDone, 0};
inline constexpr FrameType FrameType::ACK_FREQUENCY{Kind::AckFrequency, 0};
inline constexpr FrameType FrameType::IMMEDIATE_ACK{Kind::ImmediateAck, 0};
inline constexpr FrameType FrameType::OBSERVED_IPV4_ADDR{Kind::ObservedIpv4Addr, 0};
inline constexpr FrameType FrameType::OBSERVED_IPV6_ADDR{Kind::ObservedIpv6Addr, 0};
inline constexpr FrameType FrameType::PATH_ACK{Kind::PathAck, 0};
inline constexpr FrameType FrameType::PATH_ACK_ECN{Kind::PathAckEcn, 0};
inline constexpr FrameType FrameType::PATH_ABANDON{Kind::PathAbandon, 0};
inline constexpr FrameType FrameType::PATH_STATUS_BACKUP{Kind::PathStatusBackup, 0};
inline constexpr FrameType FrameType::PATH_STATUS_AVAILABLE{Kind::PathStatusAvailable, 0};
inline constexpr FrameType FrameType::PATH_NEW_CONNECTION_ID{Kind::PathNewConnectionId, 0};
inline constexpr FrameType FrameType::PATH_RETIRE_CONNECTION_ID{Kind::PathRetireConnectionId, 0};
inline constexpr FrameType FrameType::MAX_PATH_ID{Kind::MaxPathId, 0};
inline constexpr FrameType FrameType::PATHS_BLOCKED{Kind::PathsBlocked, 0};
inline constexpr FrameType FrameType::PATH_CIDS_BLOCKED{Kind::PathCidsBlocked, 0};
inline constexpr FrameType FrameType::ADD_IPV4_ADDRESS{Kind::AddIpv4Address, 0};
inline constexpr FrameType FrameType::ADD_IPV6_ADDRESS{Kind::AddIpv6Address, 0};
inline constexpr FrameType FrameType::REACH_OUT_AT_IPV4{Kind::ReachOutAtIpv4, 0};
inline constexpr FrameType FrameType::REACH_OUT_AT_IPV6{Kind::ReachOutAtIpv6, 0};
inline constexpr FrameType FrameType::REMOVE_ADDRESS{Kind::RemoveAddress, 0};

}  // namespace velk_proto

// Prints the wire name alone, so STREAM types with different bits look the same; `debug` shows the
// code byte. Inheriting from the string_view formatter keeps width and alignment options working.
template <>
struct fmt::formatter<velk_proto::FrameType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(velk_proto::FrameType t, Ctx& ctx) const { return fmt::formatter<std::string_view>::format(t.name(), ctx); }
};
