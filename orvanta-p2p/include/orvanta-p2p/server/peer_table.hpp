#pragma once
// The authenticated peers that opened their signalling channel: per peer key one connection
// per transport, the newest one winning. Register hands the replaced connection back to the
// caller, which closes it outside the table's lock; unregister clears a slot only while it still
// holds the very connection that ends, so an old connection never removes its successor.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/server/connection/h2_peer_connection.hpp"

namespace orvanta_p2p::server {

using connection::PeerConnection;
using orvanta_p2p_proto::PubKey;

inline constexpr std::size_t kSlotH3 = 0;
inline constexpr std::size_t kSlotH2 = 1;

// A peer's connections as `for_each` shows them: per transport the one the table holds, or null.
struct PeerEntry {
  // HTTP/3 first, so that readers see it before the HTTP/2 connection of the same peer.
  std::array<const PeerConnection*, 2> slots{};
};

class PeerTable {
 public:
  PeerTable();

  // Puts `connection` into the slot; returns what the slot held before.
  std::optional<PeerConnection> register_connection(const PubKey& pk, std::size_t slot, PeerConnection connection);
  // Clears the transport's slot when it holds the connection with `stable_id`.
  void unregister(const PubKey& pk, uint64_t stable_id, bool h2);

  // Runs `f` on every entry under the table's lock (for the status report).
  void for_each(const std::function<void(const PubKey&, const PeerEntry&)>& f) const;
  // The number of peers (keys) with a connection in the table.
  std::size_t len() const;

 private:
  // One entry per connection, under its peer's key; its transport is its handle's kind. Nearly
  // every peer has one transport connected, so an entry holds one handle rather than a slot for
  // each transport (its node fits a 64-byte allocator block); a peer with both has two
  // entries, which the map keeps side by side.
  struct Shared {
    mutable std::mutex mu;
    std::unordered_multimap<PubKey, connection::PeerSlot, orvanta_p2p_proto::PubKeyHash> connections;
    std::size_t peers = 0;  // distinct keys
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvanta_p2p::server
