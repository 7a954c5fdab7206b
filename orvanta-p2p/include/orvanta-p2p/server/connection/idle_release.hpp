#pragma once
// The idle rule of the peer drivers: what a busy connection keeps for its next bytes (empty
// queues' blocks, a large receive buffer) goes back once it has been idle for a while.
#include <optional>

#include "common/time.hpp"

namespace orvanta_p2p::server::connection {

// What a busy connection keeps for its next bytes (empty queues' blocks, the large receive
// buffer) goes back once it has been idle this long. Giving it back on every idle pass would
// cost allocations per capsule on a steady stream, whose passes alternate with idle ones.
inline constexpr common::Duration kIdleRelease = std::chrono::seconds(1);

// When a connection that was busy has been idle for kIdleRelease. The time to look again moves
// only once it has passed, so that busy passes never re-arm the driver's timer.
struct IdleRelease {
  // An instant or none in the instant's own word: the latest instant is none (no due time is
  // ever that far).
  class Due {
   public:
    bool has_value() const { return at_ != kNone; }
    explicit operator bool() const { return has_value(); }
    const common::Instant& operator*() const { return at_; }
    Due& operator=(common::Instant at) {
      at_ = at;
      return *this;
    }
    void reset() { at_ = kNone; }

   private:
    static constexpr common::Instant kNone{common::Clock::time_point::max()};
    common::Instant at_ = kNone;
  };

  common::Instant last_busy;
  Due due;  // set while a release is owed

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
