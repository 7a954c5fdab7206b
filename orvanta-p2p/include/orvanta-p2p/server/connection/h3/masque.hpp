#pragma once
// The MASQUE share of an HTTP/3 peer connection: the CONNECT-UDP tunnels of the connection and
// the HTTP datagrams that carry their payloads. The driver calls these at fixed points of its
// pass, under the record's mutex:
//   routing          accept_masque_h3         a CONNECT to the MASQUE path with tunnelling on
//   response sent    mount_masque_tunnel_h3   every stream whose response went out (or failed)
//   datagrams in     masque_datagrams         at most 32 HTTP datagrams, each to its tunnel
//   tunnel I/O       masque_tunnels           every mounted tunnel once
//   local delivery   masque_local_deliveries  between tunnels of this super peer
//   end of pass      masque_remove_ended      tunnels that ended during the tunnel I/O
//   peer's end       masque_holds_peer_input  whether the close waits for tunnels still running
//   close            drop_tunnels             every tunnel of the connection at once
// A tunnel is admitted with its proxy socket bound (`held`) until its 200 went out, then mounted
// (`mounted`): its request stream carries only compression capsules, its payloads travel as HTTP
// datagrams of the connection. The bookkeeping is the one both transports share
// (`ConnectionTunnels`); this side adds the request streams and the datagrams.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/waker.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "http3/datagram.hpp"
#include "http3/server.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/io.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "masque/proxy/tunnel/connection_tunnels.hpp"
#include "masque/proxy/tunnel/h3.hpp"
#include "masque/proxy/tunnel/mounted.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "orvanta-p2p/server/connection/masque_shared.hpp"

namespace orvanta_p2p::server::connection::h3 {

struct H3PeerState;

// The response waiting to be sent: on a stream that is let go after it (Plain), or on one that
// lives on (Kept: the /signal stream, or the stream of an accepted tunnel).
enum class ResponseKind : uint8_t { Plain = 0, Kept = 1, Empty = 2 };

inline constexpr std::size_t kDatagramsPerPass = 32;
// Deliveries taken from one tunnel's inbox per pass.
inline constexpr std::size_t kInboxDeliveriesPerPass = 32;

// A tunnel whose 200 went out: its I/O side and its request stream, lent to it on every pass.
struct MountedTunnel : masque::proxy::tunnel::h3::H3Tunnel {
  http3::RequestStream stream;
};

// The tunnels of a connection and what only they use: made with the connection's first admitted
// tunnel, since most peers only signal. The tunnels that ended during a pass's tunnel I/O are
// removed at its end. (Tunnels receive into the batch of the thread that polls them: a
// connection holds none.)
struct H3Tunnels : masque::proxy::tunnel::ConnectionTunnels<masque::proxy::tunnel::MountedTunnels<MountedTunnel>> {
  // The connection's sending side of HTTP datagrams, taken on the first mount.
  std::optional<http3::DatagramSender> datagram_sender;
  // HTTP datagrams the driver read since the first tunnel: the marks of held stream ends count in it.
  uint64_t datagrams_read = 0;
  // The QUIC connection ended while tunnels still take what it received: the capsules its streams
  // hold are gathered whatever the capsule budget holds (they are in memory already).
  bool input_ended = false;

  using ConnectionTunnels::ConnectionTunnels;
};

struct H3MasqueState {
  // None before the first admitted tunnel.
  std::unique_ptr<H3Tunnels> tunnels;
  // The connection's incoming HTTP datagrams (read through its HTTP/3 connection) have ended.
  bool datagrams_ended = false;

  // The target policy and the local delivery switch come from the server's settings, which the
  // connection keeps once (in its protocol state) rather than a copy of each here.
  H3Tunnels& made_tunnels(const ServerSettings& settings) {
    if (!tunnels) tunnels = std::make_unique<H3Tunnels>(settings.target_policy, settings.local_delivery);
    return *tunnels;
  }
};

// Admits or refuses a CONNECT-UDP request and leaves exactly one pending response behind.
void accept_masque_h3(H3PeerState& st, uint64_t stream_id, const http3::RequestHead& head, http3::RequestStream stream);
// Disposes of a stream whose response send finished, sent or not: a Plain stream is let go, the
// /signal stream goes back into the signal slot, an accepted tunnel is mounted (or discarded
// when its response did not go out).
void mount_masque_tunnel_h3(H3PeerState& st, http3::RequestStream stream, ResponseKind kind, uint64_t stream_id,
                            bool sent);
// Each returns whether it made progress.
bool masque_datagrams(H3PeerState& st, const common::async::Waker& self);
bool masque_tunnels(H3PeerState& st, const common::async::Waker& self, common::Instant now);
bool masque_local_deliveries(H3PeerState& st, const common::async::Waker& self);
void masque_remove_ended(H3PeerState& st);
// Whether tunnels still run after the QUIC connection ended: they take what their streams hold
// and hand their datagrams to the targets, then end; the record's close waits for them.
bool masque_holds_peer_input(const H3PeerState& st);
// Ends every tunnel of the connection: ports back to the pool, endpoints out of the registry.
void drop_tunnels(H3PeerState& st);

}  // namespace orvanta_p2p::server::connection::h3
