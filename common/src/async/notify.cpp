#include "common/async/notify.hpp"

#include <vector>

namespace common::async {

Notify::Notify() : inner_(std::make_shared<Inner>()) {}

Waker Notify::Inner::notify_one_locked() {
  if (waiters.empty()) {
    permit = true;
    return {};
  }
  auto node = std::move(waiters.front());
  waiters.pop_front();
  node->state = State::NotifiedOne;
  return std::move(node->waker);
}

Notify::Waiter Notify::waiter() const {
  auto node = std::make_shared<Node>();
  std::lock_guard lock(inner_->mu);
  if (inner_->permit) {
    inner_->permit = false;
    node->state = State::NotifiedOne;
  } else {
    inner_->waiters.push_back(node);
    node->pos = std::prev(inner_->waiters.end());
  }
  return Waiter(inner_, std::move(node));
}

void Notify::notify_one() const {
  Waker w;
  {
    std::lock_guard lock(inner_->mu);
    w = inner_->notify_one_locked();
  }
  w.wake();
}

void Notify::notify_waiters() const {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(inner_->mu);
    wakers.reserve(inner_->waiters.size());
    for (auto& node : inner_->waiters) {
      node->state = State::NotifiedAll;
      wakers.push_back(std::move(node->waker));
    }
    inner_->waiters.clear();
  }
  for (auto& w : wakers) w.wake();
}

Notify::Waiter::Waiter(Waiter&& o) noexcept : inner_(std::move(o.inner_)), node_(std::move(o.node_)) {}

Notify::Waiter::~Waiter() {
  if (!node_) return;
  Waker pass_on;
  {
    std::lock_guard lock(inner_->mu);
    switch (node_->state) {
      case State::Waiting:
        inner_->waiters.erase(node_->pos);
        break;
      case State::NotifiedOne:
        // The notification was meant for one waiter and nobody saw it: hand it to the next.
        pass_on = inner_->notify_one_locked();
        break;
      default:
        break;
    }
  }
  pass_on.wake();
}

bool Notify::Waiter::poll(const Waker& waker) {
  std::lock_guard lock(inner_->mu);
  if (node_->state == State::Waiting) {
    node_->waker = waker;
    return false;
  }
  node_->state = State::Observed;
  return true;
}

}  // namespace common::async
