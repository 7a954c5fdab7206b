#pragma once
// A first-in first-out queue whose ring of slots lives in a box of its own, made with the first
// item and given back when the owner finds the queue empty while idle (`release_idle`): an idle
// connection keeps one pointer per queue instead of a ring's bookkeeping. A busy queue keeps its
// ring, so items passing one by one cost no allocation each (a deque would allocate a block every
// few items of a large type and free it once they are taken).
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/circular_buffer.hpp>

namespace common {

template <typename T>
class BoxedQueue {
 public:
  using Ring = boost::circular_buffer<T>;

  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  T& front() { return items_->front(); }
  const T& front() const { return items_->front(); }
  T& back() { return items_->back(); }
  T& operator[](std::size_t i) { return (*items_)[i]; }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  void push_back(T item) { room().push_back(std::move(item)); }
  void push_front(T item) { room().push_front(std::move(item)); }
  // A ring that a burst grew past `kKeepSlots` goes as soon as the burst is drained, so that one
  // burst does not keep its peak until the connection is idle.
  void pop_front() {
    items_->pop_front();
    if (items_->empty() && items_->capacity() > kKeepSlots) items_.reset();
  }
  void pop_back() { items_->pop_back(); }
  // Empties the queue and gives its memory back.
  void clear() { items_.reset(); }
  void release_idle() {
    if (items_ && items_->empty()) items_.reset();
  }
  // The items in order (an empty ring when there is no box).
  const Ring& items() const { return items_ ? *items_ : kNone; }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

 private:
  // The first ring is small: most queues of a connection hold an item or two at a time; a busy
  // one doubles its ring a few times and then keeps it until it is idle.
  static constexpr std::size_t kFirstSlots = 4;
  static constexpr std::size_t kKeepSlots = 256;
  Ring& room() {
    if (!items_) items_ = std::make_unique<Ring>(kFirstSlots);
    if (items_->full()) items_->set_capacity(items_->capacity() * 2);
    return *items_;
  }
  static inline const Ring kNone{};
  std::unique_ptr<Ring> items_;
};

}  // namespace common
