// Compression-context registration of a bound tunnel and the answers it queues.
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "masque-proto/proxy/tunnel.hpp"

namespace masque_proto::proxy {

namespace {
constexpr std::string_view kCompression = "masque_proto::proxy::compression";
constexpr std::string_view kCompressionTarget = "masque_proto::proxy::tunnel";
using common::log::kv;

template <typename Capsule>
common::Bytes encode_answer(uint64_t context_id, std::string_view what) {
  std::vector<uint8_t> out;
  if (auto r = Capsule{context_id}.encode(out); !r) common::fatal(fmt::format("{}: {}", what, r.error().debug()));
  return common::Bytes::copy_from(out);
}
}  // namespace

void Tunnel::handle_assign(const CompressionAssignCapsule& c) {
  const uint64_t id = c.context_id;
  if (context == id) {
    ORV_DEBUG(kCompression, "a repeated context id is malformed; ending the tunnel", kv("context_id", id));
    end();
    return;
  }
  std::string_view reason;
  if (state != TunnelState::AwaitingCompressionCapsule) {
    reason = "tunnel is not awaiting a context assignment";
  } else if (context) {
    reason = "a context is already registered for this tunnel";
  } else if (id == 0) {
    reason = "context id 0 is reserved and cannot be assigned";
  } else if (id % 2 != 0) {
    reason = "context ids allocated by a client must be even";
  } else if (c.ip_version != 0) {
    reason = "only uncompressed contexts are supported";
  }
  if (!reason.empty()) {
    ORV_DEBUG(kCompression, "declining COMPRESSION_ASSIGN", kv("context_id", id), kv("reason", reason));
    queue_answer(encode_answer<CompressionCloseCapsule>(id, "COMPRESSION_CLOSE encode"));
    return;
  }
  ORV_TRACE(kCompression, "context registered", kv("context_id", id));
  context = id;
  state = TunnelState::Active;
  assignment_deadline.reset();
  queue_answer(encode_answer<CompressionAckCapsule>(id, "COMPRESSION_ACK encode"));
}

void Tunnel::handle_close(uint64_t id, common::Instant now) {
  if (context != id) {
    ORV_TRACE(kCompression, "COMPRESSION_CLOSE for a context that is not registered; ignore", kv("context_id", id));
    return;
  }
  ORV_DEBUG(kCompression, "context closed by the peer", kv("context_id", id));
  context.reset();
  client_queue.clear();
  client_queued_bytes = 0;
  state = TunnelState::AwaitingCompressionCapsule;
  assignment_deadline = now + assignment_timeout;
}

// A repeat of a waiting answer takes no new slot, but it moves to the back: answers queued since
// the equal one (another answer about the same id, an ACK of another context) would otherwise
// reach the client after it, and a client applying them in order would end on a state the
// proxy has left.
void Tunnel::queue_answer(common::Bytes answer) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] == answer) {
      ORV_TRACE(kCompressionTarget, "the same answer is already waiting; not queueing it twice");
      for (; i + 1 < answers.size(); ++i) answers[i] = std::move(answers[i + 1]);
      answers[i] = std::move(answer);
      return;
    }
  }
  if (answers.size() >= kMaxAnswers) {
    ORV_DEBUG(kCompressionTarget, "ending the tunnel: too many answers waiting for a stream that will not take them", kv("max", kMaxAnswers));
    end();
    return;
  }
  answers.push_back(std::move(answer));
}

}  // namespace masque_proto::proxy
