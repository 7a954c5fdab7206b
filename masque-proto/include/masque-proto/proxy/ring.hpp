#pragma once
// A double-ended queue on one growable ring of slots. Unlike std::deque it keeps its storage
// when it drains and refills, so a queue that stays within its limit allocates nothing per item.
#include <cstddef>
#include <utility>
#include <vector>

#include "common/fatal.hpp"

namespace masque_proto::proxy {

template <typename T>
class Ring {
 public:
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  T& front() { return at(0); }
  const T& front() const { return at(0); }
  T& operator[](std::size_t i) { return at(i); }
  const T& operator[](std::size_t i) const { return at(i); }

  void push_back(T v) {
    if (len_ == slots_.size()) grow();
    slots_[(head_ + len_) & (slots_.size() - 1)] = std::move(v);
    ++len_;
  }
  // Removes the oldest item and returns it; the queue must not be empty.
  T pop_front() {
    if (len_ == 0) common::fatal("pop from an empty queue");
    T v = std::exchange(slots_[head_], T{});
    head_ = (head_ + 1) & (slots_.size() - 1);
    --len_;
    return v;
  }
  // Releases every item; the storage stays.
  void clear() {
    while (len_ > 0) (void)pop_front();
    head_ = 0;
  }

 private:
  T& at(std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const T& at(std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  void grow() {
    std::vector<T> next(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < len_; ++i) next[i] = std::move(at(i));
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;  // size is zero or a power of two
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace masque_proto::proxy
