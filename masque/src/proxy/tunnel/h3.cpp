/*
 * Drives one MASQUE tunnel over HTTP/3, where capsules go on the request stream and relayed
 * payloads go out as datagrams. poll wraps both channels in a client adapter for the shared
 * poll_round. The channels are not ordered against each other, so the adapter can hold a stream
 * end back until the datagrams received before it are read. On the way out, a chunk the stream
 * cannot take yet waits in pending_chunk and stops further chunks, while datagrams still go out.
 */
#include "masque/proxy/tunnel/h3.hpp"

#include "common/async/poll_timer.hpp"
#include "common/log.hpp"

namespace masque::proxy::tunnel::h3 {

namespace {
constexpr std::string_view kH3Target = "masque::proxy::tunnel::h3";
using common::log::kv;
using masque_proto::proxy::Tunnel;

}  // namespace

H3Tunnel mount(Tunnel& tunnel, BoundProxySocket bound, std::unique_ptr<common::async::PollTimer> timer, common::Instant now) {
  return H3Tunnel{mount_io(tunnel, std::move(bound), std::move(timer),
                           MountLimits{kQueueLimit, kClientByteBudget, masque_proto::proxy::kUnlimited}, now)};
}

// A datagram that is too large for the sink is dropped and reported as success, so the tunnel
// lives on. Any other error goes back to the caller and ends the flush.
std::optional<common::IoError> send_datagram(DatagramSink& sink, common::Bytes payload) {
  auto r = sink.send_datagram(std::move(payload));
  if (r) return std::nullopt;
  if (std::holds_alternative<DatagramTooLarge>(r.error())) {
    ORV_TRACE(kH3Target, "shedding a relayed datagram the sink will not carry");
    return std::nullopt;
  }
  auto& e = std::get<common::IoError>(r.error());
  ORV_DEBUG(kH3Target, "the tunnel's datagram sink is gone", kv("error", e.display()));
  return std::move(e);
}

std::optional<common::IoError> flush_to_client(H3Tunnel& h, Tunnel& tunnel, RequestStream& stream, DatagramSink& sink,
                                               const common::async::Waker& waker) {
  bool stream_ready = true;
  // The chunk left over from an earlier flush goes first, or capsules would reach the stream out
  // of order.
  if (h.pending_chunk) {
    auto w = stream.poll_send(*h.pending_chunk, waker);
    if (!w) {
      stream_ready = false;
    } else if (!*w) {
      return std::move(w->error());
    } else {
      h.pending_chunk.reset();
    }
  }
  while (stream_ready) {
    // Over HTTP/3 a take is a single answer: payloads never go to the stream.
    h.write_chunks.clear();
    if (tunnel.take_client_chunks(SIZE_MAX, h.write_chunks) == 0) break;
    common::Bytes& chunk = h.write_chunks.front();
    auto w = stream.poll_send(chunk, waker);
    if (!w) {
      // Kept in the tunnel's own state, because write_chunks is cleared below and the next flush
      // has to offer the same bytes again.
      h.pending_chunk = std::move(chunk);
      stream_ready = false;
    } else if (!*w) {
      h.write_chunks.clear();
      return std::move(w->error());
    }
  }
  h.write_chunks.clear();
  while (auto p = tunnel.pop_client_payload()) {
    if (auto e = send_datagram(sink, std::move(*p))) return e;
  }
  return std::nullopt;
}

std::optional<common::IoError> flush_to_targets(H3Tunnel& h, Tunnel& tunnel, const common::async::Waker& waker) {
  return tunnel::flush_to_targets(h.socket, tunnel, waker);
}

PollOutcome poll(H3Tunnel& h, Tunnel& tunnel, RequestStream& stream, DatagramSink& sink, const PollRound& round) {
  struct Client {
    H3Tunnel& h;
    Tunnel& tunnel;
    RequestStream& stream;
    DatagramSink& sink;
    // A chunk, or the end once the datagrams received before it are in: an end (or error) that
    // comes while some are unread is held, and nothing is read after it.
    std::optional<ReadEvent> read(const common::async::Waker& w) {
      if (!h.held_end) {
        auto ev = stream.poll_data(w);
        if (!ev || std::holds_alternative<common::Bytes>(*ev)) return ev;
        const std::optional<uint64_t> mark = stream.unread_datagrams();
        // Without a mark there is nothing to wait for, and the end is passed on at once.
        if (!mark) return ev;
        h.held_end = HeldEnd{std::move(*ev), *mark};
      }
      if (!stream.datagrams_read_to(h.held_end->mark)) return std::nullopt;
      std::optional<ReadEvent> end = std::move(h.held_end->event);
      h.held_end.reset();
      return end;
    }
    bool end_held() const { return h.held_end.has_value(); }
    // The HTTP/3 layer gives the stream's credit back as it hands the data over.
    void release(std::size_t) {}
    std::optional<common::IoError> flush(const common::async::Waker& w) { return flush_to_client(h, tunnel, stream, sink, w); }
  } client{h, tunnel, stream, sink};
  return poll_round(h, tunnel, client, round, kH3Target);
}

}  // namespace masque::proxy::tunnel::h3
