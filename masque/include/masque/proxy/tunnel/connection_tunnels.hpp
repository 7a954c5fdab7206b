#pragma once
// The tunnel bookkeeping of one peer connection, the same over HTTP/2 and HTTP/3: the protocol
// state of its tunnels (`proxy`), the admitted tunnels whose 2xx has not gone out yet with their
// bound sockets (`held`), and the mounted tunnels with their local-delivery inboxes (`mounted`:
// `MountedTunnels` of the transport's record, or a type built on it). The transport keeps its
// stream and datagram I/O behind the tunnel's interfaces (`h2::TunnelStream`,
// `h3::RequestStream` and `h3::DatagramSink`). A connection makes one with its first admitted
// tunnel, since most peers only signal, and its driver calls these under the record's mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/io.hpp"

namespace masque::proxy::tunnel {

template <class Mounted>
struct ConnectionTunnels {
  masque_proto::proxy::ProxyConnection proxy;
  // Admitted and bound, the 2xx not sent yet; keyed by the request's stream id.
  std::map<uint64_t, BoundProxySocket> held;
  Mounted mounted;

  ConnectionTunnels(std::shared_ptr<const masque_proto::proxy::TargetPolicy> policy, bool local_delivery_switch)
      : proxy(std::move(policy), local_delivery_switch) {}

  // Keeps an admitted tunnel's socket until its 2xx went out; one held earlier on the stream
  // closes and gives its port back.
  void hold(uint64_t stream_id, BoundProxySocket bound, masque_proto::proxy::ProxyEndpointPool& pool) {
    if (auto old = held.find(stream_id); old != held.end()) {
      close_and_release(std::move(old->second), pool);
      held.erase(old);
    }
    held.emplace(stream_id, std::move(bound));
  }
  // The held socket of the stream's tunnel, taken out; none when there is none.
  std::optional<BoundProxySocket> take_held(uint64_t stream_id) {
    auto it = held.find(stream_id);
    if (it == held.end()) return std::nullopt;
    BoundProxySocket bound = std::move(it->second);
    held.erase(it);
    return bound;
  }
  // The 2xx never reached the client, or the tunnel left the connection: the tunnel goes, its
  // socket closes and its port goes back.
  void abandon(masque_proto::proxy::ProxyEndpointPool& pool, uint64_t stream_id, BoundProxySocket bound) {
    proxy.remove(stream_id);
    close_and_release(std::move(bound), pool);
  }

  // Tunnels still run: the connection's close waits for them to take what their streams hold.
  bool running() const { return !mounted.tunnels.empty(); }

  // The connection closes: every mounted tunnel with its registry entry and port, then the held
  // sockets with their ports.
  void drop_all(LocalDeliveryRegistry* delivery, masque_proto::proxy::ProxyEndpointPool* pool) {
    mounted.drop_all(proxy, delivery, pool);
    if (pool) {
      for (auto& [id, bound] : held) close_and_release(std::move(bound), *pool);
    }
    held.clear();
  }
};

}  // namespace masque::proxy::tunnel
