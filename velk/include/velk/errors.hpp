#pragma once
// The errors of the connection, stream and datagram handles.
#include <optional>
#include <string>

#include "velk-proto/error.hpp"

namespace velk {

using velk_proto::ConnectionError;
using velk_proto::StreamReadError;
using velk_proto::StreamWriteError;
using wire::VarInt;

struct DatagramSendError {
  enum class Kind : uint8_t { UnsupportedByPeer, Disabled, TooLarge, ConnectionLost };
  Kind kind = Kind::Disabled;
  std::optional<ConnectionError> connection;  // ConnectionLost

  static DatagramSendError connection_lost(ConnectionError e) { return {Kind::ConnectionLost, std::move(e)}; }
  std::string display() const;
  bool operator==(const DatagramSendError&) const = default;
};

// "sending stopped by peer: error 7", "connection lost", "closed stream", "0-RTT rejected"
std::string display(const StreamWriteError& e);
// "stream reset by peer: error 3", "connection lost", "closed stream", "0-RTT rejected"
std::string display(const StreamReadError& e);

inline StreamWriteError write_error(StreamWriteError::Kind kind, wire::VarInt code = wire::VarInt(),
                                    std::optional<ConnectionError> connection = std::nullopt) {
  return StreamWriteError{kind, code, std::move(connection)};
}
inline StreamReadError read_error(StreamReadError::Kind kind, wire::VarInt code = wire::VarInt(),
                                  std::optional<ConnectionError> connection = std::nullopt) {
  return StreamReadError{kind, code, std::move(connection)};
}

}  // namespace velk
