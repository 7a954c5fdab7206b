#pragma once
// The HTTP/3 layer's QUIC transport over velk: a connection (accept bidirectional and
// unidirectional streams, open unidirectional streams, close), its send and receive streams.
// Each object holds its own counted handle of the velk connection, so the connection is only
// closed implicitly once everything built over it is gone. Every poll either completes at once or
// leaves the task's waker with velk (a wait slot kept across polls, or the stream's blocked
// reader or writer entry) and reports pending. The objects are polled by one task at a time and
// take no lock of their own.
//
// Codes and ids handed between the HTTP/3 layer and velk are 62-bit values: the HTTP/3 layer only
// passes its own constants and velk's ids are always smaller, so a larger one is a broken
// invariant that stops the process, never something a peer can cause.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "http3/transport.hpp"
#include "velk/connection.hpp"
#include "velk/streams.hpp"
#include "velk/wait.hpp"

namespace h3_velk {

using common::async::Waker;
namespace transport = http3::transport;

class H3SendStream final : public transport::SendStream {
 public:
  explicit H3SendStream(velk::QuicSendStream stream) : stream_(std::move(stream)) {}

  // Takes the buffer; a second one while the first is pending is refused with the internal error
  // "internal error in the http stack" (the first stays).
  std::expected<void, http3::StreamError> send_data(transport::WriteBuf buf) override;
  // Writes the header bytes, then the payload in a separate write, straight from the buffer.
  // Pending and errors leave the rest pending; nothing is written twice.
  transport::Poll<std::expected<void, http3::StreamError>> poll_ready(const Waker& waker) override;
  std::expected<void, http3::StreamError> poll_finish(const Waker& waker) override;
  void reset(uint64_t code) override;
  transport::Poll<uint64_t> poll_stopped(const Waker& waker) override;
  uint64_t send_id() const override;
  // Gives back the room of a write unless one is pending.
  void release_idle() override;

  // What send_data handed over and poll_ready has not written yet.
  const std::optional<transport::WriteBuf>& pending_write() const;
  // Whether the stream keeps the room of a write (a pending one or the last one's).
  bool holds_write_room() const { return pending_write_ != nullptr; }

 private:
  // In a box made by the first write and kept while the stream is busy (a stream's writes then
  // cost no allocation each), given back by release_idle: most streams of an idle connection
  // (the control stream, a quiet /signal stream) write nothing for their remaining life, and the
  // room for a write's header bytes is most of a stream's size.
  std::unique_ptr<std::optional<transport::WriteBuf>> pending_write_;
  velk::QuicSendStream stream_;
};

class H3RecvStream final : public transport::RecvStream {
 public:
  explicit H3RecvStream(velk::QuicRecvStream stream);

  // One whole chunk as velk hands it over (its offset dropped), none at the end of the stream.
  transport::Poll<std::expected<std::optional<common::Bytes>, http3::StreamError>> poll_data(const Waker& waker) override;
  void stop_sending(uint64_t code) override;
  uint64_t recv_id() const override { return stream_.id().value; }

 private:
  velk::QuicRecvStream stream_;
};

// A peer-opened bidirectional stream: an H3SendStream and an H3RecvStream over its halves.
using H3BidiStream = transport::BidiStream;

class H3QuicConnection final : public transport::Connection {
 public:
  explicit H3QuicConnection(velk::QuicConnection connection);

  transport::Poll<std::expected<H3BidiStream, http3::ConnectionError>> poll_accept_bidi(const Waker& waker) override;
  transport::Poll<std::expected<std::unique_ptr<transport::RecvStream>, http3::ConnectionError>> poll_accept_uni(
      const Waker& waker) override;
  // A new unidirectional stream; a failed connection comes back as a stream error holding it.
  transport::Poll<std::expected<std::unique_ptr<transport::SendStream>, http3::StreamError>> poll_open(const Waker& waker) override;
  // Application close with `code` and a copy of the reason bytes.
  void close(uint64_t code, std::span<const uint8_t> reason) override;
  // The payload of one received QUIC datagram (those that arrived before the end come first), or
  // the mapped connection error, again on every poll once the connection has ended.
  transport::Poll<std::expected<common::Bytes, http3::ConnectionError>> poll_datagram(const Waker& waker) override;
  std::unique_ptr<transport::DatagramSender> datagram_sender() override;

  const velk::QuicConnection& connection() const { return connection_; }

 private:
  // One registration per kind of wait, kept between polls; all of them wait on `connection_`,
  // which lives as long as they do, so none needs a handle of its own (nor the datagram reader a
  // record of its own). The server never opens bidirectional streams.
  velk::QuicConnection connection_;
  velk::WaitSlot incoming_bi_;
  velk::WaitSlot incoming_uni_;
  velk::WaitSlot incoming_datagram_;
  // Opens happen at the start (the control and grease streams) and nearly always at once: the
  // wait of one that has to wait goes into a box while it waits, not kept for the connection's
  // life.
  std::unique_ptr<velk::WaitSlot> outgoing_uni_;
};

}  // namespace h3_velk
