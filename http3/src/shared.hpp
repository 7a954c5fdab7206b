#pragma once
// What the server connection shares with its request streams and datagram sides: the transport
// connection, the QPACK coders, the peer's settings, and the connection's first failure, which
// every later operation reports again.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/boxed_optional.hpp"
#include "http3/datagram.hpp"
#include "http3/error.hpp"
#include "http3/settings.hpp"
#include "http3/transport.hpp"
#include "qpack.hpp"

namespace http3::detail {

struct ConnShared {
  std::unique_ptr<transport::Connection> transport;
  QpackEncoder encoder;
  QpackDecoder decoder;
  // The peer's SETTINGS once they came.
  std::optional<PeerSettings> peer_settings_values;
  // Boxed: set once, when the connection fails or closes.
  common::BoxedOptional<std::variant<Error::Local, ConnectionError>> failure;

  explicit ConnShared(std::unique_ptr<transport::Connection> t) : transport(std::move(t)) {}

  // None until the peer's SETTINGS came.
  const PeerSettings* peer_settings() const { return peer_settings_values ? &*peer_settings_values : nullptr; }

  std::optional<Error> failed() const;
  // Closes the connection with an HTTP/3 code and reason and records it; after an earlier
  // failure only that failure is reported.
  Error close(uint64_t code, std::string reason);
  // Records that the QUIC connection failed.
  Error fail(ConnectionError e);
  // A transport stream error: an internal error closes the connection with H3_INTERNAL_ERROR and
  // its text; another connection error is recorded; the rest concern only the stream.
  Error stream_error(StreamError e);
};

// The next HTTP datagram of the connection; one that cannot be decoded closes the connection with
// H3_DATAGRAM_ERROR.
std::optional<std::expected<HttpDatagram, Error>> poll_http_datagram(ConnShared& shared, const common::async::Waker& waker);

}  // namespace http3::detail
