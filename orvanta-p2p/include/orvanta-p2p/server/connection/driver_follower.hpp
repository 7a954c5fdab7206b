#pragma once
// A pass that runs in a peer driver's task after each of the driver's own passes, instead of in a
// task of its own (the peer's service): an idle peer then keeps one task rather than two. The
// record holds the slot under its lock until the driver takes the pass; the driver runs it
// outside that lock, and its task ends once both are done.
#include <cstddef>
#include <memory>
#include <type_traits>

#include "common/async/waker.hpp"

namespace orvanta_p2p::server::connection {

// A pass: move-only, so that it can hold its service by value, and one word, so that the
// driver's task that runs it keeps no function's room of its own (the pass is always boxed: the
// box is the service itself, with no shared record beside it).
class FollowerPass {
 public:
  FollowerPass() = default;
  FollowerPass(std::nullptr_t) {}
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, FollowerPass> && std::is_invocable_r_v<bool, F&, const common::async::Waker&>)
  FollowerPass(F f) : body_(std::make_unique<Body<F>>(std::move(f))) {}
  FollowerPass(FollowerPass&&) noexcept = default;
  FollowerPass& operator=(FollowerPass&&) noexcept = default;
  FollowerPass& operator=(std::nullptr_t) {
    body_.reset();
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(body_); }
  bool operator()(const common::async::Waker& self) { return body_->run(self); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual bool run(const common::async::Waker& self) = 0;
  };
  template <typename F>
  struct Body final : Base {
    explicit Body(F fn) : f(std::move(fn)) {}
    bool run(const common::async::Waker& self) override { return f(self); }
    F f;
  };
  std::unique_ptr<Base> body_;
};

// In a peer record's state, under its lock.
struct FollowerSlot {
  FollowerPass handed;  // one word: an idle record holds only the pointer
  bool driver_done = false;               // the driver has finished and takes no more

  // Leaves `pass` untouched and says false once the driver has finished.
  bool offer(FollowerPass& pass) {
    if (driver_done) return false;
    handed = std::move(pass);
    return true;
  }
};

// Hands `pass` over through a record's locked state (`l`, which has `follower` and
// `driver_waker`) and wakes the driver, which takes it in its next pass; `l` is released here.
// False, with `pass` untouched, once the driver has finished.
template <typename Locked>
bool hand_over(Locked& l, FollowerPass& pass) {
  if (!l->follower.offer(pass)) return false;
  common::async::Waker w = l->driver_waker;
  l.unlock();
  w.wake();
  return true;
}

// The driver's side.
class DriverFollower {
 public:
  // One pass of the driver (`driver_pass`, run under the record's lock, `slot` the record's): a
  // pass handed over meanwhile is taken first, and once the driver is ready the slot takes no
  // more, under the lock still, so that a pass handed over later runs in a task of its own.
  template <typename DriverPass>
  auto around(FollowerSlot& slot, DriverPass&& driver_pass) {
    take(slot);
    auto r = driver_pass();
    if (r) slot.driver_done = true;
    return r;
  }
  // Outside the lock, after each driver pass; true once there is no pass (left) to run.
  bool poll(const common::async::Waker& self) {
    if (pass_ && pass_(self)) pass_ = nullptr;
    return !pass_;
  }

 private:
  void take(FollowerSlot& slot) {
    if (!slot.handed) return;
    pass_ = std::move(slot.handed);
  }

  FollowerPass pass_;
};

}  // namespace orvanta_p2p::server::connection
