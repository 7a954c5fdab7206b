/*
 * Converts between QUIC datagrams and HTTP datagrams, which put a varint holding the stream id
 * divided by 4 in front of the payload. Received ones go from the transport through
 * decode_datagram, and a failure on that path is recorded in the connection state that reader and
 * sender share. Sending first looks at the peer's settings in that state, then encodes and hands
 * over to the transport's sender.
 */
#include "http3/datagram.hpp"

#include "common/fatal.hpp"
#include "http3/codes.hpp"
#include "shared.hpp"
#include "wire/codec.hpp"
#include "wire.hpp"

namespace http3 {

namespace {
// A quarter stream id maps to a stream id below 2^62 only when it is below 2^60.
constexpr uint64_t kQuarterIdLimit = uint64_t{1} << 60;
}  // namespace

std::string_view display(DatagramDecodeError e) {
  switch (e) {
    case DatagramDecodeError::Truncated: return "HTTP datagram without a complete quarter stream id";
    case DatagramDecodeError::QuarterIdTooLarge: return "HTTP datagram with a quarter stream id of 2^60 or more";
  }
  return "invalid HTTP datagram";
}

// Takes the id off the front and keeps the rest, possibly empty, as payload: byte 0x01 followed by
// "a" gives stream id 4 and payload "a".
std::expected<HttpDatagram, DatagramDecodeError> decode_datagram(common::Bytes datagram) {
  std::span<const uint8_t> in = datagram.span();
  detail::VarIntReader r;
  auto q = r.feed(in);
  if (!q) return std::unexpected(DatagramDecodeError::Truncated);
  if (*q >= kQuarterIdLimit) return std::unexpected(DatagramDecodeError::QuarterIdTooLarge);
  // The reader shrank `in` past the varint, so the size difference is the varint's length.
  datagram.advance(datagram.size() - in.size());
  return HttpDatagram{*q * 4, std::move(datagram)};
}

transport::EncodedDatagram encode_datagram(uint64_t stream_id, common::Bytes payload) {
  // A multiple of 4 keeps the division exact; 6 would turn into 1 and name stream 4. The upper
  // bound keeps the varint within the 8 header bytes.
  if (stream_id % 4 != 0 || stream_id > wire::VarInt::MAX_VALUE) common::fatal("invalid stream id");
  transport::EncodedDatagram d;
  d.header_len = uint8_t(wire::encode_varint(stream_id / 4, d.header.data()));
  d.payload = std::move(payload);
  return d;
}

DatagramReader::DatagramReader(std::shared_ptr<detail::ConnShared> shared) : shared_(std::move(shared)) {}
DatagramReader::DatagramReader(DatagramReader&&) noexcept = default;
DatagramReader& DatagramReader::operator=(DatagramReader&&) noexcept = default;
DatagramReader::~DatagramReader() = default;

// A transport error is only recorded, while an undecodable datagram closes the whole connection.
// If a failure was recorded earlier, the caller gets that one instead.
std::optional<std::expected<HttpDatagram, Error>> detail::poll_http_datagram(ConnShared& shared, const common::async::Waker& waker) {
  auto r = shared.transport->poll_datagram(waker);
  if (!r) return std::nullopt;
  if (!*r) return std::unexpected(shared.fail(std::move(r->error())));
  auto d = decode_datagram(std::move(**r));
  if (!d) return std::unexpected(shared.close(code::H3_DATAGRAM_ERROR, std::string(display(d.error()))));
  return std::move(*d);
}

std::optional<std::expected<HttpDatagram, Error>> DatagramReader::poll_incoming(const common::async::Waker& waker) {
  return detail::poll_http_datagram(*shared_, waker);
}

DatagramSender::DatagramSender(std::shared_ptr<detail::ConnShared> shared, std::unique_ptr<transport::DatagramSender> sender)
    : shared_(std::move(shared)), sender_(std::move(sender)) {}
DatagramSender::DatagramSender(DatagramSender&&) noexcept = default;
DatagramSender& DatagramSender::operator=(DatagramSender&&) noexcept = default;
DatagramSender::~DatagramSender() = default;

std::expected<void, DatagramSendError> DatagramSender::send(uint64_t stream_id, common::Bytes payload) {
  // The peer takes HTTP datagrams only once its SETTINGS said so.
  if (const PeerSettings* peer = shared_->peer_settings(); !peer || !peer->h3_datagram) return std::unexpected(DatagramSendError{DatagramSendError::NotAvailable{}});
  return sender_->send(encode_datagram(stream_id, std::move(payload)));
}

}  // namespace http3
