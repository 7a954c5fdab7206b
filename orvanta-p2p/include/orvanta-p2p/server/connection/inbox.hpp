#pragma once
// The inbox step of both peer drivers: forwarded Offer and Answer capsules move, unchanged and
// in order, into the connection's signal queue until the inbox has nothing more; a close order
// goes to the transport's own close. A full queue is handed to the /signal writer, over the
// transport's `SignalStreamIo` adapter, before the inbox takes more, so that a burst larger than
// the queue reaches a peer that reads: only what the stream cannot take gives way.
#include <cstddef>
#include <expected>
#include <string_view>

#include "common/async/channel.hpp"
#include "common/async/waker.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/signal_path.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "orvanta-p2p/server/registry.hpp"

namespace orvanta_p2p::server::connection {

// What one drain acts on, named by the driver that runs it.
struct InboxDrain {
  common::async::Receiver<endpoint::InboxMessage>& inbox;
  // The connection's /signal writer, whose queue the inbox fills: whether its channel is open
  // tells the two DEBUG texts apart, and a full queue goes to it.
  SignalWriter writer;
  // The server's signal budget, where the queue counts what it holds beyond its own allowance.
  common::SourceBudget& signal_budget;
  // The connection's key, named by the queue's line of its first loss.
  const orvanta_p2p_proto::PubKey& peer;
};

// The progress flag, or EndpoingDriverFutureDropped once every sender is gone (the endpoint
// driver has stopped). `on_close` runs for a close order, which ends the drain.
template <typename OnClose>
std::expected<bool, PeerConnectionError> drain_inbox(const InboxDrain& d, const OnClose& on_close,
                                                     const common::async::Waker& self, common::Instant now) {
  bool progress = false;
  // Whether the writer may still make room in a full queue during this drain.
  bool writer_takes = true;
  for (;;) {
    auto msg = d.inbox.poll_recv(self);
    if (!msg) break;
    if (!*msg) return std::unexpected(PeerConnectionError(PeerConnectionError::EndpoingDriverFutureDropped{}));
    progress = true;
    if ((*msg)->kind == endpoint::InboxMessage::Kind::Close) {
      on_close();
      break;
    }
    if (d.writer.io.open()) {
      ORV_DEBUG(d.writer.log_target, "Queue forwarded signalling capsule for active signal channel");
    } else {
      ORV_DEBUG(d.writer.log_target, "Buffering forwarded signalling capsule until /signal stream is active");
    }
    const std::size_t weight = SignalQueue::weight((*msg)->bytes);
    if (writer_takes && !d.writer.queue.has_room(weight)) {
      write_signal(d.writer, self, now);
      writer_takes = d.writer.queue.has_room(weight);
    }
    d.writer.queue.push_back(std::move((*msg)->bytes), now, d.signal_budget, (*msg)->sender, d.peer);
  }
  return progress;
}

}  // namespace orvanta_p2p::server::connection
