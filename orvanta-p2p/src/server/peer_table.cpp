#include "orvanta-p2p/server/peer_table.hpp"

#include <iterator>

#include "common/fatal.hpp"

namespace orvanta_p2p::server {

namespace {

bool in_slot(const connection::PeerSlot& s, std::size_t slot) { return s && static_cast<std::size_t>(s->kind()) == slot; }

}  // namespace

PeerTable::PeerTable() : shared_(std::make_shared<Shared>()) {}

std::optional<PeerConnection> PeerTable::register_connection(const PubKey& pk, std::size_t slot,
                                                             PeerConnection connection) {
  if (static_cast<std::size_t>(connection.kind()) != slot) common::fatal("a peer connection registered in another transport's slot");
  std::lock_guard lock(shared_->mu);
  auto [first, last] = shared_->connections.equal_range(pk);
  if (first == last) ++shared_->peers;
  for (auto it = first; it != last; ++it) {
    if (!in_slot(it->second, slot)) continue;
    std::optional<PeerConnection> previous = it->second.take();
    it->second.emplace(std::move(connection));
    return previous;
  }
  shared_->connections.emplace(pk, connection::PeerSlot())->second.emplace(std::move(connection));
  return std::nullopt;
}

void PeerTable::unregister(const PubKey& pk, uint64_t stable_id, bool h2) {
  std::lock_guard lock(shared_->mu);
  auto [first, last] = shared_->connections.equal_range(pk);
  for (auto it = first; it != last; ++it) {
    if (!in_slot(it->second, h2 ? kSlotH2 : kSlotH3) || it->second->stable_id() != stable_id) continue;
    // The release runs under the table's lock (table first, then the record).
    const bool alone = std::next(first) == last;
    shared_->connections.erase(it);
    if (alone) --shared_->peers;
    return;
  }
}

void PeerTable::for_each(const std::function<void(const PubKey&, const PeerEntry&)>& f) const {
  std::lock_guard lock(shared_->mu);
  const auto& connections = shared_->connections;
  // A key's entries sit side by side.
  for (auto it = connections.begin(); it != connections.end();) {
    const PubKey& pk = it->first;
    PeerEntry entry;
    for (; it != connections.end() && it->first == pk; ++it) {
      if (it->second) entry.slots[static_cast<std::size_t>(it->second->kind())] = &*it->second;
    }
    f(pk, entry);
  }
}

std::size_t PeerTable::len() const {
  std::lock_guard lock(shared_->mu);
  return shared_->peers;
}

}  // namespace orvanta_p2p::server
