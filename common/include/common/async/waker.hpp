#pragma once
// A handle that tells a task "poll me again". Waking never runs the task inline: every
// implementation posts the task (or completes a suspended coroutine) on its executor, so
// wakers may be called with locks held.
#include <memory>

namespace common::async {

struct Wakeable {
  virtual ~Wakeable() = default;
  virtual void wake() = 0;
};

class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<Wakeable> target) : target_(std::move(target)) {}

  void wake() const {
    if (target_) target_->wake();
  }
  explicit operator bool() const { return static_cast<bool>(target_); }
  bool will_wake(const Waker& other) const { return target_ == other.target_; }

 private:
  std::shared_ptr<Wakeable> target_;
};

}  // namespace common::async
