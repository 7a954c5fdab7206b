// GCC 12 reports false maybe-uninitialized warnings on the event variants moved into the queue.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "orvanta-p2p/server/connection/signal_channel.hpp"

#include <algorithm>
#include <variant>

#include "common/log.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/connection/http_stream_id.hpp"

namespace orvanta_p2p::server::connection {

using common::log::kv;
using proto::server::connection::PeerEvent;

void signal_channel_opened(PeerState& st, const std::optional<common::SocketAddr>& observed, uint64_t stream_id,
                           std::string_view log_target) {
  st.claim_notify.notify_waiters_and_release();
  ORV_DEBUG(log_target, "Signal channel established", kv("stream_id", HttpStreamId{stream_id}));
  st.protocol.push_event(PeerEvent::SignalOpened{});
  // The server's own capsule counts against the peer's own source.
  if (observed)
    st.signal_queue.push_back(orvanta_p2p_proto::encode_observed_address_capsule(*observed), common::Instant::now(),
                              *st.masque->budgets.signals, st.source, st.protocol.pk);
}

bool take_signal_chunk(proto::server::connection::PeerProtocolState& protocol, masque_proto::BegunCapsule& begun,
                       const masque_proto::CapsuleGate& gate, uint64_t stream_id, common::Bytes chunk,
                       std::string_view log_target) {
  auto take = [&](orvanta_p2p_proto::DecodedPeerCapsule&& c) {
    // An Offer or Answer waits in its target's queue holding the storage it was cut from: a small
    // one cut from a large buffer (a peer can arrange that) gets storage of its own instead. Other
    // capsules are dropped where they are handled, so their bytes are never copied.
    const bool forwarded = std::holds_alternative<orvanta_p2p_proto::OfferCapsule>(c.capsule) ||
                           std::holds_alternative<orvanta_p2p_proto::AnswerCapsule>(c.capsule);
    if (forwarded && c.wire.storage_size() > std::max<std::size_t>(2048, 4 * c.wire.size()))
      c.wire = common::Bytes::copy_from(c.wire.span());
    protocol.handle_capsule(stream_id, std::move(c));
  };
  std::optional<orvanta_p2p_proto::PeerCapsuleDecodeError> error;
  if (!begun.empty()) {
    // The capsule begun in an earlier chunk is completed first, from just the bytes it lacks.
    auto step = begun.complete(chunk, gate);
    if (!step) {
      error = orvanta_p2p_proto::PeerCapsuleDecodeError::from_masque(step.error());
    } else if (step->held_back) {
      begun.park(chunk);
      return false;
    } else if (!step->capsule) {
      return true;
    } else {
      error = orvanta_p2p_proto::for_each_peer_capsule(step->capsule->wire, take);
    }
  }
  // The rest is cut straight from the chunk; a capsule it ends inside is gathered once admitted.
  if (!error) error = orvanta_p2p_proto::for_each_peer_capsule(chunk, take);
  if (error) {
    ORV_DEBUG(log_target, "signal stream: malformed capsule bytes, dropping buffered bytes",
              kv("stream_id", HttpStreamId{stream_id}), kv("error", error->debug()));
    begun.clear();
    return true;
  }
  if (begun.begin(chunk, gate)) return true;
  begun.park(chunk);
  return false;
}

void signal_capsule_given_up(masque_proto::BegunCapsule& begun, uint64_t stream_id, SignalGiveUp why,
                             std::string_view log_target) {
  std::size_t total = 0;
  if (auto h = masque_proto::read_capsule_header(begun.bytes.span())) total = h->header_len + h->length;
  const std::string_view text =
      why == SignalGiveUp::Stalled
          ? "signal stream cancelled: its capsule stalled, giving back its capsule budget grant"
          : "signal stream cancelled: the peer answered no probe while the server awaited its capsule, giving "
            "back its capsule budget claim";
  ORV_INFO(log_target, text, kv("stream_id", HttpStreamId{stream_id}), kv("received", begun.size()),
           kv("capsule_len", total));
  begun.clear();
}

void signal_stream_ended(masque_proto::BegunCapsule& begun, uint64_t stream_id, std::string_view log_target) {
  const HttpStreamId sid{stream_id};
  if (!begun.empty()) {
    ORV_DEBUG(log_target, "signal stream closed with incomplete capsule, dropping buffered bytes", kv("stream_id", sid));
    begun.clear();
  }
  ORV_TRACE(log_target, "signal stream closed by peer", kv("stream_id", sid));
}

}  // namespace orvanta_p2p::server::connection
