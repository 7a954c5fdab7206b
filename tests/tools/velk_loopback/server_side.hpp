#pragma once
// What the loopback drives on the server side: velk's endpoint or, for comparison, an ngtcp2
// server, on the same client, link and clock.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link.hpp"
#include "server_clock.hpp"

namespace velk_loopback {

class ServerSide {
 public:
  explicit ServerSide(Link& link) : link_(link) {}
  virtual ~ServerSide() = default;

  // The timed entry points: everything the server does happens inside `serve_datagram` and
  // `serve_poll` (and the scenario calls of the concrete sides), which is also what an instruction
  // count of the server side collects.
  // What the server sends is handed to the link afterwards, outside the timed scope: the link
  // stands for the network, not for the server.
  void receive(Instant now, const Datagram& d) {
    {
      ServerScope s(ticks_, scopes_);
      serve_datagram(now, d);
    }
    flush(now);
  }
  // Timers, the echo application and transmits.
  void poll(Instant now) {
    {
      ServerScope s(ticks_, scopes_);
      serve_poll(now);
    }
    flush(now);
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
  // Queues a datagram for the link, as a socket send would take it.
  void send(const SocketAddr& from, const SocketAddr& to, uint8_t ecn, std::span<const uint8_t> bytes) {
    out_.push_back(Outgoing{from, to, ecn, out_bytes_.size(), bytes.size()});
    out_bytes_.insert(out_bytes_.end(), bytes.begin(), bytes.end());
  }
  void flush(Instant now) {
    for (const Outgoing& o : out_) {
      Datagram d;
      d.dir = Dir::ToClient;
      d.from = o.from;
      d.to = o.to;
      d.ecn = o.ecn;
      d.bytes.assign(out_bytes_.begin() + std::ptrdiff_t(o.offset),
                     out_bytes_.begin() + std::ptrdiff_t(o.offset + o.len));
      link_.send(now, std::move(d));
    }
    out_.clear();
    out_bytes_.clear();
  }

  uint64_t ticks_ = 0;
  uint64_t scopes_ = 0;

 private:
  struct Outgoing {
    SocketAddr from, to;
    uint8_t ecn;
    std::size_t offset, len;
  };
  Link& link_;
  std::vector<Outgoing> out_;
  std::vector<uint8_t> out_bytes_;
};

}  // namespace velk_loopback
