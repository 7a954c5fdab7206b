#pragma once
// Decoded QUIC frames and the iterator over a packet's payload.
//
// Byte fields (`data`, `token`, `reason`) are slices of the payload buffer: decoding copies no
// payload bytes and allocates nothing, except for ACK frames with more disjoint ranges than the
// range set holds inline.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/frame_type.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/range_set.hpp"
#include "velk-proto/token.hpp"
#include "velk-proto/stream_id.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

// ECN counts of ACK_ECN and PATH_ACK_ECN.
struct EcnCounts {
  uint64_t ect0 = 0;
  uint64_t ect1 = 0;
  uint64_t ce = 0;
  bool operator==(const EcnCounts&) const = default;
};

namespace frame {

struct Padding {
  bool operator==(const Padding&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Ack {
  uint64_t largest = 0;
  uint64_t delay = 0;  // as sent, before the ack-delay exponent
  ArrayRangeSet ranges;
  std::optional<EcnCounts> ecn;
  bool operator==(const Ack&) const = default;
};
struct PathAck {
  PathId path_id;
  uint64_t largest = 0;
  uint64_t delay = 0;
  ArrayRangeSet ranges;
  std::optional<EcnCounts> ecn;
  bool operator==(const PathAck&) const = default;
};
struct ResetStream {
  StreamId id;
  wire::VarInt error_code;
  wire::VarInt final_offset;
  bool operator==(const ResetStream&) const = default;
};
struct StopSending {
  StreamId id;
  wire::VarInt error_code;
  bool operator==(const StopSending&) const = default;
};
struct Crypto {
  uint64_t offset = 0;
  common::Bytes data;
  bool operator==(const Crypto&) const = default;
};
struct NewToken {
  common::Bytes token;
  bool operator==(const NewToken&) const = default;
};
struct Stream {
  StreamId id;
  uint64_t offset = 0;
  bool fin = false;
  common::Bytes data;
  bool operator==(const Stream&) const = default;
};
struct MaxData {
  wire::VarInt value;
  bool operator==(const MaxData&) const = default;
};
struct MaxStreamData {
  StreamId id;
  uint64_t offset = 0;
  bool operator==(const MaxStreamData&) const = default;
};
struct MaxStreams {
  Dir dir = Dir::Bi;
  uint64_t count = 0;
  bool operator==(const MaxStreams&) const = default;
};
struct DataBlocked {
  uint64_t offset = 0;
  bool operator==(const DataBlocked&) const = default;
};
struct StreamDataBlocked {
  StreamId id;
  uint64_t offset = 0;
  bool operator==(const StreamDataBlocked&) const = default;
};
struct StreamsBlocked {
  Dir dir = Dir::Bi;
  uint64_t limit = 0;
  bool operator==(const StreamsBlocked&) const = default;
};
struct NewConnectionId {
  std::optional<PathId> path_id;  // the PATH_NEW_CONNECTION_ID form
  uint64_t sequence = 0;
  uint64_t retire_prior_to = 0;
  ConnectionId id;
  ResetToken reset_token;
  bool operator==(const NewConnectionId&) const = default;
};
struct RetireConnectionId {
  std::optional<PathId> path_id;  // the PATH_RETIRE_CONNECTION_ID form
  uint64_t sequence = 0;
  bool operator==(const RetireConnectionId&) const = default;
};
struct PathChallenge {
  uint64_t token = 0;
  bool operator==(const PathChallenge&) const = default;
};
struct PathResponse {
  uint64_t token = 0;
  bool operator==(const PathResponse&) const = default;
};
struct Datagram {
  common::Bytes data;
  bool operator==(const Datagram&) const = default;
};
struct AckFrequency {
  wire::VarInt sequence;
  wire::VarInt ack_eliciting_threshold;
  wire::VarInt request_max_ack_delay;  // microseconds
  wire::VarInt reordering_threshold;
  bool operator==(const AckFrequency&) const = default;
};
struct ImmediateAck {
  bool operator==(const ImmediateAck&) const = default;
};
struct HandshakeDone {
  bool operator==(const HandshakeDone&) const = default;
};
struct ObservedAddr {
  wire::VarInt seq_no;
  common::IpAddr ip;
  uint16_t port = 0;
  common::SocketAddr socket_addr() const { return common::SocketAddr(ip, port); }
  bool operator==(const ObservedAddr&) const = default;
};
struct PathAbandon {
  PathId path_id;
  TransportErrorCode error_code;
  bool operator==(const PathAbandon&) const = default;
};
struct PathStatusAvailable {
  PathId path_id;
  wire::VarInt status_seq_no;
  bool operator==(const PathStatusAvailable&) const = default;
};
struct PathStatusBackup {
  PathId path_id;
  wire::VarInt status_seq_no;
  bool operator==(const PathStatusBackup&) const = default;
};
struct MaxPathId {
  PathId value;
  bool operator==(const MaxPathId&) const = default;
};
// The peer's maximum path ID that blocks it.
struct PathsBlocked {
  PathId value;
  bool operator==(const PathsBlocked&) const = default;
};
struct PathCidsBlocked {
  PathId path_id;
  wire::VarInt next_seq;
  bool operator==(const PathCidsBlocked&) const = default;
};
struct AddAddress {
  wire::VarInt seq_no;
  common::IpAddr ip;
  uint16_t port = 0;
  common::SocketAddr socket_addr() const { return common::SocketAddr(ip, port); }
  bool operator==(const AddAddress&) const = default;
};
struct ReachOut {
  wire::VarInt round;
  common::IpAddr ip;
  uint16_t port = 0;
  common::SocketAddr socket_addr() const { return common::SocketAddr(ip, port); }
  bool operator==(const ReachOut&) const = default;
};
struct RemoveAddress {
  wire::VarInt seq_no;
  bool operator==(const RemoveAddress&) const = default;
};

}  // namespace frame

struct Frame {
  using Value = std::variant<frame::Padding, frame::Ping, frame::Ack, frame::PathAck, frame::ResetStream,
                             frame::StopSending, frame::Crypto, frame::NewToken, frame::Stream, frame::MaxData,
                             frame::MaxStreamData, frame::MaxStreams, frame::DataBlocked, frame::StreamDataBlocked,
                             frame::StreamsBlocked, frame::NewConnectionId, frame::RetireConnectionId,
                             frame::PathChallenge, frame::PathResponse, Close, frame::Datagram, frame::AckFrequency,
                             frame::ImmediateAck, frame::HandshakeDone, frame::ObservedAddr, frame::PathAbandon,
                             frame::PathStatusAvailable, frame::PathStatusBackup, frame::MaxPathId,
                             frame::PathsBlocked, frame::PathCidsBlocked, frame::AddAddress, frame::ReachOut,
                             frame::RemoveAddress>;
  Value value;

  template <typename T>
  Frame(T v) requires std::is_constructible_v<Value, T> : value(std::move(v)) {}

  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }

  // The kind reported for statistics, logs and errors (APPLICATION_CLOSE reports CONNECTION_CLOSE;
  // STREAM reports OFF only for a non-zero offset, never LEN).
  FrameType ty() const;
  // The one-line summary of the TRACE log.
  std::string display() const;
  std::string debug() const;

  bool operator==(const Frame&) const = default;
};

// Reads the frames of one decrypted payload in order. After an invalid frame the rest of the
// payload is dropped and the iterator ends.
class FrameIter {
 public:
  explicit FrameIter(common::Bytes payload) : bytes_(std::move(payload)) {}

  // None at the end; otherwise a frame or the reason the next frame could not be read.
  std::optional<std::expected<Frame, InvalidFrame>> next();
  // As `next`, with the frame written into the caller's `slot` (false at the end): a packet's
  // frames are read one after another into one place, and a STREAM frame is built where it
  // stays instead of being moved out through the results.
  std::expected<bool, InvalidFrame> read(Frame& slot);

  // Bytes not read yet.
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::expected<Frame, std::string_view> decode(FrameType ty, wire::Reader& r);
  // A STREAM frame read into `slot`; empty on success, else the reason it could not be read.
  std::string_view read_stream(FrameType ty, wire::Reader& r, Frame& slot);
  // The same for the frame at the current position, its type byte and fields read where they lie;
  // false (nothing changed) when it is cut short, for `read_stream` to name the fault. Kept apart
  // from `read_stream`, with the same checks: one reader for both costs 0.1 % of the
  // instructions of a bulk transfer, this being nearly every frame.
  bool read_stream_in_place(Frame& slot);

  common::Bytes bytes_;
  std::size_t pos_ = 0;
  MaybeFrameType last_ = MaybeFrameType::none();
};

}  // namespace velk_proto

template <>
struct fmt::formatter<velk_proto::Frame> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::Frame& f, Ctx& ctx) const {
    auto s = f.display();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
