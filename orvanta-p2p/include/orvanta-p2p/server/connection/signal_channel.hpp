#pragma once
// What both peer drivers do with a /signal stream apart from its I/O: the opening of the channel
// once the stream is in place, and the stream's bytes (complete capsules go to the protocol state in
// order, one the bytes end inside is gathered until complete, within the capsule budget).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/async/notify.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "masque-proto/capsule_budget.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"
#include "orvanta-p2p/server/connection/peer_record.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"

namespace orvanta_p2p::server::connection {

// The /signal request `stream_id` was accepted and its stream put in place: the claim's waiters
// are woken, the endpoint hears of the channel, and the peer's observed address (when there is
// one) is queued for it behind anything already waiting.
void signal_channel_opened(PeerState& st, const std::optional<common::SocketAddr>& observed, uint64_t stream_id,
                           std::string_view log_target);

// A chunk of the /signal stream. The capsules before a malformed one are handled like any other;
// the bytes from it on are dropped, and the stream goes on. Capsules that lie whole in a chunk
// keep the chunk's storage (unless it is far larger than they are); a capsule the chunk ends
// inside is gathered in `begun`, once `gate` admits it. False: the budget holds that capsule back,
// and the stream must not be read further until `begun.may_read_on` (the piece read of it waits
// in `begun`: one chunk at most).
bool take_signal_chunk(proto::server::connection::PeerProtocolState& protocol, masque_proto::BegunCapsule& begun,
                       const masque_proto::CapsuleGate& gate, uint64_t stream_id, common::Bytes chunk,
                       std::string_view log_target);
// Why the capsule a /signal stream is in the middle of is given up.
enum class SignalGiveUp : uint8_t {
  Stalled,     // granted, it fell behind the minimum rate
  Unanswered,  // waiting for its grant or granted, its peer answered no probe
};
// The capsule is dropped, what it held or waited for in the budget goes back, and one INFO line
// says why; the caller cancels the stream, and the connection goes on.
void signal_capsule_given_up(masque_proto::BegunCapsule& begun, uint64_t stream_id, SignalGiveUp why,
                             std::string_view log_target);
// The peer ended the /signal stream: a capsule it left incomplete is dropped.
void signal_stream_ended(masque_proto::BegunCapsule& begun, uint64_t stream_id, std::string_view log_target);

}  // namespace orvanta_p2p::server::connection
