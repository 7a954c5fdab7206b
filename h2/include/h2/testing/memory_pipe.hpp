#pragma once
// An in-memory byte stream for the HTTP/2 layer's tests and fuzz target.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "h2/transport.hpp"

namespace h2 {

// Both ends of an in-memory stream: the connection gets the transport, the test or fuzz driver
// keeps the pipe and plays the client. Thread-safe; the waker of the last pending call is woken
// when the client writes, ends its side, or makes room.
class MemoryPipe {
  struct Shared;
  friend class MemoryPipeEnd;

 public:
  static std::pair<std::unique_ptr<H2Transport>, MemoryPipe> create();

  // Client to server.
  void write(std::span<const uint8_t> bytes);
  void end();
  // Server to client: everything written since the last take.
  std::vector<uint8_t> take_output();
  // How many more bytes the server may write before it has to wait (unlimited at first).
  void set_write_room(std::size_t n);
  // From now on the server's writes fail with this error (a peer that reset the connection),
  // while what the client wrote can still be read.
  void fail_writes(int errnum);
  std::size_t written_total() const;
  bool closed() const;

 private:
  explicit MemoryPipe(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace h2
