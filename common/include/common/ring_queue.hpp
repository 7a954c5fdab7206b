#pragma once
// The first-in first-out queue: a ring of slots in one heap block, its head and count in front of
// the slots, so that a queue is one pointer and an empty one that gave its ring back holds no
// block. Items are read in order from the front, by index, or by iterator; they go in and out at
// either end.
//
// Memory, the one policy of every queue here:
// - the ring is made by the first push and doubles when it is full (its size a power of two);
//   items passing through reuse its slots, so a steady flow allocates nothing per item;
// - a ring of more than kKeepSlots goes as soon as the queue drains, so that a burst does not
//   keep its peak until the owner is idle (a busy connection's channel of received datagrams
//   reuses a ring of a few hundred);
// - `release_idle()` gives the ring of an empty queue back: owners call it once they have been
//   idle for a while (giving it back at every drain would allocate per item on a steady flow);
// - `clear()` drops the items and the ring.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "common/fatal.hpp"

namespace common {

template <typename T>
class RingQueue {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(std::is_nothrow_move_constructible_v<T>, "items move into a grown ring");

  template <bool Const>
  class Iter;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  // A drained ring of more slots goes at once.
  static constexpr std::size_t kKeepSlots = 1024;
  // The first ring: most queues hold an item or two at a time.
  static constexpr uint32_t kFirstSlots = 2;

  RingQueue() = default;
  ~RingQueue() { clear(); }
  RingQueue(RingQueue&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  RingQueue& operator=(RingQueue&& o) noexcept {
    if (this != &o) {
      clear();
      r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
  }
  RingQueue(const RingQueue& o)
    requires std::is_copy_constructible_v<T>
  {
    for (const T& v : o) push_back(v);
  }
  RingQueue& operator=(const RingQueue& o)
    requires std::is_copy_constructible_v<T>
  {
    if (this != &o) {
      clear();
      for (const T& v : o) push_back(v);
    }
    return *this;
  }

  bool empty() const { return !r_ || r_->count == 0; }
  std::size_t size() const { return r_ ? r_->count : 0; }
  // Slots of the ring (its memory), 0 without one.
  std::size_t capacity() const { return r_ ? std::size_t(r_->mask) + 1 : 0; }

  // Only on a queue that holds the item.
  T& operator[](std::size_t i) { return *slot(r_->head + i); }
  const T& operator[](std::size_t i) const { return *slot(r_->head + i); }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[r_->count - 1]; }
  const T& back() const { return (*this)[r_->count - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  std::reverse_iterator<iterator> rbegin() { return std::reverse_iterator<iterator>(end()); }
  std::reverse_iterator<iterator> rend() { return std::reverse_iterator<iterator>(begin()); }

  template <typename... A>
  T& emplace_back(A&&... args) {
    if (full()) [[unlikely]]
      return grow_then_place_back(std::forward<A>(args)...);
    T* p = ::new (static_cast<void*>(slot(r_->head + r_->count))) T(std::forward<A>(args)...);
    ++r_->count;
    return *p;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void push_front(T v) {
    if (full()) [[unlikely]]
      grow();
    r_->head = (r_->head - 1) & r_->mask;
    ::new (static_cast<void*>(slot(r_->head))) T(std::move(v));
    ++r_->count;
  }
  void pop_front() {
    std::destroy_at(slot(r_->head));
    r_->head = (r_->head + 1) & r_->mask;
    --r_->count;
    drained();
  }
  void pop_back() {
    std::destroy_at(slot(r_->head + r_->count - 1));
    --r_->count;
    drained();
  }
  // Removes the oldest item and returns it; the queue must not be empty.
  T take_front() {
    T v = std::move(front());
    pop_front();
    return v;
  }
  // Removes item `i` of a queue that holds it, keeping the order of the rest: the items on its
  // nearer side move up by one.
  void erase(std::size_t i) {
    const std::size_t n = r_->count;
    if (i < n / 2) {
      for (std::size_t j = i; j > 0; --j) (*this)[j] = std::move((*this)[j - 1]);
      pop_front();
    } else {
      for (std::size_t j = i; j + 1 < n; ++j) (*this)[j] = std::move((*this)[j + 1]);
      pop_back();
    }
  }
  // Removes the items `pred` holds for, keeping the order of the rest.
  template <typename P>
  void erase_if(P pred) {
    if (!r_) return;
    const std::size_t n = r_->count;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      T& v = (*this)[i];
      if (pred(std::as_const(v))) continue;
      if (kept != i) (*this)[kept] = std::move(v);
      ++kept;
    }
    for (std::size_t i = kept; i < n; ++i) std::destroy_at(&(*this)[i]);
    r_->count = uint32_t(kept);
    drained();
  }
  // Drops the items and gives the ring back.
  void clear() {
    if (!r_) return;
    for (std::size_t i = 0; i < r_->count; ++i) std::destroy_at(&(*this)[i]);
    ::operator delete(r_);
    r_ = nullptr;
  }
  // Gives the ring of an empty queue back; for an owner that has been idle for a while.
  void release_idle() {
    if (r_ && r_->count == 0) clear();
  }

  friend bool operator==(const RingQueue& a, const RingQueue& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Ring {
    uint32_t head;
    uint32_t count;
    uint32_t mask;  // slots - 1; the slots are a power of two
  };
  static constexpr std::size_t kSlotsAt = (sizeof(Ring) + alignof(T) - 1) / alignof(T) * alignof(T);
  static constexpr std::size_t kMaxSlots = std::size_t(1) << 31;

  // The slot of index i of the ring, counted from its first slot and taken modulo its size.
  T* slot(std::size_t i) const {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(r_) + kSlotsAt) + (i & r_->mask);
  }
  bool full() const { return !r_ || r_->count == r_->mask + 1; }
  void drained() {
    if (r_->count == 0 && r_->mask >= kKeepSlots) clear();
  }
  template <typename... A>
  [[gnu::noinline]] T& grow_then_place_back(A&&... args) {
    T v(std::forward<A>(args)...);  // the arguments may name an item the growth moves
    grow();
    T* p = ::new (static_cast<void*>(slot(r_->head + r_->count))) T(std::move(v));
    ++r_->count;
    return *p;
  }
  // A ring of twice the slots (the first one of kFirstSlots), the items moved to its start.
  void grow() {
    const std::size_t slots = r_ ? 2 * capacity() : kFirstSlots;
    if (slots > kMaxSlots) fatal("a queue of more than 2^31 items");
    auto* bigger = static_cast<Ring*>(::operator new(kSlotsAt + slots * sizeof(T)));
    *bigger = Ring{0, 0, uint32_t(slots - 1)};
    if (r_) {
      T* to = reinterpret_cast<T*>(reinterpret_cast<char*>(bigger) + kSlotsAt);
      for (std::size_t i = 0; i < r_->count; ++i) {
        T* from = slot(r_->head + i);
        ::new (static_cast<void*>(to + i)) T(std::move(*from));
        std::destroy_at(from);
      }
      bigger->count = r_->count;
      ::operator delete(r_);
    }
    r_ = bigger;
  }

  Ring* r_ = nullptr;
};

// A position in the queue, by index from the front: random access, as an array's.
template <typename T>
template <bool Const>
class RingQueue<T>::Iter {
  using Owner = std::conditional_t<Const, const RingQueue, RingQueue>;

 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<Const, const T*, T*>;
  using reference = std::conditional_t<Const, const T&, T&>;

  Iter() = default;
  Iter(Owner* q, std::size_t i) : q_(q), i_(i) {}
  // A mutable iterator reads as a const one.
  operator Iter<true>() const
    requires(!Const)
  {
    return Iter<true>(q_, i_);
  }

  reference operator*() const { return (*q_)[i_]; }
  pointer operator->() const { return &(*q_)[i_]; }
  reference operator[](difference_type n) const { return (*q_)[std::size_t(difference_type(i_) + n)]; }
  Iter& operator++() { ++i_; return *this; }
  Iter operator++(int) { Iter o = *this; ++i_; return o; }
  Iter& operator--() { --i_; return *this; }
  Iter operator--(int) { Iter o = *this; --i_; return o; }
  Iter& operator+=(difference_type n) { i_ = std::size_t(difference_type(i_) + n); return *this; }
  Iter& operator-=(difference_type n) { return *this += -n; }
  friend Iter operator+(Iter a, difference_type n) { return a += n; }
  friend Iter operator+(difference_type n, Iter a) { return a += n; }
  friend Iter operator-(Iter a, difference_type n) { return a -= n; }
  friend difference_type operator-(const Iter& a, const Iter& b) { return difference_type(a.i_) - difference_type(b.i_); }
  friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
  friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

 private:
  Owner* q_ = nullptr;
  std::size_t i_ = 0;
};

}  // namespace common
