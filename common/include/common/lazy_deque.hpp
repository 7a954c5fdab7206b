#pragma once
// A std::deque made on the first push, in a box of its own: an empty std::deque already holds a
// block and is itself ten words, and most connections never queue the items it is for (one word
// each while empty). Unlike FrontQueue it keeps a deque's memory bound
// under a long flow of pushes at the back and pops at the front (no gap, no doubling vector), for
// large queues whose memory is counted.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace common {

template <typename T>
class LazyDeque {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  bool empty() const { return !q_ || q_->empty(); }
  std::size_t size() const { return q_ ? q_->size() : 0; }
  T& front() { return q_->front(); }
  const T& front() const { return q_->front(); }
  const_iterator begin() const { return q_ ? q_->cbegin() : const_iterator{}; }
  const_iterator end() const { return q_ ? q_->cend() : const_iterator{}; }

  void push_back(T item) {
    if (!q_) q_ = std::make_unique<std::deque<T>>();
    q_->push_back(std::move(item));
  }
  void pop_front() { q_->pop_front(); }
  // Removes the items `pred` holds for, keeping the order of the rest.
  template <typename P>
  void erase_if(P pred) {
    if (q_) std::erase_if(*q_, pred);
  }
  // Empties the queue; its memory stays.
  void clear() {
    if (q_) q_->clear();
  }
  // Gives the memory of an empty queue back (e.g. once its owner has been idle for a while).
  void release_if_empty() {
    if (q_ && q_->empty()) q_.reset();
  }

 private:
  std::unique_ptr<std::deque<T>> q_;
};

}  // namespace common
