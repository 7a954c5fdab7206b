#include "orvanta-p2p/server/metrics_slots.hpp"

#include <algorithm>
#include <tuple>

namespace orvanta_p2p::server::prometheus {

namespace {

// Which slot goes first: one waiting for a request before one answering, the longest at it, and
// of those since the same instant the earliest connection.
template <class Slot>
bool goes_before(const Slot& a, const Slot& b) {
  return std::tie(a.answering, a.since, a.id) < std::tie(b.answering, b.since, b.id);
}

}  // namespace

std::size_t ConnectionSlots::served_from(const common::IpAddr& source) const {
  return std::size_t(std::count_if(served_.begin(), served_.end(), [&](const Slot& s) { return s.source == source; }));
}

ConnectionSlots::Admission ConnectionSlots::admit(const common::SocketAddr& source, common::Instant now,
                                                  Notify notify) {
  // IPv4 clients of a dual-stack listener arrive v4-mapped; an IPv6 source counts by its /64.
  const common::IpAddr key = source.ip.source_network();
  Slot fresh{next_id_++, key, false, now, std::move(notify)};
  const SlotId id = fresh.id;
  if (served_from(key) >= kMaxPerSource) {
    // A source's newest connection is its likeliest scrape: it takes the place of its own.
    Slot* victim = nullptr;
    for (auto& s : served_)
      if (s.source == key && (!victim || goes_before(s, *victim))) victim = &s;
    Notify dropped = std::move(victim->notify);
    *victim = std::move(fresh);
    if (dropped) dropped(Event::Dropped);
    return {id, true};
  }
  queued_.push_back(std::move(fresh));
  promote(now, id);
  trim_queue();
  return {id, std::any_of(served_.begin(), served_.end(), [&](const Slot& s) { return s.id == id; })};
}

ConnectionSlots::Slot* ConnectionSlots::slot_for(const Slot& candidate, common::Instant now) {
  // One whose holder has had a fair time.
  Slot* fair = nullptr;
  for (auto& s : served_)
    if (now.saturating_since(s.since) >= kFairTime && (!fair || goes_before(s, *fair))) fair = &s;
  if (fair) return fair;
  // Else one that waits for a request, from the source holding the most, if that holds at least
  // two more than the candidate's: taking it leaves that source with more than the candidate's.
  const std::size_t held = served_from(candidate.source);
  Slot* excess = nullptr;
  std::size_t excess_held = 0;
  for (auto& s : served_) {
    if (s.answering) continue;
    const std::size_t h = served_from(s.source);
    if (h < held + 2) continue;
    if (!excess || h > excess_held || (h == excess_held && goes_before(s, *excess))) {
      excess = &s;
      excess_held = h;
    }
  }
  return excess;
}

void ConnectionSlots::promote(common::Instant now) { promote(now, 0); }

void ConnectionSlots::promote(common::Instant now, SlotId admitting) {
  while (true) {
    // The queued connection whose source holds the fewest slots, the earliest of those.
    auto best = queued_.end();
    std::size_t best_held = kMaxPerSource;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      const std::size_t held = served_from(it->source);
      if (held < best_held) {
        best = it;
        best_held = held;
      }
    }
    if (best == queued_.end()) return;
    Slot* victim = served_.size() < kMaxConnections ? nullptr : slot_for(*best, now);
    if (served_.size() >= kMaxConnections && !victim) return;
    Slot promoted = std::move(*best);
    queued_.erase(best);
    promoted.since = now;
    Slot* placed = victim;
    Notify dropped;
    if (victim) {
      dropped = std::move(victim->notify);
      *victim = std::move(promoted);
    } else {
      served_.push_back(std::move(promoted));
      placed = &served_.back();
    }
    if (dropped) dropped(Event::Dropped);
    if (placed->notify && placed->id != admitting) placed->notify(Event::Served);
  }
}

void ConnectionSlots::trim_queue() {
  const auto queued_from = [&](const common::IpAddr& source) {
    return std::size_t(std::count_if(queued_.begin(), queued_.end(), [&](const Slot& q) { return q.source == source; }));
  };
  while (queued_.size() > kMaxQueued) {
    // The latest connection of the source with the most in the queue, of those the one serving
    // the most.
    std::size_t victim = 0;
    std::pair<std::size_t, std::size_t> most{0, 0};
    for (std::size_t i = 0; i < queued_.size(); ++i) {
      const std::pair held{queued_from(queued_[i].source), served_from(queued_[i].source)};
      if (held >= most) {
        most = held;
        victim = i;
      }
    }
    Notify dropped = std::move(queued_[victim].notify);
    queued_.erase(queued_.begin() + std::ptrdiff_t(victim));
    if (dropped) dropped(Event::Dropped);
  }
}

void ConnectionSlots::mark(SlotId id, bool answering, common::Instant now) {
  auto it = std::find_if(served_.begin(), served_.end(), [&](const Slot& s) { return s.id == id; });
  if (it == served_.end()) return;  // its slot went to another connection
  it->answering = answering;
  it->since = now;
  // A connection that waits again may be one of too many from its source.
  if (!answering && !queued_.empty()) promote(now);
}

void ConnectionSlots::request_received(SlotId id, common::Instant now) { mark(id, true, now); }

void ConnectionSlots::awaiting_request(SlotId id, common::Instant now) { mark(id, false, now); }

void ConnectionSlots::wrote(SlotId id, common::Instant now) {
  auto it = std::find_if(served_.begin(), served_.end(), [&](const Slot& s) { return s.id == id; });
  if (it != served_.end() && it->answering) it->since = now;
}

void ConnectionSlots::release(SlotId id, common::Instant now) {
  if (std::erase_if(served_, [&](const Slot& s) { return s.id == id; }) > 0) promote(now);
  else std::erase_if(queued_, [&](const Slot& s) { return s.id == id; });
}

std::optional<common::Instant> ConnectionSlots::next_promotion() const {
  if (queued_.empty()) return std::nullopt;
  std::optional<common::Instant> first;
  for (const auto& s : served_)
    if (!first || s.since + kFairTime < *first) first = s.since + kFairTime;
  return first;
}

}  // namespace orvanta_p2p::server::prometheus
