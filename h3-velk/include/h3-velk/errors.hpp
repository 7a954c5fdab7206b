#pragma once
// How velk's errors reach the HTTP/3 layer: one pure function per velk error type. The HTTP/3
// layer sees nothing else of them.
#include "http3/error.hpp"
#include "velk/errors.hpp"

namespace h3_velk {

// An application close keeps its code only (the reason is dropped); an idle timeout is a timeout;
// every other end of the connection is "undefined", carrying the velk error itself.
http3::ConnectionError h3_map_connection_error(const velk::ConnectionError& e);
// Stopped by the peer: terminated with its code; connection lost: the mapped connection error;
// anything else: an other-error owning the velk error.
http3::StreamError h3_map_write_error(const velk::StreamWriteError& e);
// Reset by the peer: terminated with its code; the rest as for writes.
http3::StreamError h3_map_read_error(const velk::StreamReadError& e);
// Unsupported by the peer or disabled: not available; too large; connection lost.
http3::DatagramSendError h3_map_datagram_send_error(const velk::DatagramSendError& e);

}  // namespace h3_velk
