/*
 * Carries a tunnel's traffic between its client and UDP without doing I/O or reading a clock:
 * callers hand in bytes and the current time, and collect what is queued. handle_stream_data cuts
 * stream bytes into capsules, dispatch_capsule decodes them and handle_capsule acts on them, so
 * client datagrams land in transmit_queue or local_queue. Towards the client, answers and
 * client_queue wait for the take and pop methods, which keep client_queued_bytes in step. end()
 * empties the queues but leaves a half-gathered capsule alone, so the stream, timer and probe
 * paths clear stream_buffer themselves.
 */
#include "masque-proto/proxy/tunnel.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace masque_proto::proxy {

namespace {
constexpr std::string_view kTunnelTarget = "masque_proto::proxy::tunnel";
}  // namespace

std::string_view tunnel_state_name(TunnelState s) {
  switch (s) {
    case TunnelState::Idle: return "Idle";
    case TunnelState::ConnectReceived: return "ConnectReceived";
    case TunnelState::AwaitingCompressionCapsule: return "AwaitingCompressionCapsule";
    case TunnelState::Active: return "Active";
  }
  // Reached by a value that no case lists, so a log line still gets a printable name.
  return "?";
}

std::string_view tunnel_run_state_name(TunnelRunState s) {
  switch (s) {
    case TunnelRunState::Stopped: return "Stopped";
    case TunnelRunState::Ending: return "Ending";
    case TunnelRunState::Running: return "Running";
  }
  return "?";
}

// The assignment deadline starts here, and only for a tunnel still waiting for its compression
// assignment. Mounting again in that state restarts the wait from the new time; in other states
// neither state nor deadline changes.
void Tunnel::mount(const common::SocketAddr& own, uint64_t queue_limit_, uint64_t client_byte_budget_, uint64_t max_client_write_,
                   common::Instant now) {
  own_endpoint = own;
  queue_limit = queue_limit_;
  client_byte_budget = client_byte_budget_;
  max_client_write = max_client_write_;
  if (state == TunnelState::ConnectReceived || state == TunnelState::AwaitingCompressionCapsule) {
    state = TunnelState::AwaitingCompressionCapsule;
    assignment_deadline = now + assignment_timeout;
  }
}

// Returns the bytes it did not take, which the caller must offer again later; an empty result
// means the chunk is used up. A tunnel that is not running swallows its input. After an error the
// rest of the chunk is not handed back.
std::expected<common::Bytes, CapsuleDecodeError> Tunnel::handle_stream_data(common::Bytes bytes, common::Instant now,
                                                                           const CapsuleGate& gate) {
  if (!is_running()) return common::Bytes{};
  // A capsule begun in an earlier chunk is completed first, from just the bytes it still lacks.
  if (!stream_buffer.empty()) {
    // Without room for what a capsule may queue, the chunk goes back whole, before the buffer has
    // taken anything from it.
    if (!has_room_from_client()) return bytes;
    auto step = stream_buffer.complete(bytes, gate);
    if (!step) return std::unexpected(step.error());
    if (step->held_back) return bytes;
    // The chunk ran out before the capsule did, so there is nothing to dispatch or hand back yet.
    if (!step->capsule) return common::Bytes{};
    // The gathered wire still has its header in front, so the value starts at header_len: with a
    // 3-byte header and 10 bytes in all, it is bytes 3 to 9.
    const auto& [header, wire] = *step->capsule;
    if (!dispatch_capsule(header.capsule_type, wire.slice(header.header_len, wire.size()), now)) {
      stream_buffer.clear();
      return std::unexpected(pending_error_);
    }
    // The capsule just handled may have ended the tunnel, for instance a datagram with context id
    // 0. The rest of the chunk is then dropped.
    if (!is_running()) {
      stream_buffer.clear();
      return common::Bytes{};
    }
  }
  // Payload bytes are never copied twice: whole capsules are decoded straight out of the received
  // chunk (a DATAGRAM's payload is a view of it); only a capsule the chunk ends inside is gathered
  // in the stream buffer, and split off it once complete, not copied again.
  std::size_t tail = 0;  // the size of the capsule the bytes end inside, once its header is in
  while (!bytes.empty()) {
    // Asked again before each capsule, since the one before may have used the last room. What is
    // returned then starts at a capsule boundary.
    if (!has_room_from_client()) return bytes;
    auto h = read_capsule_header(bytes.span());
    if (!h) {
      // Too few bytes even for the header: tail stays 0, telling the stream buffer that the
      // capsule's size is not known yet.
      if (h.error().is_unexpected_end()) break;
      return std::unexpected(h.error());
    }
    // A parsed header lies within the bytes, so this subtraction cannot wrap. With 10 bytes left,
    // a 3-byte header and a length of 9, only 7 value bytes are here, and tail becomes 12.
    if (bytes.size() - h->header_len < h->length) {
      tail = h->header_len + h->length;
      break;
    }
    // The value is sliced before advancing because its offsets count from the current front.
    common::Bytes value = bytes.slice(h->header_len, h->header_len + h->length);
    bytes.advance(h->header_len + h->length);
    if (!dispatch_capsule(h->capsule_type, std::move(value), now)) return std::unexpected(pending_error_);
    if (!is_running()) return common::Bytes{};
  }
  // A capsule the budget does not take yet stays with the caller, its bytes unacknowledged.
  if (!stream_buffer.begin(bytes, tail, gate)) return bytes;
  return common::Bytes{};
}

// False means that pending_error_ holds the reason, which handle_stream_data returns at once. A
// skipped or ignored capsule counts as success.
bool Tunnel::dispatch_capsule(uint64_t capsule_type, common::Bytes value, common::Instant now) {
  auto c = decode_capsule(capsule_type, std::move(value));
  if (!c) {
    // Capsules of types this tunnel does not know are skipped.
    if (std::holds_alternative<CapsuleDecodeError::UnsupportedType>(c.error().kind)) return true;
    pending_error_ = std::move(c.error());
    return false;
  }
  handle_capsule(std::move(*c), now);
  return true;
}

// Takes the capsule as an rvalue so that a datagram's payload can be moved on to its queue. It
// reports no failure: a malformed datagram inside a well-formed capsule is only logged by
// apply_route, and the stream carries on.
void Tunnel::handle_capsule(MasqueCapsule&& c, common::Instant now) {
  if (auto* d = std::get_if<DatagramCapsule>(&c)) {
    apply_route(route_client_payload(std::move(d->payload)), "dropping malformed MASQUE HTTP Datagram", kTunnelTarget);
  } else if (auto* a = std::get_if<CompressionAssignCapsule>(&c)) {
    handle_assign(*a);
  } else if (std::holds_alternative<CompressionAckCapsule>(c)) {
    ORV_TRACE(kTunnelTarget, "unexpected stream capsule. Ignore");
  } else if (auto* cl = std::get_if<CompressionCloseCapsule>(&c)) {
    handle_close(cl->context_id, now);
  }
}

// Safe to repeat: only Running becomes Ending, so a Stopped tunnel stays Stopped.
// client_queued_bytes has to be zeroed along with client_queue, since it is the sum of the payload
// lengths queued there.
void Tunnel::end() {
  if (run_state == TunnelRunState::Running) run_state = TunnelRunState::Ending;
  transmit_queue.clear();
  client_queue.clear();
  client_queued_bytes = 0;
  local_queue.clear();
  answers.clear();
}

// Called from route_client_payload both before the tunnel is Active and after a decode that found
// id 0. The caller learns of it through is_running(), not through an error.
void Tunnel::end_on_reserved_context() {
  ORV_DEBUG(kTunnelTarget, "ending the tunnel: the client used HTTP Datagram context id 0, which a bound tunnel reserves and never carries");
  end();
}

void Tunnel::end_on_unanswered_probe() {
  ORV_DEBUG(kTunnelTarget,
            "ending the tunnel: its peer answered no probe while the server awaited its capsule, giving back its "
            "capsule budget claim",
            common::log::kv("received", stream_buffer.size()));
  // Cleared after the log line, which reads its size.
  stream_buffer.clear();
  end();
}

// True means that this call ended the tunnel. A stalled capsule is looked at first, whatever the
// assignment deadline says.
bool Tunnel::on_timer(common::Instant now) {
  if (stream_buffer.stalled(now)) {
    ORV_DEBUG(kTunnelTarget, "ending the tunnel: its capsule stalled, giving back its capsule budget grant",
              common::log::kv("received", stream_buffer.size()));
    stream_buffer.clear();
    end();
    return true;
  }
  // The deadline itself counts as expired: one set to second 15 fires when now is 15, not just
  // after it.
  if (!assignment_deadline || *assignment_deadline > now) return false;
  // Reset so that a later timer call does not end the tunnel a second time.
  assignment_deadline.reset();
  ORV_DEBUG(kTunnelTarget, "ending the tunnel: no compression assignment arrived");
  end();
  return true;
}

// Copies output into one buffer of at most limit bytes. Answers go first, one per call, and an
// answer too large for the limit also holds back the payloads behind it. out is cleared even when
// nothing is returned.
std::optional<std::size_t> Tunnel::take_client_output(std::size_t limit, std::vector<uint8_t>& out) {
  out.clear();
  if (!answers.empty()) {
    if (answers.front().size() > limit) return std::nullopt;
    common::Bytes a = answers.take_front();
    out.assign(a.begin(), a.end());
    return out.size();
  }
  // Over HTTP/3 only answers leave this way; payloads stay queued for pop_client_payload.
  if (transport_kind == TunnelTransport::Http3) return std::nullopt;
  // Takes the longest run of whole payloads that fits: with a limit of 100 and wires of 40, 50 and
  // 30 bytes, count is 2 and total 90.
  std::size_t total = 0, count = 0;
  while (count < client_queue.size() && total + client_queue[count].wire.size() <= limit) total += client_queue[count++].wire.size();
  // Covers an empty queue as well as a first payload larger than the limit.
  if (count == 0) return std::nullopt;
  out.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    ClientPayload p = client_queue.take_front();
    out.insert(out.end(), p.wire.begin(), p.wire.end());
    // The budget counts payload_len, not the wire size, which over HTTP/2 also includes the
    // capsule header. Subtracting the wire size would wrap the counter.
    client_queued_bytes -= p.payload_len;
  }
  return out.size();
}

// Same order and limit as take_client_output, but hands over the buffers instead of copying them.
// It appends to out without clearing it, and returns 0 when nothing fits.
std::size_t Tunnel::take_client_chunks(std::size_t limit, std::vector<common::Bytes>& out) {
  if (!answers.empty()) {
    if (answers.front().size() > limit) return 0;
    out.push_back(answers.take_front());
    return out.back().size();
  }
  if (transport_kind == TunnelTransport::Http3) return 0;
  std::size_t total = 0;
  while (!client_queue.empty() && total + client_queue.front().wire.size() <= limit) {
    ClientPayload p = client_queue.take_front();
    total += p.wire.size();
    client_queued_bytes -= p.payload_len;
    out.push_back(std::move(p.wire));
  }
  return total;
}

std::optional<common::Bytes> Tunnel::pop_client_payload() {
  if (client_queue.empty()) return std::nullopt;
  ClientPayload p = client_queue.take_front();
  client_queued_bytes -= p.payload_len;
  // The explicit move is needed: a member of a local is not moved implicitly on return.
  return std::move(p.wire);
}

// Counts the datagrams at the front that can leave in one segmented send: same target, each as
// long as the first, except that the last may be shorter. Sizes 1200, 1200, 800, 1200 to one
// target give 3, with total 3200, if the limits allow it. Nothing is removed from the queue.
std::size_t Tunnel::transmit_batch_len(std::size_t max_segments, std::size_t& total) const {
  total = 0;
  if (transmit_queue.empty()) return 0;
  const QueuedDatagram& first = transmit_queue.front();
  const std::size_t s = first.payload.size();
  // A max_segments of 0 still lets one datagram out, or the queue would never drain.
  std::size_t limit = std::max<std::size_t>(max_segments, 1);
  // A segment must fit one datagram on the path; a larger one goes alone.
  const std::size_t max_segment = first.target.ip.to_canonical().is_v4() ? kMaxGsoSegmentV4 : kMaxGsoSegmentV6;
  // An empty datagram gives no segment size to split by, so it goes alone too. An IPv4-mapped
  // target is held to the IPv4 limit.
  if (s == 0 || s > max_segment) limit = 1;
  std::size_t count = 0;
  while (count < transmit_queue.size() && count < limit) {
    const QueuedDatagram& d = transmit_queue[count];
    const std::size_t len = d.payload.size();
    if (count > 0 && (d.target != first.target || len == 0 || len > s)) break;
    // One send carries at most one UDP payload's worth of bytes.
    if (count > 0 && total + len > kMaxGsoBatchBytes) break;
    ++count;
    total += len;
    // Segments are cut every s bytes, so anything placed after a shorter one would be split at the
    // wrong offset.
    if (len < s) break;
  }
  return count;
}

// A lone datagram is moved out and scratch is left untouched. A longer batch is joined in scratch,
// and the result gives only its sizes, so scratch must stay unchanged until the send is done.
std::optional<TransmitBatch> Tunnel::take_transmit_batch(std::size_t max_segments, std::vector<uint8_t>& scratch) {
  std::size_t total = 0;
  const std::size_t count = transmit_batch_len(max_segments, total);
  if (count == 0) return std::nullopt;
  if (count == 1) {
    QueuedDatagram d = transmit_queue.take_front();
    return TransmitBatch{TransmitBatch::Single{d.target, std::move(d.payload)}};
  }
  // Target and segment size are copied now because the loop removes the datagram they come from.
  const common::SocketAddr target = transmit_queue.front().target;
  const std::size_t s = transmit_queue.front().payload.size();
  scratch.clear();
  scratch.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    QueuedDatagram d = transmit_queue.take_front();
    scratch.insert(scratch.end(), d.payload.begin(), d.payload.end());
  }
  return TransmitBatch{TransmitBatch::Segmented{target, s, scratch.size()}};
}

// Like take_transmit_batch, but the payloads are moved into parts uncopied, for a gathering send.
// parts is empty when a Single is returned, as that carries its own payload.
std::optional<TransmitBatch> Tunnel::take_transmit_parts(std::size_t max_segments, std::vector<common::Bytes>& parts) {
  parts.clear();
  std::size_t total = 0;
  const std::size_t count = transmit_batch_len(max_segments, total);
  if (count == 0) return std::nullopt;
  if (count == 1) {
    QueuedDatagram d = transmit_queue.take_front();
    return TransmitBatch{TransmitBatch::Single{d.target, std::move(d.payload)}};
  }
  const common::SocketAddr target = transmit_queue.front().target;
  const std::size_t s = transmit_queue.front().payload.size();
  for (std::size_t i = 0; i < count; ++i) parts.push_back(transmit_queue.take_front().payload);
  return TransmitBatch{TransmitBatch::Segmented{target, s, total}};
}

}  // namespace masque_proto::proxy
