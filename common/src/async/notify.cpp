#include "common/async/notify.hpp"

#include <vector>

namespace common::async {

Notify::Notify() : inner_(std::make_shared<Inner>()) {}

void Notify::Inner::push_back(Node* n) {
  n->prev = tail;
  n->next = nullptr;
  if (tail) tail->next = n;
  else head = n;
  tail = n;
}

void Notify::Inner::unlink(Node* n) {
  if (n->prev) n->prev->next = n->next;
  else head = n->next;
  if (n->next) n->next->prev = n->prev;
  else tail = n->prev;
  n->prev = n->next = nullptr;
}

Waker Notify::Inner::notify_one_locked() {
  if (!head) {
    permit = true;
    return {};
  }
  Node* node = head;
  unlink(node);
  node->state = State::NotifiedOne;
  return std::move(node->waker);
}

Notify::Waiter Notify::waiter() const {
  auto node = std::make_unique<Node>();
  std::lock_guard lock(inner_->mu);
  if (inner_->permit) {
    inner_->permit = false;
    node->state = State::NotifiedOne;
  } else {
    inner_->push_back(node.get());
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
    std::size_t count = 0;
    for (Node* n = inner_->head; n; n = n->next) ++count;
    wakers.reserve(count);
    for (Node* n = inner_->head; n; n = n->next) {
      n->state = State::NotifiedAll;
      if (n->waker) wakers.push_back(std::move(n->waker));
    }
    // Every record leaves the list; each stays its Waiter's.
    for (Node* n = inner_->head; n;) {
      Node* next = n->next;
      n->prev = n->next = nullptr;
      n = next;
    }
    inner_->head = inner_->tail = nullptr;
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
        inner_->unlink(node_.get());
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
