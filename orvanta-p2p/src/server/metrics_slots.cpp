#include "orvanta-p2p/server/metrics_slots.hpp"

#include <algorithm>
#include <tuple>

namespace orvanta_p2p::server::prometheus {

ConnectionSlots::SlotId ConnectionSlots::admit(const common::SocketAddr& source, std::function<void()> drop) {
  // IPv4 clients of a dual-stack listener arrive v4-mapped; an IPv6 source counts by its /64.
  const common::IpAddr key = source.ip.source_network();
  const auto same_source = [&](const Slot& s) { return s.source == key; };
  const bool source_full = std::size_t(std::count_if(slots_.begin(), slots_.end(), same_source)) >= kMaxPerSource;
  Slot fresh{next_id_++, key, false, next_seq_++, std::move(drop)};
  if (!source_full && slots_.size() < kMaxConnections) {
    slots_.push_back(std::move(fresh));
    return slots_.back().id;
  }
  // The source's own connection when its share is used up, else anyone's: the one waiting longest
  // for a request, else the one whose answer has waited longest to be taken.
  const auto before = [](const Slot& a, const Slot& b) {
    return std::tie(a.answering, a.since) < std::tie(b.answering, b.since);
  };
  Slot* victim = nullptr;
  for (auto& s : slots_) {
    if (source_full && !same_source(s)) continue;
    if (!victim || before(s, *victim)) victim = &s;
  }
  std::function<void()> dropped = std::move(victim->drop);
  *victim = std::move(fresh);
  const SlotId id = victim->id;
  if (dropped) dropped();
  return id;
}

void ConnectionSlots::mark(SlotId id, bool answering) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.id == id; });
  if (it == slots_.end()) return;  // its slot went to a newer connection
  it->answering = answering;
  it->since = next_seq_++;
}

void ConnectionSlots::request_received(SlotId id) { mark(id, true); }

void ConnectionSlots::awaiting_request(SlotId id) { mark(id, false); }

void ConnectionSlots::release(SlotId id) {
  std::erase_if(slots_, [&](const Slot& s) { return s.id == id; });
}

}  // namespace orvanta_p2p::server::prometheus
