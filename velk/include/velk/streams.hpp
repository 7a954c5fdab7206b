#pragma once
// The two halves of a QUIC stream. A send half that goes away unfinished finishes its stream (or
// resets it with the peer's code when the peer stopped it); a receive half that goes away before
// the end stops its stream with code 0. Reads and writes are poll-style: a write that finds no
// room and a read that finds no data park the caller's waker until the stream can go on.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "common/bytes.hpp"
#include "velk/connection.hpp"

namespace velk {

class QuicSendStream {
 public:
  QuicSendStream(QuicConnection conn, StreamId id) : conn_(std::move(conn)), id_(id) {}
  QuicSendStream(QuicSendStream&& o) noexcept = default;
  QuicSendStream(const QuicSendStream&) = delete;
  ~QuicSendStream() { release(); }

  StreamId id() const { return id_; }
  const QuicConnection& connection() const { return conn_; }
  // The number of bytes taken (at most what the credit allows), pending, or the error.
  std::optional<std::expected<std::size_t, StreamWriteError>> poll_write(std::span<const uint8_t> data, const Waker& waker);
  std::expected<void, velk_proto::ClosedStream> finish();
  std::expected<void, velk_proto::ClosedStream> reset(wire::VarInt code);
  // The code of the peer's STOP_SENDING once it came, for a stream with nothing to write that must
  // still hear that the peer stopped it. Keeps no waker, so that such a stream costs its idle
  // connection nothing: a stop wakes the writer waiting on the stream and the tasks waiting for
  // the peer's streams of the stream's direction (QuicConnection::poll_accept_stream).
  std::optional<wire::VarInt> stopped() const;

 private:
  void release();
  bool zero_rtt_rejected() const { return false; }  // a server's streams are never rejected

  QuicConnection conn_;
  StreamId id_;
};

// One read: bytes at a stream offset, or the end of the stream.
struct Chunk {
  uint64_t offset = 0;
  common::Bytes bytes;
};
struct StreamEnd {};
using ReadOutcome = std::variant<Chunk, StreamEnd>;

class QuicRecvStream {
 public:
  QuicRecvStream(QuicConnection conn, StreamId id) : conn_(std::move(conn)), id_(id) {}
  QuicRecvStream(QuicRecvStream&& o) noexcept = default;
  QuicRecvStream(const QuicRecvStream&) = delete;
  ~QuicRecvStream() { release(); }

  StreamId id() const { return id_; }
  const QuicConnection& connection() const { return conn_; }
  // A chunk of at most `max_len` bytes, the end of the stream, pending, or the error. The end or
  // a reset is reported once; later reads report the end without locking.
  std::optional<std::expected<ReadOutcome, StreamReadError>> poll_read_chunk(std::size_t max_len, bool ordered, const Waker& waker);
  std::expected<void, velk_proto::ClosedStream> stop(wire::VarInt code);

 private:
  void release();

  QuicConnection conn_;
  StreamId id_;
  bool all_data_read_ = false;
};

// The halves of an accepted or opened stream: both for a bidirectional one.
inline std::pair<QuicSendStream, QuicRecvStream> bi_stream(OpenedStream s) {
  QuicConnection c2 = s.connection;
  return {QuicSendStream(std::move(s.connection), s.id), QuicRecvStream(std::move(c2), s.id)};
}
inline QuicSendStream send_stream(OpenedStream s) { return QuicSendStream(std::move(s.connection), s.id); }
inline QuicRecvStream recv_stream(OpenedStream s) { return QuicRecvStream(std::move(s.connection), s.id); }

}  // namespace velk
