#include "orvanta-p2p/server/peer_table.hpp"

namespace orvanta_p2p::server {

PeerTable::PeerTable() : shared_(std::make_shared<Shared>()) {}

std::optional<PeerConnection> PeerTable::register_connection(const PubKey& pk, std::size_t slot,
                                                             PeerConnection connection) {
  std::lock_guard lock(shared_->mu);
  auto& entry = shared_->peers[pk];
  std::optional<PeerConnection> previous = entry.slots[slot].take();
  entry.slots[slot].emplace(std::move(connection));
  return previous;
}

void PeerTable::unregister(const PubKey& pk, uint64_t stable_id, bool h2) {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->peers.find(pk);
  if (it == shared_->peers.end()) return;
  auto& slot = it->second.slots[h2 ? kSlotH2 : kSlotH3];
  // The release runs under the table's lock (table first, then the record).
  if (slot && slot->stable_id() == stable_id) slot.reset();
  if (it->second.empty()) shared_->peers.erase(it);
}

void PeerTable::for_each(const std::function<void(const PubKey&, const PeerEntry&)>& f) const {
  std::lock_guard lock(shared_->mu);
  for (const auto& [pk, entry] : shared_->peers) f(pk, entry);
}

std::size_t PeerTable::len() const {
  std::lock_guard lock(shared_->mu);
  return shared_->peers.size();
}

}  // namespace orvanta_p2p::server
