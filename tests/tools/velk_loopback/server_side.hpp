#pragma once
// What the loopback drives on the server side: velk's endpoint or, for comparison, an ngtcp2
// server, on the same client, link and clock.
#include <cstdint>
#include <optional>

#include "link.hpp"

namespace velk_loopback {

class ServerSide {
 public:
  virtual ~ServerSide() = default;
  virtual void receive(Instant now, const Datagram& d) = 0;
  // Timers, the echo application and transmits.
  virtual void poll(Instant now) = 0;
  virtual std::optional<Instant> next_deadline() const = 0;
  virtual bool has_connection() const = 0;
  // Whether the server's side of the handshake is complete.
  virtual bool handshake_complete() const = 0;
  // Thread CPU time spent inside the server so far.
  virtual uint64_t cpu_ns() const = 0;
  virtual uint64_t datagrams_sent() const = 0;
};

// Thread CPU time in nanoseconds.
uint64_t thread_cpu_ns();

// Adds the thread CPU time of a scope to a counter.
struct CpuScope {
  uint64_t& total;
  uint64_t start = thread_cpu_ns();
  explicit CpuScope(uint64_t& t) : total(t) {}
  ~CpuScope() { total += thread_cpu_ns() - start; }
};

}  // namespace velk_loopback
