/*
 * Turns datagram send, stream write and stream read errors into short fixed texts chosen by the
 * error's kind. Only a stop or a reset by the peer adds a number, the code carried in the error.
 * For a lost connection the text does not say what ended it.
 */
#include "velk/errors.hpp"

#include <fmt/format.h>

namespace velk {

std::string DatagramSendError::display() const {
  switch (kind) {
    case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
    case Kind::Disabled: return "datagram support disabled";
    case Kind::TooLarge: return "datagram too large";
    case Kind::ConnectionLost: return "connection lost";
  }
  // Reached only for a kind with no case above; the text is then empty.
  return {};
}

std::string display(const StreamWriteError& e) {
  switch (e.kind) {
    // With code 7 this reads "sending stopped by peer: error 7".
    case StreamWriteError::Kind::Stopped: return fmt::format("sending stopped by peer: error {}", e.code.into_inner());
    case StreamWriteError::Kind::ConnectionLost: return "connection lost";
    case StreamWriteError::Kind::ClosedStream: return "closed stream";
    case StreamWriteError::Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return {};
}

std::string display(const StreamReadError& e) {
  switch (e.kind) {
    case StreamReadError::Kind::Reset: return fmt::format("stream reset by peer: error {}", e.code.into_inner());
    case StreamReadError::Kind::ConnectionLost: return "connection lost";
    case StreamReadError::Kind::ClosedStream: return "closed stream";
    case StreamReadError::Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return {};
}

}  // namespace velk
