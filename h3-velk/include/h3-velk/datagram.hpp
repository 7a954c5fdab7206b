#pragma once
// The sending side of the HTTP/3 layer's QUIC datagrams over velk: never waits, and holds its own
// handle of the connection. Received datagrams are read through the connection
// (`H3QuicConnection::poll_datagram`).
#include <expected>

#include "http3/transport.hpp"
#include "velk/connection.hpp"
#include "velk/wait.hpp"

namespace h3_velk {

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
