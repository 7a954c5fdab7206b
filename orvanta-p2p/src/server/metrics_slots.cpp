#include "orvanta-p2p/server/metrics_slots.hpp"

#include <algorithm>
#include <tuple>

namespace orvanta_p2p::server::prometheus {

namespace {

// Which holder gives way first: one that has sent nothing, then bytes, then a whole request; the
// longest at it; of those since the same instant the earliest connection.
template <class Slot>
bool goes_before(const Slot& a, const Slot& b) {
  return std::tie(a.sent, a.since, a.id) < std::tie(b.sent, b.since, b.id);
}

}  // namespace

std::size_t ConnectionSlots::served_from(const common::IpAddr& source) const {
  return std::size_t(std::count_if(served_.begin(), served_.end(), [&](const Slot& s) { return s.source == source; }));
}

std::size_t ConnectionSlots::held_and_queued(const common::IpAddr& source) const {
  return served_from(source) +
         std::size_t(std::count_if(queued_.begin(), queued_.end(), [&](const Slot& q) { return q.source == source; }));
}

ConnectionSlots::Admission ConnectionSlots::admit(const common::SocketAddr& source, common::Instant now,
                                                  Notify notify, Waiting waiting) {
  // IPv4 clients of a dual-stack listener arrive v4-mapped; an IPv6 source counts by its /64.
  const common::IpAddr key = source.ip.source_network();
  Slot fresh{next_id_++, key, Sent::Nothing, now, std::move(notify), std::move(waiting)};
  const SlotId id = fresh.id;
  if (served_from(key) >= kMaxPerSource) {
    // A source pays for its fifth connection with one of its own, whose time runs on.
    Slot* victim = nullptr;
    for (auto& s : served_)
      if (s.source == key && (!victim || goes_before(s, *victim))) victim = &s;
    fresh.since = victim->since;
    Notify dropped = std::move(victim->notify);
    *victim = std::move(fresh);
    if (dropped) dropped(Event::Dropped);
    return {id, true};
  }
  queued_.push_back(std::move(fresh));
  promote(now, id);
  trim_queue(id, now);
  return {id, std::any_of(served_.begin(), served_.end(), [&](const Slot& s) { return s.id == id; })};
}

std::optional<std::size_t> ConnectionSlots::silent_longest() const {
  std::optional<std::size_t> silent;
  for (std::size_t i = 0; i < served_.size(); ++i)
    if (served_[i].sent == Sent::Nothing && (!silent || goes_before(served_[i], served_[*silent]))) silent = i;
  return silent;
}

bool ConnectionSlots::sent_nothing(Slot& s, common::Instant now) {
  if (s.sent != Sent::Nothing) return false;
  if (!s.waiting || !s.waiting()) return true;
  s.sent = Sent::Bytes;
  s.since = now;
  return false;
}

ConnectionSlots::Slot* ConnectionSlots::slot_to_take(common::Instant now) {
  const auto had_its_time = [&](const Slot& s) { return now.saturating_since(s.since) >= kFairTime; };
  // Connections that sent nothing give way before any that did.
  while (const auto silent = silent_longest()) {
    Slot& s = served_[*silent];
    if (!had_its_time(s)) return nullptr;
    if (sent_nothing(s, now)) return &s;
  }
  Slot* fair = nullptr;
  for (auto& s : served_)
    if (had_its_time(s) && (!fair || goes_before(s, *fair))) fair = &s;
  return fair;
}

std::vector<ConnectionSlots::Slot>::const_iterator ConnectionSlots::next_queued() const {
  // Those that have sent most first; of the source holding and queueing the fewest; the earliest.
  auto best = queued_.end();
  std::pair<int, std::size_t> best_rank{};
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (served_from(it->source) >= kMaxPerSource) continue;
    const std::pair rank{-int(it->sent), held_and_queued(it->source)};
    if (best == queued_.end() || rank < best_rank) {
      best = it;
      best_rank = rank;
    }
  }
  return best;
}

void ConnectionSlots::promote(common::Instant now) { promote(now, 0); }

void ConnectionSlots::promote(common::Instant now, SlotId admitting) {
  while (true) {
    const auto best = next_queued();
    if (best == queued_.end()) return;
    Slot* victim = nullptr;
    if (served_.size() >= kMaxConnections) {
      victim = slot_to_take(now);
      if (!victim) return;
    }
    Slot promoted = std::move(queued_[std::size_t(best - queued_.begin())]);
    queued_.erase(best);
    // Its fair time runs from its slot.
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

void ConnectionSlots::trim_queue(SlotId arriving, common::Instant now) {
  const auto silent_from = [&](const common::IpAddr& source) {
    const auto silent = [&](const Slot& s) { return s.source == source && s.sent == Sent::Nothing; };
    return std::size_t(std::count_if(served_.begin(), served_.end(), silent) +
                       std::count_if(queued_.begin(), queued_.end(), silent));
  };
  const auto share = [&](const Slot& q) {
    return q.sent == Sent::Nothing ? silent_from(q.source) : held_and_queued(q.source);
  };
  // The one that has sent least, of the source with the largest share, the longest at it; never
  // the arriving one.
  const auto drops_before = [&](const Slot& a, const Slot& b) {
    if ((a.id == arriving) != (b.id == arriving)) return b.id == arriving;
    if (a.sent != b.sent) return a.sent < b.sent;
    if (const auto na = share(a), nb = share(b); na != nb) return na > nb;
    return std::tie(a.since, a.id) < std::tie(b.since, b.id);
  };
  while (queued_.size() > kMaxQueued) {
    const auto victim = std::min_element(queued_.begin(), queued_.end(), drops_before);
    if (victim->sent == Sent::Nothing && !sent_nothing(*victim, now)) continue;
    Notify dropped = std::move(victim->notify);
    queued_.erase(victim);
    if (dropped) dropped(Event::Dropped);
  }
}

ConnectionSlots::Slot* ConnectionSlots::find(SlotId id) {
  for (auto* slots : {&served_, &queued_})
    for (auto& s : *slots)
      if (s.id == id) return &s;
  return nullptr;
}

void ConnectionSlots::heard(SlotId id, common::Instant now) {
  Slot* s = find(id);
  if (!s || s->sent == Sent::Request) return;
  s->sent = Sent::Bytes;
  s->since = now;
}

void ConnectionSlots::request_received(SlotId id, common::Instant now) {
  if (Slot* s = find(id)) {
    s->sent = Sent::Request;
    s->since = now;
  }
}

void ConnectionSlots::awaiting_request(SlotId id, common::Instant now) {
  auto it = std::find_if(served_.begin(), served_.end(), [&](const Slot& s) { return s.id == id; });
  if (it == served_.end()) return;  // its slot went to another connection
  it->sent = Sent::Bytes;
  it->since = now;
}

void ConnectionSlots::wrote(SlotId id, common::Instant now) {
  auto it = std::find_if(served_.begin(), served_.end(), [&](const Slot& s) { return s.id == id; });
  if (it != served_.end() && it->sent == Sent::Request) it->since = now;
}

void ConnectionSlots::release(SlotId id, common::Instant now) {
  if (std::erase_if(served_, [&](const Slot& s) { return s.id == id; }) > 0) promote(now);
  else std::erase_if(queued_, [&](const Slot& s) { return s.id == id; });
}

std::optional<common::Instant> ConnectionSlots::next_promotion() const {
  if (next_queued() == queued_.end()) return std::nullopt;
  // When slot_to_take gives one: the silent holder's fair time, else the first of the holders'.
  if (const auto silent = silent_longest()) return served_[*silent].since + kFairTime;
  std::optional<common::Instant> first;
  for (const auto& s : served_)
    if (!first || s.since + kFairTime < *first) first = s.since + kFairTime;
  return first;
}

}  // namespace orvanta_p2p::server::prometheus
