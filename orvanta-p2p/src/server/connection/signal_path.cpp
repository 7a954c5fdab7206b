#include "orvanta-p2p/server/connection/signal_path.hpp"

#include "common/log.hpp"
#include "masque-proto/proxy/request.hpp"
#include "orvanta-p2p/server/connection/signal_channel.hpp"

namespace orvanta_p2p::server::connection {

RequestRoute route_request(proto::server::connection::PeerProtocolState& protocol, const common::HeaderMap& headers,
                           std::string_view method, std::string_view path) {
  protocol.apply_client_description(headers);
  if (method != "CONNECT") return RequestRoute::NotFound;
  if (path == kSignalPath) return RequestRoute::Signal;
  constexpr std::string_view prefix = masque_proto::proxy::MASQUE_UDP_PATH_PREFIX;
  if (path.starts_with(prefix) && !protocol.settings->disable_masque_tunneling) return RequestRoute::Tunnel;
  return RequestRoute::NotFound;
}

SignalStep read_signal(SignalStreamIo& io, proto::server::connection::PeerProtocolState& protocol, std::size_t budget,
                       const common::async::Waker& self, common::Instant now, std::string_view log_target) {
  bool worked = false;
  std::size_t i = 0;
  masque_proto::BegunCapsule* begun = nullptr;
  for (; i < budget; ++i) {
    // The capsule begun stays in place while the stream is polled.
    begun = io.read_input();
    if (!begun) break;  // none, or out for its response or a write
    // Made only for bytes read: most passes find nothing to read.
    auto gate = [&] { return masque_proto::CapsuleGate{io.capsule_budget(), io.source(), self, now, io.input_ended()}; };
    // One the budget holds back: nothing more is read until the grant wakes the task.
    if (!begun->empty() && !begun->may_read_on(gate())) break;
    const uint64_t id = io.stream_id();
    auto ev = io.poll_read(self);
    if (!ev) break;
    worked = true;
    if (auto* chunk = std::get_if<common::Bytes>(&*ev)) {
      if (!take_signal_chunk(protocol, *begun, gate(), id, std::move(*chunk), log_target)) break;
      continue;
    }
    if (std::holds_alternative<SignalConnectionLost>(*ev)) return {worked, false};
    if (std::holds_alternative<SignalEnd>(*ev)) signal_stream_ended(*begun, id, log_target);
    io.end();
    return {worked, false};
  }
  // All the stream had is read: a granted capsule still behind the minimum rate ends the channel,
  // and its grant goes back.
  if (begun && i < budget && begun->stalled(now)) {
    signal_capsule_given_up(*begun, io.stream_id(), SignalGiveUp::Stalled, log_target);
    io.cancel();
    worked = true;
  }
  return {worked, i == budget};
}

SignalStep write_signal(const SignalWriter& writer, const common::async::Waker& self, common::Instant now) {
  SignalStreamIo& io = writer.io;
  SignalQueue& queue = writer.queue;
  const std::size_t budget = writer.budget;
  const std::string_view log_target = writer.log_target;
  ORV_TRACE(log_target, "Driving signalling queue");
  bool worked = false;
  bool stalled = false;
  std::size_t turn = 0;
  for (; turn < budget; ++turn) {
    if (io.write_pending()) {
      auto sent = io.poll_write(self, now);
      if (!sent) {
        stalled = true;
        break;
      }
      worked = true;
      if (!*sent) io.end();
      continue;
    }
    if (!io.open()) {
      ORV_TRACE(log_target, "Signal stream is none");
      break;
    }
    if (queue.empty()) {
      ORV_TRACE(log_target, "No capsule wire");
      break;
    }
    ORV_TRACE(log_target, "Driving signal capsule");
    // The 200 of /signal is still going out: the capsules wait for it where they are.
    if (!io.ready_to_send()) break;
    io.start_write(std::move(queue.pop_front()->capsule));
    worked = true;
  }
  return {worked && !stalled, turn == budget};
}

}  // namespace orvanta_p2p::server::connection
