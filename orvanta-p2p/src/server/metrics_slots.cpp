#include "orvanta-p2p/server/metrics_slots.hpp"

#include <algorithm>

namespace orvanta_p2p::server::prometheus {

ConnectionSlots::Slot* ConnectionSlots::find(SlotId id) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.id == id; });
  return it == slots_.end() ? nullptr : &*it;
}

std::optional<ConnectionSlots::SlotId> ConnectionSlots::admit(const common::SocketAddr& source,
                                                              std::function<void()> drop) {
  // IPv4 clients of a dual-stack listener arrive v4-mapped; an IPv6 source counts by its /64.
  const common::IpAddr key = source.ip.source_network();
  const auto same_source = [&](const Slot& s) { return s.source == key; };
  const bool source_full = std::size_t(std::count_if(slots_.begin(), slots_.end(), same_source)) >= kMaxPerSource;
  Slot fresh{next_id_++, key, next_wait_++, std::move(drop)};
  if (!source_full && slots_.size() < kMaxConnections) {
    slots_.push_back(std::move(fresh));
    return slots_.back().id;
  }
  // The source's own longest-waiting connection when its share is used up, else anyone's.
  Slot* victim = nullptr;
  for (auto& s : slots_) {
    if (s.waiting_since == 0 || (source_full && !same_source(s))) continue;
    if (!victim || s.waiting_since < victim->waiting_since) victim = &s;
  }
  if (!victim) return std::nullopt;
  std::function<void()> dropped = std::move(victim->drop);
  *victim = std::move(fresh);
  const SlotId id = victim->id;
  if (dropped) dropped();
  return id;
}

void ConnectionSlots::request_received(SlotId id) {
  if (Slot* s = find(id)) s->waiting_since = 0;
}

void ConnectionSlots::awaiting_request(SlotId id) {
  if (Slot* s = find(id)) s->waiting_since = next_wait_++;
}

void ConnectionSlots::release(SlotId id) {
  std::erase_if(slots_, [&](const Slot& s) { return s.id == id; });
}

}  // namespace orvanta_p2p::server::prometheus
