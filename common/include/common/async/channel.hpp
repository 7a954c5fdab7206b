#pragma once
// Multi-producer single-consumer channels: unbounded (send never waits) and bounded (try_send
// refuses when full). The channel closes for the receiver when the last sender is gone; the
// receiver still gets every item queued before. Senders see the channel closed once the
// receiver is gone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/small_mutex.hpp"
#include "common/async/waker.hpp"

namespace common::async {

enum class TrySendError { Full, Closed };

namespace detail {
// A first-in first-out queue in one ring of slots that is reused: a steady flow of items costs
// no allocation per item (a deque allocates a block every few items of a large type). The ring is
// a pointer and three 32-bit counts, so that a channel's shared record (every connection keeps a
// few, idle or not) stays in a smaller allocator block.
template <typename T>
class RingQueue {
  using Slot = std::optional<T>;

 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { free_slots(); }

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push_back(T item) {
    if (count_ == size_) grow();
    slots_[(head_ + count_) % size_].emplace(std::move(item));
    ++count_;
  }
  T& front() { return *slots_[head_]; }
  std::size_t capacity() const { return size_; }
  // An empty ring gives its memory back; the next item starts a small one again.
  void release_if_empty() {
    if (count_ == 0) free_slots();
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % size_;
    --count_;
    // A burst long past does not keep its memory.
    if (count_ == 0 && size_ > kKeep) free_slots();
  }

 private:
  static constexpr uint32_t kKeep = 1024;
  // The first ring is small: most channels of an idle connection never hold more than an item or
  // two, and a busy one doubles its ring a few times and then keeps it.
  static constexpr uint32_t kFirstSlots = uint32_t(std::clamp<std::size_t>(256 / sizeof(Slot), 1, 8));
  static constexpr uint32_t kMaxSlots = uint32_t(1) << 31;

  void grow() {
    if (size_ >= kMaxSlots) std::abort();  // two billion items queued: memory ran out long before
    const uint32_t n = size_ == 0 ? kFirstSlots : size_ * 2;
    Slot* bigger = std::allocator<Slot>().allocate(n);
    for (uint32_t i = 0; i < n; ++i) ::new (static_cast<void*>(bigger + i)) Slot();
    for (uint32_t i = 0; i < count_; ++i) bigger[i].emplace(std::move(*slots_[(head_ + i) % size_]));
    free_slots();
    slots_ = bigger;
    size_ = n;
  }
  // Leaves the count as it is (the caller knows what it holds).
  void free_slots() {
    if (!slots_) return;
    for (uint32_t i = 0; i < size_; ++i) slots_[i].~Slot();
    std::allocator<Slot>().deallocate(slots_, size_);
    slots_ = nullptr;
    size_ = 0;
    head_ = 0;
  }

  Slot* slots_ = nullptr;
  uint32_t size_ = 0;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};

template <typename T>
struct ChannelInner {
  // An unbounded channel's capacity.
  static constexpr uint32_t kUnbounded = std::numeric_limits<uint32_t>::max();
  common::SmallMutex mu;
  uint32_t senders = 1;
  RingQueue<T> queue;
  uint32_t capacity;
  bool receiver_alive = true;
  Waker rx_waker;
  explicit ChannelInner(std::size_t cap) : capacity(uint32_t(std::min<std::size_t>(cap, kUnbounded))) {}
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelInner<T>> inner) : inner_(std::move(inner)) {}
  Sender(const Sender& o) : inner_(o.inner_) {
    if (inner_) {
      std::lock_guard lock(inner_->mu);
      ++inner_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(inner_, o.inner_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the item; returns it back when the receiver is gone (or the bounded channel is full).
  std::optional<T> send(T item) {
    if (auto r = try_send(std::move(item))) return std::move(r->second);
    return std::nullopt;
  }
  // nullopt on success; otherwise why, and the item.
  std::optional<std::pair<TrySendError, T>> try_send(T item) {
    if (!inner_) return std::pair{TrySendError::Closed, std::move(item)};
    Waker w;
    {
      std::lock_guard lock(inner_->mu);
      if (!inner_->receiver_alive) return std::pair{TrySendError::Closed, std::move(item)};
      if (inner_->queue.size() >= inner_->capacity) return std::pair{TrySendError::Full, std::move(item)};
      inner_->queue.push_back(std::move(item));
      w = std::move(inner_->rx_waker);
    }
    w.wake();
    return std::nullopt;
  }
  bool is_closed() const {
    if (!inner_) return true;
    std::lock_guard lock(inner_->mu);
    return !inner_->receiver_alive;
  }
  void reset() {
    if (!inner_) return;
    Waker w;
    {
      std::lock_guard lock(inner_->mu);
      if (--inner_->senders == 0) w = std::move(inner_->rx_waker);
    }
    w.wake();
    inner_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(inner_); }

 private:
  std::shared_ptr<detail::ChannelInner<T>> inner_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelInner<T>> inner) : inner_(std::move(inner)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(inner_, o.inner_);
    return *this;
  }
  ~Receiver() { close(); }

  // Outer nullopt: nothing yet (the waker is stored). Inner nullopt: closed and empty.
  std::optional<std::optional<T>> poll_recv(const Waker& waker) {
    if (!inner_) return closed_result();
    std::lock_guard lock(inner_->mu);
    if (!inner_->queue.empty()) {
      std::optional<std::optional<T>> item(std::in_place, std::in_place, std::move(inner_->queue.front()));
      inner_->queue.pop_front();
      return item;
    }
    if (inner_->senders == 0) return closed_result();
    if (waker) inner_->rx_waker = waker;
    return std::nullopt;
  }
  // Same without registering a waker.
  std::optional<std::optional<T>> try_recv() { return poll_recv(Waker{}); }
  std::size_t len() const {
    if (!inner_) return 0;
    std::lock_guard lock(inner_->mu);
    return inner_->queue.size();
  }
  // Gives back the ring a past burst grew, when nothing is queued. For a receiver whose owner has
  // been idle for a while; releasing on every empty would allocate per burst.
  void release_idle_memory() {
    if (!inner_) return;
    std::lock_guard lock(inner_->mu);
    inner_->queue.release_if_empty();
  }
  // Slots of the ring (its memory), for tests.
  std::size_t capacity() const {
    if (!inner_) return 0;
    std::lock_guard lock(inner_->mu);
    return inner_->queue.capacity();
  }
  // Refuses further sends; queued items stay readable.
  void close() {
    if (!inner_) return;
    std::lock_guard lock(inner_->mu);
    inner_->receiver_alive = false;
  }
  explicit operator bool() const { return static_cast<bool>(inner_); }

 private:
  static std::optional<std::optional<T>> closed_result() { return std::optional<std::optional<T>>(std::in_place); }
  std::shared_ptr<detail::ChannelInner<T>> inner_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto inner = std::make_shared<detail::ChannelInner<T>>(detail::ChannelInner<T>::kUnbounded);
  return {Sender<T>(inner), Receiver<T>(inner)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto inner = std::make_shared<detail::ChannelInner<T>>(capacity);
  return {Sender<T>(inner), Receiver<T>(inner)};
}

}  // namespace common::async
