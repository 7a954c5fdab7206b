#pragma once
// What streams hold of capsules they have begun and not received whole (on /signal and on tunnel
// streams, over either transport) counts in one budget of the server, which hands it to the
// streams with the source their connection was admitted from. A capsule larger than
// kCapsuleBytesGuaranteed is gathered only once the budget grants its whole size; the budget's
// capacity, its shares and its open part are the server's (so that many peers behind one address
// sending large capsules at once are not held to a few at a time while the budget has room, and
// one host can take no more than the open part). A stream whose capsule waits for the budget
// reads no further: the rest of what its peer sent waits in the transport's flow control, and the
// stream reads on once its claim is granted (its task is woken then). The grant goes back once
// the capsule is complete, or with the stream. A grant is held only while the capsule keeps
// coming (kCapsuleMinRate after kCapsuleProgressGrace): one that stalls ends its stream, so that a
// host must keep sending to keep what it holds.
#include <cstddef>
#include <optional>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "common/source_budget.hpp"
#include "common/time.hpp"
#include "masque-proto/capsule.hpp"

namespace masque_proto {

// A capsule of at most this many bytes, header included, is gathered whatever the budget holds:
// so the signalling capsules and datagrams of honest peers, which chunks often cut in two, never
// wait for it (nor take its lock), and it bounds what a stream holds outside it.
inline constexpr std::size_t kCapsuleBytesGuaranteed = 2048;

// What a granted capsule must keep up from its grant on: all of it within kCapsuleProgressGrace +
// its size / kCapsuleMinRate, and each part on the way no later than that part's share of it (a
// capsule that has `b` bytes at `grant + grace + b / rate` and no more has stalled). The rule is
// for senders that are there and dribble (a vanished one is found by the probes of
// common/peer_probe.hpp, which give its capsule up), so it leaves honest senders a wide margin: the server's own flow
// control lets a peer send 16 KiB a round trip when the receive budget is spent, and a loaded
// server's round trips last seconds; 40 kbit/s after 8 s of grace is met by 16 KiB every 3 s.
// Holding the largest capsule to its end costs its sender 65,552 bytes every 21.1 s, at least
// 3.1 KB/s for each 64 KiB held.
inline constexpr common::Duration kCapsuleProgressGrace = std::chrono::seconds(8);
inline constexpr std::size_t kCapsuleMinRate = 5'000;  // bytes a second

// The time a granted capsule earned with `bytes` of it in: the grace, and the bytes at the
// minimum rate.
constexpr common::Duration capsule_progress_allowance(std::size_t bytes) {
  return kCapsuleProgressGrace + std::chrono::nanoseconds(int64_t(bytes) * (1'000'000'000 / int64_t(kCapsuleMinRate)));
}

// Where a stream's capsules are gathered from, for one call: the budget, the source the stream's
// connection was admitted from, the waker of the task that reads the stream, the time of the pass
// (a grant's progress is counted from the pass that sees it), and whether the connection's input
// has ended. What is left of an ended connection's input is in memory already, so it is gathered
// whatever the budget holds (and counted), and the connection's last capsules still go through.
struct CapsuleGate {
  common::SourceBudget& budget;
  const common::IpAddr& source;
  const common::async::Waker& waker;
  common::Instant now;
  bool input_ended = false;

  // Whether a stream may gather a capsule of `total` bytes (header included) under `claim` now.
  // False: the claim waits, and the stream reads nothing further until it is granted.
  bool admit(common::BudgetClaim& claim, std::size_t total) const {
    return total <= kCapsuleBytesGuaranteed || claim.holds(total) ||
           claim.acquire(budget, source, total, waker, input_ended);
  }
};

// The first bytes of a capsule a stream has begun and not received whole, and the stream's claim
// on the budget for it: granted before more than the capsule's header is kept, when the capsule
// is larger than kCapsuleBytesGuaranteed, and given back once it is complete or dropped. A stream
// that cannot leave what it read unread keeps the piece of the capsule that waits (`park`). A
// granted capsule must keep coming (`stalled`); its reader checks at `due`, and nothing is done
// for it as its bytes arrive. The time of the grant is kept with the claim (the record behind it
// exists only while it waits or holds), not here: every idle peer keeps one of these.
struct BegunCapsule {
  common::BytesMut bytes;
  common::BudgetClaim claim;

  bool empty() const { return bytes.empty(); }
  std::size_t size() const { return bytes.size(); }
  // Drops what was begun and gives back what it was granted.
  void clear() {
    bytes.clear();
    claim.release();
  }
  // Whether the stream is held back: its capsule waits for the budget.
  bool held_back() const { return claim.waiting(); }
  // Whether its capsule counts in the budget (waiting for its grant, or granted): the stream waits
  // on its peer for the rest of it.
  bool claimed() const { return !claim.empty(); }
  // When the granted capsule stalls unless more of it comes first (its bytes so far at the
  // minimum rate after the grace); none while nothing is granted. It moves on as bytes come, so
  // a timer armed for it may find it later on.
  std::optional<common::Instant> due() const {
    if (claim.empty()) return std::nullopt;  // nearly always: asked every pass, it asks no further
    const std::optional<common::Instant> granted = claim.granted_at();
    if (!granted) return std::nullopt;
    return *granted + capsule_progress_allowance(bytes.size());
  }
  // Whether the granted capsule has fallen behind the minimum rate at `now`: its stream is to end
  // (`clear` gives the grant back).
  bool stalled(common::Instant now) const {
    auto d = due();
    return d && now >= *d;
  }

  struct Completed {
    CapsuleHeader header;
    common::Bytes wire;  // the whole capsule, header included
  };
  struct Step {
    std::optional<Completed> capsule;  // complete
    bool held_back = false;            // waits for the budget, the chunk untouched
  };
  // Completes the capsule begun here from the front of `chunk`, taking only the bytes it lacks:
  // the whole capsule once they are all here (a large one in storage of its own size, its grant
  // given back), nothing while `chunk` ran out first, or `held_back` while the capsule waits for
  // the budget (only one that `chunk` does not complete asks it, so all of `chunk` is the
  // capsule's then). A malformed header drops what was begun.
  CapsuleDecodeResult<Step> complete(common::Bytes& chunk, const CapsuleGate& gate);
  // Begins a capsule with `tail`, the end of a chunk that holds only its first bytes (a bad header
  // is the decoder's to find before): false, with nothing taken, while it waits for the budget.
  bool begin(common::Bytes& tail, const CapsuleGate& gate);
  // The same for a capsule of `total` bytes, its header read already (0: the tail holds only part
  // of it).
  bool begin(common::Bytes& tail, std::size_t total, const CapsuleGate& gate);
  // Keeps `rest`, what was read of the capsule begun here that waits for the budget: the next
  // `complete` asks again before it takes more.
  void park(const common::Bytes& rest) { bytes.extend(rest.span()); }
  // Whether more may be read now: nothing is parked here, or the budget granted it since (false
  // registers the gate's waker for the grant).
  bool may_read_on(const CapsuleGate& gate);
};

}  // namespace masque_proto
