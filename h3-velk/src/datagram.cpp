// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "h3-velk/datagram.hpp"

#include <cstring>

#include "h3-velk/errors.hpp"

namespace h3_velk {

http3::transport::Poll<std::expected<common::Bytes, http3::ConnectionError>> H3DatagramReader::poll_incoming(
    const common::async::Waker& waker) {
  auto r = connection_.poll_read_datagram(slot_, waker);
  if (!r) return std::nullopt;
  slot_.reset();
  if (!*r) return std::unexpected(h3_map_connection_error(r->error()));
  return std::move(**r);
}

std::expected<void, http3::DatagramSendError> H3DatagramSender::send(http3::transport::EncodedDatagram datagram) {
  // One copy: the quarter stream id and the payload side by side in a buffer of the exact length.
  auto buf = common::BytesMut::with_capacity(datagram.size());
  buf.extend(std::span<const uint8_t>(datagram.header.data(), datagram.header_len));
  buf.extend(datagram.payload.span());
  auto r = connection_.send_datagram(std::move(buf).freeze());
  if (!r) return std::unexpected(h3_map_datagram_send_error(r.error()));
  return {};
}

}  // namespace h3_velk
