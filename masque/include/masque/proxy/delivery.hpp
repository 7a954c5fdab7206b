#pragma once
// Direct delivery between two tunnels of this proxy: the own endpoint of every mounted tunnel
// maps to the sending side of that tunnel's bounded inbox. A datagram a client sends to another
// local tunnel's public endpoint is handed over in memory instead of going through the network.
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "common/async/channel.hpp"
#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/payload.hpp"

namespace masque::proxy {

struct InboxItem {
  common::SocketAddr source;
  common::Bytes payload;
};

// What a tunnel's driver reads: items from other tunnels, then the end once the registry has
// let go of the inbox.
using TunnelInbox = common::async::Receiver<InboxItem>;

inline constexpr std::size_t kTunnelInboxCapacity = 64;

// What became of a local delivery: handed over, dropped because no tunnel holds the endpoint
// any more, or dropped because the receiving tunnel's inbox is full.
enum class DeliveryOutcome { Delivered, NoTunnel, NoRoom };

class LocalDeliveryRegistry {
 public:
  // A new inbox for the tunnel bound at `bind_addr`; an older inbox under the same address is
  // let go (its reader sees the end after its remaining items).
  TunnelInbox register_endpoint(const common::SocketAddr& bind_addr);
  // Lets go of the inbox of `bind_addr`, if any.
  void unregister(const common::SocketAddr& bind_addr);
  // Hands the datagram to the tunnel registered under its endpoint, or drops it. Never waits.
  DeliveryOutcome deliver(masque_proto::proxy::LocalDelivery d);

  std::size_t len() const;

 private:
  mutable std::mutex mu_;
  // Flow info and scope id are part of the key.
  std::unordered_map<common::SocketAddr, common::async::Sender<InboxItem>, common::SocketAddrHash> inboxes_;
};

// One connection's share of local delivery in a pass of its driver, whatever the transport: what
// its tunnels addressed to other local tunnels goes to the registry (none: it is dropped; a full
// inbox counts against the sender), and each of its inboxes (`inboxes` maps stream ids to
// `TunnelInbox`es) gives at most `per_inbox` items to its tunnel, relayed while the tunnel runs
// and dropped otherwise. True when anything moved.
template <class Inboxes>
bool exchange_local_deliveries(masque_proto::proxy::ProxyConnection& proxy, LocalDeliveryRegistry* registry,
                               Inboxes& inboxes, std::size_t per_inbox, const common::async::Waker& waker) {
  bool progress = false;
  for (auto& [id, t] : proxy.tunnels) {
    while (auto d = t.pop_local_delivery()) {
      progress = true;
      if (registry && registry->deliver(std::move(*d)) == DeliveryOutcome::NoRoom) t.rx_dropped += 1;
    }
  }
  for (auto& [id, inbox] : inboxes) {
    for (std::size_t i = 0; i < per_inbox; ++i) {
      auto item = inbox.poll_recv(waker);
      if (!item || !*item) break;  // nothing ready, or the inbox ended
      masque_proto::proxy::Tunnel* t = proxy.find(id);
      if (t && t->is_running()) t->relay_to_client((*item)->source, (*item)->payload.span());
      progress = true;
    }
  }
  return progress;
}

}  // namespace masque::proxy
