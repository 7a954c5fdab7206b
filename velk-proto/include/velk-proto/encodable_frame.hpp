#pragma once
// Frames to send: a short-lived description of one frame, written straight into the packet buffer
// through a limited writer. Range sets are borrowed; CRYPTO, DATAGRAM and NEW_TOKEN hold a counted
// reference to their bytes. For STREAM only the frame header is written: the caller copies the
// stream bytes right after it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/frame.hpp"

namespace velk_proto {

// A range of a stream's bytes to send, [start, end), and whether it ends the stream.
struct StreamMeta {
  StreamId id;
  uint64_t start = 0;
  uint64_t end = 0;
  bool fin = false;
  bool operator==(const StreamMeta&) const = default;
};

struct EncodableFrame {
  // Acknowledged packet numbers of one path; the set must not be empty.
  struct PathAck {
    PathId path_id;
    const ArrayRangeSet* ranges = nullptr;
    uint64_t delay = 0;  // already in the wire's units
    std::optional<EcnCounts> ecn;
  };
  struct Ack {
    const ArrayRangeSet* ranges = nullptr;
    uint64_t delay = 0;
    std::optional<EcnCounts> ecn;
  };
  // The reason is cut so that the frame takes at most `max_len` bytes.
  struct Close {
    velk_proto::Close close;
    std::size_t max_len = 0;
  };
  struct Stream {
    StreamMeta meta;
    bool write_len = false;
  };
  using PathResponse = frame::PathResponse;
  using HandshakeDone = frame::HandshakeDone;
  using ReachOut = frame::ReachOut;
  using ObservedAddr = frame::ObservedAddr;
  using Ping = frame::Ping;
  using ImmediateAck = frame::ImmediateAck;
  using AckFrequency = frame::AckFrequency;
  using PathChallenge = frame::PathChallenge;
  using Crypto = frame::Crypto;
  using PathAbandon = frame::PathAbandon;
  using PathStatusAvailable = frame::PathStatusAvailable;
  using PathStatusBackup = frame::PathStatusBackup;
  using MaxPathId = frame::MaxPathId;
  using PathsBlocked = frame::PathsBlocked;
  using PathCidsBlocked = frame::PathCidsBlocked;
  using ResetStream = frame::ResetStream;
  using StopSending = frame::StopSending;
  using NewConnectionId = frame::NewConnectionId;
  using RetireConnectionId = frame::RetireConnectionId;
  using Datagram = frame::Datagram;
  using NewToken = frame::NewToken;
  using AddAddress = frame::AddAddress;
  using RemoveAddress = frame::RemoveAddress;
  using MaxData = frame::MaxData;
  using MaxStreamData = frame::MaxStreamData;
  using MaxStreams = frame::MaxStreams;
  using StreamsBlocked = frame::StreamsBlocked;

  using Value = std::variant<PathAck, Ack, Close, PathResponse, HandshakeDone, ReachOut, ObservedAddr, Ping, ImmediateAck,
                             AckFrequency, PathChallenge, Crypto, PathAbandon, PathStatusAvailable, PathStatusBackup,
                             MaxPathId, PathsBlocked, PathCidsBlocked, ResetStream, StopSending, NewConnectionId,
                             RetireConnectionId, Datagram, NewToken, AddAddress, RemoveAddress, Stream, MaxData,
                             MaxStreamData, MaxStreams, StreamsBlocked>;
  Value value;

  template <typename T>
  EncodableFrame(T v) requires std::is_constructible_v<Value, T> : value(std::move(v)) {}

  // Writes the frame. A frame that does not fit the writer, an empty ACK range set, or a value
  // beyond the `VarInt` range is a broken invariant: callers size frames to the room they have.
  void encode(wire::SliceWriter& w) const;
  // The exact kind written (STREAM with its OFF/LEN/FIN bits, DATAGRAM with a length).
  FrameType frame_type() const;
  // Whether the frame makes its packet ack-eliciting (all but ACK, PATH_ACK and close frames).
  bool is_ack_eliciting() const;
  // The one-line summary of the TRACE log.
  std::string display() const;
};

}  // namespace velk_proto

template <>
struct fmt::formatter<velk_proto::EncodableFrame> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::EncodableFrame& f, Ctx& ctx) const {
    auto s = f.display();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
