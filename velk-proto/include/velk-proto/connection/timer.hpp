#pragma once
// Every deadline of one connection: seven connection-wide timers and eight per path. The core reads
// no clock; the driver sleeps until `next_deadline` and takes expired timers out one at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/time.hpp"
#include "velk-proto/path_id.hpp"

namespace velk_proto::connection {

using common::Instant;

enum class ConnTimer : uint8_t { Idle, Close, KeyDiscard, KeepAlive, PushNewCid, NatTraversalProbeRetry, ProbeWait };
enum class PathTimer : uint8_t {
  LossDetection,
  PathIdle,
  PathValidationFailed,
  PathChallengeLost,
  PathKeepAlive,
  Pacing,
  MaxAckDelay,
  PathDrained
};
inline constexpr std::size_t kConnTimerCount = 7;
inline constexpr std::size_t kPathTimerCount = 8;

std::string_view debug_name(ConnTimer t);
std::string_view debug_name(PathTimer t);

// One timer: connection-wide, or of one path.
struct Timer {
  bool per_path = false;
  uint8_t slot = 0;
  PathId path_id;

  static constexpr Timer conn(ConnTimer t) { return Timer{false, uint8_t(t), PathId::ZERO}; }
  static constexpr Timer path(PathId id, PathTimer t) { return Timer{true, uint8_t(t), id}; }

  std::optional<ConnTimer> conn_timer() const { return per_path ? std::nullopt : std::optional(ConnTimer(slot)); }
  std::optional<PathTimer> path_timer() const { return per_path ? std::optional(PathTimer(slot)) : std::nullopt; }

  // Bit 0 the kind (1 per path), bits 8-15 the slot, bits 32-63 the path.
  constexpr uint64_t to_u64() const {
    return uint64_t(per_path ? 1 : 0) | (uint64_t(slot) << 8) | (uint64_t(path_id.value) << 32);
  }
  std::string debug() const;
  constexpr bool operator==(const Timer&) const = default;
};

class TimerTable {
 public:
  // An armed deadline, or kUnset: a plain instant where an optional would double each slot.
  // The earliest representable instant is never a deadline.
  static constexpr Instant kUnset{common::Clock::time_point::min()};
  using Slots = std::array<Instant, kPathTimerCount>;
  // A connection nearly always has one path: it migrates on that path, keeping its PathId, and
  // only multipath opens more, which go to the map. A second inline set would be 72 bytes in
  // every connection for the few that negotiate multipath.
  static constexpr std::size_t kInlinePaths = 1;

  void set(Timer timer, Instant at);
  void set_or_stop(Timer timer, std::optional<Instant> at) {
    if (at) set(timer, *at);
    else stop(timer);
  }
  void stop(Timer timer);
  // Disarms the path's timers; its set stays until the next sweep.
  void stop_path(PathId id);
  // The first expired timer in slot order (connection timers first), disarmed.
  std::optional<std::pair<Timer, Instant>> pop_expired(Instant now);
  std::optional<Instant> next_deadline() const;

  std::optional<Instant> get(Timer timer) const;
  bool is_set(Timer timer) const { return get(timer).has_value(); }
  // Where a path's set lives: an inline position, or none (in the map, or no set).
  std::optional<std::size_t> inline_position(PathId id) const;
  bool in_map(PathId id) const { return map_ && map_->contains(id); }

 private:
  struct InlineSet {
    bool used = false;
    PathId id;
    Slots slots;
  };
  static Slots unset_slots() {
    Slots s;
    s.fill(kUnset);
    return s;
  }
  Slots* find(PathId id);
  const Slots* find(PathId id) const;
  Slots& find_or_insert(PathId id);
  void sweep();

  std::array<Instant, kConnTimerCount> conn_ = [] {
    std::array<Instant, kConnTimerCount> a;
    a.fill(kUnset);
    return a;
  }();
  std::array<InlineSet, kInlinePaths> inline_{};
  // The paths beyond the inline ones. Boxed, and made for the first of them: an empty hash map is
  // some fifty bytes in every connection, and nearly every one has a single path. Kept once made.
  using PathSlots = std::unordered_map<PathId, Slots>;
  std::unique_ptr<PathSlots> map_;
};

}  // namespace velk_proto::connection
