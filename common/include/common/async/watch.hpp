#pragma once
// A single value that one side publishes and any number of receivers observe. A receiver
// sees each change at least once (intermediate values may be skipped) and learns when the
// sender is gone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/small_mutex.hpp"
#include "common/async/waker.hpp"

namespace common::async {

namespace detail {
template <typename T>
struct WatchInner {
  common::SmallMutex mu;
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  uint64_t next_receiver = 0;
  std::vector<std::pair<uint64_t, Waker>> wakers;  // one per waiting receiver
  explicit WatchInner(T v) : value(std::move(v)) {}

  std::vector<std::pair<uint64_t, Waker>> take_wakers() { return std::exchange(wakers, {}); }
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchInner<T>> inner) : inner_(std::move(inner)) {
    std::lock_guard lock(inner_->mu);
    id_ = inner_->next_receiver++;
    seen_ = inner_->version;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.inner_) { seen_ = o.seen_; }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  ~WatchReceiver() {
    if (!inner_) return;
    std::lock_guard lock(inner_->mu);
    std::erase_if(inner_->wakers, [&](auto& e) { return e.first == id_; });
  }

  T borrow() const {
    std::lock_guard lock(inner_->mu);
    return inner_->value;
  }
  // Marks the current value as seen and returns it.
  T borrow_and_update() {
    std::lock_guard lock(inner_->mu);
    seen_ = inner_->version;
    return inner_->value;
  }
  // nullopt: no change yet (waker stored). true: a change not seen before (now marked seen).
  // false: the sender is gone and nothing new was published.
  std::optional<bool> poll_changed(const Waker& waker) {
    std::lock_guard lock(inner_->mu);
    if (inner_->version != seen_) {
      seen_ = inner_->version;
      return true;
    }
    if (!inner_->sender_alive) return false;
    for (auto& e : inner_->wakers) {
      if (e.first == id_) {
        e.second = waker;
        return std::nullopt;
      }
    }
    inner_->wakers.emplace_back(id_, waker);
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::WatchInner<T>> inner_;
  uint64_t id_ = 0;
  uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchInner<T>> inner) : inner_(std::move(inner)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!inner_) return;
    std::vector<std::pair<uint64_t, Waker>> wakers;
    {
      std::lock_guard lock(inner_->mu);
      inner_->sender_alive = false;
      wakers = inner_->take_wakers();
    }
    for (auto& e : wakers) e.second.wake();
  }

  void send(T value) {
    std::vector<std::pair<uint64_t, Waker>> wakers;
    {
      std::lock_guard lock(inner_->mu);
      inner_->value = std::move(value);
      ++inner_->version;
      wakers = inner_->take_wakers();
    }
    for (auto& e : wakers) e.second.wake();
  }
  T borrow() const {
    std::lock_guard lock(inner_->mu);
    return inner_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(inner_); }

 private:
  std::shared_ptr<detail::WatchInner<T>> inner_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto inner = std::make_shared<detail::WatchInner<T>>(std::move(initial));
  return {WatchSender<T>(inner), WatchReceiver<T>(inner)};
}

}  // namespace common::async
