#pragma once
// How a server keeps a connection it holds back alive, over either transport, and tells whether
// its peer is still there. A stream held back (its capsule waits for a budget) reads nothing, so
// its peer, stopped by flow control, may send nothing for longer than any idle timeout: the
// server probes the peer (a QUIC PING, an HTTP/2 PING) every kHeldProbeInterval while it holds
// it back, and the answers keep both ends' idle timers fresh. A probe left unanswered for
// kHeldProbeWait (over QUIC at least three probe timeouts) means the peer is gone: its
// connection ends, and what it held or waited for with it, within seconds and for all such
// peers at once, rather than one idle timeout after another.
#include <chrono>

#include "common/time.hpp"

namespace common {

inline constexpr Duration kHeldProbeInterval = std::chrono::seconds(2);
inline constexpr Duration kHeldProbeWait = std::chrono::seconds(4);

}  // namespace common
