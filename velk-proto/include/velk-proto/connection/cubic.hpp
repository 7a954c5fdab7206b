#pragma once
// CUBIC congestion control (RFC 9438): slow start, a cubic window curve around the window of the
// last congestion event that never grows slower than the Reno-friendly estimate, multiplicative
// decrease by 0.7 with fast convergence, and undo of congestion events found spurious.
#include <memory>
#include <optional>
#include <string>

#include "common/boxed_optional.hpp"
#include "velk-proto/connection/congestion.hpp"
#include "common/slim_optional.hpp"

namespace velk_proto::connection {

struct CubicConfig final : ControllerFactory, std::enable_shared_from_this<CubicConfig> {
  uint64_t initial_window = 12000;  // bytes, not scaled by the MTU

  CubicConfig() = default;
  explicit CubicConfig(uint64_t w) : initial_window(w) {}

  // The controller shares this record when it is held by a shared_ptr, else it keeps a copy.
  std::unique_ptr<Controller> build(Instant now, uint16_t current_mtu) const override;
  std::string debug() const;
};

class Cubic final : public Controller {
 public:
  // β and the constants derived from it, as double-precision values.
  static constexpr double kBeta = 0.7;
  static constexpr double kC = 0.4;

  struct State {
    double k = 0.0;      // seconds for the curve to climb back to w_max
    double w_max = 0.0;  // window before the last reduction, bytes
    uint64_t cwnd_inc = 0;
    uint64_t window = 0;
    uint64_t ssthresh = UINT64_MAX;
    // Slim: the controller stays within 112 bytes with the allocator's header (every idle
    // connection keeps one).
    common::SlimOptional<Instant> recovery_start_time;
    // The Reno-friendly estimate starts at the window the epoch began with and grows at the
    // Reno-friendly rate until it reaches the window before the reduction, then at Reno's rate.
    uint64_t cwnd_epoch = 0;
    uint64_t cwnd_prior = 0;

    std::string debug() const;
    bool operator==(const State&) const = default;
  };

  Cubic(std::shared_ptr<const CubicConfig> config, uint16_t current_mtu);

  std::string debug() const override;
  void on_ack(Instant now, Instant sent, uint64_t bytes, uint64_t packet_number, bool app_limited,
              const RttEstimator& rtt) override;
  void on_congestion_event(Instant now, Instant sent, bool persistent, bool ecn, uint64_t lost_bytes,
                           uint64_t packet_number) override;
  void on_spurious_congestion_event() override;
  void on_congestion_confirmed() override { pre_congestion_state_.reset(); }
  void on_mtu_update(uint16_t new_mtu) override;
  uint64_t window() const override { return state_.window; }
  // Inline: the pacer asks before every datagram.
  ControllerMetrics metrics() const override {
    ControllerMetrics m;
    m.ssthresh = state_.ssthresh;
    m.congestion_window = state_.window;
    return m;
  }
  std::unique_ptr<Controller> clone_box() const override;
  uint64_t initial_window() const override { return config_->initial_window; }

  const State& state() const { return state_; }
  State& state_mut() { return state_; }
  std::optional<State> pre_congestion_state() const {
    return pre_congestion_state_ ? std::optional<State>(*pre_congestion_state_) : std::nullopt;
  }
  uint64_t current_mtu() const { return current_mtu_; }

 private:
  uint64_t current_mtu_;
  std::shared_ptr<const CubicConfig> config_;
  // Boxed, and made by a congestion event: a controller that never saw one (nearly every idle
  // connection's) keeps one pointer rather than a second copy of the state.
  common::BoxedOptional<State> pre_congestion_state_;
  State state_;
};

}  // namespace velk_proto::connection
