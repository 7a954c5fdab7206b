#pragma once
// What the loopback drives on the server side: velk's endpoint or, for comparison, an ngtcp2
// server, on the same client, link and clock.
#include <cstdint>
#include <optional>

#include "link.hpp"
#include "server_clock.hpp"

namespace velk_loopback {

class ServerSide {
 public:
  virtual ~ServerSide() = default;

  // The timed entry points: everything the server does happens inside `serve_datagram` and
  // `serve_poll` (and the scenario calls of the concrete sides), which is also what an instruction
  // count of the server side collects.
  void receive(Instant now, const Datagram& d) {
    ServerScope s(ticks_, scopes_);
    serve_datagram(now, d);
  }
  // Timers, the echo application and transmits.
  void poll(Instant now) {
    ServerScope s(ticks_, scopes_);
    serve_poll(now);
  }

  virtual std::optional<Instant> next_deadline() const = 0;
  virtual bool has_connection() const = 0;
  // Whether the server's side of the handshake is complete.
  virtual bool handshake_complete() const = 0;
  virtual uint64_t datagrams_sent() const = 0;

  // Time spent inside the server so far, and the number of timed calls behind it.
  uint64_t cpu_ns() const { return ticks_to_ns(ticks_); }
  uint64_t timed_calls() const { return scopes_; }

 protected:
  virtual void serve_datagram(Instant now, const Datagram& d) = 0;
  virtual void serve_poll(Instant now) = 0;
  uint64_t ticks_ = 0;
  uint64_t scopes_ = 0;
};

}  // namespace velk_loopback
