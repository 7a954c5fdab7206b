#pragma once
// Bytes the process holds on behalf of peers, in one budget of which each source (an IPv4
// address, or an IPv6 /64, which one host commonly holds whole) holds at most a share, so that no
// host can take what the others need, and all together at most the capacity.
//
// A budget may leave an open part: while all sources together hold no more than it, a source may
// go past its share, so that many honest peers behind one address are not held to one host's
// share by a server with room to spare; once more is held, the shares bind again, and no host can
// take more than the open part (or its share, once that is used).
//
// Amounts are held through a holder that gives them back when it goes, never by hand:
// - `BudgetClaim`, for a holder that needs a whole amount before it goes on. It asks once; what
//   does not fit now waits in its source's line and is granted in the order asked as soon as room
//   comes back, its waker woken then. So a holder never holds part of what it needs while it waits
//   (holders of one source each waiting for the rest of theirs could lock it up for good), a grant
//   is never lost to a holder that went away (its claim leaves the line, or gives back what it
//   was granted, and the room goes on to the next), and a source whose claims wait for its own
//   share holds up no other source.
// - `SourceCredit`, for a holder whose bytes come and go with traffic (a window that grows while
//   its peer uses it, a queue that drops what it cannot pay for): as much as there is room for
//   now, never waiting, given back in any amounts.
// - `ConnectionSlot` (connection_limit.hpp), one unit each.
// One mutex around the counts; the lines are touched only while something waits.
#include <cstddef>
#include <memory>

#include "common/async/waker.hpp"
#include "common/socket_addr.hpp"

namespace common {

class ConnectionLimit;
class ConnectionSlot;

class SourceBudget {
 public:
  // `open_part`: what all sources together may hold whatever their shares (0: none).
  SourceBudget(std::size_t capacity, std::size_t share, std::size_t open_part = 0);
  // Every claim on it has gone.
  ~SourceBudget();
  SourceBudget(const SourceBudget&) = delete;
  SourceBudget& operator=(const SourceBudget&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t share() const { return share_; }
  std::size_t open_part() const { return open_part_; }
  // Bytes granted now: in all, and to one source (given by any address of it).
  std::size_t held() const;
  std::size_t held_by(const IpAddr& source) const;
  // Claims waiting for room.
  std::size_t waiting() const;

  // Whether `n` bytes for `source` would be granted at once now, as a new claim's would be:
  // within the source's share (or the open part) and the capacity, with no claim of the source
  // and no source short of room in all waiting before them.
  bool fits(const IpAddr& source, std::size_t n) const;

  // A claim's record and the budget's state, private to the implementation.
  struct Claim;
  struct State;

 private:
  friend class BudgetClaim;
  friend class SourceCredit;
  friend class ConnectionLimit;
  friend class ConnectionSlot;
  // The holders' own calls; none keeps a record: the holder keeps the source and the amount, and
  // gives them back. `n` bytes when they fit now (`fits`), else nothing.
  bool take_now(const IpAddr& source, std::size_t n);
  // As much of `n` as fits now; what it took.
  std::size_t take_up_to(const IpAddr& source, std::size_t n);
  // `n` bytes whatever the budget holds, for bytes the process holds already.
  void take_forced(const IpAddr& source, std::size_t n);
  void give_back(const IpAddr& source, std::size_t n);

  const std::size_t capacity_;
  const std::size_t share_;
  const std::size_t open_part_;
  std::unique_ptr<State> state_;
};

// One holder's claim on a budget: none, waiting, or granted. One word; the record behind it
// exists only while the claim waits or holds.
class BudgetClaim {
 public:
  BudgetClaim();
  BudgetClaim(BudgetClaim&&) noexcept;
  BudgetClaim& operator=(BudgetClaim&&) noexcept;
  ~BudgetClaim();

  // Whether `n` bytes for `source` are granted from `budget`: at once when they fit (within the
  // source's share and the budget's capacity, with no claim of the source waiting before), or once
  // room came back. False: the claim waits in its source's line and `waker` (the latest given) is
  // woken when it is granted. `force` grants at once whatever the budget holds, for bytes the
  // process holds already. Asking for another amount, source or budget first gives back (or stops
  // waiting for) what was asked before.
  bool acquire(SourceBudget& budget, const IpAddr& source, std::size_t n, const async::Waker& waker, bool force = false);
  // Whether its holder has seen `n` bytes granted (the same amount asked; no look-up, no lock).
  bool holds(std::size_t n) const;
  // Gives back what was granted, or leaves the line.
  void release() {
    if (claim_) release_held();
  }
  // Neither waiting nor granted.
  bool empty() const { return !claim_; }

 private:
  void release_held();
  std::unique_ptr<SourceBudget::Claim> claim_;
};

// Credit one holder has taken from a budget for a source and not given back: taken as far as the
// source's share and the budget have room (nothing while a claim of the source waits, or any
// source waits for room in all: they come first), given back in any amounts, the rest when it
// goes. A few words; the budget's lock is taken only when the amount changes.
class SourceCredit {
 public:
  SourceCredit() = default;
  SourceCredit(SourceBudget& budget, const IpAddr& source);
  SourceCredit(SourceCredit&& o) noexcept;
  SourceCredit& operator=(SourceCredit&& o) noexcept;
  ~SourceCredit() { give(held_); }

  std::size_t held() const { return held_; }
  // Takes what there is room for of `n` bytes; what it took.
  std::size_t take_up_to(std::size_t n);
  // Takes all `n` bytes when there is room for them now; whether it did.
  bool take_now(std::size_t n);
  // Takes `n` bytes whatever the budget holds, for bytes the process holds already.
  void take_forced(std::size_t n);
  // Gives back `n` of the bytes it holds.
  void give(std::size_t n);

 private:
  SourceBudget* budget_ = nullptr;
  IpAddr source_;  // as counted
  std::size_t held_ = 0;
};

}  // namespace common
