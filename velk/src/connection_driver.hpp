#pragma once
// The task of one connection: routed datagrams in, transmits out within a per-pass budget, timers,
// endpoint events back to the endpoint and application events to the waiting tasks.
#include <optional>

#include "velk/connection.hpp"

namespace velk {

// Datagrams one pass may send, every segment of a segmented batch counted: two full sends, so
// that a connection relaying a steady flow of datagrams needs few passes for it.
inline constexpr std::size_t kMaxDatagramsPerPass = 64;
// Events from the endpoint (routed datagrams mostly) one pass handles at most.
inline constexpr std::size_t kMaxDriverEventsPerPass = 64;
// Segments one send may carry at most, whatever the socket allows. The pacer decides how many
// datagrams leave at once (a burst is 10 to 256 of them); this only says how many system calls
// they take. A send's cost is mostly per call and per buffer handed to the kernel, and a
// receiver that coalesces takes a segmented send whole: 32 rather than 10 (with 64 rather than 20
// per pass) took an HTTP/3 relay at 100k datagrams/s from 0.32-0.35 sendmsg calls per datagram
// relayed to 0.27-0.30, both directions together.
inline constexpr std::size_t kMaxSegmentsPerSend = 32;

class ConnectionDriver {
 public:
  explicit ConnectionDriver(QuicConnection conn) : conn_(std::move(conn)) {}
  // Pending (none), or finished: successfully or with the I/O error of a send.
  std::optional<IoResult<void>> poll(const Waker& waker);
  // Releases the driver's own handle (which may close the connection).
  void release() { QuicConnection gone = std::move(conn_); }

 private:
  // The pass itself; `released` says whether it gave back what the quiet connection held.
  std::optional<IoResult<void>> poll_locked(const Waker& waker, bool& released);

  QuicConnection conn_;  // empty once released
};

// Spawns the driver task with a handle of its own (cloned from `first`).
void spawn_connection_driver(RuntimeBinding& runtime, const QuicConnection& first);

}  // namespace velk
