#include "masque/proxy/delivery.hpp"

#include "common/log.hpp"

namespace masque::proxy {

namespace {
constexpr std::string_view kDeliveryTarget = "masque::proxy::delivery";
using common::log::kv;
}  // namespace

TunnelInbox LocalDeliveryRegistry::register_endpoint(const common::SocketAddr& bind_addr) {
  auto [tx, rx] = common::async::bounded_channel<InboxItem>(kTunnelInboxCapacity);
  common::async::Sender<InboxItem> older;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = inboxes_.try_emplace(bind_addr);
    older = std::move(it->second);
    it->second = std::move(tx);
  }
  // Released outside the lock: closing the older inbox wakes its reader.
  older.reset();
  return std::move(rx);
}

void LocalDeliveryRegistry::unregister(const common::SocketAddr& bind_addr) {
  common::async::Sender<InboxItem> gone;
  {
    std::lock_guard lock(mu_);
    auto it = inboxes_.find(bind_addr);
    if (it == inboxes_.end()) return;
    gone = std::move(it->second);
    inboxes_.erase(it);
  }
  gone.reset();
}

DeliveryOutcome LocalDeliveryRegistry::deliver(masque_proto::proxy::LocalDelivery d) {
  common::async::Sender<InboxItem> tx;
  {
    std::lock_guard lock(mu_);
    auto it = inboxes_.find(d.endpoint);
    if (it != inboxes_.end()) tx = it->second;
  }
  if (!tx) {
    ORV_TRACE(kDeliveryTarget, "dropping a local delivery: no tunnel holds that endpoint any more", kv("endpoint", d.endpoint));
    return DeliveryOutcome::NoTunnel;
  }
  // Our own handle keeps the inbox open while we put: an unregister meanwhile cannot pull it away.
  auto refused = tx.try_send(InboxItem{d.source, std::move(d.payload)});
  if (!refused) return DeliveryOutcome::Delivered;
  ORV_TRACE(kDeliveryTarget, "dropping a local delivery: the receiving tunnel has no room", kv("endpoint", d.endpoint));
  // A closed inbox belongs to a tunnel on its way out: not a matter of load.
  return refused->first == common::async::TrySendError::Full ? DeliveryOutcome::NoRoom : DeliveryOutcome::NoTunnel;
}

std::size_t LocalDeliveryRegistry::len() const {
  std::lock_guard lock(mu_);
  return inboxes_.size();
}

}  // namespace masque::proxy
