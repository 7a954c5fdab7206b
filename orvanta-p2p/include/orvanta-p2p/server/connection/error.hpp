#pragma once
// Why one peer connection ended, on either transport: the close reason a connection record
// publishes to everyone waiting for its end, and the `error` field of the log lines about it.
// One reason goes to several waiters, so it can be cloned; payloads of the HTTP layers cannot be
// copied, so a clone keeps only their text (as an I/O error of kind Other).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "orvanta-p2p-proto/capsule.hpp"
#include "velk-proto/error.hpp"

namespace orvanta_p2p::server::connection {

// An owned, type-erased error of the HTTP/2 or HTTP/3 layer, shown through its texts only.
class ErrorBox {
 public:
  virtual ~ErrorBox() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};
using BoxedError = std::unique_ptr<const ErrorBox>;

// Boxes any value that has display() and debug().
template <typename E>
BoxedError box_error(E e) {
  struct Holder final : ErrorBox {
    explicit Holder(E v) : value(std::move(v)) {}
    std::string display() const override { return std::string(value.display()); }
    std::string debug() const override { return std::string(value.debug()); }
    E value;
  };
  return std::make_unique<const Holder>(std::move(e));
}

enum class IoErrorKind : uint8_t { Other, TimedOut, InvalidData, ConnectionReset, BrokenPipe, UnexpectedEof };

// A plain I/O error: what cloned payloads become.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::string display() const { return message; }
  // Custom { kind: Other, error: "text" }
  std::string debug() const;
};

// An error of the HTTP/3 layer: about one stream, or about the whole connection.
struct H3Error {
  enum class Scope : uint8_t { Stream, Connection };
  Scope scope = Scope::Connection;
  BoxedError error;
  std::string display() const { return error ? error->display() : std::string(); }
  // Stream(..) or Connection(..)
  std::string debug() const;
};

struct PeerConnectionError {
  struct StreamError {
    BoxedError error;
  };
  struct H3Connection {
    BoxedError error;
  };
  struct ConnectionClosed {};
  // Not raised by any driver (they drop malformed signalling bytes instead); kept for completeness.
  struct CapsuleDecode {
    orvanta_p2p_proto::PeerCapsuleDecodeError error;
  };
  struct Superseded {};
  struct SignalClaimTimeout {};
  struct H3Build {
    BoxedError error;
  };
  struct H2Build {
    BoxedError error;
  };
  struct PeerIdentityMissing {};
  // Its peer proved its key, and the connection limit had no place for it then.
  struct NoRoomAmongConnections {};
  struct Quic {
    velk_proto::ConnectionError error;
  };
  // The kind name keeps the established (misspelt) form that logs and tools match on.
  struct EndpoingDriverFutureDropped {};

  using Kind = std::variant<StreamError, H3Connection, ConnectionClosed, CapsuleDecode, Superseded, SignalClaimTimeout, H3Build,
                            H2Build, PeerIdentityMissing, NoRoomAmongConnections, Quic, EndpoingDriverFutureDropped>;
  Kind kind;

  PeerConnectionError(Kind k) : kind(std::move(k)) {}
  template <typename K, typename... A>
  explicit PeerConnectionError(std::in_place_type_t<K> t, A&&... a) : kind(t, std::forward<A>(a)...) {}
  PeerConnectionError(PeerConnectionError&&) noexcept = default;
  PeerConnectionError& operator=(PeerConnectionError&&) noexcept = default;

  // An independent copy; boxed payloads become I/O errors carrying their Display text.
  PeerConnectionError clone() const;
  // Connection-level errors become H3Connection, stream-level ones StreamError (the whole error).
  static PeerConnectionError from_h3(H3Error e);

  std::string display() const;
  // What the Display leaves out: the layer's own error that H2Build and H3Build carry (for a
  // connection that ended in the TLS layer, the alert sent or received). None for the other
  // kinds, whose Display shows all they have.
  std::optional<std::string> cause() const;
  // The kind's name, with the payload's debug form in parentheses for kinds that have one.
  std::string debug() const;
  // For CapsuleDecode its decode error (whose own source is the MASQUE error); none otherwise.
  const orvanta_p2p_proto::PeerCapsuleDecodeError* source() const {
    auto* c = std::get_if<CapsuleDecode>(&kind);
    return c ? &c->error : nullptr;
  }
  template <typename K>
  bool is() const { return std::holds_alternative<K>(kind); }
};

}  // namespace orvanta_p2p::server::connection

template <>
struct fmt::formatter<orvanta_p2p::server::connection::PeerConnectionError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p::server::connection::PeerConnectionError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
