#pragma once
// The byte stream under an HTTP/2 server connection: the TLS stream of an accepted peer (the
// server supplies that one), or an in-memory pipe for tests and fuzzing (testing/memory_pipe.hpp).
// The connection reads and writes from its owner's passes, one call at a time; a call that cannot
// go on now keeps the waker and wakes it once it may.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/async/waker.hpp"
#include "common/io_error.hpp"

namespace h2 {

using TransportPoll = std::optional<std::expected<std::size_t, common::IoError>>;

class H2Transport {
 public:
  virtual ~H2Transport() = default;
  // Bytes read into `buf` (0: the peer ended the stream), an error, or none yet.
  virtual TransportPoll poll_read(std::span<uint8_t> buf, const common::async::Waker& waker) = 0;
  // How many leading bytes of `data` were taken, an error, or none yet. After none, the next call
  // offers the same bytes again first.
  virtual TransportPoll poll_write(std::span<const uint8_t> data, const common::async::Waker& waker) = 0;
  // Ends the stream at once; no byte moves afterwards.
  virtual void close() = 0;
  // The owner found the connection idle for a while: buffers kept for a busy stream may go.
  virtual void release_idle() {}
  // Bytes that came from the peer so far, whether or not they were read yet or complete a record
  // of the layer below: any byte shows the peer is there.
  virtual uint64_t bytes_arrived() const = 0;
};

}  // namespace h2
