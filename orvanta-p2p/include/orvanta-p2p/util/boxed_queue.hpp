#pragma once
// A first-in first-out queue whose deque lives in a box of its own, made with the first item
// and given back when the owner finds the queue empty while idle (`release_idle`): an idle
// connection keeps one pointer per queue instead of a deque's bookkeeping. A busy queue keeps its
// box, so items passing one by one cost no allocation each.
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/container/deque.hpp>

namespace orvanta_p2p::util {

template <typename T>
class BoxedQueue {
 public:
  using Deque = boost::container::deque<T>;

  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  T& front() { return items_->front(); }
  const T& front() const { return items_->front(); }
  T& back() { return items_->back(); }
  T& operator[](std::size_t i) { return (*items_)[i]; }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  void push_back(T item) { made().push_back(std::move(item)); }
  void push_front(T item) { made().push_front(std::move(item)); }
  void pop_front() { items_->pop_front(); }
  void pop_back() { items_->pop_back(); }
  // Empties the queue and gives its memory back.
  void clear() { items_.reset(); }
  void release_idle() {
    if (items_ && items_->empty()) items_.reset();
  }
  // The items in order (an empty deque when there is no box).
  const Deque& items() const { return items_ ? *items_ : kNone; }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

 private:
  Deque& made() {
    if (!items_) items_ = std::make_unique<Deque>();
    return *items_;
  }
  static inline const Deque kNone{};
  std::unique_ptr<Deque> items_;
};

}  // namespace orvanta_p2p::util
