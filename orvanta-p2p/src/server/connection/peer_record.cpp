// GCC 12 reports false maybe-uninitialized warnings on the event variants moved into the queue.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "orvanta-p2p/server/connection/peer_record.hpp"

#include <unistd.h>

#include "common/async/poll_future.hpp"

namespace orvanta_p2p::server::connection {

using common::async::Waker;
using proto::server::connection::PeerEvent;

// A complete set is returned as it is, so peers go on sharing it. Otherwise the gaps are filled in
// a copy, because the set passed in is const and may be in use elsewhere.
std::shared_ptr<const MasqueShared> filled_masque(std::shared_ptr<const MasqueShared> masque, const ServerSettings& settings) {
  if (masque && masque->pool && masque->delivery && masque->adopt && masque->budgets.capsules && masque->budgets.signals)
    return masque;
  MasqueShared m = masque ? *masque : MasqueShared{};
  if (!m.pool) m.pool = masque_proto::proxy::ProxyEndpointPool::from_ports(settings.listen.ip, {}, {});
  if (!m.delivery) m.delivery = std::make_shared<masque::proxy::LocalDeliveryRegistry>();
  if (!m.budgets.capsules || !m.budgets.signals) {
    // One call makes both budgets, but only the missing ones are taken; a budget already given is
    // kept.
    const ServerBudgets own = ServerBudgets::create(std::size_t(settings.max_connections));
    if (!m.budgets.capsules) m.budgets.capsules = own.capsules;
    if (!m.budgets.signals) m.budgets.signals = own.signals;
  }
  if (!m.adopt) {
    m.adopt = [](int fd) -> masque::proxy::IoResult<std::unique_ptr<velk_udp::DatagramSocket>> {
      ::close(fd);
      return std::unexpected(masque::proxy::IoError::make(common::IoErrorKind::Unsupported, "no runtime for UDP sockets"));
    };
  }
  return std::make_shared<const MasqueShared>(std::move(m));
}

// Moves the shared parts, the event sender and the inbox out of the registration. The protocol
// state must be initialized before masque, whose defaults are read from its settings.
PeerState::PeerState(const PubKey& pk, PeerRegistration& reg)
    : protocol(pk, reg.settings),
      masque(filled_masque(std::move(reg.masque), *protocol.settings)),
      event_tx(std::move(reg.events)),
      inbox(std::move(reg.inbox)),
      source(reg.source) {}

// Returns true only for the call that closes the record. The event is just queued here;
// send_events passes it on.
bool PeerState::mark_closed(PeerConnectionError reason) {
  if (closed()) return false;
  close_reason.emplace(std::move(reason));
  protocol.closed_queued = true;
  protocol.push_event(PeerEvent::Closed{});
  return true;
}

void PeerState::send_events(PeerHandleId id) {
  // A record made outside a server keeps its events queued.
  if (!event_tx) return;
  // Sends oldest first. Each event leaves the queue before it is sent, and the result of the send
  // is ignored.
  while (!protocol.events.empty()) {
    PeerEvent ev = std::move(protocol.events.front());
    protocol.events.pop_front();
    (void)event_tx.send(RoutedEvent{id, source, std::move(ev)});
  }
}

// The waiter is made before the claim is checked, so a claim made between the check and the poll
// still wakes it. False means not claimed yet, with the waker registered.
bool PeerRecord::poll_signal_claimed(std::optional<common::async::Notify::Waiter>& waiter, const Waker& waker) {
  for (;;) {
    if (!waiter) {
      std::lock_guard lock(mu_);
      waiter.emplace(shared_state().claim_notify.get().waiter());
    }
    {
      // The lock covers just the check and is released before the waiter is polled.
      std::lock_guard lock(mu_);
      if (signal_claimed_locked()) return true;
    }
    if (!waiter->poll(waker)) return false;
    waiter.reset();  // notified: register again and look again
  }
}

boost::asio::awaitable<void> PeerRecord::wait_signal_claimed() {
  // Kept across polls, so a wakeup between two of them is not lost.
  std::optional<common::async::Notify::Waiter> waiter;
  co_await common::async::poll_future<bool>([&](const Waker& w) -> std::optional<bool> {
    if (poll_signal_claimed(waiter, w)) return true;
    return std::nullopt;
  });
}

}  // namespace orvanta_p2p::server::connection
