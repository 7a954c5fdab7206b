#include "orvanta-p2p/server/peer_table.hpp"

#include <iterator>

namespace orvanta_p2p::server {

PeerTable::PeerTable() : shared_(std::make_shared<Shared>()) {}

std::optional<PeerHandle> PeerTable::register_connection(const PubKey& pk, PeerHandle connection) {
  const Transport transport = connection->transport();
  std::lock_guard lock(shared_->mu);
  // Claimed now: a walk of the table sees it once, in its slot. (The handle let go here is not the
  // connection's last: the caller holds one.)
  shared_->unclaimed.erase(connection->stable_id());
  auto [first, last] = shared_->connections.equal_range(pk);
  if (first == last) ++shared_->peers;
  for (auto it = first; it != last; ++it) {
    if (it->second->transport() != transport) continue;
    std::optional<PeerHandle> previous(std::move(it->second));
    it->second = std::move(connection);
    return previous;
  }
  shared_->connections.emplace(pk, std::move(connection));
  return std::nullopt;
}

void PeerTable::unregister(const PubKey& pk, uint64_t stable_id, Transport transport) {
  std::lock_guard lock(shared_->mu);
  shared_->unclaimed.erase(stable_id);
  auto [first, last] = shared_->connections.equal_range(pk);
  for (auto it = first; it != last; ++it) {
    if (it->second->transport() != transport || it->second->stable_id() != stable_id) continue;
    // The release runs under the table's lock (table first, then the record).
    const bool alone = std::next(first) == last;
    shared_->connections.erase(it);
    if (alone) --shared_->peers;
    return;
  }
}

void PeerTable::add_unclaimed(PeerHandle connection) {
  const uint64_t id = connection->stable_id();
  std::lock_guard lock(shared_->mu);
  shared_->unclaimed.insert_or_assign(id, std::move(connection));
}

void PeerTable::for_each(const std::function<void(const PubKey&, const PeerEntry&)>& f) const { for_each(f, {}); }

void PeerTable::for_each(const std::function<void(const PubKey&, const PeerEntry&)>& f,
                         const std::function<void(const PeerHandle&)>& unclaimed) const {
  std::lock_guard lock(shared_->mu);
  const auto& connections = shared_->connections;
  // A key's entries sit side by side.
  for (auto it = connections.begin(); it != connections.end();) {
    const PubKey& pk = it->first;
    PeerEntry entry;
    for (; it != connections.end() && it->first == pk; ++it) {
      entry.slots[static_cast<std::size_t>(it->second->transport())] = &it->second;
    }
    f(pk, entry);
  }
  if (!unclaimed) return;
  for (const auto& [id, handle] : shared_->unclaimed) unclaimed(handle);
}

std::size_t PeerTable::len() const {
  std::lock_guard lock(shared_->mu);
  return shared_->peers;
}

}  // namespace orvanta_p2p::server
