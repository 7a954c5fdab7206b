#pragma once
// A first-in first-out queue in one SlimVec, read from the front and indexable: it holds no memory
// until the first push, and is two words where a queue on a std::vector is four (a connection
// keeps several, empty nearly always while it is idle, and so does every stream it sends on).
// Taken items leave a gap at the front that is closed once it is half the vector, so the capacity
// a steady flow reached is reused without allocating.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/slim_vec.hpp"

namespace common {

template <typename T>
class FrontQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }
  T* begin() { return items_.begin() + head_; }
  T* end() { return items_.end(); }
  const T* begin() const { return items_.begin() + head_; }
  const T* end() const { return items_.end(); }
  auto rbegin() { return items_.rbegin(); }
  auto rend() { return items_.rend() - std::ptrdiff_t(head_); }

  void push_back(T item) { items_.push_back(std::move(item)); }
  template <typename... A>
  T& emplace_back(A&&... args) {
    return items_.emplace_back(std::forward<A>(args)...);
  }
  void push_front(T item) {
    if (head_ > 0) {
      items_[--head_] = std::move(item);
    } else {
      items_.push_back(std::move(item));
      std::rotate(items_.begin(), items_.end() - 1, items_.end());
    }
  }
  void pop_front() {
    // The taken item gives back what it holds now, not when its slot is reused.
    if constexpr (std::is_default_constructible_v<T>) {
      items_[head_] = T{};
    } else {
      // Nothing to give back early: the item stays in its slot until the gap is closed.
      static_assert(std::is_trivially_destructible_v<T>,
                    "a queued item that holds resources needs a default constructor to release them");
    }
    ++head_;
    if (empty()) {
      clear();
    } else if (head_ >= kMinGap && 2 * std::size_t(head_) >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + head_);
      head_ = 0;
    }
  }
  // Removes the items `pred` holds for, keeping the order of the rest.
  template <typename P>
  void erase_if(P pred) {
    items_.erase(items_.begin(), items_.begin() + head_);
    head_ = 0;
    items_.erase(std::remove_if(items_.begin(), items_.end(), pred), items_.end());
  }
  // Empties the queue; its capacity stays.
  void clear() {
    items_.clear();
    head_ = 0;
  }
  // Empties the queue and gives its memory back.
  void release() {
    items_ = SlimVec<T>();
    head_ = 0;
  }
  // Gives the memory of an empty queue back (e.g. once its owner has been idle for a while).
  void release_if_empty() {
    if (empty()) release();
  }
  std::size_t capacity() const { return items_.capacity(); }
  bool operator==(const FrontQueue& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  static constexpr std::size_t kMinGap = 16;
  SlimVec<T> items_;
  uint32_t head_ = 0;  // items before it were taken; a SlimVec counts in 32 bits
};

}  // namespace common
