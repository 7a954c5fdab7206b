/*
 * Renders transport codes, close frames and connection or path errors as text in two styles:
 * display() gives a readable phrase, while debug() spells out the structure with field names and
 * variant names. Larger errors are built from smaller ones, so a connection error adds a prefix or
 * wrapper and passes the work to the close or transport error it holds, which in turn asks its
 * code and frame type. Numeric transport codes are resolved through one static table. Close
 * reasons sent by the peer go through peer_reason() for display and through debug_bytes() for
 * debug output.
 */
#include "velk-proto/error.hpp"

#include "common/debug_fmt.hpp"
#include "common/peer_text.hpp"
#include "common/text.hpp"

namespace velk_proto {

namespace {

// Both views point at string literals, which live as long as the program, so a caller may keep a
// view taken from an entry.
struct NamedCode {
  uint64_t code;
  std::string_view name;
  std::string_view description;
};

// Entries are found by comparing `code`, not by position, so gaps such as the jump from 0x10 to
// 0x3e are fine and order has no effect. Codes must stay unique, because the first match wins.
constexpr NamedCode kNamed[] = {
    {0x00, "NO_ERROR", "the connection is being closed abruptly in the absence of any error"},
    {0x01, "INTERNAL_ERROR", "the endpoint encountered an internal error and cannot continue with the connection"},
    {0x02, "CONNECTION_REFUSED", "the server refused to accept a new connection"},
    {0x03, "FLOW_CONTROL_ERROR", "received more data than permitted in advertised data limits"},
    {0x04, "STREAM_LIMIT_ERROR",
     "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding stream type"},
    {0x05, "STREAM_STATE_ERROR", "received a frame for a stream that was not in a state that permitted that frame"},
    {0x06, "FINAL_SIZE_ERROR",
     "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already established"},
    {0x07, "FRAME_ENCODING_ERROR", "received a frame that was badly formatted"},
    {0x08, "TRANSPORT_PARAMETER_ERROR",
     "received transport parameters that were badly formatted, included an invalid value, was absent even though it is "
     "mandatory, was present though it is forbidden, or is otherwise in error"},
    {0x09, "CONNECTION_ID_LIMIT_ERROR",
     "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit"},
    {0x0a, "PROTOCOL_VIOLATION",
     "detected an error with protocol compliance that was not covered by more specific error codes"},
    {0x0b, "INVALID_TOKEN", "received an invalid Retry Token in a client Initial"},
    {0x0c, "APPLICATION_ERROR", "the application or application protocol caused the connection to be closed during the handshake"},
    {0x0d, "CRYPTO_BUFFER_EXCEEDED", "received more data in CRYPTO frames than can be buffered"},
    {0x0e, "KEY_UPDATE_ERROR", "key update error"},
    {0x0f, "AEAD_LIMIT_REACHED", "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm"},
    {0x10, "NO_VIABLE_PATH", "no viable network path exists"},
    {0x3e, "APPLICATION_ABANDON_PATH", "Path abandoned at the application's request"},
    {0x3e75, "PATH_RESOURCE_LIMIT_REACHED", "Path abandoned due to resource limitations in the transport"},
    {0x3e76, "PATH_UNSTABLE_OR_POOR", "Path abandoned due to unstable interfaces"},
    {0x3e77, "NO_CID_AVAILABLE_FOR_PATH", "Path abandoned due to no available connection IDs for the path"},
};

// Linear scan that returns a pointer into the static table, or nullptr when the code has no entry.
// Callers use the null result to move on to the crypto or plain numeric form.
const NamedCode* find_named(uint64_t code) {
  for (const auto& n : kNamed)
    if (n.code == code) return &n;
  return nullptr;
}

// A close reason the peer chose, as the displays show it: as text, and at most the length of one
// log value however long the peer made it.
std::string peer_reason(const common::Bytes& b) { return common::log::peer_text(common::utf8_lossy(b.as_string_view())); }

// b"text" with non-printable bytes as \xNN.
std::string debug_bytes(const common::Bytes& b) {
  std::string out = "b\"";
  // Reading each byte as unsigned keeps values from 0x80 up positive, so 0xff fails the printable
  // test below and prints as \xff rather than as a sign-extended number.
  for (uint8_t c : b) {
    switch (c) {
      // The quote and the backslash are escaped although they are printable; otherwise a quote in
      // the data would look like the end of the literal, and a typed "\n" like a real newline.
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Printable ASCII runs from 0x20 to 0x7e, so DEL (0x7f) is written in hex. Multi-byte
        // UTF-8 is not decoded: the two bytes of "é" come out as \xc3\xa9.
        if (c >= 0x20 && c < 0x7f) out += char(c);
        else fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

// An unlisted code gives an empty view, including a crypto code, so callers must be ready for
// that. The view refers to the static table and not to this object.
std::string_view TransportErrorCode::name() const {
  const NamedCode* n = find_named(value);
  return n ? n->name : std::string_view();
}

// The table is consulted first, then the crypto range, then a generic phrase that leaves the
// number out. For a crypto code the low byte is printed in decimal: a value ending in 0x28 reads
// "error 40".
std::string TransportErrorCode::display() const {
  if (const NamedCode* n = find_named(value)) return std::string(n->description);
  if (is_crypto()) return fmt::format("the cryptographic handshake failed: error {}", value & 0xff);
  return "unknown error";
}

// Follows the same order as display() but prints hex without a 0x prefix and keeps unlisted values
// visible. The low byte 0x28 of a crypto code gives "Code::crypto(28)", and a code that is neither
// listed nor crypto appears in full inside "Code(...)".
std::string TransportErrorCode::debug() const {
  if (const NamedCode* n = find_named(value)) return std::string(n->name);
  if (is_crypto()) return fmt::format("Code::crypto({:02x})", value & 0xff);
  return fmt::format("Code({:x})", value);
}

// Zero is taken to mean that no frame is named, and it must be tested before the lookup so that it
// never becomes a known or unknown type. A code the lookup rejects is kept in the result, so it
// can still be printed.
MaybeFrameType MaybeFrameType::from_code(uint64_t code) {
  if (code == 0) return none();
  if (auto t = FrameType::from_code(code)) return MaybeFrameType(*t);
  return unknown(code);
}

std::string MaybeFrameType::display() const {
  switch (form) {
    case Form::None: return "None";
    case Form::Unknown: return fmt::format("UNKNOWN({:02x})", unknown_code);
    // Leaves the switch so that `known` is read only in the Known form, after the other two forms
    // have returned.
    case Form::Known: break;
  }
  return std::string(known.name());
}

std::string MaybeFrameType::debug() const {
  switch (form) {
    case Form::None: return "None";
    // The width of 2 is a minimum: code 0x5 prints as 05, while 0x1234 prints in full as 1234.
    case Form::Unknown: return fmt::format("Unknown({:02x})", unknown_code);
    case Form::Known: break;
  }
  return fmt::format("Known({})", known.debug());
}

std::string TlsError::debug() const { return fmt::format("TlsError {{ code: {}, message: {} }}", code, common::debug_str(message)); }

// Builds "code in frame: reason" and drops the parts that are absent. Code 0x07 with unknown frame
// 0x42 and reason "short" reads "received a frame that was badly formatted in UNKNOWN(42): short".
std::string TransportError::display() const {
  std::string out = code.display();
  if (!frame.is_none()) {
    out += " in ";
    out += frame.display();
  }
  if (!reason.empty()) {
    out += ": ";
    out += reason;
  }
  return out;
}

std::string TransportError::debug() const {
  // `crypto` may be empty, so it is tested before it is dereferenced, and both arms are
  // std::string so the conditional has one type.
  return fmt::format("Error {{ code: {}, frame: {}, reason: {}, crypto: {} }}", code.debug(), frame.debug(),
                     common::debug_str(reason), crypto ? fmt::format("Some({})", crypto->debug()) : std::string("None"));
}

// The frame type is left out here and shows up only in debug(). An empty reason also drops the
// colon.
std::string ConnectionClose::display() const {
  std::string out = error_code.display();
  if (!reason.empty()) {
    out += ": ";
    out += peer_reason(reason);
  }
  return out;
}

std::string ConnectionClose::debug() const {
  return fmt::format("ConnectionClose {{ error_code: {}, frame_type: {}, reason: {} }}", error_code.debug(),
                     frame_type.debug(), debug_bytes(reason));
}

// Application codes have no entry in the transport table, so the bare number is printed. Code 7
// with no reason gives "7", and with reason "bye" it gives "bye (code 7)".
std::string ApplicationClose::display() const {
  if (reason.empty()) return fmt::format("{}", error_code);
  return fmt::format("{} (code {})", peer_reason(reason), error_code);
}

std::string ApplicationClose::debug() const {
  return fmt::format("ApplicationClose {{ error_code: {}, reason: {} }}", error_code, debug_bytes(reason));
}

// A close holds either a connection close or an application close, and a null connection() selects
// the second, which is then dereferenced without a test. The code stays numeric in both cases, and
// the quotes remain when the reason is empty.
std::string Close::summary() const {
  if (const auto* c = connection())
    return fmt::format("CONNECTION_CLOSE error_code={} reason='{}'", c->error_code.value, peer_reason(c->reason));
  const auto* a = application();
  return fmt::format("CONNECTION_CLOSE error_code={} reason='{}'", a->error_code, peer_reason(a->reason));
}

std::string Close::display() const { return summary(); }

// Each case reads only the payload accessor that matches its own kind, and the result is
// dereferenced directly, so kind() and the stored payload must agree.
std::string ConnectionError::display() const {
  switch (kind()) {
    case Kind::VersionMismatch: return "peer doesn't implement any supported version";
    case Kind::TransportError: return transport_error()->display();
    case Kind::ConnectionClosed: return "aborted by peer: " + connection_closed()->display();
    case Kind::ApplicationClosed: return "closed by peer: " + application_closed()->display();
    case Kind::Reset: return "reset by peer";
    case Kind::TimedOut: return "timed out";
    case Kind::LocallyClosed: return "closed";
    case Kind::CidsExhausted: return "CIDs exhausted";
  }
  // Reached only if the kind matches no case. Leaving out a default label lets a compiler with
  // switch warnings point out a newly added enumerator.
  return {};
}

std::string ConnectionError::debug() const {
  switch (kind()) {
    case Kind::VersionMismatch: return "VersionMismatch";
    case Kind::TransportError: return "TransportError(" + transport_error()->debug() + ")";
    case Kind::ConnectionClosed: return "ConnectionClosed(" + connection_closed()->debug() + ")";
    case Kind::ApplicationClosed: return "ApplicationClosed(" + application_closed()->debug() + ")";
    case Kind::Reset: return "Reset";
    case Kind::TimedOut: return "TimedOut";
    case Kind::LocallyClosed: return "LocallyClosed";
    case Kind::CidsExhausted: return "CidsExhausted";
  }
  return {};
}

// Returns views of literals, so nothing is allocated. The address of an InvalidRemoteAddress is
// not part of this text; debug() includes it and therefore has to build a string.
std::string_view PathError::display() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated: return "multipath extension not negotiated";
    case Kind::ServerSideNotAllowed: return "the server side may not open a path";
    case Kind::MaxPathIdReached: return "maximum number of concurrent paths reached";
    case Kind::RemoteCidsExhausted: return "remoted CIDs exhausted";
    case Kind::ValidationFailed: return "path validation failed";
    case Kind::InvalidRemoteAddress: return "invalid remote address";
  }
  return {};
}

std::string PathError::debug() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated: return "MultipathNotNegotiated";
    case Kind::ServerSideNotAllowed: return "ServerSideNotAllowed";
    case Kind::MaxPathIdReached: return "MaxPathIdReached";
    case Kind::RemoteCidsExhausted: return "RemoteCidsExhausted";
    case Kind::ValidationFailed: return "ValidationFailed";
    case Kind::InvalidRemoteAddress: return fmt::format("InvalidRemoteAddress({})", address);
  }
  return {};
}

// Every branch, here and in debug() below, yields a literal or an empty view, so the result
// outlives the error object.
std::string_view ClosePathError::display() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated: return "Multipath extension not negotiated";
    case Kind::ClosedPath: return "closed path";
    case Kind::LastOpenPath: return "last open path";
  }
  return {};
}

std::string_view ClosePathError::debug() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated: return "MultipathNotNegotiated";
    case Kind::ClosedPath: return "ClosedPath";
    case Kind::LastOpenPath: return "LastOpenPath";
  }
  return {};
}

std::string ZqNatTraversalError::display() const {
  switch (kind) {
    case Kind::TooManyAddresses: return "Tried to add too many addresses to their advertised set";
    case Kind::WrongConnectionSide: return "Not allowed for this endpoint's connection side";
    case Kind::NotNegotiated: return "zq's nat traversal was not negotiated";
    case Kind::NotEnoughAddresses: return "Not enough addresses";
    case Kind::PathOpenFailed:
      // The nested error is optional: with none, an empty view takes its place and only the
      // leading phrase remains.
      return fmt::format("Failed to establish paths {}", path_error ? path_error->display() : std::string_view());
    case Kind::AlreadyClosed: return "The connection is already closed";
  }
  return {};
}

std::string ZqNatTraversalError::debug() const {
  switch (kind) {
    case Kind::TooManyAddresses: return "TooManyAddresses";
    case Kind::WrongConnectionSide: return "WrongConnectionSide";
    case Kind::NotNegotiated: return "NotNegotiated";
    case Kind::NotEnoughAddresses: return "NotEnoughAddresses";
    // Nests the path error's own debug text, giving for example
    // "PathOpenFailed(ValidationFailed)", or "PathOpenFailed()" when none is stored.
    case Kind::PathOpenFailed: return fmt::format("PathOpenFailed({})", path_error ? path_error->debug() : std::string());
    case Kind::AlreadyClosed: return "AlreadyClosed";
  }
  return {};
}

}  // namespace velk_proto
