#include "orvanta-p2p/server/metrics_slots.hpp"

#include <algorithm>
#include <cmath>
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

double ConnectionSlots::recent_from_source(const common::IpAddr& source, common::Instant now) const {
  const auto it = recent_.find(source);
  if (it == recent_.end()) return 0;
  const double half_lives = double(now.saturating_since(it->second.at).count()) / double(kRecentHalfLife.count());
  return it->second.count * std::exp2(-half_lives);
}

void ConnectionSlots::count_arrival(const common::IpAddr& source, common::Instant now) {
  if (recent_.size() >= kRememberedSources && !recent_.contains(source)) {
    // Forget the half that counts least at once: a stream of new sources costs one pass over the
    // table per kRememberedSources / 2 of them.
    std::vector<std::pair<double, common::IpAddr>> by_count;
    by_count.reserve(recent_.size());
    for (const auto& [ip, r] : recent_) by_count.emplace_back(recent_from_source(ip, now), ip);
    const auto middle = by_count.begin() + std::ptrdiff_t(by_count.size() / 2);
    std::nth_element(by_count.begin(), middle, by_count.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = by_count.begin(); it != middle; ++it) recent_.erase(it->second);
  }
  recent_[source] = Recent{recent_from_source(source, now) + 1, now};
}

ConnectionSlots::Admission ConnectionSlots::admit(const common::SocketAddr& source, common::Instant now,
                                                  Notify notify) {
  // IPv4 clients of a dual-stack listener arrive v4-mapped; an IPv6 source counts by its /64.
  const common::IpAddr key = source.ip.source_network();
  count_arrival(key, now);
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
  trim_queue(now);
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
    // The queued connection whose source holds the fewest slots, of those whose source opened the
    // fewest connections lately, the earliest.
    auto best = queued_.end();
    std::pair<std::size_t, double> best_rank{kMaxPerSource, 0};
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      const std::pair rank{served_from(it->source), recent_from_source(it->source, now)};
      if (rank.first < kMaxPerSource && (best == queued_.end() || rank < best_rank)) {
        best = it;
        best_rank = rank;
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

void ConnectionSlots::trim_queue(common::Instant now) {
  const auto queued_from = [&](const common::IpAddr& source) {
    return std::size_t(std::count_if(queued_.begin(), queued_.end(), [&](const Slot& q) { return q.source == source; }));
  };
  while (queued_.size() > kMaxQueued) {
    // A connection of the source with the most in the queue, of those of the one that opened the
    // most lately, then of the one serving the most; its latest.
    std::size_t victim = 0;
    std::tuple<std::size_t, double, std::size_t> most{0, 0, 0};
    for (std::size_t i = 0; i < queued_.size(); ++i) {
      const auto& source = queued_[i].source;
      const std::tuple rank{queued_from(source), recent_from_source(source, now), served_from(source)};
      if (rank >= most) {
        most = rank;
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
