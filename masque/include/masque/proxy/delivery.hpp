#pragma once
// Direct delivery between two tunnels of this proxy: the own endpoint of every mounted tunnel
// maps to the sending side of that tunnel's bounded inbox. A datagram a client sends to another
// local tunnel's public endpoint is handed over in memory instead of going through the network.
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "common/async/channel.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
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

}  // namespace masque::proxy
