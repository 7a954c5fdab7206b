/*
 * Turns the error types into text and keeps a connection's first failure. The display texts are
 * for reading and name known codes, while the debug texts name the variant and show raw hex codes;
 * both descend into nested errors. The ConnShared methods at the end sort incoming errors: those
 * that concern the connection are stored in `failure`, and once it is set later ones are answered
 * with the stored one.
 */
#include "http3/error.hpp"

#include "common/debug_fmt.hpp"
#include "http3/codes.hpp"
#include "shared.hpp"

namespace http3 {

// The code may come from the peer, so any value can arrive; one without a name is printed in hex,
// 255 as 0xff.
std::string code_name(uint64_t code) {
  switch (code) {
    case code::H3_NO_ERROR: return "H3_NO_ERROR";
    case code::H3_GENERAL_PROTOCOL_ERROR: return "H3_GENERAL_PROTOCOL_ERROR";
    case code::H3_INTERNAL_ERROR: return "H3_INTERNAL_ERROR";
    case code::H3_STREAM_CREATION_ERROR: return "H3_STREAM_CREATION_ERROR";
    case code::H3_CLOSED_CRITICAL_STREAM: return "H3_CLOSED_CRITICAL_STREAM";
    case code::H3_FRAME_UNEXPECTED: return "H3_FRAME_UNEXPECTED";
    case code::H3_FRAME_ERROR: return "H3_FRAME_ERROR";
    case code::H3_EXCESSIVE_LOAD: return "H3_EXCESSIVE_LOAD";
    case code::H3_ID_ERROR: return "H3_ID_ERROR";
    case code::H3_SETTINGS_ERROR: return "H3_SETTINGS_ERROR";
    case code::H3_MISSING_SETTINGS: return "H3_MISSING_SETTINGS";
    case code::H3_REQUEST_REJECTED: return "H3_REQUEST_REJECTED";
    case code::H3_REQUEST_CANCELLED: return "H3_REQUEST_CANCELLED";
    case code::H3_REQUEST_INCOMPLETE: return "H3_REQUEST_INCOMPLETE";
    case code::H3_MESSAGE_ERROR: return "H3_MESSAGE_ERROR";
    case code::H3_CONNECT_ERROR: return "H3_CONNECT_ERROR";
    case code::H3_VERSION_FALLBACK: return "H3_VERSION_FALLBACK";
    case code::QPACK_DECOMPRESSION_FAILED: return "QPACK_DECOMPRESSION_FAILED";
    case code::QPACK_ENCODER_STREAM_ERROR: return "QPACK_ENCODER_STREAM_ERROR";
    case code::QPACK_DECODER_STREAM_ERROR: return "QPACK_DECODER_STREAM_ERROR";
    case code::H3_DATAGRAM_ERROR: return "H3_DATAGRAM_ERROR";
    default: return fmt::format("{:#x}", code);
  }
}

std::string frame_name(uint64_t type) {
  switch (type) {
    case frame_type::DATA: return "DATA";
    case frame_type::HEADERS: return "HEADERS";
    case frame_type::CANCEL_PUSH: return "CANCEL_PUSH";
    case frame_type::SETTINGS: return "SETTINGS";
    case frame_type::PUSH_PROMISE: return "PUSH_PROMISE";
    case frame_type::GOAWAY: return "GOAWAY";
    case frame_type::MAX_PUSH_ID: return "MAX_PUSH_ID";
    default: return fmt::format("{:#x}", type);
  }
}

// The visitor needs an overload for each alternative of `kind`, so a new alternative fails to
// compile until it gets a text here. The nested error of Undefined may be null and then has a
// fixed text.
std::string ConnectionError::display() const {
  struct V {
    std::string operator()(const ApplicationClose& a) const {
      return fmt::format("connection closed by the application with code {}", code_name(a.code));
    }
    std::string operator()(const Timeout&) const { return "connection timed out"; }
    std::string operator()(const Internal& i) const { return i.text; }
    std::string operator()(const Undefined& u) const { return u.error ? u.error->display() : std::string("undefined error"); }
  };
  return std::visit(V{}, kind);
}

// Keeps the number where display gives a name: a close with H3_NO_ERROR reads
// ApplicationClose(0x100) here. Internal text goes through debug_str first.
std::string ConnectionError::debug() const {
  struct V {
    std::string operator()(const ApplicationClose& a) const { return fmt::format("ApplicationClose({:#x})", a.code); }
    std::string operator()(const Timeout&) const { return "Timeout"; }
    std::string operator()(const Internal& i) const { return fmt::format("Internal({})", common::debug_str(i.text)); }
    std::string operator()(const Undefined& u) const { return fmt::format("Undefined({})", u.error ? u.error->debug() : std::string()); }
  };
  return std::visit(V{}, kind);
}

// A connection error that surfaced on a stream is shown without a prefix, so it reads the same as
// when the connection reports it.
std::string StreamError::display() const {
  struct V {
    std::string operator()(const Connection& c) const { return c.error.display(); }
    std::string operator()(const Terminated& t) const { return fmt::format("stream terminated by the peer with code {}", code_name(t.code)); }
    std::string operator()(const Other& o) const { return o.error ? o.error->display() : std::string("stream error"); }
  };
  return std::visit(V{}, kind);
}

// Nesting stays visible here: a timeout seen through a stream prints Connection(Timeout).
std::string StreamError::debug() const {
  struct V {
    std::string operator()(const Connection& c) const { return fmt::format("Connection({})", c.error.debug()); }
    std::string operator()(const Terminated& t) const { return fmt::format("Terminated({:#x})", t.code); }
    std::string operator()(const Other& o) const { return fmt::format("Other({})", o.error ? o.error->debug() : std::string()); }
  };
  return std::visit(V{}, kind);
}

std::string DatagramSendError::display() const {
  struct V {
    std::string operator()(const NotAvailable&) const { return "HTTP datagrams are not available on this connection"; }
    std::string operator()(const TooLarge&) const { return "datagram too large"; }
    std::string operator()(const Connection& c) const { return c.error.display(); }
  };
  return std::visit(V{}, kind);
}

std::string DatagramSendError::debug() const {
  struct V {
    std::string operator()(const NotAvailable&) const { return "NotAvailable"; }
    std::string operator()(const TooLarge&) const { return "TooLarge"; }
    std::string operator()(const Connection& c) const { return fmt::format("Connection({})", c.error.debug()); }
  };
  return std::visit(V{}, kind);
}

// A local error carries its own flag and a transport error counts by its kind alone. What remains
// must be Stream, so the std::get cannot miss; a fourth alternative in `kind` would make it throw.
bool Error::is_connection_level() const {
  if (const auto* l = std::get_if<Local>(&kind)) return l->connection;
  if (std::holds_alternative<Transport>(kind)) return true;
  return std::holds_alternative<StreamError::Connection>(std::get<Stream>(kind).error.kind);
}

// True just for an application close with H3_NO_ERROR held directly as a Transport error. A local
// close with the same code gives false, and so does a close still wrapped in a Stream error;
// ConnShared::stream_error unwraps those before they get here.
bool Error::is_peer_orderly_close() const {
  const auto* t = std::get_if<Transport>(&kind);
  if (!t) return false;
  const auto* a = std::get_if<ConnectionError::ApplicationClose>(&t->error.kind);
  return a && a->code == code::H3_NO_ERROR;
}

// A local error tells its scope first, as in "stream error H3_MESSAGE_ERROR: some reason"; the
// other two kinds use the text of the error they carry.
std::string Error::display() const {
  struct V {
    std::string operator()(const Local& l) const {
      return fmt::format("{} error {}: {}", l.connection ? "connection" : "stream", code_name(l.code), l.reason);
    }
    std::string operator()(const Transport& t) const { return t.error.display(); }
    std::string operator()(const Stream& s) const { return s.error.display(); }
  };
  return std::visit(V{}, kind);
}

std::string Error::debug() const {
  struct V {
    std::string operator()(const Local& l) const {
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("Local {{ code: {:#x}, reason: {}, connection: {} }}", l.code, common::debug_str(l.reason), l.connection);
    }
    std::string operator()(const Transport& t) const { return fmt::format("Transport({})", t.error.debug()); }
    std::string operator()(const Stream& s) const { return fmt::format("Stream({})", s.error.debug()); }
  };
  return std::visit(V{}, kind);
}

namespace detail {

// Builds a new Error from the stored failure and leaves the store as it is, so each later caller
// can be given the same failure.
std::optional<Error> ConnShared::failed() const {
  if (!failure) return std::nullopt;
  if (const auto* l = std::get_if<Error::Local>(&*failure)) return Error{*l};
  return Error{Error::Transport{std::get<ConnectionError>(*failure)}};
}

// The first failure wins: when one is stored, the transport is not closed again and the new code
// and reason are dropped. Otherwise the failure is stored as connection level, so later calls
// report this close.
Error ConnShared::close(uint64_t code, std::string reason) {
  if (failure) return *failed();
  // The transport gets a view into `reason`, so this comes before the string is moved into the
  // result.
  transport->close(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  failure = Error::Local{code, reason, true};
  return Error::local_connection(code, std::move(reason));
}

// Records a failure that the transport reported, without calling close on it. The error is copied
// into the store first and moved into the result after.
Error ConnShared::fail(ConnectionError e) {
  if (failure) return *failed();
  failure = e;
  return Error{Error::Transport{std::move(e)}};
}

// Decides whether a stream's error ends the connection. An Internal one, such as send_data gives
// while a buffer is pending, closes it with H3_INTERNAL_ERROR; other connection errors are
// recorded through fail. Anything else, such as the peer stopping the stream, is returned as a
// Stream error and leaves `failure` untouched.
Error ConnShared::stream_error(StreamError e) {
  if (auto* c = std::get_if<StreamError::Connection>(&e.kind)) {
    if (auto* i = std::get_if<ConnectionError::Internal>(&c->error.kind)) return close(code::H3_INTERNAL_ERROR, std::move(i->text));
    return fail(std::move(c->error));
  }
  return Error{Error::Stream{std::move(e)}};
}

}  // namespace detail

}  // namespace http3
