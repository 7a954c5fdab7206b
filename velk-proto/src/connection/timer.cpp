/*
 * Holds one deadline per timer slot, for the connection and for each path, and hands out those
 * that have come due. Arming a path timer claims storage for the path, first in the fixed inline_
 * entries, then in the lazily created map_. pop_expired clears the slot it returns and, after
 * looking at the paths, sweeps storage with nothing armed. kUnset marks a stopped timer
 * throughout, so every time comparison tests for it first.
 */
#include "velk-proto/connection/timer.hpp"

#include <algorithm>

namespace velk_proto::connection {

// Indexed by the enumerator's value without a bounds check, so the names must stay in the order of
// ConnTimer.
std::string_view debug_name(ConnTimer t) {
  static constexpr std::string_view names[] = {"Idle",       "Close",
                                               "KeyDiscard", "KeepAlive",
                                               "PushNewCid", "NatTraversalProbeRetry",
                                               "ProbeWait"};
  return names[std::size_t(t)];
}

std::string_view debug_name(PathTimer t) {
  static constexpr std::string_view names[] = {"LossDetection", "PathIdle", "PathValidationFailed",
                                               "PathChallengeLost", "PathKeepAlive", "Pacing",
                                               "MaxAckDelay", "PathDrained"};
  return names[std::size_t(t)];
}

std::string Timer::debug() const {
  if (!per_path) return fmt::format("Conn({})", debug_name(ConnTimer(slot)));
  return fmt::format("PerPath({}, {})", path_id.value, debug_name(PathTimer(slot)));
}

namespace {
bool all_unset(const TimerTable::Slots& s) {
  return std::all_of(s.begin(), s.end(), [](Instant x) { return x == TimerTable::kUnset; });
}
// Turns the kUnset sentinel into nullopt, so that get never hands it to a caller.
std::optional<Instant> armed(Instant t) {
  if (t == TimerTable::kUnset) return std::nullopt;
  return t;
}
}  // namespace

// A path lives in inline_ or in map_, not in both. Don't keep the pointer across a sweep, which
// may free the entry for another path.
TimerTable::Slots* TimerTable::find(PathId id) {
  for (auto& e : inline_)
    if (e.used && e.id == id) return &e.slots;
  if (!map_ || map_->empty()) return nullptr;
  auto it = map_->find(id);
  return it == map_->end() ? nullptr : &it->second;
}

// The cast is sound because the non-const find changes nothing.
const TimerTable::Slots* TimerTable::find(PathId id) const { return const_cast<TimerTable*>(this)->find(id); }

TimerTable::Slots& TimerTable::find_or_insert(PathId id) {
  if (Slots* s = find(id)) return *s;
  for (auto& e : inline_) {
    if (!e.used) {
      e.used = true;
      e.id = id;
      // A reused entry still holds the slots of its former path until this resets them.
      e.slots = unset_slots();
      return e.slots;
    }
  }
  if (!map_) map_ = std::make_unique<PathSlots>();
  return map_->try_emplace(id, unset_slots()).first->second;
}

std::optional<std::size_t> TimerTable::inline_position(PathId id) const {
  for (std::size_t i = 0; i < kInlinePaths; ++i)
    if (inline_[i].used && inline_[i].id == id) return i;
  return std::nullopt;
}

void TimerTable::set(Timer timer, Instant at) {
  // The one instant that means "unset" is never asked for; the next one up fires alike.
  if (at == kUnset) at = Instant{kUnset.tp + common::Duration(1)};
  if (!timer.per_path) {
    conn_[timer.slot] = at;
    return;
  }
  find_or_insert(timer.path_id)[timer.slot] = at;
}

void TimerTable::stop(Timer timer) {
  if (!timer.per_path) {
    conn_[timer.slot] = kUnset;
    return;
  }
  // Unlike set, stopping a timer creates no storage for an unknown path.
  if (Slots* s = find(timer.path_id)) (*s)[timer.slot] = kUnset;
}

void TimerTable::stop_path(PathId id) {
  if (Slots* s = find(id)) s->fill(kUnset);
}

std::optional<Instant> TimerTable::get(Timer timer) const {
  if (!timer.per_path) return armed(conn_[timer.slot]);
  const Slots* s = find(timer.path_id);
  return s ? armed((*s)[timer.slot]) : std::nullopt;
}

// Returns one due timer per call, in slot order rather than by deadline: at now = 100, a
// connection timer due at 90 comes out before a path timer due at 50.
std::optional<std::pair<Timer, Instant>> TimerTable::pop_expired(Instant now) {
  for (std::size_t i = 0; i < kConnTimerCount; ++i) {
    if (conn_[i] != kUnset && conn_[i] <= now) {
      Instant at = conn_[i];
      conn_[i] = kUnset;
      return std::pair{Timer::conn(ConnTimer(i)), at};
    }
  }
  std::optional<std::pair<Timer, Instant>> found;
  auto scan = [&](PathId id, Slots& slots) {
    for (std::size_t i = 0; i < kPathTimerCount; ++i) {
      if (slots[i] != kUnset && slots[i] <= now) {
        found.emplace(Timer::path(id, PathTimer(i)), slots[i]);
        // Cleared before it is returned, so the handler can arm the same timer again.
        slots[i] = kUnset;
        return true;
      }
    }
    return false;
  };
  bool done = false;
  for (auto& e : inline_)
    if (e.used && (done = scan(e.id, e.slots))) break;
  if (!done && map_)
    for (auto& [id, slots] : *map_)
      if ((done = scan(id, slots))) break;
  // Runs after the loops because erasing from map_ while scan walks it would break the iteration.
  sweep();
  return found;
}

void TimerTable::sweep() {
  for (auto& e : inline_)
    if (e.used && all_unset(e.slots)) e.used = false;
  if (map_ && !map_->empty()) std::erase_if(*map_, [](const auto& kv) { return all_unset(kv.second); });
}

// A deadline already past is returned as it is; nullopt means that nothing is armed.
std::optional<Instant> TimerTable::next_deadline() const {
  std::optional<Instant> best;
  auto fold = [&](Instant t) {
    if (t != kUnset && (!best || t < *best)) best = t;
  };
  for (Instant t : conn_) fold(t);
  for (const auto& e : inline_)
    if (e.used)
      for (Instant t : e.slots) fold(t);
  if (map_)
    for (const auto& [id, slots] : *map_)
      for (Instant t : slots) fold(t);
  return best;
}

}  // namespace velk_proto::connection
