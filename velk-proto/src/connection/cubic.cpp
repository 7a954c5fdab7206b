#include "velk-proto/connection/cubic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/num_cast.hpp"
#include "saturating.hpp"

namespace velk_proto::connection {

namespace {

// 3 (1 - β) / (1 + β): the Reno-friendly growth per RTT, in segments.
constexpr double kRenoFriendly = 0.5294117647058825;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The Reno-friendly window `rtts` round trips into an epoch (RFC 9438, section 4.3): from the
// window the epoch began with, at 3 (1 - β) / (1 + β) segments per round trip while below the
// window before the reduction, one segment per round trip beyond it.
double reno_friendly(const Cubic::State& s, double rtts, double mtu) {
  const double epoch = static_cast<double>(s.cwnd_epoch);
  const double prior = static_cast<double>(s.cwnd_prior);
  if (prior <= epoch) return epoch + mtu * rtts;
  const double to_prior = (prior - epoch) / (kRenoFriendly * mtu);
  if (rtts <= to_prior) return epoch + kRenoFriendly * mtu * rtts;
  return prior + mtu * (rtts - to_prior);
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::string debug_instant(const std::optional<Instant>& t) {
  if (!t) return "None";
  return fmt::format("Some(Instant({}ns))", t->tp.time_since_epoch().count());
}

// Doubles print with at least one decimal, so that 0 reads as 0.0.
std::string debug_f64(double v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::unique_ptr<Controller> CubicConfig::build(Instant, uint16_t current_mtu) const {
  std::shared_ptr<const CubicConfig> shared = weak_from_this().lock();
  if (!shared) shared = std::make_shared<CubicConfig>(initial_window);
  return std::make_unique<Cubic>(std::move(shared), current_mtu);
}

std::string CubicConfig::debug() const { return fmt::format("CubicConfig {{ initial_window: {} }}", initial_window); }

Cubic::Cubic(std::shared_ptr<const CubicConfig> config, uint16_t current_mtu)
    : current_mtu_(current_mtu), config_(std::move(config)) {
  state_.window = config_->initial_window;
}

std::string Cubic::State::debug() const {
  return fmt::format("State {{ k: {}, w_max: {}, cwnd_inc: {}, window: {}, ssthresh: {}, recovery_start_time: {} }}",
                     debug_f64(k), debug_f64(w_max), cwnd_inc, window, ssthresh, debug_instant(recovery_start_time));
}

std::string Cubic::debug() const {
  return fmt::format("Cubic {{ config: {}, current_mtu: {}, state: {}, pre_congestion_state: {} }}", config_->debug(),
                     current_mtu_, state_.debug(),
                     pre_congestion_state_ ? fmt::format("Some({})", pre_congestion_state_->debug()) : "None");
}

void Cubic::on_ack(Instant now, Instant sent, uint64_t bytes, uint64_t, bool app_limited, const RttEstimator& rtt) {
  if (app_limited) return;
  State& s = state_;
  if (!s.recovery_start_time) {
    if (s.window < s.ssthresh) {
      s.window = sat_add(s.window, bytes);
      return;
    }
    // Leaving slow start without a loss: the first epoch starts here.
    s.recovery_start_time = now;
    s.w_max = static_cast<double>(s.window);
    s.k = 0.0;
    s.cwnd_epoch = s.window;
    s.cwnd_prior = s.window;
  } else {
    if (sent <= *s.recovery_start_time) return;
    if (s.window < s.ssthresh) {
      s.window = sat_add(s.window, bytes);
      return;
    }
  }

  const Duration t_d = now.saturating_since(*s.recovery_start_time);
  const Duration r_d = rtt.get();
  const double t = seconds(t_d);
  const double tr = seconds(checked_add(t_d, r_d));
  const double r = seconds(r_d);
  const double mtu = static_cast<double>(current_mtu_);
  const double window = static_cast<double>(s.window);

  const double w_cubic = kC * std::pow(tr - s.k, 3.0) * mtu + s.w_max;
  // t / r with r = 0 (a zero RTT sample) is unbounded growth, or none at t = 0.
  const double t_over_r = r > 0.0 ? t / r : (t > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
  const double w_est = reno_friendly(s, t_over_r, mtu);

  uint64_t increment = 0;
  if (w_est > w_cubic) {
    increment = common::saturating_cast<uint64_t>(std::max(w_est, window) - window);
  } else if (w_cubic > window) {
    const double per_segment = window > 0.0 ? (w_cubic - window) / window : std::numeric_limits<double>::infinity();
    increment = common::saturating_cast<uint64_t>(per_segment * mtu);
  }

  // At most one segment per acknowledgement, however far the curve is ahead.
  s.cwnd_inc = sat_add(s.cwnd_inc, increment);
  if (s.cwnd_inc >= current_mtu_) {
    s.window = sat_add(s.window, current_mtu_);
    s.cwnd_inc -= current_mtu_;
  }
}

void Cubic::on_congestion_event(Instant now, Instant sent, bool persistent, bool ecn, uint64_t, uint64_t) {
  State& s = state_;
  // Losses of packets sent before the current epoch began were already answered.
  if (s.recovery_start_time && sent <= *s.recovery_start_time) return;
  // The state to return to if the events turn out spurious: the one before the first event since
  // the last undo or confirmation. A CE mark is real congestion: nothing before it is undone.
  if (ecn) pre_congestion_state_.reset();
  else if (!pre_congestion_state_) pre_congestion_state_ = s;
  s.recovery_start_time = now;

  const double window = static_cast<double>(s.window);
  // Fast convergence: a window that did not reach the previous maximum releases bandwidth.
  if (window < s.w_max)
    s.w_max = window * (1.0 + kBeta) / 2.0;
  else
    s.w_max = window;

  const uint64_t floor = sat_mul(2, current_mtu_);
  s.cwnd_prior = s.window;
  // Products of the window with β are rounded: 90000 × 0.7 is 62999.99... in binary and means 63000.
  s.window = std::max(common::saturating_round<uint64_t>(window * kBeta), floor);
  s.ssthresh = s.window;
  s.cwnd_epoch = s.window;
  const double mtu = current_mtu_ > 0 ? static_cast<double>(current_mtu_) : 1.0;
  s.k = std::cbrt(s.w_max / mtu * (1.0 - kBeta) / kC);
  s.cwnd_inc = common::saturating_round<uint64_t>(static_cast<double>(s.cwnd_inc) * kBeta);

  if (persistent) {
    s.recovery_start_time.reset();
    s.w_max = static_cast<double>(s.window);
    s.ssthresh = std::max(common::saturating_round<uint64_t>(s.w_max * kBeta), floor);
    s.cwnd_inc = 0;
    s.window = floor;
  }
}

void Cubic::on_spurious_congestion_event() {
  if (pre_congestion_state_ && state_.window < pre_congestion_state_->window) state_ = *pre_congestion_state_;
  pre_congestion_state_.reset();
}

void Cubic::on_mtu_update(uint16_t new_mtu) {
  current_mtu_ = new_mtu;
  state_.window = std::max(state_.window, sat_mul(2, new_mtu));
}

std::unique_ptr<Controller> Cubic::clone_box() const { return std::make_unique<Cubic>(*this); }

}  // namespace velk_proto::connection
