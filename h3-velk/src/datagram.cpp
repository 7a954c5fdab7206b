// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "h3-velk/datagram.hpp"

#include <cstring>

#include "h3-velk/errors.hpp"

namespace h3_velk {

std::expected<void, http3::DatagramSendError> H3DatagramSender::send(http3::transport::EncodedDatagram datagram) {
  const std::span<const uint8_t> header(datagram.header.data(), datagram.header_len);
  common::Bytes whole = std::move(datagram.payload);
  // A payload with room in front of it (a relayed one) takes the quarter stream id there; any
  // other is copied once, behind the quarter stream id, into a buffer of the exact length.
  if (!whole.try_prepend(header)) {
    auto buf = common::BytesMut::with_capacity(header.size() + whole.size());
    buf.extend(header);
    buf.extend(whole.span());
    whole = std::move(buf).freeze();
  }
  auto r = connection_.send_datagram(std::move(whole));
  if (!r) return std::unexpected(h3_map_datagram_send_error(r.error()));
  return {};
}

}  // namespace h3_velk
