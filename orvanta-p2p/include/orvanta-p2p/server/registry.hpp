#pragma once
// The registrations of peer connections with the server endpoint and the signalling routes
// between them: which connection of a peer key currently receives forwarded Offer and Answer
// capsules. Plain data, used under the server endpoint's mutex.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/async/channel.hpp"
#include "common/bytes.hpp"
#include "common/log_budget.hpp"
#include "common/slim_vec.hpp"
#include "common/socket_addr.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"

namespace orvanta_p2p::server::endpoint {

using orvanta_p2p::proto::server::connection::PeerEvent;
using orvanta_p2p_proto::PubKey;
using orvanta_p2p_proto::PubKeyHash;

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::endpoint";

// The identity of one registered connection; never reused within a process.
struct PeerHandleId {
  uint64_t value = 0;
  auto operator<=>(const PeerHandleId&) const = default;
  static PeerHandleId next();  // from a per-process counter
};

// A key's connections whose /signal channel is open, in the order the channels opened: nearly
// always one, so the newest sits in place and only the older ones, if any, in a list of their
// own (two words, where a vector with room for one in place takes four).
class OpenChannels {
 public:
  bool empty() const { return newest_.value == 0; }
  // `id` becomes the newest (a channel opened again moves to the end).
  void push(PeerHandleId id) {
    remove(id);
    if (!empty()) older_.push_back(newest_);
    newest_ = id;
  }
  void remove(PeerHandleId id) {
    if (newest_ == id) {
      newest_ = PeerHandleId{};
      if (!older_.empty()) {
        newest_ = older_.back();
        older_.pop_back();
      }
      return;
    }
    for (auto it = older_.begin(); it != older_.end(); ++it) {
      if (*it == id) {
        older_.erase(it);
        return;
      }
    }
  }
  // The newest one for which `pred` holds.
  template <typename Pred>
  std::optional<PeerHandleId> newest_where(Pred&& pred) const {
    if (empty()) return std::nullopt;
    if (pred(newest_)) return newest_;
    for (auto it = older_.end(); it != older_.begin();) {
      --it;
      if (pred(*it)) return *it;
    }
    return std::nullopt;
  }

 private:
  PeerHandleId newest_{};  // value 0: none (ids start at 1)
  common::SlimVec<PeerHandleId> older_;  // oldest first
};

// Server-chosen ids need no keyed hash: a multiply and rotate spreads them well enough.
struct PeerHandleIdHash {
  std::size_t operator()(PeerHandleId id) const noexcept {
    uint64_t x = id.value * 0xf1357aea2e62a9c5ULL;
    return static_cast<std::size_t>((x << 26) | (x >> 38));
  }
};

// What the endpoint puts into a connection's inbox.
struct InboxMessage {
  enum class Kind : uint8_t { Offer = 0, Answer = 1, Close = 2 };
  Kind kind = Kind::Close;
  common::Bytes bytes;    // the forwarded capsule as the sender wrote it; empty for Close
  common::IpAddr sender;  // where the sender's connection was admitted from: the capsule counts against it
};

// A PeerEvent with the connection that sent it and the address that connection was admitted
// from: the capsules it forwards count against that address in their targets' queues, also when
// the connection has ended by the time they are forwarded.
struct RoutedEvent {
  PeerHandleId id;
  common::IpAddr source;
  PeerEvent event;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(common::async::Sender<RoutedEvent> event_tx) : event_tx_(std::move(event_tx)) {}

  // Stores a new inbox for `id` (an earlier one under the same id ends) and returns its
  // receiving end.
  common::async::Receiver<InboxMessage> open_inbox(PeerHandleId id);
  // Registration: the inbox, the key, and for HTTP/2 connections membership in the drain set.
  common::async::Receiver<InboxMessage> register_connection(PeerHandleId id, const PubKey& pk, bool h2);
  common::async::Sender<RoutedEvent> event_sender() const { return event_tx_; }

  // Applies one event. Returns true when the event was a Closed that left no HTTP/2
  // connection registered (the drain waiters are then woken).
  bool apply(RoutedEvent event);

  // Where capsules for `key` go: its connection whose /signal channel opened last, of those
  // still open with an inbox. Looks only at the key's own open channels.
  std::optional<PeerHandleId> route(const PubKey& key) const;

  // Inbox senders of the registered HTTP/2 connections (for close).
  std::vector<common::async::Sender<InboxMessage>> h2_inboxes() const;
  void clear_inboxes();

  bool h2_empty() const { return h2_count_ == 0; }
  bool inboxes_empty() const { return inbox_count_ == 0; }
  bool has_inbox(PeerHandleId id) const {
    auto it = connections_.find(id);
    return it != connections_.end() && it->second.inbox;
  }
  std::size_t h2_count() const { return h2_count_; }
  std::optional<PeerHandleId> current_route(const PubKey& key) const { return route(key); }

 private:
  void forward(PeerHandleId from, const common::IpAddr& source, bool offer, uint64_t session_id, const PubKey& src,
               const PubKey& dst, common::Bytes wire);

  // What the registry knows of one connection, in one entry rather than one per table.
  struct Registered {
    common::async::Sender<InboxMessage> inbox;  // none before open_inbox and after clear_inboxes
    std::optional<PubKey> key;  // once registered with its key
    bool signal_open = false;   // its /signal channel is open (and in `routes_`)
    bool h2 = false;            // in the drain set
  };
  Registered* find(PeerHandleId id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
  }

  std::unordered_map<PeerHandleId, Registered, PeerHandleIdHash> connections_;
  std::size_t inbox_count_ = 0;  // entries with an inbox
  std::size_t h2_count_ = 0;     // entries in the drain set
  // Per key, its connections whose /signal channel is open (nearly always one), in the order the
  // channels opened: the newest, last, is the route. A channel leaves the list when it closes,
  // its connection ends or registers under another key, so routing a capsule reads the last one
  // and a channel's end looks only at the key's own connections, however many of them a peer
  // keeps open or a capsule sender addresses.
  void open_channel(const PubKey& key, PeerHandleId id);
  void close_channel(const PubKey& key, PeerHandleId id);
  std::unordered_map<PubKey, OpenChannels, PubKeyHash> routes_;
  // Per sending connection: its capsules for absent peers are logged within a budget.
  std::unordered_map<PeerHandleId, common::log::LogBudget, PeerHandleIdHash> undeliverable_log_;
  common::async::Sender<RoutedEvent> event_tx_;
};

}  // namespace orvanta_p2p::server::endpoint

template <>
struct fmt::formatter<orvanta_p2p::server::endpoint::PeerHandleId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p::server::endpoint::PeerHandleId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "ConnectionHandle({})", id.value);
  }
};
