#pragma once
// The MASQUE side of one HTTP/2 peer connection as its driver uses it: the admission of a
// CONNECT-UDP request up to its response, the mount once the response is out and the tunnel stage
// of every pass. The driver keeps `H2Tunnels` as the mounted set of its `ConnectionTunnels`, which
// also gives an abandoned tunnel's port back and lets everything go when the connection shuts
// down, and calls these under the record's mutex.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/async/waker.hpp"
#include "common/socket_addr.hpp"
#include "common/source_budget.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/request.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/io.hpp"
#include "masque/proxy/tunnel/admission.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "masque/proxy/tunnel/h2.hpp"
#include "masque/proxy/tunnel/mounted.hpp"

namespace masque::proxy::tunnel::h2 {

// Deliveries taken from one tunnel's inbox per pass.
inline constexpr int kInboxDeliveriesPerPass = 160;

// The HTTP/2 connection's streams, named by id, as the driver offers them for one call.
class ConnectionStreams {
 public:
  virtual ~ConnectionStreams() = default;
  virtual std::optional<ReadEvent> poll_data(uint64_t stream_id, const common::async::Waker& waker) = 0;
  virtual void release_capacity(uint64_t stream_id, std::size_t n) = 0;
  // The stream carries a tunnel: room for a burst from the start, as far as the budget has it.
  virtual void grant_burst(uint64_t stream_id) = 0;
  virtual void reserve_capacity(uint64_t stream_id, std::size_t n) = 0;
  virtual std::size_t capacity(uint64_t stream_id) const = 0;
  virtual std::optional<CapacityEvent> poll_capacity(uint64_t stream_id, const common::async::Waker& waker) = 0;
  virtual std::expected<void, common::IoError> send_data(uint64_t stream_id, const common::Bytes& chunk) = 0;
  // Gives both halves of an ended tunnel's stream up (a stream still open is reset).
  virtual void drop_stream(uint64_t stream_id) = 0;
};

using tunnel::AdmittedTunnel;
using tunnel::TunnelRequest;
using tunnel::TunnelSources;

// CONNECT-UDP acceptance up to the response over HTTP/2 (`tunnel::admit_tunnel`, with this
// driver's log). A refusal or a failed bind yields the status to answer with end of stream.
std::expected<AdmittedTunnel, uint16_t> admit_tunnel(masque_proto::proxy::ProxyConnection& proxy, TunnelSources sources,
                                                     const TunnelRequest& request, common::Instant now);

// What the tunnels of one HTTP/2 connection work with during a call: the connection's proxy
// state and streams, the server's local delivery registry and its proxy port pool, and for the
// capsule budget the budget, the connection's source and whether its input has ended (`PollRound`).
struct H2TunnelParts {
  masque_proto::proxy::ProxyConnection& proxy;
  ConnectionStreams& streams;
  LocalDeliveryRegistry& delivery;
  masque_proto::proxy::ProxyEndpointPool& pool;
  common::SourceBudget& capsule_budget;
  const common::IpAddr& source;
  bool input_ended = false;
};

// The mounted tunnels of the connection (`tunnels`, `inboxes`) and their end (`MountedTunnels`),
// held in the connection's `ConnectionTunnels` with the rest of its tunnel bookkeeping.
struct H2Tunnels : MountedTunnels<H2Tunnel> {
  // The 2xx went out: reserve the stream's send capacity, mount the tunnel, register its
  // endpoint for local delivery. `timer` may be null (deadlines are then checked on each pass only).
  void mount_tunnel(const H2TunnelParts& parts, uint64_t stream_id, AdmittedTunnel admitted,
                    std::unique_ptr<common::async::PollTimer> timer, common::Instant now);

  // The tunnel stage of a pass: poll every mounted tunnel, hand local deliveries over in both
  // directions, remove the tunnels that ended (their streams are dropped). True when it did anything.
  bool run(const H2TunnelParts& parts, const common::async::Waker& waker, common::Instant now);
};

}  // namespace masque::proxy::tunnel::h2
