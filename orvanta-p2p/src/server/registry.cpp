/*
 * Tracks connections and passes Offer and Answer messages between peers. connections_ holds the
 * key, inbox sender and signal state of each handle, while routes_ maps a key to the handles whose
 * signal channel is open. A connection is registered first, since SignalOpened is ignored without
 * a key and an inbox; apply() then takes its events, and forward() uses route() to find the inbox
 * to send to. The two counters must follow each change to connections_. These bodies take no lock,
 * so the caller must keep calls from overlapping.
 */
#include "orvanta-p2p/server/registry.hpp"

#include <algorithm>
#include <atomic>

#include "common/log.hpp"

namespace orvanta_p2p::server::endpoint {

using common::log::kv;

PeerHandleId PeerHandleId::next() {
  // Relaxed order is enough because only uniqueness matters. Numbering starts at 1.
  static std::atomic<uint64_t> counter{1};
  return PeerHandleId{counter.fetch_add(1, std::memory_order_relaxed)};
}

common::async::Receiver<InboxMessage> ConnectionRegistry::open_inbox(PeerHandleId id) {
  auto [tx, rx] = common::async::unbounded_channel<InboxMessage>();
  auto& e = connections_[id];
  // Counted only when the entry held no sender, so opening an inbox twice for one id adds 1, not
  // 2.
  if (!e.inbox) ++inbox_count_;
  e.inbox = std::move(tx);  // an earlier sender is dropped: its inbox ends
  // rx is a structured binding, which a plain return would copy instead of move.
  return std::move(rx);
}

common::async::Receiver<InboxMessage> ConnectionRegistry::register_connection(PeerHandleId id, const PubKey& pk,
                                                                              bool h2) {
  auto rx = open_inbox(id);
  auto& e = connections_[id];
  // The e.h2 test keeps a repeated registration from counting twice, as Closed subtracts only
  // once.
  if (h2 && !e.h2) {
    e.h2 = true;
    ++h2_count_;
  }
  // A channel open under another key leaves that key's candidates.
  if (e.key && *e.key != pk && e.signal_open) {
    close_channel(*e.key, id);
    e.signal_open = false;
  }
  e.key = pk;
  return rx;
}

void ConnectionRegistry::clear_inboxes() {
  // The entries stay, so a later Closed still finds the key and the h2 flag to undo. With the
  // sender gone it leaves inbox_count_ alone, which is already 0.
  for (auto& [id, e] : connections_) e.inbox = {};
  inbox_count_ = 0;
}

std::optional<PeerHandleId> ConnectionRegistry::route(const PubKey& key) const {
  auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  // Newest first: the newest one is live unless the inboxes were cleared.
  return it->second.newest_where([&](PeerHandleId c) {
    auto e = connections_.find(c);
    return e != connections_.end() && e->second.inbox;
  });
}

void ConnectionRegistry::open_channel(const PubKey& key, PeerHandleId id) {
  // A channel opened again becomes the newest.
  routes_[key].push(id);
}

void ConnectionRegistry::close_channel(const PubKey& key, PeerHandleId id) {
  auto it = routes_.find(key);
  if (it == routes_.end()) return;
  it->second.remove(id);
  // Empty candidate lists are erased so that routes_ does not keep growing with keys that have
  // left.
  if (it->second.empty()) routes_.erase(it);
}

std::vector<common::async::Sender<InboxMessage>> ConnectionRegistry::h2_inboxes() const {
  std::vector<common::async::Sender<InboxMessage>> out;
  for (const auto& [id, e] : connections_) {
    if (e.h2 && e.inbox) out.push_back(e.inbox);
  }
  return out;
}

void ConnectionRegistry::forward(PeerHandleId from, const common::IpAddr& source, bool offer, uint64_t session_id,
                                 const PubKey& src, const PubKey& dst, common::Bytes wire) {
  auto target = route(dst);
  if (!target) {
    if (offer) {
      ORV_DEBUG(kLogTarget, "Offer capsule received but target peer is not connected, dropping",
                kv("session_id", session_id), kv("src_pk", src), kv("to_peer", dst));
    } else {
      constexpr std::string_view message = "Answer capsule received but target peer is not connected, dropping";
      // The level is tested first, so undeliverable_log_ gains no entry while warnings are off.
      // The budget is kept per sending handle and is erased on Closed.
      if (common::log::enabled(common::log::Level::Warn, kLogTarget) &&
          undeliverable_log_[from].admit(common::log::Level::Warn, kLogTarget, message, common::Instant::now())) {
        ORV_WARN(kLogTarget, message, kv("session_id", session_id), kv("src_pk", src), kv("to_peer", dst));
      }
    }
    return;
  }
  ORV_TRACE(kLogTarget, offer ? "Offer capsule received and forwarded" : "Answer capsule received and forwarded",
            kv("session_id", session_id), kv("src_pk", src), kv("to_peer", dst), kv("target_handle", *target));
  Registered* e = find(*target);
  if (!e || !e->inbox) return;
  // A closed inbox (its connection just ended) drops the bytes without a further event.
  e->inbox.send(InboxMessage{offer ? InboxMessage::Kind::Offer : InboxMessage::Kind::Answer, std::move(wire), source});
}

// Returns true only for a Closed event that leaves no H2 connection registered. Closing an H3
// connection while h2_count_ is 0 gives true as well.
bool ConnectionRegistry::apply(RoutedEvent event) {
  const PeerHandleId id = event.id;
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PeerEvent::Closed>) {
          undeliverable_log_.erase(id);
          auto it = connections_.find(id);
          if (it != connections_.end()) {
            const Registered& r = it->second;
            if (r.inbox) --inbox_count_;
            if (r.h2) --h2_count_;
            // Has to run before the erase below, because r and its key live in that entry.
            if (r.key && r.signal_open) close_channel(*r.key, id);
            connections_.erase(it);
          }
          return h2_count_ == 0;
        } else if constexpr (std::is_same_v<E, PeerEvent::SignalOpened>) {
          Registered* r = find(id);
          // An event for a handle that is gone, has no key or has lost its inbox adds no route,
          // since nothing could be delivered there.
          if (!r || !r->key || !r->inbox) return false;
          r->signal_open = true;
          open_channel(*r->key, id);
          return false;
        } else if constexpr (std::is_same_v<E, PeerEvent::SignalClosed>) {
          Registered* r = find(id);
          if (!r || !r->key) return false;
          if (r->signal_open) close_channel(*r->key, id);
          r->signal_open = false;
          return false;
        } else if constexpr (std::is_same_v<E, PeerEvent::Offer>) {
          forward(id, event.source, true, e.session_id, e.src_pk, e.dst_pk, std::move(e.wire));
          return false;
        } else {
          forward(id, event.source, false, e.session_id, e.src_pk, e.dst_pk, std::move(e.wire));
          return false;
        }
      },
      event.event.kind);
}

}  // namespace orvanta_p2p::server::endpoint
