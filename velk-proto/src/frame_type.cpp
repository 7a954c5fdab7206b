/*
 * Translates between QUIC frame type codes and frame kinds, and supplies the names used for
 * display. A single table indexed by Kind serves the lookups from kind to code and names, while
 * decoding goes the other way by arithmetic over runs of consecutive codes. The enum order, the
 * table order and those runs must therefore change together. Stream and Datagram cover several
 * codes each, so for them the exact code travels in `info` instead of coming from the table.
 */
#include "velk-proto/frame_type.hpp"

#include <array>

namespace velk_proto {

namespace {

struct KindInfo {
  uint64_t code;
  std::string_view name;
  std::string_view debug;
};

using K = FrameType::Kind;

// Indexed by Kind. STREAM and DATAGRAM list their lowest code.
constexpr std::array<KindInfo, FrameType::KIND_COUNT> kKinds{{
    {0x00, "PADDING", "Padding"},
    {0x01, "PING", "Ping"},
    {0x02, "ACK", "Ack"},
    {0x03, "ACK_ECN", "AckEcn"},
    {0x04, "RESET_STREAM", "ResetStream"},
    {0x05, "STOP_SENDING", "StopSending"},
    {0x06, "CRYPTO", "Crypto"},
    {0x07, "NEW_TOKEN", "NewToken"},
    {0x08, "STREAM", "Stream"},
    {0x10, "MAX_DATA", "MaxData"},
    {0x11, "MAX_STREAM_DATA", "MaxStreamData"},
    {0x12, "MAX_STREAMS_BIDI", "MaxStreamsBidi"},
    {0x13, "MAX_STREAMS_UNI", "MaxStreamsUni"},
    {0x14, "DATA_BLOCKED", "DataBlocked"},
    {0x15, "STREAM_DATA_BLOCKED", "StreamDataBlocked"},
    {0x16, "STREAMS_BLOCKED_BIDI", "StreamsBlockedBidi"},
    {0x17, "STREAMS_BLOCKED_UNI", "StreamsBlockedUni"},
    {0x18, "NEW_CONNECTION_ID", "NewConnectionId"},
    {0x19, "RETIRE_CONNECTION_ID", "RetireConnectionId"},
    {0x1a, "PATH_CHALLENGE", "PathChallenge"},
    {0x1b, "PATH_RESPONSE", "PathResponse"},
    {0x1c, "CONNECTION_CLOSE", "ConnectionClose"},
    {0x1d, "APPLICATION_CLOSE", "ApplicationClose"},
    {0x1e, "HANDSHAKE_DONE", "HandshakeDone"},
    {0xaf, "ACK_FREQUENCY", "AckFrequency"},
    {0x1f, "IMMEDIATE_ACK", "ImmediateAck"},
    {0x30, "DATAGRAM", "Datagram"},
    {0x9f81a6, "OBSERVED_IPV_4_ADDR", "ObservedIpv4Addr"},
    {0x9f81a7, "OBSERVED_IPV_6_ADDR", "ObservedIpv6Addr"},
    {0x3e, "PATH_ACK", "PathAck"},
    {0x3f, "PATH_ACK_ECN", "PathAckEcn"},
    {0x3e75, "PATH_ABANDON", "PathAbandon"},
    {0x3e76, "PATH_STATUS_BACKUP", "PathStatusBackup"},
    {0x3e77, "PATH_STATUS_AVAILABLE", "PathStatusAvailable"},
    {0x3e78, "PATH_NEW_CONNECTION_ID", "PathNewConnectionId"},
    {0x3e79, "PATH_RETIRE_CONNECTION_ID", "PathRetireConnectionId"},
    {0x3e7a, "MAX_PATH_ID", "MaxPathId"},
    {0x3e7b, "PATHS_BLOCKED", "PathsBlocked"},
    {0x3e7c, "PATH_CIDS_BLOCKED", "PathCidsBlocked"},
    {0x3d7f90, "ADD_IPV_4_ADDRESS", "AddIpv4Address"},
    {0x3d7f91, "ADD_IPV_6_ADDRESS", "AddIpv6Address"},
    {0x3d7f92, "REACH_OUT_AT_IPV_4", "ReachOutAtIpv4"},
    {0x3d7f93, "REACH_OUT_AT_IPV_6", "ReachOutAtIpv6"},
    {0x3d7f94, "REMOVE_ADDRESS", "RemoveAddress"},
}};

}  // namespace

// Gives nullopt for a code outside the ranges and cases below, leaving the caller to decide what
// an unknown frame means.
std::optional<FrameType> FrameType::from_code(uint64_t code) {
  if (code < 0x08) return of(Kind(code));
  if (code <= 0x0f) return stream(uint8_t(code));
  // Kinds lag the codes here because the eight STREAM codes share one kind. Code 0x1e becomes 14
  // places past MaxData (9), which is 23, HandshakeDone.
  if (code <= 0x1e) return of(Kind(code - 0x10 + uint64_t(K::MaxData)));
  switch (code) {
    case 0x1f: return IMMEDIATE_ACK;
    case 0x30: return datagram(false);
    case 0x31: return datagram(true);
    case 0x3e: return PATH_ACK;
    case 0x3f: return PATH_ACK_ECN;
    // ACK_FREQUENCY sits before IMMEDIATE_ACK in the table although its code is higher, so neither
    // can join the run above.
    case 0xaf: return ACK_FREQUENCY;
    case 0x9f81a6: return OBSERVED_IPV4_ADDR;
    case 0x9f81a7: return OBSERVED_IPV6_ADDR;
    default: break;
  }
  // Code 0x3e77 is two past the start of the run, giving PathStatusAvailable. Inserting a kind
  // inside this run shifts the later ones.
  if (code >= 0x3e75 && code <= 0x3e7c) return of(Kind(code - 0x3e75 + uint64_t(K::PathAbandon)));
  if (code >= 0x3d7f90 && code <= 0x3d7f94) return of(Kind(code - 0x3d7f90 + uint64_t(K::AddIpv4Address)));
  return std::nullopt;
}

uint64_t FrameType::code() const {
  // The table holds just the lowest code of these two kinds; using it would lose the flag bits.
  if (kind == K::Stream || kind == K::Datagram) return info;
  return kKinds[std::size_t(kind)].code;
}

std::string_view FrameType::name() const { return kKinds[std::size_t(kind)].name; }

std::string FrameType::debug() const {
  auto d = kKinds[std::size_t(kind)].debug;
  if (kind == K::Stream) return fmt::format("Stream(StreamInfo({}))", info);
  if (kind == K::Datagram) return fmt::format("Datagram(DatagramInfo({}))", info);
  return std::string(d);
}

}  // namespace velk_proto
