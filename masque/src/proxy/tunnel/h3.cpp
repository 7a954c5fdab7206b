#include "masque/proxy/tunnel/h3.hpp"

#include "common/async/poll_timer.hpp"
#include "common/log.hpp"

namespace masque::proxy::tunnel::h3 {

namespace {
constexpr std::string_view kTarget = "masque::proxy::tunnel::h3";
using common::log::kv;
using masque_proto::proxy::Tunnel;
using masque_proto::proxy::TunnelRunState;

PollOutcome fail(H3Tunnel& h, common::IoError e) {
  h.finished = true;
  return PollOutcome{false, std::move(e)};
}

}  // namespace

H3Tunnel::H3Tunnel() = default;
H3Tunnel::H3Tunnel(H3Tunnel&&) noexcept = default;
H3Tunnel& H3Tunnel::operator=(H3Tunnel&&) noexcept = default;
H3Tunnel::~H3Tunnel() = default;

H3Tunnel mount(Tunnel& tunnel, const masque_proto::proxy::ProxyEndpoint& endpoint, std::unique_ptr<velk_udp::DatagramSocket> socket,
               std::unique_ptr<velk_udp::DatagramSender> sender, std::unique_ptr<common::async::PollTimer> timer, common::Instant now) {
  tunnel.assignment_timeout = std::chrono::seconds(5);
  tunnel.mount(endpoint.bind_addr, kQueueLimit, kClientByteBudget, masque_proto::proxy::kUnlimited, now);
  H3Tunnel h;
  h.own_endpoint = endpoint.bind_addr;
  h.socket = ProxySocketIo(std::move(socket), std::move(sender));
  h.timer = std::move(timer);
  return h;
}

std::optional<common::IoError> send_datagram(DatagramSink& sink, const common::Bytes& payload) {
  auto r = sink.send_datagram(payload);
  if (r) return std::nullopt;
  if (std::holds_alternative<DatagramTooLarge>(r.error())) {
    ORV_TRACE(kTarget, "shedding a relayed datagram the sink will not carry");
    return std::nullopt;
  }
  auto& e = std::get<common::IoError>(r.error());
  ORV_DEBUG(kTarget, "the tunnel's datagram sink is gone", kv("error", e.display()));
  return std::move(e);
}

std::optional<common::IoError> flush_to_client(H3Tunnel& h, Tunnel& tunnel, RequestStream& stream, DatagramSink& sink,
                                               const common::async::Waker& waker) {
  bool stream_ready = true;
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
      h.pending_chunk = std::move(chunk);
      stream_ready = false;
    } else if (!*w) {
      h.write_chunks.clear();
      return std::move(w->error());
    }
  }
  h.write_chunks.clear();
  while (auto p = tunnel.pop_client_payload()) {
    if (auto e = send_datagram(sink, *p)) return e;
  }
  return std::nullopt;
}

std::optional<common::IoError> flush_to_targets(H3Tunnel& h, Tunnel& tunnel, const common::async::Waker& waker) {
  return tunnel::flush_to_targets(h.socket, tunnel, waker);
}

static PollOutcome poll_io(H3Tunnel& h, Tunnel& tunnel, RequestStream& stream, DatagramSink& sink,
                           const common::async::Waker& waker, UdpRecvBatch& batch, common::Instant now) {
  if (h.finished || !tunnel.is_running()) return {};

  for (int chunks = 0;; ++chunks) {
    if (!tunnel.is_running()) break;
    if (chunks == kReadChunksPerPoll) {
      waker.wake();
      break;
    }
    auto ev = stream.poll_data(waker);
    if (!ev) break;
    if (auto* chunk = std::get_if<common::Bytes>(&*ev)) {
      if (!accept_stream_data(tunnel, std::move(*chunk), now, kTarget)) break;
      if (auto e = flush_to_client(h, tunnel, stream, sink, waker)) return fail(h, std::move(*e));
    } else if (std::holds_alternative<StreamEnd>(*ev)) {
      on_stream_end(tunnel, kTarget);
      break;
    } else {
      return fail(h, std::move(std::get<common::IoError>(*ev)));
    }
  }

  if (!tunnel.is_running()) {
    if (tunnel.run_state == TunnelRunState::Ending) h.socket.drop_pending();
    if (auto e = flush_to_targets(h, tunnel, waker)) return fail(h, std::move(*e));
    if (auto e = flush_to_client(h, tunnel, stream, sink, waker)) return fail(h, std::move(*e));
    timer_step(h.timer.get(), tunnel, waker, now);
    return {};
  }

  if (auto e = flush_to_targets(h, tunnel, waker)) return fail(h, std::move(*e));
  int rounds = 0;
  while (rounds < kReceiveRounds) {
    auto received = batch.prepare(*h.socket.socket, waker);
    if (!received) break;
    if (!*received) return fail(h, std::move(received->error()));
    UdpRecvBatch::Cursor cursor{**received};
    while (auto d = batch.next_datagram(cursor)) tunnel.relay_to_client(d->source, d->bytes);
    ++rounds;
    // Every payload leaves as a datagram; the client queue never holds back the socket here.
    if (auto e = flush_to_client(h, tunnel, stream, sink, waker)) return fail(h, std::move(*e));
  }
  if (rounds == kReceiveRounds) waker.wake();
  if (auto e = flush_to_client(h, tunnel, stream, sink, waker)) return fail(h, std::move(*e));
  timer_step(h.timer.get(), tunnel, waker, now);
  return PollOutcome{!h.finished && tunnel.is_running(), std::nullopt};
}

PollOutcome poll(H3Tunnel& h, Tunnel& tunnel, RequestStream& stream, DatagramSink& sink, const common::async::Waker& waker,
                 UdpRecvBatch& batch, common::Instant now) {
  PollOutcome out = poll_io(h, tunnel, stream, sink, waker, batch, now);
  log_drops(h.drop_log, tunnel, h.own_endpoint, now, kTarget);
  return out;
}

}  // namespace masque::proxy::tunnel::h3
