#pragma once
// The authenticated peers that opened their signalling channel: per peer key one connection
// per transport, the newest one winning. Register hands the replaced connection back to the
// caller, which closes it outside the table's lock; unregister clears a slot only while it still
// holds the very connection that ends, so an old connection never removes its successor.
//
// Beside them, apart, the authenticated connections that have not opened it (yet): a connection
// may open tunnels without it, and the status report lists those that hold any. Such a
// connection lives at most until the claim timeout closes it, and leaves with its claim (which
// moves it into its slot, under the same lock) or its end.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/server/connection/peer_handle.hpp"

namespace orvanta_p2p::server {

using connection::PeerHandle;
using connection::Transport;
using orvanta_p2p_proto::PubKey;

// Where a transport's connection sits in a `PeerEntry`.
inline constexpr std::size_t kSlotH3 = static_cast<std::size_t>(Transport::H3);
inline constexpr std::size_t kSlotH2 = static_cast<std::size_t>(Transport::H2);

// A peer's connections as `for_each` shows them: per transport the one the table holds, or null.
// The pointers are the table's own slots, valid only during the call: a connection ending or a
// peer reconnecting frees or overwrites them once the lock is let go.
struct PeerEntry {
  // HTTP/3 first, so that readers see it before the HTTP/2 connection of the same peer.
  std::array<const PeerHandle*, 2> slots{};
};

class PeerTable {
 public:
  PeerTable();

  // Puts `connection` into its transport's slot; returns what the slot held before.
  std::optional<PeerHandle> register_connection(const PubKey& pk, PeerHandle connection);
  // Clears the transport's slot when it holds the connection with `stable_id`, and lets go of
  // that connection if it is kept as unclaimed.
  void unregister(const PubKey& pk, uint64_t stable_id, Transport transport);
  // Keeps `connection`, authenticated and without a /signal claim, until its claim or its end.
  void add_unclaimed(PeerHandle connection);

  // Runs `f` on every entry under the table's lock.
  void for_each(const std::function<void(const PubKey&, const PeerEntry&)>& f) const;
  // The same, then `unclaimed` on every connection kept without a claim, under one lock (for the
  // status report). What the callbacks are shown is valid only during the call.
  void for_each(const std::function<void(const PubKey&, const PeerEntry&)>& f,
                const std::function<void(const PeerHandle&)>& unclaimed) const;
  // The number of peers (keys) with a connection in the table.
  std::size_t len() const;

 private:
  // One entry per connection, under its peer's key; its transport is its record's. Nearly every
  // peer has one transport connected, so an entry holds one handle rather than a slot for each
  // transport; a peer with both has two entries, which the map keeps side by side.
  struct Shared {
    mutable std::mutex mu;
    std::unordered_multimap<PubKey, PeerHandle, orvanta_p2p_proto::PubKeyHash> connections;
    std::size_t peers = 0;  // distinct keys
    // By stable id (a per-process counter: no peer chooses it).
    std::unordered_map<uint64_t, PeerHandle> unclaimed;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvanta_p2p::server
