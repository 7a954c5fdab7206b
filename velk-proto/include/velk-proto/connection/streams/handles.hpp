#pragma once
// Short-lived views through which the application reads, stops, writes, finishes and resets one
// stream, each used under the connection's lock.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "velk-proto/connection/assembler.hpp"
#include "velk-proto/connection/retransmits.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "velk-proto/error.hpp"

namespace velk_proto::connection::streams {

enum class ReadStartError : uint8_t { ClosedStream, OrderedAfterUnordered };
std::string_view display(ReadStartError e);

struct ChunkReadError {
  enum class Kind : uint8_t { Blocked, Reset };
  Kind kind = Kind::Blocked;
  wire::VarInt error_code;  // Reset
  static ChunkReadError blocked() { return {Kind::Blocked, wire::VarInt()}; }
  static ChunkReadError reset(wire::VarInt code) { return {Kind::Reset, code}; }
  bool operator==(const ChunkReadError&) const = default;
};

struct SendWriteError {
  enum class Kind : uint8_t { Blocked, Stopped, ClosedStream };
  Kind kind = Kind::Blocked;
  wire::VarInt error_code;  // Stopped
  static SendWriteError blocked() { return {Kind::Blocked, wire::VarInt()}; }
  static SendWriteError stopped(wire::VarInt code) { return {Kind::Stopped, code}; }
  static SendWriteError closed_stream() { return {Kind::ClosedStream, wire::VarInt()}; }
  bool operator==(const SendWriteError&) const = default;
};

struct SendFinishError {
  enum class Kind : uint8_t { Stopped, ClosedStream };
  Kind kind = Kind::ClosedStream;
  wire::VarInt error_code;  // Stopped
  static SendFinishError stopped(wire::VarInt code) { return {Kind::Stopped, code}; }
  static SendFinishError closed_stream() { return {Kind::ClosedStream, wire::VarInt()}; }
  bool operator==(const SendFinishError&) const = default;
};

// The reader of one read. Finalized when destroyed if not before.
class ReadChunks {
 public:
  ReadChunks(ReadChunks&& o) noexcept;
  ReadChunks& operator=(ReadChunks&&) = delete;
  ReadChunks(const ReadChunks&) = delete;
  ~ReadChunks();

  // A chunk of at most max_len bytes; none when the stream is finished.
  std::expected<std::optional<Chunk>, ChunkReadError> next(std::size_t max_len);
  // Ends the read; true when a frame now waits that is worth a packet of its own (wake the
  // driver; credit the peer is not short of waits for the next packet). Later calls: false.
  bool finalize();

 private:
  friend class RecvStream;
  enum class Phase : uint8_t { Readable, Reset, Finished, Finalized };
  ReadChunks(StreamsState& state, Retransmits& pending, StreamId id, bool ordered, StreamsState::RecvSlot record)
      : state_(&state), pending_(&pending), id_(id), ordered_(ordered), record_(std::move(record)) {}

  StreamsState* state_;
  Retransmits* pending_;
  StreamId id_;
  bool ordered_;
  uint64_t read_ = 0;
  Phase phase_ = Phase::Readable;
  wire::VarInt reset_code_;
  StreamsState::RecvSlot record_;  // Readable only
};

class RecvStream {
 public:
  RecvStream(StreamsState& state, Retransmits& pending, StreamId id) : state_(state), pending_(pending), id_(id) {}

  std::expected<ReadChunks, ReadStartError> read(bool ordered);
  // Stops receiving: the unread data is dropped and its credit returned; STOP_SENDING is queued.
  // True on success when a frame now waits that is worth a packet of its own.
  std::expected<bool, ClosedStream> stop(wire::VarInt error_code);

 private:
  StreamsState& state_;
  Retransmits& pending_;
  StreamId id_;
};

class SendStream {
 public:
  // conn_open: the connection is in Handshake or Established.
  SendStream(StreamsState& state, Retransmits& pending, bool conn_open, StreamId id)
      : state_(state), pending_(pending), conn_open_(conn_open), id_(id) {}

  std::expected<std::size_t, SendWriteError> write(std::span<const uint8_t> data);
  // The same for shared bytes, which the stream keeps without copying: a prefix of `data` as long
  // as the returned count is taken.
  std::expected<std::size_t, SendWriteError> write_bytes(const common::Bytes& data);
  std::expected<void, SendFinishError> finish();
  std::expected<void, ClosedStream> reset(wire::VarInt error_code);
  // Orders this stream among the streams with data to send (higher first).
  std::expected<void, ClosedStream> set_priority(int32_t priority);

 private:
  // The common checks and accounting of a write of `len` bytes; `append` stores the first n.
  template <typename Append>
  std::expected<std::size_t, SendWriteError> write_with(std::size_t len, Append&& append);

  StreamsState& state_;
  Retransmits& pending_;
  bool conn_open_;
  StreamId id_;
};

}  // namespace velk_proto::connection::streams
