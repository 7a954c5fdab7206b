#pragma once
// The error kinds of the HTTP/3 layer.
//
// The first three are what the QUIC transport hands up (the binding maps its own errors onto
// them): a failure of the whole connection, of one stream, or of one datagram send. `Error` is
// what the HTTP/3 layer reports to its users: a protocol violation it answered itself (closing
// the connection, or resetting one stream, with an HTTP/3 code), or a transport failure.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace http3 {

// A type-erased error value of another layer, shown through its texts.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

// Wraps any value that has display() and debug().
template <typename E>
std::unique_ptr<const ErrorObject> make_error_object(E e) {
  struct Holder final : ErrorObject {
    explicit Holder(E v) : value(std::move(v)) {}
    std::string display() const override { return std::string(value.display()); }
    std::string debug() const override { return std::string(value.debug()); }
    E value;
  };
  return std::make_unique<const Holder>(std::move(e));
}

// Why the QUIC connection is unusable.
struct ConnectionError {
  // Closed with an application close carrying this code (the reason is not kept).
  struct ApplicationClose {
    uint64_t code = 0;
  };
  struct Timeout {};
  // Raised by the transport itself (a misuse of its interface).
  struct Internal {
    std::string text;
  };
  // Any other transport failure, shared by everyone who sees it.
  struct Undefined {
    std::shared_ptr<const ErrorObject> error;
  };
  using Kind = std::variant<ApplicationClose, Timeout, Internal, Undefined>;
  Kind kind;

  std::string display() const;
  std::string debug() const;
};

// Why one stream operation failed.
struct StreamError {
  struct Connection {
    ConnectionError error;
  };
  // The peer reset (our receive side) or stopped (our send side) the stream with this code.
  struct Terminated {
    uint64_t code = 0;
  };
  struct Other {
    std::unique_ptr<const ErrorObject> error;
  };
  using Kind = std::variant<Connection, Terminated, Other>;
  Kind kind;

  static StreamError connection(ConnectionError e) { return StreamError{Connection{std::move(e)}}; }
  std::string display() const;
  std::string debug() const;
};

// Why one datagram was not sent. Not available and too large drop only that datagram.
struct DatagramSendError {
  struct NotAvailable {};
  struct TooLarge {};
  struct Connection {
    ConnectionError error;
  };
  using Kind = std::variant<NotAvailable, TooLarge, Connection>;
  Kind kind;

  std::string display() const;
  std::string debug() const;
};

// An error of the HTTP/3 layer, about the whole connection or about one stream.
struct Error {
  // A violation we detected and answered: the connection closed with `code` and `reason`, or,
  // for a stream, its sending side reset and its receiving side stopped with `code`.
  struct Local {
    uint64_t code = 0;
    std::string reason;
    bool connection = true;
  };
  // The QUIC connection failed (or was closed by the peer).
  struct Transport {
    ConnectionError error;
  };
  // One stream failed at the transport (reset or stopped by the peer, or another stream error).
  struct Stream {
    StreamError error;
  };
  using Kind = std::variant<Local, Transport, Stream>;
  Kind kind;

  static Error local_connection(uint64_t code, std::string reason) { return Error{Local{code, std::move(reason), true}}; }
  static Error local_stream(uint64_t code, std::string reason) { return Error{Local{code, std::move(reason), false}}; }

  bool is_connection_level() const;
  // The peer closed the connection with H3_NO_ERROR: an orderly end, not a failure.
  bool is_peer_orderly_close() const;
  std::string display() const;
  std::string debug() const;
};

}  // namespace http3

template <>
struct fmt::formatter<http3::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const http3::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
