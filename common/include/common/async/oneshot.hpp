#pragma once
// A channel for exactly one value. The receiver learns when the sender was dropped unsent.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/small_mutex.hpp"
#include "common/async/waker.hpp"

namespace common::async {

namespace detail {
template <typename T>
struct OneshotInner {
  common::SmallMutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waker waker;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotInner<T>> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  ~OneshotSender() { finish(std::nullopt); }

  // Returns the value back when the receiver is gone or a value was sent already.
  std::optional<T> send(T value) {
    if (!inner_) return value;
    {
      std::lock_guard lock(inner_->mu);
      if (!inner_->receiver_alive) return value;
    }
    finish(std::move(value));
    return std::nullopt;
  }
  bool is_closed() const {
    std::lock_guard lock(inner_->mu);
    return !inner_->receiver_alive;
  }
  // False once moved from, or once it sent its value to a waiting receiver.
  explicit operator bool() const { return static_cast<bool>(inner_); }

 private:
  void finish(std::optional<T> value) {
    if (!inner_) return;
    Waker w;
    {
      std::lock_guard lock(inner_->mu);
      if (value) inner_->value = std::move(value);
      inner_->sender_alive = false;
      w = std::move(inner_->waker);
    }
    w.wake();
    inner_.reset();
  }
  std::shared_ptr<detail::OneshotInner<T>> inner_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotInner<T>> inner) : inner_(std::move(inner)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!inner_) return;
    std::lock_guard lock(inner_->mu);
    inner_->receiver_alive = false;
  }

  // Outer nullopt: not yet (waker stored). Inner nullopt: the sender was dropped unsent.
  std::optional<std::optional<T>> poll_recv(const Waker& waker) {
    std::lock_guard lock(inner_->mu);
    if (inner_->value) {
      std::optional<T> v(std::move(inner_->value));
      inner_->value.reset();
      inner_->sender_alive = false;
      return v;
    }
    if (!inner_->sender_alive) return closed_result();
    inner_->waker = waker;
    return std::nullopt;
  }

 private:
  static std::optional<std::optional<T>> closed_result() { return std::optional<std::optional<T>>(std::in_place); }
  std::shared_ptr<detail::OneshotInner<T>> inner_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto inner = std::make_shared<detail::OneshotInner<T>>();
  return {OneshotSender<T>(inner), OneshotReceiver<T>(inner)};
}

}  // namespace common::async
