#pragma once
// The idle rule of the peer drivers: what a busy connection keeps for its next bytes (empty
// queues' blocks, a large receive buffer) goes back once it has been idle for a while.

#include "common/time.hpp"
#include "common/slim_optional.hpp"

namespace orvanta_p2p::server::connection {

// What a busy connection keeps for its next bytes (empty queues' blocks, the large receive
// buffer) goes back once it has been idle this long. Giving it back on every idle pass would
// cost allocations per capsule on a steady stream, whose passes alternate with idle ones.
inline constexpr common::Duration kIdleRelease = std::chrono::seconds(1);

// When a connection that was busy has been idle for kIdleRelease. The time to look again moves
// only once it has passed, so that busy passes never re-arm the driver's timer.
struct IdleRelease {
  common::Instant last_busy;
  // Set while a release is owed; none in the instant's own word.
  common::SlimOptional<common::Instant> due;

  // After a pass: true when the release is due now; otherwise `due` says when to look again.
  bool step(bool busy, common::Instant now) {
    if (busy) {
      last_busy = now;
      if (!due) due = now + kIdleRelease;
      return false;
    }
    if (!due) return false;
    if (now >= last_busy + kIdleRelease) {
      due.reset();
      return true;
    }
    if (now >= *due) due = last_busy + kIdleRelease;
    return false;
  }
};

}  // namespace orvanta_p2p::server::connection
