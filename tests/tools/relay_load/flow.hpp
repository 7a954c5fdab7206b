#pragma once
// What relay-load drives: one flow of datagrams sent through a relay (or straight) to a UDP echo
// of the tool's own, and back. A flow is used by one thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace relay_load {

using Clock = std::chrono::steady_clock;
using PayloadSink = std::function<void(std::span<const uint8_t>)>;

class Flow {
 public:
  virtual ~Flow() = default;
  // Queues one datagram for the echo; false when the flow sheds it because its way to the relay
  // is full (as a UDP socket whose buffer is full would).
  virtual bool send(std::span<const uint8_t> payload) = 0;
  // Hands what `send` queued to the relay.
  virtual void flush() {}
  // Waits at most `timeout` for datagrams from the echo and gives each payload to `sink`.
  // False once the flow is broken.
  virtual bool receive(std::chrono::milliseconds timeout, const PayloadSink& sink) = 0;
  // Gives the relay's resources back.
  virtual void close() {}
};

// What every payload starts with, so that what comes back can be told apart and timed.
struct Stamp {
  uint32_t flow = 0;
  uint64_t seq = 0;
  int64_t sent_ns = 0;  // steady clock
};
inline constexpr std::size_t kStampLen = 24;

void write_stamp(std::span<uint8_t> payload, const Stamp& s);
std::optional<Stamp> read_stamp(std::span<const uint8_t> payload);

}  // namespace relay_load
