#include "orvanta-p2p/server/registry.hpp"

#include <atomic>

#include "common/log.hpp"

namespace orvanta_p2p::server::endpoint {

using common::log::kv;

PeerHandleId PeerHandleId::next() {
  static std::atomic<uint64_t> counter{1};
  return PeerHandleId{counter.fetch_add(1, std::memory_order_relaxed)};
}

common::async::Receiver<InboxMessage> ConnectionRegistry::open_inbox(PeerHandleId id) {
  auto [tx, rx] = common::async::unbounded_channel<InboxMessage>();
  inbox_senders_.insert_or_assign(id, std::move(tx));  // an earlier sender is dropped: its inbox ends
  return std::move(rx);
}

common::async::Receiver<InboxMessage> ConnectionRegistry::register_connection(PeerHandleId id, const PubKey& pk,
                                                                              bool h2) {
  auto rx = open_inbox(id);
  if (h2) h2_handles_.insert(id);
  peer_keys_.insert_or_assign(id, pk);
  return rx;
}

bool ConnectionRegistry::is_live(const PubKey& key, PeerHandleId id) const {
  if (!inbox_senders_.contains(id) || !open_seq_.contains(id)) return false;
  auto it = peer_keys_.find(id);
  return it != peer_keys_.end() && it->second == key;
}

std::optional<PeerHandleId> ConnectionRegistry::reroute(const PubKey& key) {
  auto current = routes_.find(key);
  if (current != routes_.end() && is_live(key, current->second)) return current->second;
  std::optional<std::pair<uint64_t, PeerHandleId>> best;
  for (const auto& [id, seq] : open_seq_) {
    if (!is_live(key, id)) continue;
    if (!best || seq > best->first) best = {seq, id};
  }
  if (best) {
    routes_.insert_or_assign(key, best->second);
    return best->second;
  }
  if (current != routes_.end()) routes_.erase(current);
  return std::nullopt;
}

std::optional<PeerHandleId> ConnectionRegistry::route(const PubKey& key) {
  auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  if (is_live(key, it->second)) return it->second;
  return reroute(key);
}

std::vector<common::async::Sender<InboxMessage>> ConnectionRegistry::h2_inboxes() const {
  std::vector<common::async::Sender<InboxMessage>> out;
  for (auto id : h2_handles_) {
    auto it = inbox_senders_.find(id);
    if (it != inbox_senders_.end()) out.push_back(it->second);
  }
  return out;
}

void ConnectionRegistry::forward(PeerHandleId from, bool offer, uint64_t session_id, const PubKey& src,
                                 const PubKey& dst, common::Bytes wire) {
  auto target = route(dst);
  if (!target) {
    if (offer) {
      ORV_DEBUG(kLogTarget, "Offer capsule received but target peer is not connected, dropping",
                kv("session_id", session_id), kv("src_pk", src), kv("to_peer", dst));
    } else {
      constexpr std::string_view message = "Answer capsule received but target peer is not connected, dropping";
      if (common::log::enabled(common::log::Level::Warn, kLogTarget) &&
          undeliverable_log_[from].admit(common::log::Level::Warn, kLogTarget, message, common::Instant::now())) {
        ORV_WARN(kLogTarget, message, kv("session_id", session_id), kv("src_pk", src), kv("to_peer", dst));
      }
    }
    return;
  }
  ORV_TRACE(kLogTarget, offer ? "Offer capsule received and forwarded" : "Answer capsule received and forwarded",
            kv("session_id", session_id), kv("src_pk", src), kv("to_peer", dst), kv("target_handle", *target));
  auto it = inbox_senders_.find(*target);
  if (it == inbox_senders_.end()) return;
  // A closed inbox (its connection just ended) drops the bytes without a further event.
  it->second.send(InboxMessage{offer ? InboxMessage::Kind::Offer : InboxMessage::Kind::Answer, std::move(wire)});
}

bool ConnectionRegistry::apply(RoutedEvent event) {
  const PeerHandleId id = event.id;
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PeerEvent::Closed>) {
          inbox_senders_.erase(id);
          undeliverable_log_.erase(id);
          h2_handles_.erase(id);
          open_seq_.erase(id);
          auto key = peer_keys_.find(id);
          if (key != peer_keys_.end()) {
            PubKey k = key->second;
            peer_keys_.erase(key);
            reroute(k);
          }
          return h2_handles_.empty();
        } else if constexpr (std::is_same_v<E, PeerEvent::SignalOpened>) {
          auto key = peer_keys_.find(id);
          if (key == peer_keys_.end() || !inbox_senders_.contains(id)) return false;
          open_seq_.insert_or_assign(id, ++next_open_seq_);
          routes_.insert_or_assign(key->second, id);
          return false;
        } else if constexpr (std::is_same_v<E, PeerEvent::SignalClosed>) {
          auto key = peer_keys_.find(id);
          if (key == peer_keys_.end()) return false;
          open_seq_.erase(id);
          reroute(key->second);
          return false;
        } else if constexpr (std::is_same_v<E, PeerEvent::Offer>) {
          forward(id, true, e.session_id, e.src_pk, e.dst_pk, std::move(e.wire));
          return false;
        } else {
          forward(id, false, e.session_id, e.src_pk, e.dst_pk, std::move(e.wire));
          return false;
        }
      },
      event.event.kind);
}

}  // namespace orvanta_p2p::server::endpoint
