#pragma once
// The datagram side of the HTTP/3 layer's QUIC transport over velk: a reader of received QUIC
// datagrams and a sender that never waits. Each holds its own handle of the connection.
#include <expected>

#include "http3/transport.hpp"
#include "velk/connection.hpp"
#include "velk/wait.hpp"

namespace h3_velk {

class H3DatagramReader final : public http3::transport::DatagramReader {
 public:
  explicit H3DatagramReader(velk::QuicConnection connection) : connection_(std::move(connection)) {}
  // The payload of one received QUIC datagram (those that arrived before the end come first), or
  // the mapped connection error, again on every poll once the connection has ended.
  http3::transport::Poll<std::expected<common::Bytes, http3::ConnectionError>> poll_incoming(
      const common::async::Waker& waker) override;

 private:
  velk::QuicConnection connection_;
  velk::WaitSlot slot_;
};

class H3DatagramSender final : public http3::transport::DatagramSender {
 public:
  explicit H3DatagramSender(velk::QuicConnection connection) : connection_(std::move(connection)) {}
  // Copies the encoded datagram once, into a buffer of exactly its length, and queues it. Not
  // available and too large drop only this datagram and close nothing.
  std::expected<void, http3::DatagramSendError> send(http3::transport::EncodedDatagram datagram) override;

 private:
  velk::QuicConnection connection_;
};

}  // namespace h3_velk
