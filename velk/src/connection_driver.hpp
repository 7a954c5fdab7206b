#pragma once
// The task of one connection: routed datagrams in, transmits out within a per-pass budget, timers,
// endpoint events back to the endpoint and application events to the waiting tasks.
#include <optional>

#include "velk/connection.hpp"

namespace velk {

// Datagrams one pass may send, every segment of a segmented batch counted.
inline constexpr std::size_t kMaxDatagramsPerPass = 20;
// Events from the endpoint (routed datagrams mostly) one pass handles at most.
inline constexpr std::size_t kMaxDriverEventsPerPass = 64;
// Segments one send may carry at most, whatever the socket allows.
inline constexpr std::size_t kMaxSegmentsPerSend = 10;

class ConnectionDriver {
 public:
  explicit ConnectionDriver(QuicConnection conn) : conn_(std::move(conn)) {}
  // Pending (none), or finished: successfully or with the I/O error of a send.
  std::optional<IoResult<void>> poll(const Waker& waker);
  // Releases the driver's own handle (which may close the connection).
  void release() { conn_.reset(); }

 private:
  std::optional<QuicConnection> conn_;
};

// Spawns the driver task with a handle of its own (cloned from `first`).
void spawn_connection_driver(RuntimeBinding& runtime, const QuicConnection& first);

}  // namespace velk
