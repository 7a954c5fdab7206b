#pragma once
// The probe of an HTTP/2 peer whose capsule the connection waits for (common/peer_probe.hpp):
// nothing on our side times an HTTP/2 connection out, and a peer that vanished without a TCP end
// would keep what it holds or waits for in the capsule budget for good. While a stream of the
// connection has a capsule counted in the budget, the connection sends the peer a PING every
// probe interval, and the probe goes unanswered once the first of them has waited its time with
// not one byte heard from the peer since (on a slow path a PING's answer waits behind the frames
// sent before it, which arrive byte by byte; a peer that reads sends its window updates; one that
// sends its capsule sends DATA). The connection then gives up the streams that wait on the peer
// and, awaiting nothing more, stops probing. Connections that wait for nothing send none.
#include <cstdint>
#include <optional>

#include "common/peer_probe.hpp"
#include "common/slim_optional.hpp"
#include "common/time.hpp"

namespace orvanta_p2p::server::connection::h2 {

struct PeerProbe {
  enum class Step : uint8_t { Quiet, Ping, Unanswered };

  common::SlimOptional<common::Instant> next;       // the next PING, while the peer is awaited
  common::SlimOptional<common::Instant> answer_by;  // something from the peer is owed by then
  uint64_t heard_before = 0;                        // the bytes heard from the peer at that PING

  // After a pass: whether the connection waits on the peer, and how many bytes have come from it.
  // Ping: a PING is to go out now; Unanswered: the streams that wait on the peer are to be given
  // up (the probe then starts afresh, should the connection wait on the peer again).
  Step step(bool awaited, uint64_t heard, common::Instant now, const common::PeerProbeTimes& times) {
    if (answer_by && heard != heard_before) answer_by.reset();
    if (!awaited) {
      next.reset();
      answer_by.reset();
      return Step::Quiet;
    }
    if (answer_by && now >= *answer_by) {
      next.reset();
      answer_by.reset();
      return Step::Unanswered;
    }
    // Awaited from this pass on: its first probe after an interval, as a peer just heard from.
    if (!next) {
      next = now + times.interval;
      return Step::Quiet;
    }
    if (now < *next) return Step::Quiet;
    next = now + times.interval;
    if (!answer_by) {
      answer_by = now + times.wait;
      heard_before = heard;
    }
    return Step::Ping;
  }
  // When to look again; none while the peer is not awaited.
  std::optional<common::Instant> wake_at() const {
    if (!next) return std::nullopt;
    return answer_by ? std::min(*next, *answer_by) : *next;
  }
};

}  // namespace orvanta_p2p::server::connection::h2
