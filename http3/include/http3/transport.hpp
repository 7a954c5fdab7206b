#pragma once
// The QUIC transport the HTTP/3 layer runs over: one connection (accept bidirectional and
// unidirectional streams, open unidirectional streams, close), its streams and its datagrams.
// The binding to our QUIC stack implements these; the tests use an in-memory fake.
//
// Every poll takes the polling task's waker and returns none while it cannot complete (the
// waker is then registered and will be woken). One task at a time uses a connection and
// everything built over it; the HTTP/3 layer takes no lock and starts no thread.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "http3/error.hpp"

namespace http3::transport {

using common::async::Waker;

// The data handed over by one send: encoded bytes that precede any payload (a stream type, a
// frame header, or a whole frame without payload buffer) and, for DATA and HEADERS frames, the
// payload. The transport writes the header bytes first and the payload in a separate write, and
// never repeats a byte it has written.
struct WriteBuf {
  static constexpr std::size_t kHeaderCap = 64;
  std::array<uint8_t, kHeaderCap> header{};
  uint8_t pos = 0;  // header bytes [pos, end) are still to write
  uint8_t end = 0;
  std::optional<uint64_t> frame_type;  // the frame the bytes carry, if any
  common::Bytes payload;               // shrinks from the front as it is written

  // Appends to the header bytes; false (nothing appended) when they would not fit.
  bool put_header(std::span<const uint8_t> bytes);
  bool put_varint(uint64_t v);

  std::size_t remaining() const { return std::size_t(end - pos) + payload.size(); }
  // What the next write offers: the rest of the header bytes if any, else the payload.
  std::span<const uint8_t> next_chunk() const {
    if (pos < end) return {header.data() + pos, std::size_t(end - pos)};
    return payload.span();
  }
  // Records n bytes of next_chunk() as written.
  void advance(std::size_t n);
};

// A datagram as the HTTP/3 layer encodes it: the quarter stream id, then the payload.
struct EncodedDatagram {
  std::array<uint8_t, 8> header{};
  uint8_t header_len = 0;
  common::Bytes payload;
  std::size_t size() const { return header_len + payload.size(); }
};

template <typename T>
using Poll = std::optional<T>;

// The write loop of a send stream's poll_ready: offers `pending`'s next chunk to `write` until
// all of it is written, then clears it. `write(chunk)` returns none while the stream takes
// nothing (the waker registered), the number of bytes it took (at most the chunk), or an error;
// pending and errors leave the rest of the buffer pending, so nothing is written twice.
template <typename Write>
Poll<std::expected<void, StreamError>> write_pending(std::optional<WriteBuf>& pending, Write&& write) {
  while (pending && pending->remaining() != 0) {
    Poll<std::expected<std::size_t, StreamError>> r = write(pending->next_chunk());
    if (!r) return std::nullopt;
    if (!*r) return std::unexpected(std::move(r->error()));
    pending->advance(**r);
  }
  pending.reset();
  return std::expected<void, StreamError>{};
}

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Takes the buffer; writes nothing yet. While an earlier buffer is still pending this fails
  // with the connection error Internal "internal error in the http stack" (the new one is dropped).
  virtual std::expected<void, StreamError> send_data(WriteBuf buf) = 0;
  // Writes the pending buffer: ready once all of it is in the stream. Pending or an error leave
  // the rest of the buffer pending.
  virtual Poll<std::expected<void, StreamError>> poll_ready(const Waker& waker) = 0;
  // Ends the stream after what was written; never pending.
  virtual std::expected<void, StreamError> poll_finish(const Waker& waker) = 0;
  virtual void reset(uint64_t code) = 0;
  // The code of the peer's STOP_SENDING once it came, for a stream that has nothing to write but
  // must still hear that the peer stopped it. None until then; the stop wakes the task that waits
  // for the peer's streams of this stream's direction (Connection::poll_accept_bidi or
  // poll_accept_uni), or the waker. Ask after parking there: a stop in between wakes nobody.
  virtual Poll<uint64_t> poll_stopped(const Waker& waker) = 0;
  virtual uint64_t send_id() const = 0;
  // Gives back what the stream keeps for its next write, unless a write is pending: for an owner
  // whose stream has gone quiet (the next write may then allocate again).
  virtual void release_idle() {}
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // One chunk of any length, none at the end of the stream (everything read), or an error.
  virtual Poll<std::expected<std::optional<common::Bytes>, StreamError>> poll_data(const Waker& waker) = 0;
  virtual void stop_sending(uint64_t code) = 0;
  virtual uint64_t recv_id() const = 0;
};

// A peer-opened bidirectional stream: its two halves.
struct BidiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// The sending side of QUIC datagrams; never waits.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual std::expected<void, DatagramSendError> send(EncodedDatagram datagram) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Poll<std::expected<BidiStream, ConnectionError>> poll_accept_bidi(const Waker& waker) = 0;
  virtual Poll<std::expected<std::unique_ptr<RecvStream>, ConnectionError>> poll_accept_uni(const Waker& waker) = 0;
  // Opens a unidirectional stream.
  virtual Poll<std::expected<std::unique_ptr<SendStream>, StreamError>> poll_open(const Waker& waker) = 0;
  // Closes the connection with an application close.
  virtual void close(uint64_t code, std::span<const uint8_t> reason) = 0;
  // The payload of the next received QUIC datagram. The connection keeps the one wait for it:
  // one reader at a time (the HTTP/3 layer's datagram reader) polls it.
  virtual Poll<std::expected<common::Bytes, ConnectionError>> poll_datagram(const Waker& waker) = 0;
  // The sending side of datagrams, over its own handle of the connection.
  virtual std::unique_ptr<DatagramSender> datagram_sender() = 0;
};

}  // namespace http3::transport
