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

#include "common/ring_queue.hpp"
#include "common/small_mutex.hpp"
#include "common/async/waker.hpp"

namespace common::async {

enum class TrySendError { Full, Closed };

namespace detail {
template <typename T>
struct ChannelInner {
  // An unbounded channel's capacity.
  static constexpr uint32_t kUnbounded = std::numeric_limits<uint32_t>::max();
  common::SmallMutex mu;
  uint32_t senders = 1;
  common::RingQueue<T> queue;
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
    inner_->queue.release_idle();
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
