// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "h3-velk/errors.hpp"

#include <fmt/format.h>

namespace h3_velk {

namespace {

std::string_view kind_name(velk::StreamWriteError::Kind k) {
  switch (k) {
    case velk::StreamWriteError::Kind::Stopped: return "Stopped";
    case velk::StreamWriteError::Kind::ConnectionLost: return "ConnectionLost";
    case velk::StreamWriteError::Kind::ClosedStream: return "ClosedStream";
    case velk::StreamWriteError::Kind::ZeroRttRejected: return "ZeroRttRejected";
  }
  return {};
}
std::string_view kind_name(velk::StreamReadError::Kind k) {
  switch (k) {
    case velk::StreamReadError::Kind::Reset: return "Reset";
    case velk::StreamReadError::Kind::ConnectionLost: return "ConnectionLost";
    case velk::StreamReadError::Kind::ClosedStream: return "ClosedStream";
    case velk::StreamReadError::Kind::ZeroRttRejected: return "ZeroRttRejected";
  }
  return {};
}

// A velk stream error owned by the HTTP/3 layer's other-error kind.
template <typename E>
struct StreamErrorValue {
  E e;
  std::string display() const { return velk::display(e); }
  std::string debug() const { return std::string(kind_name(e.kind)); }
};

// A connection-lost stream error always carries its connection error; one without is a broken
// promise of velk, answered with the error that says least.
http3::ConnectionError lost(const std::optional<velk::ConnectionError>& e) {
  return h3_map_connection_error(e ? *e : velk::ConnectionError::locally_closed());
}

// The peer's code of a stop (our writes) or reset (our reads) terminates the stream; a lost
// connection is the connection's error; anything else is owned whole.
template <typename E>
http3::StreamError map_stream_error(const E& e, typename E::Kind terminated) {
  if (e.kind == terminated) return {http3::StreamError::Terminated{e.code.into_inner()}};
  if (e.kind == E::Kind::ConnectionLost) return http3::StreamError::connection(lost(e.connection));
  return {http3::StreamError::Other{http3::make_error_object(StreamErrorValue<E>{e})}};
}

}  // namespace

http3::ConnectionError h3_map_connection_error(const velk::ConnectionError& e) {
  using K = velk::ConnectionError::Kind;
  switch (e.kind()) {
    case K::ApplicationClosed: return {http3::ConnectionError::ApplicationClose{e.application_closed()->error_code.into_inner()}};
    case K::TimedOut: return {http3::ConnectionError::Timeout{}};
    case K::VersionMismatch:
    case K::TransportError:
    case K::ConnectionClosed:
    case K::Reset:
    case K::LocallyClosed:
    case K::CidsExhausted: break;
  }
  return {http3::ConnectionError::Undefined{http3::make_error_object(e)}};
}

http3::StreamError h3_map_write_error(const velk::StreamWriteError& e) {
  return map_stream_error(e, velk::StreamWriteError::Kind::Stopped);
}

http3::StreamError h3_map_read_error(const velk::StreamReadError& e) {
  return map_stream_error(e, velk::StreamReadError::Kind::Reset);
}

http3::DatagramSendError h3_map_datagram_send_error(const velk::DatagramSendError& e) {
  using K = velk::DatagramSendError::Kind;
  switch (e.kind) {
    case K::UnsupportedByPeer:
    case K::Disabled: return {http3::DatagramSendError::NotAvailable{}};
    case K::TooLarge: return {http3::DatagramSendError::TooLarge{}};
    case K::ConnectionLost: return {http3::DatagramSendError::Connection{lost(e.connection)}};
  }
  return {http3::DatagramSendError::NotAvailable{}};
}

}  // namespace h3_velk
