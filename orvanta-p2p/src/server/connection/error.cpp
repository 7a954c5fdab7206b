/*
 * Gives connection failures their text forms and makes second copies of them. An inner error sits
 * in a box that may be null, and the two box helpers read it for the methods that build text. The
 * short form is display(), the nested form with the variant's name is debug(), and cause()
 * supplies the inner text that display() leaves out for failed HTTP/2 and HTTP/3 builds. Those
 * forms and clone() visit `kind` with a local visitor, so a new alternative needs an overload in
 * every one of them before the code compiles; cause() has to be checked by hand.
 */
#include "orvanta-p2p/server/connection/error.hpp"

#include "common/debug_fmt.hpp"

namespace orvanta_p2p::server::connection {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new one. The return after it covers a value outside the enumerators.
std::string_view kind_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
  }
  return "Other";
}

// A null box reads as empty text, so callers add their prefix without a check: a StreamError with
// no inner error displays as "stream error: ".
std::string box_display(const BoxedError& e) { return e ? e->display() : std::string(); }
std::string box_debug(const BoxedError& e) { return e ? e->debug() : std::string(); }

// Keeps only the rendered text of an error. Its own type and kind are gone, and the debug form of
// the result starts with "Custom { kind: Other".
BoxedError text_copy(std::string text) { return box_error(IoError{IoErrorKind::Other, std::move(text)}); }

}  // namespace

std::string IoError::debug() const {
  // Doubled braces are fmt's escape for literal ones: a TimedOut error starts with "Custom { kind:
  // TimedOut, error: ".
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind), common::debug_str(message));
}

std::string H3Error::debug() const {
  return fmt::format("{}({})", scope == Scope::Stream ? "Stream" : "Connection", error ? error->debug() : std::string());
}

// The copy keeps the alternative, so code that branches on `kind` treats it like the original, but
// a boxed inner error comes back as plain text. Its debug form therefore differs from the
// original's.
PeerConnectionError PeerConnectionError::clone() const {
  using P = PeerConnectionError;
  struct V {
    // This prefix goes into the boxed text, beneath the "stream error: " that display() puts in
    // front.
    P operator()(const StreamError& e) const { return P(StreamError{text_copy("stream error (clone): " + box_display(e.error))}); }
    P operator()(const H3Connection& e) const { return P(H3Connection{text_copy(box_display(e.error))}); }
    P operator()(const H3Build& e) const { return P(H3Build{text_copy(box_display(e.error))}); }
    P operator()(const H2Build& e) const { return P(H2Build{text_copy(box_display(e.error))}); }
    // Built in place from the original: the copy shares the close frames' reason bytes.
    P operator()(const CapsuleDecode& e) const { return P(std::in_place_type<CapsuleDecode>, e); }
    P operator()(const Quic& e) const { return P(std::in_place_type<Quic>, e); }
    P operator()(const ConnectionClosed&) const { return P(ConnectionClosed{}); }
    P operator()(const Superseded&) const { return P(Superseded{}); }
    P operator()(const SignalClaimTimeout&) const { return P(SignalClaimTimeout{}); }
    P operator()(const PeerIdentityMissing&) const { return P(PeerIdentityMissing{}); }
    P operator()(const NoRoomAmongConnections&) const { return P(NoRoomAmongConnections{}); }
    P operator()(const EndpoingDriverFutureDropped&) const { return P(EndpoingDriverFutureDropped{}); }
  };
  return std::visit(V{}, kind);
}

// At connection scope the inner error is taken out of its wrapper, since H3Connection already
// tells the scope. At stream scope the whole H3Error is boxed, so debug() gives
// "StreamError(Stream(...))" as against "H3Connection(...)".
PeerConnectionError PeerConnectionError::from_h3(H3Error e) {
  if (e.scope == H3Error::Scope::Connection) return PeerConnectionError(H3Connection{std::move(e.error)});
  return PeerConnectionError(StreamError{box_error(std::move(e))});
}

std::string PeerConnectionError::display() const {
  struct V {
    std::string operator()(const StreamError& e) const { return "stream error: " + box_display(e.error); }
    std::string operator()(const H3Connection& e) const { return "connection error: " + box_display(e.error); }
    std::string operator()(const ConnectionClosed&) const { return "connection closed"; }
    std::string operator()(const CapsuleDecode& e) const { return "capsule decode error: " + e.error.display(); }
    std::string operator()(const Superseded&) const { return "replaced by a new connection from the same peer"; }
    std::string operator()(const SignalClaimTimeout&) const { return "no signal channel opened"; }
    std::string operator()(const H3Build&) const { return "H3 error"; }
    std::string operator()(const H2Build&) const { return "H2 error"; }
    std::string operator()(const PeerIdentityMissing&) const { return "peer identity missing"; }
    std::string operator()(const NoRoomAmongConnections&) const { return "refused: no room among the connections"; }
    std::string operator()(const Quic& e) const { return "QUIC error: " + e.error.display(); }
    std::string operator()(const EndpoingDriverFutureDropped&) const { return "endpoint driver future was dropped"; }
  };
  return std::visit(V{}, kind);
}

// Has a value for the two build errors alone, as the other alternatives with an inner error
// already show it in display(). A build error with a null box still returns a value, the empty
// string, which is not the same as nullopt.
std::optional<std::string> PeerConnectionError::cause() const {
  if (const auto* h2 = std::get_if<H2Build>(&kind)) return box_display(h2->error);
  if (const auto* h3 = std::get_if<H3Build>(&kind)) return box_display(h3->error);
  return std::nullopt;
}

std::string PeerConnectionError::debug() const {
  struct V {
    std::string operator()(const StreamError& e) const { return "StreamError(" + box_debug(e.error) + ")"; }
    std::string operator()(const H3Connection& e) const { return "H3Connection(" + box_debug(e.error) + ")"; }
    std::string operator()(const ConnectionClosed&) const { return "ConnectionClosed"; }
    std::string operator()(const CapsuleDecode& e) const { return "CapsuleDecode(" + e.error.debug() + ")"; }
    std::string operator()(const Superseded&) const { return "Superseded"; }
    std::string operator()(const SignalClaimTimeout&) const { return "SignalClaimTimeout"; }
    std::string operator()(const H3Build& e) const { return "H3Build(" + box_debug(e.error) + ")"; }
    std::string operator()(const H2Build& e) const { return "H2Build(" + box_debug(e.error) + ")"; }
    std::string operator()(const PeerIdentityMissing&) const { return "PeerIdentityMissing"; }
    std::string operator()(const NoRoomAmongConnections&) const { return "NoRoomAmongConnections"; }
    std::string operator()(const Quic& e) const { return "Quic(" + e.error.debug() + ")"; }
    std::string operator()(const EndpoingDriverFutureDropped&) const { return "EndpoingDriverFutureDropped"; }
  };
  return std::visit(V{}, kind);
}

}  // namespace orvanta_p2p::server::connection
