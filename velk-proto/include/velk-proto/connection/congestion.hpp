#pragma once
// The pluggable congestion controller of a path. Every path record owns one, built by the
// transport configuration's factory; `Cubic` is the implementation the system ships.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "velk-proto/connection/rtt.hpp"

namespace velk_proto::connection {

// What the pacer and the statistics read from a controller.
struct ControllerMetrics {
  std::optional<uint64_t> ssthresh;
  std::optional<uint64_t> pacing_rate;     // bytes per second
  std::optional<uint64_t> pacer_capacity;  // bytes
  uint64_t congestion_window = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;

  virtual std::string debug() const = 0;
  // Bytes of the datagrams just handed to the socket.
  virtual void on_transmit(Instant /*now*/, uint64_t /*bytes*/, uint64_t /*last_packet_number*/) {}
  // A packet that counts `bytes` in flight left the packet finisher.
  virtual void on_packet_sent(Instant /*now*/, uint64_t /*bytes*/, uint64_t /*packet_number*/) {}
  // One newly acknowledged ack-eliciting packet of the path.
  virtual void on_ack(Instant now, Instant sent, uint64_t bytes, uint64_t packet_number, bool app_limited,
                      const RttEstimator& rtt) = 0;
  // After all packets of one ACK frame.
  virtual void on_acks_processed(Instant /*now*/, uint64_t /*in_flight*/, bool /*app_limited*/,
                                 std::optional<uint64_t> /*largest_acked*/) {}
  // A loss (ecn false) or a CE mark (ecn true) of a packet sent at `sent`.
  virtual void on_congestion_event(Instant now, Instant sent, bool persistent, bool ecn, uint64_t lost_bytes,
                                   uint64_t packet_number) = 0;
  virtual void on_packet_lost(uint64_t /*bytes*/, uint64_t /*packet_number*/, Instant /*now*/) {}
  // The congestion events since the controller saved a state to return to turned out to be
  // spurious: it may return to that state.
  virtual void on_spurious_congestion_event() {}
  // Those events include a real loss or CE mark: the saved state is no longer to be returned to.
  virtual void on_congestion_confirmed() {}
  virtual void on_mtu_update(uint16_t new_mtu) = 0;
  // Congestion window in bytes.
  virtual uint64_t window() const = 0;
  virtual ControllerMetrics metrics() const = 0;
  // A copy with the same congestion state, for a migrated path.
  virtual std::unique_ptr<Controller> clone_box() const = 0;
  virtual uint64_t initial_window() const = 0;
  // The concrete type is reached with dynamic_cast.
};

class ControllerFactory {
 public:
  virtual ~ControllerFactory() = default;
  virtual std::unique_ptr<Controller> build(Instant now, uint16_t current_mtu) const = 0;
};

}  // namespace velk_proto::connection
