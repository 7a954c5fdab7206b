#pragma once
// How a server keeps a connection whose peer's capsule it waits for alive, over either transport,
// and tells whether the peer is still there. A stream held back for a budget reads nothing, so its
// peer, stopped by flow control, may send nothing for longer than any idle timeout; and a peer that
// vanished in the middle of a capsule the budget granted holds its grant for as long as nothing
// tells it is gone. While a stream of the connection has such a capsule (waiting for its grant, or
// granted and not complete), the server probes the peer (a QUIC PING, an HTTP/2 PING) every
// kPeerProbeInterval: the answers keep both ends' idle timers fresh, and a probe after which
// nothing at all comes from the peer for kPeerProbeWait (over QUIC at least three probe timeouts)
// means the peer is gone: its connection ends, and what it held or waited for with it, within
// seconds and for all such peers at once, rather than one idle timeout after another.
#include <chrono>

#include "common/time.hpp"

namespace common {

inline constexpr Duration kPeerProbeInterval = std::chrono::seconds(2);
inline constexpr Duration kPeerProbeWait = std::chrono::seconds(4);

}  // namespace common
