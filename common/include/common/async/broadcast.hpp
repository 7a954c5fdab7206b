#pragma once
// A broadcast channel: one sender publishes copies of each value to every receiver subscribed at
// that moment. It keeps the last `capacity` values; a receiver that fell further behind learns
// how many values it missed (a lag notice) and then continues with the oldest one still kept.
// A value published while nobody is subscribed is dropped. Receivers see the channel closed
// once the sender is gone and they have read everything kept for them.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/small_mutex.hpp"
#include "common/async/waker.hpp"
#include "common/ring_queue.hpp"
#include "common/slim_vec.hpp"

namespace common::async {

// What a receiver gets: a value, the number of values it missed, or the end of the channel.
template <typename T>
struct BroadcastItem {
  struct Lagged {
    uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  std::variant<T, Lagged, Closed> value;

  const T* item() const { return std::get_if<T>(&value); }
  T* item() { return std::get_if<T>(&value); }
  std::optional<uint64_t> lagged() const {
    if (auto* l = std::get_if<Lagged>(&value)) return l->missed;
    return std::nullopt;
  }
  bool closed() const { return std::holds_alternative<Closed>(value); }
};

namespace detail {
// Counts in 32 bits beside the lock and the waiting receivers in a slim list: every connection
// keeps one of these for its path events, made when its first receiver subscribes.
template <typename T>
struct BroadcastInner {
  common::SmallMutex mu;
  uint32_t receivers = 0;
  uint32_t capacity;
  bool sender_alive = true;
  common::RingQueue<T> kept;
  uint64_t first_seq = 0;  // sequence number of kept.front()
  uint64_t next_seq = 0;
  uint64_t next_receiver_id = 0;
  common::SlimVec<std::pair<uint64_t, Waker>> wakers;
  explicit BroadcastInner(std::size_t cap)
      : capacity(uint32_t(std::clamp<std::size_t>(cap, 1, std::numeric_limits<uint32_t>::max()))) {}
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastInner<T>> inner) : inner_(std::move(inner)) {
    std::lock_guard lock(inner_->mu);
    ++inner_->receivers;
    id_ = inner_->next_receiver_id++;
    next_ = inner_->next_seq;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : inner_(std::move(o.inner_)), id_(o.id_), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!inner_) return;
    std::lock_guard lock(inner_->mu);
    --inner_->receivers;
    auto& w = inner_->wakers;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const auto& e) { return e.first == id_; }), w.end());
  }

  // None: nothing new yet (the waker is stored until the next publish or the sender's end).
  std::optional<BroadcastItem<T>> poll_recv(const Waker& waker) {
    std::lock_guard lock(inner_->mu);
    if (next_ < inner_->first_seq) {
      uint64_t missed = inner_->first_seq - next_;
      next_ = inner_->first_seq;
      return BroadcastItem<T>{typename BroadcastItem<T>::Lagged{missed}};
    }
    if (next_ < inner_->next_seq) {
      const T& v = inner_->kept[std::size_t(next_ - inner_->first_seq)];
      ++next_;
      return BroadcastItem<T>{v};
    }
    if (!inner_->sender_alive) return BroadcastItem<T>{typename BroadcastItem<T>::Closed{}};
    for (auto& e : inner_->wakers) {
      if (e.first == id_) {
        e.second = waker;
        return std::nullopt;
      }
    }
    if (waker) inner_->wakers.emplace_back(id_, waker);
    return std::nullopt;
  }
  std::optional<BroadcastItem<T>> try_recv() { return poll_recv(Waker{}); }

 private:
  std::shared_ptr<detail::BroadcastInner<T>> inner_;
  uint64_t id_ = 0;
  uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : inner_(std::make_shared<detail::BroadcastInner<T>>(capacity)) {}
  // No channel yet: nobody can subscribe, and what is sent is dropped as it would be with no
  // receiver. For owners that make the channel when the first receiver asks (most of theirs are
  // never subscribed to).
  BroadcastSender() = default;
  explicit operator bool() const { return static_cast<bool>(inner_); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) noexcept = default;
  BroadcastSender(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    if (!inner_) return;
    common::SlimVec<std::pair<uint64_t, Waker>> wakers;
    {
      std::lock_guard lock(inner_->mu);
      inner_->sender_alive = false;
      wakers = std::exchange(inner_->wakers, {});
    }
    for (auto& e : wakers) e.second.wake();
  }

  // Publishes a copy to every current receiver; true when there was at least one.
  bool send(T value) {
    if (!inner_) return false;
    common::SlimVec<std::pair<uint64_t, Waker>> wakers;
    {
      std::lock_guard lock(inner_->mu);
      if (inner_->receivers == 0) return false;
      inner_->kept.push_back(std::move(value));
      ++inner_->next_seq;
      if (inner_->kept.size() > inner_->capacity) {
        inner_->kept.pop_front();
        ++inner_->first_seq;
      }
      wakers = std::exchange(inner_->wakers, {});
    }
    for (auto& e : wakers) e.second.wake();
    return true;
  }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(inner_); }
  std::size_t receiver_count() const {
    if (!inner_) return 0;
    std::lock_guard lock(inner_->mu);
    return inner_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastInner<T>> inner_;
};

}  // namespace common::async
