/*
 * Connects the tunnels of one HTTP/2 connection to that connection's streams. A request is
 * admitted first and then mounted, which reserves send capacity, sets up the tunnel's io and
 * registers it for local delivery. After that, run drives the mounted tunnels: it polls them,
 * exchanges local deliveries and then removes those that have ended. Its result tells the driver
 * whether anything moved.
 */
#include "masque/proxy/tunnel/h2_tunnels.hpp"

#include "common/async/poll_timer.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"

namespace masque::proxy::tunnel::h2 {

namespace {
// These events belong to the connection driver's log.
constexpr std::string_view kDriverTarget = "orvanta_p2p::server::connection::h2";
// It writes stream ids as plain numbers.
constexpr DriverLog kDriverLog{kDriverTarget, [](uint64_t id) { return std::to_string(id); }};
using common::log::kv;
using masque_proto::proxy::ProxyConnection;
using masque_proto::proxy::ProxyEndpointPool;

// One stream of the connection seen as a tunnel's request stream.
class StreamView final : public TunnelStream {
 public:
  StreamView(ConnectionStreams& s, uint64_t id) : s_(s), id_(id) {}
  std::optional<ReadEvent> poll_data(const common::async::Waker& w) override { return s_.poll_data(id_, w); }
  void release_capacity(std::size_t n) override { s_.release_capacity(id_, n); }
  void reserve_capacity(std::size_t n) override { s_.reserve_capacity(id_, n); }
  std::size_t capacity() const override { return s_.capacity(id_); }
  std::optional<CapacityEvent> poll_capacity(const common::async::Waker& w) override { return s_.poll_capacity(id_, w); }
  std::expected<void, common::IoError> send_data(const common::Bytes& chunk) override { return s_.send_data(id_, chunk); }

 private:
  ConnectionStreams& s_;
  uint64_t id_;
};

}  // namespace

std::expected<AdmittedTunnel, uint16_t> admit_tunnel(ProxyConnection& proxy, TunnelSources sources,
                                                     const TunnelRequest& request, common::Instant now) {
  return tunnel::admit_tunnel(proxy, sources, request, masque_proto::proxy::TunnelTransport::Http2, now, kDriverLog);
}

void H2Tunnels::mount_tunnel(const H2TunnelParts& parts, uint64_t stream_id, AdmittedTunnel admitted,
                             std::unique_ptr<common::async::PollTimer> timer, common::Instant now) {
  parts.streams.reserve_capacity(stream_id, kStreamCapacityTarget);
  parts.streams.grant_burst(stream_id);
  masque_proto::proxy::Tunnel* t = parts.proxy.find(stream_id);
  // Admission must have entered the tunnel under this stream id, and nothing may have removed it
  // since. A missing entry means a broken order of calls and is treated as fatal.
  if (!t) common::fatal("accept_request started it");
  // Copied out before admitted.bound is moved away, as the log line below still needs it.
  const common::SocketAddr bind_addr = admitted.bound.endpoint.bind_addr;
  add(stream_id, mount(*t, std::move(admitted.bound), std::move(timer), now), &parts.delivery);
  ORV_DEBUG(kDriverTarget, "MASQUE tunnel accepted", kv("stream_id", stream_id), kv("listen_addr", bind_addr));
}

bool H2Tunnels::run(const H2TunnelParts& parts, const common::async::Waker& waker, common::Instant now) {
  bool progress = poll_all(parts.proxy, kDriverLog, [&](uint64_t id, H2Tunnel& h, masque_proto::proxy::Tunnel& t) {
    // The view holds just a reference and an id, so it is made anew for each poll and must not
    // outlive it.
    StreamView stream(parts.streams, id);
    return poll(h, t, stream,
                PollRound{.waker = waker,
                          .batch = thread_recv_batch(),
                          .now = now,
                          .capsule_budget = parts.capsule_budget,
                          .source = parts.source,
                          .input_ended = parts.input_ended});
  });
  // The compound assignment evaluates its right side whatever progress already holds; a
  // short-circuiting || would skip these steps after a busy poll.
  progress |= exchange_local(parts.proxy, &parts.delivery, kInboxDeliveriesPerPass, waker);
  // Runs last, so that a tunnel that ended during this pass gives up its stream and endpoint in
  // the same pass.
  progress |= remove_ended(parts.proxy, &parts.delivery, &parts.pool, [&](uint64_t id) { parts.streams.drop_stream(id); });
  return progress;
}

}  // namespace masque::proxy::tunnel::h2
