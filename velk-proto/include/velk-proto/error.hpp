#pragma once
// The error vocabulary of the protocol core: transport error codes, the error that closes a
// connection, the close frames as close reasons, why a connection ended, and the path, NAT
// traversal, stream and crypto-glue errors. All plain values with fixed texts.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "velk-proto/frame_type.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

// A QUIC transport error code. Always a `VarInt` value when it goes on the wire.
struct TransportErrorCode {
  uint64_t value = 0;

  constexpr TransportErrorCode() = default;
  constexpr explicit TransportErrorCode(uint64_t v) : value(v) {}
  constexpr explicit TransportErrorCode(wire::VarInt v) : value(v.into_inner()) {}

  static const TransportErrorCode NO_ERROR, INTERNAL_ERROR, CONNECTION_REFUSED, FLOW_CONTROL_ERROR,
      STREAM_LIMIT_ERROR, STREAM_STATE_ERROR, FINAL_SIZE_ERROR, FRAME_ENCODING_ERROR, TRANSPORT_PARAMETER_ERROR,
      CONNECTION_ID_LIMIT_ERROR, PROTOCOL_VIOLATION, INVALID_TOKEN, APPLICATION_ERROR, CRYPTO_BUFFER_EXCEEDED,
      KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED, NO_VIABLE_PATH, APPLICATION_ABANDON_PATH, PATH_RESOURCE_LIMIT_REACHED,
      PATH_UNSTABLE_OR_POOR, NO_CID_AVAILABLE_FOR_PATH;

  // 0x100 + a TLS alert description.
  static constexpr TransportErrorCode crypto(uint8_t alert) { return TransportErrorCode(0x100 | uint64_t(alert)); }
  constexpr bool is_crypto() const { return value >= 0x100 && value <= 0x1ff; }

  // A code of 2^62 or more is a broken invariant here.
  wire::VarInt as_varint() const { return wire::VarInt::from_u64_unchecked(value); }
  static wire::DecodeResult<TransportErrorCode> decode(wire::Reader& r) {
    auto v = r.var_u64();
    if (!v) return std::unexpected(v.error());
    return TransportErrorCode(*v);
  }
  template <typename W>
  void encode(W& w) const { w.var_u64(value); }

  // The name of a named code ("KEY_UPDATE_ERROR"), empty otherwise.
  std::string_view name() const;
  // The description ("key update error", "the cryptographic handshake failed: error 40", "unknown error").
  std::string display() const;
  // The name, "Code::crypto(28)" or "Code(3e78)".
  std::string debug() const;

  constexpr auto operator<=>(const TransportErrorCode&) const = default;
};

inline constexpr TransportErrorCode TransportErrorCode::NO_ERROR{0x00};
inline constexpr TransportErrorCode TransportErrorCode::INTERNAL_ERROR{0x01};
inline constexpr TransportErrorCode TransportErrorCode::CONNECTION_REFUSED{0x02};
inline constexpr TransportErrorCode TransportErrorCode::FLOW_CONTROL_ERROR{0x03};
inline constexpr TransportErrorCode TransportErrorCode::STREAM_LIMIT_ERROR{0x04};
inline constexpr TransportErrorCode TransportErrorCode::STREAM_STATE_ERROR{0x05};
inline constexpr TransportErrorCode TransportErrorCode::FINAL_SIZE_ERROR{0x06};
inline constexpr TransportErrorCode TransportErrorCode::FRAME_ENCODING_ERROR{0x07};
inline constexpr TransportErrorCode TransportErrorCode::TRANSPORT_PARAMETER_ERROR{0x08};
inline constexpr TransportErrorCode TransportErrorCode::CONNECTION_ID_LIMIT_ERROR{0x09};
inline constexpr TransportErrorCode TransportErrorCode::PROTOCOL_VIOLATION{0x0a};
inline constexpr TransportErrorCode TransportErrorCode::INVALID_TOKEN{0x0b};
inline constexpr TransportErrorCode TransportErrorCode::APPLICATION_ERROR{0x0c};
inline constexpr TransportErrorCode TransportErrorCode::CRYPTO_BUFFER_EXCEEDED{0x0d};
inline constexpr TransportErrorCode TransportErrorCode::KEY_UPDATE_ERROR{0x0e};
inline constexpr TransportErrorCode TransportErrorCode::AEAD_LIMIT_REACHED{0x0f};
inline constexpr TransportErrorCode TransportErrorCode::NO_VIABLE_PATH{0x10};
inline constexpr TransportErrorCode TransportErrorCode::APPLICATION_ABANDON_PATH{0x3e};
inline constexpr TransportErrorCode TransportErrorCode::PATH_RESOURCE_LIMIT_REACHED{0x3e75};
inline constexpr TransportErrorCode TransportErrorCode::PATH_UNSTABLE_OR_POOR{0x3e76};
inline constexpr TransportErrorCode TransportErrorCode::NO_CID_AVAILABLE_FOR_PATH{0x3e77};

// Which frame an error or a CONNECTION_CLOSE refers to: none, an unknown wire code, or a known kind.
struct MaybeFrameType {
  enum class Form : uint8_t { None, Unknown, Known };
  Form form = Form::None;
  uint64_t unknown_code = 0;  // Form::Unknown
  FrameType known{};          // Form::Known

  constexpr MaybeFrameType() = default;
  constexpr MaybeFrameType(FrameType t) : form(Form::Known), known(t) {}
  static constexpr MaybeFrameType none() { return {}; }
  static constexpr MaybeFrameType unknown(uint64_t code) {
    MaybeFrameType m;
    m.form = Form::Unknown;
    m.unknown_code = code;
    return m;
  }
  // The frame-type field of a received CONNECTION_CLOSE: 0 is none, a known code its kind.
  static MaybeFrameType from_code(uint64_t code);

  constexpr bool is_none() const { return form == Form::None; }
  constexpr bool is_unknown() const { return form == Form::Unknown; }
  constexpr bool is_known() const { return form == Form::Known; }
  constexpr std::optional<FrameType> frame_type() const { return is_known() ? std::optional(known) : std::nullopt; }
  // The wire value: 0 for none.
  uint64_t code() const { return is_none() ? 0 : is_unknown() ? unknown_code : known.code(); }
  std::size_t size() const { return wire::VarInt::size_of(code()); }

  // "None", "UNKNOWN(05)" or the frame's wire name.
  std::string display() const;
  // "None", "Unknown(05)", "Known(Stream(StreamInfo(10)))".
  std::string debug() const;

  constexpr bool operator==(const MaybeFrameType& o) const {
    return form == o.form && (form != Form::Unknown || unknown_code == o.unknown_code) && (form != Form::Known || known == o.known);
  }
};

// The TLS library's error that caused a transport error (only for errors made from a TLS failure).
struct TlsError {
  int code = 0;          // the TLS library's error number
  std::string message;   // its text
  std::string debug() const;
};

// The error that ends a connection with CONNECTION_CLOSE.
struct TransportError {
  TransportErrorCode code;
  MaybeFrameType frame;
  std::string reason;
  std::shared_ptr<const TlsError> crypto;

  static TransportError from_code(TransportErrorCode code, std::string reason) {
    return TransportError{code, MaybeFrameType::none(), std::move(reason), nullptr};
  }
  // With the TLS alert in the code.
  static TransportError crypto_alert(uint8_t alert, std::string reason) {
    return from_code(TransportErrorCode::crypto(alert), std::move(reason));
  }
  static TransportError no_error(std::string r) { return from_code(TransportErrorCode::NO_ERROR, std::move(r)); }
  static TransportError internal_error(std::string r) { return from_code(TransportErrorCode::INTERNAL_ERROR, std::move(r)); }
  static TransportError connection_refused(std::string r) { return from_code(TransportErrorCode::CONNECTION_REFUSED, std::move(r)); }
  static TransportError flow_control_error(std::string r) { return from_code(TransportErrorCode::FLOW_CONTROL_ERROR, std::move(r)); }
  static TransportError stream_limit_error(std::string r) { return from_code(TransportErrorCode::STREAM_LIMIT_ERROR, std::move(r)); }
  static TransportError stream_state_error(std::string r) { return from_code(TransportErrorCode::STREAM_STATE_ERROR, std::move(r)); }
  static TransportError final_size_error(std::string r) { return from_code(TransportErrorCode::FINAL_SIZE_ERROR, std::move(r)); }
  static TransportError frame_encoding_error(std::string r) { return from_code(TransportErrorCode::FRAME_ENCODING_ERROR, std::move(r)); }
  static TransportError transport_parameter_error(std::string r) { return from_code(TransportErrorCode::TRANSPORT_PARAMETER_ERROR, std::move(r)); }
  static TransportError connection_id_limit_error(std::string r) { return from_code(TransportErrorCode::CONNECTION_ID_LIMIT_ERROR, std::move(r)); }
  static TransportError protocol_violation(std::string r) { return from_code(TransportErrorCode::PROTOCOL_VIOLATION, std::move(r)); }
  static TransportError invalid_token(std::string r) { return from_code(TransportErrorCode::INVALID_TOKEN, std::move(r)); }
  static TransportError application_error(std::string r) { return from_code(TransportErrorCode::APPLICATION_ERROR, std::move(r)); }
  static TransportError crypto_buffer_exceeded(std::string r) { return from_code(TransportErrorCode::CRYPTO_BUFFER_EXCEEDED, std::move(r)); }
  static TransportError key_update_error(std::string r) { return from_code(TransportErrorCode::KEY_UPDATE_ERROR, std::move(r)); }
  static TransportError aead_limit_reached(std::string r) { return from_code(TransportErrorCode::AEAD_LIMIT_REACHED, std::move(r)); }
  static TransportError no_viable_path(std::string r) { return from_code(TransportErrorCode::NO_VIABLE_PATH, std::move(r)); }
  static TransportError application_abandon_path(std::string r) { return from_code(TransportErrorCode::APPLICATION_ABANDON_PATH, std::move(r)); }
  static TransportError path_resource_limit_reached(std::string r) { return from_code(TransportErrorCode::PATH_RESOURCE_LIMIT_REACHED, std::move(r)); }
  static TransportError path_unstable_or_poor(std::string r) { return from_code(TransportErrorCode::PATH_UNSTABLE_OR_POOR, std::move(r)); }
  static TransportError no_cid_available_for_path(std::string r) { return from_code(TransportErrorCode::NO_CID_AVAILABLE_FOR_PATH, std::move(r)); }

  TransportError with_frame(MaybeFrameType f) && {
    frame = f;
    return std::move(*this);
  }

  // "<description>[ in <frame>][: <reason>]"
  std::string display() const;
  // `Error { code: .., frame: .., reason: "..", crypto: None }`
  std::string debug() const;

  // The TLS detail is not compared.
  bool operator==(const TransportError& o) const { return code == o.code && frame == o.frame && reason == o.reason; }
};

// A CONNECTION_CLOSE frame (0x1c), received or to send.
struct ConnectionClose {
  TransportErrorCode error_code;
  MaybeFrameType frame_type;
  common::Bytes reason;

  // The TLS detail is dropped.
  static ConnectionClose from_transport_error(const TransportError& e) {
    return ConnectionClose{e.code, e.frame, common::Bytes::copy_from(std::string_view(e.reason))};
  }
  // "<description>[: <reason>]"
  std::string display() const;
  std::string debug() const;
  bool operator==(const ConnectionClose&) const = default;
};

// An APPLICATION_CLOSE frame (0x1d): the application's own code.
struct ApplicationClose {
  wire::VarInt error_code;
  common::Bytes reason;

  // "<code>" or "<reason> (code <code>)"
  std::string display() const;
  std::string debug() const;
  bool operator==(const ApplicationClose&) const = default;
};

// The close frame a closing endpoint sends.
struct Close {
  std::variant<ConnectionClose, ApplicationClose> value;

  Close(ConnectionClose c) : value(std::move(c)) {}
  Close(ApplicationClose c) : value(std::move(c)) {}
  Close(const TransportError& e) : value(ConnectionClose::from_transport_error(e)) {}
  static Close from_error(const TransportError& e) { return Close(e); }
  static Close from_error(ConnectionClose c) { return Close(std::move(c)); }
  static Close from_error(ApplicationClose c) { return Close(std::move(c)); }

  bool is_application() const { return value.index() == 1; }
  const ConnectionClose* connection() const { return std::get_if<ConnectionClose>(&value); }
  const ApplicationClose* application() const { return std::get_if<ApplicationClose>(&value); }

  // CONNECTION_CLOSE or APPLICATION_CLOSE.
  FrameType frame_type() const { return is_application() ? FrameType::APPLICATION_CLOSE : FrameType::CONNECTION_CLOSE; }

  // Writes the frame, its reason cut so that the frame fits `max_len` bytes (an empty reason when
  // even that does not fit). Defined with the frame encoders.
  void encode(wire::SliceWriter& w, std::size_t max_len) const;
  void encode(std::vector<uint8_t>& out, std::size_t max_len) const;

  // The one-line summary: "CONNECTION_CLOSE error_code=<n> reason='<reason>'".
  std::string summary() const;
  std::string display() const;
  bool operator==(const Close&) const = default;
};

// Why a connection ended; handed to every waiter.
struct ConnectionError {
  struct VersionMismatch { bool operator==(const VersionMismatch&) const = default; };
  struct Reset { bool operator==(const Reset&) const = default; };
  struct TimedOut { bool operator==(const TimedOut&) const = default; };
  struct LocallyClosed { bool operator==(const LocallyClosed&) const = default; };
  struct CidsExhausted { bool operator==(const CidsExhausted&) const = default; };

  enum class Kind : uint8_t {
    VersionMismatch,
    TransportError,
    ConnectionClosed,
    ApplicationClosed,
    Reset,
    TimedOut,
    LocallyClosed,
    CidsExhausted,
  };
  using Value = std::variant<VersionMismatch, velk_proto::TransportError, ConnectionClose, ApplicationClose, Reset,
                             TimedOut, LocallyClosed, CidsExhausted>;
  Value value;

  ConnectionError(Value v) : value(std::move(v)) {}
  ConnectionError(velk_proto::TransportError e) : value(std::move(e)) {}
  ConnectionError(ConnectionClose c) : value(std::move(c)) {}
  ConnectionError(ApplicationClose c) : value(std::move(c)) {}
  static ConnectionError version_mismatch() { return Value(VersionMismatch{}); }
  static ConnectionError reset() { return Value(Reset{}); }
  static ConnectionError timed_out() { return Value(TimedOut{}); }
  static ConnectionError locally_closed() { return Value(LocallyClosed{}); }
  static ConnectionError cids_exhausted() { return Value(CidsExhausted{}); }

  Kind kind() const { return Kind(value.index()); }
  bool is(Kind k) const { return kind() == k; }
  const velk_proto::TransportError* transport_error() const { return std::get_if<velk_proto::TransportError>(&value); }
  const ConnectionClose* connection_closed() const { return std::get_if<ConnectionClose>(&value); }
  const ApplicationClose* application_closed() const { return std::get_if<ApplicationClose>(&value); }

  std::string display() const;
  // The kind's name, with its payload's debug form in parentheses.
  std::string debug() const;
  bool operator==(const ConnectionError&) const = default;
};

// Why a path could not be opened.
struct PathError {
  enum class Kind : uint8_t {
    MultipathNotNegotiated,
    ServerSideNotAllowed,
    MaxPathIdReached,
    RemoteCidsExhausted,
    ValidationFailed,
    InvalidRemoteAddress,
  };
  Kind kind;
  common::SocketAddr address;  // InvalidRemoteAddress: the refused address

  PathError(Kind k) : kind(k) {}
  static PathError invalid_remote_address(common::SocketAddr a) {
    PathError e(Kind::InvalidRemoteAddress);
    e.address = a;
    return e;
  }
  std::string_view display() const;
  std::string debug() const;
  bool operator==(const PathError& o) const { return kind == o.kind && (kind != Kind::InvalidRemoteAddress || address == o.address); }
};

// Why a path could not be closed.
struct ClosePathError {
  enum class Kind : uint8_t { MultipathNotNegotiated, ClosedPath, LastOpenPath };
  Kind kind;
  ClosePathError(Kind k) : kind(k) {}
  std::string_view display() const;
  std::string_view debug() const;
  bool operator==(const ClosePathError&) const = default;
};

// Errors of the NAT-traversal operations.
struct ZqNatTraversalError {
  enum class Kind : uint8_t {
    TooManyAddresses,
    WrongConnectionSide,
    NotNegotiated,
    NotEnoughAddresses,
    PathOpenFailed,
    AlreadyClosed,
  };
  Kind kind;
  std::optional<PathError> path_error;  // PathOpenFailed

  ZqNatTraversalError(Kind k) : kind(k) {}
  static ZqNatTraversalError path_open_failed(PathError e) {
    ZqNatTraversalError z(Kind::PathOpenFailed);
    z.path_error = e;
    return z;
  }
  std::string display() const;
  std::string debug() const;
  bool operator==(const ZqNatTraversalError&) const = default;
};

// A stream operation on a stream that is closed or unknown.
struct ClosedStream {
  std::string_view display() const { return "closed stream"; }
  std::string_view debug() const { return "ClosedStream { _private: () }"; }
  bool operator==(const ClosedStream&) const = default;
};

// Errors of the stream handles; their texts belong to the async layer.
struct StreamWriteError {
  enum class Kind : uint8_t { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };
  Kind kind;
  wire::VarInt code;                                 // Stopped: the peer's STOP_SENDING code
  std::optional<ConnectionError> connection;   // ConnectionLost
};
struct StreamReadError {
  enum class Kind : uint8_t { Reset, ConnectionLost, ClosedStream, ZeroRttRejected };
  Kind kind;
  wire::VarInt code;                                 // Reset: the peer's RESET_STREAM code
  std::optional<ConnectionError> connection;   // ConnectionLost
};

// A frame that could not be decoded; becomes FRAME_ENCODING_ERROR with the frame type and reason.
struct InvalidFrame {
  MaybeFrameType ty;
  std::string_view reason;  // "unexpected end", "invalid frame ID" or "malformed"

  TransportError to_transport_error() const {
    return TransportError::frame_encoding_error(std::string(reason)).with_frame(ty);
  }
  bool operator==(const InvalidFrame&) const = default;
};

// Errors of the crypto glue.
struct CryptoError {
  bool operator==(const CryptoError&) const = default;
};
// The crypto layer has no keys for a QUIC version.
struct UnsupportedVersion {
  bool operator==(const UnsupportedVersion&) const = default;
};
struct ExportKeyingMaterialError {
  bool operator==(const ExportKeyingMaterialError&) const = default;
};
struct NoInitialCipherSuite {
  bool specific = false;
  std::string_view display() const { return specific ? "invalid cipher suite specified" : "no initial cipher suite found"; }
  bool operator==(const NoInitialCipherSuite&) const = default;
};

}  // namespace velk_proto

// Display through fmt for the error values.
#define VELK_PROTO_DISPLAY_FORMATTER(T)                                               \
  template <>                                                                         \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                       \
    template <typename Ctx>                                                           \
    auto format(const T& v, Ctx& ctx) const {                                         \
      const auto& s = v.display();                                                    \
      return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);      \
    }                                                                                 \
  };

VELK_PROTO_DISPLAY_FORMATTER(velk_proto::TransportErrorCode)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::MaybeFrameType)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::TransportError)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::ConnectionClose)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::ApplicationClose)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::Close)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::ConnectionError)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::PathError)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::ClosePathError)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::ZqNatTraversalError)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::ClosedStream)
VELK_PROTO_DISPLAY_FORMATTER(velk_proto::NoInitialCipherSuite)
