#pragma once
// Budgets for log lines that a remote peer can trigger at will: the first few of every second are
// logged, the rest only counted, and the count is reported with the next line that is logged
// again, so that a flood shows as a count, not as silence. A count line is a line of the budget
// too: a second's output, counts included, stays within its figure.
//
// `LogBudget` is one connection's (forged or undeliverable messages), `SharedLogBudget` the same
// for a record all threads share (a limit of the server that refuses). `SourceLogBudget` is shared
// by everyone on the network, for lines that cost no key to cause (connection attempts and their
// set-up failures): per source address and over all sources together.
#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/log.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"

namespace common::log {

// Events counted per one-second window that starts with the first event after the last window.
struct RateWindow {
  Instant start{};
  uint32_t taken = 0;

  // Whether the window has ended (or never began) by `now`: the next event starts a new one.
  bool fresh(Instant now) const { return taken == 0 || now.saturating_since(start) >= std::chrono::seconds(1); }
  // Whether `cost` more events at `now` stay within `per_second`; counts them when they do.
  bool take(Instant now, uint32_t per_second, uint32_t cost = 1) {
    if (fresh(now)) {
      start = now;
      taken = 0;
    }
    if (per_second - taken < cost) return false;
    taken += cost;
    return true;
  }
};

// The line that reports `suppressed` lines held back before the next one, `message`.
void log_suppressed(Level level, std::string_view target, std::string_view message, uint64_t suppressed);

class LogBudget {
 public:
  static constexpr uint32_t kPerSecond = 5;

  // Whether an event at `now` may be logged. When it may and events were held back before,
  // one line on `target` says how many; that line takes one of the second's kPerSecond.
  bool admit(Level level, std::string_view target, std::string_view message, Instant now) {
    if (!window_.take(now, kPerSecond, suppressed_ > 0 ? 2 : 1)) {
      ++suppressed_;
      return false;
    }
    if (suppressed_ > 0) {
      log_suppressed(level, target, message, suppressed_);
      suppressed_ = 0;
    }
    return true;
  }

  uint64_t suppressed() const { return suppressed_; }

 private:
  RateWindow window_;
  uint64_t suppressed_ = 0;
};

// A LogBudget any thread may ask: one record's lines (a limit's refusals), whoever causes them. The
// count line is written outside its lock.
class SharedLogBudget {
 public:
  static constexpr uint32_t kPerSecond = LogBudget::kPerSecond;

  bool admit(Level level, std::string_view target, std::string_view message, Instant now);

  uint64_t suppressed() const {
    std::lock_guard lock(mu_);
    return suppressed_;
  }

 private:
  mutable std::mutex mu_;
  RateWindow window_;
  uint64_t suppressed_ = 0;
};

// One kind of line that any address can cause: at most kPerSecond a second per source (an IPv4
// address, or the /64 of an IPv6 one, since a host holds a whole /64) and kTotalPerSecond over all
// sources, so that a spoofed flood from many addresses writes a bounded number of lines. Sources
// share a fixed table of windows, picked by a hash under the process's random key: memory does not
// grow with the sources, and a flood cannot aim at the window of a given source. Sources whose
// windows coincide share a budget. The count of lines held back covers every source and is written
// at most once a second, with the first line of a second over all sources, of whose
// kTotalPerSecond it takes one. Thread-safe.
class SourceLogBudget {
 public:
  static constexpr uint32_t kPerSecond = LogBudget::kPerSecond;
  static constexpr uint32_t kTotalPerSecond = 50;
  static constexpr std::size_t kWindows = 256;

  bool admit(const SocketAddr& source, Level level, std::string_view target, std::string_view message, Instant now);

  uint64_t suppressed() const {
    std::lock_guard lock(mu_);
    return suppressed_;
  }

 private:
  mutable std::mutex mu_;
  std::array<RateWindow, kWindows> windows_{};
  RateWindow total_;
  uint64_t suppressed_ = 0;
};

}  // namespace common::log
