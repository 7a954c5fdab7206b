#include "common/async/notify.hpp"

#include <boost/container/small_vector.hpp>

namespace common::async {

Notify::Notify() : inner_(make_single()) {}

std::shared_ptr<Notify::Inner> Notify::make_single() { return std::make_shared<Inner>(); }

void Notify::List::push_back(Node* n) {
  n->prev = tail;
  n->next = nullptr;
  if (tail) tail->next = n;
  else head = n;
  tail = n;
}

void Notify::List::unlink(Node* n) {
  if (n->prev) n->prev->next = n->next;
  else head = n->next;
  if (n->next) n->next->prev = n->prev;
  else tail = n->prev;
  n->prev = n->next = nullptr;
}

Waker Notify::Inner::notify_one_locked(uint8_t i) {
  Node* node = waiting.head;
  while (node && node->list != i) node = node->next;
  if (!node) {
    permits |= uint32_t(1) << i;
    return {};
  }
  waiting.unlink(node);
  node->state = State::NotifiedOne;
  return std::move(node->waker);
}

Notify::Waiter Notify::make_waiter(const std::shared_ptr<Inner>& inner, uint8_t list) {
  auto node = std::make_unique<Node>();
  node->list = list;
  std::lock_guard lock(inner->mu);
  if (inner->take_permit(list)) {
    node->state = State::NotifiedOne;
  } else {
    inner->waiting.push_back(node.get());
  }
  return Waiter(inner, std::move(node));
}

void Notify::notify_one() const {
  Waker w;
  {
    std::lock_guard lock(inner_->mu);
    w = inner_->notify_one_locked(0);
  }
  w.wake();
}

void Notify::notify_waiters_of(Inner& inner, uint8_t list) {
  // Room for the few waiters a record has, so that a notification (one per received datagram
  // while a reader waits) allocates nothing.
  boost::container::small_vector<Waker, 4> wakers;
  {
    std::lock_guard lock(inner.mu);
    // Every record of the notification leaves the list; each stays its Waiter's.
    for (Node* n = inner.waiting.head; n;) {
      Node* next = n->next;
      if (n->list == list) {
        n->state = State::NotifiedAll;
        if (n->waker) wakers.push_back(std::move(n->waker));
        inner.waiting.unlink(n);
      }
      n = next;
    }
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
        inner_->waiting.unlink(node_.get());
        break;
      case State::NotifiedOne:
        // The notification was meant for one waiter and nobody saw it: hand it to the next.
        pass_on = inner_->notify_one_locked(node_->list);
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
    // A waiter polled again by the same task (every pass of a driver) keeps the waker it holds.
    if (!node_->waker.will_wake(waker)) node_->waker = waker;
    return false;
  }
  node_->state = State::Observed;
  return true;
}

}  // namespace common::async
