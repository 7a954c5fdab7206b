#pragma once
// How a server keeps a connection whose peer's capsule it waits for alive, over either transport,
// and tells whether the peer is still there. A stream held back for a budget reads nothing, so its
// peer, stopped by flow control, may send nothing for longer than any idle timeout; and a peer that
// vanished in the middle of a capsule the budget granted holds its grant for as long as nothing
// tells it is gone. While a stream of the connection has such a capsule (waiting for its grant, or
// granted and not complete), the server probes the peer (a QUIC PING, an HTTP/2 PING) every
// kPeerProbeInterval: the answers keep both ends' idle timers fresh. Any byte from the peer
// answers a probe (a PING's own answer may wait behind a frame that a slow path brings in for
// seconds). A probe after which nothing at all comes from the peer for kPeerProbeWait (over QUIC
// at least three probe timeouts) gives up what the peer is awaited for: each such stream ends (a
// /signal stream is cancelled, a tunnel ends) and its capsule's grant or place in the budget's
// line goes back, within seconds and for all such peers at once. Nothing is awaited then and the
// probes stop; the connection itself, with its other streams and tunnels, is left to its idle
// timeout (over HTTP/2, TCP's keep-alive and user timeout), so a peer whose path went dark for
// less keeps it.
#include <chrono>

#include "common/time.hpp"

namespace common {

inline constexpr Duration kPeerProbeInterval = std::chrono::seconds(2);
inline constexpr Duration kPeerProbeWait = std::chrono::seconds(4);

// The probes' times as a server runs them (tests shorten them).
struct PeerProbeTimes {
  Duration interval = kPeerProbeInterval;
  Duration wait = kPeerProbeWait;
};

}  // namespace common
