#pragma once
// The mounted tunnels of one peer connection and their end, the same over HTTP/2 and HTTP/3: the
// transport's record of each tunnel and its local-delivery inbox by request stream id, the poll
// of every tunnel once per pass with the line that logs its end, the removal of the tunnels that
// ended (protocol state, record, inbox, registry entry, port), and the release of all of them
// when the connection closes. The driver keeps one next to its `ProxyConnection` and calls these
// under the record's mutex. A `Record` (`h2::H2Tunnel`, or the HTTP/3 driver's record built on
// `h3::H3Tunnel`) offers `own_endpoint` and `finished`; whatever else it holds (the HTTP/3 request
// stream) is let go with it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/async/waker.hpp"
#include "common/io_error.hpp"
#include "common/socket_addr.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/tunnel/driver_log.hpp"
#include "masque/proxy/tunnel/socket_io.hpp"

namespace masque::proxy::tunnel {

// An ended tunnel's endpoint leaves the registry before its port goes back to the pool, so that
// the next holder of the port never loses its own inbox; the caller has closed the tunnel's socket
// by then, so that the next holder can bind the port. Either may be absent.
void release_endpoint(LocalDeliveryRegistry* delivery, masque_proto::proxy::ProxyEndpointPool* pool,
                      const common::SocketAddr& own_endpoint);

// A polled tunnel stopped: DEBUG "MASQUE tunnel failed" with its error, or "MASQUE tunnel ended".
void log_tunnel_end(const DriverLog& log, uint64_t stream_id, const std::optional<common::IoError>& error);

template <class Record>
struct MountedTunnels {
  std::map<uint64_t, Record> tunnels;
  std::map<uint64_t, TunnelInbox> inboxes;
  std::vector<uint64_t> ended;  // tunnels that ended in this pass, removed at its end

  // Stores the record of a tunnel whose response went out, and its inbox for deliveries to its
  // endpoint when there is a registry (a record or an inbox stored earlier is let go).
  void add(uint64_t stream_id, Record record, LocalDeliveryRegistry* delivery) {
    if (delivery) inboxes.insert_or_assign(stream_id, delivery->register_endpoint(record.own_endpoint));
    tunnels.insert_or_assign(stream_id, std::move(record));
  }

  // Every mounted tunnel once, in stream id order: `poll(stream_id, record, tunnel)` runs its
  // round and gives its `PollOutcome`. One that stops, or whose record finished, ends: its end is
  // logged and it is remembered for `remove_ended`. A record whose tunnel left the connection
  // while it still runs is left alone. True when a tunnel ended.
  template <class Poll>
  bool poll_all(masque_proto::proxy::ProxyConnection& proxy, const DriverLog& log, Poll&& poll) {
    bool progress = false;
    for (auto& [id, record] : tunnels) {
      masque_proto::proxy::Tunnel* t = proxy.find(id);
      if (!t && !record.finished) continue;
      std::optional<PollOutcome> out;
      if (t) {
        out = poll(id, record, *t);
        if (out->running) continue;
      }
      log_tunnel_end(log, id, out ? out->error : std::nullopt);
      ended.push_back(id);
      progress = true;
    }
    return progress;
  }

  // Local deliveries in both directions (`exchange_local_deliveries`). True when any moved.
  bool exchange_local(masque_proto::proxy::ProxyConnection& proxy, LocalDeliveryRegistry* delivery, std::size_t per_inbox,
                      const common::async::Waker& waker) {
    return exchange_local_deliveries(proxy, delivery, inboxes, per_inbox, waker);
  }

  // Removes one tunnel: its protocol state, and when it was mounted its inbox, its record (which
  // closes its socket and its timer), then its registry entry and its port.
  void remove(masque_proto::proxy::ProxyConnection& proxy, LocalDeliveryRegistry* delivery,
              masque_proto::proxy::ProxyEndpointPool* pool, uint64_t stream_id) {
    proxy.remove(stream_id);
    auto it = tunnels.find(stream_id);
    if (it == tunnels.end()) return;
    inboxes.erase(stream_id);
    const common::SocketAddr own_endpoint = it->second.own_endpoint;
    tunnels.erase(it);
    release_endpoint(delivery, pool, own_endpoint);
  }

  // Removes the tunnels that ended in this pass, in the order they ended; `after(stream_id)`
  // follows each removal. True when there were any.
  template <class After>
  bool remove_ended(masque_proto::proxy::ProxyConnection& proxy, LocalDeliveryRegistry* delivery,
                    masque_proto::proxy::ProxyEndpointPool* pool, After&& after) {
    const bool any = !ended.empty();
    for (uint64_t id : ended) {
      remove(proxy, delivery, pool, id);
      after(id);
    }
    ended.clear();
    return any;
  }
  bool remove_ended(masque_proto::proxy::ProxyConnection& proxy, LocalDeliveryRegistry* delivery,
                    masque_proto::proxy::ProxyEndpointPool* pool) {
    return remove_ended(proxy, delivery, pool, [](uint64_t) {});
  }

  // The connection closes: every inbox, every tunnel of the connection, then every record
  // (closing its socket) followed by its registry entry and port, all at once.
  void drop_all(masque_proto::proxy::ProxyConnection& proxy, LocalDeliveryRegistry* delivery,
                masque_proto::proxy::ProxyEndpointPool* pool) {
    inboxes.clear();
    proxy.tunnels.clear();
    while (!tunnels.empty()) {
      const common::SocketAddr own_endpoint = tunnels.begin()->second.own_endpoint;
      tunnels.erase(tunnels.begin());
      release_endpoint(delivery, pool, own_endpoint);
    }
    ended.clear();
  }
};

}  // namespace masque::proxy::tunnel
