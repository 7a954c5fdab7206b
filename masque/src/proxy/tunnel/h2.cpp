/*
 * Drives one MASQUE tunnel whose capsules and payloads all travel on a single HTTP/2 stream. poll
 * wraps that stream in a small client adapter and leaves the round itself to the shared
 * poll_round. Towards the client, the flush asks for send capacity, takes chunks within it and
 * writes them, and repeats this until the tunnel hands out nothing more.
 */
#include "masque/proxy/tunnel/h2.hpp"

#include <algorithm>

#include "common/async/poll_timer.hpp"
#include "common/log.hpp"

namespace masque::proxy::tunnel::h2 {

namespace {
constexpr std::string_view kH2Target = "masque::proxy::tunnel::h2";
using common::log::kv;
using masque_proto::proxy::Tunnel;

}  // namespace

H2Tunnel mount(Tunnel& tunnel, BoundProxySocket bound, std::unique_ptr<common::async::PollTimer> timer, common::Instant now) {
  return H2Tunnel{mount_io(tunnel, std::move(bound), std::move(timer),
                           MountLimits{kQueueLimit, kClientByteBudget, kStreamCapacityTarget}, now)};
}

std::expected<void, common::IoError> poll_write(TunnelStream& stream, const common::Bytes& chunk) {
  auto r = stream.send_data(chunk);
  if (!r) {
    ORV_DEBUG(kH2Target, "failed to write to the tunnel's stream", kv("error", r.error().display()));
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Returns what can be sent now and asks for more when that lies below the target; it does not
// wait. With 40 bytes at hand and a grant that raises them to 100, it wakes the task and returns
// 100. With no event yet it returns the 40, so that small chunks can still go out.
std::expected<std::size_t, common::IoError> poll_capacity(H2Tunnel& h, TunnelStream& stream, const common::async::Waker& waker) {
  const std::size_t current = stream.capacity();
  if (current >= h.capacity_target) return current;
  stream.reserve_capacity(h.capacity_target);
  auto ev = stream.poll_capacity(waker);
  if (!ev) return current;
  if (std::holds_alternative<std::size_t>(*ev)) {
    // The number in the event is not used. Asking the stream again gives a value that can be
    // compared with the one read before.
    const std::size_t now_available = stream.capacity();
    // Another pass uses what was granted; a grant that added nothing must not make the task spin.
    if (now_available > current) waker.wake();
    return now_available;
  }
  return std::unexpected(common::IoError::other("the tunnel's send stream closed while waiting for capacity"));
}

std::optional<common::IoError> flush_to_client(H2Tunnel& h, Tunnel& tunnel, TunnelStream& stream, const common::async::Waker& waker) {
  for (;;) {
    auto capacity = poll_capacity(h, stream, waker);
    if (!capacity) return std::move(capacity.error());
    h.write_chunks.clear();
    // Whole capsules only, straight from the buffers they were encoded into.
    if (tunnel.take_client_chunks(*capacity, h.write_chunks) == 0) return std::nullopt;
    for (const auto& chunk : h.write_chunks) {
      if (auto w = poll_write(stream, chunk); !w) {
        // The chunks have already left the tunnel's queue, so those not yet written are lost with
        // the stream.
        h.write_chunks.clear();
        return std::move(w.error());
      }
    }
    h.write_chunks.clear();
  }
}

std::optional<common::IoError> flush_to_targets(H2Tunnel& h, Tunnel& tunnel, const common::async::Waker& waker) {
  return tunnel::flush_to_targets(h.socket, tunnel, waker);
}

PollOutcome poll(H2Tunnel& h, Tunnel& tunnel, TunnelStream& stream, const PollRound& round) {
  struct Client {
    H2Tunnel& h;
    Tunnel& tunnel;
    TunnelStream& stream;
    std::optional<ReadEvent> read(const common::async::Waker& w) { return stream.poll_data(w); }
    // Every payload travels on the stream: nothing follows its end.
    bool end_held() const { return false; }
    // The client may send as much again once the tunnel took it.
    void release(std::size_t n) { stream.release_capacity(n); }
    std::optional<common::IoError> flush(const common::async::Waker& w) { return flush_to_client(h, tunnel, stream, w); }
  } client{h, tunnel, stream};
  return poll_round(h, tunnel, client, round, kH2Target);
}

}  // namespace masque::proxy::tunnel::h2
