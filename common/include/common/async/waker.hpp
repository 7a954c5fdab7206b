#pragma once
// A handle that tells a task "poll me again". Waking never runs the task inline: every
// implementation posts the task (or completes a suspended coroutine) on its executor, so
// wakers may be called with locks held. The one exception is `wake_from_handler`, for the
// completion handlers of socket and timer waits, which hold no lock when they wake: there an idle
// task may run its pass at once, rather than queue it behind a poll of the runtime's sockets
// (a system call per event that finds nothing).
#include <memory>

namespace common::async {

struct Wakeable {
  virtual ~Wakeable() = default;
  virtual void wake() = 0;
  // Called only from a handler running on the runtime, holding no lock; the pass may run inside
  // the call. Tasks that cannot run here simply wake.
  virtual void wake_from_handler() { wake(); }
};

class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<Wakeable> target) : target_(std::move(target)) {}

  void wake() const {
    if (target_) target_->wake();
  }
  // See `Wakeable::wake_from_handler`: only from a runtime handler that holds no lock.
  void wake_from_handler() const {
    if (target_) target_->wake_from_handler();
  }
  explicit operator bool() const { return static_cast<bool>(target_); }
  bool will_wake(const Waker& other) const { return target_ == other.target_; }

 private:
  std::shared_ptr<Wakeable> target_;
};

}  // namespace common::async
