#pragma once
// The inbox step of both peer drivers: forwarded Offer and Answer capsules move, unchanged and
// in order, into the connection's signal queue until the inbox has nothing more; a close order
// goes to the transport's own close.
#include <expected>
#include <string_view>

#include "common/async/channel.hpp"
#include "common/async/waker.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "orvanta-p2p/server/registry.hpp"

namespace orvanta_p2p::server::connection {

// The progress flag, or EndpoingDriverFutureDropped once every sender is gone (the endpoint
// driver has stopped). `channel_open` tells the two DEBUG texts apart; `on_close` runs for a close
// order, which ends the drain.
template <typename ChannelOpen, typename OnClose>
std::expected<bool, PeerConnectionError> drain_inbox(common::async::Receiver<endpoint::InboxMessage>& inbox,
                                                     SignalQueue& queue, std::string_view log_target,
                                                     const ChannelOpen& channel_open, const OnClose& on_close,
                                                     const common::async::Waker& self, common::Instant now) {
  bool progress = false;
  for (;;) {
    auto msg = inbox.poll_recv(self);
    if (!msg) break;
    if (!*msg) return std::unexpected(PeerConnectionError(PeerConnectionError::EndpoingDriverFutureDropped{}));
    progress = true;
    if ((*msg)->kind == endpoint::InboxMessage::Kind::Close) {
      on_close();
      break;
    }
    if (channel_open()) {
      ORV_DEBUG(log_target, "Queue forwarded signalling capsule for active signal channel");
    } else {
      ORV_DEBUG(log_target, "Buffering forwarded signalling capsule until /signal stream is active");
    }
    queue.push_back(std::move((*msg)->bytes), now);
  }
  return progress;
}

}  // namespace orvanta_p2p::server::connection
