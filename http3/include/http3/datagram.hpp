#pragma once
// HTTP datagrams: a QUIC datagram whose payload starts with the quarter stream id (the request
// stream's id divided by four) as a variable-length integer.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "http3/error.hpp"
#include "http3/transport.hpp"

namespace http3 {

namespace detail {
struct ConnShared;
}

struct HttpDatagram {
  uint64_t stream_id = 0;
  common::Bytes payload;
};

enum class DatagramDecodeError : uint8_t {
  Truncated,          // no complete quarter stream id
  QuarterIdTooLarge,  // 2^60 or more: no stream id can have it
};
std::string_view display(DatagramDecodeError e);

// Decodes without copying: the payload shares the datagram's storage.
std::expected<HttpDatagram, DatagramDecodeError> decode_datagram(common::Bytes datagram);
// The header piece carries the quarter stream id of `stream_id`, a client-initiated
// bidirectional stream id (any other is a broken invariant).
transport::EncodedDatagram encode_datagram(uint64_t stream_id, common::Bytes payload);

// Reads through the connection's own wait for datagrams (no block of its own): one reader of a
// connection at a time.
class DatagramReader {
 public:
  explicit DatagramReader(std::shared_ptr<detail::ConnShared> shared);
  DatagramReader(DatagramReader&&) noexcept;
  DatagramReader& operator=(DatagramReader&&) noexcept;
  ~DatagramReader();

  // The next HTTP datagram. One that cannot be decoded closes the connection with
  // H3_DATAGRAM_ERROR.
  std::optional<std::expected<HttpDatagram, Error>> poll_incoming(const common::async::Waker& waker);

 private:
  std::shared_ptr<detail::ConnShared> shared_;
};

class DatagramSender {
 public:
  DatagramSender(std::shared_ptr<detail::ConnShared> shared, std::unique_ptr<transport::DatagramSender> sender);
  DatagramSender(DatagramSender&&) noexcept;
  DatagramSender& operator=(DatagramSender&&) noexcept;
  ~DatagramSender();

  // Sends one HTTP datagram of the request stream `stream_id`; never waits. Not available while
  // the peer has not announced H3_DATAGRAM=1.
  std::expected<void, DatagramSendError> send(uint64_t stream_id, common::Bytes payload);

 private:
  std::shared_ptr<detail::ConnShared> shared_;
  std::unique_ptr<transport::DatagramSender> sender_;
};

}  // namespace http3
